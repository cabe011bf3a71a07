/*
 * Turns the TOML text of a show into a Show of cues and an attract, or into one fault with its
 * line, column and an example. readShowFile loads the file up to a size limit and hands the bytes
 * to readShow, which checks them in raw form before toml::parse sees them; that order must stay,
 * since the checks keep out input the parser cannot take. The parsed tree then goes down through
 * readTable, readPiece and readStep, and the first fault met is returned upward unchanged.
 * Transitions are settled on the way back up: a step's own first, then its piece's, then the
 * show's. showFileIn only settles which path to read and opens nothing.
 */
#include "showfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The TOML reader throws where a file is wrong; the throwing stays in this
// file, caught at the one place that reads, so the rest sees an Expected.
#include <toml.hpp>

#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace veltrano
{

namespace
{

using Value = toml::value;
using Clock = std::chrono::milliseconds;

// The longest time a step or the idle can be: a day.
constexpr double longestSeconds = 24 * 60 * 60;
// Arrays and inline tables nested deeper than this are refused before the
// TOML reader, which descends into each, sees them.
constexpr int deepestNesting = 8;

// Carries a ShowFault as the error of the helpers in this file; readShow takes it out again, so
// callers outside see only ShowFault.
struct Fault {
    ShowFault fault;
};

// Takes the place from the parsed value, so the fault points at the value and not at its key. The
// nested braces build, from the outside in, the Unexpected, the Fault and the ShowFault.
Unexpected<Fault> faultAt(const Value &value, QString what, QString example)
{
    const toml::source_location where = value.location();
    return {{{int(where.line()), int(where.column()), std::move(what), std::move(example)}}};
}

QString qstring(const std::string &text)
{
    return QString::fromStdString(text);
}

// What the TOML reader must not be handed, found with strings and comments
// left out: arrays and inline tables nested deeper than it should descend
// (table headers, [a] and [[a]], do not count), and an empty array, which
// it reads past the end of when a later key goes through it ("a = []",
// then "a.b = 1" or "[a.b]"), and a number in binary, octal or hex, whose
// binary digits it adds up past what its integer holds.
struct Shape {
    // Depth counts open brackets and braces together: steps = [ { picture = "a.jpg" } ] reaches 2.
    // The place beside it is that of the first bracket to reach the greatest depth.
    int deepest = 0;
    int deepestLine = 1, deepestColumn = 1;
    std::optional<std::pair<int, int>> emptyList;  // its line and column
    std::optional<std::pair<int, int>> notDecimal; // the first such number's
};

// One pass over the bytes that keeps just enough state to tell strings, comments, table headers
// and values apart. It does not judge the syntax: stray or unclosed brackets pass through for the
// TOML reader to report. Columns count bytes from 1, so a letter of two bytes moves the column on
// by two.
Shape shapeOf(const QByteArray &text)
{
    Shape shape;
    int depth = 0;
    int lineNumber = 1;
    qsizetype lineStart = 0;
    bool lineBegun = false; // something other than blanks stands before, on this line
    std::optional<std::pair<int, int>> openList; // a list with nothing in it yet
    char before = '\n'; // the last character of the text's own, blanks left out
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A line's end leaves openList and before as they are, so a list opened on one line and
        // closed on the next still counts as empty, and a number on the line after a "[" or "," is
        // still seen as a value.
        if (c == '\n') {
            ++lineNumber;
            lineStart = i + 1;
            lineBegun = false;
            continue;
        }
        // Stops short of the newline, so that the branch above still counts it. Skipping ahead of
        // openList.reset() means a list holding only a comment is taken as empty too.
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r')
            continue;
        const std::pair<int, int> here{lineNumber, int(i - lineStart) + 1};
        if (c == ']' && openList && !shape.emptyList)
            shape.emptyList = openList;
        openList.reset();
        // A 0 followed by b, o or x counts only where a value can begin, that is after one of
        // "=,[{". "idle = 0x3C" is caught at column 8; in "idle = 10" the 0 comes after a 1, and
        // in "idle = 0.5" a dot follows it, so both pass.
        if (c == '0' && i + 1 < text.size() && QByteArrayView("box").contains(text[i + 1]) &&
            QByteArrayView("=,[{").contains(before) && !shape.notDecimal)
            shape.notDecimal = here;
        before = c;
        if (c == '"' || c == '\'') {
            // Three quotes in a row open a string that may run over lines. An empty string ""
            // followed by something else is not taken for one: its end is a single quote, found at
            // once.
            const bool triple = text.mid(i, 3) == QByteArray(3, c);
            const QByteArray end = triple ? QByteArray(3, c) : QByteArray(1, c);
            qsizetype j = i + end.size();
            // Brackets, # and 0x inside a string mean nothing, so the whole string is stepped over
            // here.
            while (j < text.size() && text.mid(j, end.size()) != end) {
                if (!triple && text[j] == '\n')
                    break; // an unended string: the reader says so
                // Only double-quoted strings have escapes: the character after the backslash is
                // passed over, so \" does not end the string. In single quotes a backslash is
                // plain text. The newline test below comes after the skip, so an escaped line end
                // is still counted.
                if (c == '"' && text[j] == '\\')
                    ++j;
                if (text[j] == '\n') {
                    ++lineNumber;
                    lineStart = j + 1;
                }
                ++j;
            }
            // Leaves i on the last character of the closing quotes; the loop's own ++i then moves
            // past it.
            i = j + end.size() - 1;
            lineBegun = true;
            continue;
        }
        // A "[" opens a table header only as the first thing on a line outside any list. Inside a
        // list spread over lines depth is above 0, so a "[" that begins a line there is a nested
        // list.
        const bool header = c == '[' && !lineBegun && depth == 0;
        if ((c == '[' && !header) || c == '{') {
            if (c == '[')
                openList = here;
            if (++depth > shape.deepest) {
                shape.deepest = depth;
                std::tie(shape.deepestLine, shape.deepestColumn) = here;
            }
            // Stops at the first bracket past the limit, the ninth level. The rest of the text is
            // then unseen, so emptyList and notDecimal may be unset although the text has such
            // places; readShow looks at deepest first for that reason.
            if (shape.deepest > deepestNesting)
                return shape;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for depth above 0 matters because a header's "]" arrives here with its "["
            // never counted; without it the depth would go negative and later nesting would be
            // measured too low.
            --depth;
        }
        // A header's bracket leaves lineBegun false, so that the second "[" of "[[a]]" is taken as
        // part of the header as well.
        if (!header)
            lineBegun = true;
    }
    return shape;
}

// Where the text is not UTF-8, which a TOML file must be: the TOML reader
// reads past the end of its buffer on some such bytes, so none reach it.
bool firstNonUtf8(const QByteArray &text, int *line, int *column)
{
    // Walks one encoded character at a time, and sets line and column only when it returns true.
    // The column counts bytes, as in shapeOf.
    int lineNumber = 1;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length: 0xC3 is 11000011, whose top three bits
        // are 110, so two bytes. A continuation byte such as 0x80, or 0xFF, fits no pattern and
        // gives 0, which is refused.
        const int length = byte < 0x80           ? 1
                           : (byte >> 5) == 0x6  ? 2
                           : (byte >> 4) == 0xe  ? 3
                           : (byte >> 3) == 0x1e ? 4
                                                 : 0;
        // The length is compared with what is left before any following byte is read, so a
        // character cut off at the end of the text is refused and not read past.
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
        // The bit patterns alone let through overlong forms such as C0 80, surrogates and values
        // above U+10FFFF. Qt's decoder puts the replacement character in place of these, which is
        // how they are recognised.
        if (valid && length > 1)
            valid = QString::fromUtf8(text.mid(i, length)).size() >= 1 &&
                    !QString::fromUtf8(text.mid(i, length)).contains(QChar::ReplacementCharacter);
        if (!valid) {
            *line = lineNumber;
            *column = int(i - lineStart) + 1;
            return true;
        }
        if (byte == '\n') {
            ++lineNumber;
            lineStart = i + 1;
        }
        i += length;
    }
    return false;
}

