#pragma once

// The exhibit's figures for a monitoring system: the counts and states the
// window keeps and the process's own, written in Prometheus's text format.
// It uses common/ only; the listener that serves them over HTTP is the
// network's, and it writes nothing of its own.

#include "common/ways.h"
#include "histogram.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <array>

namespace veltrano
{

// What the program itself tells of its process, read from /proc/self.
struct ProcessFigures {
    double cpuSeconds = 0;
    qint64 residentBytes = 0;
    int openDescriptors = 0;
    double startTimeSeconds = 0; // since the epoch
};
ProcessFigures processFigures();

// The figures a monitoring system collects, in the Prometheus text format
// (version 0.0.4): counts of the commands by the way they came and their
// kind, failures by kind, the time from a command's arrival to its picture
// painted as a histogram, and what the program and its process are now.
class ShowMetrics
{
public:
    // Upper bounds of the picture histogram's buckets, in seconds.
    static constexpr std::array<double, 10> pictureBuckets{0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,  0.1,    0.25,  0.5,  1.0};
    using PictureHistogram = Histogram<pictureBuckets.size()>;

    // The ways in and the kinds counted from the start, at 0, so that a
    // rate or an increase is there before the first command.
    explicit ShowMetrics(const QList<Source> &sources);

    // A text was taken, the way it came, and what it asked for.
    void commandTaken(Source source, CommandKind kind);
    // A command for a picture or a sound failed.
    void commandFailed(CommandKind kind);
    void pictureShown(double seconds);

    // What is read at the moment of a scrape.
    struct Now {
        QString version;
        double startTimeSeconds = 0;
        QDateTime lastCommandAt; // invalid before the first
        bool serialUp = false;
        bool soundServerUp = false;
        bool open = true; // within the opening hours
        qint64 pictureMemoryBytes = 0;
        quint64 clipFramesShown = 0;
        quint64 clipFramesDropped = 0;
        quint64 fadeStepsMade = 0;
        quint64 fadeStepsMissed = 0;
        QString exhibit; // the exhibit's name (--name); empty: none
        StallHistogram windowStalls{stallBounds};
        ProcessFigures process;
    };
    QByteArray text(const Now &now) const;

private:
    QMap<QPair<QString, QString>, quint64> m_commands;
    QMap<QString, quint64> m_failures;
    PictureHistogram m_pictures{pictureBuckets};
};

} // namespace veltrano
