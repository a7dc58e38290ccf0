#pragma once

// The home screen's drawn shapes, painted by C++ with QPainter: the backdrop's glows, the disc
// behind the connection control, and the globe and power icons. Each is painted once per size
// and state into its own picture; moving, scaling and fading it paints nothing again. They were
// canvases scripted in QML, whose script context alone took about a fifth of the time to the
// first frame (see the README's start-up figures).

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QPainter;

namespace quorvel {

// An item whose picture `paint` draws, once per size and change, into an image of its own at the
// screen's pixel density; the scene graph draws it from there, smoothly stretched when the item
// is `smooth`. Qt's painted item keeps two copies of each picture with the software scene graph
// (its texture still holds the first, blank one); this keeps one.
class PaintedPicture : public QQuickItem {
    Q_OBJECT

public:
    explicit PaintedPicture(QQuickItem* parent = nullptr);

    // Draws the picture in the item's own coordinates, antialiased.
    virtual void paint(QPainter* painter) = 0;
    // Paints the picture again before the next frame.
    void repaint();

protected:
    // Paints the picture `shrink` times smaller than the item: for shapes with no detail to lose.
    void setPictureShrink(qreal shrink);

    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    QSize pictureSize() const;
    QImage paintPicture(QSize size);

    qreal shrink_ = 1;
    bool stale_ = true;
};

// A shape painted in one colour, `color`, to its item's size; what it paints is the subclass's.
class TintedShape : public PaintedPicture {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit TintedShape(const QColor& color, QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);

signals:
    void colorChanged();

private:
    QColor color_;
};

// A soft round glow: opaque in the middle, fading to transparent at the edge.
class GlowSpot : public TintedShape {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit GlowSpot(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

class HeroDisc;

// The glow around the disc of the connection control, behind it: from just inside the disc's
// edge outwards, stronger when the disc is connected. It has no detail to lose, so its picture is
// a quarter of its size and drawn stretched.
class DiscGlow : public PaintedPicture {
    Q_OBJECT

public:
    explicit DiscGlow(HeroDisc* disc);

    void paint(QPainter* painter) override;

private:
    const HeroDisc& disc_;
};

// The disc of the connection control: a radial cyan-to-dark-blue fill with a ring and a glow
// around it, stronger when connected. It grows with the globe clock by scaling.
class HeroDisc : public PaintedPicture {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY connectedChanged)
    Q_PROPERTY(qreal globe READ globe WRITE setGlobe NOTIFY globeChanged)

public:
    explicit HeroDisc(QQuickItem* parent = nullptr);

    bool connected() const { return connected_; }
    void setConnected(bool connected);
    qreal globe() const { return globe_; }
    void setGlobe(qreal globe);
    void paint(QPainter* painter) override;

signals:
    void connectedChanged();
    void globeChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    DiscGlow* glow_;
    bool connected_ = false;
    qreal globe_ = 0;
};

// A globe: its outline, one meridian and the equator.
class GlobeIcon : public TintedShape {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit GlobeIcon(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

// The power symbol: a ring open at the top with a bar through the gap.
class PowerIcon : public TintedShape {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PowerIcon(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
};

} // namespace quorvel
