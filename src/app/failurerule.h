#pragma once

#include <QDateTime>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

class QLabel;

namespace veltrano
{

class ProgramEnd;
class StepFailure;

// Shows the latest media failure: a small window of its own, or, given a
// host, a panel inside it (a kiosk's full-screen window, over which no other
// window of the program can be seen on every desktop), in the bottom right
// corner of `over` (the picture area): over the picture, never over a
// control the operator reads. It never takes the keyboard from the operator
// and is reused for every report.
class FailureReport : public QFrame
{
    Q_OBJECT
public:
    explicit FailureReport(QWidget *host = nullptr, QWidget *over = nullptr);
    void report(const QString &heading, const QString &message);
    QString heading() const;
    QString message() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QPointer<QWidget> m_over;
    QLabel *m_heading;
    QLabel *m_text;
};

// Where the failure rule shows what failed.
class FailureReports
{
public:
    virtual ~FailureReports() = default;
    // A failure after which the show goes on, under a heading that says what
    // the program was about.
    virtual void showMediaFailure(const QString &heading, const QString &message) = 0;
    // Takes the media failure's report away: a later command has worked.
    virtual void clearMediaFailure() = 0;
    // The failure that ends the program; returns once its report is gone.
    virtual void showFatalFailure(const QString &message) = 0;
};

// On the screen: the reused report window for media failures, and a message
// box that closes by itself for the fatal one, since an unattended exhibit
// has nobody to press OK.
class ScreenReports : public FailureReports
{
public:
    static constexpr std::chrono::seconds defaultFatalTimeout{10};

    explicit ScreenReports(std::chrono::milliseconds fatalReportTimeout = defaultFatalTimeout);

    void showMediaFailure(const QString &heading, const QString &message) override;
    void clearMediaFailure() override;
    void showFatalFailure(const QString &message) override;

    // From now on the reports show inside this window, which covers the
    // screen, over the part of it given (the picture area); the fatal one is
    // a dialog over it.
    void showInside(QWidget *host, QWidget *over = nullptr);

    FailureReport &window() { return m_window; }
    FailureReport *panel() const { return m_panel; }

private:
    FailureReport &shown();

    FailureReport m_window;
    QPointer<QWidget> m_host;
    QPointer<FailureReport> m_panel; // a child of the host, which owns it
    QString m_lastHeading;
    QString m_lastMessage;
    std::chrono::milliseconds m_fatalTimeout;
};

// The one place where failures are handled. Every handler runs through it: a
// failing step ends its handler there, the steps before it keep their effect,
// and the failure is reported, on stderr and in a report. A media failure
// leaves the program serving commands; any other ends it with exit status 1
// once its report is gone.
class FailureRule
{
public:
    // What a handler is about, for the heading of its report.
    enum class Occasion { Command, Start };

    FailureRule(ProgramEnd &end, FailureReports &reports);

    // Runs the handler unless the program is ending. False when it failed.
    bool run(const std::function<void()> &handler, Occasion occasion = Occasion::Command);

    // A step's failure that its handler has ended on, handed over rather
    // than thrown (a command's, once its sender knows): taken as run() takes
    // a thrown one.
    void take(const StepFailure &failure, Occasion occasion = Occasion::Command);

    // A failure that ended nothing, since no handler was running: a sound
    // that stopped by itself when the sound server went away. The journal
    // keeps it; the show goes on without a report window.
    void note(const QString &step, const QString &cause);

    // A device the program waits for (see --reconnect): one line on stderr,
    // and a report that stays until deviceBack(), over any later report of a
    // media failure.
    void deviceAwaited(const QString &step, const QString &cause);
    // `again`: it was open before it was lost; else it was missing at start.
    void deviceBack(const QString &what, bool again);

    // A command has worked: a media failure's report no longer stays on the
    // exhibit's screen (stderr and the journal keep the record).
    void commandCarriedOut();

    // The last failure said, and when; empty before one.
    struct Said {
        QString message;
        QDateTime at;
    };
    const Said &lastFailure() const { return m_last; }
    // Told each report as it is said (the technician's page keeps them).
    void setListener(std::function<void(const QString &)> listener)
    {
        m_listener = std::move(listener);
    }

private:
    void say(const QString &message);
    void reportFatal(const QString &message);
    void showStanding();

    ProgramEnd &m_end;
    FailureReports &m_reports;
    QString m_awaited; // the report of a device waited for; empty while none is
    Said m_last;
    std::function<void(const QString &)> m_listener;
};

} // namespace veltrano
