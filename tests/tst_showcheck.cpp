/*
 * Checks the checker of a show's media: for each data row a folder is filled with small files made
 * here, a show file is read if the row has one, and checkShow's report is compared with the rows
 * expected of it. The files are named by kind, and their bytes are made only when the folder is
 * written, so a row says which file holds what and no sample media is needed. Expected rows are
 * strings in the form that rowText gives a real row. A second test builds a report by hand and
 * compares its printed table, without a folder.
 */
#include "check/showcheck.h"
#include "commands/commandtable.h"
#include "demomedia.h"
#include "show/showfile.h"
#include "support/filefixture.h"
#include "support/jpegbytes.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace veltrano;

class TestShowCheck : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // for each row added here.
    void eachCueAndFileIsSaid_data();
    void eachCueAndFileIsSaid();
    void theTableSaysItAll();
};

namespace
{

// The picture area's size in the window.
constexpr QSize shown(953, 593);

// Paints 80 stripes, each 8 pixels wide, and gives the JPEG's bytes. The size is what the expected
// "JPEG 640x360" rests on, so the two change together.
QByteArray photo()
{
    QImage picture(640, 360, QImage::Format_RGB32);
    QPainter painter(&picture);
    // A hue runs from 0 to 359, hence the remainder: the stripe at x = 360 starts again at hue 0.
    for (int x = 0; x < picture.width(); x += 8)
        painter.fillRect(x, 0, 8, picture.height(), QColor::fromHsv(x % 360, 200, 200));
    // Painting must be over before the image is saved.
    painter.end();
    QByteArray bytes;
    // The buffer writes into bytes itself, so what save puts out is what the function returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 80);
    return bytes;
}

// A baseline JPEG whose frame header says 60000 x 60000 pixels: judged by
// its markers, refused before a row of it is decoded.
QByteArray huge()
{
    QByteArray bytes = photo();
    // After the two marker bytes come two of length and one of sample precision, so the height
    // starts at frame + 5 and the width at frame + 7.
    const qsizetype frame = bytes.indexOf("\xff\xc0");
    for (const qsizetype at : {frame + 5, frame + 7}) {
        // JPEG stores the high byte first: 60000 is 0xEA60, so 0xEA goes first and 0x60 after it.
        // The picture data behind the header stays that of the small photo.
        bytes[at] = char(60000 >> 8);
        bytes[at + 1] = char(60000 & 0xff);
    }
    return bytes;
}

// Goes by way of a temporary file, since writeSound takes a path. A failure to write or to open
// gives empty bytes. The folder is removed on return, after the bytes have been read.
QByteArray wave(double seconds)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.wav"));
    if (!demo::writeSound(path, demo::tone({440}, seconds)))
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder's files by the kind of content each holds.
QByteArray content(const QString &kind)
{
    // Holds makers and not bytes, so a kind costs nothing until a row uses it. A kind that is not
    // in the map makes at() throw, so a misspelled one cannot pass as an empty file.
    static const std::map<QString, std::function<QByteArray()>> kinds{
        {"photo", photo},
        {"turned", [] { return test::withExifOrientation(photo(), 6); }},
        {"broken", [] { return QByteArray("no picture at all, only words"); }},
        {"huge", huge},
        {"wave", [] { return wave(1.0); }},
        // The start of an Ogg Vorbis file.
        {"ogg",
         [] {
             return QByteArray::fromHex("4f67675300020000000000000000b4d4d90200000000840d38270"
                                        "11e01766f726269730000000001401f0000000000007062000000"
                                        "0000009901");
         }},
        {"text", [] { return QByteArray("notes for the next visit\n"); }},
    };
    return kinds.at(kind)();
}

using Files = QMap<QString, QString>; // name: kind
// As the key of a Files map this puts the opening sound in the folder; the expected rows spell its
// name out.
const QString opening = QString::fromLatin1(openingSound);

// What a row must be: "cue | file | verdict | words its what holds".
QString rowText(const CheckRow &row)
{
    // A verdict with no word here makes at() throw, so a new one needs an entry.
    static const std::map<Verdict, QString> words{
        {Verdict::Ok, "ok"}, {Verdict::Note, "note"}, {Verdict::Wrong, "WRONG"}};
    // All three go in by one call of arg, so a file name with "%1" in it would not be filled in
    // again by a later one.
    return QStringLiteral("%1 | %2 | %3").arg(row.cue, row.file, words.at(row.verdict));
}

} // namespace

