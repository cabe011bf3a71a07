#pragma once

#include "common/expected.h"

#include <QList>
#include <QString>

#include <optional>

namespace veltrano
{

// Where the sound server listens, as the sound library looks for it: the
// first unix: entry of PULSE_SERVER, or the user's runtime folder. Empty
// where the server is reached otherwise (over TCP).
QString soundServerSocket();

// Whether the sound server's socket takes a connection now. A local socket
// answers or refuses at once, so this never waits; a server reached over
// TCP is not looked at (false).
bool soundServerReachable();

// Where the sound library keeps the key it shows the server (its cookie)
// when none is kept yet and the user's folders cannot take one, as on a
// read-only root: it would try to write one into the home at each
// connection, so it is given one in the runtime folder instead
// (PULSE_COOKIE). Before any connection, while no other thread runs. The
// cookie's path where it was set; empty where nothing needed changing.
QString keepSoundCookieOffAReadOnlyHome();

// An output (sink) of the sound server.
struct SoundOutputInfo {
    QString name;        // what --sound-output takes
    QString description; // what the desktop's sound settings call it
    bool isDefault = false;
};

// The server's outputs, asked on a connection of its own that is closed
// again; the cause where there is no server to ask.
Expected<QList<SoundOutputInfo>> soundOutputs();

// For --list-sound-outputs: a line per output, its name, its description,
// and which is the default.
QString soundOutputListing(const QList<SoundOutputInfo> &outputs);

// The outputs' names in one line, the default marked; what went wrong
// where they cannot be asked.
QString soundOutputNames();

} // namespace veltrano
