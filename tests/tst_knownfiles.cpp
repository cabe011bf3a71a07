#include "common/mediafile.h"
#include "pictures/knownfiles.h"
#include "pictures/pictureloader.h"
#include "pictures/picturememo.h"
#include "support/filefixture.h"
#include "support/picturecheck.h"
#include "support/stderrcapture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

const QSize shown(160, 100);

QByteArray jpegOf(const QColor &colour, int quality = 90)
{
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// Two pictures of other colours, of one length in bytes.
std::pair<QByteArray, QByteArray> sameLength(const QColor &one, const QColor &other)
{
    QByteArray a = jpegOf(one);
    QByteArray b = jpegOf(other);
    const qsizetype length = std::max(a.size(), b.size());
    // Padded after the end marker, which every decoder stops at.
    a.append(QByteArray(length - a.size(), '\0'));
    b.append(QByteArray(length - b.size(), '\0'));
    return {a, b};
}

// This process's bytes read from files so far.
qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// What happens to 7.jpg, shown before in red, before its next command.
enum class Change {
    Nothing,
    AnotherFile,       // 8.jpg is written
    RewrittenTimeBack, // blue in place, same size, its modification time put back
    ReplacedSameSize,  // a blue file of the same size renamed over it, within the second
    FolderPutBack,     // the folder deleted and put back, 7.jpg blue
    Touched,           // its permissions changed, nothing else
    ChangedUnserved,   // blue in place while the event loop serves nothing
};

} // namespace

Q_DECLARE_METATYPE(Change)

class TestKnownFiles : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void whichFileSystemsTellEveryChange_data();
    void whichFileSystemsTellEveryChange();
    void aFileIsShownAsItIsOnDisk_data();
    void aFileIsShownAsItIsOnDisk();
    void anUnchangedFileIsNotReadAgain();
    void whatIsNotOneFileIsAlwaysRead_data();
    void whatIsNotOneFileIsAlwaysRead();
    void aFileChangedWhileItWasReadIsNotKnown();
    void aChangeItsStampCannotShowIsSeen();
    void aFileSystemThatMayNotTellIsReadAsBefore_data();
    void aFileSystemThatMayNotTellIsReadAsBefore();
    void aWatchRefusedIsSaidOnceAndEverythingRead();
    void changesAreToldOnTheObjectsThread();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestKnownFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestKnownFiles::whichFileSystemsTellEveryChange_data()
{
    QTest::addColumn<long>("type");
    QTest::addColumn<bool>("tells");

    QTest::newRow("ext2, ext3, ext4") << long(EXT4_SUPER_MAGIC) << true;
    QTest::newRow("XFS") << 0x58465342L << true;
    QTest::newRow("Btrfs") << long(BTRFS_SUPER_MAGIC) << true;
    QTest::newRow("F2FS") << 0xF2F52010L << true;
    QTest::newRow("tmpfs") << long(TMPFS_MAGIC) << true;
    QTest::newRow("FAT (vfat, msdos)") << long(MSDOS_SUPER_MAGIC) << false;
    QTest::newRow("exFAT") << 0x2011BAB0L << false;
    QTest::newRow("NTFS (ntfs3)") << 0x7366746EL << false;
    QTest::newRow("NFS") << long(NFS_SUPER_MAGIC) << false;
    QTest::newRow("SMB") << long(SMB_SUPER_MAGIC) << false;
    QTest::newRow("CIFS") << 0xFF534D42L << false;
    QTest::newRow("SMB2") << 0xFE534D42L << false;
    QTest::newRow("FUSE") << long(FUSE_SUPER_MAGIC) << false;
    QTest::newRow("overlay") << long(OVERLAYFS_SUPER_MAGIC) << false;
    QTest::newRow("9p") << long(V9FS_MAGIC) << false;
    QTest::newRow("unknown") << 0x12345678L << false;
}

void TestKnownFiles::whichFileSystemsTellEveryChange()
{
    QFETCH(long, type);
    QFETCH(bool, tells);
    QCOMPARE(noticesTellEveryChange(type), tells);
}

