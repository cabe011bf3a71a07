#include "common/mediafile.h"
#include "support/filefixture.h"

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

QByteArray readAll(int fd)
{
    QByteArray bytes(64, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    return bytes.left(got > 0 ? got : 0);
}

} // namespace

class TestMediaFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void opens_data();
    void opens();
    void readsTheWholeFileOnce_data();
    void readsTheWholeFileOnce();
    void anUnreadableFileIsPermissionDenied();
    void aFolderPutBackUnderItsPathIsUsed();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestMediaFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestMediaFile::opens_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause"); // empty: it opens

    QTest::newRow("a regular file") << "file"
                                    << "";
    QTest::newRow("a link to a regular file") << "link to file"
                                              << "";
    QTest::newRow("missing") << "missing"
                             << "file not found in ";
    QTest::newRow("a dangling link") << "dangling link"
                                     << "file not found in ";
    QTest::newRow("a folder") << "folder"
                              << "is a folder";
    QTest::newRow("a FIFO") << "fifo"
                            << "is not a regular file";
    QTest::newRow("a link to a FIFO") << "link to fifo"
                                      << "is not a regular file";
    // A device is never opened: opening one can have effects of its own.
    QTest::newRow("a link to a device") << "link to device"
                                        << "is not a regular file";
}

void TestMediaFile::opens()
{
    QFETCH(QString, kind);
    QFETCH(QString, cause);

    const QDir dir(m_dir->path());
    const QString path = dir.filePath(QStringLiteral("7.jpg"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("real")), "content"));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0644),
             0);
    if (kind == "file" || kind == "folder" || kind == "fifo")
        QVERIFY(makeFileOfKind(path, kind, "content"));
    else if (kind == "link to file")
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), path));
    else if (kind == "dangling link")
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), path));
    else if (kind == "link to fifo")
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("fifo")), path));
    else if (kind == "link to device")
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));

    const MediaFolder folder(m_dir->path());
    const auto file = MediaFile::open(folder, QStringLiteral("7.jpg"));
    if (cause.isEmpty()) {
        QVERIFY2(file && file->isOpen(), qPrintable(file ? QString() : file.error()));
        QCOMPARE(readAll(file->descriptor()), QByteArray("content"));
        return;
    }
    QVERIFY(!file);
    QVERIFY2(file.error().contains(cause), qPrintable(file.error()));
    // The folder is named as the operator knows it.
    if (cause.startsWith(QLatin1String("file not found")))
        QVERIFY2(file.error().contains(folder.path() + QLatin1Char(':')), qPrintable(file.error()));
}

void TestMediaFile::readsTheWholeFileOnce_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("buffer"); // the size of the buffer given to be used again
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("cause"); // empty: it is read

    const qint64 mib = qint64{1024} * 1024;
    QTest::newRow("empty") << qsizetype(0) << qsizetype(0) << mib << "";
    QTest::newRow("small") << qsizetype(7) << qsizetype(0) << mib << "";
    // Several pieces, the last one short.
    QTest::newRow("a photograph") << qsizetype(700'001) << qsizetype(0) << mib << "";
    // What a larger buffer held before does not show through.
    QTest::newRow("into a larger buffer") << qsizetype(1000) << qsizetype(300'000) << mib << "";
    QTest::newRow("into a smaller buffer") << qsizetype(300'000) << qsizetype(1000) << mib << "";
    QTest::newRow("at the limit") << qsizetype(mib) << qsizetype(0) << mib << "";
    QTest::newRow("over the limit")
        << qsizetype(mib + 1) << qsizetype(0) << mib << "the file is larger than 1 MiB";
}

void TestMediaFile::readsTheWholeFileOnce()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, buffer);
    QFETCH(qint64, limit);
    QFETCH(QString, cause);

    QByteArray content(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        content[i] = char((i * 7919) >> 3);
    QVERIFY(writeFile(QDir(m_dir->path()).filePath(QStringLiteral("7.jpg")), content));

    auto file = MediaFile::open(MediaFolder(m_dir->path()), QStringLiteral("7.jpg"));
    QVERIFY(file && file->isOpen());
    QByteArray pieces;
    int count = 0;
    const auto bytes = file->readAll(
        limit,
        [&](QByteArrayView piece) {
            pieces += piece;
            ++count;
        },
        QByteArray(buffer, 'x'));
    if (!cause.isEmpty()) {
        QVERIFY(!bytes);
        QVERIFY2(bytes.error().contains(cause), qPrintable(bytes.error()));
        return;
    }
    QVERIFY2(bytes, qPrintable(bytes ? QString() : bytes.error()));
    QCOMPARE(bytes->size(), size);
    QVERIFY(*bytes == content);
    QVERIFY(pieces == content);
    // In pieces that stay in the cache: a quarter of a megabyte each.
    const qsizetype piece = qsizetype{256} * 1024;
    QCOMPARE(count, int((size + piece - 1) / piece));
}

void TestMediaFile::anUnreadableFileIsPermissionDenied()
{
    const QDir dir(m_dir->path());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("G.wav")), "RIFF"));
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("G.wav")), {}));
    QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadOther |
                                                     QFile::ExeOther));
    const MediaFolder folder(m_dir->path());
    if (::geteuid() != 0) {
        const auto file = MediaFile::open(folder, QStringLiteral("G.wav"));
        QVERIFY(!file);
        QVERIFY2(file.error().startsWith(QStringLiteral("permission denied")),
                 qPrintable(file.error()));
        return;
    }
    // Root reads everything: the file is opened as nobody, in a child.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const auto file = MediaFile::open(folder, QStringLiteral("G.wav"));
        ::_exit(file ? 1 : file.error().startsWith(QLatin1String("permission denied")) ? 0 : 2);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    // 1: it opened; 2: another cause; 3: could not become nobody.
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestMediaFile::aFolderPutBackUnderItsPathIsUsed()
{
    // Started inside the folder, which is then deleted and made again with
    // new media: a name resolved against the working directory would look in
    // the deleted folder and find nothing.
    const QString show = QDir(m_dir->path()).filePath(QStringLiteral("show"));
    QVERIFY(QDir().mkpath(show));
    QVERIFY(writeFile(show + QStringLiteral("/7.jpg"), "old"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(show));
    const MediaFolder folder = MediaFolder::current();
    QVERIFY(QDir(show).removeRecursively());
    QVERIFY(QDir().mkpath(show));
    QVERIFY(writeFile(show + QStringLiteral("/7.jpg"), "new"));

    const auto file = MediaFile::open(folder, QStringLiteral("7.jpg"));
    QDir::setCurrent(previous);
    QVERIFY2(file, qPrintable(file ? QString() : file.error()));
    QCOMPARE(readAll(file->descriptor()), QByteArray("new"));
    QCOMPARE(folder.path(), show);
}

QTEST_GUILESS_MAIN(TestMediaFile)
#include "tst_mediafile.moc"
