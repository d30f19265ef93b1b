#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>

#include "TestEnv.h"
#include "model/Application.h"
#include "model/Instance.h"
#include "model/NetTracer.h"
#include "model/Socket.h"
#include "model/System.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "provider/NetCon.h"
#include "ui/TfrmTC.h"

namespace vq::test {

// A floating graph window stand-in: records its node and whether it still exists.
class FakeFloating : public TxoFloatingWindow {
public:
    FakeFloating(TfrmTC* view, TxoNetNode* node, bool* alive)
        : view_(view), node_(node), alive_(alive), widget_(new Widget(this)) {
        *alive_ = true;
        view_->AddFloatingWindow(this);
    }
    TxoNetNode* FloatingNode() const override { return node_; }
    QWidget* FloatingWidget() override { return widget_; }

private:
    // The widget owns the window object, as a real window owns itself.
    struct Widget : QWidget {
        explicit Widget(FakeFloating* owner) : owner(owner) {}
        ~Widget() override {
            owner->view_->RemoveFloatingWindow(owner);
            *owner->alive_ = false;
            delete owner;
        }
        FakeFloating* owner;
    };
    TfrmTC* view_;
    TxoNetNode* node_;
    bool* alive_;
    QWidget* widget_;
};

// A private data and runtime folder, a link object over it, and the view on demand, with
// every call into other windows recorded.
class ViewTest : public ::testing::Test {
protected:
    ViewTest() {
        RuntimeFolder();
        link = std::make_unique<TxoNetCon>(env.Runtime());
    }
    ~ViewTest() override {
        view.reset();
        link.reset();
    }

    TfrmTCHooks Hooks() {
        TfrmTCHooks hooks;
        hooks.AddApplicationItem = [this](TxoCApplication* a) { trayAdded.push_back(a); };
        hooks.RemoveApplicationItem = [this](TxoCApplication* a, const std::string& name) {
            trayRemoved.push_back(a);
            trayRemovedNames.push_back(name);
        };
        hooks.AddAppItem = [this](TxoCApplication* a) { statsAdded.push_back(a); };
        return hooks;
    }
    TfrmTC& MakeView() {
        view = std::make_unique<TfrmTC>(*link, Hooks());
        return *view;
    }

    // An application stored in the registry, loaded when the view is made.
    void StoreApplication(const std::string& path) {
        Registry reg;
        ASSERT_TRUE(reg.OpenKey(std::string(kApplicationsKey) + "\\" + path, true));
        reg.WriteString("LimUL", "False");
    }
    TxoCApplication* App(const std::string& path) {
        if (TxoCApplication* a = link->System->FindApplication(path))
            return a;
        return new TxoCApplication(link->System.get(), path, link.get());
    }
    // An instance of this test process, so the application's check keeps it.
    TxoCInstance* Instance(TxoCApplication* app) {
        auto* instance = new TxoCInstance(app, link.get());
        instance->SetProcessId(static_cast<int32_t>(getpid()));
        return instance;
    }
    TxoCSocket* Socket(TxoCInstance* instance, int32_t id) {
        auto* socket = new TxoCSocket(instance, link.get());
        socket->SetSocketId(id);
        return socket;
    }

    static RowData* Row(TxoNetNode* node) { return TfrmTCModel::RowOf(node); }
    RowData* SystemRow() { return Row(link->System.get()); }
    // The nodes of a row's sub-rows, in row order.
    static std::vector<TxoNetNode*> SubNodes(RowData* row) {
        std::vector<TxoNetNode*> nodes;
        for (auto& sub : row->Rows)
            nodes.push_back(sub->Node);
        return nodes;
    }
    static void Settle(int ms = 50) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    TempEnv env;
    std::unique_ptr<TxoNetCon> link;
    std::unique_ptr<TfrmTC> view;
    std::vector<TxoCApplication*> trayAdded, trayRemoved, statsAdded;
    std::vector<std::string> trayRemovedNames;
};

} // namespace vq::test
