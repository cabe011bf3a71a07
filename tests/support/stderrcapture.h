#pragma once

#include <QString>
#include <QTemporaryFile>

namespace veltrano::test
{

// What the code under test writes to stderr meanwhile (into a file, so that
// a flood of lines cannot block the writer).
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Ends the capture; everything written since it began.
    QString text();
    // Everything written since it began, the capture going on.
    QString sofar();

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

} // namespace veltrano::test
