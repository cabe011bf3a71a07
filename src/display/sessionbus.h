#pragma once

#include <QString>

#include <chrono>

namespace veltrano
{

// Whether the session's D-Bus, as the D-Bus library would find it
// (DBUS_SESSION_BUS_ADDRESS, or the runtime folder's bus), takes a
// connection but does not answer within `patience`. Qt's accessibility and
// the screen saver service connect to it at start, and the D-Bus library
// waits for its answer for 25 s each time, with the window not yet shown; a
// bus that answers, refuses or is not there is not silent. Only unix:
// addresses are looked at; others are taken to answer.
bool sessionBusIsSilent(std::chrono::milliseconds patience);

// The session bus's address as the D-Bus library would take it; empty where
// there is none to be found.
QString sessionBusAddress();

} // namespace veltrano
