/*
 * Builds a modal dialog in which a list selects one of four stacked pages, and moves settings
 * between those pages and the store. Loading and saving both walk the widget tree from the dialog
 * down, treat each TframeSettings they meet as a page and search everything else for pages inside
 * it. The constructor loads the pages as its last step; saving stops at the first page that
 * throws. OK and Apply share the save and then call vq::ApplyStoredSettings, but only OK closes
 * the dialog. List rows and stacked pages are matched by index alone.
 */
#include "ui/TfrmSettings.h"

#include <string>

#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "shell/ErrorLog.h"
#include "startup/StartupSettings.h"
#include "ui/TframeAppearance.h"
#include "ui/TframeSettingsGeneral.h"
#include "ui/TframeSettingsNetwork.h"
#include "ui/TframeSettingsSecurity.h"
#include "ui/Help.h"
#include "ui/UiImages.h"

namespace {

// The frame comes in without a parent; from here on the sheet owns it and the stacked widget owns
// the sheet. Each sheet is appended, so the order of the calls decides the page index.
QWidget* NewTabSheet(QStackedWidget* pages, const char* name, TframeSettings* frame) {
    auto* sheet = new QWidget(pages);
    sheet->setObjectName(name);
    frame->setParent(sheet);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    pages->addWidget(sheet);
    return sheet;
}

// A control's children in their order. Showing a page raises it, which moves it to the end
// of its parent's children; the page control's own order is the pages' order.
QList<QWidget*> ChildControls(QObject* parent) {
    QList<QWidget*> controls;
    if (auto* pages = qobject_cast<QStackedWidget*>(parent)) {
        for (int i = 0; i < pages->count(); ++i)
            controls << pages->widget(i);
        return controls;
    }
    // children() also returns layouts and other objects that are not widgets; the cast drops them.
    for (QObject* child : parent->children())
        if (auto* control = qobject_cast<QWidget*>(child))
            controls << control;
    return controls;
}

} // namespace

TfrmSettings::TfrmSettings(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSettings");
    setWindowTitle("Settings");
    setModal(true);

    ListView1 = new QListWidget(this);
    ListView1->setIconSize(QSize(16, 16));
    ListView1->setFixedWidth(120);
    // Images: the program's own pictures standing for each subject.
    const std::pair<const char*, QIcon> items[] = {{"General", vq::ImageList1(12)},
                                                   {"Network", vq::ImageList1(3)},
                                                   {"Security", vq::ImageList1(14)},
                                                   {"Appearance", vq::ImageList1(0)}};
    // The rows must stand in the order of the NewTabSheet calls below: row 2, "Security", shows
    // the page at index 2.
    for (const auto& [caption, icon] : items)
        new QListWidgetItem(icon, caption, ListView1);
    // The slot reads PageControl1, so nothing may change the current row before that widget is
    // created.
    connect(ListView1, &QListWidget::currentRowChanged, this, &TfrmSettings::ListView1SelectItem);

    // The pages in the order they are loaded and stored.
    PageControl1 = new QStackedWidget(this);
    frameSettingsGeneral1 = new TframeSettingsGeneral;
    TabSheet1 = NewTabSheet(PageControl1, "TabSheet1", frameSettingsGeneral1);
    frameSettingsNetwork1 = new TframeSettingsNetwork;
    TabSheet2 = NewTabSheet(PageControl1, "TabSheet2", frameSettingsNetwork1);
    frameSettingsSecurity1 = new TframeSettingsSecurity;
    TabSheet3 = NewTabSheet(PageControl1, "TabSheet3", frameSettingsSecurity1);
    frameAppearance1 = new TframeAppearance;
    TabSheet4 = NewTabSheet(PageControl1, "TabSheet4", frameAppearance1);

    Button3 = new QPushButton("OK", this);
    Button3->setDefault(true);
    Button2 = new QPushButton("Cancel", this);
    Button4 = new QPushButton("Apply", this);
    Button1 = new QPushButton("Help", this);
    connect(Button3, &QPushButton::clicked, this, &TfrmSettings::Button3Click);
    // Cancel closes without SaveAllPages; what an earlier Apply stored stays stored.
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button4, &QPushButton::clicked, this, &TfrmSettings::Button4Click);
    connect(Button1, &QPushButton::clicked, this, &TfrmSettings::Button1Click);

    auto* top = new QHBoxLayout;
    top->addWidget(ListView1);
    top->addWidget(PageControl1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* button : {Button3, Button2, Button4, Button1})
        buttons->addWidget(button);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);
    resize(640, 460);

    // This comes last because loading walks the finished widget tree and finds only pages that
    // already have their place in it.
    FormCreate();
}

