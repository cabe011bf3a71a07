#include "failurerule.h"

#include "common/failure.h"
#include "common/programend.h"
#include "common/reportlog.h"

#include <QDateTime>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace veltrano
{

FailureReport::FailureReport(QWidget *host, QWidget *over)
    : QFrame(host), m_over(over), m_heading(new QLabel(this)), m_text(new QLabel(this))
{
    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    m_heading->setObjectName(QStringLiteral("FailureReportHeading"));
    setObjectName(QStringLiteral("FailureReport"));
    if (host) {
        // A panel over the picture: opaque, framed, out of the tab order.
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(2);
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::ToolTipBase);
        setForegroundRole(QPalette::ToolTipText);
        host->installEventFilter(this);
        if (over)
            over->installEventFilter(this);
        hide();
    } else {
        setWindowFlags(Qt::Tool | Qt::WindowDoesNotAcceptFocus);
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    setFocusPolicy(Qt::NoFocus);
    m_text->setObjectName(QStringLiteral("FailureReportText"));
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(420);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_heading);
    layout->addWidget(m_text);
}

void FailureReport::report(const QString &heading, const QString &message)
{
    m_heading->setText(heading + QLatin1Char(':'));
    setWindowTitle(tr("Veltrano: %1").arg(heading.left(1).toLower() + heading.mid(1)));
    m_text->setText(
        QStringLiteral("%1\n\n%2").arg(QTime::currentTime().toString(Qt::ISODate), message));
    adjustSize();
    place();
    show();
    raise();
}

// Out of the picture's way where the screen allows: its bottom right corner;
// inside a host, the corner of the part it is to cover.
void FailureReport::place()
{
    if (QWidget *host = parentWidget()) {
        const QRect within =
            m_over ? QRect(m_over->mapTo(host, QPoint()), m_over->size()) : host->rect();
        move(within.right() + 1 - width() - 16, within.bottom() + 1 - height() - 16);
    } else if (const QScreen *where = screen()) {
        const QRect free = where->availableGeometry();
        move(free.right() - frameGeometry().width() - 16,
             free.bottom() - frameGeometry().height() - 16);
    }
}

// A host that changes its size (an output that comes back at another one),
// and the part it covers as the host lays it out again, keep the panel in
// its corner.
bool FailureReport::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == parentWidget() || watched == m_over) &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        place();
    return false;
}

QString FailureReport::heading() const
{
    return m_heading->text();
}

QString FailureReport::message() const
{
    return m_text->text();
}

ScreenReports::ScreenReports(std::chrono::milliseconds fatalReportTimeout)
    : m_fatalTimeout(fatalReportTimeout)
{
}

void ScreenReports::showInside(QWidget *host, QWidget *over)
{
    const bool showing = m_window.isVisible();
    m_window.hide();
    m_host = host;
    m_panel = new FailureReport(host, over);
    // A report made before (the opening sound's) moves into the panel.
    if (showing)
        m_panel->report(m_lastHeading, m_lastMessage);
}

FailureReport &ScreenReports::shown()
{
    return m_panel ? *m_panel : m_window;
}

void ScreenReports::showMediaFailure(const QString &heading, const QString &message)
{
    m_lastHeading = heading;
    m_lastMessage = message;
    shown().report(heading, message);
}

void ScreenReports::clearMediaFailure()
{
    shown().hide();
}

void ScreenReports::showFatalFailure(const QString &message)
{
    // The box's own event loop still serves the screen meanwhile.
    // Over a kiosk's window, as its dialog: no window of the program's own
    // shows above a full-screen one on every desktop.
    QMessageBox box(QMessageBox::Critical, QObject::tr("Veltrano stops"),
                    QObject::tr("Veltrano stops because of this failure:\n\n%1\n\n(This message "
                                "closes by itself after %2 s.)")
                        .arg(message)
                        .arg((m_fatalTimeout.count() + 999) / 1000),
                    QMessageBox::Ok, m_host);
    box.setObjectName(QStringLiteral("FatalReport"));
    QTimer::singleShot(m_fatalTimeout, &box, &QMessageBox::accept);
    box.exec();
}

FailureRule::FailureRule(ProgramEnd &end, FailureReports &reports) : m_end(end), m_reports(reports)
{
}

bool FailureRule::run(const std::function<void()> &handler, Occasion occasion)
{
    if (m_end.ending())
        return false;
    try {
        handler();
        return true;
    } catch (const StepFailure &failure) {
        take(failure, occasion);
    } catch (const std::exception &error) {
        const QString message = QString::fromLocal8Bit(error.what());
        say(message);
        reportFatal(message);
    }
    return false;
}

void FailureRule::take(const StepFailure &failure, Occasion occasion)
{
    say(failure.message());
    if (failure.severity() == Severity::Media)
        m_reports.showMediaFailure(occasion == Occasion::Start
                                       ? QObject::tr("The opening sound could not be played")
                                       : QObject::tr("A command could not be carried out"),
                                   failure.message());
    else
        reportFatal(failure.message());
}

void FailureRule::note(const QString &step, const QString &cause)
{
    say(step + QStringLiteral(": ") + cause);
}

void FailureRule::say(const QString &message)
{
    logLine(message);
    m_last = {message, QDateTime::currentDateTimeUtc()};
    if (m_listener)
        m_listener(message);
}

void FailureRule::deviceAwaited(const QString &step, const QString &cause)
{
    m_awaited = step + QStringLiteral(": ") + cause;
    say(m_awaited);
    showStanding();
}

void FailureRule::deviceBack(const QString &what, bool again)
{
    logLine(again ? QStringLiteral("%1 is open again").arg(what)
                  : QStringLiteral("%1 is there now; opened").arg(what));
    m_awaited.clear();
    m_reports.clearMediaFailure();
}

void FailureRule::commandCarriedOut()
{
    if (m_awaited.isEmpty())
        m_reports.clearMediaFailure();
    else
        showStanding();
}

void FailureRule::showStanding()
{
    m_reports.showMediaFailure(QObject::tr("Waiting for the serial device"), m_awaited);
}

void FailureRule::reportFatal(const QString &message)
{
    // No handler runs from here on, while the report shows.
    m_end.decide(1);
    m_reports.showFatalFailure(message);
    m_end.end(1);
}

} // namespace veltrano
