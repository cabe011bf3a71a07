#include "widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace veltrano
{

Lamp::Lamp(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

// The loop lamp changes on every pass of the wait: a colour of its own, not a
// palette, keeps that to one small repaint.
void Lamp::setFillColor(BgrColour colour)
{
    m_fill = colour.toQColor();
    update();
}

QColor Lamp::fillColor() const
{
    return m_fill.value_or(palette().color(QPalette::Base));
}

// Painted by hand: the loop lamp repaints on every pass of the wait, and a
// styled frame costs several times the fill.
void Lamp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect().adjusted(1, 1, -1, -1), fillColor());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

PictureBox::PictureBox(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

QSize PictureBox::shownPixelSize() const
{
    return size() * devicePixelRatioF();
}

void PictureBox::setPicture(const QImage &picture)
{
    m_source = picture;
    m_new = true;
    fit();
}

QImage PictureBox::shownPicture() const
{
    if (!m_shown.isNull())
        return m_shown;
    // Nothing set yet: the box's own fill.
    QImage fill(shownPixelSize(), QImage::Format_RGB32);
    fill.fill(palette().window().color());
    return fill;
}

void PictureBox::fit()
{
    const QImage &picture = m_source;
    // Fitted once here, so that painting is a plain copy. Width and height are
    // scaled independently: nothing is kept of the picture's proportions.
    const QSize target = shownPixelSize();
    QImage shown = picture.size() == target
                       ? picture
                       : picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_shown = shown.convertToFormat(QImage::Format_RGB32);
    m_shown.setDevicePixelRatio(devicePixelRatioF());
    update();
}

void PictureBox::resizeEvent(QResizeEvent *)
{
    if (!m_source.isNull())
        fit();
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_shown.isNull())
        painter.fillRect(rect(), palette().window());
    else
        painter.drawImage(rect(), m_shown);
    if (m_new) {
        m_new = false;
        // The window's paint is handed to the display server once every
        // widget of it has painted: after this handler, before the event
        // loop's next turn.
        QMetaObject::invokeMethod(this, &PictureBox::painted, Qt::QueuedConnection);
    }
}

MediaStrip::MediaStrip(QWidget *parent) : QFrame(parent), m_status(new QLabel(this))
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
    setFocusPolicy(Qt::NoFocus);
    m_status->setObjectName(QStringLiteral("MMCWaveStatus"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->addWidget(m_status);
    showMode(WaveControl::Mode::Closed);
}

void MediaStrip::display(const WaveControl &control)
{
    if (m_control)
        m_control->disconnect(this);
    m_control = &control;
    connect(m_control, &WaveControl::modeChanged, this, &MediaStrip::showMode);
    // A sound that played to its end says "ended", as its event does; one
    // cut off, "stopped".
    connect(m_control, &WaveControl::soundStarted, this, [this] { m_ended = false; });
    connect(m_control, &WaveControl::soundEnded, this, [this] {
        m_ended = true;
        showMode(m_control->mode());
    });
    connect(m_control, &WaveControl::soundStopped, this, [this] {
        m_ended = false;
        showMode(m_control->mode());
    });
    showMode(control.mode());
}

QString MediaStrip::statusText() const
{
    return m_status->text();
}

void MediaStrip::showMode(WaveControl::Mode mode)
{
    switch (mode) {
    case WaveControl::Mode::Closed:
        m_status->setText(tr("\u266A no sound open"));
        break;
    case WaveControl::Mode::Open:
        m_status->setText((m_ended ? tr("\u266A %1 \u2014 ended") : tr("\u266A %1 \u2014 stopped"))
                              .arg(m_control->fileName()));
        break;
    case WaveControl::Mode::Playing:
        m_status->setText(tr("\u266A %1 \u2014 playing").arg(m_control->fileName()));
        break;
    }
}

} // namespace veltrano
