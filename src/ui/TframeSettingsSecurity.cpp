#include "ui/TframeSettingsSecurity.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

#include "platform/Registry.h"
#include "shell/Settings.h"
#include "startup/StartupSettings.h"
#include "ui/UiHelpers.h"

namespace {

const std::string kSecurityKey = std::string(vq::kSettingsRoot) + "\\Security";

// Zone bits of the permission record.
constexpr uint8_t kLocal = 1, kLoopback = 2, kInternet = 4;

} // namespace

TframeSettingsSecurity::TframeSettingsSecurity(QWidget* parent) : TframeSettings(parent) {
    setObjectName("frameSettingsSecurity1");
    GroupBox1 = new QGroupBox("When an unknown application try to connect", this);
    ComboBox1 = new QComboBox(GroupBox1);
    ComboBox1->addItems({"Prompt for each application", "Apply following settings"});
    connect(ComboBox1, &QComboBox::currentIndexChanged, this,
            &TframeSettingsSecurity::ComboBox1Change);

    Panel1 = new QWidget(GroupBox1);
    RadioButton1 = new QRadioButton("Allow", Panel1);
    RadioButton2 = new QRadioButton("Block", Panel1);
    GroupBox2 = new QGroupBox("Allowed Zones", Panel1);
    CheckBox3 = new QCheckBox("Internet/Distant", GroupBox2);
    CheckBox2 = new QCheckBox("Local", GroupBox2);
    CheckBox4 = new QCheckBox("This Computer/Loopback", GroupBox2);
    CheckBox5 = new QCheckBox("Can accept incoming connections", Panel1);

    auto* zones = new QVBoxLayout(GroupBox2);
    zones->addWidget(CheckBox3);
    zones->addWidget(CheckBox2);
    zones->addWidget(CheckBox4);
    auto* action = new QHBoxLayout;
    action->addWidget(RadioButton1);
    action->addWidget(RadioButton2);
    action->addStretch(1);
    auto* panel = new QVBoxLayout(Panel1);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addLayout(action);
    panel->addWidget(GroupBox2);
    panel->addWidget(CheckBox5);

    auto* group = new QFormLayout(GroupBox1);
    group->addRow("Default action", ComboBox1);
    group->addRow(Panel1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(GroupBox1);
    layout->addStretch(1);
}

vq::TPerms TframeSettingsSecurity::ReadDefaultPermissions() {
    try {
        vq::Registry registry;
        if (vq::StoredSettingAccepted("Security", "DefPerms") &&
            registry.OpenKey(kSecurityKey, false)) {
            uint8_t record[sizeof(vq::TPerms)] = {};
            // Raises for a value of another type or one longer than the record.
            if (registry.ReadBinaryData("DefPerms", record, sizeof record) == sizeof record)
                return vq::TPerms{record[0], record[1], record[2]};
        }
    } catch (const std::exception&) {
    }
    return vq::kFactoryPermissions;
}

void TframeSettingsSecurity::LoadPage() {
    // Only 1 means the default permissions apply; the running program reads it the same way.
    ComboBox1->setCurrentIndex(ReadNumber("Security", "Defact", 0) == 1 ? 1 : 0);
    const vq::TPerms perms = ReadDefaultPermissions();
    // Any nonzero byte reads as Allow; saving turns it into 1.
    RadioButton1->setChecked(perms.Allowed != 0);
    RadioButton2->setChecked(perms.Allowed == 0);
    // Zones is a bit set: 5 is 4 + 1 and checks Internet and Local, leaving Loopback clear.
    CheckBox3->setChecked(perms.Zones & kInternet);
    CheckBox2->setChecked(perms.Zones & kLocal);
    CheckBox4->setChecked(perms.Zones & kLoopback);
    CheckBox5->setChecked(perms.Incoming != 0);
    // currentIndexChanged is not emitted when the index was already the loaded one, so the panel's
    // state is set explicitly.
    ComboBox1Change();
}

// Index 1, "Apply following settings", opens the panel. With prompting chosen, the controls keep
// their values while disabled.
void TframeSettingsSecurity::ComboBox1Change() {
    vq::SetControlsEnabled(Panel1, ComboBox1->currentIndex() == 1);
}

void TframeSettingsSecurity::SavePage() {
    vq::WriteSetting("Security", "Defact", ComboBox1->currentIndex());
    // The record is built and written whatever the combo box says, so permissions chosen earlier
    // survive a switch back to prompting.
    uint8_t zones = 0;
    if (CheckBox3->isChecked())
        zones |= kInternet;
    if (CheckBox2->isChecked())
        zones |= kLocal;
    if (CheckBox4->isChecked())
        zones |= kLoopback;
    // Internet and Loopback checked, Allow chosen and no incoming connections give the bytes 6, 1,
    // 0.
    const uint8_t record[] = {zones, uint8_t(RadioButton1->isChecked() ? 1 : 0),
                              uint8_t(CheckBox5->isChecked() ? 1 : 0)};
    vq::Registry registry;
    registry.OpenKey(kSecurityKey, true);
    registry.WriteBinary("DefPerms", record, sizeof record);
}