// The keys a table takes; a key it does not take is most often a typing
// mistake, said with the keys it does take.
Expected<void, Fault> onlyKeys(const Value &table, std::initializer_list<const char *> keys,
                               const QString &where, const QString &example)
{
    // The inner loop runs through all the allowed names even after a match, so that names is the
    // complete list when the message needs it.
    for (const auto &[key, value] : table.as_table()) {
        bool known = false;
        QStringList names;
        for (const char *name : keys) {
            known = known || key == name;
            names << QString::fromLatin1(name);
        }
        if (!known)
            return faultAt(value,
                           QStringLiteral("%1 takes no \"%2\" (it takes %3)")
                               .arg(where, qstring(key), names.join(QStringLiteral(", "))),
                           example);
    }
    return {};
}

// Accepts a bare name only. The empty name, "..", and names with a slash or a null character are
// refused, so "sub/whale.jpg" is a fault even where such a file exists. Whether the file exists is
// not asked here.
Expected<QString, Fault> fileName(const Value &value, const QString &key)
{
    const QString example =
        QStringLiteral("%1 = \"%2\"")
            .arg(key, key == QLatin1String("sound") ? QStringLiteral("whale.wav")
                                                    : QStringLiteral("whale.jpg"));
    if (!value.is_string())
        return faultAt(value, QStringLiteral("%1 must be a file name in quotes").arg(key), example);
    const QString name = qstring(value.as_string().str);
    // A file of the media folder, never a path that leaves it.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name.contains(QChar(0)))
        return faultAt(
            value,
            QStringLiteral("%1 must name a file of the media folder, not \"%2\"").arg(key, name),
            example);
    return name;
}

