#pragma once

#include "common/commandholder.h"

#include <QString>

namespace veltrano
{

// What carrying out a command acts on: besides the command text and the
// execute lamp, the window's picture area and its sound control.
class CommandWindow : public virtual CommandHolder
{
public:
    virtual void ShowPicture(const QString &fileName) = 0;
    virtual void PlayWave(const QString &fileName) = 0;
    // A command has been carried out whole: reports of earlier failures are
    // out of date.
    virtual void commandCarriedOut() = 0;
};

// Carries out the command in the window's command text, if it is one. A step
// that fails throws, leaving the steps before it done.
void DispatchCommand(CommandWindow &window);

class WaveControl;

// The sound sequence: close what is open, name the file, open it, play it.
void playWaveOn(WaveControl &control, const QString &fileName);

// The manual entry: the entry box's text, exactly as typed, becomes the command.
void carryOutManualCommand(CommandWindow &window, const QString &entryText);

} // namespace veltrano
