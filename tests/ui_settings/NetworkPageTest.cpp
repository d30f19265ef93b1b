// The "Network" page: exclusions, bandwidth, prioritization, its warnings and refusal.
#include <QComboBox>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTreeWidget>

#include "SettingsFixture.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/RecordQueue.h"
#include "model/Socket.h"
#include "model/System.h"
#include "ui/TframeSettingsNetwork.h"
#include "ui/TfrmMain.h"
#include "ui/TfrmTC.h"

namespace vq::test {
namespace {

using Page = TframeSettingsNetwork;

// Both texts come from the program itself, so these tests check which warning appears and not its
// wording. Warning 0 goes with Fixed bandwidth, warning 1 with switching prioritization on.
const std::string kWarn0 = WarningText(0).toStdString();
const std::string kWarn1 = WarningText(1).toStdString();

TEST_F(SettingsTest, NetworkPageOfAFreshInstallation) {
    Page& page = *Open().frameSettingsNetwork1;
    ASSERT_EQ(page.lv->topLevelItemCount(), 1);
    QTreeWidgetItem* row = page.lv->topLevelItem(0);
    EXPECT_EQ(row->checkState(0), Qt::Checked);
    EXPECT_EQ(row->text(1), "192.168.1.10");
    EXPECT_EQ(row->text(2), "255.255.255.0");
    EXPECT_TRUE(row->text(3).startsWith("eth0"));
    EXPECT_TRUE(page.CheckBox1->isChecked());
    EXPECT_TRUE(page.RadioButton2->isChecked());
    // Zero stands for an unknown speed. The field is disabled because Auto detect is chosen.
    EXPECT_EQ(page.JvSpinEdit1->value(), 0);
    EXPECT_EQ(page.JvSpinEdit2->value(), 0);
    EXPECT_FALSE(page.JvSpinEdit1->isEnabled());
    EXPECT_EQ(page.ComboBox1->currentText(), "Normal");
    EXPECT_FALSE(page.CheckBox2->isChecked());
    EXPECT_FALSE(page.TrackBar1->isEnabled());
    EXPECT_FALSE(page.RadioButton1->isEnabled());
    // The slider shows the level divided by ten, so the initial level of 20 gives 2.
    EXPECT_EQ(page.TrackBar1->value(), 2);
    EXPECT_TRUE(answers.Seen.empty()); // nothing warns while the page loads
}

TEST_F(SettingsTest, StoredValuesShownAndStoredBack) {
    TxoCSystem& system = *link->System;
    system.AutoDetect = false;
    // One above the largest value still shown: the next line's 1000000 is accepted, while this one
    // appears as 0.
    system.Bandwidth.UL = 1000001; // too large: unknown
    system.Bandwidth.DL = 1000000;
    // Shown as Stable, which stands for 120 when stored. An interval between the presets is
    // therefore replaced on Apply even if the user leaves the box alone.
    system.TestInterval = 45;
    system.PrioritizationLevel = 70;
    Page& page = *Open().frameSettingsNetwork1;
    EXPECT_TRUE(page.RadioButton1->isChecked());
    EXPECT_EQ(page.JvSpinEdit1->value(), 0);
    EXPECT_EQ(page.JvSpinEdit2->value(), 977); // 976.56 rounded
    EXPECT_EQ(page.ComboBox1->currentText(), "Stable");
    EXPECT_EQ(page.TrackBar1->value(), 7);
    // Prioritization off: the speed fields stay usable, the rest of the group not.
    EXPECT_TRUE(page.JvSpinEdit1->isEnabled());
    EXPECT_FALSE(page.ComboBox1->isEnabled());
    EXPECT_FALSE(page.RadioButton2->isEnabled());

    // The fields hold units of 1024 bytes: 3 becomes 3072 and 100 becomes 102400.
    page.JvSpinEdit1->setValue(3);
    page.JvSpinEdit2->setValue(100);
    // Set to false so the test can tell the two modes apart: Fixed leaves it alone, while Auto
    // detect further down turns it to true.
    system.BandwidthKnown = false;
    dialog->Button4->click();
    EXPECT_EQ(system.Bandwidth.UL, 3072);
    EXPECT_EQ(system.Bandwidth.DL, 102400);
    EXPECT_EQ(system.TestInterval, 120);
    EXPECT_FALSE(system.AutoDetect);
    EXPECT_FALSE(system.BandwidthKnown); // "Fixed" leaves it as it was
    // The system's record reached the registry at once.
    ASSERT_TRUE(link->Records == nullptr || link->Records->Flush(5000));
    Registry reg;
    ASSERT_TRUE(reg.OpenKey(kSystemKey, false));
    EXPECT_EQ(reg.ReadInteger("BTIN"), 120);
    uint8_t bw[12] = {};
    ASSERT_EQ(reg.ReadBinaryData("BW", bw, sizeof bw), 12);
    // The value is stored low byte first: 3072 is 0x0C00, so bw[0] is 0 and bw[1] is 12, and 12
    // shifted by 8 gives 3072. The upper bytes are not compared.
    EXPECT_EQ(bw[0] | bw[1] << 8, 3072);

    page.RadioButton2->setChecked(true); // Auto detect
    page.ComboBox1->setCurrentIndex(2);
    dialog->Button4->click();
    EXPECT_TRUE(system.AutoDetect);
    EXPECT_TRUE(system.BandwidthKnown);
    EXPECT_EQ(system.TestInterval, 30);
}

TEST_F(SettingsTest, TooLowFixedBandwidthRefusedAndNothingOfThePageStored) {
    Page& page = *Open().frameSettingsNetwork1;
    page.RadioButton1->setChecked(true); // Fixed, as when prioritization was on
    // Serves as a marker: loopback_exclude is stored by the same page, so it stays absent as long
    // as the page refuses.
    page.CheckBox1->setChecked(false);
    const struct {
        int up, down;
        bool refused;
    } cases[] = {{2, 100, true}, {100, 2, true}, {0, 0, true}, {3, 3, false}};
    for (const auto& c : cases) {
        answers.Seen.clear();
        page.JvSpinEdit1->setValue(c.up);
        page.JvSpinEdit2->setValue(c.down);
        dialog->Button4->click();
        const std::vector<std::string> refusal{Page::kTooLowText};
        EXPECT_EQ(answers.Seen, c.refused ? refusal : std::vector<std::string>{}) << c.up;
        EXPECT_EQ(Setting("network", "loopback_exclude"), c.refused ? "<none>" : "False") << c.up;
    }
    // Auto detect needs no speeds.
    page.RadioButton2->setChecked(true);
    page.JvSpinEdit1->setValue(0);
    answers.Seen.clear();
    dialog->Button4->click();
    EXPECT_TRUE(answers.Seen.empty());
}

TEST_F(SettingsTest, ExclusionsSwitchedOffTakeEffectAtOnce) {
    Page& page = *Open().frameSettingsNetwork1;
    dialog->Button4->click(); // the stored defaults: everything excluded
    EXPECT_TRUE(link->IsExcluded(Ip("192.168.1.77")));
    EXPECT_TRUE(link->IsExcluded(Ip("127.0.0.1")));

    page.lv->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    page.CheckBox1->setChecked(false);
    dialog->Button4->click();
    // Each network has its own setting, named by address and mask joined with an ampersand.
    EXPECT_EQ(Setting("network", "192.168.1.10&255.255.255.0"), "False");
    EXPECT_EQ(Setting("network", "loopback_exclude"), "False");
    EXPECT_FALSE(link->IsExcluded(Ip("192.168.1.77")));

    // A loopback connection made now is counted.
    auto* app = new TxoCApplication(link->System.get(), "/usr/bin/curl", link.get());
    auto* socket = new TxoCSocket(new TxoCInstance(app, link.get()), link.get());
    TxoEndpoint address{};
    address.Address = Ip("127.0.0.1");
    // The address has to be set before the check, as it is what makes a socket loopback and so a
    // candidate for exclusion.
    socket->SetAddress(address);
    EXPECT_FALSE(socket->Excluded);
    const int64_t before = app->TotalDL;
    // The second number is the download amount. It has to travel from the socket up to the
    // application's total, which an excluded socket would not add to.
    socket->AddTraffic(TxoTraffic{1, 5000});
    EXPECT_EQ(app->TotalDL, before + 5000);
}

TEST_F(SettingsTest, WarningsFollowTheUsersClicksOnly) {
    Page& page = *Open().frameSettingsNetwork1;
    // Uses click() because setChecked() does not emit clicked, and the warnings are meant for user
    // actions. With Auto detect chosen only warning 1 applies.
    page.CheckBox2->click(); // prioritization on, with Auto detect
    EXPECT_EQ(answers.Seen, std::vector<std::string>{kWarn1});
    answers.Seen.clear();
    page.RadioButton1->click(); // Fixed
    EXPECT_EQ(answers.Seen, std::vector<std::string>{kWarn0});
    answers.Seen.clear();
    page.CheckBox2->click(); // off, with Fixed
    EXPECT_EQ(answers.Seen, std::vector<std::string>{kWarn0});
    // With prioritization off and Fixed, the speed fields stay enabled, the rest not.
    EXPECT_TRUE(page.JvSpinEdit2->isEnabled());
    EXPECT_FALSE(page.RadioButton2->isEnabled());
    EXPECT_FALSE(page.ComboBox1->isEnabled());
    answers.Seen.clear();
    page.CheckBox2->click(); // on again
    // Switching on with Fixed concerns both settings, so both warnings appear, warning 0 first.
    EXPECT_EQ(answers.Seen, (std::vector<std::string>{kWarn0, kWarn1}));

    // Once ticked away, a warning stays away.
    answers.NeverAgain = true;
    answers.Seen.clear();
    // Switching off shows warning 0 and ticks it away, so the next click, which would normally
    // show both, shows just warning 1. After this pair both are suppressed.
    page.CheckBox2->click();
    page.CheckBox2->click();
    EXPECT_EQ(answers.Seen, (std::vector<std::string>{kWarn0, kWarn1}));
    answers.Seen.clear();
    page.CheckBox2->click();
    page.CheckBox2->click();
    EXPECT_TRUE(answers.Seen.empty());

    // A page that loads with Fixed and prioritization on shows none.
    link->System->AutoDetect = false;
    link->System->PrioritizationEnabled = true;
    // Both warnings are allowed again, so the silence after Open comes from loading the page and
    // not from the earlier ticks.
    WriteSetting("general\\warnings", "0", true);
    WriteSetting("general\\warnings", "1", true);
    Open();
    EXPECT_TRUE(answers.Seen.empty());
}

TEST_F(SettingsTest, PrioritizationShowsOrHidesThePriorityColumn) {
    MakeWindows();
    TfrmTC* view = MainForm()->TrafficView;
    ASSERT_NE(view, nullptr);
    // Ticks each warning away when it first appears, so the clicks below do not bring it up again.
    answers.NeverAgain = true;
    Page& page = *Open().frameSettingsNetwork1;
    // The column starts hidden, so it can be visible after Apply only because prioritization was
    // switched on.
    view->SetColumnVisible(1, false);
    page.CheckBox2->click();
    // The slider's 5 is stored as level 50.
    page.TrackBar1->setValue(5);
    dialog->Button4->click();
    EXPECT_TRUE(link->System->PrioritizationEnabled);
    EXPECT_EQ(link->System->PrioritizationLevel, 50);
    EXPECT_TRUE(view->ColumnVisible(1));
    page.CheckBox2->click();
    dialog->Button4->click();
    EXPECT_FALSE(link->System->PrioritizationEnabled);
    EXPECT_FALSE(view->ColumnVisible(1));
    // Unchanged, the column is left as the user set it.
    view->SetColumnVisible(1, true);
    // Prioritization is off before and after this Apply. The column follows a change of that
    // state, not the state itself, or it would be hidden again here.
    dialog->Button4->click();
    EXPECT_TRUE(view->ColumnVisible(1));
}

} // namespace
} // namespace vq::test
