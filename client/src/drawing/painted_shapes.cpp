#include "drawing/painted_shapes.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSGImageNode>
#include <QtMath>
#include <algorithm>

namespace quorvel {

PaintedPicture::PaintedPicture(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(QQuickItem::ItemHasContents, true);
}

void PaintedPicture::repaint() {
    stale_ = true;
    update();
}

void PaintedPicture::setPictureShrink(qreal shrink) {
    shrink_ = shrink;
    repaint();
}

void PaintedPicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        repaint();
    }
}

void PaintedPicture::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // Another window or screen may have another pixel density.
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) {
        repaint();
    }
}

QSize PaintedPicture::pictureSize() const {
    const qreal density = window()->effectiveDevicePixelRatio();
    return QSize(qCeil(width() * density / shrink_), qCeil(height() * density / shrink_));
}

QImage PaintedPicture::paintPicture(QSize size) {
    QImage picture(size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size.width() / width(), size.height() / height());
        paint(&painter);
    }
    // A painted image keeps its paint engine, with the rasterizer's buffers, for as long as its
    // pixels live; the scene graph keeps the pixels, so it gets a copy without the engine.
    return picture.copy();
}

QSGNode* PaintedPicture::updatePaintNode(QSGNode* node, UpdatePaintNodeData* /*data*/) {
    auto* picture = static_cast<QSGImageNode*>(node);
    const QSize size = pictureSize();
    if (size.isEmpty()) {
        delete picture;
        stale_ = true;
        return nullptr;
    }
    if (stale_ || picture == nullptr) {
        // A new node for a new picture: the node owns its texture, and the old one goes with it.
        delete picture;
        picture = window()->createImageNode();
        picture->setOwnsTexture(true);
        picture->setTexture(window()->createTextureFromImage(paintPicture(size)));
        picture->setSourceRect(QRectF(QPointF(0, 0), size));
        stale_ = false;
    }
    picture->setRect(boundingRect());
    picture->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
    return picture;
}

namespace {

const QColor glowCyan = QColor::fromRgbF(0.435F, 0.835F, 1.0F);

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The glow's opacity falls to `glowShoulderAlpha` at `glowShoulder` of its radius.
constexpr qreal glowShoulder = 0.45;
constexpr qreal glowShoulderAlpha = 0.35;
// How many times smaller than the glow its picture is.
constexpr qreal glowPictureShrink = 4;

} // namespace

TintedShape::TintedShape(const QColor& color, QQuickItem* parent) : PaintedPicture(parent), color_(color) {}

void TintedShape::setColor(const QColor& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    repaint();
    emit colorChanged();
}

GlowSpot::GlowSpot(QQuickItem* parent) : TintedShape(glowCyan, parent) {
    // A glow has no detail to lose: its picture is a quarter of its size and drawn stretched.
    setPictureShrink(glowPictureShrink);
}

void GlowSpot::paint(QPainter* painter) {
    const qreal radius = std::min(width(), height()) / 2;
    QRadialGradient gradient(QPointF(width() / 2, height() / 2), radius);
    gradient.setColorAt(0, withAlpha(color(), 1));
    gradient.setColorAt(glowShoulder, withAlpha(color(), glowShoulderAlpha));
    gradient.setColorAt(1, withAlpha(color(), 0));
    painter->fillRect(boundingRect(), gradient);
}

namespace {

// The disc 96 across, its glow reaching at most 8 + 38 beyond it, and the growth with the clock.
constexpr int discDiameter = 96;
constexpr int discMaxGlow = 8 + 38;
constexpr qreal discGrowth = 0.1;

struct DiscLook {
    int spread;
    int blur;
    qreal glowAlpha;
    QColor centre;
    QColor middle;
    QColor rim;
    qreal ringAlpha;
    qreal ringWidth;
};

DiscLook discLook(bool connected) {
    if (connected) {
        return {8, 38, 0.55, QColor("#9BE8FF"), QColor("#2385BF"), QColor("#0B2B52"), 0.9, 2};
    }
    return {4, 28, 0.36, QColor("#6CCBF0"), QColor("#1A6593"), QColor("#0A1F3D"), 0.55, 1.5};
}

} // namespace

DiscGlow::DiscGlow(HeroDisc* disc) : PaintedPicture(disc), disc_(*disc) {
    const int side = discDiameter + 2 * discMaxGlow;
    setSize(QSizeF(side, side));
    setPictureShrink(glowPictureShrink);
    setObjectName(QStringLiteral("discGlow"));
    // Behind the disc's own picture.
    setZ(-1);
}

void DiscGlow::paint(QPainter* painter) {
    const DiscLook look = discLook(disc_.connected());
    const QPointF centre(width() / 2, height() / 2);
    const qreal radius = discDiameter / 2.0;
    const qreal outer = radius + look.spread + look.blur;
    // From just inside the disc's edge out to `outer`.
    constexpr qreal glowInset = 2;
    constexpr qreal glowFade = 0.7;
    QRadialGradient glow(centre, outer, centre, radius - glowInset);
    glow.setColorAt(0, withAlpha(glowCyan, look.glowAlpha));
    glow.setColorAt(look.spread / (outer - radius + glowInset), withAlpha(glowCyan, look.glowAlpha * glowFade));
    glow.setColorAt(1, withAlpha(glowCyan, 0));
    painter->setPen(Qt::NoPen);
    painter->setBrush(glow);
    painter->drawEllipse(centre, outer, outer);
}

