// What the rows show: captions, cell texts, pictures and painted cells.
#include <arpa/inet.h>

#include <QImage>
#include <QPainter>

#include "ViewFixture.h"
#include "platform/Clock.h"
#include "ui/NodeCaption.h"
#include "ui/TfrmTCTree.h"

namespace vq::test {
namespace {

TEST_F(ViewTest, NodeCaptionOfEveryKind) {
    TxoCApplication* app = App("/opt/tools/bin/curl");
    auto* instance = new TxoCInstance(app, link.get());
    instance->ProcessId = 4242;
    EXPECT_EQ(NodeCaption(link->System.get()), "System");
    EXPECT_EQ(NodeCaption(app), "curl");
    EXPECT_EQ(NodeCaption(instance), "4242"); // no main window title
    EXPECT_EQ(NodeCaption(nullptr), "");

    Clock::SetManual(5000000, 46000.5);
    instance->TitleTick = 5000000; // a fresh title is used as it is
    instance->Title = "Downloads - Browser";
    EXPECT_EQ(NodeCaption(instance), "Downloads - Browser");
    Clock::UseReal();

    struct Case {
        uint8_t State;
        uint8_t Zone;
        const char* Expected;
    };
    const Case cases[] = {
        {SocketNew, ZoneLocal, "new at local zone"},
        {SocketOutgoing, ZoneInternet, "Connection to 203.0.113.9 at remote zone"},
        {SocketIncoming, ZoneLoopback, "Connection from 203.0.113.9 at this computer"},
        {SocketListening, ZoneLocal, "Listening... at local zone"},
        {SocketOutgoing, ZoneLocal, "Connection to 203.0.113.9 at local zone"},
    };
    TxoCSocket* socket = Socket(instance, 1);
    socket->AddressText = "203.0.113.9";
    for (const Case& c : cases) {
        socket->State = c.State;
        socket->Zone = c.Zone;
        EXPECT_EQ(NodeCaption(socket), c.Expected) << int(c.State) << "/" << int(c.Zone);
    }
    // Once the connection report gave the remote port, connections show it.
    socket->RemoteAddress.Port = htons(443);
    socket->State = SocketOutgoing;
    socket->Zone = ZoneInternet;
    EXPECT_EQ(NodeCaption(socket), "Connection to 203.0.113.9:443 at remote zone");
    socket->State = SocketIncoming;
    EXPECT_EQ(NodeCaption(socket), "Connection from 203.0.113.9:443 at remote zone");
    // An IPv6 address (from the kernel path) is bracketed before its port.
    socket->AddressText = "2001:db8::9";
    EXPECT_EQ(NodeCaption(socket), "Connection from [2001:db8::9]:443 at remote zone");
}

// A socket row's caption tells in its tool tip which path manages the socket.
TEST_F(ViewTest, SocketRowsNameThePathThatManagesThem) {
    MakeView();
    TxoCInstance* instance = Instance(App("/usr/bin/curl"));
    TxoCSocket* module = Socket(instance, 1);
    TxoCSocket* kernel = Socket(instance, 2);
    kernel->KernelPath = true;
    Settle();
    const auto tip = [&](TxoNetNode* node, int column) {
        return view->vstModel->data(view->vstModel->IndexOf(Row(node), column), Qt::ToolTipRole)
            .toString()
            .toStdString();
    };
    EXPECT_EQ(tip(module, TfrmTC::colCaption), "new at local zone\nManaged by the provider module");
    EXPECT_EQ(tip(kernel, TfrmTC::colCaption), "new at local zone\nManaged by the kernel path");
    // Other rows and cells keep their own tool tips.
    EXPECT_EQ(tip(instance, TfrmTC::colCaption).find("Managed"), std::string::npos);
    EXPECT_EQ(tip(kernel, TfrmTC::colUploaded), "0.0 MB");
}

TEST_F(ViewTest, CellTextsByColumn) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/texts");
    TxoCInstance* instance = Instance(app);
    RowData* row = Row(app);
    ASSERT_NE(row, nullptr);
    auto& tracer = *app->Tracer;
    // Rates are held in bytes and shown in units of 1024 with one decimal: 1234.56 * 1024 gives
    // "1,234.6" and 1536 gives "1.5". Session amounts are divided by 1048576, so 1572864 gives
    // "1.5 MB", and the two shares are joined as "2.0/5.0".
    tracer.ULRate = 1234.56L * 1024;
    tracer.DLRate = 1536;
    tracer.SessionUL = 3 * 1048576;
    tracer.SessionDL = 1572864;
    app->ULShare = 2048;
    app->DLShare = 5120;
    const QString expected[10] = {"texts", "",       "1,234.6", "", "1.5",
                                  "",      "3.0 MB", "1.5 MB",  "", "2.0/5.0"};
    // Columns 1, 3, 5 and 8 have no text because their content is a painted cell or a picture,
    // which CellPaint and vstGetImageIndex supply.
    for (int column = 0; column < 10; ++column)
        EXPECT_EQ(view->vstGetText(row, column), expected[column]) << column;
    // The tree widget reads its cells through the model, so the display role must give the same
    // text as vstGetText.
    EXPECT_EQ(view->vstModel->data(view->vstModel->IndexOf(row, 2), Qt::DisplayRole).toString(),
              "1,234.6");
    // Allocations are shown for applications only.
    EXPECT_EQ(view->vstGetText(Row(instance), 9), "");
    EXPECT_EQ(view->vstGetText(Row(instance), 6), "0.0 MB");
    EXPECT_EQ(view->vstGetText(nullptr, 0), "");
}

TEST_F(ViewTest, RowPicturesAndThePermissionMark) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/marks");
    TxoCInstance* instance = Instance(app);
    RowData* row = Row(app);
    app->AskUser = false; // decided (an undecided one has its own mark)
    app->Perms.Allowed = 1;
    EXPECT_EQ(view->vstGetImageIndex(row, 8), 1);
    app->Perms.Allowed = 0;
    EXPECT_EQ(view->vstGetImageIndex(row, 8), 2);
    // Column 0 passes on the picture stored in the row; a column without a picture answers -1, and
    // so does column 8 on an instance, since permissions belong to the application.
    EXPECT_EQ(view->vstGetImageIndex(row, 0), row->ImageIndex);
    EXPECT_EQ(view->vstGetImageIndex(row, 2), -1);
    EXPECT_EQ(view->vstGetImageIndex(Row(instance), 8), -1);
    EXPECT_EQ(view->vstGetImageIndex(SystemRow(), 0), 0);
    EXPECT_FALSE(
        view->vstModel->data(view->vstModel->IndexOf(row, 8), Qt::DecorationRole).isNull());
}