void TestKnownFiles::aFileIsShownAsItIsOnDisk_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("blue"); // what the next command shows

    QTest::newRow("nothing") << Change::Nothing << false;
    QTest::newRow("another file written") << Change::AnotherFile << false;
    QTest::newRow("rewritten in place, its time put back") << Change::RewrittenTimeBack << true;
    QTest::newRow("replaced by one of its size within the second")
        << Change::ReplacedSameSize << true;
    QTest::newRow("the folder deleted and put back") << Change::FolderPutBack << true;
    QTest::newRow("its permissions changed") << Change::Touched << false;
    QTest::newRow("changed while the program was busy") << Change::ChangedUnserved << true;
}

// Whatever happens to a file between two commands, the second shows what
// is on disk: a picture is taken from memory without reading its file only
// where nothing can have changed it.
void TestKnownFiles::aFileIsShownAsItIsOnDisk()
{
    QFETCH(Change, change);
    QFETCH(bool, blue);

    const auto [red, blueBytes] = sameLength(Qt::red, Qt::blue);
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), red));
    const MediaFolder folder(m_dir->path());
    PictureMemo memo;
    KnownFiles known(folder);
    QVERIFY(known.trusted());
    const auto load = [&] {
        return loadPicture(folder, QStringLiteral("7.jpg"), shown, pictureBounds::decodeTime, &memo,
                           &known);
    };
    QVERIFY(near(load().pixelColor(80, 50), Qt::red));
    QVERIFY(known.unchanged(QStringLiteral("7.jpg")));
    QTest::qWait(10); // the notices of the first write served

    const QString file = path(QStringLiteral("7.jpg"));
    struct stat before {
    };
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &before), 0);
    switch (change) {
    case Change::Nothing:
        break;
    case Change::AnotherFile:
        QVERIFY(writeFile(path(QStringLiteral("8.jpg")), blueBytes));
        break;
    case Change::RewrittenTimeBack: {
        QFile rewrite(file);
        QVERIFY(rewrite.open(QIODevice::ReadWrite)); // in place: no truncation, same inode
        QCOMPARE(rewrite.write(blueBytes), blueBytes.size());
        rewrite.close();
        const utimbuf times{before.st_atime, before.st_mtime};
        QCOMPARE(::utime(QFile::encodeName(file).constData(), &times), 0);
        break;
    }
    case Change::ReplacedSameSize:
        QVERIFY(writeFile(path(QStringLiteral("7.new")), blueBytes));
        QCOMPARE(::rename(QFile::encodeName(path(QStringLiteral("7.new"))).constData(),
                          QFile::encodeName(file).constData()),
                 0);
        break;
    case Change::FolderPutBack:
        QVERIFY(QDir(m_dir->path()).removeRecursively());
        QVERIFY(QDir().mkpath(m_dir->path()));
        QVERIFY(writeFile(file, blueBytes));
        break;
    case Change::Touched:
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        break;
    case Change::ChangedUnserved:
        break; // below, with nothing served in between
    }
    if (change != Change::ChangedUnserved)
        QTest::qWait(10); // the event loop has served the notices
    else
        QVERIFY(writeFile(file, blueBytes)); // and the command comes at once
    const QImage next = load();
    QVERIFY2(near(next.pixelColor(80, 50), blue ? QColor(Qt::blue) : QColor(Qt::red)),
             qPrintable(next.pixelColor(80, 50).name()));
}

