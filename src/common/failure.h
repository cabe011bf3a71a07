#pragma once

// Common: what every room may use and which uses no room: failures and how
// far they reach, the one sink for the program's stderr lines, the program's
// end, colours, the media folder and its files, and the terms on which a way
// in hands its texts to the receive cycle (inbox.h).

#include <QString>
#include <stdexcept>

namespace veltrano
{

// How far a failed step reaches. A picture or sound that cannot be used must not
// take an unattended exhibit down; a lost serial line leaves nothing to serve.
enum class Severity { Media, Fatal };

// A step of a handler that could not be carried out. Thrown by the step itself;
// caught only by the failure rule that wraps every handler.
class StepFailure : public std::runtime_error
{
public:
    StepFailure(Severity severity, const QString &step, const QString &detail)
        : std::runtime_error((step + QStringLiteral(": ") + detail).toStdString()),
          m_severity(severity), m_step(step), m_detail(detail)
    {
    }

    Severity severity() const { return m_severity; }
    QString step() const { return m_step; }
    QString detail() const { return m_detail; }
    QString message() const { return m_step + QStringLiteral(": ") + m_detail; }

private:
    Severity m_severity;
    QString m_step;
    QString m_detail;
};

} // namespace veltrano
