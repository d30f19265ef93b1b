#include "model/BandwidthTesterApi.h"

#include <QObject>
#include <QTimer>

namespace vq {
namespace {

// Stands in until a real tester is installed: it never measures, and every test ends
// as failed on the next turn of the event loop, like a real test that found no server.
class TNullBandwidthTester : public IBandwidthTester {
public:
    void Start(int mode, const std::vector<std::string>&, int) override {
        mode_ = mode;
        busy_ = true;
        failed_ = false;
        QTimer::singleShot(0, &context_, [this] {
            busy_ = false;
            failed_ = true;
            if (OnResult)
                OnResult();
        });
    }
    bool Busy() const override { return busy_; }
    int Mode() const override { return mode_; }
    bool Failed() const override { return failed_; }
    double Rate() const override { return 0; }
    int Progress() const override { return 0; }
    void AddBytes(int64_t) override {}

private:
    QObject context_; // pending ends die with the tester
    int mode_ = 0;
    bool busy_ = false;
    bool failed_ = false;
};

BandwidthTesterFactory& Factory() {
    static BandwidthTesterFactory factory;
    return factory;
}

std::function<bool()>& UpdaterHook() {
    static std::function<bool()> hook;
    return hook;
}

} // namespace

void SetBandwidthTesterFactory(BandwidthTesterFactory factory) {
    Factory() = std::move(factory);
}

std::unique_ptr<IBandwidthTester> CreateBandwidthTester() {
    if (Factory()) {
        if (auto tester = Factory()())
            return tester;
    }
    return std::make_unique<TNullBandwidthTester>();
}

void SetUpdaterBusyHook(std::function<bool()> isBusy) {
    UpdaterHook() = std::move(isBusy);
}

bool UpdaterIsBusy() {
    return UpdaterHook() ? UpdaterHook()() : false;
}

} // namespace vq
