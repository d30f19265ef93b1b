/*
 * Adds layers to the stock tree view: the background picture goes under the rows, the hint below
 * them, and the owner's callback runs last. The cell delegate likewise paints the normal cell
 * before its owner draws on top. The picture is tied to the control and not to the rows, so
 * resizing and scrolling repaint the whole viewport.
 */
#include "ui/TfrmTCTree.h"

#include <algorithm>

#include <QPainter>
#include <QPaintEvent>

TfrmTCTree::TfrmTCTree(QWidget* parent) : QTreeView(parent) {}

void TfrmTCTree::SetBackground(const QPixmap& picture) {
    background_ = picture;
    viewport()->update();
}

QPoint TfrmTCTree::BackgroundOffset() const {
    // 30 pixels from the control's right edge and 34 from its bottom, whatever the header and
    // scroll bars take.
    const QPoint origin = viewport()->geometry().topLeft();
    // With a 140 by 106 picture, 170 is 140 + 30 and 140 is 106 + 34. Subtracting the viewport's
    // origin turns control coordinates into the painter's.
    return QPoint(width() - 170, height() - 140) - origin;
}

void TfrmTCTree::paintEvent(QPaintEvent* event) {
    if (!background_.isNull()) {
        // This painter ends with the block, before the base class opens its own on the same
        // viewport; a widget takes one at a time.
        QPainter painter(viewport());
        painter.drawPixmap(BackgroundOffset(), background_);
    }
    QTreeView::paintEvent(event);
    if (!emptyHint_.isEmpty()) {
        QPainter painter(viewport());
        int top = 0;
        // Finds the lowest row edge: two rows of 22 pixels end at 43, so top is 44 and the text
        // starts at 60. Without rows top stays 0.
        for (QModelIndex row = model() ? indexAt(QPoint(0, 0)) : QModelIndex(); row.isValid();
             row = indexBelow(row))
            top = std::max(top, visualRect(row).bottom() + 1);
        const QRect area = viewport()->rect().adjusted(16, top + 16, -16, -16);
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, emptyHint_);
    }
    if (OnAfterPaint)
        OnAfterPaint();
}

void TfrmTCTree::SetEmptyHint(const QString& text) {
    if (text == emptyHint_)
        return;
    emptyHint_ = text;
    viewport()->update();
}

void TfrmTCTree::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    if (OnResize)
        OnResize();
    viewport()->update();
}

void TfrmTCTree::scrollContentsBy(int dx, int dy) {
    QTreeView::scrollContentsBy(dx, dy);
    // Scrolling shifts the painted pixels, the picture with them; paint it all again so the
    // picture stays put.
    if (!background_.isNull())
        viewport()->update();
}

void TfrmTCCells::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    if (OnAfterCellPaint) {
        // Keeps the owner's pen, font and clip changes from leaking into the next cell.
        painter->save();
        OnAfterCellPaint(*painter, index, option.rect);
        painter->restore();
    }
}

QSize TfrmTCCells::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // A font 16 pixels high gives 24; one of 14 or less gives kRowHeight.
    size.setHeight(std::max(kRowHeight, option.fontMetrics.height() + 8));
    return size;
}
