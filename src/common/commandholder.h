#pragma once

#include "common/colour.h"

#include <QString>

namespace veltrano
{

// What the receive cycle and the carrying out of a command both work on: the
// command text the line's data is collected in, and the execute lamp that
// shows a command being carried out. Both see the same window through it.
class CommandHolder
{
public:
    virtual ~CommandHolder() = default;

    virtual QString &instring() = 0;
    virtual void setExecuteLamp(BgrColour colour) = 0;
};

} // namespace veltrano
