#pragma once

#include "ui/TframeSettings.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTreeWidget;

namespace vq {
class TxoCSystem;
} // namespace vq

// The "Network" page: which adapter networks and whether loopback traffic are left outside
// control, prioritization and its level, and the available bandwidth, fixed by the user or
// measured. The exclusions are settings; the bandwidth and prioritization values are the
// system node's, changed in memory at once and committed to its record.
class TframeSettingsNetwork : public TframeSettings {
    Q_OBJECT
public:
    explicit TframeSettingsNetwork(QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override;
    void RadioButton2Click(); // either radio button
    void CheckBox2Click();

    // True while LoadPage runs: the warnings are for the user's own clicks.
    bool Loading = false;

    // Components.
    QCheckBox* CheckBox2; // prioritization enabled
    QLabel* StaticText1;
    QSlider* TrackBar1;
    QGroupBox* GroupBox1;
    QRadioButton* RadioButton1; // fixed
    QRadioButton* RadioButton2; // auto detect
    QSpinBox* JvSpinEdit1;      // upload, kB/s
    QSpinBox* JvSpinEdit2;      // download, kB/s
    QComboBox* ComboBox1;       // stability
    QTreeWidget* lv;
    QCheckBox* CheckBox1; // loopback exclusion

    static constexpr const char* kTooLowText = "Too low fixed bandwidth settings.";

private:
    // The running program's system node; null without a link.
    static vq::TxoCSystem* System();
};
