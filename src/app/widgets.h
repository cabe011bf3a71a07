#pragma once

#include "common/colour.h"
#include "sound/wavecontrol.h"

#include <QFrame>
#include <QImage>
#include <QWidget>

#include <optional>

class QLabel;

namespace veltrano
{

// A lamp: an opaque rectangle with a thin border, filled with one colour.
// Until its first change it shows the desktop's default fill colour.
class Lamp : public QWidget
{
    Q_OBJECT
public:
    explicit Lamp(QWidget *parent = nullptr);

    void setFillColor(BgrColour colour);
    QColor fillColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QColor> m_fill;
};

// The picture area: every picture is stretched to fill it exactly.
class PictureBox : public QWidget
{
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);

    // The size, in device pixels, at which a picture fills the box.
    QSize shownPixelSize() const;
    // A new picture: painted() follows once it has been painted and handed
    // to the display server.
    void setPicture(const QImage &picture);
    // The picture as the box paints it, at its pixel size.
    QImage shownPicture() const;

signals:
    void painted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    QImage m_source;
    QImage m_shown;
    bool m_new = false; // a picture set is yet to be painted
};

// The sound control's face: a flat strip naming the open sound and whether it
// plays. It only shows the control; the window owns it.
class MediaStrip : public QFrame
{
    Q_OBJECT
public:
    explicit MediaStrip(QWidget *parent = nullptr);

    void display(const WaveControl &control);
    QString statusText() const;

private:
    void showMode(WaveControl::Mode mode);

    const WaveControl *m_control = nullptr;
    QLabel *m_status;
    bool m_ended = false; // the last sound played to its end
};

} // namespace veltrano
