// The dialog's frame contract, the "General" and "Security" pages, "Cancel", the warning
// window and the "Options" command.
#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QProcess>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>

#include "SettingsFixture.h"
#include "model/System.h"
#include "platform/Autostart.h"
#include "platform/RegistryText.h"
#include "services/Updater.h"
#include "startup/Startup.h"
#include "startup/StartupSettings.h"
#include "ui/TframeAppearance.h"
#include "ui/TframeSettingsGeneral.h"
#include "ui/TframeSettingsNetwork.h"
#include "ui/TframeSettingsSecurity.h"
#include "ui/TfrmMain.h"

namespace vq::test {
namespace {

// Returns the raw stored bytes, or an empty vector when the Security key does not exist, so a test
// can check the exact layout without going through the page.
std::vector<uint8_t> DefPerms() {
    Registry reg;
    if (!reg.OpenKey(std::string(kSettingsRoot) + "\\Security", false))
        return {};
    return reg.ReadBinary("DefPerms");
}

TEST_F(SettingsTest, PagesListedInOrderAndTheFirstShown) {
    TfrmSettings& form = Open();
    EXPECT_EQ(form.windowTitle(), "Settings");
    std::vector<std::string> captions;
    for (int i = 0; i < form.ListView1->count(); ++i)
        captions.push_back(form.ListView1->item(i)->text().toStdString());
    EXPECT_EQ(captions, (std::vector<std::string>{"General", "Network", "Security", "Appearance"}));
    EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet1);
    // Rows count from 0 and the sheets from 1, so row 3 has to bring up TabSheet4.
    form.ListView1->setCurrentRow(3);
    EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet4);
    EXPECT_TRUE(form.TabSheet4->isAncestorOf(form.frameAppearance1));
}

// The running updater holds the automatic-check switch and stores it when it ends: the page
// shows and sets its value, so the choice outlives the run.
TEST_F(SettingsTest, AutomaticUpdateChecksFollowTheRunningUpdater) {
    // The stored value is the opposite of the running one set below, so the unticked box proves
    // that the page reads the updater and not the setting.
    WriteSetting("general", "auto_update", true);
    {
        vq::TxoUpdater updater;
        // Has to be set before the dialog opens, since the page takes the box's state from the
        // running updater while it loads.
        vq::Core().Updater = &updater;
        updater.AutoUpdate = false; // changed since the value was stored
        TframeSettingsGeneral& page = *Open().frameSettingsGeneral1;
        EXPECT_FALSE(page.CheckBox4->isChecked());
        page.CheckBox4->setChecked(true);
        dialog->Button4->click(); // Apply
        EXPECT_TRUE(updater.AutoUpdate);
        page.CheckBox4->setChecked(false);
        dialog->Button4->click();
        EXPECT_FALSE(updater.AutoUpdate);
        // The updater is a local object of this block, so the shared pointer must be cleared
        // before the block ends or it would dangle for later code.
        vq::Core().Updater = nullptr;
    } // the updater stores its switch as it ends
    // The last applied state was off, so the updater's own store at its end has to replace the
    // initial True.
    EXPECT_EQ(Setting("general", "auto_update"), "False");
}

