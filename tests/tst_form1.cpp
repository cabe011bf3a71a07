#include "app/widgets.h"
#include "demomedia.h"
#include "pictures/sparememory.h"
#include "support/filefixture.h"
#include "support/formrig.h"
#include "support/picturecheck.h"
#include "support/soundcheck.h"
#include "support/usage.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <functional>
#include <sys/resource.h>

using namespace veltrano;
using namespace veltrano::test;

namespace
{

QString describe(const QColor &c)
{
    return c.name();
}

// The demo picture's own colour, for the picture of `key`.
QColor demoColour(char key)
{
    return demo::pictureColour(int(std::string_view(demo::pictureKeys).find(key)));
}

// What the picture area shows near its top left corner, away from the letter.
QColor shownColour(const FormControls &ui)
{
    return ui.Image1->grab().toImage().pixelColor(12, 12);
}

void clickCommand(const FormControls &ui, const QString &text)
{
    ui.txtJPG->setText(text);
    QTest::mouseClick(ui.cmdJPG, Qt::LeftButton);
}

} // namespace

class TestForm1 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void windowCaptionAndSize();
    void controls_data();
    void controls();
    void labelsTakeTheDesktopHighlightColours();
    void startsAsDesigned();
    void focusAndTabOrder();
    void aKiosksKeyboardTypesIntoNoBox();
    void enterAndEscapePressNoButton();
    void manualCommands_data();
    void manualCommands();
    void picturesAreStretchedToFillTheArea_data();
    void picturesAreStretchedToFillTheArea();
    void badPicturesAreReportedAndTheShowGoesOn_data();
    void badPicturesAreReportedAndTheShowGoesOn();
    void badSoundIsReportedAndTheShowGoesOn();
    void theCommandIsOnTheScreenWhenItsStepsEnd_data();
    void theCommandIsOnTheScreenWhenItsStepsEnd();
    void aPictureLeavesAPlayingSoundAlone();
    void aControllerIsToldWhatHappened_data();
    void aControllerIsToldWhatHappened();
    void aPictureNeverSeenFindsItsMemoryReady_data();
    void aPictureNeverSeenFindsItsMemoryReady();
    void loadOpensThePortAndPlaysTheOpeningSound();
    void aMissingOpeningSoundIsReportedNotFatal();
    void anUnopenablePortEndsTheProgram();
    void aClickDuringTheWaitIsServedAtOnce();
    void closingDuringTheWaitEndsAtOnce();
    void theTimerRestsWhileACycleWaits();
    void reportTexts_data();
    void reportTexts();
    void theClockFitsItsBoxInEveryLocale_data();
    void theClockFitsItsBoxInEveryLocale();
    void kioskScalesTheWholeDesign_data();
    void kioskScalesTheWholeDesign();
    void inKioskModeReportsShowInsideTheWindow();
};

// Memory as the program keeps it: what is let go goes back to the system,
// so memory a command writes to is new to the process unless it was kept.
void TestForm1::initTestCase()
{
    memoryGoesBackWhenFreed();
}

void TestForm1::windowCaptionAndSize()
{
    FormRig rig(false);
    {
        // The timer runs from the window's creation on.
        Form1 fresh(rig.rule, rig.end);
        const FormControls ui(fresh);
        QVERIFY(ui.Timer1->isActive());
        ui.Timer1->stop();
    }
    QCOMPARE(rig.form->windowTitle(), QStringLiteral("Ystrelan / Kovabrin / Q. X. 04-27-2006"));
    QCOMPARE(rig.form->size(), QSize(1016, 734));
    QCOMPARE(rig.form->objectName(), QStringLiteral("Form1"));
    // Thirteen controls shown; the timer and the serial link are no widgets.
    QCOMPARE(rig.form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size(), 13);
    QCOMPARE(rig.ui.Timer1->interval(), 100);
    QCOMPARE(rig.ui.Timer1->objectName(), QStringLiteral("Timer1"));
    QCOMPARE(rig.ui.Comm1->objectName(), QStringLiteral("Comm1"));
}

void TestForm1::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry"); // pixels, at 15 twips a pixel
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixelSize"); // 0: no font of its own

    QTest::newRow("Label1") << "Label1" << QRect(40, 8, 377, 57) << "Veltrano"
                            << "Times New Roman" << 48;
    QTest::newRow("Label4") << "Label4" << QRect(424, 8, 241, 57) << "Received"
                            << "Times New Roman" << 48;
    QTest::newRow("Text_SERIAL_IN") << "Text_SERIAL_IN" << QRect(672, 8, 65, 59) << ""
                                    << "Times New Roman" << 48;
    QTest::newRow("Label2") << "Label2" << QRect(744, 8, 105, 25) << "Executing"
                            << "Times New Roman" << 19;
    QTest::newRow("LED_EXE") << "LED_EXE" << QRect(856, 8, 65, 25) << ""
                             << "" << 0;
    QTest::newRow("txtJPG") << "txtJPG" << QRect(928, 8, 81, 25) << "0"
                            << "Sans Serif" << 13;
    QTest::newRow("Label3") << "Label3" << QRect(744, 40, 105, 25) << "Looping"
                            << "Times New Roman" << 19;
    QTest::newRow("LED_LOOP") << "LED_LOOP" << QRect(856, 40, 65, 25) << ""
                              << "" << 0;
    QTest::newRow("cmdJPG") << "cmdJPG" << QRect(928, 40, 81, 25) << "JPG/WAV"
                            << "Sans Serif" << 11;
    QTest::newRow("Image1") << "Image1" << QRect(40, 72, 953, 593) << ""
                            << "" << 0;
    QTest::newRow("Text_DATE") << "Text_DATE" << QRect(40, 672, 201, 38) << "Text1"
                               << "Times New Roman" << 32;
    QTest::newRow("Text_TIME") << "Text_TIME" << QRect(248, 672, 209, 38) << "Text1"
                               << "Times New Roman" << 32;
    QTest::newRow("MMCWave") << "MMCWave" << QRect(472, 672, 236, 33) << ""
                             << "" << 0;
}