void TestShowCheck::eachCueAndFileIsSaid_data()
{
    // The values of a row are streamed in the order of these columns, and QFETCH finds each by its
    // name and type.
    QTest::addColumn<Files>("files");
    QTest::addColumn<QByteArray>("show"); // empty: none, the built-in table alone
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<bool>("wrong");

    // Cue 1 has a picture and a sound and so gives two rows. The attract's text stops at "decoded
    // in " because the time differs from run to run.
    QTest::newRow("a good show")
        << Files{{opening, "wave"}, {"a.jpg", "photo"}, {"b.jpg", "photo"}, {"n.wav", "wave"}}
        << QByteArray("built-in-cues = false\n[attract]\npicture = \"a.jpg\"\n"
                      "[cue.1]\npicture = \"b.jpg\"\nsound = \"n.wav\"\n")
        << QStringList{"opening | open-vidureri.wav | ok | Signed 16 bit PCM, 44100 Hz, 1 channel",
                       "attract | a.jpg | ok | JPEG 640x360, upright; decoded in ",
                       "1 | b.jpg | ok | JPEG 640x360, upright", "1 | n.wav | ok | 1.0 s"}
        << false;
    // The opening sound is left out of the folder on purpose, so its row is WRONG too. o.wav holds
    // Ogg data and must be named as Ogg in spite of its ending. The turned picture is shown
    // upright and so earns just a note.
    QTest::newRow("what a visitor would meet")
        << Files{{"broken.jpg", "broken"},
                 {"huge.jpg", "huge"},
                 {"turned.jpg", "turned"},
                 {"o.wav", "ogg"}}
        << QByteArray("built-in-cues = false\n[cue.b]\npicture = \"broken.jpg\"\n"
                      "[cue.h]\npicture = \"huge.jpg\"\n[cue.m]\npicture = \"missing.jpg\"\n"
                      "[cue.o]\nsound = \"o.wav\"\n[cue.t]\npicture = \"turned.jpg\"\n")
        << QStringList{"opening | open-vidureri.wav | WRONG | file not found",
                       "b | broken.jpg | WRONG | not a picture Veltrano can read",
                       "h | huge.jpg | WRONG | too large to show: 60000 x 60000 pixels",
                       "m | missing.jpg | WRONG | file not found",
                       "o | o.wav | WRONG | an Ogg file, which Veltrano does not play",
                       "t | turned.jpg | note | stored on its side, shown upright"}
        << true;
    // The ring of two cues is told once, at the first one's then, and not again for round. A
    // picture with neither seconds nor sound stays up, so the then of still is a note; tour has
    // seconds = 2, its then is reached, and the unknown name is WRONG.
    QTest::newRow("the show's own mistakes")
        << Files{{opening, "wave"}, {"a.jpg", "photo"}}
        << QByteArray("built-in-cues = false\n"
                      "[cue.ring]\nthen = \"round\"\n"                      // lines 2-3
                      "[cue.round]\nthen = \"ring\"\n"                      // lines 4-5
                      "[cue.still]\npicture = \"a.jpg\"\nthen = \"ring\"\n" // 6-8
                      "[cue.tour]\npicture = \"a.jpg\"\nseconds = 2\nthen = \"finale\"\n")
        << QStringList{"opening | open-vidureri.wav | ok | ",
                       "ring | line 3 | WRONG | the cues ring, round lead only to each other",
                       "still | a.jpg | ok | ",
                       "still | line 8 | note | so its then is never reached",
                       "tour | a.jpg | ok | ",
                       "tour | line 12 | WRONG | then = \"finale\" names no cue of the show"}
        << true;
    // Both unused files get a note, which leaves the report not wrong. show.toml lies in the same
    // folder and gets no row.
    QTest::newRow("files no cue uses, beside the show file")
        << Files{{opening, "wave"}, {"a.jpg", "photo"}, {"old.jpg", "photo"}, {"notes.txt", "text"}}
        << QByteArray("built-in-cues = false\n[cue.1]\npicture = \"a.jpg\"\n")
        << QStringList{"opening | open-vidureri.wav | ok | ", "1 | a.jpg | ok | ",
                       " | notes.txt | note | no cue uses it", " | old.jpg | note | no cue uses it"}
        << false;
    // With no show, the table's missing files share one note. 3 and G/g are not in its list, as
    // their files are there.
    QTest::newRow("the built-in table, a few of its files")
        << Files{{opening, "wave"}, {"3.jpg", "photo"}, {"G.wav", "wave"}} << QByteArray()
        << QStringList{"opening | open-vidureri.wav | ok | ", "built-in 3 | 3.jpg | ok | ",
                       "built-in G/g | G.wav | ok | ",
                       "built-in |  | note | no file for 0 1 2 4 5 6 7 8 9 A/a B/b C/c D/d E/e "
                       "F/f H/h I/i"}
        << false;
    // Some files missing is a note, as in the row before; all of them missing is WRONG.
    QTest::newRow("the built-in table, none of its files")
        << Files{{opening, "wave"}} << QByteArray()
        << QStringList{"opening | open-vidureri.wav | ok | ",
                       "built-in |  | WRONG | none of the built-in table's files"}
        << true;
    // The show's cue 3 stands for the table's: 3.jpg is then no cue's.
    QTest::newRow("a show over the built-in table")
        << Files{{opening, "wave"}, {"x.jpg", "photo"}, {"3.jpg", "photo"}, {"4.jpg", "photo"}}
        << QByteArray("[cue.3]\npicture = \"x.jpg\"\n")
        << QStringList{"opening | open-vidureri.wav | ok | ", "3 | x.jpg | ok | ",
                       "built-in 4 | 4.jpg | ok | ", "built-in |  | note | no file for 0 1 2 5 ",
                       " | 3.jpg | note | no cue uses it"}
        << false;
}