TEST_F(SettingsTest, GeneralPageFillsFromAndStoresToTheSettingsAndTheAutostartEntry) {
    WriteSetting("general", "no-splash", true);
    // CheckBox3 shows this setting and has to come up unticked, so an unreadable value counts as
    // False.
    WriteSetting("general", "startminimized", "banana"); // unreadable: its default
    WriteSetting("general", "auto_update", false);
    // CheckBox1 has no stored setting of its own here: it is ticked when the autostart entry names
    // this executable.
    WriteAutostartEntry(ExecutablePath());
    {
        TframeSettingsGeneral& page = *Open().frameSettingsGeneral1;
        EXPECT_TRUE(page.CheckBox1->isChecked());
        EXPECT_TRUE(page.CheckBox2->isChecked());
        EXPECT_FALSE(page.CheckBox3->isChecked());
        EXPECT_FALSE(page.CheckBox4->isChecked());
        page.CheckBox1->setChecked(false);
        page.CheckBox2->setChecked(false);
        page.CheckBox3->setChecked(true);
        page.CheckBox4->setChecked(true);
        dialog->Button4->click(); // Apply
    }
    // Applying with CheckBox1 unticked removes the entry entirely; it does not leave an empty one.
    EXPECT_FALSE(ReadAutostartEntry().has_value());
    EXPECT_EQ(Setting("general", "no-splash"), "False");
    EXPECT_EQ(Setting("general", "startminimized"), "True");
    EXPECT_EQ(Setting("general", "auto_update"), "True");

    // An entry naming the program in other letter case is not this program.
    std::string other = ExecutablePath();
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values. The path then differs from the real one in its last letter.
    other.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(other.back())));
    WriteAutostartEntry(other);
    EXPECT_FALSE(Open().frameSettingsGeneral1->CheckBox1->isChecked());
    // Ticking the box has to replace the foreign entry with this program's exact path.
    dialog->frameSettingsGeneral1->CheckBox1->setChecked(true);
    dialog->Button3->click(); // OK
    EXPECT_EQ(ReadAutostartEntry(), ExecutablePath());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(SettingsTest, SecurityPageFreshInstallationAndDefaultPermissionsAppliedAtOnce) {
    TframeSettingsSecurity& page = *Open().frameSettingsSecurity1;
    EXPECT_EQ(page.ComboBox1->currentText(), "Prompt for each application");
    EXPECT_TRUE(page.RadioButton1->isChecked());
    for (QCheckBox* box : {page.CheckBox3, page.CheckBox2, page.CheckBox4, page.CheckBox5})
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    // With index 0, prompting for each application, the default permissions do not apply, so their
    // controls are disabled while still showing the factory ticks. Index 1 enables them.
    EXPECT_FALSE(page.RadioButton1->isEnabled());
    EXPECT_FALSE(page.CheckBox3->isEnabled());

    page.ComboBox1->setCurrentIndex(1);
    EXPECT_TRUE(page.CheckBox3->isEnabled());
    page.CheckBox3->setChecked(false);
    // Cleared by hand so that finding it true after Apply proves the page updated the running
    // program and not just the registry.
    ApplyDefaultPermissions = false;
    dialog->Button4->click();
    EXPECT_EQ(Setting("Security", "Defact"), "1");
    // The first byte is the zone value, 3 with CheckBox3 off and CheckBox2 and CheckBox4 still on.
    // The other two are 1 while RadioButton1 and CheckBox5 are set; both drop to 0 further down
    // when RadioButton2 is chosen and CheckBox5 is cleared.
    EXPECT_EQ(DefPerms(), (std::vector<uint8_t>{3, 1, 1}));
    // The running program took them up: new applications get Local and loopback only.
    EXPECT_TRUE(ApplyDefaultPermissions);
    EXPECT_EQ(DefaultPermissions.Zones, 3);

    // Blocked, no incoming, stored and shown again.
    page.RadioButton2->setChecked(true);
    page.CheckBox5->setChecked(false);
    dialog->Button4->click();
    EXPECT_EQ(DefPerms(), (std::vector<uint8_t>{3, 0, 0}));
    // Opening the dialog again fills a page from the stored bytes, which checks reading as well as
    // writing.
    TframeSettingsSecurity& again = *Open().frameSettingsSecurity1;
    EXPECT_TRUE(again.RadioButton2->isChecked());
    EXPECT_FALSE(again.CheckBox5->isChecked());
    EXPECT_FALSE(again.CheckBox3->isChecked());
    EXPECT_EQ(again.ComboBox1->currentIndex(), 1);
}

TEST_F(SettingsTest, UnreadableDefaultPermissionsShowTheFactoryValue) {
    // A valid value has three bytes, as in 3, 1, 1. One entry is too short and the other too long;
    // using the leading bytes of the long one would show boxes unticked, so the length has to
    // match exactly.
    const std::vector<std::vector<uint8_t>> bad = {{7, 0}, {1, 0, 0, 0}};
    for (const auto& bytes : bad) {
        Registry reg;
        reg.OpenKey(std::string(kSettingsRoot) + "\\Security", true);
        reg.WriteBinary("DefPerms", bytes.data(), static_cast<int>(bytes.size()));
        TframeSettingsSecurity& page = *Open().frameSettingsSecurity1;
        EXPECT_TRUE(page.RadioButton1->isChecked()) << bytes.size();
        EXPECT_TRUE(page.CheckBox3->isChecked() && page.CheckBox2->isChecked() &&
                    page.CheckBox4->isChecked() && page.CheckBox5->isChecked())
            << bytes.size();
    }
    Registry reg;
    reg.OpenKey(std::string(kSettingsRoot) + "\\Security", true);
    // The value now has the right name but is a string instead of binary data, which also has to
    // give the factory ticks.
    reg.WriteString("DefPerms", "000000");
    EXPECT_TRUE(Open().frameSettingsSecurity1->CheckBox3->isChecked());
}

