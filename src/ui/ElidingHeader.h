#pragma once

#include <QHeaderView>

// A header whose labels end in "…" where their section is too narrow for them, whatever the
// style does; the models give the whole text as the section's tool tip.
class ElidingHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit ElidingHeader(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};
