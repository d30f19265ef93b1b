#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QColorDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/AdapterList.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "startup/Frontend.h"
#include "shell/Settings.h"
#include "startup/Startup.h"
#include "ui/TfrmSettings.h"
#include "ui/TfrmWarning.h"

namespace vq::test {

// An interface chain as getifaddrs gives it.
struct FakeInterfaces {
    struct Item {
        ifaddrs ifa{};
        sockaddr_in addr{};
        sockaddr_in mask{};
        std::string name;
    };
    std::vector<std::unique_ptr<Item>> items;

    void Add(const char* name, const char* address, const char* mask) {
        auto item = std::make_unique<Item>();
        item->name = name;
        item->addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &item->addr.sin_addr);
        item->mask.sin_family = AF_INET;
        inet_pton(AF_INET, mask, &item->mask.sin_addr);
        item->ifa.ifa_name = item->name.data();
        item->ifa.ifa_flags = IFF_UP;
        item->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&item->addr);
        item->ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&item->mask);
        if (!items.empty())
            items.back()->ifa.ifa_next = &item->ifa;
        items.push_back(std::move(item));
    }
    const ifaddrs* Chain() const { return items.empty() ? nullptr : &items.front()->ifa; }
};

inline uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Answers every modal window that opens while it lives, from inside its loop, and records
// what each said: warnings (ticking "Don't show this warning again." when asked to),
// message boxes (with the chosen button) and the colour chooser (with the chosen colour).
class ModalAnswerer {
public:
    ModalAnswerer() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }

    std::vector<std::string> Seen;
    bool NeverAgain = false;
    QMessageBox::StandardButton Button = QMessageBox::Ok;
    QColor Color;

private:
    void Poll() {
        QWidget* window = QApplication::activeModalWidget();
        if (auto* warning = qobject_cast<TfrmWarning*>(window)) {
            Seen.push_back(warning->Memo1->toPlainText().toStdString());
            warning->CheckBox1->setChecked(NeverAgain);
            warning->Button1->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(window)) {
            Seen.push_back(box->text().toStdString());
            // A box without the chosen button (a plain message) is answered with OK.
            QAbstractButton* button = box->button(Button);
            (button ? button : box->button(QMessageBox::Ok))->click();
        } else if (auto* chooser = qobject_cast<QColorDialog*>(window)) {
            Seen.push_back("colour chooser");
            if (Color.isValid()) {
                chooser->setCurrentColor(Color);
                chooser->accept();
            } else {
                chooser->reject();
            }
        }
    }
    QTimer timer_;
};

// A private data folder with one adapter (eth0 192.168.1.10/24), a link object on it and the
// core references the dialog uses; the program's windows on demand.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        RuntimeFolder();
        link = std::make_unique<TxoNetCon>(env.Runtime());
        interfaces.Add("eth0", "192.168.1.10", "255.255.255.0");
        adapters = std::make_unique<TxoAdapterList>(interfaces.Chain());
        Core().NetCon = link.get();
        Core().AdapterList = adapters.get();
    }
    ~SettingsTest() override {
        dialog.reset();
        if (frontend)
            frontend->DestroyWindows();
        frontend.reset();
        Core() = CoreObjects{};
        link.reset();
    }

    // The windowed front end's windows: the main window with the traffic view docked.
    void MakeWindows() {
        frontend = CreateWindowedFrontend();
        Core().Frontend = frontend.get();
        frontend->CreateWindows();
        frontend->DockViews();
    }
    TfrmSettings& Open() {
        dialog = std::make_unique<TfrmSettings>();
        dialog->show();
        return *dialog;
    }
    static std::string Setting(const std::string& section, const std::string& name) {
        return ReadSetting(section, name, "<none>");
    }
    // The error log's lines that contain `text`.
    static int LogLines(const std::string& text) {
        const std::string log = ReadFile(ErrorLogPath());
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    static void Settle(int ms = 30) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    TempEnv env;
    std::unique_ptr<TxoNetCon> link;
    FakeInterfaces interfaces;
    std::unique_ptr<TxoAdapterList> adapters;
    std::unique_ptr<TxoFrontend> frontend;
    std::unique_ptr<TfrmSettings> dialog;
    ModalAnswerer answers;
};

} // namespace vq::test