// A picture held, of a file nothing has changed, is shown without its file
// being read: a 3.6 MB photograph's read and hash took 1.5 ms of its 3.
void TestKnownFiles::anUnchangedFileIsNotReadAgain()
{
    QByteArray large;
    {
        QBuffer buffer(&large);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(detailedPicture({1600, 1200}).save(&buffer, "JPEG", 95));
    }
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), large));
    const MediaFolder folder(m_dir->path());
    PictureMemo memo;
    KnownFiles known(folder);
    const QImage first = loadPicture(folder, QStringLiteral("7.jpg"), shown,
                                     pictureBounds::decodeTime, &memo, &known);
    const qint64 before = bytesRead();
    QVERIFY(before >= 0);
    const QImage again = loadPicture(folder, QStringLiteral("7.jpg"), shown,
                                     pictureBounds::decodeTime, &memo, &known);
    QCOMPARE(again.cacheKey(), first.cacheKey());
    QVERIFY2(bytesRead() - before < large.size() / 10,
             qPrintable(QString::number(bytesRead() - before)));
    // Without what is known, the file is read, as it always was.
    const qint64 reading = bytesRead();
    QCOMPARE(loadPicture(folder, QStringLiteral("7.jpg"), shown, pictureBounds::decodeTime, &memo)
                 .cacheKey(),
             first.cacheKey());
    QVERIFY(bytesRead() - reading >= large.size());
}

void TestKnownFiles::whatIsNotOneFileIsAlwaysRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to a file") << "link";
    QTest::newRow("a file with a second name") << "hard link";
}

// A link's target, or a file with another name, can change without a notice
// of this folder: such a file is read at every command.
void TestKnownFiles::whatIsNotOneFileIsAlwaysRead()
{
    QFETCH(QString, kind);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("picture.jpg"));
    QVERIFY(writeFile(target, jpegOf(Qt::red)));
    const QByteArray name = QFile::encodeName(path(QStringLiteral("7.jpg")));
    const QByteArray from = QFile::encodeName(target);
    QCOMPARE(kind == QLatin1String("link") ? ::symlink(from.constData(), name.constData())
                                           : ::link(from.constData(), name.constData()),
             0);
    const MediaFolder folder(m_dir->path());
    PictureMemo memo;
    KnownFiles known(folder);
    loadPicture(folder, QStringLiteral("7.jpg"), shown, pictureBounds::decodeTime, &memo, &known);
    QVERIFY(!known.unchanged(QStringLiteral("7.jpg")));
}

// Written while it was being read: what was read is not taken for the file.
void TestKnownFiles::aFileChangedWhileItWasReadIsNotKnown()
{
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), jpegOf(Qt::red)));
    const MediaFolder folder(m_dir->path());
    KnownFiles known(folder);
    const KnownFiles::Mark before = known.beforeReading(QStringLiteral("7.jpg"));
    const auto file = MediaFile::open(folder, QStringLiteral("7.jpg"));
    QVERIFY(file);
    const std::optional<FileStamp> stamp = file->stamp();
    QVERIFY(stamp);
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), jpegOf(Qt::blue)));
    known.read(QStringLiteral("7.jpg"), before, *stamp, ContentId{1, 2, 3});
    QVERIFY(!known.unchanged(QStringLiteral("7.jpg")));
    // Read again undisturbed, it is known.
    const KnownFiles::Mark again = known.beforeReading(QStringLiteral("7.jpg"));
    const std::optional<FileStamp> now = MediaFile::open(folder, QStringLiteral("7.jpg"))->stamp();
    QVERIFY(now);
    known.read(QStringLiteral("7.jpg"), again, *now, ContentId{4, 5, 6});
    QCOMPARE(known.unchanged(QStringLiteral("7.jpg")), std::optional(ContentId{4, 5, 6}));
}

// Written again within one tick of the file system's clock, in place, with
// as many bytes: its stamp is what it was, and only the notice tells. Tried
// until the two writes fall in one tick.
void TestKnownFiles::aChangeItsStampCannotShowIsSeen()
{
    const auto [red, blue] = sameLength(Qt::red, Qt::blue);
    const QString file = path(QStringLiteral("7.jpg"));
    const MediaFolder folder(m_dir->path());
    KnownFiles known(folder);
    bool sameStamp = false;
    for (int attempt = 0; attempt < 200 && !sameStamp; ++attempt) {
        QVERIFY(writeFile(file, red));
        const KnownFiles::Mark before = known.beforeReading(QStringLiteral("7.jpg"));
        const std::optional<FileStamp> stamp =
            MediaFile::open(folder, QStringLiteral("7.jpg"))->stamp();
        QVERIFY(stamp);
        known.read(QStringLiteral("7.jpg"), before, *stamp, ContentId{1, 2, 3});
        QFile rewrite(file);
        QVERIFY(rewrite.open(QIODevice::ReadWrite));
        QCOMPARE(rewrite.write(blue), blue.size());
        rewrite.close();
        sameStamp = stampOf(file) == stamp;
        if (sameStamp)
            QVERIFY(!known.unchanged(QStringLiteral("7.jpg")));
    }
    if (!sameStamp)
        QSKIP("no two writes fell in one tick of the file system's clock");
}