void TestForm1::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, family);
    QFETCH(int, pixelSize);

    FormRig rig(false);
    auto *widget = rig.form->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), rig.form.get());
    QCOMPARE(widget->geometry(), geometry);
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        QCOMPARE(label->text(), text);
        QCOMPARE(label->alignment(), Qt::AlignCenter);
    } else if (auto *box = qobject_cast<QLineEdit *>(widget)) {
        QCOMPARE(box->text(), text);
        QCOMPARE(box->alignment(), Qt::AlignCenter);
        // The clock's boxes are the program's to write; the others take typing.
        QCOMPARE(box->isReadOnly(), name == "Text_DATE" || name == "Text_TIME");
    } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
    }
    if (pixelSize) {
        QCOMPARE(widget->font().family(), family);
        QCOMPARE(widget->font().pixelSize(), pixelSize);
        QVERIFY(widget->font().bold());
        QVERIFY(!widget->font().italic() && !widget->font().underline() &&
                !widget->font().strikeOut());
        // Times New Roman is there, or a font with its metrics.
        if (family == QLatin1String("Times New Roman")) {
            const QString resolved = QFontInfo(widget->font()).family();
            QVERIFY2(resolved == family || resolved == QLatin1String("Liberation Serif"),
                     qPrintable(resolved));
        }
    }
}

void TestForm1::labelsTakeTheDesktopHighlightColours()
{
    FormRig rig(false);
    auto *label = rig.form->findChild<QLabel *>(QStringLiteral("Label2"));
    const QImage before = label->grab().toImage();
    QVERIFY(near(before.pixelColor(2, 2), label->palette().color(QPalette::Highlight), 0));

    // A change of the desktop's colours reaches the labels.
    QPalette desktop = QApplication::palette();
    const QPalette saved = desktop;
    desktop.setColor(QPalette::Highlight, QColor(200, 30, 40));
    desktop.setColor(QPalette::HighlightedText, QColor(250, 250, 0));
    QApplication::setPalette(desktop);
    QCoreApplication::processEvents();
    const QImage after = label->grab().toImage();
    QApplication::setPalette(saved);
    QVERIFY2(near(after.pixelColor(2, 2), QColor(200, 30, 40), 0),
             qPrintable(describe(after.pixelColor(2, 2))));
    // Some of the text is drawn in the highlighted-text colour.
    bool textSeen = false;
    for (int y = 0; y < after.height() && !textSeen; ++y)
        for (int x = 0; x < after.width() && !textSeen; ++x)
            textSeen = near(after.pixelColor(x, y), QColor(250, 250, 0), 10);
    QVERIFY(textSeen);
}

