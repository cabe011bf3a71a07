// The show file as a technician writes it: read, and where it can be read,
// its course run through the cues and events the input chooses, against a
// clock that only goes forward, as the dispatcher runs it.
//
// The input: a byte of choices (how many events follow), then the file; the
// events are the file's last bytes, each a choice of what happens next.

#include "fuzzinput.h"
#include "show/showcourse.h"

using namespace veltrano;
using namespace veltrano::fuzz;

namespace
{

class Stage : public ShowStage
{
public:
    QString lastSound;
    void showPicture(const QString &file) override
    {
        if (file.isEmpty())
            finding("a step shows a picture without a name");
    }
    void playSound(const QString &file) override { lastSound = file; }
    void stopSound() override {}
    void stateChanged(const QString &state) override
    {
        if (state.isEmpty())
            finding("a state without a name");
    }
};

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
    std::vector<QString> names;
    for (const auto &[name, piece] : show->cues)
        names.push_back(name);
    Stage stage;
    ShowCourse course(*show, stage);
    ShowCourse::Clock::time_point now{};
    course.start(now);
    const int events = input.choices % 64;
    for (int i = 0; i < events; ++i) {
        const auto choice =
            std::uint8_t(input.rest.isEmpty() ? i : input.rest[(i * 7) % input.rest.size()]);
        now += std::chrono::milliseconds(choice * 37);
        switch (choice % 5) {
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