// The pages read a stored value by the rules vqreg writes by: what vqreg refuses (stored
// anyway, by hand) shows as the default, what it takes shows as stored.
TEST_F(SettingsTest, PagesRefuseWhatVqregRefuses) {
    using Probe = std::function<int(TfrmSettings&)>;
    const Probe minimized = [](TfrmSettings& f) {
        return int(f.frameSettingsGeneral1->CheckBox3->isChecked());
    };
    const Probe loopback = [](TfrmSettings& f) {
        return int(f.frameSettingsNetwork1->CheckBox1->isChecked());
    };
    const Probe action = [](TfrmSettings& f) {
        return f.frameSettingsSecurity1->ComboBox1->currentIndex();
    };
    const Probe blocked = [](TfrmSettings& f) {
        return int(f.frameSettingsSecurity1->RadioButton2->isChecked());
    };
    const struct {
        const char* section;
        const char* name;
        RegType type;
        std::string data; // hex for binary
        bool accepted;
        Probe shown;
        int expected; // as stored when accepted, the default when refused
    } cases[] = {
        {"general", "startminimized", RegType::Text, "True", true, minimized, 1},
        {"general", "startminimized", RegType::Text, "1", true, minimized, 1},
        {"general", "startminimized", RegType::Text, "yes", false, minimized, 0},
        {"network", "loopback_exclude", RegType::Text, "False", true, loopback, 0},
        {"network", "loopback_exclude", RegType::Text, "nope", false, loopback, 1},
        {"Security", "Defact", RegType::Text, "+1", true, action, 1},
        {"Security", "Defact", RegType::Text, "2", false, action, 0},
        {"Security", "DefPerms", RegType::Binary, "070001", true, blocked, 1},
        {"Security", "DefPerms", RegType::Binary, "0700", false, blocked, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.name + " '" + c.data + "'");
        const std::string key = std::string(kSettingsRoot) + "\\" + c.section;
        const bool binary = c.type == RegType::Binary;
        QProcess vqreg;
        vqreg.start(VQREG_PATH,
                    {"add", QString::fromStdString(key), c.name, "--type",
                     binary ? "binary" : "text", "--data", QString::fromStdString(c.data)});
        ASSERT_TRUE(vqreg.waitForFinished(30000));
        EXPECT_EQ(vqreg.exitCode(), c.accepted ? 0 : 2)
            << vqreg.readAllStandardError().toStdString();
        {
            Registry reg; // what vqreg refused, written by hand
            reg.OpenKey(key, true);
            if (binary) {
                const auto bytes = FromHex(c.data).value();
                reg.WriteBinary(c.name, bytes.data(), static_cast<int>(bytes.size()));
            } else {
                reg.WriteString(c.name, c.data);
            }
        }
        EXPECT_EQ(c.shown(Open()), c.expected);
        Registry().DeleteKey(key);
    }
}

TEST_F(SettingsTest, CancelStoresNothing) {
    TfrmSettings& form = Open();
    // Changes on three pages, so that a store by any of them would create its key and fail the
    // check below.
    form.frameSettingsGeneral1->CheckBox3->setChecked(true);
    form.frameSettingsNetwork1->CheckBox1->setChecked(false);
    form.frameSettingsNetwork1->TrackBar1->setValue(7);
    form.frameSettingsSecurity1->ComboBox1->setCurrentIndex(1);
    form.Button2->click();
    EXPECT_EQ(form.result(), QDialog::Rejected);
    Registry reg;
    for (const char* key : {"general", "network", "Security", "appearance"})
        EXPECT_FALSE(reg.KeyExists(std::string(kSettingsRoot) + "\\" + key)) << key;
    // The slider counts in tens, so the 7 set above would have become 70; the level has to stay at
    // 20.
    EXPECT_EQ(link->System->PrioritizationLevel, 20);
    EXPECT_FALSE(link->ExcludeLoopback); // the stored settings were not applied either
    EXPECT_TRUE(answers.Seen.empty());
}

