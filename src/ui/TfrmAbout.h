#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// "About vaquor": the program's picture, its version, the product's web site (a setting,
// "website" in "general") and the legal notice. Shown modally by the main window's "About".
class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* owner = nullptr);

    // The address Label2 shows and opens.
    static QString WebSite();

    // Components.
    QLabel* Image1;
    QLabel* Label1; // "Version: ..."
    QLabel* Label2; // the web site
    QPlainTextEdit* Memo1;
    QPushButton* Button1; // "OK"

    void Label2Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
