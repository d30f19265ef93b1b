/*
 * Runs the dialog for one numbered warning and remembers whether it may appear again. ShowWarning
 * reads the stored Boolean first and returns early if it is false; otherwise it builds the dialog
 * on the main window, fills the memo, runs it modally and stores false if the box was ticked. The
 * constructor leaves the memo empty, so the text has to be set before exec.
 */
#include "ui/TfrmWarning.h"

#include <string>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "ui/TfrmMain.h"

namespace {

constexpr const char* kWarnings = "general\\warnings";

} // namespace

TfrmWarning::TfrmWarning(QWidget* parent) : QDialog(parent) {
    setObjectName("frmWarning");
    setWindowTitle("Warning");
    setModal(true);

    Image1 = new QLabel(this);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    Image1->setAlignment(Qt::AlignTop);
    Label1 = new QLabel("Warning", this);
    QFont bold = Label1->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    Label1->setFont(bold);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    CheckBox1 = new QCheckBox("Don't show this warning again.", this);
    Button1 = new QPushButton("OK", this);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

    auto* text = new QVBoxLayout;
    text->addWidget(Label1);
    text->addWidget(Memo1, 1);
    auto* top = new QHBoxLayout;
    top->addWidget(Image1);
    top->addLayout(text, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(CheckBox1, 1);
    bottom->addWidget(Button1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);
    setFixedSize(400, 200);
}

namespace vq {

QString WarningText(int number) {
    switch (number) {
    case 0:
        return "This is an advanced option, please use \"automatic\" if your connection is "
               "unstable or you don't know the exact values.";
    case 1:
        return "Prioritization feature is still in testing state. If you experience any issues "
               "please try turning it off.";
    default:
        // An unknown number gives an empty text, which ShowWarning does not check for, so a new
        // warning needs its own case here or its memo stays empty.
        return {};
    }
}

void ShowWarning(int number) {
    const std::string name = std::to_string(number);
    bool shown = true;
    try {
        shown = ReadSetting(kWarnings, name, true);
    } catch (const std::exception&) {
        // A value that is no Boolean counts as the default: the warning is shown.
    }
    if (!shown)
        return;
    // The main window may go while the warning is open (the program is told to end); it
    // takes the warning with it.
    QPointer<TfrmWarning> window = new TfrmWarning(MainForm());
    window->Memo1->setPlainText(WarningText(number));
    window->exec();
    // How the dialog was closed does not matter: a ticked box counts even without OK. The pointer
    // is tested first because it turns null when the main window destroyed the dialog during exec.
    const bool never = window && window->CheckBox1->isChecked();
    // The check box is a child of the dialog, so it has to be read before this. Deleting null does
    // nothing if the dialog has already gone.
    delete window.data();
    if (never) {
        try {
            WriteSetting(kWarnings, name, false);
        } catch (const std::exception& e) {
            // A failed write is only logged, so the user's wish is lost and the warning can appear
            // again.
            LogError(std::string("Can not write registry: ") + e.what());
        }
    }
}

} // namespace vq
