#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

class QLabel;

namespace veltrano
{

class ProgramEnd;

// A small window that shows the latest media failure. It never takes the
// keyboard from the operator and is reused for every report.
class FailureReport : public QWidget
{
    Q_OBJECT
public:
    FailureReport();
    void report(const QString &message);
    QString message() const;

private:
    QLabel *m_text;
};

// The one place where failures are handled. Every handler runs through it: a
// failing step ends its handler there, the steps before it keep their effect,
// and the failure is reported. A media failure leaves the program serving
// commands; any other ends it with exit status 1 after a report that closes
// by itself, since an unattended exhibit has nobody to press OK.
class FailureRule
{
public:
    static constexpr std::chrono::seconds defaultFatalTimeout{10};

    FailureRule(ProgramEnd &end, FailureReport &report,
                std::chrono::milliseconds fatalReportTimeout = defaultFatalTimeout);

    // Runs the handler unless the program is ending. False when it failed.
    bool run(const std::function<void()> &handler);

private:
    void reportFatal(const QString &message);

    ProgramEnd &m_end;
    FailureReport &m_report;
    std::chrono::milliseconds m_fatalTimeout;
};

} // namespace veltrano
