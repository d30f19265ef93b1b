/*
 * Shows the network settings and writes them back, working with two stores: exclusions go to the
 * "network" settings, while level, bandwidth, interval and the prioritization switch live in the
 * system node that System() finds. LoadPage fills the widgets under the Loading flag and then
 * calls the two click handlers itself, so that the enabled states match the loaded values without
 * raising warnings. SavePage validates first, then writes the settings, then changes the node and
 * commits it.
 */
#include "ui/TframeSettingsNetwork.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "model/System.h"
#include "platform/AdapterList.h"
#include "provider/NetCon.h"
#include "shell/Settings.h"
#include "startup/Startup.h"
#include "ui/TfrmMain.h"
#include "ui/TfrmTC.h"
#include "ui/TfrmWarning.h"
#include "ui/UiHelpers.h"

namespace {

// Larger stored rates mean "unknown" (a fresh record is filled with 0x7F bytes).
constexpr int32_t kLargestShownRate = 1000000;
// The fields' largest value: its rate in bytes per second still fits the 32-bit field.
constexpr int kLargestSpeed = INT32_MAX / 1024;
// Re-test intervals in minutes by "Stability" index: "Stable", "Normal", "Unstable".
constexpr int32_t kIntervals[] = {120, 60, 30};
// The traffic view's priority column.
constexpr int kPriorityColumn = 1;

// The system node's values that the page shows, as a fresh installation has them.
struct TSystemValues {
    int32_t Level = 20;
    bool AutoDetect = true;
    vq::TBandwidth Bandwidth;
    int32_t Interval = 60;
    bool Prioritization = false;
};

QSpinBox* NewSpeedField(QWidget* parent) {
    auto* field = new QSpinBox(parent);
    field->setRange(0, kLargestSpeed);
    return field;
}

// Turns bytes per second into kB/s by rounding, not truncating: 102400 gives 100, and 1000000, the
// largest rate still shown, gives 977. A field filled with 0x7F bytes reads as 2139062143 and
// shows as 0.
int SpeedShown(int32_t rate) {
    return rate <= kLargestShownRate ? static_cast<int>(std::nearbyint(rate / 1024.0)) : 0;
}

} // namespace

TframeSettingsNetwork::TframeSettingsNetwork(QWidget* parent) : TframeSettings(parent) {
    setObjectName("frameSettingsNetwork1");

    // The handler hangs on clicked, which setChecked does not emit, so LoadPage has to call
    // CheckBox2Click itself after setting the box.
    CheckBox2 = new QCheckBox("Prioritization enabled", this);
    connect(CheckBox2, &QCheckBox::clicked, this, &TframeSettingsNetwork::CheckBox2Click);
    StaticText1 = new QLabel("Prioritization level", this);
    TrackBar1 = new QSlider(Qt::Horizontal, this);
    TrackBar1->setRange(0, 10);
    TrackBar1->setPageStep(1);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setValue(1);

    GroupBox1 = new QGroupBox("Available bandwidth", this);
    RadioButton1 = new QRadioButton("Fixed", GroupBox1);
    RadioButton2 = new QRadioButton("Auto detect", GroupBox1);
    // One call per change of choice: the radio that becomes checked reports it.
    for (QRadioButton* radio : {RadioButton1, RadioButton2})
        connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
            if (checked)
                RadioButton2Click();
        });
    JvSpinEdit1 = NewSpeedField(GroupBox1);
    JvSpinEdit2 = NewSpeedField(GroupBox1);
    ComboBox1 = new QComboBox(GroupBox1);
    ComboBox1->addItems({"Stable", "Normal", "Unstable"});
    auto* bandwidth = new QGridLayout(GroupBox1);
    bandwidth->addWidget(RadioButton1, 0, 0);
    bandwidth->addWidget(RadioButton2, 0, 1);
    bandwidth->addWidget(new QLabel("Upload speed", GroupBox1), 1, 0);
    bandwidth->addWidget(JvSpinEdit1, 1, 1);
    bandwidth->addWidget(new QLabel("kB/s", GroupBox1), 1, 2);
    bandwidth->addWidget(new QLabel("Download speed", GroupBox1), 2, 0);
    bandwidth->addWidget(JvSpinEdit2, 2, 1);
    bandwidth->addWidget(new QLabel("kB/s", GroupBox1), 2, 2);
    bandwidth->addWidget(new QLabel("Stability", GroupBox1), 3, 0);
    bandwidth->addWidget(ComboBox1, 3, 1);
    bandwidth->setColumnStretch(3, 1);

    lv = new QTreeWidget(this);
    lv->setRootIsDecorated(false);
    lv->setUniformRowHeights(true);
    lv->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv->setHeaderLabels({"Excluded", "IP", "IP Mask", "Adapter Description"});
    const int widths[] = {64, 110, 110, 160};
    for (int i = 0; i < 4; ++i)
        lv->setColumnWidth(i, widths[i]);
    lv->setMinimumHeight(80);
    CheckBox1 = new QCheckBox("Exclude loopback(within this computer) traffic", this);

    auto* level = new QHBoxLayout;
    level->addWidget(StaticText1);
    level->addWidget(TrackBar1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(CheckBox2);
    layout->addLayout(level);
    layout->addWidget(GroupBox1);
    layout->addWidget(new QLabel("Exclude Local Traffic", this));
    layout->addWidget(lv, 1);
    layout->addWidget(CheckBox1);
}

// Looks the node up on each call and returns a plain pointer; the link keeps the ownership and
// callers test for null.
vq::TxoCSystem* TframeSettingsNetwork::System() {
    vq::TxoNetCon* link = vq::Core().NetCon;
    return link ? link->System.get() : nullptr;
}

