#pragma once

// Buttons and sensors on GPIO lines: each line named on the command line is
// requested through libgpiod, a press is taken at its first edge and held as
// a key's is (common/presshold.h), and the text it stands for goes into the
// inbox every way in fills. It uses common/ only; a line that cannot be had
// is said and asked for again.

#include "common/expected.h"
#include "common/presshold.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <variant>
#include <vector>

namespace veltrano
{

class Inbox;

// A GPIO line and the text a press on it stands for: "GPIO17=7", the line by
// the name its chip gives it, or "gpiochip0:17", a chip (by name, path or
// label) and the line's offset on it.
struct GpioBinding {
    QString line;
    QString text;
};

// LINE=TEXT items, as the option and the settings file give them; what is
// wrong with them otherwise.
Expected<QList<GpioBinding>> parseGpioBindings(const QStringList &items);

enum class GpioBias { PullUp, PullDown, None };

struct GpioSettings {
    QList<GpioBinding> bindings;
    GpioBias bias = GpioBias::PullUp;
    // A press drives the line high; by default it pulls it low (a button to
    // ground, against the pull-up).
    bool activeHigh = false;
    std::chrono::milliseconds hold = PressHold::defaultHold;
};

// Buttons and sensors on GPIO lines, through the kernel's GPIO character
// device (libgpiod): each line asked for as an input with the bias, its
// press edge watched, and a press put into the inbox as a text from the
// line, at its first edge (PressHold). A line that cannot be had (no such
// line, held by another program, no permission) is said once on stderr, and
// asked for again every 5 s meanwhile: a chip can appear after the program
// started (an overlay, a USB adapter), another program can let a line go.
class GpioLines : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GpioLines)
public:
    static constexpr std::chrono::seconds askAgainEvery{5};

    GpioLines(GpioSettings settings, Inbox &inbox, QObject *parent = nullptr);
    ~GpioLines() override;

    // Asks for every line now.
    void start();
    // The lines held now, by the names the bindings give them.
    QStringList held() const;

private:
    struct Line;
    void askFor(Line &held);
    void readPresses(Line &held);

    GpioSettings m_settings;
    Inbox &m_inbox;
    PressHold m_hold;
    std::vector<std::unique_ptr<Line>> m_lines;
    QTimer m_askAgain;
};

// For --list-gpio: every chip (name, label, lines) and its lines (offset,
// name, direction, who uses them), without asking for any line.
QString gpioListing();

} // namespace veltrano
