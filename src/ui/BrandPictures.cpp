/*
 * Paints the splash and about pictures in code, so both share one layout, DrawBrand, scaled by the
 * mark's size. The splash leaves its corners in a key colour, which WithColorKey can then turn
 * transparent.
 */
#include "ui/BrandPictures.h"

#include <algorithm>

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "ui/UiImages.h"

namespace vq {
namespace {

// The mark at the left, the name and a line of text to its right, on a dark gradient.
void DrawBrand(QPainter& p, const QRect& panel, int markSize, const QString& line) {
    QLinearGradient fill(panel.topLeft(), panel.bottomLeft());
    fill.setColorAt(0, QColor(0x1f, 0x3b, 0x5c));
    fill.setColorAt(1, QColor(0x0d, 0x1b, 0x2a));
    p.fillRect(panel, fill);
    // Centres the mark vertically and reuses the gap at its left and before the text: for the
    // splash (158 - 96) / 2 = 31.
    const int margin = (panel.height() - markSize) / 2;
    const QRect mark(panel.left() + margin, panel.top() + margin, markSize, markSize);
    p.drawPixmap(mark, ProgramIcon().pixmap(markSize, markSize));
    const int textLeft = mark.right() + margin;
    QFont name = p.font();
    name.setPixelSize(markSize * 2 / 5);
    name.setBold(true);
    p.setFont(name);
    p.setPen(Qt::white);
    p.drawText(QRect(textLeft, mark.top(), panel.right() - textLeft, markSize / 2),
               Qt::AlignLeft | Qt::AlignBottom, "Vaquor");
    QFont small = p.font();
    // Gives 12 pixels for a mark of 96 and 14 for 112; the floor of 11 keeps the line readable
    // beside a small mark.
    small.setPixelSize(std::max(11, markSize / 8));
    small.setBold(false);
    p.setFont(small);
    p.setPen(QColor(0xc8, 0xd6, 0xe5));
    p.drawText(
        QRect(textLeft, mark.top() + markSize / 2 + 4, panel.right() - textLeft, markSize / 2),
        Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, line);
}

} // namespace

QImage SplashPicture() {
    QImage picture(350, 158, QImage::Format_RGB32);
    // Has to come before the clipped drawing: what the rounded panel doesn't cover keeps this
    // colour.
    picture.fill(kSplashKeyColor);
    QPainter p(&picture);
    // Hard edges: a blended edge pixel would no longer match the key and show as a fringe.
    QPainterPath panel;
    panel.addRoundedRect(QRectF(0, 0, 350, 158), 18, 18);
    p.setClipPath(panel);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    DrawBrand(p, picture.rect(), 96, "Network traffic, per application,\nunder your control");
    return picture;
}

QImage AboutPicture() {
    // Needs no fill first, as DrawBrand's gradient covers the whole rectangle.
    QImage picture(399, 180, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    DrawBrand(p, picture.rect(), 112,
              QString("Watches, limits, prioritises and permits the network traffic of every "
                      "application"));
    return picture;
}

QImage WithColorKey(const QImage& picture, const QColor& key) {
    QImage keyed = picture.convertToFormat(QImage::Format_ARGB32);
    // Alpha is masked off on both sides, so only red, green and blue are compared: the splash key
    // gives 0xff9933. A match becomes 0, which is transparent black.
    const QRgb match = key.rgb() & 0xffffff;
    for (int y = 0; y < keyed.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x)
            if ((line[x] & 0xffffff) == match)
                line[x] = 0;
    }
    return keyed;
}

} // namespace vq