void TfrmSettings::FormCreate() {
    LoadAllPages();
}

void TfrmSettings::showEvent(QShowEvent* event) {
    // Each show event returns the list to its first row, while the page controls keep their
    // contents.
    QDialog::showEvent(event);
    FormShow();
}

void TfrmSettings::FormShow() {
    ListView1->setCurrentRow(0);
}

void TfrmSettings::ListView1SelectItem() {
    const int row = ListView1->currentRow();
    // The row is -1 when nothing is current; the upper bound ignores a list entry that has no
    // page.
    if (row >= 0 && row < PageControl1->count())
        PageControl1->setCurrentIndex(row);
}

void TfrmSettings::LoadAllPages() {
    LoadFrames(this);
}

// Goes depth first: a page is loaded and not searched further, any other widget is searched for
// pages below it.
void TfrmSettings::LoadFrames(QObject* parent) {
    for (QWidget* control : ChildControls(parent)) {
        if (auto* frame = qobject_cast<TframeSettings*>(control))
            frame->LoadPage();
        else
            LoadFrames(control);
    }
}

bool TfrmSettings::SaveAllPages() {
    return SaveFrames(this);
}

// Makes the same walk as LoadFrames, but a false result travels up through every level of the
// recursion. If Network refuses, General is already written, and Security and Appearance are not
// reached.
bool TfrmSettings::SaveFrames(QObject* parent) {
    for (QWidget* control : ChildControls(parent)) {
        auto* frame = qobject_cast<TframeSettings*>(control);
        if (!frame) {
            if (!SaveFrames(control))
                return false;
            continue;
        }
        try {
            // A refusal has its own handler ahead of the general one, so it brings no log entry
            // and no second message box.
            frame->SavePage();
        } catch (const TxoPageRefused&) {
            ShowPageOf(frame); // the page has told the user why
            return false;
        } catch (const std::exception& e) {
            // The settings store failed (a full disk, a damaged database): say so, and
            // keep the dialog open so that nothing the user set is silently lost.
            vq::LogError(std::string("Can not write registry: ") + e.what());
            ShowPageOf(frame);
            QMessageBox::critical(this, "Error", QString("Can not save settings: %1").arg(e.what()),
                                  QMessageBox::Ok);
            return false;
        }
    }
    return true;
}

void TfrmSettings::ShowPageOf(QWidget* control) {
    for (int i = 0; i < PageControl1->count(); ++i) {
        // The control may sit at any depth inside the sheet. Setting the row normally switches the
        // page through its signal, but an unchanged row sends none, hence the direct call as well.
        if (PageControl1->widget(i)->isAncestorOf(control)) {
            ListView1->setCurrentRow(i);
            PageControl1->setCurrentIndex(i);
            return;
        }
    }
}

void TfrmSettings::Button3Click() {
    // If a page fails, nothing is applied and the dialog stays open.
    if (!SaveAllPages())
        return;
    vq::ApplyStoredSettings();
    accept();
}

void TfrmSettings::Button4Click() {
    if (SaveAllPages())
        vq::ApplyStoredSettings();
}

void TfrmSettings::Button1Click() {
    vq::ShowHelpTopic("Settings");
}

namespace vq {

void ApplyStoredSettings() {
    // A failure to load ends here, so OK can still close the dialog: the values are already stored
    // by then.
    try {
        LoadSettings();
    } catch (const std::exception&) {
        LogError("load settings");
    }
}

} // namespace vq
