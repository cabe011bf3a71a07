#include "common/failure.h"
#include "stage/picturestage.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdlib>

using namespace veltrano;
using Clock = PictureFader::Clock;

namespace
{

// The picture area: every picture it is handed, at 32x24, 60 a second.
class Surface : public PictureSurface
{
public:
    QSize pictureSize() const override { return {32, 24}; }
    void showPicture(const QImage &picture) override { shown.push_back(picture); }
    QImage shownPicture() const override { return shown.empty() ? QImage() : shown.back(); }
    std::chrono::microseconds frameInterval() const override { return interval; }

    std::chrono::microseconds interval{16667};
    std::vector<QImage> shown;
};

// The middle pixel's colour, "r,g,b".
QString colourOf(const QImage &picture)
{
    if (picture.isNull())
        return QStringLiteral("none");
    const QRgb pixel = picture.pixel(picture.width() / 2, picture.height() / 2);
    return QStringLiteral("%1,%2,%3").arg(qRed(pixel)).arg(qGreen(pixel)).arg(qBlue(pixel));
}

bool near(const QImage &picture, QRgb colour)
{
    const QRgb pixel = picture.pixel(picture.width() / 2, picture.height() / 2);
    return std::abs(qRed(pixel) - qRed(colour)) < 8 &&
           std::abs(qGreen(pixel) - qGreen(colour)) < 8 &&
           std::abs(qBlue(pixel) - qBlue(colour)) < 8;
}

const QRgb red = qRgb(220, 30, 30);
const QRgb blue = qRgb(30, 30, 220);
const QRgb green = qRgb(30, 200, 30);

Transition transitionNamed(const QString &name)
{
    if (name == QLatin1String("crossfade"))
        return Transition::crossfade(std::chrono::milliseconds(100));
    if (name == QLatin1String("through black"))
        return Transition::through(qRgb(0, 0, 0), std::chrono::milliseconds(100));
    return {};
}

} // namespace

class TestPictureStage : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void aPictureReachesTheScreenAsItsTransitionSays_data();
    void aPictureReachesTheScreenAsItsTransitionSays();
    void aPictureThatCannotBeHadFailsItsCommandAndLeavesTheScreen_data();
    void aPictureThatCannotBeHadFailsItsCommandAndLeavesTheScreen();
    void aCutDuringAFadeTakesOver();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    Clock::time_point m_now{std::chrono::seconds(1000)};
};

void TestPictureStage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    for (const auto &[name, colour] :
         {std::pair{"a.jpg", red}, {"b.jpg", blue}, {"c.jpg", green}}) {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(colour);
        QVERIFY(picture.save(m_dir->filePath(QLatin1String(name)), "JPEG", 95));
    }
}

// The screen shows b first. Then a, decoded before or never seen: a cut
// puts it there at once; a fade keeps b whole until a is there (decoded
// aside where it was never seen), then steps to it on the clock, each step
// nearer to a (through black: darker, then lighter), the last a whole. It
// is told shown at the paint of the picture whole, and once.
void TestPictureStage::aPictureReachesTheScreenAsItsTransitionSays_data()
{
    QTest::addColumn<QString>("transition");
    QTest::addColumn<bool>("seenBefore");
    QTest::newRow("a cut, never seen") << "cut" << false;
    QTest::newRow("a cut, seen before") << "cut" << true;
    QTest::newRow("a crossfade, never seen") << "crossfade" << false;
    QTest::newRow("a crossfade, seen before") << "crossfade" << true;
    QTest::newRow("through black, seen before") << "through black" << true;
}

