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
    if (!m_ending) {
        m_ending = true;
        m_status = status;
    }
}

void ProgramEnd::end(int status)
{
    decide(status);
    m_exit(m_status);
}

} // namespace veltrano