// A number of seconds, whole or not; none where the value is no number.
std::optional<double> numberOf(const Value &value)
{
    // The reader keeps 5 and 5.0 as different types; both are taken as a double so that a
    // technician may write either.
    if (value.is_integer())
        return double(value.as_integer());
    if (value.is_floating())
        return value.as_floating();
    return std::nullopt;
}

// With zeroMeansNever, as for idle, 0 is allowed and stands for never; without it, as for a step's
// seconds, the number must be above 0. The result is in whole milliseconds: 2.5 becomes 2500.
Expected<Clock, Fault> seconds(const Value &value, const QString &key, bool zeroMeansNever)
{
    const QString example = QStringLiteral("%1 = %2").arg(key, zeroMeansNever ? "60" : "5");
    const std::optional<double> read = numberOf(value);
    if (!read)
        return faultAt(value, QStringLiteral("%1 must be a number of seconds").arg(key), example);
    const double number = *read;
    const bool allowed = zeroMeansNever ? number >= 0 : number > 0;
    // TOML can write inf and nan, so finiteness is tested as well as the range. The check comes
    // before the rounding below, which has no defined result for such numbers. 86400 passes,
    // 86400.5 does not.
    if (!std::isfinite(number) || !allowed || number > longestSeconds)
        return faultAt(value,
                       QStringLiteral("%1 must be seconds %2 up to a day (86400), not %3")
                           .arg(key, zeroMeansNever ? "from 0 (never)" : "above 0")
                           .arg(number),
                       example);
    return Clock(std::llround(number * 1000));
}

// The longest fade: a minute.
constexpr double longestFade = 60;