void TestForm1::startsAsDesigned()
{
    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    QCOMPARE(ui.Text_DATE->text(), QStringLiteral("Text1"));
    QCOMPARE(ui.Text_TIME->text(), QStringLiteral("Text1"));
    QCOMPARE(ui.Text_SERIAL_IN->text(), QString());
    QCOMPARE(ui.txtJPG->text(), QStringLiteral("0"));
    QCOMPARE(form.instring(), QString());
    QCOMPARE(form.cycle().toggle(), qint16(0));
    // The lamps show the default fill colour until the program sets one.
    QCOMPARE(ui.LED_EXE->fillColor(), form.palette().color(QPalette::Base));
    QCOMPARE(ui.LED_LOOP->fillColor(), form.palette().color(QPalette::Base));

    // The design picture, stretched over the whole picture area.
    QImage design(QStringLiteral(":/veltrano/design-picture.jpg"));
    QCOMPARE(design.size(), QSize(500, 396));
    const QImage shown = ui.Image1->grab().toImage();
    QCOMPARE(shown.size(), QSize(953, 593));
    const QImage expected =
        design.scaled(953, 593, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (const QPoint p : {QPoint(5, 5), QPoint(476, 296), QPoint(947, 587), QPoint(100, 500)})
        QVERIFY2(near(shown.pixelColor(p), expected.pixelColor(p), 6),
                 qPrintable(describe(shown.pixelColor(p))));
}

void TestForm1::focusAndTabOrder()
{
    FormRig rig;
    QVERIFY(rig.load());
    QVERIFY(rig.showActive());
    const FormControls &ui = rig.ui;
    QCOMPARE(QApplication::focusWidget(), ui.Text_DATE);

    const QList<QWidget *> order{ui.Text_TIME, ui.Text_SERIAL_IN, ui.cmdJPG, ui.txtJPG,
                                 ui.Text_DATE};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

// Kiosk mode: whatever a visitor types, with the window active and wherever
// the focus went, changes no box.
void TestForm1::aKiosksKeyboardTypesIntoNoBox()
{
    FormRig rig;
    QVERIFY(rig.load());
    rig.form->setScalable(true);
    QVERIFY(rig.showActive());
    const FormControls &ui = rig.ui;
    const QString date = ui.Text_DATE->text();
    const QString echo = ui.Text_SERIAL_IN->text();
    const QString entry = ui.txtJPG->text();
    for (QWidget *target :
         {static_cast<QWidget *>(rig.form.get()), static_cast<QWidget *>(ui.Text_DATE),
          static_cast<QWidget *>(ui.Text_SERIAL_IN)}) {
        target->setFocus(); // as a tab or a click would, where it can
        QWidget *typedInto =
            QApplication::focusWidget() ? QApplication::focusWidget() : rig.form.get();
        QTest::keyClicks(typedInto, QStringLiteral("xyz"));
    }
    QCOMPARE(ui.Text_DATE->text(), date);
    QCOMPARE(ui.Text_SERIAL_IN->text(), echo);
    QVERIFY(!ui.Text_TIME->text().contains(QStringLiteral("xyz")));
    QCOMPARE(ui.txtJPG->text(), entry);
}

void TestForm1::enterAndEscapePressNoButton()
{
    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    QVERIFY(!ui.cmdJPG->isDefault());
    QVERIFY(!ui.cmdJPG->autoDefault());
    const QColor before = shownColour(ui);

    ui.txtJPG->setText(QStringLiteral("7"));
    for (QWidget *where : {static_cast<QWidget *>(ui.txtJPG), static_cast<QWidget *>(ui.cmdJPG),
                           static_cast<QWidget *>(ui.Text_DATE)}) {
        QTest::keyClick(where, Qt::Key_Return);
        QTest::keyClick(where, Qt::Key_Enter);
        QTest::keyClick(where, Qt::Key_Escape);
    }
    // Nothing was carried out: the command text is still the one at start.
    QCOMPARE(form.instring(), QString());
    QCOMPARE(ui.LED_EXE->fillColor(), form.palette().color(QPalette::Base));
    QCOMPARE(shownColour(ui), before);
}

void TestForm1::manualCommands_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("pictureOf"); // empty: the picture stays
    QTest::addColumn<QString>("sound");     // empty: no sound starts

    QTest::newRow("0") << "0"
                       << "0"
                       << "";
    QTest::newRow("7") << "7"
                       << "7"
                       << "";
    QTest::newRow("a shows A") << "a"
                               << "A"
                               << "";
    QTest::newRow("E shows C") << "E"
                               << "C"
                               << "";
    QTest::newRow("e shows C") << "e"
                               << "C"
                               << "";
    QTest::newRow("F shows D") << "F"
                               << "D"
                               << "";
    QTest::newRow("f shows D") << "f"
                               << "D"
                               << "";
    QTest::newRow("g plays G") << "g"
                               << ""
                               << "G.wav";
    QTest::newRow("Z plays Z") << "Z"
                               << ""
                               << "Z.wav";
    QTest::newRow("AB") << "AB"
                        << ""
                        << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow("space before") << " 7"
                                  << ""
                                  << "";
    QTest::newRow("10") << "10"
                        << ""
                        << "";
}

void TestForm1::manualCommands()
{
    QFETCH(QString, entry);
    QFETCH(QString, pictureOf);
    QFETCH(QString, sound);

    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    ui.sound->setCommand(QStringLiteral("Close"));
    const QColor before = shownColour(ui);
    const QColor lampBefore = ui.LED_EXE->fillColor();

    clickCommand(ui, entry);

    const bool matched = !pictureOf.isEmpty() || !sound.isEmpty();
    QCOMPARE(form.instring(), matched ? QStringLiteral(" ") : entry);
    QCOMPARE(ui.LED_EXE->fillColor(), matched ? QColor(0, 255, 0) : lampBefore);
    QCOMPARE(ui.Text_SERIAL_IN->text(), QString()); // a manual command is not echoed
    QCOMPARE(ui.txtJPG->text(), entry);
    if (!pictureOf.isEmpty())
        QVERIFY2(near(shownColour(ui), demoColour(pictureOf.at(0).toLatin1()), 14),
                 qPrintable(describe(shownColour(ui))));
    else
        QCOMPARE(shownColour(ui), before);
    if (!sound.isEmpty()) {
        QCOMPARE(ui.sound->mode(), WaveControl::Mode::Playing);
        QCOMPARE(ui.sound->fileName(), sound);
        QVERIFY(ui.MMCWave->statusText().contains(sound));
    } else {
        QCOMPARE(ui.sound->mode(), WaveControl::Mode::Closed);
    }
    QVERIFY(!rig.report.isVisible());
}

void TestForm1::picturesAreStretchedToFillTheArea_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("the design picture's 500x396") << QSize(500, 396);
    QTest::newRow("square") << QSize(300, 300);
    QTest::newRow("tall") << QSize(200, 900);
    QTest::newRow("large 4000x3000") << QSize(4000, 3000);
}

void TestForm1::picturesAreStretchedToFillTheArea()
{
    QFETCH(QSize, size);
    FormRig rig(false);
    // No opening sound here: reported, and the program goes on.
    QVERIFY(!rig.load());
    QVERIFY(!rig.end.ending());
    QVERIFY(rig.report.message().contains(QStringLiteral("open-vidureri.wav")));

    // Left half red, right half blue, a green line along the bottom row.
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < size.height(); ++y)
        for (int x = size.width() / 2; x < size.width(); ++x)
            picture.setPixelColor(x, y, Qt::blue);
    QVERIFY(picture.save(QStringLiteral("5.jpg"), "JPEG", 100));

    clickCommand(rig.ui, QStringLiteral("5"));
    const QImage shown = rig.ui.Image1->grab().toImage();
    QCOMPARE(shown.size(), QSize(953, 593));
    // Filled to every edge, halves at the box's halves: no margin, nothing kept
    // of the picture's proportions.
    QVERIFY(near(shown.pixelColor(0, 0), Qt::red, 40));
    QVERIFY(near(shown.pixelColor(0, 592), Qt::red, 40));
    QVERIFY(near(shown.pixelColor(952, 0), Qt::blue, 40));
    QVERIFY(near(shown.pixelColor(952, 592), Qt::blue, 40));
    QVERIFY(near(shown.pixelColor(470, 296), Qt::red, 40));
    QVERIFY(near(shown.pixelColor(483, 296), Qt::blue, 40));
}

