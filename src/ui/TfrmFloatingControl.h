#pragma once

#include <QPointer>

#include "ui/TfrmTC.h"
#include "ui/TxoForm.h"

class TxoTraceGraph;

namespace vq {
class TxoNetNode;
}

// A small tool window with the live rate graph of one node, apart from the main window.
// Any number may be open, several for one node too; each keeps its own placement (the
// second open at once is "frmFloatingControl_1", and so on) and snaps to the work area's
// edges. Closing only hides it. The traffic view owns it and destroys it when its node goes.
class TfrmFloatingControl : public TxoForm, public TxoFloatingWindow {
    Q_OBJECT
public:
    explicit TfrmFloatingControl(TfrmTC* view);
    ~TfrmFloatingControl() override;

    // Creates a window owned by the view for the node (maybe null) and shows it.
    static TfrmFloatingControl* Open(TfrmTC* view, vq::TxoNetNode* node);

    // The node shown; the window caption becomes its caption (empty for none) and is not
    // refreshed afterwards, unlike the caption drawn on the graph.
    void SetNode(vq::TxoNetNode* node);
    vq::TxoNetNode* Node = nullptr;

    TxoTraceGraph* xoTraceGraph1;

    vq::TxoNetNode* FloatingNode() const override { return Node; }
    QWidget* FloatingWidget() override { return this; }

private:
    void FormCreate();
    void FormDestroy();

    QPointer<TfrmTC> view_;
};