void TestPictureStage::aPictureReachesTheScreenAsItsTransitionSays()
{
    QFETCH(QString, transition);
    QFETCH(bool, seenBefore);
    Surface surface;
    PictureStage stage(surface, MediaFolder(m_dir->path()), [this] { return m_now; });
    if (seenBefore) {
        stage.showPicture(QStringLiteral("a.jpg"), {});
        QCOMPARE(stage.painted(), QStringLiteral("a.jpg"));
    }
    stage.showPicture(QStringLiteral("b.jpg"), {});
    QCOMPARE(stage.painted(), QStringLiteral("b.jpg"));
    QCOMPARE(stage.painted(), QString());
    const std::size_t before = surface.shown.size();

    stage.showPicture(QStringLiteral("a.jpg"), transitionNamed(transition));
    if (transition == QLatin1String("cut")) {
        QCOMPARE(surface.shown.size(), before + 1);
        QVERIFY2(near(surface.shown.back(), red), qPrintable(colourOf(surface.shown.back())));
        QCOMPARE(stage.painted(), QStringLiteral("a.jpg"));
        QCOMPARE(stage.painted(), QString());
        return;
    }
    if (!seenBefore) {
        // b stays whole meanwhile, and nothing is told shown.
        QCOMPARE(surface.shown.size(), before);
        QCOMPARE(stage.painted(), QString());
        // Waited for without the fader's own timer, which would step on
        // the real clock: the steps are the test's to make.
        QDeadlineTimer deadline(5000);
        while (surface.shown.size() == before && !deadline.hasExpired()) {
            QCoreApplication::sendPostedEvents();
            QThread::msleep(1);
        }
    }
    // The first step is made as the picture arrives.
    QCOMPARE(surface.shown.size(), before + 1);
    QVERIFY(stage.fading());
    std::vector<int> reds{qRed(surface.shown.back().pixel(16, 12))};
    std::vector<int> brightness{qGray(surface.shown.back().pixel(16, 12))};
    while (stage.nextStep()) {
        QCOMPARE(stage.painted(), QString());
        m_now = *stage.nextStep();
        stage.makeStep();
        reds.push_back(qRed(surface.shown.back().pixel(16, 12)));
        brightness.push_back(qGray(surface.shown.back().pixel(16, 12)));
    }
    QVERIFY(!stage.fading());
    QVERIFY2(near(surface.shown.back(), red), qPrintable(colourOf(surface.shown.back())));
    // 100 ms at 60 a second.
    QVERIFY2(reds.size() >= 6 && reds.size() <= 7, qPrintable(QString::number(reds.size())));
    if (transition == QLatin1String("crossfade")) {
        QVERIFY(std::is_sorted(reds.begin(), reds.end()));
    } else {
        const auto darkest = std::min_element(brightness.begin(), brightness.end());
        QVERIFY2(*darkest < 30, qPrintable(QString::number(*darkest)));
        QVERIFY(std::is_sorted(brightness.begin(), darkest, std::greater<>()));
        QVERIFY(std::is_sorted(darkest, brightness.end()));
    }
    QCOMPARE(stage.painted(), QStringLiteral("a.jpg"));
    QCOMPARE(stage.painted(), QString());
}

// Missing, or no picture at all: the command fails with its cause as it
// would without a fade; the screen keeps b, and nothing is told shown.
void TestPictureStage::aPictureThatCannotBeHadFailsItsCommandAndLeavesTheScreen_data()
{
    QTest::addColumn<QString>("transition");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cause");
    QTest::newRow("missing, cut") << "cut"
                                  << "x.jpg"
                                  << "file not found";
    QTest::newRow("missing, crossfade") << "crossfade"
                                        << "x.jpg"
                                        << "file not found";
    QTest::newRow("no picture, crossfade") << "crossfade"
                                           << "words.jpg"
                                           << "not a picture";
}

void TestPictureStage::aPictureThatCannotBeHadFailsItsCommandAndLeavesTheScreen()
{
    QFETCH(QString, transition);
    QFETCH(QString, file);
    QFETCH(QString, cause);
    QFile words(m_dir->filePath(QStringLiteral("words.jpg")));
    QVERIFY(words.open(QIODevice::WriteOnly));
    words.write("these are words, not a picture\n");
    words.close();
    Surface surface;
    PictureStage stage(surface, MediaFolder(m_dir->path()), [this] { return m_now; });
    stage.showPicture(QStringLiteral("b.jpg"), {});
    QCOMPARE(stage.painted(), QStringLiteral("b.jpg"));
    try {
        stage.showPicture(file, transitionNamed(transition));
        QFAIL("shown");
    } catch (const StepFailure &failure) {
        QCOMPARE(failure.severity(), Severity::Media);
        QVERIFY2(failure.step().startsWith(QStringLiteral("showing picture \"%1\"").arg(file)),
                 qPrintable(failure.message()));
        QVERIFY2(failure.detail().contains(cause), qPrintable(failure.message()));
    }
    QCOMPARE(surface.shown.size(), std::size_t(1));
    QCOMPARE(stage.painted(), QString());
}

// A cut asked for while a fade runs ends the fade where it is: the cut's
// picture is the one shown and told.
void TestPictureStage::aCutDuringAFadeTakesOver()
{
    Surface surface;
    PictureStage stage(surface, MediaFolder(m_dir->path()), [this] { return m_now; });
    stage.showPicture(QStringLiteral("a.jpg"), {});
    stage.showPicture(QStringLiteral("b.jpg"), {});
    QCOMPARE(stage.painted(), QStringLiteral("b.jpg"));
    stage.showPicture(QStringLiteral("a.jpg"), transitionNamed(QStringLiteral("crossfade")));
    m_now = *stage.nextStep();
    stage.makeStep();
    QVERIFY(stage.fading());
    stage.showPicture(QStringLiteral("c.jpg"), {});
    QVERIFY(!stage.fading());
    QVERIFY(!stage.nextStep());
    QVERIFY2(near(surface.shown.back(), green), qPrintable(colourOf(surface.shown.back())));
    QCOMPARE(stage.painted(), QStringLiteral("c.jpg"));
}

QTEST_GUILESS_MAIN(TestPictureStage)
#include "tst_picturestage.moc"
