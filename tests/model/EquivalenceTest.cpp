// The kept window sums, the socket index and the allowance answers give exactly what a full
// recomputation over the tree gives. A plain reference model that recomputes everything on
// every question runs beside the real tree over random traffic at exact instants.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>

#include "ModelFixture.h"

namespace vq::test {
namespace {

// Keeps the low 32 bits, so sums overflow the way a 32-bit counter does: 2147483648 becomes
// -2147483648. Going through an unsigned type keeps the step free of signed overflow.
int32_t Wrap(int64_t v) {
    return static_cast<int32_t>(static_cast<uint64_t>(v));
}

// Rounds in the current rounding mode, by default half to even (2.5 gives 2, 3.5 gives 4), then
// wraps to 32 bits rather than clamping.
int32_t Round32(long double v) {
    const long double r = std::nearbyintl(v);
    return Wrap(static_cast<int64_t>(r));
}

// Times are in days, 86400000 ms each. The cast drops the fraction, so an age of 1000.9 ms counts
// as 1000 and is still inside a window of 1000.
int64_t Ms(double a, double b) {
    return static_cast<int64_t>(std::fabs(a - b) * 86400000.0);
}

// The packet list as described: newest first, every count walks the list.
struct RefPackets {
    struct Entry {
        uint8_t dir;
        int32_t bytes;
        double time;
    };
    std::vector<Entry> entries;
    // Up to this time Get repeats ul and dl without a walk; 0 forces the next Get to recount.
    double validUntil = 0;
    int32_t window = 1000;
    int32_t ul = 0, dl = 0;

    // A new packet makes the kept sums stale, so validUntil is cleared. The oldest entries sit at
    // the back, so trimming stops at the first one young enough; the entry just added has age 0
    // and stays.
    void Add(uint8_t dir, int32_t bytes, double now) {
        validUntil = 0;
        entries.insert(entries.begin(), Entry{dir, bytes, now});
        while (!entries.empty() && Ms(now, entries.back().time) > window)
            entries.pop_back();
    }
    // The sums can't change before the oldest counted packet leaves the window. With a window of
    // 1000 and packets at 0 and 600 ms, the answer holds until 1000 ms; at about 1001 ms the first
    // one drops out of the recount.
    void Get(int32_t& u, int32_t& d, double now) {
        if (now <= validUntil) {
            u = ul;
            d = dl;
            return;
        }
        ul = dl = 0;
        const Entry* oldest = nullptr;
        for (const Entry& e : entries) {
            if (Ms(now, e.time) > window)
                break;
            // Only direction 0 is upload. Every other value, such as the 2 that Step sometimes
            // sends, counts as download.
            if (e.dir == 0)
                ul = Wrap(int64_t{ul} + e.bytes);
            else
                dl = Wrap(int64_t{dl} + e.bytes);
            oldest = &e;
        }
        // With nothing in the window validUntil keeps its past value, so the next Get walks the
        // list again.
        if (oldest)
            validUntil = oldest->time + window / 86400000.0;
        u = ul;
        d = dl;
    }
};

// One struct plays all four node kinds, and fields that belong to another kind keep their
// defaults. Children are owned by their parent; the parent pointer is only a way back up.
struct RefNode {
    TxoNodeKind kind = TxoNodeKind::Node;
    RefNode* parent = nullptr;
    std::vector<std::unique_ptr<RefNode>> children;
    int32_t window = 1000, dlLimit = 10240, ulLimit = 10240;
    bool limDL = false, limUL = false;
    int32_t ulW = 0, dlW = 0;
    // socket
    int32_t id = 0;
    bool excluded = false;
    RefPackets packets;
    // application
    int32_t ulShare = 0, dlShare = 0;
    // system
    bool prio = false, known = false;
    TBandwidth bw;
    // The reserves are 64 bits wide and do not wrap, unlike the window sums; only the allowance
    // worked out from them is cut to 32 bits.
    int64_t ulReserve = 0, dlReserve = 0;

