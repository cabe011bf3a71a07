/*
 * Turns edges on GPIO lines into texts in the inbox, and words what the user is told when a line
 * cannot be had. Each binding gets one Line record, which askFor() fills with a requested line and
 * a socket notifier on its event descriptor. When that descriptor becomes readable, readPresses()
 * reads the edges, passes them through the press hold and puts those that count into the inbox. A
 * line that fails or is lost goes back to a null pointer, the mark by which the repeating timer
 * knows to ask again. The libgpiod calls report failure through errno, so it is read before
 * another call can change it.
 */
#include "gpiolines.h"
#include "common/logparts.h"

#include "common/inbox.h"
#include "common/reportlog.h"

#include <QSocketNotifier>

#include <gpiod.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace veltrano
{

namespace
{

// The name this program's requests carry: other programs see it as the line's user, as
// gpioListing() and cannotHave() read that of others.
const char *const consumer = "veltrano";

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Every named line of every chip, for a name no chip has.
QStringList lineNames()
{
    QStringList names;
    gpiod_chip_iter *chips = gpiod_chip_iter_new();
    if (!chips)
        return names;
    gpiod_chip *chip = nullptr;
    // The iterator closes each chip as it moves to the next, so the loop must not close one
    // itself; names are copied into QStrings because they belong to the chip.
    gpiod_foreach_chip(chips, chip)
    {
        gpiod_line_iter *lines = gpiod_line_iter_new(chip);
        if (!lines)
            continue;
        gpiod_line *line = nullptr;
        gpiod_foreach_line(lines, line)
        {
            if (const char *name = gpiod_line_name(line))
                names << QString::fromUtf8(name);
        }
        gpiod_line_iter_free(lines);
    }
    gpiod_chip_iter_free(chips);
    return names;
}

// The line a binding names, with its chip open; null with errno set.
gpiod_line *findLine(const QString &name)
{
    // The last colon splits, so a chip label may hold colons itself. "gpiochip0:17" gives chip
    // gpiochip0 and offset 17; "GPIO17", or a name whose part after the colon is no number, is
    // looked up whole among the names on all chips.
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    bool isOffset = false;
    const uint offset = colon > 0 ? name.mid(colon + 1).toUInt(&isOffset) : 0;
    if (!isOffset)
        return gpiod_line_find(name.toUtf8().constData());
    gpiod_chip *chip = gpiod_chip_open_lookup(name.left(colon).toUtf8().constData());
    if (!chip)
        return nullptr;
    gpiod_line *line = gpiod_chip_get_line(chip, offset);
    if (!line) {
        // Closing the chip may overwrite errno, which the caller reads to say why the line is
        // missing.
        const int error = errno;
        gpiod_chip_close(chip);
        errno = error;
    }
    // The chip stays open behind the line returned: whoever takes the line must end with
    // gpiod_line_close_chip().
    return line;
}

// Why a line cannot be had, and what to do about it.
QString cannotHave(const QString &name, int error, gpiod_line *line)
{
    // An offset past the chip's last line comes back as EINVAL, so it is told like a name that no
    // chip has, with the names that would work.
    if (error == ENOENT || error == EINVAL || error == ENODEV) {
        const QStringList names = lineNames();
        return QStringLiteral("there is no GPIO line \"%1\"; %2")
            .arg(name, names.isEmpty() ? QStringLiteral("this computer has no GPIO lines "
                                                        "(no /dev/gpiochip*)")
                                       : QStringLiteral("the lines with names are %1")
                                             .arg(names.join(QStringLiteral(", "))));
    }
    if (error == EBUSY) {
        // The user's name lives in the line's own data, so the chip must still be open here; a
        // null line, or one without a consumer, gives the general wording.
        const char *user = line ? gpiod_line_consumer(line) : nullptr;
        return QStringLiteral("GPIO line \"%1\" is used by %2: stop that program, or wire the "
                              "button to another line")
            .arg(name, user ? QStringLiteral("\"%1\"").arg(QString::fromUtf8(user))
                            : QStringLiteral("another program"));
    }
    if (error == EACCES || error == EPERM)
        return QStringLiteral("no permission to use GPIO line \"%1\": add the user to the gpio "
                              "group (sudo adduser $USER gpio) and log in again")
            .arg(name);
    return QStringLiteral("GPIO line \"%1\" cannot be used: %2").arg(name, errorText(error));
}

int requestFlags(GpioBias bias)
{
    switch (bias) {
    case GpioBias::PullUp:
        return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
    case GpioBias::PullDown:
        return GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
    case GpioBias::None:
        return GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE;
    }
    // Reached only by a value outside the enumerators; no flag leaves the line's bias as it is.
    return 0;
}

} // namespace

Expected<QList<GpioBinding>> parseGpioBindings(const QStringList &items)
{
    QList<GpioBinding> bindings;
    for (const QString &item : items) {
        const QString trimmed = item.trimmed();
        // Only the first "=" splits, so the text may hold more of them: "GPIO17=a=b" gives line
        // GPIO17 and text "a=b". Spaces just after the sign stay in the text.
        const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
        const QString line = trimmed.left(equals).trimmed();
        const QString text = equals < 0 ? QString() : trimmed.mid(equals + 1);
        if (equals < 0 || line.isEmpty() || text.isEmpty())
            return unexpected(QStringLiteral("\"%1\" is not LINE=TEXT (for example GPIO17=7, or "
                                             "gpiochip0:17=7)")
                                  .arg(trimmed));
        for (const GpioBinding &earlier : bindings)
            if (earlier.line == line)
                return unexpected(QStringLiteral("GPIO line \"%1\" is named twice").arg(line));
        bindings.append({line, text});
    }
    return bindings;
}

// One binding and what is held for it. A null line means not held. It can be neither copied nor
// moved, because the notifier's lambda keeps a reference to it; the vector holds pointers, so
// growing it leaves the record where it is.
struct GpioLines::Line {
    GpioBinding binding;
    gpiod_line *line = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    QString said; // the last line said about it on stderr

    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    Line(Line &&) = delete;
    Line &operator=(Line &&) = delete;
    ~Line()
    {
        // The notifier goes first, as it watches a descriptor that releasing the line closes.
        notifier.reset();
        if (line) {
            gpiod_line_release(line);
            gpiod_line_close_chip(line);
        }
    }
};

// The hold is read from m_settings, not from the parameter, which has been moved from by then;
// this needs m_settings declared before m_hold.
GpioLines::GpioLines(GpioSettings settings, Inbox &inbox, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_inbox(inbox), m_hold(m_settings.hold)
{
    for (const GpioBinding &binding : m_settings.bindings) {
        m_lines.push_back(std::make_unique<Line>());
        m_lines.back()->binding = binding;
    }
    m_askAgain.setInterval(askAgainEvery);
    connect(&m_askAgain, &QTimer::timeout, this, [this] {
        // Held lines are passed over, since askFor() would replace the request and notifier they
        // have. The timer keeps running even when all are held, so a line lost later is picked up
        // too.
        for (const auto &line : m_lines)
            if (!line->line)
                askFor(*line);
    });
}

GpioLines::~GpioLines() = default;

// Meant to be called once, with no line held yet: askFor() does not check for that.
void GpioLines::start()
{
    for (const auto &line : m_lines)
        askFor(*line);
    m_askAgain.start();
}

QStringList GpioLines::held() const
{
    QStringList names;
    for (const auto &line : m_lines)
        if (line->line)
            names << line->binding.line;
    return names;
}

// Tries once to find and request the line. On success the record owns it and its open chip; on
// failure nothing stays open and the record's line stays null for the timer's next round.
void GpioLines::askFor(Line &held)
{
    const QString &name = held.binding.line;
    gpiod_line *line = findLine(name);
    int error = line ? 0 : errno;
    if (line) {
        const int flags = requestFlags(m_settings.bias);
        const int asked = m_settings.activeHigh
                              ? gpiod_line_request_rising_edge_events_flags(line, consumer, flags)
                              : gpiod_line_request_falling_edge_events_flags(line, consumer, flags);
        if (asked < 0) {
            error = errno;
            // Who holds it, from the line's information, before letting go.
            gpiod_line_update(line);
        }
    }
    if (error != 0) {
        // Worded before the chip is closed, because the consumer's name is read from the line.
        const QString why = cannotHave(name, error, line);
        if (line)
            gpiod_line_close_chip(line);
        // Only a changed reason is logged: a line busy for a minute is said once, not at each try,
        // but one that goes from busy to missing is said again.
        if (why != held.said) {
            logLine(QStringLiteral("%1. The show goes on without it, and it is asked for again "
                                   "every %2 s")
                        .arg(why)
                        .arg(askAgainEvery.count()));
            held.said = why;
        }
        return;
    }
    // Something was said about this line before, so its return is said too; a line had at the
    // first try stays silent.
    if (!held.said.isEmpty()) {
        logLine(QStringLiteral("GPIO line \"%1\" is there now: its presses are taken").arg(name));
        held.said.clear();
    }
    held.line = line;
    held.notifier =
        std::make_unique<QSocketNotifier>(gpiod_line_event_get_fd(line), QSocketNotifier::Read);
    connect(held.notifier.get(), &QSocketNotifier::activated, this,
            [this, &held] { readPresses(held); });
}

// Every edge waiting, in the order the kernel stamped them: bounces read in
// one go keep their spacing, so the hold sees them as they came.
void GpioLines::readPresses(Line &held)
{
    // At most 16 edges are taken per call. Any left keep the descriptor readable, so the notifier
    // fires again for them.
    std::array<gpiod_line_event, 16> events{};
    const int count = gpiod_line_event_read_multiple(held.line, events.data(), events.size());
    if (count <= 0) {
        // The chip went away (a USB adapter pulled): asked for again.
        logLine(QStringLiteral("GPIO line \"%1\" was lost (%2); it is asked for again every %3 s")
                    .arg(held.binding.line, errorText(errno))
                    .arg(askAgainEvery.count()));
        // Matches no text cannotHave() gives, so the next failure is logged with its reason, and a
        // success is announced.
        held.said = QStringLiteral("lost");
        held.notifier.reset();
        gpiod_line_release(held.line);
        gpiod_line_close_chip(held.line);
        held.line = nullptr;
        return;
    }
    const PressHold::Clock::time_point now = PressHold::Clock::now();
    const auto stamp = [](const timespec &ts) {
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    // Only differences between the kernel's stamps are used, so it does not matter which clock
    // made them. The newest edge is set to now and the others lie before it: stamps of 100, 103
    // and 108 ms become now - 8, now - 5 and now.
    const auto last = stamp(events[std::size_t(count - 1)].ts);
    for (int i = 0; i < count; ++i) {
        const auto at = now - std::chrono::duration_cast<PressHold::Clock::duration>(
                                  last - stamp(events[std::size_t(i)].ts));
        const bool counts = m_hold.press(held.binding.line, at);
        qCDebug(lcGpio).noquote() << "edge on" << held.binding.line
                                  << (counts ? "taken as a press" : "within the hold: left out");
        // The press carries the edge's own time, not the moment it was read.
        if (counts)
            m_inbox.put({held.binding.text, at, {}, Source::Gpio});
    }
}

QString gpioListing()
{
    gpiod_chip_iter *chips = gpiod_chip_iter_new();
    if (!chips)
        return QStringLiteral("The GPIO chips cannot be read: %1%2\n")
            .arg(errorText(errno), errno == EACCES
                                       ? QStringLiteral(" (add the user to the gpio group: sudo "
                                                        "adduser $USER gpio, and log in again)")
                                       : QString());
    QString text;
    gpiod_chip *chip = nullptr;
    gpiod_foreach_chip(chips, chip)
    {
        text += QStringLiteral("%1 [%2], %3 lines:\n")
                    .arg(QString::fromUtf8(gpiod_chip_name(chip)),
                         QString::fromUtf8(gpiod_chip_label(chip)))
                    .arg(gpiod_chip_num_lines(chip));
        gpiod_line_iter *lines = gpiod_line_iter_new(chip);
        if (!lines)
            continue;
        gpiod_line *line = nullptr;
        gpiod_foreach_line(lines, line)
        {
            const char *name = gpiod_line_name(line);
            const char *user = gpiod_line_consumer(line);
            // Offsets are padded to 3 places on the left and names to 12 on the right, to keep the
            // columns in line.
            text += QStringLiteral("  %1  %2  %3  %4\n")
                        .arg(gpiod_line_offset(line), 3)
                        .arg(name ? QString::fromUtf8(name) : QStringLiteral("(no name)"), -12)
                        .arg(gpiod_line_direction(line) == GPIOD_LINE_DIRECTION_OUTPUT
                                 ? QStringLiteral("output")
                                 : QStringLiteral("input "))
                        .arg(!gpiod_line_is_used(line) ? QStringLiteral("free")
                             : user ? QStringLiteral("used by \"%1\"").arg(QString::fromUtf8(user))
                                    : QStringLiteral("used"));
        }
        gpiod_line_iter_free(lines);
    }
    gpiod_chip_iter_free(chips);
    // Each chip adds its heading even if its lines cannot be read, so an empty text means no chip
    // was listed.
    if (text.isEmpty())
        return QStringLiteral("No GPIO chips were found (/dev/gpiochip*): this computer has no "
                              "GPIO lines the kernel offers.\n");
    return QStringLiteral("GPIO chips and their lines, for --gpio LINE=TEXT (a line by its "
                          "name, or CHIP:OFFSET):\n") +
           text;
}

} // namespace veltrano
