#include "exhibitapplication.h"

#include "common/logparts.h"

#include <QMetaEnum>
#include <QThread>

#include <chrono>

namespace veltrano
{

namespace
{

// Held this long, the window's thread is said to have been held (its
// debug lines, --debug window): more than a frame at 60 a second.
constexpr std::chrono::milliseconds longStall{20};

QByteArray eventName(const QEvent *event)
{
    // The type's name, where Qt has one; the number otherwise.
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char *name = types.valueToKey(event->type());
    return name ? QByteArray(name) : QByteArray::number(int(event->type()));
}

} // namespace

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
    const std::chrono::duration<double> held = std::chrono::steady_clock::now() - began;
    m_stalls.observe(held.count());
    if (held >= longStall && lcWindow().isDebugEnabled())
        qCDebug(lcWindow).noquote()
            << "held" << qRound(held.count() * 1000) << "ms by" << eventName(event) << "for"
            << (receiver ? receiver->metaObject()->className() : "?")
            << (receiver ? receiver->objectName() : QString());
    return handled;
}

} // namespace veltrano
