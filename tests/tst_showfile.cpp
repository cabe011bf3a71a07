/*
 * Feeds small TOML texts to readShow and checks the show that comes back, or the fault with its
 * line, column and wording. Most checks come as a table of rows and a body run once for each row;
 * the body turns the parsed steps into a short string, so that a row can state a whole cue in a
 * few characters. The last pair leaves parsing aside: it builds folders on disk and asks
 * showFileIn which path it picks. No state passes between the tests, save the process's working
 * folder, which that last body changes and puts back.
 */
#include "show/showfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace veltrano;
using namespace std::chrono_literals;

// Qt Test runs the private slots as tests, and takes a slot whose name ends in _data as the source
// of rows for the slot named without it. The two names must therefore change together.
class TestShowFile : public QObject
{
    Q_OBJECT
private slots:
    void aShowIsReadAsWritten();
    void eachKindOfCue_data();
    void eachKindOfCue();
    void eachStepsFadeIsItsOwnItsPiecesOrTheShows_data();
    void eachStepsFadeIsItsOwnItsPiecesOrTheShows();
    void aByteOrderMarkIsTaken();
    void aWrongShowSaysWhereAndWhat_data();
    void aWrongShowSaysWhereAndWhat();
    void anyBytesAreTaken_data();
    void anyBytesAreTaken();
    void theShowFileIsFoundAsGivenOrInTheMediaFolder_data();
    void theShowFileIsFoundAsGivenOrInTheMediaFolder();
};

// The handbook's kind of show, every part of it.
void TestShowFile::aShowIsReadAsWritten()
{
    const QByteArray text = R"(# the whale room
idle = 60
built-in-cues = false

[attract]
picture = "attract.jpg"

[cue.1]
picture = "whale.jpg"
sound = "whale.wav"
then = "attract"

[cue."welcome back"]
idle = 120
then = "stay"
steps = [
  { picture = "hall.jpg", seconds = 2.5 },   # the hall first
  { picture = "map.jpg", sound = "map.wav" },
]
)";
    // The result holds either a show or a fault. The fault is asked for only when there is no
    // show, so the message below can be built whichever way the reading went.
    const auto show = readShow(text, "show.toml");
    QVERIFY2(show, show ? "" : qPrintable(show.error().text("show.toml")));
    // The file's numbers are seconds and the show's are milliseconds, so 60 is read as 60000ms.
    QCOMPARE(show->idle, 60000ms);
    QCOMPARE(show->builtInCues, false);
    QVERIFY(show->attract);
    QCOMPARE(show->attract->steps.size(), std::size_t(1));
    QCOMPARE(show->attract->steps[0].picture, QStringLiteral("attract.jpg"));
    QCOMPARE(show->cues.size(), std::size_t(2));
    // A cue is looked up by its name as text: the bare key 1 in the file is found as "1".
    const ShowPiece *one = show->cue("1");
    QVERIFY(one);
    QCOMPARE(one->steps[0].sound, QStringLiteral("whale.wav"));
    QCOMPARE(one->then.kind, ShowThen::Kind::Attract);
    // A cue without an idle of its own leaves it unset, and does not copy the show's 60 seconds
    // into it.
    QVERIFY(!one->idle);
    const ShowPiece *welcome = show->cue("welcome back");
    QVERIFY(welcome);
    // Comparing with an optional checks both that a value was given and what it is.
    QCOMPARE(welcome->idle, std::optional(120000ms));
    QCOMPARE(welcome->then.kind, ShowThen::Kind::Stay);
    QCOMPARE(welcome->steps.size(), std::size_t(2));
    QCOMPARE(welcome->steps[0].duration, std::optional(2500ms));
    // Lines are counted from 1 at the top of the text, comments and blank lines included: the
    // hall's step stands on the 17th. Adding a line above it in the text changes this number.
    QCOMPARE(welcome->steps[0].line, 17);
    QVERIFY(!welcome->steps[1].duration);
    // The last step has no seconds, but its sound comes to an end, and so the piece does too, even
    // though what follows is to stay.
    QVERIFY(welcome->ends());
    // The order counts here: the attract's files first, then the cues' as written, step by step,
    // with a step's picture before its sound.
    QCOMPARE(show->files(), QStringList({"attract.jpg", "whale.jpg", "whale.wav", "hall.jpg",
                                         "map.jpg", "map.wav"}));
    // An unknown name gives a null pointer, which is why the tests check the pointer before they
    // use it.
    QVERIFY(!show->cue("2"));
}

