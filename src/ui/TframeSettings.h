#pragma once

#include <stdexcept>
#include <string>

#include <QFrame>

// The base of the settings dialog's pages. The dialog knows no setting: it finds the pages
// among its controls and asks each to fill its controls from the settings (LoadPage) or to
// store them (SavePage).
class TframeSettings : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;

    // Writes the page's controls to the settings. A page that refuses raises TxoPageRefused
    // after telling the user why; nothing of that page is stored then.
    virtual void SavePage() {}
    // Fills the page's controls from the settings.
    virtual void LoadPage() {}

protected:
    // A stored value that does not convert, or that the setting's declaration refuses
    // (platform/SettingTypes.h, the rules vqreg writes by), reads as the default: a bad
    // value written by hand must not keep the dialog from opening.
    static bool ReadSwitch(const std::string& section, const std::string& name, bool def);
    static int ReadNumber(const std::string& section, const std::string& name, int def);
};

// A page refused to store its controls; the user has been told why.
class TxoPageRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
