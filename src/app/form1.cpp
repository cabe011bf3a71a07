#include "form1.h"

#include "commands/commandtable.h"
#include "common/programend.h"
#include "common/reportlog.h"
#include "design.h"
#include "failurerule.h"
#include "hours/showhours.h"
#include "sound/wavecontrol.h"
#include "widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace veltrano
{

namespace
{

// The design's timer: its name and its interval, set before anything reads it.
QTimer *designTimer(QObject *parent)
{
    auto *timer = new QTimer(parent);
    timer->setObjectName(QStringLiteral("Timer1"));
    timer->setInterval(design::timerIntervalMs);
    return timer;
}

QFont designFont(const design::Font &font, double scale)
{
    QFont qfont(QString::fromLatin1(font.family));
    // Sized in pixels at the design's 96 dots per inch, so that the text fits
    // the boxes whatever resolution the screen reports.
    qfont.setPixelSize(qMax(1, qRound(font.points * 96.0 / 72.0 * scale)));
    qfont.setBold(true);
    return qfont;
}

int scaled(int twips, double scale)
{
    return qRound(twips * scale / design::twipsPerPixel);
}

QWidget *createControl(const design::Control &control, QWidget *parent)
{
    const QString text = QString::fromLatin1(control.text ? control.text : "");
    QWidget *widget = nullptr;
    switch (control.kind) {
    case design::Label: {
        auto *label = new QLabel(text, parent);
        label->setAlignment(Qt::AlignCenter);
        // The desktop's colours for selected items, followed when they change.
        label->setBackgroundRole(QPalette::Highlight);
        label->setForegroundRole(QPalette::HighlightedText);
        label->setAutoFillBackground(true);
        widget = label;
        break;
    }
    case design::TextBox: {
        auto *box = new QLineEdit(text, parent);
        box->setAlignment(Qt::AlignCenter);
        widget = box;
        break;
    }
    case design::Button: {
        auto *button = new QPushButton(text, parent);
        // Enter and Escape press no button.
        button->setAutoDefault(false);
        button->setDefault(false);
        widget = button;
        break;
    }
    case design::Lamp:
        widget = new Lamp(parent);
        break;
    case design::PictureBox:
        widget = new PictureBox(parent);
        break;
    case design::MediaStrip:
        widget = new MediaStrip(parent);
        break;
    }
    widget->setObjectName(QString::fromLatin1(control.name));
    return widget;
}

} // namespace

Form1::Form1(FailureRule &rule, ProgramEnd &end, SerialLink::DeviceResolver resolver,
             MediaFolder mediaFolder, QWidget *parent)
    : QWidget(parent), m_rule(rule), m_end(end), Timer1(designTimer(this)),
      Comm1(new SerialLink(std::move(resolver), this)),
      m_commands(*this, *this, std::move(mediaFolder), this), m_cycle(*this, *Comm1, end, Timer1)
{
    m_cycle.setInbox(&m_inbox);
    // The cycle's later steps are handlers too, under the failure rule.
    m_cycle.setRunner([this](const std::function<void()> &step) { runHandler(step); });
    // So are the show's steps that no command brings.
    m_commands.setRunner([this](const std::function<void()> &step) { runHandler(step); });
    m_cycle.setHoldBack([this](const ArrivedText &text) { return m_commands.heldBack(text); });
    build();
    connect(Timer1, &QTimer::timeout, this, [this] { runHandler([this] { Timer1_Timer(); }); });
    connect(cmdJPG, &QPushButton::clicked, this,
            [this] { runHandler([this] { cmdJPG_Click(); }); });
    connect(Image1, &PictureBox::painted, &m_commands, &Dispatcher::picturePainted);
    connect(
        Comm1, &SerialLink::deviceAwaited, this,
        [this](const QString &step, const QString &cause) { m_rule.deviceAwaited(step, cause); });
    connect(Comm1, &SerialLink::deviceBack, this,
            [this](const QString &what, bool again) { m_rule.deviceBack(what, again); });
    // A program that is ending (its last report showing for seconds) has no
    // more use for pictures decoded ahead.
    m_end.whenEnding(this, [this] { m_commands.stage().stopDecodingAhead(); });
    Timer1->start();
}

Form1::~Form1()
{
    Timer1->stop();
}

// Through the failure rule.
void Form1::runHandler(const std::function<void()> &handler)
{
    m_rule.run(handler);
}

void Form1::build()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromLatin1(design::caption));
    setFixedSize(design::pixels(design::clientWidth), design::pixels(design::clientHeight));

    std::vector<std::pair<int, QWidget *>> tabOrder;
    for (const design::Control &control : design::controls) {
        QWidget *widget = createControl(control, this);
        m_controls.emplace_back(&control, widget);
        if (control.tabIndex != design::noTab && widget->focusPolicy() != Qt::NoFocus)
            tabOrder.emplace_back(control.tabIndex, widget);
    }
    std::ranges::sort(tabOrder, {}, &std::pair<int, QWidget *>::first);
    for (std::size_t i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);

    Text_SERIAL_IN = findChild<QLineEdit *>(QStringLiteral("Text_SERIAL_IN"));
    Text_DATE = findChild<QLineEdit *>(QStringLiteral("Text_DATE"));
    Text_TIME = findChild<QLineEdit *>(QStringLiteral("Text_TIME"));
    txtJPG = findChild<QLineEdit *>(QStringLiteral("txtJPG"));
    cmdJPG = findChild<QPushButton *>(QStringLiteral("cmdJPG"));
    LED_EXE = findChild<Lamp *>(QStringLiteral("LED_EXE"));
    LED_LOOP = findChild<Lamp *>(QStringLiteral("LED_LOOP"));
    Image1 = findChild<PictureBox *>(QStringLiteral("Image1"));
    MMCWave = findChild<MediaStrip *>(QStringLiteral("MMCWave"));
    MMCWave->display(m_commands.sound());
    Comm1->setObjectName(QStringLiteral("Comm1"));

    // The clock's boxes are the program's to write, never a visitor's.
    Text_DATE->setReadOnly(true);
    Text_TIME->setReadOnly(true);

    layOut(1.0);
    Image1->setPicture(QImage(QString::fromLatin1(design::designPicture)));
    Text_DATE->setFocus();
}