// Rows hold the body of one cue, without its header. A piece ends if its last step does: by its
// seconds, by a sound, or by a clip that does not loop. A picture alone stays up, so its row says
// false. Where no then is written, the attract follows.
void TestShowFile::eachKindOfCue_data()
{
    QTest::addColumn<QByteArray>("cue");
    QTest::addColumn<QString>("steps"); // picture+sound@ms per step, ; between
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("ends");
    QTest::newRow("a picture") << QByteArray("picture = \"a.jpg\"") << "a.jpg+@-"
                               << "attract" << false;
    QTest::newRow("a sound") << QByteArray("sound = \"a.wav\"") << "+a.wav@-"
                             << "attract" << true;
    QTest::newRow("both") << QByteArray("picture = \"a.jpg\"\nsound = \"a.wav\"") << "a.jpg+a.wav@-"
                          << "attract" << true;
    // The seconds make the difference from the first row: the same picture now ends, after 3000
    // ms.
    QTest::newRow("a picture for a time")
        << QByteArray("picture = \"a.jpg\"\nseconds = 3") << "a.jpg+@3000"
        << "attract" << true;
    // Fractions of a second are kept: 0.25 becomes 250 ms.
    QTest::newRow("steps") << QByteArray("steps = [{picture = \"a.jpg\", seconds = 1}, "
                                         "{sound = \"b.wav\", seconds = 0.25}]")
                           << "a.jpg+@1000;+b.wav@250"
                           << "attract" << true;
    QTest::newRow("then another cue")
        << QByteArray("picture = \"a.jpg\"\nseconds = 1\nthen = \"2\"") << "a.jpg+@1000"
        << "cue 2" << true;
    // A cue may have no steps at all if it says what comes next. It counts as ending, so that the
    // next cue can follow.
    QTest::newRow("only a then") << QByteArray("then = \"2\"") << ""
                                 << "cue 2" << true;
    // A clip stands where a picture would, "~" once, "~~" looping.
    QTest::newRow("a clip") << QByteArray("clip = \"film.mp4\"") << "film.mp4~+@-"
                            << "attract" << true;
    QTest::newRow("a looping clip")
        << QByteArray("clip = \"sea.mp4\"\nloop = true") << "sea.mp4~~+@-"
        << "attract" << false;
    // The loop in the first step is allowed before another step because its 4 seconds end it. The
    // second has no seconds, but ends by itself.
    QTest::newRow("clips in steps")
        << QByteArray("steps = [{clip = \"a.mp4\", loop = true, seconds = 4}, "
                      "{clip = \"b.mp4\", sound = \"b.wav\"}]")
        << "a.mp4~~+@4000;b.mp4~+b.wav@-"
        << "attract" << true;
    // The dash in the name is not ASCII, so this row fails if the bytes are read as anything but
    // UTF-8.
    QTest::newRow("a name with unicode")
        << QByteArray("picture = \"wal–fisch.jpg\"") << "wal–fisch.jpg+@-"
        << "attract" << false;
}

// Writes the parsed steps back in the notation of the rows and compares the strings, so one
// comparison covers the number of steps, their order and their contents.
void TestShowFile::eachKindOfCue()
{
    QFETCH(QByteArray, cue);
    QFETCH(QString, steps);
    QFETCH(QString, then);
    QFETCH(bool, ends);
    // The header goes in front because TOML gives the keys after a table's header to that table.
    const auto show = readShow("[cue.x]\n" + cue + "\n", "show.toml");
    QVERIFY2(show, show ? "" : qPrintable(show.error().text("show.toml")));
    const ShowPiece *piece = show->cue("x");
    QVERIFY(piece);
    QStringList read;
    // A clip takes the picture's place in the string. The three parts go into one arg() call,
    // which fills all the places at once, so a percent sign in a file name is not taken for a
    // place.
    for (const ShowStep &step : piece->steps)
        read << QStringLiteral("%1+%2@%3")
                    .arg(step.clip.isEmpty() ? step.picture : step.clip + (step.loop ? "~~" : "~"),
                         step.sound,
                         step.duration ? QString::number(step.duration->count())
                                       : QStringLiteral("-"));
    QCOMPARE(read.join(';'), steps);
    // Just the first kind carries the name of another cue. Any kind other than the two tested here
    // is written as "attract".
    const QString readThen = piece->then.kind == ShowThen::Kind::Cue    ? "cue " + piece->then.cue
                             : piece->then.kind == ShowThen::Kind::Stay ? QStringLiteral("stay")
                                                                        : QStringLiteral("attract");
    QCOMPARE(readThen, then);
    QCOMPARE(piece->ends(), ends);
}

