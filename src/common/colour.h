#pragma once

#include <QColor>
#include <QtGlobal>

namespace veltrano
{

// The lamp colours are written as 24-bit values with blue in the high byte and
// red in the low byte (0xBBGGRR).
struct BgrColour {
    quint32 value = 0;

    QColor toQColor() const
    {
        return {int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF)};
    }
    friend bool operator==(BgrColour, BgrColour) = default;
};

namespace colours
{
inline constexpr BgrColour white{0xFFFFFF};
inline constexpr BgrColour green{0x00FF00};
inline constexpr BgrColour cyan{0xFFFF00};
} // namespace colours

} // namespace veltrano