HeroDisc::HeroDisc(QQuickItem* parent) : PaintedPicture(parent), glow_(new DiscGlow(this)) {
    setImplicitSize(discDiameter, discDiameter);
}

void HeroDisc::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    PaintedPicture::geometryChange(newGeometry, oldGeometry);
    glow_->setPosition(QPointF((width() - glow_->width()) / 2, (height() - glow_->height()) / 2));
}

void HeroDisc::setConnected(bool connected) {
    if (connected == connected_) {
        return;
    }
    connected_ = connected;
    glow_->repaint();
    repaint();
    emit connectedChanged();
}

void HeroDisc::setGlobe(qreal globe) {
    if (qFuzzyCompare(globe, globe_)) {
        return;
    }
    globe_ = globe;
    setScale(1 + discGrowth * globe_);
    emit globeChanged();
}

void HeroDisc::paint(QPainter* painter) {
    const DiscLook look = discLook(connected_);
    const QPointF centre(width() / 2, height() / 2);
    const qreal radius = discDiameter / 2.0;
    painter->setPen(Qt::NoPen);

    // The fill, lit from the upper left.
    constexpr qreal lightX = 0.25;
    constexpr qreal lightY = 0.3;
    constexpr qreal lightRadius = 0.1;
    constexpr qreal middleStop = 0.5;
    QRadialGradient fill(centre, radius, centre - QPointF(radius * lightX, radius * lightY), radius * lightRadius);
    fill.setColorAt(0, look.centre);
    fill.setColorAt(middleStop, look.middle);
    fill.setColorAt(1, look.rim);
    painter->setBrush(fill);
    painter->drawEllipse(centre, radius, radius);

    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(withAlpha(glowCyan, look.ringAlpha), look.ringWidth));
    painter->drawEllipse(centre, radius - 1, radius - 1);
}

namespace {

constexpr int globeIconSize = 22;
constexpr qreal globeStroke = 1.6;
constexpr qreal meridianWidth = 0.9;

} // namespace

GlobeIcon::GlobeIcon(QQuickItem* parent) : TintedShape(QColor("#6FD5FF"), parent) {
    setImplicitSize(globeIconSize, globeIconSize);
}

void GlobeIcon::paint(QPainter* painter) {
    const qreal radius = std::min(width(), height()) / 2 - globeStroke;
    const QPointF centre(width() / 2, height() / 2);
    painter->setPen(QPen(color(), globeStroke));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(centre, radius, radius);
    // The meridian: an ellipse as tall as the globe and nearly as wide, set a little left.
    const qreal meridianLeft = centre.x() - radius * meridianWidth / 2;
    painter->drawEllipse(QRectF(meridianLeft, centre.y() - radius, radius * meridianWidth, 2 * radius));
    painter->drawLine(QPointF(centre.x() - radius, centre.y()), QPointF(centre.x() + radius, centre.y()));
}

namespace {

constexpr qreal powerMinStroke = 2;
constexpr qreal powerStrokeShare = 0.09;
constexpr qreal powerRingShare = 0.82;
constexpr qreal powerBarShare = 0.12;
// The ring sits a little below the middle, to leave room for the bar's rounded end.
constexpr qreal powerRingDrop = 0.3;
// The ring's gap at the top, in degrees either side of straight up.
constexpr int powerGapDegrees = 36;
constexpr int sixteenthsOfADegree = 16;
constexpr int quarterTurn = 90;
constexpr int fullTurn = 360;

} // namespace

PowerIcon::PowerIcon(QQuickItem* parent) : TintedShape(QColor("#F2FBFF"), parent) {}

void PowerIcon::paint(QPainter* painter) {
    const qreal stroke = std::max(powerMinStroke, width() * powerStrokeShare);
    const qreal radius = width() / 2 - stroke;
    const QPointF centre(width() / 2, height() / 2 + stroke * powerRingDrop);
    painter->setPen(QPen(color(), stroke, Qt::SolidLine, Qt::RoundCap));
    painter->setBrush(Qt::NoBrush);
    const qreal ring = radius * powerRingShare;
    // From just right of the top, clockwise round to just left of it.
    const int start = (quarterTurn - powerGapDegrees) * sixteenthsOfADegree;
    const int span = -(fullTurn - 2 * powerGapDegrees) * sixteenthsOfADegree;
    painter->drawArc(QRectF(centre.x() - ring, centre.y() - ring, 2 * ring, 2 * ring), start, span);
    painter->drawLine(QPointF(centre.x(), stroke), QPointF(centre.x(), centre.y() - radius * powerBarShare));
}

} // namespace quorvel
