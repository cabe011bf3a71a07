#include "exhibitapplication.h"

#include <QThread>

#include <chrono>

namespace veltrano
{

ExhibitApplication::ExhibitApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool ExhibitApplication::notify(QObject *receiver, QEvent *event)
{
    // Events of other threads' objects are handled on those threads; only
    // the window's own are measured, and only the outermost of them.
    if (m_depth > 0 || QThread::currentThread() != thread()) {
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        return handled;
    }
    const auto began = std::chrono::steady_clock::now();
    ++m_depth;
    const bool handled = QApplication::notify(receiver, event);
    --m_depth;
    m_stalls.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return handled;
}

} // namespace veltrano