    // Sums flow upwards: a socket asks its packets, every other node first refreshes its children
    // and then adds them up. Each call therefore visits the whole subtree.
    void UpdateWindowBytes(double now) {
        if (kind == TxoNodeKind::Socket) {
            packets.Get(ulW, dlW, now);
            return;
        }
        ulW = dlW = 0;
        ulReserve = dlReserve = 0;
        for (auto& c : children) {
            c->UpdateWindowBytes(now);
            ulW = Wrap(int64_t{ulW} + c->ulW);
            dlW = Wrap(int64_t{dlW} + c->dlW);
            // Each application reserves its share, or what it really moved if that is more: a
            // share of 3000 reserves 3000 after 1200 bytes and 4500 after 4500 bytes.
            if (kind == TxoNodeKind::System && prio && known) {
                dlReserve += std::max(c->dlShare, c->dlW);
                ulReserve += std::max(c->ulShare, c->ulW);
            }
        }
    }

    // Starts at a socket and climbs to the system, the tightest level deciding each direction. The
    // child argument tells the system which application is asking; the lower levels ignore it.
    TxoAllowance Allowance(RefNode* child, double now) {
        TxoAllowance a{};
        // An excluded socket answers before any recount and never asks its parents, so no limit
        // above it applies.
        if (kind == TxoNodeKind::Socket && excluded) {
            a = FilledAllowance(kAllowanceExcluded);
            return a;
        }
        if (kind == TxoNodeKind::System && prio && known) {
            UpdateWindowBytes(now);
            // Here a limit that is switched on caps the line's rate even when it is 0, whereas in
            // the branch below 0 means no limit.
            const int32_t u = limUL ? std::min(ulLimit, bw.UL) : bw.UL;
            const int32_t d = limDL ? std::min(dlLimit, bw.DL) : bw.DL;
            const long double s = static_cast<long double>(window) / 1000;
            a.Combined = Round32(bw.Total * s - static_cast<long double>(dlReserve + ulReserve));
            a.Upload = Round32(u * s - static_cast<long double>(ulReserve));
            a.Download = Round32(d * s - static_cast<long double>(dlReserve));
            // The reserve already holds the asking application's own share, so the unused part is
            // handed back: with a share of 3000 and 1200 used, 1800 is added. Combined gets
            // nothing back.
            if (child) {
                a.Upload =
                    Wrap(a.Upload + std::max<int64_t>(0, int64_t{child->ulShare} - child->ulW));
                a.Download =
                    Wrap(a.Download + std::max<int64_t>(0, int64_t{child->dlShare} - child->dlW));
            }
            return a;
        }
        UpdateWindowBytes(now);
        a = FilledAllowance(kAllowanceNoLimit);
        // This node's window only scales its limit, while the bytes were counted over each
        // socket's own window. A limit of 20000 over 500 ms with 6000 used leaves 4000; an
        // overdrawn window gives a negative number.
        const long double s = static_cast<long double>(window) / 1000;
        if (limUL && ulLimit != 0)
            a.Upload = Round32(ulLimit * s - ulW);
        if (limDL && dlLimit != 0)
            a.Download = Round32(dlLimit * s - dlW);
        if (parent) {
            // Only the three amounts are narrowed by the parent; Fill stays as this level set it.
            const TxoAllowance p = parent->Allowance(this, now);
            a.Combined = std::min(p.Combined, a.Combined);
            a.Upload = std::min(p.Upload, a.Upload);
            a.Download = std::min(p.Download, a.Download);
        }
        return a;
    }

    // Depth first in child order. Ids may repeat in the tree, and then the first socket in this
    // order is the answer.
    RefNode* Find(int32_t socketId) {
        for (auto& c : children) {
            if (c->kind == TxoNodeKind::Socket) {
                if (c->id == socketId)
                    return c.get();
            } else if (RefNode* found = c->Find(socketId)) {
                return found;
            }
        }
        return nullptr;
    }

    // Hands the node over to the caller. A caller that drops the result destroys the node and all
    // below it. The node must have a parent.
    std::unique_ptr<RefNode> Detach() {
        auto& siblings = parent->children;
        auto it = std::find_if(siblings.begin(), siblings.end(),
                               [this](const auto& p) { return p.get() == this; });
        std::unique_ptr<RefNode> self = std::move(*it);
        siblings.erase(it);
        parent = nullptr;
        return self;
    }
};

// Each Step makes one random change to both trees, and Compare then asks both the same questions.
// The maps pair their nodes, so every node added, moved or removed must be handled on both sides.
class EquivalenceTest : public ModelTest, public ::testing::WithParamInterface<unsigned> {
public:
    void SetUp() override {
        // The seed drives every choice, including which sockets Compare samples, so an extra draw
        // anywhere changes all the steps after it.
        rng.seed(GetParam());
        ref.kind = TxoNodeKind::System;
        ref.prio = System().PrioritizationEnabled;
        ref.known = System().BandwidthKnown;
        ref.bw = System().Bandwidth;
        Pair(&System(), &ref);
    }

