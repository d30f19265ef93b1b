#include "ui/TframeSettingsGeneral.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include "shell/RunAtLogon.h"
#include "shell/Settings.h"

TframeSettingsGeneral::TframeSettingsGeneral(QWidget* parent) : TframeSettings(parent) {
    setObjectName("frameSettingsGeneral1");
    CheckBox1 = new QCheckBox("Load VQ when Windows starts", this);
    CheckBox3 = new QCheckBox("Start minimized", this);
    CheckBox2 = new QCheckBox("No splash screen at start", this);
    CheckBox4 = new QCheckBox("Automatically check for updates", this);
    auto* layout = new QVBoxLayout(this);
    for (QCheckBox* box : {CheckBox1, CheckBox3, CheckBox2, CheckBox4})
        layout->addWidget(box);
    layout->addStretch(1);
}

void TframeSettingsGeneral::LoadPage() {
    // Checked only when the autostart entry names exactly this executable.
    CheckBox1->setChecked(vq::IsRunAtLogon());
    CheckBox2->setChecked(ReadSwitch("general", "no-splash", false));
    CheckBox3->setChecked(ReadSwitch("general", "startminimized", false));
    // The updater's own setting: it reads it when it starts.
    CheckBox4->setChecked(ReadSwitch("general", "auto_update", true));
}

void TframeSettingsGeneral::SavePage() {
    vq::SetRunAtLogon(CheckBox1->isChecked()); // logs its own failure
    vq::WriteSetting("general", "no-splash", CheckBox2->isChecked());
    vq::WriteSetting("general", "startminimized", CheckBox3->isChecked());
    vq::WriteSetting("general", "auto_update", CheckBox4->isChecked());
}
