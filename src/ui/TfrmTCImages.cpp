/*
 * Paints the traffic view's built-in pictures at run time with QPainter. The row pictures share a
 * 16 by 16 grid: Draw makes a transparent pixmap, scales the painter and lets one helper fill it,
 * and TcDesignedImage bundles two sizes into one icon. The background picture is drawn apart from
 * them, with its own size and translucent colours. Nothing is cached, so each call paints anew.
 */
#include "ui/TfrmTCImages.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace vq {
namespace {

// The helpers' coordinates are written for this side; changing it alone would leave the drawings
// too small for the canvas or cut off.
constexpr int kSize = 16;

QPixmap Canvas(int scale) {
    QPixmap pixmap(kSize * scale, kSize * scale);
    // A new QPixmap starts with undefined pixels, so it must be cleared before anything is drawn
    // on it.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A small screen on a stand: the whole computer.
void DrawSystem(QPainter& p) {
    p.setPen(QPen(QColor(40, 60, 90), 1));
    p.setBrush(QColor(70, 130, 200));
    // The half-unit edges centre the 1-unit pen on whole pixels at scale 1: an edge at x = 1.5
    // strokes from 1 to 2.
    p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9), 1, 1);
    p.setBrush(QColor(190, 225, 255));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(3, 4, 10, 6));
    p.setBrush(QColor(60, 70, 85));
    p.drawRect(QRectF(6.5, 11.5, 3, 2));
    p.drawRoundedRect(QRectF(4, 13, 8, 2), 1, 1);
}

void DrawAllowed(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 160, 67));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(4.5, 8.5), QPointF(7, 11), QPointF(11.5, 5)}));
}

void DrawDenied(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(205, 50, 45));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5.2, 5.2), QPointF(10.8, 10.8));
    p.drawLine(QPointF(10.8, 5.2), QPointF(5.2, 10.8));
}

// A question mark on amber: not decided yet.
void DrawPending(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(225, 160, 30));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setPen(Qt::white);
    // Sized in pixels, not points, so the glyph keeps its proportion to the disc whatever the
    // screen's resolution.
    QFont font;
    font.setPixelSize(12);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, "?");
}

// Two linked ends: one connection.
void DrawSocket(QPainter& p) {
    p.setPen(QPen(QColor(90, 100, 115), 1.5));
    // The line comes first so that the two discs cover its ends.
    p.drawLine(QPointF(4, 12), QPointF(12, 4));
    p.setPen(QPen(QColor(50, 90, 140), 1));
    p.setBrush(QColor(120, 170, 225));
    p.drawEllipse(QRectF(1.5, 9.5, 5, 5));
    p.setBrush(QColor(240, 170, 60));
    p.drawEllipse(QRectF(9.5, 1.5, 5, 5));
}

// An index without a picture gives a fully transparent pixmap, not a null one.
QPixmap Draw(int index, int scale) {
    QPixmap pixmap = Canvas(scale);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on the helpers' 0 to 16 units span the whole pixmap: at scale 2 the point (8, 8)
    // lands on pixel (16, 16).
    p.scale(scale, scale);
    switch (index) {
    case TcImageSystem:
        DrawSystem(p);
        break;
    case TcImageAllowed:
        DrawAllowed(p);
        break;
    case TcImageDenied:
        DrawDenied(p);
        break;
    case TcImageSocket:
        DrawSocket(p);
        break;
    case TcImagePending:
        DrawPending(p);
        break;
    default:
        break;
    }
    return pixmap;
}

} // namespace

QIcon TcDesignedImage(int index) {
    QIcon icon;
    icon.addPixmap(Draw(index, 1));
    // The 32 pixel version is drawn afresh, not enlarged, so QIcon has a sharp source for larger
    // sizes.
    icon.addPixmap(Draw(index, 2));
    return icon;
}

QPixmap TcBackgroundPicture() {
    // A few faint nodes joined by lines, like a small network, in the view's quiet corner.
    QPixmap pixmap(140, 106);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF nodes[] = {{70, 53}, {24, 24}, {118, 20}, {20, 86}, {114, 88}, {70, 12}};
    p.setPen(QPen(QColor(70, 120, 190, 40), 2));
    // Node 0 is the hub; the loop joins it to the five outer ones.
    for (int i = 1; i < 6; ++i)
        p.drawLine(nodes[0], nodes[i]);
    p.drawLine(nodes[1], nodes[5]);
    p.drawLine(nodes[5], nodes[2]);
    p.setPen(QPen(QColor(70, 120, 190, 55), 1.5));
    p.setBrush(QColor(120, 170, 230, 35));
    p.drawEllipse(nodes[0], 15, 15);
    for (int i = 1; i < 6; ++i)
        p.drawEllipse(nodes[i], 7, 7);
    p.setPen(QPen(QColor(70, 120, 190, 45), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(nodes[0], 24, 24);
    return pixmap;
}

} // namespace vq
