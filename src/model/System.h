#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/BandwidthTesterApi.h"
#include "model/PersistentNode.h"

class QTimer;

namespace vq {

class TxoCApplication;

inline constexpr const char* kSystemKey = "\\SOFTWARE\\Vaquor\\System";

// Available bandwidth, bytes per second ("BW": 12 bytes, little-endian).
struct TBandwidth {
    int32_t UL = 2139062143;
    int32_t DL = 2139062143;
    int32_t Total = 2139062143;
};
static_assert(sizeof(TBandwidth) == 12);

// The root: the whole computer. Every 100 ms it notes activity, divides the reserved part
// of the available bandwidth among the applications by priority and starts a bandwidth
// measurement when one is due; with prioritisation on it answers allowance questions from
// the available bandwidth and the other applications' shares.
class TxoCSystem : public TxoCPersistentNode {
public:
    // parent is always nullptr; kept for the uniform constructor shape.
    TxoCSystem(TxoNetNode* parent, TxoNetConBase* link);
    ~TxoCSystem() override;

    void OwnAllowance(TxoNetNode* child, TxoAllowance& allowance) override;
    void OwnRates(TxoAllowance& rates) override;
    void UpdateWindowBytes() override;
    void AddTraffic(const TxoTraffic& record) override;

    // The first application whose Path (or, with byFileName, its file name) equals name.
    TxoCApplication* FindApplication(const std::string& name, bool byFileName = false) const;
    void AddApplication(TxoCApplication* app);
    TxoCApplication* Application(int index) const;
    bool IsTesting() const;
    void StartBandwidthTest();
    // Whether the available bandwidth is divided by priority now: prioritisation on, the
    // bandwidth known (every word of it above 0) and no bandwidth test running. While a
    // test runs the shares pause, so that neither the test nor the programs are held to a
    // bandwidth that is being measured; every limit the user set still holds.
    bool Prioritising() const;

    void Tick();
    void UpdateActivityFlags();
    void Allocate();
    void OnTestResult();
    // Rounds a rate up to the next multiple of 32 kbit/s (4096 bytes per second).
    static int32_t Quantize(int64_t rate);
    // Saves the system's and every application's record that changed since its last save.
    void SaveChangedRecords();
    // Takes up what other writers changed in the system's and the applications' records
    // (TxoCPersistentNode::Reload). Returns whether anything changed.
    bool ReloadRecords();

    int64_t LastULTotal = 0;
    int64_t LastDLTotal = 0;
    int64_t DLReserve = 0;
    int64_t ULReserve = 0;
    QTimer* TickTimer = nullptr; // owned; 100 ms
    int32_t FailCount = 0;
    double LastBandwidthCheck = 0;
    int32_t MeasuredUL = 0;
    int32_t MeasuredDL = 0;
    int32_t TestInterval = 60; // minutes
    bool PrioritizationEnabled = false;
    bool BandwidthKnown = false;
    bool AutoDetect = false;
    TBandwidth Bandwidth;
    int32_t PrioritizationLevel = 0; // percent
    uint8_t ActivityFlags = 0;       // bit 0 uploaded, bit 1 downloaded since the last tick
    std::unique_ptr<IBandwidthTester> Tester;
    QTimer* SaveTimer = nullptr; // owned; 60 s, runs SaveChangedRecords

protected:
    // The common values, then "BW", "LBC", "AutoDetect", "MABR", "ICBN", "PIOEN", "BTIN".
    void AddFields(std::vector<TxoRecordField>& fields) override;

private:
    // A bandwidth of 0 or less (stored so by an older version, or by hand) is not known:
    // as an available bandwidth it would leave every program no byte.
    void ForgetUnusableBandwidth();
};

} // namespace vq
