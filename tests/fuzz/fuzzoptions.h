#pragma once

// The options as the program reads them at its start (and again at SIGHUP):
// the command line over the settings file.

#include <QSettings>
#include <QStringList>

namespace veltrano::fuzz
{

// Reads them and checks what a reader of the options must keep: an early
// end says why in words, with status 0 (help, version) or 2; options taken
// say what has no effect in words too.
void readOptionsAsAtStart(const QStringList &arguments, QSettings &settings);

} // namespace veltrano::fuzz
