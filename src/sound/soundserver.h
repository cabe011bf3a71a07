#pragma once

#include <QString>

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

} // namespace veltrano
