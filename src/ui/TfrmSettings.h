#pragma once

#include <QDialog>
#include <QIcon>

class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;
class TframeAppearance;
class TframeSettings;
class TframeSettingsGeneral;
class TframeSettingsNetwork;
class TframeSettingsSecurity;

// The settings dialog: a list of pages on the left, the chosen page on the right. It knows
// no setting itself: it finds the pages among its controls and has them fill or store
// their controls. "OK" and "Apply" store every page and then apply the stored settings to
// the running program; a page that refuses keeps the dialog open on that page.
class TfrmSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSettings(QWidget* parent = nullptr);

    void FormCreate();
    void FormShow();
    void ListView1SelectItem();
    void Button3Click(); // OK
    void Button4Click(); // Apply
    void Button1Click(); // Help

    // Walk the dialog's controls in order and load or store every page found. SaveAllPages
    // stops at the first page that refuses (or fails), shows that page and returns false;
    // the pages before it stay stored.
    void LoadAllPages();
    bool SaveAllPages();

    // Components.
    QListWidget* ListView1;
    QStackedWidget* PageControl1;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;
    QWidget* TabSheet4;
    TframeSettingsGeneral* frameSettingsGeneral1;
    TframeSettingsNetwork* frameSettingsNetwork1;
    TframeSettingsSecurity* frameSettingsSecurity1;
    TframeAppearance* frameAppearance1;
    QPushButton* Button3; // OK
    QPushButton* Button2; // Cancel
    QPushButton* Button4; // Apply
    QPushButton* Button1; // Help

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowPageOf(QWidget* control);
    bool SaveFrames(QObject* parent);
    void LoadFrames(QObject* parent);
};

namespace vq {

// Applies the stored settings to the running program, as at start-up; a failure goes to
// the error log as "load settings".
void ApplyStoredSettings();

} // namespace vq