// The transition of each step of cue "x" and of the attract: "cut",
// "800", "800 #000000" (through that colour), "-" (the program's own).
void TestShowFile::eachStepsFadeIsItsOwnItsPiecesOrTheShows_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("cue");
    QTest::addColumn<QString>("attract");
    // The first step says no fade and the second says its own, so the part before the semicolon
    // shows what was inherited, and the part after it must be 250 in all the rows that use these
    // steps.
    const QByteArray steps = "steps = [{picture = \"a.jpg\", seconds = 1}, "
                             "{picture = \"b.jpg\", fade = 0.25}]\n";
    QTest::newRow("none said anywhere")
        << QByteArray("[attract]\npicture = \"z.jpg\"\n[cue.x]\n" + steps) << "-;250"
        << "-";
    QTest::newRow("the show's for every step without its own")
        << QByteArray("fade = 1.5\n[attract]\npicture = \"z.jpg\"\n[cue.x]\n" + steps) << "1500;250"
        << "1500";
    // The attract's fade = 0 is a value and not a missing one: it overrides the show's 2 and gives
    // a cut. The second step's own fade also leaves the piece's colour behind: it is "250", not
    // "250 #ffffff".
    QTest::newRow("the piece's over the show's, a step's over both")
        << QByteArray("fade = 2\n[attract]\npicture = \"z.jpg\"\nfade = 0\n[cue.x]\n"
                      "fade = 0.8\nfade-through = \"white\"\n" +
                      steps)
        << "800 #ffffff;250"
        << "cut";
    // Length and colour given for the whole show reach the cue's step together. The last column is
    // empty because this text has no attract.
    QTest::newRow("through a colour by its hex")
        << QByteArray("fade = 1\nfade-through = \"#202020\"\n[cue.x]\npicture = \"a.jpg\"\n")
        << "1000 #202020"
        << "";
    QTest::newRow("a one-step cue's fade")
        << QByteArray("[cue.x]\nclip = \"a.mp4\"\nfade = 0.5\n") << "500"
        << "";
}

// Fades are checked on the steps, where the reader has already settled which of the three levels
// applies.
void TestShowFile::eachStepsFadeIsItsOwnItsPiecesOrTheShows()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, cue);
    QFETCH(QString, attract);
    const auto show = readShow(text, "show.toml");
    QVERIFY2(show, show ? "" : qPrintable(show.error().text("show.toml")));
    // The order of the cases matters. An unset fade must be caught before it is looked into, and a
    // cut is told before the colour is asked for, so a cut is written without one.
    const auto fades = [](const ShowPiece &piece) {
        QStringList read;
        for (const ShowStep &step : piece.steps) {
            const std::optional<Transition> &fade = step.transition;
            read << (!fade          ? QStringLiteral("-")
                     : fade->cuts() ? QStringLiteral("cut")
                     : fade->kind == Transition::Kind::Through
                         ? QStringLiteral("%1 %2")
                               .arg(fade->length.count())
                               .arg(QColor(fade->colour).name())
                         : QString::number(fade->length.count()));
        }
        return read.join(';');
    };
    // The next line follows this pointer, so a cue that was not read must stop the test here.
    QVERIFY(show->cue("x"));
    QCOMPARE(fades(*show->cue("x")), cue);
    // A show without an attract gives an empty string, which is what such rows write.
    QCOMPARE(show->attract ? fades(*show->attract) : QString(), attract);
}

// Each fault with its line, column and words; the example is there for all.
// As Windows' Notepad saves UTF-8.
void TestShowFile::aByteOrderMarkIsTaken()
{
    // The mark's three bytes stand right before the header. Were they left in the text, the first
    // line would not begin with its bracket.
    const auto show = readShow("\xEF\xBB\xBF[cue.1]\npicture = \"a.jpg\"\n", "show.toml");
    QVERIFY2(show, show ? "" : qPrintable(show.error().text("show.toml")));
    QVERIFY(show->cue(QStringLiteral("1")));
}

