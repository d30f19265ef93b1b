#pragma once

#include "ui/TframeSettings.h"

class QCheckBox;

// The "General" page: starting with the desktop session, starting in the tray, the splash
// and the automatic update checks.
class TframeSettingsGeneral : public TframeSettings {
    Q_OBJECT
public:
    explicit TframeSettingsGeneral(QWidget* parent = nullptr);

    void SavePage() override;
    void LoadPage() override;

    // Components.
    QCheckBox* CheckBox1; // start with the desktop session
    QCheckBox* CheckBox3; // start minimized
    QCheckBox* CheckBox2; // no splash
    QCheckBox* CheckBox4; // automatic update checks
};
