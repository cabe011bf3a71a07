#pragma once

#include <QColor>
#include <QString>

#include <chrono>
#include <optional>

namespace veltrano
{

// How the picture area goes from one picture (or clip) to the next: a cut,
// the default; a crossfade of a given length; or a fade out to a colour and
// in from it, each half of the length.
struct Transition {
    enum class Kind { Cut, Crossfade, Through };
    Kind kind = Kind::Cut;
    std::chrono::milliseconds length{0};
    QRgb colour = qRgb(0, 0, 0); // the colour a fade through one passes

    // Nothing to fade: the new picture replaces the old at once.
    bool cuts() const { return kind == Kind::Cut || length <= std::chrono::milliseconds(0); }
    bool operator==(const Transition &) const = default;

    static Transition crossfade(std::chrono::milliseconds length)
    {
        return {.kind = Kind::Crossfade, .length = length};
    }
    static Transition through(QRgb colour, std::chrono::milliseconds length)
    {
        return {.kind = Kind::Through, .length = length, .colour = colour};
    }
};

// A colour as a technician writes it: a name ("black", "white",
// "midnightblue") or "#rrggbb"; none where it is neither.
inline std::optional<QRgb> colourFromText(const QString &text)
{
    const QString name = text.trimmed();
    if (name.isEmpty() || !QColor::isValidColorName(name))
        return std::nullopt;
    return QColor::fromString(name).rgb();
}

} // namespace veltrano