    void Pair(TxoNetNode* fast, RefNode* r) {
        toRef[fast] = r;
        toFast[r] = fast;
    }
    // Must run before the reference nodes are destroyed, since it walks them. The real nodes may
    // already be deleted: their pointers serve as keys only.
    void Forget(RefNode* r) {
        for (auto& c : r->children)
            Forget(c.get());
        // This lookup needs the toFast entry, so that one is erased last.
        toRef.erase(toFast[r]);
        toFast.erase(r);
    }

    // Gives 0 to n - 1, so n must be at least 1. Chance(30) is true for the draws 0 to 29.
    int Rand(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool Chance(int percent) { return Rand(100) < percent; }

    std::vector<RefNode*> OfKind(TxoNodeKind kind) {
        std::vector<RefNode*> out;
        std::function<void(RefNode*)> walk = [&](RefNode* n) {
            if (n->kind == kind)
                out.push_back(n);
            for (auto& c : n->children)
                walk(c.get());
        };
        walk(&ref);
        return out;
    }
    // Returns null when the tree has no node of this kind, which the callers in Step check for
    // wherever that can happen.
    RefNode* Any(TxoNodeKind kind) {
        auto nodes = OfKind(kind);
        return nodes.empty() ? nullptr
                             : nodes[static_cast<size_t>(Rand(static_cast<int>(nodes.size())))];
    }

    RefNode* AddChild(RefNode* parent, TxoNodeKind kind, TxoNetNode* fast) {
        auto node = std::make_unique<RefNode>();
        node->kind = kind;
        node->parent = parent;
        // Taken before the move empties the owner. The pointer stays good while the children
        // vector grows, because the node itself is on the heap.
        RefNode* r = node.get();
        parent->children.push_back(std::move(node));
        Pair(fast, r);
        return r;
    }

    void Step() {
        const double now = Clock::Now();
        const int op = Rand(16);
        ops.push_back(op);
        switch (op) {
        case 0: { // time passes, sometimes to just around the window's edge
            static const int steps[] = {0, 1, 5, 100, 299, 300, 500, 999, 1000, 1001, 1002, 2500};
            Clock::Advance(Chance(50) ? steps[Rand(12)] : Rand(400));
            break;
        }
        case 1:
            if (OfKind(TxoNodeKind::Application).size() < 6) {
                auto* app =
                    new TxoCApplication(&System(), "/bin/app" + std::to_string(nextApp++), &link);
                AddChild(&ref, TxoNodeKind::Application, app);
            }
            break;
        case 2:
            if (RefNode* app = Any(TxoNodeKind::Application);
                app && OfKind(TxoNodeKind::Instance).size() < 14)
                AddChild(app, TxoNodeKind::Instance, new TxoCInstance(toFast[app], &link));
            break;
        case 3:
        case 4:
            if (RefNode* inst = Any(TxoNodeKind::Instance);
                inst && OfKind(TxoNodeKind::Socket).size() < 40) {
                auto* s = new TxoCSocket(toFast[inst], &link);
                // There are 30 ids for up to 40 sockets, so duplicates are common, and FindSocket
                // has to pick the same one as the reference.
                const int32_t id = Rand(30);
                s->SetSocketId(id);
                AddChild(inst, TxoNodeKind::Socket, s)->id = id;
            }
            break;
        case 5:
            if (RefNode* s = Any(TxoNodeKind::Socket); s && Chance(50)) {
                // The real node goes first, then the pairing, then the reference node, which is
                // freed because the result of Detach is dropped.
                delete toFast[s];
                Forget(s);
                s->Detach();
            }
            break;
        case 6:
            if (RefNode* inst = Any(TxoNodeKind::Instance); inst && Chance(20)) {
                delete toFast[inst];
                Forget(inst);
                inst->Detach();
            }
            break;
        case 7:
        case 8:
        case 9: // traffic, now and then far more than fits 32 bits in a window
            if (RefNode* s = Any(TxoNodeKind::Socket)) {
                const uint8_t dir = static_cast<uint8_t>(Chance(10) ? 2 : Rand(2));
                // 0x90000000 is -1879048192 as a signed 32-bit number, and two of them in one
                // window wrap to 536870912.
                const uint32_t bytes = Chance(3) ? 0x90000000u + static_cast<uint32_t>(Rand(1000))
                                                 : static_cast<uint32_t>(Rand(6000));
                auto* fs = static_cast<TxoCSocket*>(toFast[s]);
                fs->AddTraffic(Traffic(dir, bytes));
                // The real socket is given the traffic either way; an excluded one is expected not
                // to count it, so the reference leaves it out.
                if (!s->excluded)
                    s->packets.Add(dir, static_cast<int32_t>(bytes), now);
            }
            break;
        case 10: // exclusions change and a connection report
            if (Chance(30)) {
                link.ClearExclusions();
                if (Chance(50))
                    link.AddExclusion(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), true);
                link.ExcludeLoopback = Chance(50);
            }
            if (RefNode* s = Any(TxoNodeKind::Socket)) {
                static const uint32_t addresses[] = {Ip(127, 0, 0, 1), Ip(10, 1, 2, 3),
                                                     Ip(8, 8, 8, 8)};
                auto* fs = static_cast<TxoCSocket*>(toFast[s]);
                fs->SetAddress(Addr(addresses[Rand(3)]));
                // The flag is copied from the real socket and then checked against the link. Other
                // sockets keep the flag from their own last report, even though the exclusions
                // have changed.
                s->excluded = fs->Excluded;
                EXPECT_EQ(s->excluded, link.IsExcluded(fs->RemoteAddress.Address));
            }
            break;
        case 11: { // limits anywhere
            static const TxoNodeKind kinds[] = {TxoNodeKind::System, TxoNodeKind::Application,
                                                TxoNodeKind::Instance, TxoNodeKind::Socket};
            if (RefNode* n = Any(kinds[Rand(4)])) {
                TxoNetNode* f = toFast[n];
                // Plain assignments with no recount call after them: the next answer must already
                // follow the new limits.
                f->LimUL = n->limUL = Chance(50);
                f->LimDL = n->limDL = Chance(50);
                f->ULLimit = n->ulLimit = Chance(10) ? 0 : Rand(20000);
                f->DLLimit = n->dlLimit = Rand(20000);
            }
            break;
        }
        case 12: { // prioritisation on and off, bandwidth, shares
            TxoCSystem& s = System();
            s.PrioritizationEnabled = ref.prio = Chance(60);
            s.BandwidthKnown = ref.known = Chance(80);
            s.Bandwidth = ref.bw =
                TBandwidth{Rand(80000), Rand(80000), Chance(50) ? 2147483647 : Rand(150000)};
            for (RefNode* a : OfKind(TxoNodeKind::Application)) {
                auto* fa = static_cast<TxoCApplication*>(toFast[a]);
                fa->ULShare = a->ulShare = Rand(5000);
                fa->DLShare = a->dlShare = Rand(5000);
            }
            break;
        }
        case 13: // an instance moves to another application
            if (RefNode* inst = Any(TxoNodeKind::Instance); inst && Chance(30)) {
                // Never null here, since an instance exists only below an application and
                // applications are never removed.
                RefNode* app = Any(TxoNodeKind::Application);
                toFast[inst]->SetParent(toFast[app]);
                // A move to the same parent must leave the child order alone, while a real move
                // puts the instance last. That order decides which of two sockets with the same id
                // is found.
                if (inst->parent != app) {
                    auto owned = inst->Detach();
                    owned->parent = app;
                    app->children.push_back(std::move(owned));
                }
            }
            break;
        case 14: // a socket gets another id
            if (RefNode* s = Any(TxoNodeKind::Socket); s && Chance(30)) {
                s->id = Rand(30);
                static_cast<TxoCSocket*>(toFast[s])->SetSocketId(s->id);
            }
            break;
        case 15: // another window length
            if (RefNode* n = Any(Chance(50) ? TxoNodeKind::Socket : TxoNodeKind::Instance);
                n && Chance(20)) {
                static const int32_t windows[] = {500, 1000, 1000, 2000};
                const int32_t w = windows[Rand(4)];
                toFast[n]->SetWindow(w);
                n->window = w;
                // A socket's window also governs its packet list. Sums already kept stand until
                // their old validUntil or the next packet, and a longer window does not bring back
                // packets that Add has dropped.
                if (n->kind == TxoNodeKind::Socket)
                    n->packets.window = w;
            }
            break;
        }
    }