// fade = seconds (0: a cut), and fade-through = a colour the fade passes
// instead of crossfading; none where the table says neither.
Expected<std::optional<Transition>, Fault> readTransition(const Value &table)
{
    // An empty result means "not said here", and a wider level may fill it in later. That differs
    // from fade = 0, which gives a transition of no length and so keeps the wider level's fade
    // out.
    if (!table.contains("fade")) {
        if (table.contains("fade-through"))
            return faultAt(table.at("fade-through"),
                           QStringLiteral("fade-through needs a fade of some seconds beside it"),
                           QStringLiteral("fade = 1.5 with fade-through = \"black\""));
        return std::optional<Transition>();
    }
    const Value &fade = table.at("fade");
    const QString example = QStringLiteral("fade = 0.8");
    const std::optional<double> read = numberOf(fade);
    if (!read)
        return faultAt(fade, QStringLiteral("fade must be a number of seconds"), example);
    const double number = *read;
    // Zero is allowed here, unlike for a step's seconds, since a cut is a meaningful fade. As in
    // seconds(), the range is settled before the number is rounded to milliseconds.
    if (!std::isfinite(number) || number < 0 || number > longestFade)
        return faultAt(
            fade,
            QStringLiteral("fade must be seconds from 0 (a cut) up to 60, not %1").arg(number),
            example);
    const Clock length(std::llround(number * 1000));
    if (!table.contains("fade-through"))
        return std::optional(Transition::crossfade(length));
    const Value &through = table.at("fade-through");
    const QString colourExample = QStringLiteral("fade-through = \"black\" (or \"#202020\")");
    if (!through.is_string())
        return faultAt(through, QStringLiteral("fade-through must be a colour in quotes"),
                       colourExample);
    const std::optional<QRgb> colour = colourFromText(qstring(through.as_string().str));
    if (!colour)
        return faultAt(through,
                       QStringLiteral("fade-through must be a colour's name or #rrggbb, not "
                                      "\"%1\"")
                           .arg(qstring(through.as_string().str)),
                       colourExample);
    return std::optional(Transition::through(*colour, length));
}

// A step of a list of steps, or the one step of a cue or the attract that
// names its picture and sound itself (whose keys the piece has checked).
Expected<ShowStep, Fault> readStep(const Value &table, const QString &where, bool ofList)
{
    const QString example = QStringLiteral("{ picture = \"whale.jpg\", seconds = 5 }");
    ShowStep step;
    step.line = int(table.location().line());
    // With ofList false the table is the whole piece, whose keys include some a step does not
    // take, such as then and idle. Checking it against the step's keys would refuse a good cue.
    if (ofList) {
        if (const auto known = onlyKeys(
                table, {"picture", "clip", "loop", "sound", "seconds", "fade", "fade-through"},
                where, example);
            !known)
            return Unexpected<Fault>{known.error()};
    }
    for (const char *key : {"picture", "clip", "sound"}) {
        if (!table.contains(key))
            continue;
        const auto name = fileName(table.at(key), QString::fromLatin1(key));
        if (!name)
            return Unexpected<Fault>{name.error()};
        // Picks the field that goes with the key. The loop runs over these three names only, so
        // whatever is neither picture nor clip is the sound.
        const QLatin1String named(key);
        (named == QLatin1String("picture") ? step.picture
         : named == QLatin1String("clip")  ? step.clip
                                           : step.sound) = *name;
    }
    // A sound may go with either, but a picture and a clip would both claim the screen, and
    // ShowStep::shown() can give only one.
    if (table.contains("picture") && table.contains("clip"))
        return faultAt(table.at("clip"),
                       QStringLiteral("%1 shows a picture and a clip: one of them").arg(where),
                       QStringLiteral("clip = \"intro.mp4\""));
    if (table.contains("loop")) {
        const Value &loop = table.at("loop");
        if (!loop.is_boolean())
            return faultAt(loop, QStringLiteral("loop must be true or false"),
                           QStringLiteral("loop = true"));
        // The key itself needs a clip beside it, whatever its value: loop = false with a picture
        // is refused too.
        if (!table.contains("clip"))
            return faultAt(loop, QStringLiteral("%1 loops, but has no clip").arg(where),
                           QStringLiteral("clip = \"waves.mp4\" with loop = true"));
        step.loop = loop.as_boolean();
    }
    if (table.contains("seconds")) {
        const auto time = seconds(table.at("seconds"), QStringLiteral("seconds"), false);
        if (!time)
            return Unexpected<Fault>{time.error()};
        step.duration = *time;
    }
    // For a piece that is its own single step, the fade is left to readPiece, which reads it from
    // the same table and gives it to the step.
    if (ofList) {
        auto transition = readTransition(table);
        if (!transition)
            return Unexpected<Fault>{transition.error()};
        step.transition = *transition;
    }
    return step;
}

