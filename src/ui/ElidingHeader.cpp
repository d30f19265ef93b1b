/*
 * Draws each header section through the style, but shortens the label itself beforehand, so the
 * ellipsis doesn't depend on the style.
 */
#include "ui/ElidingHeader.h"

#include <algorithm>

#include <QPainter>
#include <QStyleOptionHeader>

ElidingHeader::ElidingHeader(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent) {
    setTextElideMode(Qt::ElideRight);
}

void ElidingHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    if (!rect.isValid())
        return;
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.rect = rect;
    // Fills in the section's text and sort indicator, so it must run before both are used below.
    initStyleOptionForIndex(&option, logicalIndex);
    // The text's room: the section less its margins and, when shown, the sort arrow.
    const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, &option, this);
    int room = rect.width() - 2 * margin;
    if (option.sortIndicator != QStyleOptionHeader::None)
        room -= style()->pixelMetric(QStyle::PM_HeaderMarkSize, &option, this) + margin;
    // A section narrower than its margins gives a negative room, hence the floor of 0.
    option.text = option.fontMetrics.elidedText(option.text, Qt::ElideRight, std::max(0, room));
    style()->drawControl(QStyle::CE_Header, &option, painter, this);
}
