#include "failurerule.h"

#include "common/failure.h"
#include "common/programend.h"
#include "common/reportlog.h"

#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace veltrano
{

FailureReport::FailureReport() : m_heading(new QLabel(this)), m_text(new QLabel(this))
{
    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    m_heading->setObjectName(QStringLiteral("FailureReportHeading"));
    setObjectName(QStringLiteral("FailureReport"));
    setWindowFlags(Qt::Tool | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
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
    // Out of the picture's way where the screen allows: its bottom right corner.
    if (const QScreen *where = screen()) {
        const QRect free = where->availableGeometry();
        move(free.right() - frameGeometry().width() - 16,
             free.bottom() - frameGeometry().height() - 16);
    }
    show();
    raise();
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

void ScreenReports::showMediaFailure(const QString &heading, const QString &message)
{
    m_window.report(heading, message);
}

void ScreenReports::clearMediaFailure()
{
    m_window.hide();
}

void ScreenReports::showFatalFailure(const QString &message)
{
    // The box's own event loop still serves the screen meanwhile.
    QMessageBox box(QMessageBox::Critical, QObject::tr("Veltrano stops"),
                    QObject::tr("Veltrano stops because of this failure:\n\n%1").arg(message),
                    QMessageBox::Ok);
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
        logLine(failure.message());
        if (failure.severity() == Severity::Media)
            m_reports.showMediaFailure(occasion == Occasion::Start
                                           ? QObject::tr("The opening sound could not be played")
                                           : QObject::tr("A command could not be carried out"),
                                       failure.message());
        else
            reportFatal(failure.message());
    } catch (const std::exception &error) {
        const QString message = QString::fromLocal8Bit(error.what());
        logLine(message);
        reportFatal(message);
    }
    return false;
}

void FailureRule::note(const QString &step, const QString &cause)
{
    logLine(step + QStringLiteral(": ") + cause);
}

void FailureRule::deviceAwaited(const QString &step, const QString &cause)
{
    m_awaited = step + QStringLiteral(": ") + cause;
    logLine(m_awaited);
    showStanding();
}

void FailureRule::deviceBack(const QString &what)
{
    logLine(QStringLiteral("%1 is open again").arg(what));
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
