#pragma once

#include "monitor/histogram.h"

#include <QApplication>

namespace veltrano
{

// The application, with a watch on the window's thread: how long each
// thing it does holds it (an event's handling, from its start to its end,
// handlers called inside it included), so that a wait that crept in (on a
// server, a pipeline, a sleep) shows in the metrics as the stall it is.
// Two readings of the monotonic clock an event: nothing a visitor or an
// idle exhibit would notice.
class ExhibitApplication : public QApplication
{
    Q_OBJECT
public:
    ExhibitApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
    const StallHistogram &stalls() const { return m_stalls; }

private:
    StallHistogram m_stalls{stallBounds};
    int m_depth = 0; // events handled inside the one measured
};

} // namespace veltrano
