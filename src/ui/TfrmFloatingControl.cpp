#include "ui/TfrmFloatingControl.h"

#include "ui/NodeCaption.h"
#include "ui/NodeGraph.h"
#include "ui/TxoTraceGraph.h"

TfrmFloatingControl::TfrmFloatingControl(TfrmTC* view)
    // Owned by the view, yet a window of its own that stays up while the main window hides.
    : TxoForm("frmFloatingControl", QRect(120, 120, 421, 85), view, Qt::Tool), view_(view) {
    xoTraceGraph1 = new TxoTraceGraph(this);
    xoTraceGraph1->setObjectName("xoTraceGraph1");
    xoTraceGraph1->SetDrawInterval(15);
    xoTraceGraph1->UseGradient = true;
    xoTraceGraph1->UseGrid = true;
    xoTraceGraph1->Unit = "kB/s";
    xoTraceGraph1->SetPSR(15);
    xoTraceGraph1->SetGraphKind(gkRealtime);
    if (view && view->xoTraceGraph1) {
        // The colours of the view's graph (the scheme in force).
        xoTraceGraph1->BgColor = view->xoTraceGraph1->BgColor;
        xoTraceGraph1->GradientColor = view->xoTraceGraph1->GradientColor;
        xoTraceGraph1->Colors = view->xoTraceGraph1->Colors;
    }
    setCentralWidget(xoTraceGraph1);
    FormCreate();
}

TfrmFloatingControl::~TfrmFloatingControl() {
    FormDestroy();
}

void TfrmFloatingControl::FormCreate() {
    if (view_)
        view_->AddFloatingWindow(this);
    SnapToWorkArea = true;
    SetNode(nullptr);
    xoTraceGraph1->SetColumnCount(2);
    xoTraceGraph1->Columns[0].Name = "Upload";
    xoTraceGraph1->Columns[1].Name = "Download";
    xoTraceGraph1->OnReadValue = [this](int32_t row, int32_t column, long double& value,
                                        long double& time) {
        vq::ReadNodeSample(Node, row, column, value, time);
    };
    xoTraceGraph1->OnCustomDraw = [this](TxoTraceGraph* sender, QPainter& canvas) {
        vq::DrawNodeRates(sender, canvas, Node);
    };
}

void TfrmFloatingControl::FormDestroy() {
    // The graph outlives this part of the window for a moment; it must not read the node.
    xoTraceGraph1->OnReadValue = nullptr;
    xoTraceGraph1->OnCustomDraw = nullptr;
    Node = nullptr;
    if (view_)
        view_->RemoveFloatingWindow(this); // ignored while the view itself goes
}

void TfrmFloatingControl::SetNode(vq::TxoNetNode* node) {
    Node = node;
    setWindowTitle(node ? QString::fromStdString(vq::NodeCaption(node)) : QString());
}

TfrmFloatingControl* TfrmFloatingControl::Open(TfrmTC* view, vq::TxoNetNode* node) {
    auto* window = new TfrmFloatingControl(view);
    window->SetNode(node);
    window->show();
    return window;
}
