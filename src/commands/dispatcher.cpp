/*
 * Looks the window's command text up in the table and shows or plays the file found; the manual
 * entry overwrites that text, then takes the same path.
 */
#include "dispatcher.h"

#include "commandtable.h"
#include "wavecontrol.h"

namespace veltrano
{

void DispatchCommand(CommandWindow &window)
{
    const auto row = lookupCommand(window.instring());
    if (!row)
        return;

    window.setExecuteLamp(colours::green);
    // No row accepts a space, so the command is used up before its action runs, even if that
    // action throws.
    window.instring() = QStringLiteral(" ");
    const QString file = QString::fromLatin1(row->file);
    if (row->action == Action::Picture)
        window.ShowPicture(file);
    else
        window.PlayWave(file);
    window.commandCarriedOut();
}

void playWaveOn(WaveControl &control, const QString &fileName)
{
    control.setCommand(QStringLiteral("Close"));
    control.setFileName(fileName);
    control.setCommand(QStringLiteral("Open"));
    control.setCommand(QStringLiteral("Play"));
}

void carryOutManualCommand(CommandWindow &window, const QString &entryText)
{
    window.instring() = entryText;
    DispatchCommand(window);
}

} // namespace veltrano