// Lines and columns count from 1. A fault in a key's value points at the value, not at the key: in
// pictur = "a.jpg" the key fills columns 1 to 6 and the opening quote is column 10. A fault of a
// whole cue or table points at its header. The words may be just the start of the message.
void TestShowFile::aWrongShowSaysWhereAndWhat_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("what");
    QTest::newRow("not TOML") << QByteArray("[cue.1]\npicture \"a.jpg\"\n") << 2 << 1
                              << "this is not TOML";
    QTest::newRow("a key twice") << QByteArray(
                                        "[cue.1]\npicture = \"a.jpg\"\npicture = \"b.jpg\"\n")
                                 << 3 << 11 << "this is not TOML";
    // The message lists the keys a cue takes, in this order, so a new key of a cue has to be added
    // here too.
    QTest::newRow("a mistyped key") << QByteArray("[cue.1]\npictur = \"a.jpg\"\n") << 2 << 10
                                    << "cue \"1\" takes no \"pictur\" (it takes picture, clip, "
                                       "loop, sound, seconds, steps, then, idle, fade, "
                                       "fade-through)";
    QTest::newRow("a mistyped table")
        << QByteArray("[cues.1]\npicture = \"a.jpg\"\n") << 1 << 1 << "the show takes no \"cues\"";
    QTest::newRow("a number for a file") << QByteArray("[cue.1]\npicture = 3\n") << 2 << 11
                                         << "picture must be a file name in quotes";
    QTest::newRow("a path out of the folder")
        << QByteArray("[cue.1]\nsound = \"../secret.wav\"\n") << 2 << 9
        << "sound must name a file of the media folder, not \"../secret.wav\"";
    QTest::newRow("no time") << QByteArray("[cue.1]\npicture = \"a.jpg\"\nseconds = 0\n") << 3 << 11
                             << "seconds must be seconds above 0 up to a day";
    QTest::newRow("a negative idle")
        << QByteArray("idle = -1\n") << 1 << 8 << "idle must be seconds from 0 (never) up to a day";
    QTest::newRow("an idle of words")
        << QByteArray("idle = \"60\"\n") << 1 << 8 << "idle must be a number of seconds";
    QTest::newRow("an empty file") << QByteArray() << 1 << 1 << "the show file is empty";
    QTest::newRow("notes alone") << QByteArray("# the whale room\n\n# (to be written)\n") << 1 << 1
                                 << "the show file is empty: it names no attract and no cue";
    // The column is counted after the mark: the minus sign is column 8, where counting the three
    // bytes would give 11.
    QTest::newRow("a byte order mark, then a fault: its column as without it")
        << QByteArray("\xEF\xBB\xBFidle = -1\n") << 1 << 8 << "idle must be seconds from 0";
    // There is no single value to blame here, so the place is the cue's header.
    QTest::newRow("nothing in a cue")
        << QByteArray("[cue.1]\nidle = 5\n") << 1 << 1 << "cue \"1\" shows and plays nothing";
    QTest::newRow("steps and a picture")
        << QByteArray("[cue.1]\npicture = \"a.jpg\"\nsteps = [{picture = \"b.jpg\"}]\n") << 3 << 9
        << "cue \"1\" has steps, and a picture";
    QTest::newRow("empty steps") << QByteArray("[cue.1]\nsteps = []\n") << 2 << 9
                                 << "steps must be a list of steps";
    // A step with another after it must end, or the next would not have its turn. The second step
    // here lasts as well, but as the last one it may. Column 10 is the brace that opens the first
    // step.
    QTest::newRow("a step that never ends")
        << QByteArray("[cue.1]\nsteps = [{picture = \"a.jpg\"}, {picture = \"b.jpg\"}]\n") << 2
        << 10 << "step 1 of cue \"1\" never ends";
    QTest::newRow("an empty step") << QByteArray("[cue.1]\nsteps = [{seconds = 2}]\n") << 2 << 10
                                   << "step 1 of cue \"1\" shows and plays nothing";
    QTest::newRow("a picture and a clip")
        << QByteArray("[cue.1]\npicture = \"a.jpg\"\nclip = \"a.mp4\"\n") << 3 << 8
        << "cue \"1\" shows a picture and a clip";
    QTest::newRow("a loop without a clip")
        << QByteArray("[cue.1]\npicture = \"a.jpg\"\nloop = true\n") << 3 << 8
        << "cue \"1\" loops, but has no clip";
    QTest::newRow("a loop of words") << QByteArray("[cue.1]\nclip = \"a.mp4\"\nloop = \"yes\"\n")
                                     << 3 << 8 << "loop must be true or false";
    QTest::newRow("a then that is no name") << QByteArray("[cue.1]\nsound = \"a.wav\"\nthen = 2\n")
                                            << 3 << 8 << "then must be a name in quotes";
    // The word already has a meaning in a then, so a cue of that name could not be told apart from
    // it.
    QTest::newRow("a cue called stay") << QByteArray("[cue.stay]\npicture = \"a.jpg\"\n") << 1 << 1
                                       << "a cue cannot be called \"stay\"";
    QTest::newRow("a then in the attract")
        << QByteArray("[attract]\npicture = \"a.jpg\"\nthen = \"1\"\n") << 3 << 8
        << "the attract takes no \"then\"";
    QTest::newRow("built-in-cues of words") << QByteArray("built-in-cues = \"no\"\n") << 1 << 17
                                            << "built-in-cues must be true or false";
    // The place is the bad byte itself: the third column, after the r and the quote.
    QTest::newRow("not UTF-8") << QByteArray("idle = 6\nr'\xf8'\n") << 2 << 3
                               << "this is not UTF-8 text";
    // Found by fuzzing: the TOML reader reads past the end of an empty
    // list that a later key goes through.
    QTest::newRow("a key through an empty list")
        << QByteArray("idle = 6\nlist = [ # none yet\n]\nlist.b = 1\n") << 2 << 8
        << "steps must be a list of steps, not an empty list";
    QTest::newRow("a table through an empty list")
        << QByteArray("a = []\n[a.b]\n") << 1 << 5
        << "steps must be a list of steps, not an empty list";
    // Found by fuzzing: the TOML reader adds a binary number's digits up
    // past what its integer holds.
    QTest::newRow("a binary number") << QByteArray("idle = 0b" + QByteArray(70, '1') + "\n") << 1
                                     << 8 << "numbers are written in decimal here";
    // As a value, 0x10 would be 16 seconds and well within the range. It is the notation that is
    // refused, inside a step as well as at the top.
    QTest::newRow("a hex number in a step")
        << QByteArray("[cue.1]\nsteps = [{picture = \"a.jpg\", seconds =0x10}]\n") << 2 << 39
        << "numbers are written in decimal here";
    QTest::newRow("a fade of words")
        << QByteArray("fade = \"slow\"\n") << 1 << 8 << "fade must be a number of seconds";
    // The limit for a fade is 60 seconds, far below the day that the other times may last, and the
    // message repeats the number given.
    QTest::newRow("a fade too long")
        << QByteArray("[cue.1]\npicture = \"a.jpg\"\nfade = 600\n") << 3 << 8
        << "fade must be seconds from 0 (a cut) up to 60, not 600";
    QTest::newRow("a colour without a fade")
        << QByteArray("[cue.1]\npicture = \"a.jpg\"\nfade-through = \"black\"\n") << 3 << 16
        << "fade-through needs a fade";
    QTest::newRow("a colour that is none")
        << QByteArray(
               "[cue.1]\nsteps = [{picture = \"a.jpg\", fade = 1, fade-through = \"blak\"}]\n")
        << 2 << 55 << "fade-through must be a colour's name or #rrggbb, not \"blak\"";
    // The first bracket is column 8 and eight levels are allowed, so the ninth bracket, at column
    // 16, is the one reported.
    QTest::newRow("nested deep") << QByteArray("idle = [[[[[[[[[[1]]]]]]]]]]\n") << 1 << 16
                                 << "lists and tables nest more than 8 deep";
}

