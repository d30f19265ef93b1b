/*
 * Checks how a form takes its placement from the settings, writes it back when destroyed, and
 * pulls itself to the edges of the work area while it is moved. The tests run against a temporary
 * environment, so what one form's destructor stores is what the next form of the same name reads;
 * inner scopes force that order. The snapping cases hand rectangles straight to WMMoving under a
 * manual clock, because the result depends on the time since the move before.
 */
#include "ui/TxoForm.h"

#include <memory>

#include <QScreen>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "shell/Settings.h"

namespace {

// Left 304, top 199, width 785, height 371. Tests that store other numbers can tell from these
// whether a form used the designed or the stored placement.
const QRect kDesigned(304, 199, 785, 371);

class FormTest : public ::testing::Test {
protected:
    // The clock is switched for the whole process, so a test that set it by hand must not leave it
    // standing for the next one.
    void TearDown() override { vq::Clock::UseReal(); }
    // Asks the registry itself, because ReadSetting would answer a missing key with its fallback
    // and hide the difference.
    bool KeyExists(const std::string& name) {
        vq::Registry reg;
        return reg.KeyExists(std::string(vq::kSettingsRoot) + "\\forms\\" + name);
    }
    vq::test::TempEnv env;
};

TEST_F(FormTest, FirstRunUsesTheDesignedPlacementAndCreatesTheKeyOnDestruction) {
    {
        TxoForm form("frmTest", kDesigned);
        EXPECT_EQ(form.FormName(), "frmTest");
        EXPECT_EQ(form.objectName(), "frmTest");
        EXPECT_EQ(form.pos(), kDesigned.topLeft());
        EXPECT_EQ(form.size(), kDesigned.size());
        EXPECT_TRUE(form.CaptionVisible());
        EXPECT_FALSE(form.SnapToWorkArea);
        EXPECT_EQ(form.SnapDistance, 20);
        EXPECT_FALSE(KeyExists("frmTest")); // reading creates nothing
    }
    EXPECT_TRUE(KeyExists("frmTest"));
    // The fallback 0 differs from the expected 304, so a value that was not written fails here.
    EXPECT_EQ(vq::ReadSetting("forms\\frmTest", "Left", 0), 304);
    EXPECT_EQ(vq::ReadSetting("forms\\frmTest", "Height", 0), 371);
    EXPECT_EQ(vq::ReadSetting("forms\\frmTest", "BCubuk", std::string()), "True");
}

TEST_F(FormTest, PlacementRoundTrip) {
    {
        TxoForm form("frmTest", kDesigned);
        form.move(40, 50);
        form.resize(300, 200);
        form.SetCaptionVisible(false);
    }
    // The first form is gone by now, so this one gets the plain name again and reads what that
    // destructor stored.
    TxoForm again("frmTest", kDesigned);
    EXPECT_EQ(again.pos(), QPoint(40, 50));
    EXPECT_EQ(again.size(), QSize(300, 200));
    EXPECT_FALSE(again.CaptionVisible());
    EXPECT_TRUE(again.windowFlags().testFlag(Qt::FramelessWindowHint));
    again.SetCaptionVisible(true);
    EXPECT_FALSE(again.windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST_F(FormTest, MaximisedWindowKeepsTheStoredPlacement) {
    {
        TxoForm form("frmTest", kDesigned);
        form.move(40, 50);
        form.resize(300, 200);
    }
    {
        // Starts from the stored 40, 50 and is destroyed while maximised. Saving the maximised
        // geometry would overwrite the normal placement that the last form expects to find.
        TxoForm form("frmTest", kDesigned);
        form.showMaximized();
        ASSERT_TRUE(form.isMaximized());
    }
    TxoForm again("frmTest", kDesigned);
    EXPECT_FALSE(again.isMaximized());
    EXPECT_EQ(again.pos(), QPoint(40, 50));
    EXPECT_EQ(again.size(), QSize(300, 200));
}

// Every value is judged on its own: Left "abc" falls back to 304 while Top "7" is taken, which
// gives the point 304, 7. An unknown word for the caption leaves it visible.
TEST_F(FormTest, StoredValuesThatAreNoNumbersLeaveTheDesignedOnes) {
    vq::WriteSetting("forms\\frmTest", "Left", std::string("abc"));
    vq::WriteSetting("forms\\frmTest", "Top", std::string("7"));
    vq::WriteSetting("forms\\frmTest", "Width", std::string(""));
    vq::WriteSetting("forms\\frmTest", "BCubuk", std::string("maybe"));
    TxoForm form("frmTest", kDesigned);
    EXPECT_EQ(form.pos(), QPoint(304, 7));
    EXPECT_EQ(form.width(), 785);
    EXPECT_TRUE(form.CaptionVisible());
}

// A name is taken only as long as its form lives. Later forms get the lowest free suffix, and the
// suffix is part of the settings section, so each window keeps a placement of its own.
TEST_F(FormTest, ConcurrentWindowsOfOneKindGetTheirOwnNames) {
    auto first = std::make_unique<TxoForm>("frmFloat", kDesigned);
    auto second = std::make_unique<TxoForm>("frmFloat", kDesigned);
    auto third = std::make_unique<TxoForm>("frmFloat", kDesigned);
    EXPECT_EQ(first->FormName(), "frmFloat");
    EXPECT_EQ(second->FormName(), "frmFloat_1");
    EXPECT_EQ(third->FormName(), "frmFloat_2");
    EXPECT_EQ(second->SettingsSection(), "forms\\frmFloat_1");
    second->move(11, 12);
    second.reset();
    EXPECT_EQ(vq::ReadSetting("forms\\frmFloat_1", "Left", 0), 11);
    auto fourth = std::make_unique<TxoForm>("frmFloat", kDesigned);
    EXPECT_EQ(fourth->FormName(), "frmFloat_1"); // the free name again, with its placement
    EXPECT_EQ(fourth->x(), 11);
}

// Each step: advance the clock, then a move from `current` to `proposed`.
struct Move {
    // Milliseconds since the step before; a pause of 1000 or more begins a new drag.
    int64_t afterMs;
    QRect current, proposed;
    // Only the top left corner; the size must come back as proposed and is checked apart.
    QPoint want;
};

// WMMoving adds up where the window would be without snapping. In the staying case the free left
// edge is 10, then 10 + 9 = 19, which still snaps to 0, then 19 + 1 = 20, which lets go at 20.
// After 999 ms the sum goes on, 10 + 25 = 35; after 1000 ms it restarts from the window, 0 + 25 =
// 25. A width of 990 at 5 is within reach of both sides, and the right edge wins: 1000 - 990 = 10.
TEST_F(FormTest, SnappingTable) {
    const QRect work(0, 0, 1000, 800);
    struct Case {
        const char* name;
        QSize size;
        std::vector<Move> moves;
    } cases[] = {
        {"19 pixels from the left edge snaps",
         {200, 100},
         {{5000, QRect(100, 300, 200, 100), QRect(19, 300, 200, 100), QPoint(0, 300)}}},
        {"20 pixels from the left edge does not",
         {200, 100},
         {{5000, QRect(100, 300, 200, 100), QRect(20, 300, 200, 100), QPoint(20, 300)}}},
        {"19 from the right and the bottom",
         {200, 100},
         {{5000, QRect(500, 500, 200, 100), QRect(781, 681, 200, 100), QPoint(800, 700)}}},
        {"-19 beyond the top snaps back",
         {200, 100},
         {{5000, QRect(500, 100, 200, 100), QRect(500, -19, 200, 100), QPoint(500, 0)}}},
        {"the window stays until the pointer is 20 pixels away",
         {200, 100},
         {{5000, QRect(100, 300, 200, 100), QRect(10, 300, 200, 100), QPoint(0, 300)},
          {100, QRect(0, 300, 200, 100), QRect(9, 300, 200, 100), QPoint(0, 300)},    // free 19
          {100, QRect(0, 300, 200, 100), QRect(1, 300, 200, 100), QPoint(20, 300)}}}, // free 20
        {"after a pause of 1000 ms the drag starts where the window is",
         {200, 100},
         {{5000, QRect(100, 300, 200, 100), QRect(10, 300, 200, 100), QPoint(0, 300)},
          {1000, QRect(0, 300, 200, 100), QRect(25, 300, 200, 100), QPoint(25, 300)}}},
        {"999 ms is still the same drag",
         {200, 100},
         {{5000, QRect(100, 300, 200, 100), QRect(10, 300, 200, 100), QPoint(0, 300)},
          {999, QRect(0, 300, 200, 100), QRect(25, 300, 200, 100), QPoint(35, 300)}}},
        {"10 pixels narrower than the work area ends at the right edge",
         {990, 100},
         {{5000, QRect(100, 300, 990, 100), QRect(5, 300, 990, 100), QPoint(10, 300)}}},
    };
    for (const auto& c : cases) {
        // Clock and form are new for every case, so no drag carries over from the one before.
        vq::Clock::SetManual(1000000, vq::EncodeDateTime(2026, 12, 15, 12));
        TxoForm form("frmSnap", QRect(QPoint(0, 0), c.size));
        form.SnapToWorkArea = true;
        for (size_t i = 0; i < c.moves.size(); ++i) {
            const Move& m = c.moves[i];
            vq::Clock::Advance(m.afterMs);
            const QRect r = form.WMMoving(m.proposed, m.current, work);
            EXPECT_EQ(r.topLeft(), m.want) << c.name << ", move " << i;
            EXPECT_EQ(r.size(), m.proposed.size()) << c.name;
        }
    }
}

TEST_F(FormTest, MovesOfAShownWindowSnap) {
    TxoForm form("frmSnap", QRect(200, 200, 300, 200));
    form.SnapToWorkArea = true;
    form.show();
    const QRect work = form.screen()->availableGeometry();
    vq::Clock::SetManual(1000000, vq::EncodeDateTime(2026, 12, 15, 12));
    form.move(work.left() + 12, work.top() + 100);
    EXPECT_EQ(form.frameGeometry().left(), work.left());
    // Ends the first drag. Within the same drag the new move would count from the free position 12
    // and end at 162 instead of 150.
    vq::Clock::Advance(5000);
    form.move(work.left() + 150, work.top() + 100);
    EXPECT_EQ(form.frameGeometry().left(), work.left() + 150);
}

TEST_F(FormTest, WithoutSnappingTheProposalStays) {
    TxoForm form("frmSnap", kDesigned);
    // Within 20 pixels of the left and top edges, so with snapping on it would move to 0, 0.
    const QRect p(3, 3, 100, 100);
    EXPECT_EQ(form.WMMoving(p, QRect(50, 50, 100, 100), QRect(0, 0, 1000, 800)), p);
    // Still 0, because no drag is recorded while snapping is off.
    EXPECT_EQ(form.LastMoveTime, 0);
}

} // namespace