// Every control at its design place times the scale, measured from the
// centred design area, so that nothing moves relative to the rest; its font
// grows with it.
void Form1::layOut(double scale)
{
    m_scale = scale;
    const QSize area(scaled(design::clientWidth, scale), scaled(design::clientHeight, scale));
    const QPoint origin((width() - area.width()) / 2, (height() - area.height()) / 2);
    const QPoint at = m_scalable ? origin : QPoint();
    for (const auto &[control, widget] : m_controls) {
        // Both edges rounded from the design, so that controls that meet or
        // line up in the design still do.
        const QPoint topLeft(scaled(control->left, scale), scaled(control->top, scale));
        const QPoint end(scaled(control->left + control->width, scale),
                         scaled(control->top + control->height, scale));
        widget->setGeometry(QRect(at + topLeft, at + end - QPoint(1, 1)));
        if (control->font.family) {
            widget->setFont(designFont(control->font, scale));
        } else {
            QFont font = QWidget::font();
            font.setPointSizeF(font.pointSizeF() * scale);
            widget->setFont(scale == 1.0 ? QFont() : font);
        }
    }
    fitFont(Text_DATE, Text_DATE->text());
    fitFont(Text_TIME, Text_TIME->text());
}

void Form1::setPictureMemory(qint64 mib)
{
    m_commands.setPictureMemory(mib);
    if (isVisible())
        m_commands.stage().decodeAhead(Image1->shownPixelSize());
}

// The pictures are decoded ahead once the window shows, at the size they are
// shown at (the opening sound has started by then).
void Form1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QTimer::singleShot(0, this,
                       [this] { m_commands.stage().decodeAhead(Image1->shownPixelSize()); });
}