// Checks the parts of the fault one by one, then the line of text made from them.
void TestShowFile::aWrongShowSaysWhereAndWhat()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, what);
    const auto show = readShow(text, "show.toml");
    // Has to come first: the fault may be read only when there is no show.
    QVERIFY(!show);
    const QString said = show.error().text("show.toml");
    // Compares the beginning alone, so that a row may leave out the rest of a long message. On
    // failure the whole text is printed.
    QVERIFY2(show.error().what.startsWith(what), qPrintable(said));
    QCOMPARE(show.error().line, line);
    QCOMPARE(show.error().column, column);
    // The text opens with file, line and column, parted by colons, then a space.
    QVERIFY2(said.startsWith(QStringLiteral("show.toml:%1:%2: ").arg(line).arg(column)),
             qPrintable(said));
    // Every message carries an example, and stays on one line even when the fault lies in a text
    // of several lines.
    QVERIFY2(said.contains("; e.g. ") && !said.contains('\n'), qPrintable(said));
}

// Rows state no outcome, because the body accepts either. None of them holds a cue that could be
// read, which the body relies on.
void TestShowFile::anyBytesAreTaken_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    // The length is given because the array would otherwise stop at the NUL: the text before it is
    // 8 bytes, and the ninth is the NUL itself.
    QTest::newRow("a NUL") << QByteArray("idle = 6\0", 9);
    QTest::newRow("not UTF-8") << QByteArray("[cue.\xff]\npicture = \"\xfe.jpg\"\n");
    QTest::newRow("an unended string") << QByteArray("[cue.1]\npicture = \"a.jpg\n");
    QTest::newRow("a number too long") << QByteArray("idle = 99999999999999999999999999\n");
    // A reader that calls itself for each bracket could run out of stack at this depth, so the
    // nesting has to be limited before it goes down.
    QTest::newRow("brackets only") << QByteArray(100000, '[');
    QTest::newRow("braces only") << QByteArray(100000, '{');
}

