#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <QTimer>

#include "model/BandwidthTesterApi.h"

namespace vq {

class TxoBWTestThread;

// Measures the upload (mode 0) or download (mode 1) bandwidth with up to three plain
// HTTP transfers at once for a fixed time, sampling the byte rate every second and
// averaging the samples without their outliers. Transfers that all end before the time
// is up end the test at the next second, measured over the time they ran. Lives on the
// user-interface thread; the transfers run on their own threads and only add to the
// counters under Lock.
class TxoBWTester : public IBandwidthTester {
public:
    static constexpr int kMaxTransfers = 3;
    static constexpr int kTickMs = 1000;
    // Fewer bytes of the test's own transfers than this (answer heads, a trickle, a server
    // that closes at once) can not be told from a broken server: the test fails.
    static constexpr int64_t kMinTestBytes = 4096;

    // The default address list comes from the settings (ReadTestAddresses).
    TxoBWTester();
    explicit TxoBWTester(std::vector<std::string> addresses);
    ~TxoBWTester() override;
    TxoBWTester(const TxoBWTester&) = delete;
    TxoBWTester& operator=(const TxoBWTester&) = delete;

    // Starts a test; an empty address list means the default list. Of the addresses,
    // at most three are used, picked at random, none twice.
    void Start(int mode, const std::vector<std::string>& addresses, int limitMs) override;
    // Bytes of the tested direction reported by the provider module.
    void AddBytes(int64_t count) override;
    // Detaches every running transfer; they end on their own without calling back.
    void AbortAll();
    // Run by Timer every second while a test runs.
    void Tick();

    bool Busy() const override { return busy_; }
    int Mode() const override { return mode_; }
    bool Failed() const override;
    double Rate() const override { return static_cast<double>(rate_); }
    int Progress() const override { return progress_; }
    const std::vector<std::string>& Addresses() const { return addresses_; }
    // Transfers started by the last Start.
    int StartedCount() const;

    // The mean of the samples (newest first) after dropping the outliers; raises
    // std::domain_error when no sample remains.
    static long double ComputeRate(std::vector<int32_t> samples);

    // Called by the transfer threads with Lock held.
    void AddSocketBytes(TxoBWTestThread* thread, int count);
    void ThreadDone(TxoBWTestThread* thread);

private:
    void Finish();
    void AbortAllLocked();
    // A sample of `bytes` over `ms`, newest first.
    void AddSample(int64_t bytes, int64_t ms);
    // The last piece of a test whose transfers have ended; a piece shorter than half a
    // sample joins the newest sample rather than weigh as much as a whole one.
    void AddLastSample(int64_t bytes, int64_t ms);

    std::shared_ptr<std::mutex> lock_;
    QTimer timer_;
    std::vector<std::string> addresses_;
    std::mt19937 random_;

    // Guarded by lock_.
    std::vector<TxoBWTestThread*> threads_;
    int64_t socketBytes_ = 0;
    int failedCount_ = 0;
    int startedCount_ = 0;
    bool started_ = false;
    bool failed_ = false;
    bool busy_ = false;       // written under lock_; read freely on the user-interface thread
    int64_t startTime_ = 0;   // monotonic ms
    int64_t sampleStart_ = 0; // monotonic ms
    int64_t ownBytes_ = 0;    // moved by this test's transfers
    bool ended_ = false;      // every transfer of this test has ended
    int64_t endTime_ = 0;     // monotonic ms, when the last one ended

    // User-interface thread only.
    int64_t reportedBytes_ = 0;
    std::vector<int32_t> samples_; // newest first
    int64_t newestBytes_ = 0;      // what the newest sample was made of
    int64_t newestMs_ = 0;
    int limit_ = 0;
    int mode_ = 0;
    long double rate_ = 0;
    int progress_ = 0;
};

} // namespace vq
