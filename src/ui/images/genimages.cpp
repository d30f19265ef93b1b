// Draws the program's pictures into PNG files. Not part of the build: the PNGs are kept in
// the repository. To draw them anew (from the repository root):
//   g++ -std=c++20 -fPIC src/ui/images/genimages.cpp -o /tmp/genimages \
//       $(pkg-config --cflags --libs Qt6Gui) && \
//   QT_QPA_PLATFORM=offscreen /tmp/genimages src/ui/images
#include <cmath>
#include <functional>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

namespace {

const QColor kInk(40, 62, 92);
const QColor kBlue(33, 118, 210);
const QColor kUp(46, 170, 80);    // upload: green
const QColor kDown(236, 132, 28); // download: orange
const QColor kDim(150, 163, 180);

using Draw = std::function<void(QPainter&)>; // draws in a 32 x 32 box

// The program's mark: a rounded badge with an up arrow and a down arrow.
void Badge(QPainter& p, const QColor& bg, const QColor& up, const QColor& down) {
    // No outline for the badge, nor for the arrows, which are drawn with the same pen setting.
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    // x is the arrow's centre line: the head is 14 wide, the shaft 5. The down arrow is the up
    // arrow mirrored in height, y becoming 32 - y, so 5 and 14 turn into 27 and 18.
    auto arrow = [&p](double x, bool pointsUp, const QColor& c) {
        QPainterPath path;
        if (pointsUp) {
            path.moveTo(x, 5);
            path.lineTo(x + 7, 14);
            path.lineTo(x + 2.5, 14);
            path.lineTo(x + 2.5, 27);
            path.lineTo(x - 2.5, 27);
            path.lineTo(x - 2.5, 14);
            path.lineTo(x - 7, 14);
        } else {
            path.moveTo(x, 27);
            path.lineTo(x + 7, 18);
            path.lineTo(x + 2.5, 18);
            path.lineTo(x + 2.5, 5);
            path.lineTo(x - 2.5, 5);
            path.lineTo(x - 2.5, 18);
            path.lineTo(x - 7, 18);
        }
        path.closeSubpath();
        p.setBrush(c);
        p.drawPath(path);
    };
    // The centre lines lie 5.5 either side of the middle. The heads overlap in x but not in
    // height: the up arrow's head ends at 17.5, the other shaft starts at 19.
    arrow(10.5, true, up);
    arrow(21.5, false, down);
}

void Save(const QString& folder, const QString& name, const Draw& draw, int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before anything is drawn.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawings keep to 32 x 32 units at any output size: the factor is 0.5 for 16 pixels and 8 for
    // 256. Pen widths and text scale along.
    p.scale(size / 32.0, size / 32.0);
    draw(p);
    // Ends the painting before the image is written out.
    p.end();
    img.save(folder + "/" + name + ".png");
}

// The "@2x" file has twice the pixels for the same 16-unit icon; Qt takes that suffix as a device
// pixel ratio of 2.
void SaveBoth(const QString& folder, const QString& name, const Draw& draw) {
    Save(folder, name, draw, 16);
    Save(folder, name + "@2x", draw, 32);
}

// Round caps reach half the pen width past each end point, so strokes near the edge of the box
// need that much room.
QPen Pen(const QColor& c, double w) {
    return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

} // namespace

int main(int argc, char** argv) {
    // Text drawing needs the application object, as Qt's fonts depend on it; the help picture
    // draws a letter.
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? argv[1] : ".";

    const QColor tray(28, 44, 66);
    // In the tray pictures a dim arrow marks a direction without traffic, a coloured one a
    // direction with it.
    SaveBoth(out, "tray_idle", [&](QPainter& p) { Badge(p, tray, kDim, kDim); });
    SaveBoth(out, "tray_up", [&](QPainter& p) { Badge(p, tray, kUp, kDim); });
    SaveBoth(out, "tray_down", [&](QPainter& p) { Badge(p, tray, kDim, kDown); });
    SaveBoth(out, "tray_both", [&](QPainter& p) { Badge(p, tray, kUp, kDown); });
    SaveBoth(out, "vaquor", [&](QPainter& p) { Badge(p, kBlue, QColor(255, 255, 255), kDown); });
    for (int size : {24, 48, 64, 128, 256})
        Save(
            out, QString("vaquor-%1").arg(size),
            [&](QPainter& p) { Badge(p, kBlue, QColor(255, 255, 255), kDown); }, size);

    // Page images: traffic (curves), statistics (bars), history (clock).
    SaveBoth(out, "page_traffic", [](QPainter& p) {
        p.setPen(Pen(kInk, 2));
        p.drawLine(3, 29, 29, 29);
        p.drawLine(3, 3, 3, 29);
        QPainterPath up;
        up.moveTo(5, 22);
        up.cubicTo(10, 8, 14, 24, 19, 14);
        // The first control point continues the direction in which the previous curve arrives, (5,
        // -10) against (3, -6), so the two join without a kink. The painter starts without a
        // brush, so the path is stroked and not filled.
        up.cubicTo(22, 8, 25, 10, 29, 6);
        p.setPen(Pen(kUp, 3));
        p.drawPath(up);
        QPainterPath down;
        down.moveTo(5, 26);
        down.cubicTo(11, 20, 15, 26, 21, 20);
        down.lineTo(29, 17);
        p.setPen(Pen(kDown, 3));
        p.drawPath(down);
    });
    SaveBoth(out, "page_stats", [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        // All three bars end at y = 29, where the 2-wide base line centred on y = 30 begins.
        p.drawRect(QRectF(4, 16, 6, 13));
        p.setBrush(kUp);
        p.drawRect(QRectF(13, 6, 6, 23));
        p.setBrush(kDown);
        p.drawRect(QRectF(22, 12, 6, 17));
        p.setPen(Pen(kInk, 2));
        p.drawLine(2, 30, 30, 30);
    });
    SaveBoth(out, "page_history", [](QPainter& p) {
        p.setPen(Pen(kInk, 2.5));
        p.setBrush(QColor(255, 255, 255));
        p.drawEllipse(QRectF(3, 3, 26, 26));
        p.setPen(Pen(kBlue, 3));
        p.drawLine(QPointF(16, 16), QPointF(16, 8));
        p.drawLine(QPointF(16, 16), QPointF(22, 19));
    });
    // Menu images.
    SaveBoth(out, "help", [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        p.drawEllipse(QRectF(2, 2, 28, 28));
        QFont f("Sans");
        f.setBold(true);
        // A pixel size counts in the units of the box, so the letter shrinks to 11 pixels in the
        // 16-pixel picture. A point size would depend on the screen resolution.
        f.setPixelSize(22);
        p.setFont(f);
        p.setPen(QColor(255, 255, 255));
        p.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, "?");
    });
    SaveBoth(out, "about", [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kInk);
        p.drawEllipse(QRectF(2, 2, 28, 28));
        p.setBrush(QColor(255, 255, 255));
        p.drawEllipse(QRectF(14, 7, 4.5, 4.5));
        p.drawRoundedRect(QRectF(14, 13.5, 4.5, 12), 1.5, 1.5);
    });
    SaveBoth(out, "exit", [](QPainter& p) {
        p.setPen(Pen(QColor(200, 50, 50), 3.5));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. From
        // 120 degrees over 300 the arc ends at 60, leaving a gap at the top for the upright
        // stroke.
        p.drawArc(QRectF(5, 6, 22, 22), 120 * 16, 300 * 16);
        p.drawLine(QPointF(16, 3), QPointF(16, 15));
    });
    SaveBoth(out, "options", [](QPainter& p) {
        // With the origin in the centre, each turn of 45 degrees moves the next tooth around the
        // wheel; eight turns bring the axes back to where they started.
        p.translate(16, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(kInk);
        for (int i = 0; i < 8; ++i) {
            p.drawRoundedRect(QRectF(-3, -15, 6, 8), 1.5, 1.5);
            p.rotate(45);
        }
        // The teeth reach in to radius 7, so this disc of radius 10 covers their inner ends and
        // leaves no gap.
        p.drawEllipse(QRectF(-10, -10, 20, 20));
        p.setBrush(QColor(255, 255, 255));
        p.drawEllipse(QRectF(-4.5, -4.5, 9, 9));
    });
    SaveBoth(out, "events", [](QPainter& p) {
        p.setPen(Pen(kInk, 2));
        p.setBrush(QColor(255, 255, 255));
        p.drawRoundedRect(QRectF(4, 2, 22, 28), 2, 2);
        p.setPen(Pen(kDim, 2));
        for (int y : {9, 15, 21})
            p.drawLine(9, y, 21, y);
        // The red disc comes after the text lines because it covers the right end of the lowest
        // one.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(210, 50, 50));
        p.drawEllipse(QRectF(17, 17, 14, 14));
        p.setPen(Pen(QColor(255, 255, 255), 2.5));
        p.drawLine(QPointF(20.5, 24), QPointF(27.5, 24));
    });
    SaveBoth(out, "reset", [](QPainter& p) {
        p.setPen(Pen(kBlue, 3.5));
        // Runs from 60 degrees over 280 to 340, leaving the gap at the upper right. The arrowhead
        // below covers the arc's start, near (21.5, 6.5).
        p.drawArc(QRectF(5, 5, 22, 22), 60 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        QPainterPath head;
        head.moveTo(23, 1);
        head.lineTo(29, 10);
        head.lineTo(19, 11);
        head.closeSubpath();
        p.drawPath(head);
    });
    SaveBoth(out, "update", [](QPainter& p) {
        p.setPen(Pen(kInk, 2));
        p.setBrush(QColor(225, 238, 252));
        p.drawEllipse(QRectF(3, 3, 26, 26));
        p.setPen(Qt::NoPen);
        p.setBrush(kUp);
        QPainterPath a;
        a.moveTo(16, 26);
        a.lineTo(24, 16);
        a.lineTo(19, 16);
        a.lineTo(19, 7);
        a.lineTo(13, 7);
        a.lineTo(13, 16);
        a.lineTo(8, 16);
        a.closeSubpath();
        p.drawPath(a);
    });
    return 0;
}