void TestForm1::badPicturesAreReportedAndTheShowGoesOn_data()
{
    QTest::addColumn<QByteArray>("content"); // null: the file is missing
    QTest::addColumn<QString>("cause");
    QTest::newRow("missing") << QByteArray() << "file not found";
    QTest::newRow("empty") << QByteArray("") << "not a picture";
    QTest::newRow("corrupt") << QByteArray("\xff\xd8\xff\xe0 this is no JPEG")
                             << "cannot decode the picture data";
}

void TestForm1::badPicturesAreReportedAndTheShowGoesOn()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, cause);

    FormRig rig;
    QVERIFY(rig.load());
    QVERIFY(rig.showActive());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    QVERIFY(
        makeFileOfKind(QStringLiteral("3.jpg"), content.isNull() ? "missing" : "file", content));
    clickCommand(ui, QStringLiteral("1"));
    const QColor before = shownColour(ui);
    ui.txtJPG->setFocus();

    // Pressed without a mouse, so that the focus stays in the entry box.
    ui.txtJPG->setText(QStringLiteral("3"));
    ui.cmdJPG->click();
    // The steps before the failing one keep their effect; the picture stays.
    QCOMPARE(ui.LED_EXE->fillColor(), QColor(0, 255, 0));
    QCOMPARE(form.instring(), QStringLiteral(" "));
    QCOMPARE(shownColour(ui), before);
    QVERIFY(rig.report.isVisible());
    QVERIFY2(rig.report.message().contains(QStringLiteral("showing picture \"3.jpg\" from ")),
             qPrintable(rig.report.message()));
    QVERIFY2(rig.report.message().contains(cause), qPrintable(rig.report.message()));
    QVERIFY(rig.exits.isEmpty());
    // The operator keeps the keyboard.
    QTest::qWait(100);
    QCOMPARE(QApplication::focusWidget(), ui.txtJPG);
    QCOMPARE(QApplication::activeWindow(), &form);

    // The next command works, and the report leaves the exhibit's screen.
    clickCommand(ui, QStringLiteral("7"));
    QVERIFY(near(shownColour(ui), demoColour('7'), 14));
    QVERIFY(!rig.report.isVisible());
}

void TestForm1::badSoundIsReportedAndTheShowGoesOn()
{
    FormRig rig;
    QVERIFY(rig.load());
    const FormControls &ui = rig.ui;
    QVERIFY(makeFileOfKind(QStringLiteral("H.wav"), "missing"));
    clickCommand(ui, QStringLiteral("h"));
    QCOMPARE(ui.LED_EXE->fillColor(), QColor(0, 255, 0));
    QCOMPARE(ui.sound->mode(), WaveControl::Mode::Closed);
    QCOMPARE(ui.sound->fileName(), QStringLiteral("H.wav"));
    QVERIFY(rig.report.message().contains(QStringLiteral("playing sound \"H.wav\" from ")));
    QVERIFY(rig.exits.isEmpty());

    clickCommand(ui, QStringLiteral("i"));
    QCOMPARE(ui.sound->mode(), WaveControl::Mode::Playing);
}

// The colours a widget had each time it was painted.
class PaintLog : public QObject
{
public:
    explicit PaintLog(QWidget *watched, std::function<QColor()> colour)
        : m_colour(std::move(colour))
    {
        watched->installEventFilter(this);
    }
    QList<QColor> painted;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted << m_colour();
        return false;
    }

private:
    std::function<QColor()> m_colour;
};

void TestForm1::aControllerIsToldWhatHappened_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("told"); // a failure's cause as its start
    QTest::newRow("a picture, once painted") << "7" << QStringList{"shown 7.jpg after 1 paint"};
    QTest::newRow("a failing picture")
        << "3" << QStringList{"failed 3: showing picture \"3.jpg\" from "};
    QTest::newRow("a sound, to its end") << "G" << QStringList{"started G.wav", "ended G.wav"};
    QTest::newRow("a failing sound")
        << "h" << QStringList{"failed h: playing sound \"H.wav\" from "};
    QTest::newRow("not a command: nothing") << "hello" << QStringList{};
}

void TestForm1::aControllerIsToldWhatHappened()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, told);

    FormRig rig;
    QVERIFY(rig.load());
    QVERIFY(rig.showActive());
    const FormControls &ui = rig.ui;
    ui.sound->setCommand(QStringLiteral("Close"));
    QVERIFY(makeFileOfKind(QStringLiteral("3.jpg"), "missing", {}));
    QVERIFY(makeFileOfKind(QStringLiteral("H.wav"), "missing", {}));
    rig.form->repaint();
    QTest::qWait(50);
    PaintLog area(ui.Image1, [] { return QColor(); });
    QStringList heard;
    const Dispatcher *commands = &rig.form->commands();
    connect(commands, &Dispatcher::pictureShown, this, [&](const QString &file) {
        heard << QStringLiteral("shown %1 after %2 paint").arg(file).arg(area.painted.size());
    });
    connect(commands, &Dispatcher::soundStarted, this,
            [&](const QString &file) { heard << "started " + file; });
    connect(commands, &Dispatcher::soundEnded, this,
            [&](const QString &file) { heard << "ended " + file; });
    connect(commands, &Dispatcher::soundStopped, this,
            [&](const QString &file) { heard << "stopped " + file; });
    connect(commands, &Dispatcher::commandFailed, this,
            [&](const QString &text, const QString &cause) {
                heard << QStringLiteral("failed %1: %2").arg(text, cause);
                QCOMPARE(cause, rig.rule.lastFailure().message);
            });

    clickCommand(ui, entry);
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), told.size(), 5000);
    QTest::qWait(200);
    QCOMPARE(heard.size(), told.size());
    for (qsizetype i = 0; i < told.size(); ++i)
        QVERIFY2(heard[i].startsWith(told[i]), qPrintable(heard[i]));
    // The sound strip says it as the event does: a sound that played to
    // its end "ended".
    if (told.contains(QStringLiteral("ended G.wav")))
        QCOMPARE(ui.MMCWave->statusText(), QStringLiteral("\u266A G.wav \u2014 ended"));
}