QWidget *Form1::pictureArea() const
{
    return Image1;
}

QString Form1::serialDevice() const
{
    return Comm1->device();
}

QString Form1::serialState() const
{
    return Comm1->portOpen()   ? QStringLiteral("open")
           : Comm1->awaiting() ? QStringLiteral("waited for")
                               : QStringLiteral("closed");
}

void Form1::setReconnect(bool reconnect, bool advise)
{
    Comm1->setReconnect(reconnect);
    Comm1->setAdviseReconnect(advise);
}

void Form1::setScalable(bool scalable)
{
    m_scalable = scalable;
    // A kiosk's keyboard (a visitor's, a keypad's) types into no box: the
    // echo box is read only, the entry box takes the focus only when
    // clicked, and no box has it at first.
    Text_SERIAL_IN->setReadOnly(scalable);
    txtJPG->setFocusPolicy(scalable ? Qt::ClickFocus : Qt::StrongFocus);
    if (scalable && focusWidget())
        focusWidget()->clearFocus();
    if (scalable) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        setFixedSize(design::pixels(design::clientWidth), design::pixels(design::clientHeight));
    }
    layOut(scalable ? fittingScale() : 1.0);
}

// The largest scale at which the whole design fits the window.
double Form1::fittingScale() const
{
    return qMin(double(width()) * design::twipsPerPixel / design::clientWidth,
                double(height()) * design::twipsPerPixel / design::clientHeight);
}

void Form1::setShowHours(const ShowHours *hours)
{
    m_commands.setShowHours(hours);
    connect(hours, &ShowHours::openChanged, this, &Form1::showOpen);
    showOpen(hours->open());
}

void Form1::setKeys(bool on, std::chrono::milliseconds hold)
{
    if (on == m_keys.has_value())
        return;
    if (on) {
        m_keys.emplace(hold);
        // Whichever of the window's widgets has the focus, the key is seen first.
        qApp->installEventFilter(this);
    } else {
        m_keys.reset();
        qApp->removeEventFilter(this);
    }
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_keys || event->type() != QEvent::KeyPress)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (!widget || widget->window() != this || key->text().isEmpty() || !lookupCommand(key->text()))
        return false;
    // Taken either way: a command key held down or pressed again within the
    // hold types nothing into a box either.
    const auto now = PressHold::Clock::now();
    if (!key->isAutoRepeat() && m_keys->press(key->text(), now))
        m_inbox.put({key->text(), now, {}, Source::Keys});
    return true;
}

void Form1::setSoundOutput(const QString &device, int volumePercent)
{
    m_commands.setSoundOutput(device, volumePercent);
}

void Form1::showOpen(bool open)
{
    // At each opening the show begins at its attract, once the program has
    // started (Form_Load begins it at the start).
    if (open && m_loaded)
        m_commands.startShow();
    else if (!open)
        m_commands.closeShow();
    if (open) {
        delete std::exchange(m_closedCover, nullptr);
        return;
    }
    if (m_closedCover)
        return;
    m_closedCover = new QWidget(this);
    m_closedCover->setObjectName(QStringLiteral("closedCover"));
    QPalette black = m_closedCover->palette();
    black.setColor(QPalette::Window, Qt::black);
    m_closedCover->setPalette(black);
    m_closedCover->setAutoFillBackground(true);
    m_closedCover->setGeometry(rect());
    m_closedCover->show();
    m_closedCover->raise();
}

void Form1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_closedCover)
        m_closedCover->setGeometry(rect());
    if (m_scalable)
        layOut(fittingScale());
    // A kiosk's picture area has its own size: decoded ahead for that.
    if (isVisible())
        m_commands.stage().decodeAhead(Image1->shownPixelSize());
}

void Form1::Form_Load()
{
    Comm1->setCommPort(1);
    Comm1->setSettings(QStringLiteral("9600,N,8,1"));
    Comm1->setInputLen(0);
    Comm1->setPortOpen(true);
    m_loaded = true;
    if (!m_commands.open())
        return;
    // The show's attract once the opening sound has begun, or failed to.
    QTimer::singleShot(0, &m_commands, &Dispatcher::startShow);
    PlayWave(QString::fromLatin1(openingSound));
}

