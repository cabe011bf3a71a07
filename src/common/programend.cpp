#include "programend.h"

#include <QCoreApplication>

namespace veltrano
{

ProgramEnd::Exit ProgramEnd::defaultExit()
{
    return [](int status) { QCoreApplication::exit(status); };
}

void ProgramEnd::decide(int status)
{
    if (m_ending)
        return;
    m_ending = true;
    m_status = status;
    for (auto &[context, call] : std::exchange(m_whenEnding, {}))
        if (context)
            call();
}

void ProgramEnd::whenEnding(QObject *context, std::function<void()> call)
{
    m_whenEnding.emplace_back(context, std::move(call));
}

void ProgramEnd::end(int status)
{
    decide(status);
    m_exit(m_status);
}

} // namespace veltrano
