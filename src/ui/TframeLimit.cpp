#include "ui/TframeLimit.h"

#include <algorithm>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QResizeEvent>

#include "model/NetNode.h"
#include "ui/TfrmTCModel.h"

namespace {

constexpr int kWidth = 137;
constexpr int kHeight = 17;
// The check box sits over the spin edit's right part, this far from the right edge.
constexpr int kCheckRightOffset = kWidth - 102;

} // namespace

TframeLimit::TframeLimit(QWidget* parent, uint8_t direction)
    : QFrame(parent), Direction(direction) {
    resize(kWidth, kHeight);
    // The editors are laid into cells of designed widths; a small font keeps their texts whole.
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
    setFont(small);
    JvSpinEdit1 = new QDoubleSpinBox(this);
    JvSpinEdit1->setObjectName("JvSpinEdit1");
    JvSpinEdit1->setDecimals(1);
    JvSpinEdit1->setSuffix(" kB/s");
    JvSpinEdit1->setSingleStep(0.5);
    JvSpinEdit1->setRange(0.5, 100000);
    JvSpinEdit1->setValue(1);
    JvSpinEdit1->setGeometry(0, 0, kWidth, kHeight);

    CheckBox1 = new QCheckBox(this);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setGeometry(kWidth - kCheckRightOffset, 3, 15, 13);
    CheckBox1->raise();
    // The check box lies over the spin edit's text area; keep the text clear of it.
    if (auto* edit = JvSpinEdit1->findChild<QLineEdit*>())
        edit->setTextMargins(0, 0, 17, 0);

    connect(CheckBox1, &QCheckBox::toggled, this, [this] { ApplyCheckBox(); });
    connect(JvSpinEdit1, &QDoubleSpinBox::valueChanged, this, [this] { WriteBack(); });
}

void TframeLimit::BindNode(vq::TxoNetNode* node) {
    Loading = true;
    BoundNode = node;
    if (node) {
        if (Direction == 0) {
            JvSpinEdit1->setValue(static_cast<double>(node->ULLimit) / 1024.0);
            CheckBox1->setChecked(node->LimUL);
        } else {
            CheckBox1->setChecked(node->LimDL);
            JvSpinEdit1->setValue(static_cast<double>(node->DLLimit) / 1024.0);
        }
    }
    ApplyCheckBox();
    Loading = false;
}

void TframeLimit::PlaceEditor(const QRect& cell) {
    const int left = cell.left() + 5;
    // Kept as (left, top, right, bottom) with the cell's exclusive right and bottom edges.
    const QRect placed(QPoint(left, cell.top()),
                       QPoint(cell.left() + cell.width(), cell.top() + cell.height()));
    if (placed == PlacedRect)
        return;
    PlacedRect = placed;
    setGeometry(left, cell.top(), cell.left() + cell.width() - left, height());
    if (isHidden())
        show();
}

void TframeLimit::ApplyCheckBox() {
    JvSpinEdit1->setEnabled(CheckBox1->isChecked());
    WriteBack();
}

void TframeLimit::WriteBack() {
    if (Loading || !BoundNode)
        return;
    // The editor shows kB (1024 bytes) with decimals; the node keeps whole bytes.
    const auto limit = static_cast<int32_t>(JvSpinEdit1->value() * 1024.0);
    BoundNode->SetLimit(Direction == 0 ? vq::DirUpload : vq::DirDownload, CheckBox1->isChecked(),
                        limit);
}

bool TframeLimit::BeginEdit() {
    show();
    return true;
}

bool TframeLimit::EndEdit() {
    Unbind();
    return true;
}

bool TframeLimit::CancelEdit() {
    return true;
}

bool TframeLimit::PrepareEdit(QTreeView*, const QModelIndex& row, int column) {
    if (column == 2)
        Direction = 0;
    else if (column == 4)
        Direction = 1;
    const vq::RowData* data = vq::TfrmTCModel::RowOf(row);
    BindNode(data ? data->Node : nullptr);
    ApplyCheckBox();
    return true;
}

void TframeLimit::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    JvSpinEdit1->setGeometry(0, 0, width(), height());
    CheckBox1->move(width() - kCheckRightOffset, 3);
}