// "attract" and "stay" are words of the format; any other text is a cue's name. It is kept as
// text, since the cue it names may not have been read yet. readTable refuses cues called by those
// two words, so the meaning is never in doubt.
Expected<ShowThen, Fault> readThen(const Value &value)
{
    const QString example = QStringLiteral("then = \"attract\" (or \"stay\", or a cue's name)");
    if (!value.is_string())
        return faultAt(value, QStringLiteral("then must be a name in quotes"), example);
    ShowThen then;
    then.line = int(value.location().line());
    const QString name = qstring(value.as_string().str);
    if (name == QLatin1String("attract"))
        then.kind = ShowThen::Kind::Attract;
    else if (name == QLatin1String("stay"))
        then.kind = ShowThen::Kind::Stay;
    else
        then = {ShowThen::Kind::Cue, name, then.line};
    return then;
}

// A cue's table or the attract's: picture and sound for one step, or steps.
Expected<ShowPiece, Fault> readPiece(const Value &table, const QString &where, bool isCue)
{
    const QString example = QStringLiteral("picture = \"whale.jpg\"");
    // Comes first because the key lookups below need a table; a line such as cue.1 = "whale.jpg"
    // ends here with a fault.
    if (!table.is_table())
        return faultAt(table, QStringLiteral("%1 must be a table of keys").arg(where),
                       QStringLiteral("[cue.1] with picture = \"whale.jpg\" below it"));
    ShowPiece piece;
    piece.line = int(table.location().line());
    // Only a cue takes then and idle. In the attract's table they are refused as unknown keys.
    const auto known = isCue ? onlyKeys(table,
                                        {"picture", "clip", "loop", "sound", "seconds", "steps",
                                         "then", "idle", "fade", "fade-through"},
                                        where, example)
                             : onlyKeys(table,
                                        {"picture", "clip", "loop", "sound", "seconds", "steps",
                                         "fade", "fade-through"},
                                        where, example);
    if (!known)
        return Unexpected<Fault>{known.error()};
    // fileName refuses empty names, so a piece with one of these keys has something to show or
    // play once readStep succeeds. Only listed steps need the test for showing and playing
    // nothing.
    const bool single =
        table.contains("picture") || table.contains("clip") || table.contains("sound");
    if (table.contains("steps")) {
        const Value &steps = table.at("steps");
        // Time and looping belong to a step, so beside a list they would not say which step is
        // meant. A fade may stand beside the list: it serves as the default for the steps in it.
        if (single || table.contains("seconds") || table.contains("loop"))
            return faultAt(steps,
                           QStringLiteral("%1 has steps, and a picture, sound or seconds of its "
                                          "own beside them: put them into a step")
                               .arg(where),
                           QStringLiteral("steps = [ { picture = \"a.jpg\", seconds = 5 } ]"));
        if (!steps.is_array() || steps.as_array().empty())
            return faultAt(steps, QStringLiteral("steps must be a list of steps"),
                           QStringLiteral("steps = [ { picture = \"a.jpg\", seconds = 5 }, "
                                          "{ picture = \"b.jpg\", sound = \"b.wav\" } ]"));
        const auto &list = steps.as_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const QString stepWhere = QStringLiteral("step %1 of %2").arg(i + 1).arg(where);
            if (!list[i].is_table())
                return faultAt(list[i], stepWhere + QStringLiteral(" must be { ... }"),
                               QStringLiteral("{ picture = \"a.jpg\", seconds = 5 }"));
            auto step = readStep(list[i], stepWhere, true);
            if (!step)
                return Unexpected<Fault>{step.error()};
            if (step->shown().isEmpty() && step->sound.isEmpty())
                return faultAt(list[i], stepWhere + QStringLiteral(" shows and plays nothing"),
                               QStringLiteral("{ picture = \"a.jpg\", seconds = 5 }"));
            // Only the last step may stay for good. With { picture = "a.jpg" } first of two,
            // ends() is false and 0 + 1 < 2, so the file is refused; the same step in last place
            // is accepted.
            if (!step->ends() && i + 1 < list.size())
                return faultAt(list[i],
                               stepWhere +
                                   QStringLiteral(" never ends (a picture alone or a looping "
                                                  "clip, with no seconds), so the steps after "
                                                  "it never come"),
                               QStringLiteral("{ picture = \"a.jpg\", seconds = 5 }"));
            piece.steps.push_back(*step);
        }
    } else if (single) {
        auto step = readStep(table, where, false);
        if (!step)
            return Unexpected<Fault>{step.error()};
        piece.steps.push_back(*step);
    } else if (table.contains("seconds")) {
        return faultAt(table.at("seconds"),
                       QStringLiteral("%1 has seconds but no picture or sound").arg(where),
                       example);
    }
    if (isCue && table.contains("then")) {
        auto then = readThen(table.at("then"));
        if (!then)
            return Unexpected<Fault>{then.error()};
        piece.then = *then;
    }
    if (isCue && table.contains("idle")) {
        auto idle = seconds(table.at("idle"), QStringLiteral("idle"), true);
        if (!idle)
            return Unexpected<Fault>{idle.error()};
        piece.idle = *idle;
    }
    // A cue without steps is accepted only where then names another cue, so that it passes
    // straight on. An attract always needs a step, as does a cue that stays or goes back to the
    // attract.
    if (piece.steps.empty() && (!isCue || piece.then.kind != ShowThen::Kind::Cue))
        return faultAt(table, QStringLiteral("%1 shows and plays nothing").arg(where), example);
    // Read after the steps, so that the piece's fade goes only to those that named none. Where the
    // piece has none either, the steps stay empty and readTable fills them from the show.
    auto transition = readTransition(table);
    if (!transition)
        return Unexpected<Fault>{transition.error()};
    for (ShowStep &step : piece.steps)
        if (!step.transition)
            step.transition = *transition;
    return piece;
}