void TestKnownFiles::aFileSystemThatMayNotTellIsReadAsBefore_data()
{
    QTest::addColumn<long>("type");
    QTest::newRow("FAT") << long(MSDOS_SUPER_MAGIC);
    QTest::newRow("exFAT") << 0x2011BAB0L;
    QTest::newRow("NFS") << long(NFS_SUPER_MAGIC);
    QTest::newRow("CIFS") << 0xFF534D42L;
    QTest::newRow("FUSE") << long(FUSE_SUPER_MAGIC);
}

// The folder is still watched there (decoding ahead hears of changes made on
// this computer), but no file is taken to be as it was read.
void TestKnownFiles::aFileSystemThatMayNotTellIsReadAsBefore()
{
    QFETCH(long, type);
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), jpegOf(Qt::red)));
    const MediaFolder folder(m_dir->path());
    KnownFiles::System system = KnownFiles::System::real();
    system.fileSystemType = [type](const QString &) { return std::optional(type); };
    KnownFiles known(folder, system);
    QSignalSpy changed(&known, &KnownFiles::changed);
    PictureMemo memo;
    loadPicture(folder, QStringLiteral("7.jpg"), shown, pictureBounds::decodeTime, &memo, &known);
    QVERIFY(!known.trusted());
    QVERIFY(!known.unchanged(QStringLiteral("7.jpg")));
    QVERIFY(writeFile(path(QStringLiteral("8.jpg")), jpegOf(Qt::blue)));
    QTRY_VERIFY(changed.count() > 0);
}

// The system's watches all taken (a desktop's file indexer may take them):
// said once, with the remedy, and every file is read.
void TestKnownFiles::aWatchRefusedIsSaidOnceAndEverythingRead()
{
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), jpegOf(Qt::red)));
    const MediaFolder folder(m_dir->path());
    KnownFiles::System system = KnownFiles::System::real();
    int asked = 0;
    system.addWatch = [&asked](int, const QByteArray &, quint32) {
        ++asked;
        errno = ENOSPC;
        return -1;
    };
    StderrCapture errors;
    KnownFiles known(folder, system);
    PictureMemo memo;
    for (int i = 0; i < 3; ++i) {
        loadPicture(folder, QStringLiteral("7.jpg"), shown, pictureBounds::decodeTime, &memo,
                    &known);
        QVERIFY(!known.unchanged(QStringLiteral("7.jpg")));
    }
    QVERIFY(asked > 1); // asked again, in case watches were freed meanwhile
    const QStringList said = errors.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].contains(QLatin1String("cannot be watched")) &&
                 said[0].contains(QLatin1String("fs.inotify.max_user_watches")),
             qPrintable(said[0]));
}

// A notice read by a command on the window's thread still tells decoding
// ahead, on the object's thread, that something changed.
void TestKnownFiles::changesAreToldOnTheObjectsThread()
{
    const MediaFolder folder(m_dir->path());
    KnownFiles known(folder);
    QSignalSpy changed(&known, &KnownFiles::changed);
    QVERIFY(writeFile(path(QStringLiteral("7.jpg")), jpegOf(Qt::red)));
    // Read here, before the event loop has served them.
    QVERIFY(!known.unchanged(QStringLiteral("7.jpg")));
    QTRY_VERIFY(changed.count() > 0);
}

QTEST_GUILESS_MAIN(TestKnownFiles)
#include "tst_knownfiles.moc"
