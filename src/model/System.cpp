#include "model/System.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/Application.h"
#include "model/Arith.h"
#include "model/NetConBase.h"
#include "model/NetTracer.h"
#include "model/Packages.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "shell/ErrorLog.h"

namespace vq {
namespace {

constexpr int kTickMs = 100;
constexpr int kSaveMs = 60000;
constexpr int kTestLimitMs = 10000;

// Ceiling of a measured rate as a whole number of bytes per second.
int64_t CeilRate(double rate) {
    // NaN, infinity and negative rates count as 0, because converting them to an integer would be
    // undefined or meaningless.
    if (!std::isfinite(rate) || rate <= 0)
        return 0;
    // The bound lies a little below 2^63, so the cast below cannot overflow.
    if (rate >= 9.0e18)
        return INT64_MAX;
    return static_cast<int64_t>(std::ceil(rate));
}

// Whole minutes between two date-times, from the difference rounded to milliseconds so that
// an exact number of minutes is not taken for one less.
int64_t MinutesBetween(double a, double b) {
    // Date-times count in days of 86400000 ms. A difference of 90 seconds gives 90000 / 60000 = 1
    // minute. The absolute value makes a clock that was set back count as time passed, too.
    return RoundHalfEven(std::fabs(static_cast<long double>(a) - b) * 86400000) / 60000;
}

// Writes the lowest byte first whatever the machine's own order: 4096 becomes the bytes 00 10 00
// 00. GetLE32 is the reverse.
void PutLE32(uint8_t* out, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t GetLE32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

} // namespace

TxoCSystem::TxoCSystem(TxoNetNode* /*parent*/, TxoNetConBase* link)
    : TxoCPersistentNode(nullptr, link, TxoNodeKind::System) {
    NodeConstructed();
    FailCount = 0;
    Tester = CreateBandwidthTester();
    Tester->OnResult = [this] { OnTestResult(); };
    AutoDetect = false;
    PrioritizationLevel = 0;
    Bandwidth = TBandwidth{};
    TickTimer = new QTimer();
    TickTimer->setInterval(kTickMs);
    QObject::connect(TickTimer, &QTimer::timeout, [this] { Tick(); });
    TickTimer->start();
    LastULTotal = LastDLTotal = 0;
    OpenKey(kSystemKey);
    Load();
    ForgetUnusableBandwidth();
    // Records reach the registry within a minute of a change, not only at a clean exit.
    SaveTimer = new QTimer();
    SaveTimer->setInterval(kSaveMs);
    QObject::connect(SaveTimer, &QTimer::timeout, [this] { SaveChangedRecords(); });
    SaveTimer->start();
}

TxoCSystem::~TxoCSystem() {
    // The tester and both timers go first, so that none of them calls back during the final save.
    // Commit has to run in this destructor, while the fields of this class still exist and
    // AddFields still reaches them.
    Tester.reset();
    delete TickTimer;
    TickTimer = nullptr;
    delete SaveTimer;
    SaveTimer = nullptr;
    Commit();
}

// Compares exactly, and returns the first match in child order when several paths share a file
// name.
TxoCApplication* TxoCSystem::FindApplication(const std::string& name, bool byFileName) const {
    for (TxoNetNode* child : Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        auto* app = static_cast<TxoCApplication*>(child);
        if ((byFileName ? TxoCApplication::FileName(app->Path) : app->Path) == name)
            return app;
    }
    return nullptr;
}

void TxoCSystem::AddApplication(TxoCApplication* app) {
    AdoptChild(app);
}

// The index counts children of every kind, so a child that is not an application gives nullptr.
TxoCApplication* TxoCSystem::Application(int index) const {
    TxoNetNode* child = Child(index);
    return child->Kind == TxoNodeKind::Application ? static_cast<TxoCApplication*>(child) : nullptr;
}

bool TxoCSystem::IsTesting() const {
    return Tester && Tester->Busy();
}

bool TxoCSystem::Prioritising() const {
    return PrioritizationEnabled && BandwidthKnown && Bandwidth.UL > 0 && Bandwidth.DL > 0 &&
           Bandwidth.Total > 0 && !(Link && Link->Testing) && !IsTesting();
}

void TxoCSystem::ForgetUnusableBandwidth() {
    if (!BandwidthKnown || (Bandwidth.UL > 0 && Bandwidth.DL > 0 && Bandwidth.Total > 0))
        return;
    BandwidthKnown = false;
    LogError("Stored available bandwidth of 0 or less read as unknown");
}

void TxoCSystem::StartBandwidthTest() {
    if (Link)
        Link->Testing = true;
    // Mode 1 measures the download; OnTestResult starts the upload run, mode 0, when it succeeds.
    Tester->Start(1, {}, kTestLimitMs);
}

void TxoCSystem::Tick() {
    UpdateActivityFlags();
    Allocate();
    // Whole minutes must exceed the interval: with TestInterval 60 the test starts once 61 minutes
    // have passed. A running test or a busy updater puts it off to a later tick.
    if (AutoDetect && PrioritizationEnabled && !Tester->Busy() && !UpdaterIsBusy() &&
        MinutesBetween(Clock::Now(), LastBandwidthCheck) > TestInterval)
        StartBandwidthTest();
}

// Compares the session totals with those of the previous call: bit 1 stands for upload and bit 2
// for download, so 3 means that both moved since then.
void TxoCSystem::UpdateActivityFlags() {
    ActivityFlags = 0;
    if (Tracer->SessionDL > LastDLTotal)
        ActivityFlags |= 2;
    if (Tracer->SessionUL > LastULTotal)
        ActivityFlags |= 1;
    LastULTotal = Tracer->SessionUL;
    LastDLTotal = Tracer->SessionDL;
}

void TxoCSystem::Allocate() {
    if (!Prioritising())
        return;
    int64_t sum = 0;
    for (TxoNetNode* child : Children) {
        if (child->Kind == TxoNodeKind::Application)
            sum += static_cast<TxoCApplication*>(child)->Weight();
    }
    if (sum == 0)
        return;
    const long double level = static_cast<long double>(PrioritizationLevel) / 100;
    const int64_t ulPool = RoundHalfEven(Bandwidth.UL * level);
    const int64_t dlPool = RoundHalfEven(Bandwidth.DL * level);
    for (TxoNetNode* child : Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        auto* app = static_cast<TxoCApplication*>(child);
        // Never much more than the application moves now: idle ones hold almost nothing back.
        const long double part = static_cast<long double>(app->Weight()) / sum;
        app->ULShare =
            Low32(std::min(RoundHalfEven(app->Tracer->ULRate + 300), RoundHalfEven(part * ulPool)));
        app->DLShare =
            Low32(std::min(RoundHalfEven(app->Tracer->DLRate + 300), RoundHalfEven(part * dlPool)));
    }
}

void TxoCSystem::UpdateWindowBytes() {
    TxoNetNode::UpdateWindowBytes();
    DLReserve = ULReserve = 0;
    if (!Prioritising())
        return;
    for (TxoNetNode* child : Children) {
        if (child->Kind != TxoNodeKind::Application)
            continue;
        auto* app = static_cast<TxoCApplication*>(child);
        DLReserve += std::max(app->DLShare, app->DLWindowBytes);
        ULReserve += std::max(app->ULShare, app->ULWindowBytes);
    }
}

void TxoCSystem::OwnRates(TxoAllowance& rates) {
    TxoNetNode::OwnRates(rates);
    if (!Prioritising())
        return;
    rates.Upload = LimUL ? std::min(ULLimit, Bandwidth.UL) : Bandwidth.UL;
    rates.Download = LimDL ? std::min(DLLimit, Bandwidth.DL) : Bandwidth.DL;
    rates.Combined = Bandwidth.Total;
}

void TxoCSystem::OwnAllowance(TxoNetNode* child, TxoAllowance& allowance) {
    if (!Prioritising()) {
        TxoNetNode::OwnAllowance(child, allowance);
        return;
    }
    UpdateWindowBytes();
    const int32_t ul = LimUL ? std::min(ULLimit, Bandwidth.UL) : Bandwidth.UL;
    const int32_t dl = LimDL ? std::min(DLLimit, Bandwidth.DL) : Bandwidth.DL;
    const long double seconds = static_cast<long double>(Window) / 1000;
    allowance.Combined =
        RoundToInt32(Bandwidth.Total * seconds - static_cast<long double>(DLReserve + ULReserve));
    allowance.Upload = RoundToInt32(ul * seconds - static_cast<long double>(ULReserve));
    allowance.Download = RoundToInt32(dl * seconds - static_cast<long double>(DLReserve));
    // The asker gets back the part of its own share it has not used.
    if (child && child->Kind == TxoNodeKind::Application) {
        auto* app = static_cast<TxoCApplication*>(child);
        const int64_t ulBack =
            std::max<int64_t>(0, int64_t{app->ULShare} - int64_t{app->ULWindowBytes});
        const int64_t dlBack =
            std::max<int64_t>(0, int64_t{app->DLShare} - int64_t{app->DLWindowBytes});
        allowance.Upload = Low32(allowance.Upload + ulBack);
        allowance.Download = Low32(allowance.Download + dlBack);
    }
}

void TxoCSystem::AddTraffic(const TxoTraffic& record) {
    TxoCPersistentNode::AddTraffic(record);
    // The tester's modes are numbered like the directions, 0 for upload and 1 for download, so
    // only traffic in the direction under test is counted.
    if (Tester && Tester->Busy() && record.Direction == Tester->Mode())
        Tester->AddBytes(record.Bytes);
}

void TxoCSystem::OnTestResult() {
    const double now = Clock::Now();
    // A test that measured nothing is a failed one: an available bandwidth of 0 would
    // leave every program no byte that way.
    const int32_t measured = Tester->Failed() ? 0 : Quantize(CeilRate(Tester->Rate()));
    if (measured <= 0) {
        ++FailCount;
        // Until the fourth failure in a row the check time stays, so the next tick retries.
        if (FailCount > 3) {
            BandwidthKnown = false;
            FailCount = 0;
            LastBandwidthCheck = now;
        }
    } else {
        if (Tester->Mode() == 1) {
            MeasuredDL = measured;
            Tester->Start(0, {}, kTestLimitMs);
        } else if (Tester->Mode() == 0) {
            MeasuredUL = measured;
        }
        LastBandwidthCheck = now;
        FailCount = 0;
        // A direction not measured in this run yet keeps the bandwidth it had.
        if (MeasuredUL > 0)
            Bandwidth.UL = MeasuredUL;
        if (MeasuredDL > 0)
            Bandwidth.DL = MeasuredDL;
        Bandwidth.Total = 2147483647;
        BandwidthKnown = true;
    }
    if (Link)
        Link->Testing = Tester->Busy();
}

int32_t TxoCSystem::Quantize(int64_t rate) {
    if (rate <= 0)
        return 0;
    // The next multiple of 32 kbit/s (4096 bytes per second), at every rate.
    const int64_t steps = rate / 4096 + (rate % 4096 != 0 ? 1 : 0);
    // The largest multiple that fits is 524287 * 4096 = 2147479552; anything above becomes
    // INT32_MAX.
    if (steps > INT32_MAX / 4096)
        return INT32_MAX;
    return static_cast<int32_t>(steps * 4096);
}

void TxoCSystem::AddFields(std::vector<TxoRecordField>& fields) {
    TxoCPersistentNode::AddFields(fields);

    TxoRecordField bw;
    bw.Name = "BW";
    bw.Encode = [this] {
        uint8_t bytes[12];
        PutLE32(bytes, Bandwidth.UL);
        PutLE32(bytes + 4, Bandwidth.DL);
        PutLE32(bytes + 8, Bandwidth.Total);
        return RecordValue{"BW", RegType::Binary, std::string(bytes, bytes + 12), 0};
    };
    // The result is 12 bytes long in either case, and Apply relies on that when it reads three
    // numbers without a check. Unreadable data makes each of them 2139062143.
    bw.Parse = [](const RegValue& stored) {
        // Anything but 12 bytes is unreadable: every byte 0x7F.
        const bool valid = stored.Type == RegType::Binary && stored.Bytes.size() == 12;
        return RecordValue{"BW", RegType::Binary, valid ? stored.Bytes : std::string(12, '\x7f'),
                           0};
    };
    bw.Apply = [this](const RecordValue& value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(value.Bytes.data());
        Bandwidth.UL = GetLE32(bytes);
        Bandwidth.DL = GetLE32(bytes + 4);
        Bandwidth.Total = GetLE32(bytes + 8);
    };
    fields.push_back(std::move(bw));

    TxoRecordField lbc;
    lbc.Name = "LBC";
    // Unlike BW, the date is stored as the raw bytes of the double, in the machine's own order.
    lbc.Encode = [this] {
        char bytes[sizeof LastBandwidthCheck];
        std::memcpy(bytes, &LastBandwidthCheck, sizeof bytes);
        return RecordValue{"LBC", RegType::Binary, std::string(bytes, sizeof bytes), 0};
    };
    lbc.Parse = [](const RegValue& stored) {
        double value = 0;
        // Type and size are checked before the copy; anything else leaves 0, and Apply receives
        // exactly the bytes of one double.
        if (stored.Type == RegType::Binary && stored.Bytes.size() == sizeof value)
            std::memcpy(&value, stored.Bytes.data(), sizeof value);
        if (!std::isfinite(value))
            value = 0; // no date at all is unreadable
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof bytes);
        return RecordValue{"LBC", RegType::Binary, std::string(bytes, sizeof bytes), 0};
    };
    lbc.Apply = [this](const RecordValue& value) {
        std::memcpy(&LastBandwidthCheck, value.Bytes.data(), sizeof LastBandwidthCheck);
    };
    fields.push_back(std::move(lbc));

    // The last argument is taken when the record has no usable value, so a fresh record gives
    // AutoDetect on and a level of 20, whatever the constructor set.
    fields.push_back(record::IntBool("AutoDetect", AutoDetect, true));
    fields.push_back(record::Int32("MABR", PrioritizationLevel, 20));
    fields.push_back(record::IntBool("ICBN", BandwidthKnown, false));
    fields.push_back(record::IntBool("PIOEN", PrioritizationEnabled, false));
    fields.push_back(record::Int32("BTIN", TestInterval, 60));
}

void TxoCSystem::SaveChangedRecords() {
    SaveIfChanged();
    for (TxoNetNode* child : Children) {
        if (child->Kind == TxoNodeKind::Application)
            static_cast<TxoCApplication*>(child)->SaveIfChanged();
    }
}

bool TxoCSystem::ReloadRecords() {
    bool changed = Reload();
    ForgetUnusableBandwidth();
    for (TxoNetNode* child : Children) {
        if (child->Kind == TxoNodeKind::Application)
            changed = static_cast<TxoCApplication*>(child)->Reload() || changed;
    }
    return changed;
}

} // namespace vq