// Builds the Show from the parsed root table. Keys left out keep the defaults of Show: idle 0, the
// built-in cues on, no attract.
Expected<Show, Fault> readTable(const Value &file, const QString &path)
{
    Show show;
    show.path = path;
    const QString example = QStringLiteral("idle = 60");
    if (const auto known =
            onlyKeys(file, {"idle", "built-in-cues", "fade", "fade-through", "attract", "cue"},
                     QStringLiteral("the show"),
                     QStringLiteral("[cue.1] with picture = \"whale.jpg\" below it"));
        !known)
        return Unexpected<Fault>{known.error()};
    if (file.contains("idle")) {
        auto idle = seconds(file.at("idle"), QStringLiteral("idle"), true);
        if (!idle)
            return Unexpected<Fault>{idle.error()};
        show.idle = *idle;
    }
    if (file.contains("built-in-cues")) {
        const Value &builtIn = file.at("built-in-cues");
        if (!builtIn.is_boolean())
            return faultAt(builtIn, QStringLiteral("built-in-cues must be true or false"),
                           QStringLiteral("built-in-cues = false"));
        show.builtInCues = builtIn.as_boolean();
    }
    // Kept in the show as well as copied into the steps further down, so it must be read even
    // where no step needs it.
    auto transition = readTransition(file);
    if (!transition)
        return Unexpected<Fault>{transition.error()};
    show.transition = *transition;
    if (file.contains("attract")) {
        auto attract = readPiece(file.at("attract"), QStringLiteral("the attract"), false);
        if (!attract)
            return Unexpected<Fault>{attract.error()};
        show.attract = *attract;
    }
    if (file.contains("cue")) {
        const Value &cues = file.at("cue");
        if (!cues.is_table())
            return faultAt(cues, QStringLiteral("cue must be a table of cues"),
                           QStringLiteral("[cue.1] with picture = \"whale.jpg\" below it"));
        for (const auto &[key, value] : cues.as_table()) {
            const QString name = qstring(key);
            // TOML allows a quoted empty key, so the empty name has to be refused here along with
            // the two words that readThen takes for itself.
            if (name.isEmpty() || name == QLatin1String("attract") || name == QLatin1String("stay"))
                return faultAt(value,
                               QStringLiteral("a cue cannot be called \"%1\" (then takes that "
                                              "word for itself)")
                                   .arg(name),
                               QStringLiteral("[cue.welcome]"));
            auto piece = readPiece(value, QStringLiteral("cue \"%1\"").arg(name), true);
            if (!piece)
                return Unexpected<Fault>{piece.error()};
            show.cues.emplace(name, *piece);
        }
    }
    // The show's transition for every step that says none of its own.
    const auto fill = [&show](ShowPiece &piece) {
        // Runs after readPiece has handed down each piece's own fade, so only steps still without
        // one change. With fade = 2 for the show and fade = 0 for a cue, that cue's steps keep
        // their cut. Where the show says nothing, they stay empty.
        for (ShowStep &step : piece.steps)
            if (!step.transition)
                step.transition = show.transition;
    };
    if (show.attract)
        fill(*show.attract);
    for (auto &[name, piece] : show.cues)
        fill(piece);
    return show;
}

