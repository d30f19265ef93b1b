#pragma once

#include <functional>

#include <QMenu>
#include <QProxyStyle>

// A popup menu whose items its owner paints. Every item is measured as the style would
// measure it plus a margin, and painted by OnDrawItem; the menu paints only its white
// ground and its frame.
class TxoOwnerDrawMenu : public QMenu {
    Q_OBJECT
public:
    using DrawItemEvent =
        std::function<void(QPainter& canvas, QAction* item, const QRect& rect, bool selected)>;

    explicit TxoOwnerDrawMenu(QWidget* parent = nullptr);
    explicit TxoOwnerDrawMenu(const QString& title, QWidget* parent = nullptr);

    DrawItemEvent OnDrawItem;
    // Extra size of every item over the style's own measure.
    static constexpr int kExtraWidth = 30;
    static constexpr int kExtraHeight = 4;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Init();
};

// Text of a menu caption without its accelerator marks ("&&" stays one "&").
QString StripAccelerators(const QString& caption);
// A plain text as a menu caption: every "&" doubled so none becomes a mark.
QString EscapeAccelerators(const QString& text);
