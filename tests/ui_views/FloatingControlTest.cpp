// The floating graph windows that the traffic view opens.
#include <QMouseEvent>
#include <QPointer>

#include "ViewFixture.h"
#include "shell/Settings.h"
#include "ui/NodeCaption.h"
#include "ui/TfrmFloatingControl.h"
#include "ui/TxoTraceGraph.h"

namespace vq::test {
namespace {

class FloatingTest : public ViewTest {
protected:
    TfrmTC& MakeFloatingView() {
        MakeView();
        view->Hooks.OpenFloatingControl = [](TfrmTC* v, TxoNetNode* node) {
            TfrmFloatingControl::Open(v, node);
        };
        return *view;
    }
    // The floating windows of the view, in the order they were opened.
    std::vector<QPointer<TfrmFloatingControl>> Windows() const {
        std::vector<QPointer<TfrmFloatingControl>> windows;
        for (TxoFloatingWindow* w : view->FloatingWindows)
            windows.emplace_back(static_cast<TfrmFloatingControl*>(w->FloatingWidget()));
        return windows;
    }
    static long double Read(TfrmFloatingControl* w, int row, int column,
                            long double* time = nullptr) {
        long double value = 0, at = 0;
        w->xoTraceGraph1->OnReadValue(row, column, value, at);
        if (time)
            *time = at;
        return value;
    }
};

TEST_F(FloatingTest, WindowsGoWithTheirNodeHiddenOrNot) {
    MakeFloatingView();
    TxoCApplication* app = App("/usr/bin/floating");
    TxoCSocket* socket = Socket(Instance(app), 7);
    view->SelectNode(socket);
    view->FloatingControl1Click();
    // A double click on the view's graph opens one too.
    QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->xoTraceGraph1, &click);
    view->SelectNode(app);
    view->FloatingControl1Click();

    auto windows = Windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0]->Node, socket);
    EXPECT_EQ(windows[1]->Node, socket);
    EXPECT_EQ(windows[2]->Node, app);
    EXPECT_EQ(windows[0]->windowTitle(), QString::fromStdString(NodeCaption(socket)));
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_TRUE(windows[0]->SnapToWorkArea);
    windows[1]->close(); // only hidden: it stays in the list
    EXPECT_TRUE(windows[1]);
    EXPECT_FALSE(windows[1]->isVisible());
    EXPECT_EQ(view->FloatingWindows.size(), 3);

    // Both windows of the socket show the same curve.
    auto& samples = socket->Tracer->Samples;
    const double start = 46000.5, second = 1.0 / 86400;
    samples.push_front({1024, 3072, start, start + second});
    long double time = 0;
    EXPECT_NEAR(static_cast<double>(Read(windows[0], 0, 1, &time)), 3.0, 1e-6);
    EXPECT_DOUBLE_EQ(static_cast<double>(time), start + second);
    EXPECT_EQ(Read(windows[0], 0, 0), Read(windows[1], 0, 0));
    EXPECT_EQ(Read(windows[1], 1, 0), 0); // past the samples

    delete socket;
    EXPECT_FALSE(windows[0]);
    EXPECT_FALSE(windows[1]);
    ASSERT_TRUE(windows[2]);
    EXPECT_EQ(view->FloatingWindows.size(), 1);

    view.reset(); // the view takes the rest with it
    EXPECT_FALSE(windows[2]);
}

TEST_F(FloatingTest, WithoutANodeTheWindowStaysEmpty) {
    MakeFloatingView();
    view->SelectNode(nullptr);
    view->FloatingControl1Click();
    auto windows = Windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->Node, nullptr);
    EXPECT_TRUE(windows[0]->windowTitle().isEmpty());
    long double time = 0;
    EXPECT_EQ(Read(windows[0], 0, 0, &time), 0);
    EXPECT_EQ(time, 0);
    windows[0]->xoTraceGraph1->ComposeBackBuffer(); // draws without a node, no overlay
    EXPECT_FALSE(windows[0]->xoTraceGraph1->BackBuffer().isNull());
}

// Two windows open at once keep two placements; the next run of each restores its own.
TEST_F(FloatingTest, TwoWindowsOfOneNodeKeepSeparatePlacements) {
    MakeFloatingView();
    TxoCApplication* app = App("/usr/bin/placed");
    view->SelectNode(app);
    view->FloatingControl1Click();
    view->FloatingControl1Click();
    auto windows = Windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0]->objectName(), "frmFloatingControl");
    EXPECT_EQ(windows[1]->objectName(), "frmFloatingControl_1");
    windows[0]->SnapToWorkArea = false; // placed by the test, not by the screen's edges
    windows[1]->SnapToWorkArea = false;
    windows[0]->setGeometry(300, 310, 421, 85);
    windows[1]->setGeometry(500, 520, 300, 120);
    const QPoint first = windows[0]->pos(), second = windows[1]->pos();
    view.reset();
    EXPECT_EQ(ReadSetting("forms\\frmFloatingControl", "Left", 0), first.x());
    EXPECT_EQ(ReadSetting("forms\\frmFloatingControl", "Width", 0), 421);
    EXPECT_EQ(ReadSetting("forms\\frmFloatingControl_1", "Left", 0), second.x());
    EXPECT_EQ(ReadSetting("forms\\frmFloatingControl_1", "Height", 0), 120);

    MakeFloatingView();
    view->FloatingControl1Click();
    view->FloatingControl1Click();
    windows = Windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0]->pos(), first);
    EXPECT_EQ(windows[1]->pos(), second);
    EXPECT_EQ(windows[1]->size(), QSize(300, 120));
}

} // namespace
} // namespace vq::test