void TestForm1::theCommandIsOnTheScreenWhenItsStepsEnd_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("picture");
    QTest::newRow("a picture") << "7" << true;
    QTest::newRow("a failing picture") << "3" << false;
    QTest::newRow("a sound") << "G" << false;
}

// The lamp's green (and the picture) are painted before the command's
// handler returns: the next cycle, which turns the lamp white, may come
// before the event loop would have painted them.
void TestForm1::theCommandIsOnTheScreenWhenItsStepsEnd()
{
    QFETCH(QString, entry);
    QFETCH(bool, picture);

    FormRig rig;
    QVERIFY(rig.load());
    QVERIFY(rig.showActive());
    const FormControls &ui = rig.ui;
    ui.sound->setCommand(QStringLiteral("Close"));
    QVERIFY(makeFileOfKind(QStringLiteral("3.jpg"), "missing", {}));
    clickCommand(ui, QStringLiteral("1"));
    // Whatever is still due to be painted (the window's first exposure, a
    // cycle's lamp) is painted now; from here no event is served.
    rig.form->repaint();
    PaintLog lamp(ui.LED_EXE, [&] { return ui.LED_EXE->fillColor(); });
    PaintLog area(ui.Image1, [] { return QColor(); });

    ui.txtJPG->setText(entry);
    ui.cmdJPG->click(); // returns when the handler has; no event is served after
    QCOMPARE(lamp.painted, QList<QColor>{QColor(0, 255, 0)});
    if (picture) {
        QCOMPARE(area.painted.size(), 1);
        QVERIFY(near(shownColour(ui), demoColour('7'), 14));
    } else {
        QVERIFY(area.painted.isEmpty());
    }
}

// With decoding ahead on, the memo holds many pictures before it lets any
// go: a picture never seen before must still find memory made ready for it
// (once a command is on the screen, for the next), not fault in 2.3 MB of
// new memory (550 pages, 6 ms here) while its command waits.
void TestForm1::aPictureNeverSeenFindsItsMemoryReady_data()
{
    QTest::addColumn<int>("pictureMemory"); // MiB, as the option
    QTest::newRow("decoding ahead on: room for every picture") << 80;
    QTest::newRow("off: the last few shown fill the memory") << 0;
}

void TestForm1::aPictureNeverSeenFindsItsMemoryReady()
{
    // The address sanitizer's allocator keeps freed memory aside and maps
    // new memory for each block: its page faults say nothing of the program's.
    if (!veltrano::test::memoryIsMeasurable)
        QSKIP("page faults mean nothing under the address sanitizer");
    QFETCH(int, pictureMemory);
    FormRig rig;
    rig.form->setPictureMemory(pictureMemory);
    QVERIFY(rig.load());
    QVERIFY(rig.showActive());
    QByteArray photo;
    {
        QBuffer buffer(&photo);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(detailedPicture({1920, 1080}).save(&buffer, "JPEG", 90));
    }
    // Of one size in bytes, each with a comment of its own.
    const QString keys = QStringLiteral("0123456789");
    for (const QChar key : keys) {
        const QByteArray name = QString(key).toLatin1() + ".jpg";
        const QByteArray comment = QByteArray("\xff\xfe\x00\x07", 4) + name;
        QVERIFY(writeFile(rig.folder.filePath(QString::fromLatin1(name)),
                          photo.left(2) + comment + photo.mid(2)));
    }
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    // The first: reading takes memory too. Then each new picture in turn,
    // while the memo lets none go, or lets the oldest go each time.
    clickCommand(rig.ui, keys.left(1));
    QTest::qWait(20);
    for (const QChar key : keys.mid(1)) {
        const long before = faults();
        clickCommand(rig.ui, key);
        const long taken = faults() - before;
        // A picture's memory new to the process is 552 faults; on a busy
        // machine the file's 0.7 MB may still be with the last command's
        // helper (of the lowest priority), and is read into new memory.
        QVERIFY2(taken < 300, qPrintable(QStringLiteral("%1: %2").arg(key).arg(taken)));
        QTest::qWait(20); // the window's event loop goes on between commands
    }
    QCOMPARE(rig.ui.Image1->shownPixelSize(), QSize(953, 593));
}

void TestForm1::aPictureLeavesAPlayingSoundAlone()
{
    FormRig rig;
    QVERIFY(demo::writeSound(rig.folder.filePath(QStringLiteral("K.wav")), demo::tone({700}, 1.5)));
    QVERIFY(rig.load());
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    clickCommand(rig.ui, QStringLiteral("K"));
    QTest::qWait(300);
    clickCommand(rig.ui, QStringLiteral("8"));
    QCOMPARE(rig.ui.sound->mode(), WaveControl::Mode::Playing);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ui.sound->mode(), WaveControl::Mode::Open, 4000);
    QTest::qWait(200);
    const auto sounds = heardSounds(recorder.stop());
    QCOMPARE(sounds.size(), std::size_t(1));
    QVERIFY2(std::abs(sounds[0].seconds - 1.5) < 0.03,
             qPrintable(QString::number(sounds[0].seconds)));
    QVERIFY(std::abs(sounds[0].hz - 700) < 20);
}

