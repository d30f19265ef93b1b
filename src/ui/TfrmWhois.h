#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;

namespace vq {
class TWhoisThread;
}

// "Whois Information": who holds an address, asked of the regional registries' whois
// services by a worker of its own, shown as a table of the answer's name-value lines that
// can be copied. Made for one lookup: created, Lookup (which shows it modally), released.
class TfrmWhois : public QDialog {
    Q_OBJECT
public:
    explicit TfrmWhois(QWidget* owner = nullptr);
    ~TfrmWhois() override;

    // Starts a lookup of the address unless one is running, then shows the window modally.
    void Lookup(const QString& address);
    // The first half of Lookup, without showing the window.
    void StartLookup(const QString& address);
    // Fills the table from a result text: the lines holding "=", last line first.
    void ShowResult(const QString& text);
    bool LookupRunning() const;
    void Copy1Click();
    void Button1Click(); // looks up the hidden edit's text

    // Creates a whois window owned by `owner`, looks the address up, shows it modally and
    // releases it when it closes.
    static void ShowFor(QWidget* owner, const std::string& address);

    // Components.
    QLabel* Label1;
    QLabel* Label2;
    QLabel* lblStatus; // what became of the lookup when the table stays empty
    QTreeWidget* lv;
    QMenu* PopupMenu1;
    QAction* Copy1;
    QPushButton* Button2; // "OK"
    QLineEdit* Edit1;     // hidden
    QPushButton* Button1; // hidden "Query"

private:
    void ResultArrived(const std::vector<std::string>& lines);

    std::unique_ptr<vq::TWhoisThread> thread_;
};
