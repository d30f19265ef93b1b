#include "ui/TframePriority.h"

#include <algorithm>

#include <QComboBox>
#include <QResizeEvent>

#include "model/Application.h"

TframePriority::TframePriority(QWidget* parent) : QFrame(parent) {
    resize(145, 21);
    // The editors are laid into cells of designed widths; a small font keeps their texts whole.
    QFont small = font();
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1));
    setFont(small);
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->addItems({"High", "Normal", "Low"});
    ComboBox1->setGeometry(0, 0, width(), height());
    connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this] { WriteBack(); });
}

void TframePriority::BindApplication(vq::TxoCApplication* application) {
    if (BoundApplication)
        WriteBack();
    Loading = true;
    BoundApplication = application;
    if (application)
        ComboBox1->setCurrentIndex(application->Priority);
    Loading = false;
}

void TframePriority::WriteBack() {
    // A stored priority outside the list leaves no item chosen; writing that back would
    // replace the stored value with a meaningless one.
    if (Loading || !BoundApplication || ComboBox1->currentIndex() < 0)
        return;
    BoundApplication->Priority = static_cast<uint8_t>(ComboBox1->currentIndex());
}

void TframePriority::PlaceEditor(int left, int top, int right, int /*bottom*/) {
    const int frameLeft = left + 5;
    const int frameWidth = right - left - 3;
    if (geometry() != QRect(frameLeft, top, frameWidth, height()))
        setGeometry(frameLeft, top, frameWidth, height());
}

void TframePriority::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    ComboBox1->setGeometry(0, 0, width(), height());
}
