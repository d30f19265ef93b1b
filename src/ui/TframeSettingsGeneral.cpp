#include "ui/TframeSettingsGeneral.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include "services/Updater.h"
#include "shell/RunAtLogon.h"
#include "shell/Settings.h"
#include "startup/Startup.h"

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
    // The updater's own setting: a running updater holds it (and stores it at the end).
    const vq::TxoUpdater* updater = vq::Core().Updater;
    CheckBox4->setChecked(updater ? updater->AutoUpdate
                                  : ReadSwitch("general", "auto_update", true));
}

void TframeSettingsGeneral::SavePage() {
    vq::SetRunAtLogon(CheckBox1->isChecked()); // logs its own failure
    vq::WriteSetting("general", "no-splash", CheckBox2->isChecked());
    vq::WriteSetting("general", "startminimized", CheckBox3->isChecked());
    vq::WriteSetting("general", "auto_update", CheckBox4->isChecked());
    if (vq::TxoUpdater* updater = vq::Core().Updater)
        updater->AutoUpdate = CheckBox4->isChecked(); // else its end would store the old one
}
