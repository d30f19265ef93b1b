#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// What the system node needs of the bandwidth tester. Mode 0 measures upload, 1 download.
class IBandwidthTester {
public:
    virtual ~IBandwidthTester() = default;

    // Starts a test; an empty address list means the tester's default list.
    virtual void Start(int mode, const std::vector<std::string>& addresses, int limitMs) = 0;
    virtual bool Busy() const = 0;
    virtual int Mode() const = 0;
    // The last test failed.
    virtual bool Failed() const = 0;
    // The measured rate in bytes per second.
    virtual double Rate() const = 0;
    // 0 to 100.
    virtual int Progress() const = 0;
    // Traffic of the tested direction that the controlled programs moved meanwhile.
    virtual void AddBytes(int64_t count) = 0;

    // Raised on the user-interface thread when a test ends (never from inside Start).
    std::function<void()> OnResult;
};

using BandwidthTesterFactory = std::function<std::unique_ptr<IBandwidthTester>()>;

// The factory the system node uses for its tester; set once at start-up. Without one, the
// system gets a tester that never measures: every Start ends as failed, through the event loop.
void SetBandwidthTesterFactory(BandwidthTesterFactory factory);
std::unique_ptr<IBandwidthTester> CreateBandwidthTester();

// Whether an update check or download runs; answers false until the updater sets it.
void SetUpdaterBusyHook(std::function<bool()> isBusy);
bool UpdaterIsBusy();

} // namespace vq
