#pragma once

// Notices, within kIntervalMs, that another writer changed the registry: vqreg, an import, a
// second copy, or this program's own record queue (which writes over a connection of its
// own). The check is SQLite's data version of this process's shared connection: one cheap
// read that touches no table, so a quiet database costs next to nothing. Writes through
// the shared connection itself (the settings store on this thread) are not seen: whoever
// makes them calls the re-apply step directly.

#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace vq {

class Registry;

class TxoSettingsWatcher {
public:
    // A check is one cheap query; this often, a limit changed with vqreg reaches the kernel
    // path's running transfers (whose rates go out every 100 ms) within 200 ms.
    static constexpr int kIntervalMs = 50;

    // Calls `changed` on this thread after each check that found the database changed
    // since the previous one. A check that fails (the database is unusable for a moment)
    // is tried again at the next tick.
    explicit TxoSettingsWatcher(std::function<void()> changed, int intervalMs = kIntervalMs);
    ~TxoSettingsWatcher();
    TxoSettingsWatcher(const TxoSettingsWatcher&) = delete;
    TxoSettingsWatcher& operator=(const TxoSettingsWatcher&) = delete;

    // One check now; returns whether `changed` was called.
    bool Check();

private:
    std::function<void()> changed_;
    std::unique_ptr<Registry> registry_;
    int64_t version_ = -1;
    QTimer* timer_ = nullptr; // owned
};

} // namespace vq