    void Compare(bool everything) {
        const double now = Clock::Now();
        auto sockets = OfKind(TxoNodeKind::Socket);
        // Asking costs a full recount in the reference, so an ordinary step checks four random
        // sockets.
        if (!everything && sockets.size() > 4) {
            std::shuffle(sockets.begin(), sockets.end(), rng);
            sockets.resize(4);
        }
        for (RefNode* s : sockets) {
            const TxoAllowance want = s->Allowance(nullptr, now);
            const TxoAllowance got = Allowance(toFast[s]);
            ASSERT_EQ(got.Upload, want.Upload) << "step " << step;
            ASSERT_EQ(got.Download, want.Download) << "step " << step << " ops " << Recent();
            ASSERT_EQ(got.Combined, want.Combined) << "step " << step;
            ASSERT_EQ(got.Fill, want.Fill) << "step " << step;
        }
        // A quick round asks for ids 0, 7, 14, 21 and 28, a full one for all 30.
        for (int32_t id = 0; id < 30; id += everything ? 1 : 7) {
            RefNode* want = ref.Find(id);
            ASSERT_EQ(System().FindSocket(id), want ? toFast[want] : nullptr)
                << "id " << id << " step " << step;
            // A search from an application must see only its own subtree, even when another
            // application has a socket with the same id.
            if (RefNode* app = Any(TxoNodeKind::Application)) {
                RefNode* below = app->Find(id);
                ASSERT_EQ(toFast[app]->FindSocket(id), below ? toFast[below] : nullptr);
            }
        }
        if (everything) {
            // The window and reserve fields are current only after an update, so both trees are
            // brought to the same instant before they are compared.
            ref.UpdateWindowBytes(now);
            System().UpdateWindowBytes();
            ASSERT_EQ(System().ULWindowBytes, ref.ulW);
            ASSERT_EQ(System().DLWindowBytes, ref.dlW);
            ASSERT_EQ(System().ULReserve, ref.ulReserve);
            ASSERT_EQ(System().DLReserve, ref.dlReserve);
            for (auto& [r, f] : toFast) {
                if (r->kind == TxoNodeKind::Application || r->kind == TxoNodeKind::Instance) {
                    ASSERT_EQ(f->ULWindowBytes, r->ulW) << "step " << step;
                }
            }
        }
    }

    std::mt19937 rng;
    RefNode ref;
    std::unordered_map<TxoNetNode*, RefNode*> toRef;
    std::unordered_map<RefNode*, TxoNetNode*> toFast;
    int nextApp = 0;
    int step = 0;
    std::vector<int> ops;
    // The case numbers of the last 25 steps, oldest first, to show in a failure what led up to it.
    std::string Recent() const {
        std::string text;
        for (size_t i = ops.size() > 25 ? ops.size() - 25 : 0; i < ops.size(); ++i)
            text += std::to_string(ops[i]) + ' ';
        return text;
    }
};

TEST_P(EquivalenceTest, KeptSumsAnswerLikeAFullRecount) {
    // The full comparison runs at steps 0, 97, 194 and so on up to 3977, and once more after the
    // last step.
    for (step = 0; step < 4000; ++step) {
        Step();
        Compare(step % 97 == 0);
        // A failed ASSERT inside Compare only leaves Compare, so the loop has to stop itself;
        // otherwise trees that already differ would go on failing.
        if (HasFatalFailure())
            return;
    }
    Compare(true);
}

// The end of the range is exclusive: the seeds are 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, EquivalenceTest, ::testing::Range(1u, 9u));

} // namespace
} // namespace vq::test
