#pragma once

#include "listenaddress.h"

#include <QString>

namespace veltrano
{

// The program that has this address's port bound, as "NAME (pid N)", where
// the system tells (a program of another user is named only to root);
// empty where it cannot be found out.
QString portHolder(const ListenAddress &address);

// Why an address cannot be listened on, and what to do about it: a port
// that is taken names the program that has it, where that can be found out.
QString listenFailure(const ListenAddress &address, const QString &cause);

} // namespace veltrano