TEST_F(ViewTest, ExcludedSocketShowsNoRatesAndExcludedLimits) {
    MakeView();
    TxoCSocket* socket = Socket(Instance(App("/usr/bin/lan")), 4);
    socket->Excluded = true;
    // The tracer still holds a rate of 4096 while the cell is blank: the flag hides the value and
    // does not clear it, which is why "4.0" appears once the flag is taken back below.
    socket->Tracer->ULRate = 4096;
    socket->DLLimit = 20480;
    socket->LimDL = true;
    RowData* row = Row(socket);
    EXPECT_EQ(view->vstGetText(row, 2), "");
    EXPECT_EQ(view->vstGetText(row, 4), "");
    for (int column : {1, 3}) {
        const auto cell = view->CellPaint(row, column);
        EXPECT_EQ(cell.Kind, TfrmTC::PaintedCell::Excluded) << column;
        EXPECT_EQ(cell.Text, "Excluded");
        EXPECT_TRUE(cell.Inactive);
    }
    // Column 5 keeps its ordinary limit cell on this socket: 20480 / 1024 gives 20.0, and LimDL
    // makes it active.
    const auto download = view->CellPaint(row, 5);
    EXPECT_EQ(download.Kind, TfrmTC::PaintedCell::Limit);
    EXPECT_EQ(download.Text, "20.0 kB/s");
    EXPECT_FALSE(download.Inactive);

    socket->Excluded = false;
    EXPECT_EQ(view->vstGetText(row, 2), "4.0");
    // Without the flag, column 1 falls back to an empty cell, as a socket has no priority, and
    // column 3 reads "Unlimited" because no upload limit was switched on.
    EXPECT_EQ(view->CellPaint(row, 1).Kind, TfrmTC::PaintedCell::None);
    EXPECT_EQ(view->CellPaint(row, 3).Text, "Unlimited");
    EXPECT_TRUE(view->CellPaint(row, 3).Inactive);
}