void Form1::Form_Unload()
{
    Comm1->setPortOpen(false);
    m_end.end(0);
}

void Form1::Timer1_Timer()
{
    m_cycle.run();
}

void Form1::cmdJPG_Click()
{
    const ArrivedText typed{txtJPG->text(), ArrivedText::Clock::now(), {}, Source::Manual};
    if (const QString held = m_commands.heldBack(typed); !held.isEmpty()) {
        logLine(QStringLiteral("%1: \"%2\" is not carried out").arg(held, typed.text));
        return;
    }
    if (const CommandOutcome outcome = DispatchCommand(typed); outcome.failure)
        failed(typed, outcome);
}

// The text becomes the command text, and " " once it is a command.
CommandOutcome Form1::DispatchCommand(const ArrivedText &arrived)
{
    Instring = arrived.text;
    CommandOutcome outcome = m_commands.dispatch(arrived);
    if (outcome.kind != CommandKind::None)
        Instring = QStringLiteral(" ");
    return outcome;
}

void Form1::failed(const ArrivedText &arrived, const CommandOutcome &outcome)
{
    m_commands.failed(arrived, outcome);
}

void Form1::PlayWave(const QString &fileName)
{
    m_commands.PlayWave(fileName);
}

QSize Form1::pictureSize() const
{
    return Image1->shownPixelSize();
}

void Form1::showPicture(const QImage &picture)
{
    Image1->setPicture(picture);
}

QImage Form1::shownPicture() const
{
    return Image1->shownPicture();
}

// The screen's refresh rate, as the display server says it (60 Hz where it
// says none).
std::chrono::microseconds Form1::frameInterval() const
{
    const QScreen *shownOn = screen();
    const double hertz = shownOn && shownOn->refreshRate() > 1 ? shownOn->refreshRate() : 60.0;
    return std::chrono::microseconds(std::llround(1e6 / hertz));
}

void Form1::commandBegun()
{
    LED_EXE->setFillColor(colours::green);
}

// One paint, as every paint of the window waits for the last one to have
// reached the X server.
void Form1::paintNow()
{
    QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
}

void Form1::carriedOut()
{
    m_rule.commandCarriedOut();
}

QString Form1::takeFailure(const StepFailure &failure)
{
    m_rule.take(failure);
    return m_rule.lastFailure().message;
}

void Form1::noted(const QString &step, const QString &cause)
{
    m_rule.note(step, cause);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The close is never refused; a failing close of the port is reported as
    // any failure is.
    m_rule.run([this] { Form_Unload(); });
    event->accept();
}

void Form1::setExecuteLamp(BgrColour colour)
{
    LED_EXE->setFillColor(colour);
}

void Form1::setLoopLamp(BgrColour colour)
{
    LED_LOOP->setFillColor(colour);
}

void Form1::setDateText(const QString &text)
{
    fitFont(Text_DATE, text);
    Text_DATE->setText(text);
}

void Form1::setTimeText(const QString &text)
{
    fitFont(Text_TIME, text);
    Text_TIME->setText(text);
}

// The design's font, or a smaller one where the text would not fit the box
// (a locale's long day-period words, say).
void Form1::fitFont(QLineEdit *box, const QString &text) const
{
    QFont font = designFont(design::clock, m_scale);
    // Inside the frame, and the box's own two pixels each side.
    const int frame = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, box);
    const int room = box->width() - 2 * (frame + 2);
    while (font.pixelSize() > 8 && QFontMetrics(font).horizontalAdvance(text) > room)
        font.setPixelSize(font.pixelSize() - 1);
    if (font != box->font())
        box->setFont(font);
}

void Form1::setEchoText(const QString &text)
{
    Text_SERIAL_IN->setText(text);
}

void Form1::clearCommandText()
{
    Instring = QStringLiteral(" ");
}

} // namespace veltrano
