#pragma once

#include <cstdint>

#include <QFrame>
#include <QModelIndex>
#include <QRect>

class QCheckBox;
class QDoubleSpinBox;
class QTreeView;

namespace vq {
class TxoNetNode;
}

// An in-place editor of one limit of one node: a spin edit in kB/s and a check box that
// switches the limit on. Every change goes straight into the bound node, so the allocation
// and the allowances use it at once; binding a node changes nothing in it.
class TframeLimit : public QFrame {
    Q_OBJECT
public:
    // direction 0 edits the upload limit, 1 the download limit.
    explicit TframeLimit(QWidget* parent = nullptr, uint8_t direction = 0);

    QDoubleSpinBox* JvSpinEdit1;
    QCheckBox* CheckBox1;

    uint8_t Direction = 0;
    vq::TxoNetNode* BoundNode = nullptr;
    QRect PlacedRect; // (left, top, right, bottom) as last placed; see PlaceEditor
    bool Loading = false;

    void BindNode(vq::TxoNetNode* node);
    void Unbind() { BoundNode = nullptr; }
    // Lays the frame over a cell: 5 pixels in from its left edge, as wide as the rest of
    // the cell. Placing it again at the same cell moves nothing.
    void PlaceEditor(const QRect& cell);
    // Enables the spin edit exactly while the check box is checked, then writes back.
    void ApplyCheckBox();
    void WriteBack();

    // The edit-link operations of an in-place tree editor. Each reports success.
    bool BeginEdit();
    bool EndEdit();
    bool CancelEdit();
    // Column 2 selects the upload limit and column 4 the download limit; binds the row's node.
    bool PrepareEdit(QTreeView* tree, const QModelIndex& row, int column);
    QRect GetBounds() const { return geometry(); }
    void SetBounds(const QRect& cell) { PlaceEditor(cell); }
    void ProcessMessage() {}

protected:
    void resizeEvent(QResizeEvent* event) override;
};