// The reader's own words for a syntax error, without its name for the
// function that found it: "[error] toml::parse_table: invalid line format".
QString syntaxWhat(const std::string &what)
{
    // The reader's message runs over several lines, and only the first is kept so that the fault
    // fits on one. "[error] toml::parse_table: invalid line format" comes out as "invalid line
    // format"; a later ": " in the message survives, because everything after the first one is
    // kept.
    QString first = qstring(what).section(QLatin1Char('\n'), 0, 0);
    first.remove(QStringLiteral("[error] "));
    if (first.startsWith(QLatin1String("toml::")))
        first = first.section(QStringLiteral(": "), 1);
    return QStringLiteral("this is not TOML as a show file is written: ") + first;
}

} // namespace

// Looks for exactly this text, case included. The pointer leads into the show's own map, so it
// lasts only as long as that Show and its entry; null means no such cue.
const ShowPiece *Show::cue(const QString &text) const
{
    const auto found = cues.find(text);
    return found == cues.end() ? nullptr : &found->second;
}

// Goes through the attract first and then the cues in the map's order by name, with picture, clip
// and sound in turn within a step. A file used by several steps is listed once.
QStringList Show::files() const
{
    QStringList names;
    auto add = [&names](const ShowPiece &piece) {
        for (const ShowStep &step : piece.steps)
            for (const QString &name : {step.picture, step.clip, step.sound})
                if (!name.isEmpty() && !names.contains(name))
                    names << name;
    };
    if (attract)
        add(*attract);
    for (const auto &[name, piece] : cues)
        add(piece);
    return names;
}

QString ShowFault::text(const QString &path) const
{
    // what and example are filled in by one call, so a "%5" inside a file name quoted in what
    // stays as it is and does not take in the example.
    return QStringLiteral("%1:%2:%3: %4; e.g. %5")
        .arg(path)
        .arg(line)
        .arg(column)
        .arg(what, example);
}