// Never a crash, a hang or a throw: a show or a fault with a place.
void TestShowFile::anyBytesAreTaken()
{
    QFETCH(QByteArray, text);
    const auto show = readShow(text, "show.toml");
    // A fault must have a real place, even for an empty text, where both numbers are still at
    // least 1.
    if (!show)
        QVERIFY(show.error().line >= 1 && show.error().column >= 1);
    else
        QVERIFY(show->cues.empty());
}

// A path in the last column that starts with "media/" stands for the full path within the test's
// own folder; any other is expected back letter for letter.
void TestShowFile::theShowFileIsFoundAsGivenOrInTheMediaFolder_data()
{
    // Folders under one of the test's own: "work" the working folder,
    // "media" the media folder; which of them has a show.toml.
    QTest::addColumn<QString>("named");
    QTest::addColumn<QStringList>("shows");
    QTest::addColumn<QString>("found");
    QTest::newRow("the working folder's, as any path given")
        << "show.toml" << QStringList{"work"} << "show.toml";
    QTest::newRow("the working folder's before the media folder's")
        << "show.toml" << QStringList{"work", "media"} << "show.toml";
    QTest::newRow("only the media folder has it")
        << "show.toml" << QStringList{"media"} << "media/show.toml";
    // The folders in the given path are kept when it is looked for in the media folder.
    QTest::newRow("a path within the media folder")
        << "shows/show.toml" << QStringList{"media/shows"} << "media/shows/show.toml";
    QTest::newRow("neither: as given, for the fault to name")
        << "show.toml" << QStringList{} << "show.toml";
    QTest::newRow("an absolute path stays, there or not")
        << "/nowhere/show.toml" << QStringList{"media"} << "/nowhere/show.toml";
}

// Builds the folders for one row, steps into "work" and asks for the file from there, since a
// relative path depends on the working folder.
void TestShowFile::theShowFileIsFoundAsGivenOrInTheMediaFolder()
{
    QFETCH(QString, named);
    QFETCH(QStringList, shows);
    QFETCH(QString, found);
    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QDir here(top.path());
    // Both folders are made whatever the row lists, because the test steps into "work" even when
    // it holds no show.
    QVERIFY(here.mkpath("work") && here.mkpath("media"));
    for (const QString &folder : shows) {
        QVERIFY(here.mkpath(folder));
        // The row's folder already includes any folders of the given path, so only the file name
        // is added: "media/shows" and "shows/show.toml" make media/shows/show.toml. The file stays
        // empty, as it has only to be there.
        QFile file(here.filePath(folder + "/" + QFileInfo(named).fileName()));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The working folder belongs to the whole process. It is put back right after the call and
    // before the comparison, because a failed comparison returns at once and would leave the later
    // tests in a folder about to be removed.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(here.filePath("work")));
    const QString got = showFileIn(named, here.filePath("media"));
    QDir::setCurrent(before);
    QCOMPARE(got, found.startsWith("media/") ? here.filePath(found) : found);
}

// Makes an application object without a GUI, so the tests run without a display. The moc file is
// included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestShowFile)
#include "tst_showfile.moc"