void TestForm1::loadOpensThePortAndPlaysTheOpeningSound()
{
    FormRig rig;
    MonitorRecorder recorder;
    QVERIFY(recorder.start());
    QVERIFY(rig.load());
    QVERIFY(rig.ui.Comm1->portOpen());
    QCOMPARE(rig.ui.sound->fileName(), QStringLiteral("open-vidureri.wav"));
    QCOMPARE(rig.ui.sound->mode(), WaveControl::Mode::Playing);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ui.sound->mode(), WaveControl::Mode::Open, 4000);
    QTest::qWait(200);
    const auto samples = recorder.stop();
    const auto sounds = heardSounds(samples);
    QCOMPARE(sounds.size(), std::size_t(1));
    QVERIFY(std::abs(sounds[0].seconds - demo::openingSeconds) < 0.03);
    const double start = sounds[0].startSeconds;
    QVERIFY(std::abs(hzBetween(samples, start + 0.05, start + 0.35) - demo::openingHz[0]) < 15);
    QVERIFY(std::abs(hzBetween(samples, start + 0.45, start + 0.75) - demo::openingHz[1]) < 15);
    // Nothing was carried out, nothing shown of a cycle.
    QCOMPARE(rig.ui.Text_DATE->text(), QStringLiteral("Text1"));
}

void TestForm1::aMissingOpeningSoundIsReportedNotFatal()
{
    FormRig rig(false);
    QVERIFY(!rig.load());
    QVERIFY(rig.ui.Comm1->portOpen());
    QVERIFY(!rig.end.ending());
    QVERIFY(rig.report.isVisible());
    QVERIFY(rig.report.message().contains(QStringLiteral("\"open-vidureri.wav\"")));
    // It is no command that failed: the report says what did.
    QCOMPARE(rig.report.windowTitle(),
             QStringLiteral("Veltrano: the opening sound could not be played"));
}

void TestForm1::anUnopenablePortEndsTheProgram()
{
    FormRig rig;
    Form1 form(rig.rule, rig.end, [](int) { return QStringLiteral("/dev/null"); });
    const FormControls ui(form);
    ui.Timer1->stop();
    // What the report says, read while it shows.
    QString said;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget *shown : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(shown); box && box->isVisible())
                said = box->text();
    });
    look.start();
    QVERIFY(!rig.rule.run([&] { form.Form_Load(); }));
    // The fatal report closed by itself, and said it would; the program ends
    // with status 1, and no handler runs any more.
    QVERIFY2(said.startsWith(QStringLiteral("Veltrano stops because of this failure:")),
             qPrintable(said));
    QVERIFY2(said.endsWith(QStringLiteral("(This message closes by itself after 1 s.)")),
             qPrintable(said));
    QCOMPARE(rig.exits, QList<int>{1});
    QVERIFY(rig.end.ending());
    QVERIFY(!ui.Comm1->portOpen());
    QCOMPARE(ui.sound->mode(), WaveControl::Mode::Closed);
    bool ran = false;
    QVERIFY(!rig.rule.run([&] { ran = true; }));
    QVERIFY(!ran);
}

void TestForm1::aClickDuringTheWaitIsServedAtOnce()
{
    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    ui.Timer1->start();
    // Everything from here happens inside the cycles' waits, step by step; the
    // last step closes the window, which ends the wait.
    QStringList seen;
    auto note = [&](const QString &what) { seen << what; };
    QTimer poll;
    QTimer::singleShot(400, [&] {
        note(QStringLiteral("waiting %1").arg(form.cycle().running()));
        clickCommand(ui, QStringLiteral("A"));
        note(QStringLiteral("exe %1").arg(ui.LED_EXE->fillColor().name()));
        note(QStringLiteral("A shown %1").arg(near(shownColour(ui), demoColour('A'), 14)));
    });
    QTimer::singleShot(700, [&] {
        note(QStringLiteral("waiting %1").arg(form.cycle().running()));
        note(QStringLiteral("exe %1").arg(ui.LED_EXE->fillColor().name()));
        rig.pty.send("5");
        poll.start(20);
    });
    // Once the 5 has been echoed and the next cycle has begun, however long
    // a busy machine takes for that.
    connect(&poll, &QTimer::timeout, [&] {
        if (ui.Text_SERIAL_IN->text() != QLatin1String("5") || !form.cycle().running())
            return;
        poll.stop();
        note(QStringLiteral("exe %1").arg(ui.LED_EXE->fillColor().name()));
        note(QStringLiteral("5 shown %1").arg(near(shownColour(ui), demoColour('5'), 14)));
        note(QStringLiteral("Instring [%1]").arg(form.instring()));
        note(QStringLiteral("date written %1").arg(ui.Text_DATE->text() != QLatin1String("Text1")));
        form.close();
    });
    QTRY_COMPARE_WITH_TIMEOUT(rig.exits, QList<int>{0}, 10000);
    QCOMPARE(seen, (QStringList{"waiting 1", "exe #00ff00", "A shown 1", "waiting 1", "exe #00ff00",
                                "exe #ffffff", "5 shown 1", "Instring [ ]", "date written 1"}));
}

void TestForm1::closingDuringTheWaitEndsAtOnce()
{
    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    form.show();
    ui.Timer1->start();
    bool closedInsideTheWait = false;
    QTimer::singleShot(400, [&] {
        closedInsideTheWait = form.cycle().running();
        rig.pty.send("7");
        QTest::qSleep(20);
        form.close();
    });
    QTRY_COMPARE_WITH_TIMEOUT(rig.exits, QList<int>{0}, 3000);
    QVERIFY(closedInsideTheWait);
    QVERIFY(!form.cycle().running());
    QVERIFY(!ui.Comm1->portOpen());
    // The cycle never resumed: the 7 was neither echoed nor shown.
    QCOMPARE(ui.Text_SERIAL_IN->text(), QString());
    QVERIFY(!near(shownColour(ui), demoColour('7'), 14));
    QVERIFY(!form.isVisible());
}