Expected<Show, ShowFault> readShow(const QByteArray &bytes, const QString &path)
{
    // Windows' editors begin a UTF-8 file with a byte order mark, which is
    // no TOML: it is left out, and the columns are counted without it.
    const QByteArray text = bytes.startsWith("\xEF\xBB\xBF") ? bytes.sliced(3) : bytes;
    int line = 1;
    int column = 1;
    // Comes before shapeOf and the parser, and on the text without its byte order mark, so that
    // the places they report all count from the same start.
    if (firstNonUtf8(text, &line, &column))
        return Unexpected<ShowFault>{{line, column,
                                      QStringLiteral("this is not UTF-8 text (save the file as "
                                                     "UTF-8)"),
                                      QStringLiteral("picture = \"whale.jpg\"")}};
    const Shape shape = shapeOf(text);
    if (shape.deepest > deepestNesting)
        return Unexpected<ShowFault>{
            {shape.deepestLine, shape.deepestColumn,
             QStringLiteral("lists and tables nest more than %1 deep").arg(deepestNesting),
             QStringLiteral("steps = [ { picture = \"a.jpg\" } ]")}};
    if (shape.notDecimal)
        return Unexpected<ShowFault>{{shape.notDecimal->first, shape.notDecimal->second,
                                      QStringLiteral("numbers are written in decimal here"),
                                      QStringLiteral("idle = 60")}};
    if (shape.emptyList)
        return Unexpected<ShowFault>{
            {shape.emptyList->first, shape.emptyList->second,
             QStringLiteral("steps must be a list of steps, not an empty list"),
             QStringLiteral("steps = [ { picture = \"a.jpg\" } ]")}};
    try {
        std::istringstream stream(text.toStdString());
        const Value file = toml::parse(stream, path.toStdString());
        // An empty file (or one of notes alone) is no show: most often the
        // wrong file, or one not yet copied whole.
        if (file.as_table().empty())
            return Unexpected<ShowFault>{
                {1, 1, QStringLiteral("the show file is empty: it names no attract and no cue"),
                 QStringLiteral("[cue.1] picture = \"whale.jpg\"")}};
        // readTable reports faults by returning them, while the handlers below are for what the
        // TOML library throws. Both ways end in a ShowFault, which keeps the promise that nothing
        // is thrown for a bad file.
        auto show = readTable(file, path);
        if (!show)
            return Unexpected<ShowFault>{show.error().fault};
        return std::move(*show);
    } catch (const toml::exception &error) {
        // This handler must stay above the one for std::exception, which toml::exception derives
        // from; the other way round, the line and column would be lost.
        const toml::source_location &where = error.location();
        return Unexpected<ShowFault>{{int(where.line()), int(where.column()),
                                      syntaxWhat(error.what()),
                                      QStringLiteral("picture = \"whale.jpg\"")}};
    } catch (const std::exception &error) {
        // What the reader throws besides its own (a number too long, say):
        // no place is known.
        return Unexpected<ShowFault>{
            {1, 1, syntaxWhat(error.what()), QStringLiteral("picture = \"whale.jpg\"")}};
    }
}

QString showFileIn(const QString &named, const QString &mediaFolder)
{
    // An absolute path is returned even where no file is there. A relative one that exists from
    // the working folder wins over a file of the same name in the media folder.
    const QFileInfo asGiven(named);
    if (asGiven.isAbsolute() || asGiven.exists())
        return named;
    const QString beside = QDir(mediaFolder).filePath(named);
    return QFileInfo::exists(beside) ? beside : named;
}

Expected<Show> readShowFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return unexpected(
            QStringLiteral("%1: the show file cannot be read: %2").arg(path, file.errorString()));
    // Asks for one byte more than is allowed: getting it shows that the file is too large without
    // loading the rest. A file of exactly 1048576 bytes passes.
    const QByteArray text = file.read(longestShowFile + 1);
    if (text.size() > longestShowFile)
        return unexpected(QStringLiteral("%1: the show file is larger than %2 KiB")
                              .arg(path)
                              .arg(longestShowFile / 1024));
    // The path goes in twice: readShow keeps it in the Show, and text() puts it in front of a
    // fault, whose own fields hold only the place and the words.
    auto show = readShow(text, path);
    if (!show)
        return unexpected(show.error().text(path));
    return std::move(*show);
}

} // namespace veltrano