TEST_F(SettingsTest, RefusingPageKeepsTheDialogOpenOnItWithEarlierPagesStored) {
    TfrmSettings& form = Open();
    // Starts on the last page, so that the later move to the Network page can come only from the
    // refusal.
    form.ListView1->setCurrentRow(3);
    form.frameSettingsGeneral1->CheckBox3->setChecked(true);
    TframeSettingsNetwork& network = *form.frameSettingsNetwork1;
    // Prioritization is off, so this button is disabled and a click would do nothing; setChecked
    // works regardless.
    network.RadioButton1->setChecked(true); // Fixed
    // One below the lowest accepted speed of 3, which is enough for a refusal although the other
    // field is fine.
    network.JvSpinEdit1->setValue(2);
    network.JvSpinEdit2->setValue(100);
    form.frameSettingsSecurity1->ComboBox1->setCurrentIndex(1);
    answers.Seen.clear();
    form.Button3->click(); // OK
    EXPECT_EQ(answers.Seen, std::vector<std::string>{TframeSettingsNetwork::kTooLowText});
    EXPECT_TRUE(form.isVisible());
    // The sheet and the list row have to move together, or the list would mark a different page
    // from the one shown.
    EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet2);
    EXPECT_EQ(form.ListView1->currentRow(), 1);
    EXPECT_EQ(Setting("general", "startminimized"), "True"); // before the refusing page
    EXPECT_EQ(Setting("Security", "Defact"), "<none>");      // after it
    EXPECT_EQ(Setting("network", "loopback_exclude"), "<none>");
    // Fixed was chosen on the page, but a refused page must not change the running system either.
    EXPECT_TRUE(link->System->AutoDetect);
}

TEST_F(SettingsTest, WarningShownUntilItsBoxIsTickedOnce) {
    // Without the box ticked nothing is remembered, so both rounds show the warning and Seen holds
    // the text twice.
    for (int round = 0; round < 2; ++round)
        ShowWarning(0);
    EXPECT_EQ(answers.Seen, std::vector<std::string>(2, WarningText(0).toStdString()));
    EXPECT_EQ(WarningText(0).toStdString(),
              "This is an advanced option, please use \"automatic\" if your connection is "
              "unstable or you don't know the exact values.");
    answers.NeverAgain = true;
    // The warning still appears this time; ticking its box stores False under its number, which
    // suppresses the next call.
    ShowWarning(0);
    EXPECT_EQ(Setting("general\\warnings", "0"), "False");
    answers.Seen.clear();
    ShowWarning(0);
    EXPECT_TRUE(answers.Seen.empty());
    ShowWarning(1); // each warning on its own
    EXPECT_EQ(answers.Seen, std::vector<std::string>{WarningText(1).toStdString()});
}

TEST_F(SettingsTest, OptionsCommandOpensTheDialogModallyAndReleasesIt) {
    MakeWindows();
    TfrmMain* main = MainForm();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(main->Options1->isEnabled());
    // A QPointer becomes null when its object is destroyed, so it can show at the end that the
    // dialog was released and not merely hidden.
    QPointer<TfrmSettings> seen;
    // Has to be queued before the command is triggered, because the modal dialog blocks there
    // until it closes. The timer fires inside the dialog's own event loop, where the dialog is the
    // active modal widget, and closes it with OK.
    QTimer::singleShot(0, [&] {
        seen = qobject_cast<TfrmSettings*>(QApplication::activeModalWidget());
        ASSERT_TRUE(seen);
        seen->frameSettingsGeneral1->CheckBox2->setChecked(true);
        seen->Button3->click();
    });
    main->Options1->trigger();
    EXPECT_TRUE(seen.isNull()); // released after closing
    EXPECT_EQ(Setting("general", "no-splash"), "True");
}

} // namespace
} // namespace vq::test
