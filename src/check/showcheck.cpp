/*
 * Works out what a visitor would meet with a show and its media folder, and writes it as text.
 * checkShow() makes the heading and one ShowChecker, whose run() goes through the steps that add
 * rows, with FileCheck giving the verdicts on files. The steps share m_used, the names met so far;
 * the search for unused files reads it and so has to come last. CheckReport works on the finished
 * rows: table() lays them out and counts them, wrong() gives the overall answer.
 */
#include "showcheck.h"

#include "commands/commandtable.h"
#include "show/showfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace veltrano
{

namespace
{

QString verdictWord(Verdict verdict)
{
    // With no default case, a compiler can warn when a Verdict is added without its word; the
    // return below the switch is for a value outside the enum.
    switch (verdict) {
    case Verdict::Ok:
        return QStringLiteral("ok");
    case Verdict::Note:
        return QStringLiteral("note");
    case Verdict::Wrong:
        return QStringLiteral("WRONG");
    }
    return {};
}

QString lineOf(int line)
{
    return QStringLiteral("line %1").arg(line);
}

// The texts of a row of the built-in table: a letter's row takes both cases.
QStringList textsOf(const CommandRow &row)
{
    // Expects a letter's key in upper case: 'D' gives D and d, while '3' gives just 3.
    const QChar key = QLatin1Char(row.key);
    return key.isLetter() ? QStringList{key, key.toLower()} : QStringList{key};
}

// The steps of the check, in the order the table gives them: the attract
// and each cue with its files, the show's own mistakes, the built-in
// table's commands, the folder's files no cue uses.
class ShowChecker
{
public:
    // Keeps a reference to the folder, which must outlive the checker, while m_files gets its own
    // copy. A null show means that the built-in table is all there is.
    ShowChecker(const MediaFolder &folder, const Show *show, QSize shownSize)
        : m_folder(folder), m_show(show), m_files(folder, shownSize)
    {
    }

    std::vector<CheckRow> run()
    {
        checkOpeningSound();
        if (m_show) {
            if (m_show->attract)
                checkPiece(QStringLiteral("attract"), *m_show->attract);
            for (const auto &[name, piece] : m_show->cues) {
                checkPiece(name, piece);
                checkThen(name, piece);
                checkLoopOfThens(name, piece);
            }
        }
        // Where the show turns the table off, the table's files are not marked as used either, so
        // a 0.jpg in the folder that no cue names is listed as unused.
        if (!m_show || m_show->builtInCues)
            checkBuiltInTable();
        checkUnusedFiles();
        // A member is not moved by a plain return. This empties m_rows, so run() serves for one
        // call.
        return std::move(m_rows);
    }

private:
    void add(const QString &cue, const QString &file, const FileVerdict &verdict)
    {
        m_rows.push_back({cue, file, verdict.verdict, verdict.what});
    }

    // Played at every start, show or not: one that cannot be played is
    // reported on the screen.
    void checkOpeningSound()
    {
        const QString file = QString::fromLatin1(openingSound);
        m_used << file;
        add(QStringLiteral("opening"), file, m_files.sound(file));
    }

    void checkPiece(const QString &cue, const ShowPiece &piece)
    {
        for (const ShowStep &step : piece.steps) {
            if (!step.picture.isEmpty())
                add(cue, step.picture, m_files.picture(step.picture));
            if (!step.clip.isEmpty())
                add(cue, step.clip, m_files.clip(step.clip));
            if (!step.sound.isEmpty())
                add(cue, step.sound, m_files.sound(step.sound));
            // The empty names of a step without a picture, clip or sound go in too, which does no
            // harm: no file in the folder has an empty name.
            m_used << step.picture << step.clip << step.sound;
        }
    }

    void checkThen(const QString &cue, const ShowPiece &piece)
    {
        const ShowThen &then = piece.then;
        if (then.kind == ShowThen::Kind::Cue && !m_show->cue(then.cue)) {
            add(cue, lineOf(then.line),
                {Verdict::Wrong, QStringLiteral("then = \"%1\" names no cue of the show: when "
                                                "the piece ends, the show goes back to its "
                                                "attract instead")
                                     .arg(then.cue)});
            return;
        }
        // A piece that has steps but does not end never gets to its then. A piece of no steps has
        // nothing that stays on, so it is left to checkLoopOfThens().
        if (then.line > 0 && then.kind != ShowThen::Kind::Stay && !piece.steps.empty() &&
            !piece.ends())
            add(cue, lineOf(then.line),
                {Verdict::Note, QStringLiteral("its last step stays until the next cue (it has "
                                               "no seconds and no sound), so its then is never "
                                               "reached")});
    }

    // Cues of no steps that only name what follows, and lead back to each
    // other without a step that shows anything: said once, at the first of
    // them by name.
    void checkLoopOfThens(const QString &cue, const ShowPiece &piece)
    {
        QStringList chain;
        const ShowPiece *at = &piece;
        QString atName = cue;
        // Follows the thens until a cue has steps, leads to no cue, does not exist or was met
        // before; the last of these is what stops a ring. With a to b and b to a, starting at a
        // leaves a, b in chain and a again in atName. With c to a as well, starting at c ends at
        // a, not c: c only leads into the ring and gets no row.
        while (at && at->steps.empty() && at->then.kind == ShowThen::Kind::Cue &&
               !chain.contains(atName)) {
            chain << atName;
            atName = at->then.cue;
            at = m_show->cue(atName);
        }
        if (!at || !at->steps.empty() || atName != cue)
            return;
        // Each cue of a ring finds the same ring, so the one whose name sorts first reports it:
        // starting at b, the sorted chain still begins with a, and b returns. The message thus
        // names the cues in sorted order, not in the order they follow.
        std::sort(chain.begin(), chain.end());
        if (chain.front() != cue)
            return;
        add(cue, lineOf(piece.then.line),
            {Verdict::Wrong, QStringLiteral("the cues %1 lead only to each other and show "
                                            "nothing: the show goes back to its attract "
                                            "instead")
                                 .arg(chain.join(QStringLiteral(", ")))});
    }

    // A command of the table whose file is not there is the usual case (an
    // exhibit uses a few of them): said in one line, and wrong only where
    // the table is the whole show and none of its files is there.
    void checkBuiltInTable()
    {
        QStringList absent;
        for (const CommandRow &row : commandTable()) {
            const QStringList texts = textsOf(row);
            // A row is skipped only if the show has a cue for every text of it. With a cue D but
            // none for d, the row still counts, since d is left to the table.
            if (m_show && std::all_of(texts.begin(), texts.end(), [this](const QString &text) {
                    return m_show->cue(text) != nullptr;
                }))
                continue;
            const QString file = QString::fromLatin1(row.file);
            m_used << file;
            // Tested before asking FileCheck, which would answer Wrong for a missing file and give
            // each one a row of its own.
            if (!QFileInfo::exists(m_folder.filePath(file))) {
                absent << texts.join(QLatin1Char('/'));
                continue;
            }
            add(QStringLiteral("built-in ") + texts.join(QLatin1Char('/')), file,
                row.action == Action::Picture ? m_files.picture(file) : m_files.sound(file));
        }
        if (absent.isEmpty())
            return;
        // Without a show no row is skipped, so the two counts are equal exactly when none of the
        // table's files is there.
        const bool none = std::ssize(absent) == std::ssize(commandTable());
        if (none && !m_show) {
            add(QStringLiteral("built-in"), QString(),
                {Verdict::Wrong,
                 QStringLiteral("none of the built-in table's files (0.jpg to D.jpg, G.wav to "
                                "Z.wav) is in %1: every command reports a missing file (is it "
                                "the right folder? --media FOLDER)")
                     .arg(m_folder.path())});
            return;
        }
        add(QStringLiteral("built-in"), QString(),
            {Verdict::Note, QStringLiteral("no file for %1: such a command reports its file "
                                           "missing%2")
                                .arg(absent.join(QStringLiteral(" ")),
                                     m_show ? QStringLiteral(" (built-in-cues = false in the "
                                                             "show lets only its own cues count)")
                                            : QString())});
    }

    void checkUnusedFiles()
    {
        // Made absolute so that it compares with the folder's absolute paths even if the show was
        // given by a relative one; with no show it is empty and matches nothing. The listing takes
        // files directly in the folder, not those in folders below it.
        const QString showFile = m_show ? QFileInfo(m_show->path).absoluteFilePath() : QString();
        const QDir folder(m_folder.path());
        for (const QString &name : folder.entryList(QDir::Files, QDir::Name)) {
            if (m_used.contains(name) || folder.absoluteFilePath(name) == showFile)
                continue;
            add(QString(), name, {Verdict::Note, QStringLiteral("no cue uses it")});
        }
    }

    const MediaFolder &m_folder;
    const Show *m_show;
    FileCheck m_files;
    QSet<QString> m_used;
    std::vector<CheckRow> m_rows;
};

} // namespace

bool CheckReport::wrong() const
{
    return std::any_of(rows.begin(), rows.end(),
                       [](const CheckRow &row) { return row.verdict == Verdict::Wrong; });
}

QString CheckReport::table() const
{
    const CheckRow header{QStringLiteral("cue"), QStringLiteral("file"), Verdict::Ok,
                          QStringLiteral("what")};
    qsizetype cueWidth = header.cue.size(), fileWidth = header.file.size();
    // The first two columns are as wide as their longest text, the header's included. The last one
    // is not padded, so it needs no measuring.
    for (const CheckRow &row : rows) {
        cueWidth = std::max(cueWidth, row.cue.size());
        fileWidth = std::max(fileWidth, row.file.size());
    }
    // One arg() call puts in all four texts at once, so a file name containing %1 is not taken for
    // a marker. 5 is the length of both WRONG and state, the longest words in that column.
    const auto line = [&](const CheckRow &row, const QString &verdict) {
        return QStringLiteral("%1  %2  %3  %4\n")
            .arg(row.cue.leftJustified(cueWidth), row.file.leftJustified(fileWidth),
                 verdict.leftJustified(5), row.what);
    };
    QString text = heading + QStringLiteral("\n\n") + line(header, QStringLiteral("state"));
    qsizetype wrongs = 0, notes = 0;
    for (const CheckRow &row : rows) {
        text += line(row, verdictWord(row.verdict));
        wrongs += row.verdict == Verdict::Wrong;
        notes += row.verdict == Verdict::Note;
    }
    text += QLatin1Char('\n');
    // One wrong row and two notes end the table with: 1 WRONG: a visitor would meet it; 2 notes to
    // read.
    text += wrongs > 0 ? QStringLiteral("%1 WRONG: a visitor would meet %2; %3 to read.\n")
                             .arg(wrongs)
                             .arg(wrongs == 1 ? QStringLiteral("it") : QStringLiteral("them"))
                             .arg(notes == 1 ? QStringLiteral("1 note")
                                             : QStringLiteral("%1 notes").arg(notes))
                       : QStringLiteral("All is well: nothing a visitor would meet is wrong; "
                                        "%1 to read.\n")
                             .arg(notes == 1 ? QStringLiteral("1 note")
                                             : QStringLiteral("%1 notes").arg(notes));
    return text;
}

CheckReport checkShow(const MediaFolder &folder, const Show *show, QSize shownSize)
{
    CheckReport report;
    report.heading =
        QStringLiteral("Veltrano's check of %1 with the media folder %2, its pictures decoded "
                       "as for a picture area of %3x%4 on this machine:")
            .arg(show ? QStringLiteral("the show %1").arg(show->path)
                      : QStringLiteral("the built-in table"),
                 folder.path())
            .arg(shownSize.width())
            .arg(shownSize.height());
    report.rows = ShowChecker(folder, show, shownSize).run();
    return report;
}

} // namespace veltrano