// Records the ticks of a timer as they are delivered, before any handler runs.
class TickRecorder : public QObject
{
public:
    TickRecorder(QTimer &timer, std::function<void()> onTick) : m_onTick(std::move(onTick))
    {
        timer.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            m_onTick();
        return false;
    }

private:
    std::function<void()> m_onTick;
};

void TestForm1::theTimerRestsWhileACycleWaits()
{
    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    // A long beat, so that on the beat and half a beat off are far apart even
    // on a busy machine; the cycle keeps whatever beat its timer has.
    const qint64 interval = 400;
    ui.Timer1->setInterval(int(interval));
    QElapsedTimer clock;
    QList<qint64> ticks;
    int ticksDuringAWait = 0;
    const TickRecorder recorder(*ui.Timer1, [&] {
        ticks << clock.elapsed();
        ticksDuringAWait += form.cycle().running();
    });
    bool restingInTheWait = false;
    // Half a beat after the first tick.
    QTimer::singleShot(int(interval * 3 / 2), [&] {
        restingInTheWait = form.cycle().running() && !ui.Timer1->isActive();
        // No command: the cycle ends as soon as it has read it.
        rig.pty.send("x");
    });
    QTimer::singleShot(int(interval * 4), [&] { form.close(); });
    // Without the coarse timer's slack, the beat can be seen to the millisecond.
    ui.Timer1->setTimerType(Qt::PreciseTimer);
    ui.Timer1->start();
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.exits, QList<int>{0}, 10000);

    QVERIFY(restingInTheWait);
    QCOMPARE(ticksDuringAWait, 0);
    // The first cycle waited from the first tick to the x; the second began on
    // the timer's beat, not a whole beat after the first ended (half a beat
    // off), and waited until the close. The beat came back: no third tick.
    QCOMPARE(ticks.size(), 2);
    QCOMPARE(ui.Timer1->interval(), int(interval));
    const qint64 phase = (ticks[1] - ticks[0]) % interval;
    QVERIFY2(phase < interval / 4 || phase > interval * 3 / 4, qPrintable(QString::number(phase)));
}

void TestForm1::reportTexts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("made"); // missing, folder, text
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("message"); // %1: the media folder

    QTest::newRow("a missing picture")
        << "3.jpg"
        << "missing"
        << "3"
        << "showing picture \"3.jpg\" from %1: file not found in %1: check its name (upper and "
           "lower case count) or copy it there";
    QTest::newRow("a folder as a picture")
        << "3.jpg"
        << "folder"
        << "3"
        << "showing picture \"3.jpg\" from %1: is a folder, not a file";
    QTest::newRow("text as a picture")
        << "3.jpg"
        << "text"
        << "3"
        << "showing picture \"3.jpg\" from %1: not a picture Veltrano can read (";
    QTest::newRow("a missing sound")
        << "H.wav"
        << "missing"
        << "h"
        << "playing sound \"H.wav\" from %1: file not found in %1: check its name";
    QTest::newRow("text as a sound")
        << "H.wav"
        << "text"
        << "h"
        << "playing sound \"H.wav\" from %1: not a sound file Veltrano can read (";
}

void TestForm1::reportTexts()
{
    QFETCH(QString, file);
    QFETCH(QString, made);
    QFETCH(QString, command);
    QFETCH(QString, message);

    FormRig rig;
    QVERIFY(rig.load());
    const QString folder = rig.form->commands().media().path();
    QVERIFY(makeFileOfKind(folder + QLatin1Char('/') + file,
                           made == "text" ? QStringLiteral("file") : made,
                           "this is no media file\n"));
    clickCommand(rig.ui, command);
    QCOMPARE(rig.report.heading(), QStringLiteral("A command could not be carried out:"));
    QVERIFY2(rig.report.message().contains(message.arg(folder)), qPrintable(rig.report.message()));
    // One line for the journal, the same words.
    QVERIFY(!rig.report.message().section(QStringLiteral("\n\n"), 1).contains(QLatin1Char('\n')));
}

void TestForm1::theClockFitsItsBoxInEveryLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("hour");
    for (const char *name : {"en_US", "de_DE", "ko_KR", "ar_EG", "ta_IN", "ml_IN", "fr_CA"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, 10:49:41").arg(QLatin1String(name))))
            << QString::fromLatin1(name) << 10;
        QTest::newRow(qPrintable(QStringLiteral("%1, 22:49:41").arg(QLatin1String(name))))
            << QString::fromLatin1(name) << 22;
    }
}

void TestForm1::theClockFitsItsBoxInEveryLocale()
{
    QFETCH(QString, locale);
    QFETCH(int, hour);

    const QLocale here(locale);
    const QString format = clockFormat(here);
    const QString time = here.toString(QTime(hour, 49, 41), format);
    const QString date = here.toString(QDate(2026, 12, 25), QLocale::ShortFormat);
    // Hours, minutes and seconds, in the locale's digits; no time zone.
    const bool twelveHour = format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
    for (int part : {twelveHour && hour > 12 ? hour - 12 : hour, 49, 41})
        QVERIFY2(time.contains(here.toString(part)), qPrintable(time));
    QVERIFY2(!format.contains(QLatin1Char('t')), qPrintable(format));

    FormRig rig(false);
    CycleWindow &window = *rig.form;
    window.setTimeText(time);
    window.setDateText(date);
    for (QLineEdit *box : {rig.ui.Text_TIME, rig.ui.Text_DATE}) {
        const int frame = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, box);
        const int width = QFontMetrics(box->font()).horizontalAdvance(box->text());
        QVERIFY2(width <= box->width() - 2 * (frame + 2),
                 qPrintable(QStringLiteral("\"%1\" is %2 px wide in a box of %3")
                                .arg(box->text())
                                .arg(width)
                                .arg(box->width())));
        // Shrunk only as far as needed, and still readable.
        QVERIFY2(box->font().pixelSize() >= 10,
                 qPrintable(QString::number(box->font().pixelSize())));
    }
}

