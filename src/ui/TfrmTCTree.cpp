#include "ui/TfrmTCTree.h"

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
    return QPoint(width() - 170, height() - 140) - origin;
}

void TfrmTCTree::paintEvent(QPaintEvent* event) {
    if (!background_.isNull()) {
        QPainter painter(viewport());
        painter.drawPixmap(BackgroundOffset(), background_);
    }
    QTreeView::paintEvent(event);
    if (OnAfterPaint)
        OnAfterPaint();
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
        painter->save();
        OnAfterCellPaint(*painter, index, option.rect);
        painter->restore();
    }
}

QSize TfrmTCCells::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(kRowHeight);
    return size;
}
