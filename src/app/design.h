#pragma once

#include <array>

namespace veltrano::design
{

// The window is laid out in twips, 1440 to the inch: 15 to a pixel at 96 dpi.
inline constexpr int twipsPerPixel = 15;
constexpr int pixels(int twips)
{
    return (twips + twipsPerPixel / 2) / twipsPerPixel;
}

inline constexpr const char *caption = "Ystrelan / Kovabrin / Q. X. 04-27-2006";
inline constexpr int clientWidth = 15240;
inline constexpr int clientHeight = 11010;

enum class Kind { Label, TextBox, Lamp, Button, PictureBox, MediaStrip };

struct Font {
    const char *family;
    double points; // always bold
};

inline constexpr int noTab = -1;

struct Control {
    const char *name;
    Kind kind;
    int left, top, width, height; // twips
    int tabIndex;
    const char *text;
    Font font;
};

inline constexpr Font noFont{nullptr, 0};
inline constexpr Font title{"Times New Roman", 36};
inline constexpr Font lampLabel{"Times New Roman", 14.25};
inline constexpr Font clock{"Times New Roman", 24};

using enum Kind;

// clang-format off
inline constexpr std::array<Control, 13> controls{{
//   name              kind        left   top    width  height tab    text        font
    {"Label1",         Label,      600,   120,   5655,  855,   2,     "Veltrano",  title},
    {"Label4",         Label,      6360,  120,   3615,  855,   5,     "Received",  title},
    {"Text_SERIAL_IN", TextBox,    10080, 120,   975,   885,   6,     "",          title},
    {"Label2",         Label,      11160, 120,   1575,  375,   3,     "Executing", lampLabel},
    {"LED_EXE",        Lamp,       12840, 120,   975,   375,   noTab, nullptr,     noFont},
    {"txtJPG",         TextBox,    13920, 120,   1215,  375,   9,     "0",         {"Sans Serif", 9.75}},
    {"Label3",         Label,      11160, 600,   1575,  375,   4,     "Looping",   lampLabel},
    {"LED_LOOP",       Lamp,       12840, 600,   975,   375,   noTab, nullptr,     noFont},
    {"cmdJPG",         Button,     13920, 600,   1215,  375,   8,     "JPG/WAV",   {"Sans Serif", 8.25}},
    {"Image1",         PictureBox, 600,   1080,  14295, 8895,  noTab, nullptr,     noFont},
    {"Text_DATE",      TextBox,    600,   10080, 3015,  570,   0,     "Text1",     clock},
    {"Text_TIME",      TextBox,    3720,  10080, 3135,  570,   1,     "Text1",     clock},
    {"MMCWave",        MediaStrip, 7080,  10080, 3540,  495,   7,     nullptr,     noFont},
}};
// clang-format on

// Ticks of the timer that drives the receive cycle.
inline constexpr int timerIntervalMs = 100;

// The picture shown until the first picture command.
inline constexpr const char *designPicture = ":/veltrano/design-picture.jpg";

} // namespace veltrano::design