void TframeSettingsNetwork::LoadPage() {
    // Set before the first widget changes: checking a radio button below emits toggled, which runs
    // RadioButton2Click, and without the flag the fixed-bandwidth warning would appear on loading.
    Loading = true;
    lv->clear();
    if (const vq::TxoAdapterList* adapters = vq::Core().AdapterList) {
        for (const vq::TxoAdapter& adapter : adapters->Adapters) {
            for (const vq::TxoIPAddress& address : adapter.Addresses) {
                auto* row = new QTreeWidgetItem(lv);
                row->setText(1, QString::fromStdString(address.IPText));
                row->setText(2, QString::fromStdString(address.MaskText));
                row->setText(3, QString::fromStdString(adapter.Description));
                // The setting's name is address and mask joined by "&". SavePage rebuilds it from
                // columns 1 and 2, so both must use the same text. A network with no stored value
                // counts as excluded.
                const bool excluded =
                    ReadSwitch("network", address.IPText + "&" + address.MaskText, true);
                row->setCheckState(0, excluded ? Qt::Checked : Qt::Unchecked);
            }
        }
    }
    CheckBox1->setChecked(ReadSwitch("network", "loopback_exclude", true));

    // Without a link the page shows what a fresh installation holds.
    TSystemValues values;
    if (const vq::TxoCSystem* system = System()) {
        values.Level = system->PrioritizationLevel;
        values.AutoDetect = system->AutoDetect;
        values.Bandwidth = system->Bandwidth;
        values.Interval = system->TestInterval;
        values.Prioritization = system->PrioritizationEnabled;
    }
    // Stored levels are ten times the slider position: 20 puts it at 2, and SavePage turns 2 back
    // into 20.
    TrackBar1->setValue(values.Level / 10);
    RadioButton2->setChecked(values.AutoDetect);
    RadioButton1->setChecked(!values.AutoDetect);
    JvSpinEdit1->setValue(SpeedShown(values.Bandwidth.UL));
    JvSpinEdit2->setValue(SpeedShown(values.Bandwidth.DL));
    // toggled stays silent when the choice was already the loaded one, so the enabled states are
    // set here in any case.
    RadioButton2Click();
    // 30 is "Unstable" and 60 "Normal"; 120 and every other value select "Stable", which SavePage
    // then stores as 120.
    ComboBox1->setCurrentIndex(values.Interval == 30 ? 2 : values.Interval == 60 ? 1 : 0);
    CheckBox2->setChecked(values.Prioritization);
    CheckBox2Click();
    Loading = false;
}

void TframeSettingsNetwork::RadioButton2Click() {
    const bool fixed = RadioButton1->isChecked();
    JvSpinEdit1->setEnabled(fixed);
    JvSpinEdit2->setEnabled(fixed);
    if (fixed && !Loading)
        vq::ShowWarning(0);
    ComboBox1->setEnabled(RadioButton2->isChecked());
}

void TframeSettingsNetwork::CheckBox2Click() {
    const bool enabled = CheckBox2->isChecked();
    TrackBar1->setEnabled(enabled);
    vq::SetControlsEnabled(GroupBox1, enabled);
    RadioButton2Click();
    if (enabled && !Loading)
        vq::ShowWarning(1);
}

void TframeSettingsNetwork::SavePage() {
    const bool fixed = RadioButton1->isChecked();
    // Checked before anything is written, so a refused page leaves settings and node as they were.
    // Both speeds must be at least 3 kB/s: 3 passes, 2 throws. With "Auto detect" the fields are
    // not looked at.
    if (fixed && (JvSpinEdit1->value() < 3 || JvSpinEdit2->value() < 3)) {
        QMessageBox::warning(this, "Warning", kTooLowText, QMessageBox::Ok);
        throw TxoPageRefused(kTooLowText);
    }
    for (int i = 0; i < lv->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lv->topLevelItem(i);
        vq::WriteSetting("network", (row->text(1) + "&" + row->text(2)).toStdString(),
                         row->checkState(0) == Qt::Checked);
    }
    vq::WriteSetting("network", "loopback_exclude", CheckBox1->isChecked());

    vq::TxoCSystem* system = System();
    if (!system)
        return;
    // Under "Auto detect" the node keeps its own rates, since the fields hold rounded figures. A
    // fixed 100 becomes 102400, and the fields' upper limit of 2097151 becomes 2147482624, still
    // within 32 bits.
    if (fixed) {
        system->Bandwidth.UL = JvSpinEdit1->value() * 1024;
        system->Bandwidth.DL = JvSpinEdit2->value() * 1024;
    }
    system->PrioritizationLevel = TrackBar1->value() * 10;
    system->AutoDetect = RadioButton2->isChecked();
    if (system->AutoDetect)
        system->BandwidthKnown = true;
    // An empty selection has index -1, which would read before the array; it is taken as 0, 120
    // minutes.
    system->TestInterval = kIntervals[std::max(0, ComboBox1->currentIndex())];
    // The column follows the switch and is left alone when the switch is unchanged. The main
    // window or its traffic view can be absent.
    if (CheckBox2->isChecked() != system->PrioritizationEnabled) {
        system->PrioritizationEnabled = CheckBox2->isChecked();
        if (TfrmMain* main = vq::MainForm(); main && main->TrafficView)
            main->TrafficView->SetColumnVisible(kPriorityColumn, system->PrioritizationEnabled);
    }
    // Into the registry now, so that the values reach other readers at once and a later
    // reload of the stored settings finds them.
    system->SaveIfChanged();
}
