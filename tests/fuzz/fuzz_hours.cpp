// The opening-hours spec as --hours and the settings file's hours= give it:
// read, and where it can be read, asked open or closed and the next change
// at moments the input chooses, in zones with and without summer time, as
// the show's clock asks it once a second.
//
// The input: a byte of choices (the zone, and whether to step through a
// week), 4 bytes of a moment (minutes from 2026-01-01), then the spec.

#include "fuzzinput.h"
#include "hours/openinghours.h"

#include <QDateTime>
#include <QTimeZone>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

const QTimeZone &zoneFor(std::uint8_t choice)
{
    static const QTimeZone zones[] = {
        QTimeZone(QByteArrayLiteral("Europe/Berlin")),
        QTimeZone(QByteArrayLiteral("America/New_York")),
        QTimeZone(QByteArrayLiteral("Australia/Lord_Howe")), // a half-hour change
        QTimeZone::utc(),
    };
    return zones[choice % std::size(zones)];
}

void checkStateAt(const OpeningHours &hours, const QDateTime &moment)
{
    const OpeningHours::State state = hours.stateAt(moment);
    if (!state.nextChange)
        return;
    if (!state.nextChange->isValid() || *state.nextChange <= moment)
        finding("a next change that is not after the moment",
                moment.toString(Qt::ISODate) + QStringLiteral(" -> ") +
                    state.nextChange->toString(Qt::ISODate) + QStringLiteral(" for ") +
                    hours.spec());
    if (OpeningHours::shortText(*state.nextChange).isEmpty())
        finding("a change without words");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint32_t minutes = input.takeNumber(4) % (60 * 24 * 366 * 2);
    const QString spec = QString::fromUtf8(input.rest);
    const auto parsed = OpeningHours::parse(spec);
    if (!parsed) {
        if (parsed.error().isEmpty())
            finding("a spec refused without a cause", spec);
        return 0;
    }
    const OpeningHours &hours = *parsed;
    const QTimeZone &zone = zoneFor(input.choices >> 1);
    QDateTime moment =
        QDateTime(QDate(2026, 1, 1), QTime(0, 0), zone).addSecs(qint64(minutes) * 60);
    checkStateAt(hours, moment);
    // A week's looks, an hour and a bit apart, as the clock goes on.
    if (input.choices & 1)
        for (int step = 0; step < 7 * 24; ++step)
            checkStateAt(hours, moment = moment.addSecs(3600 + 7));
    return 0;
}
