#pragma once

#include <functional>

#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTreeView>

// The traffic view's tree control: a tree view that draws a fixed picture in its lower right
// corner behind the rows and tells its owner after each paint (the owner lays its editors
// over the focused row then).
class TfrmTCTree : public QTreeView {
    Q_OBJECT
public:
    explicit TfrmTCTree(QWidget* parent = nullptr);

    // A static picture: it stays where it is while the rows scroll.
    void SetBackground(const QPixmap& picture);
    // Where the picture sits, in viewport coordinates.
    QPoint BackgroundOffset() const;

    // Drawn below the rows while it is not empty (the view's hint for a first start).
    void SetEmptyHint(const QString& text);
    const QString& EmptyHint() const { return emptyHint_; }

    std::function<void()> OnAfterPaint;
    std::function<void()> OnResize;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    QPixmap background_;
    QString emptyHint_;
};

// Paints a cell the ordinary way, then hands it to the owner for what it draws on top
// (level bars, limit boxes, priorities).
// Rows are at least kRowHeight pixels high, higher where the font needs it.
class TfrmTCCells : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kRowHeight = 22;
    std::function<void(QPainter& painter, const QModelIndex& index, const QRect& cell)>
        OnAfterCellPaint;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