void TestShowCheck::eachCueAndFileIsSaid()
{
    QFETCH(Files, files);
    QFETCH(QByteArray, show);
    QFETCH(QStringList, rows);
    QFETCH(bool, wrong);

    // Each data row gets a folder of its own, so no file left by another row can turn up as
    // unused.
    QTemporaryDir dir;
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        QVERIFY(test::writeFile(dir.filePath(file.key()), content(file.value())));
    // Keeps the show alive for the whole test, as checkShow gets a pointer to it. Left empty, it
    // becomes the null pointer that stands for no show.
    std::optional<Show> read;
    if (!show.isEmpty()) {
        QVERIFY(test::writeFile(dir.filePath("show.toml"), show));
        auto readShow = readShowFile(dir.filePath("show.toml"));
        QVERIFY2(readShow, readShow ? "" : qPrintable(readShow.error()));
        read = std::move(*readShow);
    }
    const CheckReport report = checkShow(MediaFolder(dir.path()), read ? &*read : nullptr, shown);

    QStringList got;
    for (const CheckRow &row : report.rows)
        got << rowText(row) + QStringLiteral(" | ") + row.what;
    const auto said = [&](qsizetype i) {
        return i < got.size() ? got[i] : QStringLiteral("(nothing)");
    };
    // Compared first, and with all the rows printed, because one row too many or too few would
    // shift those after it and make their messages misleading.
    QVERIFY2(got.size() == rows.size(), qPrintable(got.join(QLatin1Char('\n'))));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // "1 | n.wav | ok | 1.0 s" gives the head "1 | n.wav | ok", which must match exactly, and
        // "1.0 s", which need only occur somewhere in the rest. The 3 is the length of " | ". An
        // expected row that ends in " | " has an empty fourth part, which any text contains.
        const QStringList parts = rows[i].split(QStringLiteral(" | "));
        const QString head = parts.mid(0, 3).join(QStringLiteral(" | "));
        QVERIFY2(said(i).startsWith(head + QStringLiteral(" | ")) &&
                     said(i).mid(head.size() + 3).contains(parts.value(3)),
                 qPrintable(QStringLiteral("row %1: %2\nnot %3").arg(i).arg(said(i), rows[i])));
    }
    QCOMPARE(report.wrong(), wrong);
}

// The table as printed: the heading, the columns lined up, and the last
// line that sums it up.
void TestShowCheck::theTableSaysItAll()
{
    // Filled by hand, so the layout is tested apart from what checkShow finds.
    CheckReport report;
    report.heading = QStringLiteral("Veltrano's check of the built-in table:");
    report.rows = {{"opening", "open-vidureri.wav", Verdict::Ok, "WAV"},
                   {"built-in 3", "3.jpg", Verdict::Wrong, "file not found"},
                   {"", "old.jpg", Verdict::Note, "no cue uses it"}};
    // A column is as wide as its widest cell and two spaces: "built-in 3" has 10 letters, so the
    // file names start after 12. The heading words are padded in the same way, and an empty cue
    // still takes up its column.
    QCOMPARE(report.table(), QStringLiteral("Veltrano's check of the built-in table:\n\n"
                                            "cue         file               state  what\n"
                                            "opening     open-vidureri.wav  ok     WAV\n"
                                            "built-in 3  3.jpg              WRONG  file not found\n"
                                            "            old.jpg            note   no cue uses it\n"
                                            "\n"
                                            "1 WRONG: a visitor would meet it; 1 note to read.\n"));
    // Takes out the one WRONG row. The closing line must then change its wording and still count
    // the note.
    report.rows.erase(report.rows.begin() + 1);
    QVERIFY(report.table().endsWith(
        "All is well: nothing a visitor would meet is wrong; 1 note to read.\n"));
}

// No GUI application is needed, as the painting goes into a QImage and draws no text.
QTEST_GUILESS_MAIN(TestShowCheck)
#include "tst_showcheck.moc"
