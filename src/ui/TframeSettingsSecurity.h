#pragma once

#include "model/Application.h"
#include "ui/TframeSettings.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QRadioButton;

// The "Security" page: whether unknown applications are asked about, or get the default
// permissions set here without a prompt.
class TframeSettingsSecurity : public TframeSettings {
    Q_OBJECT
public:
    explicit TframeSettingsSecurity(QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override;
    void ComboBox1Change();

    // The stored default permissions ("DefPerms", 3 bytes); the factory value when the
    // value is missing, unreadable or not 3 bytes long.
    static vq::TPerms ReadDefaultPermissions();

    // Components.
    QGroupBox* GroupBox1;
    QComboBox* ComboBox1;
    QWidget* Panel1;
    QRadioButton* RadioButton1; // Allow
    QRadioButton* RadioButton2; // Block
    QGroupBox* GroupBox2;       // allowed zones
    QCheckBox* CheckBox3;       // Internet/Distant
    QCheckBox* CheckBox2;       // Local
    QCheckBox* CheckBox4;       // This Computer/Loopback
    QCheckBox* CheckBox5;       // incoming connections
};
