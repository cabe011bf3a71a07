#include "form1.h"

#include "commands/pictureloader.h"
#include "common/programend.h"
#include "design.h"
#include "failurerule.h"
#include "widgets.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <vector>

namespace veltrano
{

namespace
{

// Ticks that fall due while a cycle waits would only wake the wait to be
// ignored. The timer rests meanwhile and then takes up its beat where it
// would have been, so the next cycle starts when it would have anyway.
class TimerRest
{
public:
    TimerRest(QTimer &timer, const ProgramEnd &end)
        : m_timer(timer), m_end(end), m_firstTickIn(timer.remainingTime())
    {
        m_resting.start();
        timer.stop();
    }
    ~TimerRest()
    {
        if (m_firstTickIn < 0 || m_end.ending())
            return;
        const qint64 interval = design::timerIntervalMs;
        const qint64 overdue = m_resting.elapsed() - m_firstTickIn;
        // Back to the full interval at the first tick (Form1's constructor).
        m_timer.start(int(overdue <= 0 ? -overdue : interval - overdue % interval));
    }
    TimerRest(const TimerRest &) = delete;
    TimerRest &operator=(const TimerRest &) = delete;

private:
    QTimer &m_timer;
    const ProgramEnd &m_end;
    const int m_firstTickIn;
    QElapsedTimer m_resting;
};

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
    : QWidget(parent), media(std::move(mediaFolder)), sound(media), Comm1(std::move(resolver)),
      cycle(*this, Comm1, end), m_rule(rule), m_end(end)
{
    build();
    Timer1.setInterval(design::timerIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, [this] {
        if (Timer1.interval() != design::timerIntervalMs)
            Timer1.setInterval(design::timerIntervalMs); // the beat after a rest
        m_rule.run([this] { Timer1_Timer(); });
    });
    connect(cmdJPG, &QPushButton::clicked, this,
            [this] { m_rule.run([this] { cmdJPG_Click(); }); });
    Timer1.start();
}

Form1::~Form1()
{
    Timer1.stop();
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
    MMCWave->display(sound);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Comm1.setObjectName(QStringLiteral("Comm1"));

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

void Form1::setScalable(bool scalable)
{
    m_scalable = scalable;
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

void Form1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_scalable)
        layOut(fittingScale());
}

void Form1::Form_Load()
{
    Comm1.setCommPort(1);
    Comm1.setSettings(QStringLiteral("9600,N,8,1"));
    Comm1.setInputLen(0);
    Comm1.setPortOpen(true);
    PlayWave(QStringLiteral("open-vidureri.wav"));
}

void Form1::Form_Unload()
{
    Comm1.setPortOpen(false);
    m_end.end(0);
}

void Form1::Timer1_Timer()
{
    const TimerRest rest(Timer1, m_end);
    cycle.run();
}

void Form1::cmdJPG_Click()
{
    carryOutManualCommand(*this, txtJPG->text());
}

void Form1::DispatchCommand()
{
    veltrano::DispatchCommand(*this);
}

void Form1::ShowPicture(const QString &fileName)
{
    Image1->setPicture(loadPicture(media, fileName, Image1->shownPixelSize(),
                                   pictureBounds::decodeTime, &pictures));
}

void Form1::PlayWave(const QString &fileName)
{
    playWaveOn(sound, fileName);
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
    LED_EXE->setFillColour(colour);
}

void Form1::setLoopLamp(BgrColour colour)
{
    LED_LOOP->setFillColour(colour);
}

void Form1::setDateText(const QString &text)
{
    fitFont(Text_DATE, text);
    Text_DATE->setText(text);
}

// The receive cycle writes the time only when its second has changed.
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

void Form1::commandCarriedOut()
{
    m_rule.commandCarriedOut();
}

void Form1::setEchoText(const QString &text)
{
    Text_SERIAL_IN->setText(text);
}

} // namespace veltrano
