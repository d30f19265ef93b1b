/*
 * Lets a menu's owner paint the items while the style still measures them. A shared proxy style
 * adds the margin to each item's size, the menu lays itself out with those sizes, and paintEvent
 * calls OnDrawItem for the visible items that need repainting. Without a handler the menu paints
 * itself as usual. Two helpers convert between plain texts and captions with "&" marks.
 */
#include "ui/TxoOwnerDrawMenu.h"

#include <QPainter>
#include <QPaintEvent>
#include <QStyleOptionMenuItem>

namespace {

// Measures menu items as the platform style does, plus the owner-drawn margin.
class OwnerDrawStyle : public QProxyStyle {
public:
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_MenuItem) {
            s += QSize(TxoOwnerDrawMenu::kExtraWidth, TxoOwnerDrawMenu::kExtraHeight);
            // Separators are items too: give them room for their dotted line.
            if (const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
                mi && mi->menuItemType == QStyleOptionMenuItem::Separator)
                s.setHeight(std::max(s.height(), 9));
        }
        return s;
    }
};

QStyle* SharedStyle() {
    // setStyle does not take ownership, so one style object can serve all these menus and has to
    // outlive them.
    static OwnerDrawStyle* style = new OwnerDrawStyle; // lives as long as the program
    return style;
}

} // namespace

TxoOwnerDrawMenu::TxoOwnerDrawMenu(QWidget* parent) : QMenu(parent) {
    Init();
}

TxoOwnerDrawMenu::TxoOwnerDrawMenu(const QString& title, QWidget* parent) : QMenu(title, parent) {
    Init();
}

void TxoOwnerDrawMenu::Init() {
    setStyle(SharedStyle());
    // Otherwise Qt would hide separators that follow each other or stand at either end of the
    // menu.
    setSeparatorsCollapsible(false);
}

void TxoOwnerDrawMenu::paintEvent(QPaintEvent* event) {
    if (!OnDrawItem) {
        QMenu::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    for (QAction* a : actions()) {
        if (!a->isVisible())
            continue;
        const QRect r = actionGeometry(a);
        if (!r.isValid() || !event->rect().intersects(r))
            continue;
        p.save();
        p.setClipRect(r);
        p.translate(r.topLeft());
        // The canvas has been moved to the item's corner, so the handler draws from (0, 0),
        // clipped to the item. A disabled item is never passed as selected.
        OnDrawItem(p, a, QRect(QPoint(0, 0), r.size()), a == activeAction() && a->isEnabled());
        p.restore();
    }
    p.setPen(QColor(200, 200, 200));
    p.setBrush(Qt::NoBrush);
    // Drawn last so that no item covers the frame. A one-pixel outline reaches one pixel past the
    // rectangle's size, hence the -1.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

QString StripAccelerators(const QString& caption) {
    QString out;
    out.reserve(caption.size());
    for (int i = 0; i < caption.size(); ++i) {
        if (caption[i] == '&') {
            // "a&&b &c" becomes "a&b c": the first of a pair is kept and the second skipped, while
            // a single mark, even at the end, is dropped.
            if (i + 1 < caption.size() && caption[i + 1] == '&')
                out += '&', ++i;
            continue;
        }
        out += caption[i];
    }
    return out;
}

QString EscapeAccelerators(const QString& text) {
    QString out = text;
    return out.replace("&", "&&");
}