TEST_F(ViewTest, PriorityCellsForApplicationsOnly) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/prio-cells");
    TxoCInstance* instance = Instance(app);
    const char* texts[] = {"High", "Normal", "Low"};
    // The stored number is the position in the list of names, so 0 is "High" and 2 is "Low".
    for (uint8_t p = 0; p < 3; ++p) {
        app->Priority = p;
        EXPECT_EQ(view->CellPaint(Row(app), 1).Text, texts[p]);
    }
    // A number past the end of the list must not be used to look up a name: the cell stays a
    // priority cell with blank text.
    app->Priority = 9;
    EXPECT_EQ(view->CellPaint(Row(app), 1).Kind, TfrmTC::PaintedCell::Priority);
    EXPECT_EQ(view->CellPaint(Row(app), 1).Text, "");
    EXPECT_EQ(view->CellPaint(Row(instance), 1).Kind, TfrmTC::PaintedCell::None);
}

TEST_F(ViewTest, LevelBarsAreDrawnRedWhenFull) {
    MakeView();
    TxoCApplication* app = App("/usr/bin/bars");
    Instance(app);
    // The bars' scale is the computer's recent peak (at least 10 kB/s).
    link->System->Tracer->DLRate = 250 * 1024;
    // The scale is taken in when the system node is traced, so setting its DLRate alone would not
    // be enough. Downloads then scale to 250 kB/s, and 500 / 250 gives 2.0; the system's upload
    // rate is zero, so uploads use the 10 kB/s floor and 5 / 10 gives 0.5. The fraction is not cut
    // off at 1 here.
    view->NodeTraced(link->System.get());
    app->Tracer->ULRate = 5 * 1024;
    app->Tracer->DLRate = 500 * 1024;
    EXPECT_DOUBLE_EQ(view->CellPaint(Row(app), 2).Fraction, 0.5);
    EXPECT_DOUBLE_EQ(view->CellPaint(Row(app), 4).Fraction, 2.0);

    // Drawn: a rate above the scale is a full red bar; no rate leaves the cell bare.
    view->resize(900, 400);
    // The rows need a layout before visualRect can give a cell's place, hence the show and the
    // Settle before any pixels are taken.
    view->show();
    Settle();
    // Counts the pixels of exactly pure red in the application's cell, looking the row's index up
    // anew on each call.
    auto redIn = [&](int column) {
        const QRect cell = view->vst->visualRect(view->vstModel->IndexOf(Row(app), column));
        const QImage picture = view->vst->viewport()->grab(cell).toImage();
        int red = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (picture.pixelColor(x, y) == QColor(255, 0, 0))
                    ++red;
        return red;
    };
    // The bar must cover more than 320 pixels, the area of a 40 by 8 block, so a few stray red
    // pixels would not pass.
    EXPECT_GT(redIn(4), 40 * 8);
    app->Tracer->ULRate = 0;
    // The rate was written straight into the field, so the repaint is asked for by hand.
    view->vst->viewport()->update();
    Settle();
    EXPECT_EQ(redIn(2), 0);
}

} // namespace
} // namespace vq::test
