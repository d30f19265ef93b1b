#pragma once

#include <functional>
#include <string>

#include <QIcon>
#include <QString>

#include "ui/TxoForm.h"

class QAction;
class QMenu;
class QPushButton;
class QStatusBar;
class QTreeWidget;

namespace vq {
class TxoEventLogger;
class TxoNetConBase;
struct TxoEventRecord;
} // namespace vq

// The events window: the refused connections of the event log, newest first, with new
// events added at the top while it is open. At most one exists (TfrmEvents::Show); closing
// it destroys it.
class TfrmEvents : public TxoForm {
    Q_OBJECT
public:
    // Reads the logger's records (it may be null: an empty list) and subscribes to new ones.
    // The link classifies the addresses (zones as they are now); it may be null.
    TfrmEvents(vq::TxoEventLogger* logger, const vq::TxoNetConBase* link,
               QWidget* parent = nullptr);
    ~TfrmEvents() override;

    // Creates the one events window on the program's event logger if it does not exist,
    // and shows it.
    static TfrmEvents* Show();
    // The open events window, or null.
    static TfrmEvents* Instance();

    void AddEvent(const vq::TxoEventRecord& record);
    void EventLogged(vq::TxoEventLogger* logger, const vq::TxoEventRecord& record);
    void Button1Click(); // Close
    void Button2Click(); // Help
    void PopupMenu1Popup();
    void Saveas1Click();
    void mnuWhoisClick();
    // The export of the rows, in list order, to `fileName` + ".csv"; false when it failed.
    bool ExportTo(const QString& fileName);

    // Components.
    QTreeWidget* lvEvents;
    QPushButton* Button1;
    QPushButton* Button2;
    QStatusBar* StatusBar1;
    QMenu* PopupMenu1;
    QAction* Saveas1;
    QAction* mnuWhois;
    QIcon ImageList1[2]; // blocked, allowed

    // The save dialog (returns the chosen name, empty on cancel) and the message box; tests
    // replace them.
    std::function<QString()> SaveDialog1;
    std::function<void(const QString& text)> Inform;
    // The whois window for an address; unset while the program has none ("Whois info" is
    // then disabled).
    static std::function<void(const std::string& address)> ShowWhois;

    static constexpr const char* kWriteFailedText = "Can not write to file.";

private:
    vq::TxoEventLogger* logger_;
    const vq::TxoNetConBase* link_;
};
