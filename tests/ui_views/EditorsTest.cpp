// The in-place limit and priority editors against real nodes.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>

#include "ViewFixture.h"
#include "ui/TframeLimit.h"
#include "ui/TframePriority.h"
#include "ui/TfrmTCTree.h"

namespace vq::test {
namespace {

using EditorTest = ViewTest;

TEST_F(EditorTest, BindingShowsTheLimitAndChangesNothing) {
    TxoCApplication* app = App("/usr/bin/editor-a");
    app->ULLimit = 10240;
    app->LimUL = false;
    app->DLLimit = 1500; // shown rounded to one decimal; must not be written back rounded
    app->LimDL = true;
    // The second argument is the direction: 0 edits ULLimit and LimUL, 1 edits DLLimit and LimDL.
    TframeLimit up(nullptr, 0), down(nullptr, 1);
    up.BindNode(app);
    down.BindNode(app);

    EXPECT_EQ(up.JvSpinEdit1->text(), "10.0 kB/s");
    EXPECT_FALSE(up.CheckBox1->isChecked());
    EXPECT_FALSE(up.JvSpinEdit1->isEnabled());
    EXPECT_EQ(down.JvSpinEdit1->text(), "1.5 kB/s");
    EXPECT_TRUE(down.CheckBox1->isChecked());
    EXPECT_TRUE(down.JvSpinEdit1->isEnabled());
    EXPECT_EQ(app->ULLimit, 10240);
    EXPECT_FALSE(app->LimUL);
    EXPECT_EQ(app->DLLimit, 1500);
    EXPECT_TRUE(app->LimDL);
    EXPECT_FALSE(up.Loading);
    EXPECT_EQ(up.BoundNode, app);
}

TEST_F(EditorTest, ChangesGoStraightIntoTheNodeTruncated) {
    TxoCApplication* app = App("/usr/bin/editor-b");
    TframeLimit up(nullptr, 0);
    up.BindNode(app);

    // The tick box changes the flag alone; the amount stays at the 10240 the application started
    // with.
    up.CheckBox1->click();
    EXPECT_TRUE(app->LimUL);
    EXPECT_EQ(app->ULLimit, 10240);
    EXPECT_TRUE(up.JvSpinEdit1->isEnabled());

    // The box shows kB and the node holds bytes: 2.5 * 1024 is 2560.
    up.JvSpinEdit1->setValue(2.5);
    EXPECT_EQ(app->ULLimit, 2560);
    up.JvSpinEdit1->setValue(0.7); // 716.8 bytes truncate to 716
    EXPECT_EQ(app->ULLimit, 716);
    up.JvSpinEdit1->setValue(2.5);

    // Switching the limit off keeps its amount, so the same value is there when it is switched on
    // again.
    up.CheckBox1->click();
    EXPECT_FALSE(app->LimUL);
    EXPECT_EQ(app->ULLimit, 2560);
    EXPECT_FALSE(up.JvSpinEdit1->isEnabled());
    // The other direction is untouched.
    EXPECT_EQ(app->DLLimit, 10240);
    EXPECT_FALSE(app->LimDL);
}

TEST_F(EditorTest, DownloadEditorAndUnboundEditorWriteNothingElse) {
    TxoCApplication* app = App("/usr/bin/editor-c");
    TframeLimit down(nullptr, 1);
    down.BindNode(app);
    down.CheckBox1->click();
    down.JvSpinEdit1->setValue(40);
    EXPECT_TRUE(app->LimDL);
    EXPECT_EQ(app->DLLimit, 40960);
    EXPECT_EQ(app->ULLimit, 10240);

    // After Unbind the widgets still react, but they have no node to write to: neither 3072 nor
    // the cleared tick may reach the application.
    down.Unbind();
    down.JvSpinEdit1->setValue(3);
    down.CheckBox1->click();
    EXPECT_EQ(app->DLLimit, 40960);
    EXPECT_TRUE(app->LimDL);
}

TEST_F(EditorTest, PlacingTwiceAtOneCellMovesNothing) {
    QWidget host;
    host.resize(600, 200);
    TframeLimit editor(&host, 0);
    editor.hide();
    // The editor leaves 5 pixels free at the left and at the bottom and keeps the cell's right
    // edge: 200 + 5 = 205, 100 - 5 = 95 and 22 - 5 = 17.
    const QRect cell(200, 44, 100, 22);
    editor.PlaceEditor(cell);
    EXPECT_EQ(editor.geometry(), QRect(205, 44, 95, 17));
    // The host is never shown, so isVisible would be false either way; isHidden tells whether the
    // editor itself was hidden.
    EXPECT_FALSE(editor.isHidden());

    // Moved and hidden by hand, so that any work done by the second call would show.
    editor.move(0, 0);
    editor.hide();
    editor.PlaceEditor(cell); // same cell: nothing, not even shown
    EXPECT_EQ(editor.pos(), QPoint(0, 0));
    EXPECT_TRUE(editor.isHidden());

    editor.PlaceEditor(cell.translated(0, 22));
    EXPECT_EQ(editor.geometry(), QRect(205, 66, 95, 17));
    EXPECT_FALSE(editor.isHidden());
}

TEST_F(EditorTest, EditLinkPreparesDirectionByColumnAndBindsTheRowNode) {
    MakeView();
    TframeLimit editor(nullptr, 0);
    const QModelIndex systemRow = view->vstModel->IndexOf(SystemRow());
    link->System->DLLimit = 20480;
    link->System->LimDL = true;
    // The editor was built for uploads. Column 4 has to turn it to downloads before the node's
    // values are loaded, or the box would show the upload limit instead of 20480 / 1024 = 20.0.
    ASSERT_TRUE(editor.PrepareEdit(view->vst, systemRow, 4));
    EXPECT_EQ(editor.Direction, 1);
    EXPECT_EQ(editor.BoundNode, link->System.get());
    EXPECT_EQ(editor.JvSpinEdit1->text(), "20.0 kB/s");
    ASSERT_TRUE(editor.PrepareEdit(view->vst, systemRow, 7)); // other columns keep it
    EXPECT_EQ(editor.Direction, 1);
    ASSERT_TRUE(editor.PrepareEdit(view->vst, systemRow, 2));
    EXPECT_EQ(editor.Direction, 0);
    // Ending the edit lets go of the node and leaves its limit as it was.
    EXPECT_TRUE(editor.EndEdit());
    EXPECT_EQ(editor.BoundNode, nullptr);
    EXPECT_EQ(link->System->DLLimit, 20480);
}

TEST_F(EditorTest, PriorityEditorWritesBackToThePreviousApplicationFirst) {
    TxoCApplication* a = App("/usr/bin/prio-a");
    TxoCApplication* b = App("/usr/bin/prio-b");
    a->Priority = 1;
    b->Priority = 2;
    TframePriority editor;
    editor.BindApplication(a);
    EXPECT_EQ(editor.ComboBox1->currentText(), "Normal");
    EXPECT_EQ(a->Priority, 1);

    editor.ComboBox1->setCurrentIndex(0); // a change goes straight in
    EXPECT_EQ(a->Priority, 0);

    a->Priority = 2; // changed elsewhere: the editor's choice wins when it moves on
    // The write to a has to come before the box is loaded from b; the other way round, a would end
    // up with b's 2.
    editor.BindApplication(b);
    EXPECT_EQ(a->Priority, 0);
    EXPECT_EQ(b->Priority, 2);
    EXPECT_EQ(editor.ComboBox1->currentText(), "Low");
    EXPECT_EQ(editor.BoundApplication, b);
}

TEST_F(EditorTest, PriorityOutsideTheListIsNotOverwritten) {
    TxoCApplication* a = App("/usr/bin/prio-odd");
    TxoCApplication* b = App("/usr/bin/prio-ok");
    a->Priority = 7; // stored by hand; used unchanged by the allocation
    TframePriority editor;
    editor.BindApplication(a);
    // An index of -1 means that nothing is selected. There is no choice to write back then, so the
    // 7 survives the move to b.
    EXPECT_EQ(editor.ComboBox1->currentIndex(), -1);
    editor.BindApplication(b);
    EXPECT_EQ(a->Priority, 7);
    EXPECT_EQ(b->Priority, 1);
}

TEST_F(EditorTest, PriorityEditorEndsTwoPixelsRightOfTheCell) {
    QWidget host;
    TframePriority editor(&host);
    // The arguments are left, top, right and bottom. The left edge moves in by 5 to 135, the width
    // of 67 ends at 202, and the height is 44 - 22 - 1 = 21.
    editor.PlaceEditor(130, 22, 200, 44);
    EXPECT_EQ(editor.geometry(), QRect(135, 22, 67, 21));
}

} // namespace
} // namespace vq::test