void TestForm1::kioskScalesTheWholeDesign_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QRect>("pictureArea");

    // 1016 x 734 scaled by the smaller ratio and centred, so the other way
    // has bars: margin + the area's design place, both edges scaled.
    QTest::newRow("1920x1080: bars left and right")
        << QSize(1920, 1080) << QRect(212 + 59, 106, 1402, 872);
    QTest::newRow("1280x1024: bars above and below")
        << QSize(1280, 1024) << QRect(50, 49 + 91, 1201, 747);
    QTest::newRow("design size") << QSize(1016, 734) << QRect(40, 72, 953, 593);
    QTest::newRow("smaller than the design") << QSize(800, 600) << QRect(31, 11 + 57, 751, 467);
}

void TestForm1::kioskScalesTheWholeDesign()
{
    QFETCH(QSize, screen);
    QFETCH(QRect, pictureArea);

    FormRig rig(false);
    Form1 &form = *rig.form;
    const FormControls &ui = rig.ui;
    form.setScalable(true);
    form.show();
    form.resize(screen);
    QTRY_COMPARE(form.size(), screen);
    const double scale = qMin(screen.width() / 1016.0, screen.height() / 734.0);
    QCOMPARE(form.designScale(), scale);
    QCOMPARE(ui.Image1->geometry(), pictureArea);
    // Pictures are made for the area's own pixels, not the design's.
    QCOMPARE(ui.Image1->shownPixelSize(), pictureArea.size() * form.devicePixelRatio());

    // What lines up or meets in the design still does.
    auto at = [&](const char *name) { return form.findChild<QWidget *>(name)->geometry(); };
    QCOMPARE(at("Label2").left(), at("Label3").left());
    QCOMPARE(at("LED_EXE").right(), at("LED_LOOP").right());
    QCOMPARE(at("txtJPG").left(), at("cmdJPG").left());
    QCOMPARE(at("Label1").left(), pictureArea.left());
    QCOMPARE(at("Text_DATE").left(), pictureArea.left());
    QCOMPARE(at("Label1").top(), at("Label4").top());
    QCOMPARE(at("Text_DATE").top(), at("Text_TIME").top());
    // Every control stays inside the window, and the design fills one way.
    const QRect design(at("Label1").topLeft(), at("Text_TIME").bottomRight());
    for (QWidget *child : form.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        QVERIFY2(form.rect().contains(child->geometry()), qPrintable(child->objectName()));
    QVERIFY(design.left() > 0 && design.top() > 0);

    // The text grows with the boxes.
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("Label1"))->font().pixelSize(),
             qRound(48 * scale));
    CycleWindow &window = form;
    window.setTimeText(QStringLiteral("12:34:56"));
    QCOMPARE(ui.Text_TIME->font().pixelSize(), qRound(32 * scale));

    // Back to the fixed window: everything where the design has it.
    form.setScalable(false);
    QCOMPARE(form.size(), QSize(1016, 734));
    QCOMPARE(ui.Image1->geometry(), QRect(40, 72, 953, 593));
    QCOMPARE(form.findChild<QLabel *>(QStringLiteral("Label1"))->font().pixelSize(), 48);
}

void TestForm1::inKioskModeReportsShowInsideTheWindow()
{
    FormRig rig;
    QVERIFY(rig.load());
    Form1 &form = *rig.form;
    form.setScalable(true);
    form.show();
    form.resize(1280, 1024);
    QTRY_COMPARE(form.size(), QSize(1280, 1024));
    rig.reports.showInside(&form, form.pictureArea());
    QVERIFY(makeFileOfKind(QStringLiteral("5.jpg"), "missing"));

    clickCommand(rig.ui, QStringLiteral("5"));
    FailureReport *panel = rig.reports.panel();
    QVERIFY(panel && panel->isVisible());
    QVERIFY(!rig.report.isVisible());
    QCOMPARE(panel->parentWidget(), &form);
    QCOMPARE(panel->heading(), QStringLiteral("A command could not be carried out:"));
    QVERIFY2(panel->message().contains(QStringLiteral("showing picture \"5.jpg\"")),
             qPrintable(panel->message()));
    // In the picture area's bottom right corner, whole, and over no other
    // control: the operator still reads the clock, the lamps, the sound strip.
    const auto coversOnlyThePicture = [&] {
        if (!rig.ui.Image1->geometry().contains(panel->geometry()))
            return false;
        const QList<QWidget *> controls =
            form.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        return std::ranges::none_of(controls, [&](const QWidget *control) {
            return control != panel && control != rig.ui.Image1 && control->isVisible() &&
                   control->geometry().intersects(panel->geometry());
        });
    };
    QVERIFY(coversOnlyThePicture());
    QCOMPARE(panel->geometry().right(), rig.ui.Image1->geometry().right() - 16);
    QCOMPARE(panel->geometry().bottom(), rig.ui.Image1->geometry().bottom() - 16);
    // It keeps its place when the window changes its size.
    form.resize(1920, 1080);
    QTRY_COMPARE(panel->geometry().bottom(), rig.ui.Image1->geometry().bottom() - 16);
    QVERIFY(coversOnlyThePicture());
    // And at the design size, as a window that is a host of its own.
    form.setScalable(false);
    QTRY_COMPARE(panel->geometry().bottom(), rig.ui.Image1->geometry().bottom() - 16);
    QVERIFY(coversOnlyThePicture());

    clickCommand(rig.ui, QStringLiteral("7"));
    QVERIFY(!panel->isVisible());
}

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
