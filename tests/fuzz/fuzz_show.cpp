// The show file as a technician writes it: read, and where it can be read,
// checked as --check checks it (in an empty media folder), and its course
// run through the cues and events the input chooses, against a clock that
// only goes forward, as the dispatcher runs it.
//
// The input: a byte of choices (how many events follow), then the file; the
// events are the file's last bytes, each a choice of what happens next.

#include "check/showcheck.h"
#include "fuzzinput.h"
#include "show/showcourse.h"

#include <algorithm>

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

class Stage : public ShowStage
{
public:
    QString lastSound;
    QString lastClip;
    void showPicture(const QString &file, const std::optional<Transition> &) override
    {
        if (file.isEmpty())
            finding("a step shows a picture without a name");
    }
    void showClip(const QString &file, bool, const std::optional<Transition> &) override
    {
        if (file.isEmpty())
            finding("a step shows a clip without a name");
        lastClip = file;
    }
    void playSound(const QString &file) override { lastSound = file; }
    void stopSound() override {}
    void stateChanged(const QString &state) override
    {
        if (state.isEmpty())
            finding("a state without a name");
    }
};

// The check says every row in words, and each then that names no cue.
void check(const Show &show)
{
    static const MediaFolder empty(scratchFolder());
    const CheckReport report = checkShow(empty, &show, QSize(953, 593));
    for (const CheckRow &row : report.rows)
        if (row.what.isEmpty())
            finding("a row of the check without words", row.cue + QStringLiteral(" ") + row.file);
    for (const auto &[name, piece] : show.cues) {
        if (piece.then.kind != ShowThen::Kind::Cue || show.cue(piece.then.cue))
            continue;
        const CheckRow said{
            name, QStringLiteral("line %1").arg(piece.then.line), Verdict::Wrong, {}};
        if (std::none_of(report.rows.begin(), report.rows.end(), [&](const CheckRow &row) {
                return row.cue == said.cue && row.file == said.file && row.verdict == said.verdict;
            }))
            finding("a then to no cue that the check does not say", name);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    const auto show = readShow(input.rest, QStringLiteral("show.toml"));
    if (!show) {
        const ShowFault &fault = show.error();
        if (fault.line < 1 || fault.column < 1 || fault.what.isEmpty() || fault.example.isEmpty())
            finding("a fault without its place or words", fault.text(QStringLiteral("show.toml")));
        return 0;
    }
    check(*show);
    std::vector<QString> names;
    for (const auto &[name, piece] : show->cues)
        names.push_back(name);
    Stage stage;
    ShowCourse course(*show, stage);
    ShowCourse::Clock::time_point now{};
    course.start(now);
    const int events = input.choices % 64;
    for (int i = 0; i < events; ++i) {
        const auto choice = std::uint8_t(
            input.rest.isEmpty() ? i : input.rest[(qsizetype(i) * 7) % input.rest.size()]);
        now += std::chrono::milliseconds(choice * 37);
        switch (choice % 6) {
        case 5:
            course.clipEnded(stage.lastClip, now);
            break;
        case 0:
            if (!names.empty())
                course.cue(names[choice % names.size()], now);
            break;
        case 1:
            course.pictureShown(now);
            break;
        case 2:
            course.soundEnded(stage.lastSound, now);
            break;
        case 3:
            if (const auto wake = course.nextWake(); wake && *wake >= now) {
                now = *wake;
                course.advance(now);
            }
            break;
        default:
            course.commandTaken(now);
        }
        if (course.state().isEmpty())
            finding("a course without a state");
    }
    return 0;
}
