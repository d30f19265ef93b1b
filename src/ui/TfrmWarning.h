#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// A warning about an advanced option, with "Don't show this warning again.". Shown through
// ShowWarning, which remembers that choice per warning.
class TfrmWarning : public QDialog {
    Q_OBJECT
public:
    explicit TfrmWarning(QWidget* parent = nullptr);

    // Components.
    QLabel* Image1;
    QLabel* Label1;
    QPlainTextEdit* Memo1;
    QCheckBox* CheckBox1;
    QPushButton* Button1;
};

namespace vq {

// The texts by number: 0 fixed bandwidth, 1 prioritization.
QString WarningText(int number);

// Shows warning `number` modally, centred on the main window, unless the user asked not to
// see it again (the Boolean value named after the number in section "general\warnings",
// default true), and stores that wish when the box is ticked.
void ShowWarning(int number);

} // namespace vq
