// The service's small parts, as tables: where the cgroup v2 hierarchy is mounted, the
// attach point inside it, /proc/<pid>/stat, the framing and records of packets, zones.

#include "kpath/service/Cgroup.h"
#include "kpath/service/Host.h"
#include "kpath/service/Packets.h"
#include "kpath/service/Zones.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace vq::kpath::test {
namespace {

TEST(Cgroup, TheHierarchyIsFoundWhereverItIsMounted) {
    const std::string v1 = "30 25 0:26 / /sys/fs/cgroup/memory rw shared:12 - cgroup cgroup "
                           "rw,memory\n";
    struct Case {
        const char* what;
        std::string mountinfo;
        std::string found;
    };
    const Case cases[] = {
        {"pure v2", "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup"},
        {"hybrid", v1 + "31 25 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"no optional fields",
         "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"a blank in the path", "40 1 0:50 / /mnt/my\\040cg rw - cgroup2 none rw\n", "/mnt/my cg"},
        {"the root wins over a sub-folder mounted first",
         "40 1 0:50 /sub /srv/sub rw - cgroup2 none rw\n"
         "41 1 0:50 / /srv/all rw - cgroup2 none rw\n",
         "/srv/all"},
        {"v1 only", v1, ""},
        {"a file system named like it", "50 1 0:60 / /x rw - tmpfs cgroup2 rw\n", ""},
        {"truncated lines", "29 23 0:26 / /sys/fs/cgroup rw\n29 23\n-\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindCgroup2(c.mountinfo), c.found) << c.what;
}

TEST(Cgroup, TheAttachPointMustLieInsideTheHierarchy) {
    char pattern[] = "/tmp/vq-kpath-cg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    const std::string hierarchy = base + "/cg";
    std::filesystem::create_directories(hierarchy + "/test/inner");
    std::filesystem::create_directories(base + "/cgx");
    std::filesystem::create_directory_symlink(base, hierarchy + "/test/escape");
    std::filesystem::create_directory_symlink(hierarchy + "/test/inner", base + "/link");
    struct Case {
        std::string requested;
        std::string attached; // empty: refused
    };
    const Case cases[] = {
        {"", hierarchy},
        {hierarchy + "/test", hierarchy + "/test"},
        {hierarchy + "/test/inner/", hierarchy + "/test/inner"},
        {base + "/link", hierarchy + "/test/inner"}, // a link from outside into it
        {hierarchy + "/test/escape", ""},            // a link from inside out of it
        {hierarchy + "/../cgx", ""},                 // a sibling that shares the prefix
        {hierarchy + "/test/../..", ""},
        {hierarchy + "/missing", ""},
        {"/tmp", ""},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(AttachPoint(hierarchy, c.requested, error), c.attached) << c.requested;
        EXPECT_EQ(error.empty(), !c.attached.empty()) << c.requested << ": " << error;
    }
    // Named to the controllers as /proc/<pid>/cgroup names it.
    EXPECT_EQ(CgroupName(hierarchy, hierarchy), "/");
    EXPECT_EQ(CgroupName(hierarchy, hierarchy + "/test/inner"), "/test/inner");
    EXPECT_EQ(CgroupName(base + "/link/..", hierarchy + "/test/inner"), "/inner");
    EXPECT_EQ(CgroupName(hierarchy, base + "/cgx"), "/") << "a sibling sharing the prefix";
    std::filesystem::remove_all(base);
}

TEST(ProcStat, ParentAndStartTimeAreCountedFromTheNamesEnd) {
    struct Case {
        std::string text;
        bool ok;
        int32_t parent;
        uint64_t start;
    };
    const std::string tail = " 0 0 0 0 0 0 0 0 20 0 1 0 123456 1000 50";
    const Case cases[] = {
        {"42 (curl) S 7 42 42 0 -1 4194304" + tail, true, 7, 123456},
        {"42 (a) b) (c) S 9 42 42 0 -1 4194304" + tail, true, 9, 123456},
        {"42 (curl) S 7 42 42", false, 0, 0},
        {"42 curl S 7 42 42 0 -1 4194304" + tail, false, 0, 0},
        {"42 (curl) S x 42 42 0 -1 4194304" + tail, false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t parent = 0;
        uint64_t start = 0;
        EXPECT_EQ(ParseStat(c.text, parent, start), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parent, c.parent);
            EXPECT_EQ(start, c.start);
        }
    }
}

TEST(ProcStat, TheServiceReadsItsOwnProcess) {
    ProcHost host;
    const ProcessDetails d = host.Process(getpid());
    ASSERT_TRUE(d.Exists);
    EXPECT_EQ(d.Uid, getuid());
    EXPECT_EQ(d.Parent, getppid());
    EXPECT_GT(d.StartTime, 0u);
    FileId exe;
    ASSERT_TRUE(host.FileOf(d.Path, exe)) << d.Path;
    EXPECT_EQ(exe, d.Program);
    EXPECT_FALSE(host.Process(-1).Exists);
    EXPECT_FALSE(host.FileOf("relative/path", exe));
    EXPECT_FALSE(host.FileOf("/proc", exe)) << "a folder is no program";
}

std::vector<uint8_t> Bytes(uint32_t type, uint32_t count, size_t body) {
    std::vector<uint8_t> b(sizeof(kp::Header) + body, 0);
    const kp::Header h{type, count};
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

TEST(Packets, OnlyExactlyFramedPacketsOfAControllersTypesPass) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    const Case cases[] = {
        {"a Hello", Bytes(kp::KP_HELLO, 1, sizeof(kp::Hello)), true},
        {"two Verdicts", Bytes(kp::KP_VERDICT, 2, 2 * sizeof(kp::Verdict)), true},
        {"an empty network list", Bytes(kp::KP_NETWORKS, 0, 0), true},
        {"three rates", Bytes(kp::KP_RATES, 3, 3 * sizeof(kp::Rate)), true},
        {"a group rate", Bytes(kp::KP_GROUPS, 1, sizeof(kp::GroupRate)), true},
        {"a rate short", Bytes(kp::KP_RATES, 2, sizeof(kp::Rate) + 8), false},
        {"a service's cgroup", Bytes(kp::KP_CGROUP, 1, sizeof(kp::Cgroup)), false},
        {"as many policies as fit", Bytes(kp::KP_POLICY, 15, 15 * sizeof(kp::Policy)), true},
        {"a record short", Bytes(kp::KP_VERDICT, 2, sizeof(kp::Verdict)), false},
        {"a byte over", Bytes(kp::KP_HELLO, 1, sizeof(kp::Hello) + 1), false},
        {"a count that wraps 32 bits", Bytes(kp::KP_POLICY, 0x80000000u, 0), false},
        {"a header alone", Bytes(kp::KP_SKIP, 1, 0), false},
        {"half a header", std::vector<uint8_t>(4, 1), false},
        {"nothing", {}, false},
        {"longer than a packet", Bytes(kp::KP_VERDICT, 4096, 4096 * sizeof(kp::Verdict)), false},
        {"a service's type", Bytes(kp::KP_WELCOME, 1, sizeof(kp::Welcome)), false},
        {"an unknown type", Bytes(77, 0, 0), false},
    };
    for (const Case& c : cases) {
        kp::Header h{};
        EXPECT_EQ(CheckFraming(c.bytes.data(), c.bytes.size(), h), c.ok) << c.what;
    }
}

TEST(Packets, RecordsOutOfRangeAreRefused) {
    kp::Policy good{};
    good.Decided = 1;
    good.Allowed = 1;
    good.Zones = 7;
    std::strcpy(good.Path, "/usr/bin/curl");
    auto policy = [&](auto change) {
        kp::Policy p = good;
        change(p);
        return CheckRecords(kp::Header{kp::KP_POLICY, 1}, reinterpret_cast<uint8_t*>(&p));
    };
    EXPECT_TRUE(policy([](kp::Policy&) {}));
    EXPECT_FALSE(policy([](kp::Policy& p) { std::memset(p.Path, 'a', sizeof p.Path); }))
        << "a path without its final zero";
    EXPECT_FALSE(policy([](kp::Policy& p) { std::strcpy(p.Path, "curl"); })) << "relative";
    EXPECT_FALSE(policy([](kp::Policy& p) { p.Path[0] = 0; })) << "empty";
    EXPECT_FALSE(policy([](kp::Policy& p) { p.Zones = 8; })) << "a zone that does not exist";
    EXPECT_FALSE(policy([](kp::Policy& p) { p.Allowed = 2; }));

    kp::Network net{};
    net.Address.Family = 6;
    net.PrefixLength = 64;
    auto network = [&](auto change) {
        kp::Network n = net;
        change(n);
        return CheckRecords(kp::Header{kp::KP_NETWORKS, 1}, reinterpret_cast<uint8_t*>(&n));
    };
    EXPECT_TRUE(network([](kp::Network&) {}));
    EXPECT_FALSE(network([](kp::Network& n) { n.Address.Family = 5; }));
    EXPECT_FALSE(network([](kp::Network& n) { n.PrefixLength = 129; }));
    EXPECT_FALSE(network([](kp::Network& n) {
        n.Address.Family = 4;
        n.PrefixLength = 33;
    }));
    EXPECT_FALSE(network([](kp::Network& n) { n.Zone = 3; }));

    const kp::Skip skip{1, -5, 0};
    EXPECT_FALSE(CheckRecords(kp::Header{kp::KP_SKIP, 1}, reinterpret_cast<const uint8_t*>(&skip)));
}

kp::Endpoint Address(const char* text) {
    kp::Endpoint e{};
    if (inet_pton(AF_INET, text, e.Address) == 1)
        e.Family = 4;
    else if (inet_pton(AF_INET6, text, e.Address) == 1)
        e.Family = 6;
    return e;
}

ZoneNetwork Net(const char* text, uint8_t prefix, uint8_t zone, bool excluded) {
    ZoneNetwork n;
    n.Address = Address(text);
    n.PrefixLength = prefix;
    n.Zone = zone;
    n.Excluded = excluded;
    return n;
}

TEST(Zones, ByTheControllersNetworksThenByTheAddressItself) {
    const std::vector<ZoneNetwork> networks = {
        Net("192.168.1.0", 24, kp::ZoneLocal, false),
        Net("10.1.0.0", 16, kp::ZoneLocal, true),
        Net("127.0.0.1", 32, kp::ZoneLoopback, true),
        Net("2001:db8:1::", 48, kp::ZoneLocal, false),
        Net("192.168.1.77", 32, kp::ZoneLoopback, false), // behind the /24: never reached
    };
    struct Case {
        const char* address;
        uint8_t zone;
        bool excluded;
    };
    const Case cases[] = {
        {"192.168.1.5", kp::ZoneLocal, false},
        {"192.168.1.77", kp::ZoneLocal, false}, // the first network decides
        {"192.168.2.5", kp::ZoneInternet, false},
        {"10.1.255.255", kp::ZoneLocal, true},
        {"10.2.0.1", kp::ZoneInternet, false},
        {"127.0.0.1", kp::ZoneLoopback, true},
        {"127.0.0.2", kp::ZoneInternet, false}, // only 127.0.0.1 itself is this computer
        {"::ffff:192.168.1.5", kp::ZoneLocal, false},
        {"::1", kp::ZoneLoopback, false},
        {"fe80::1", kp::ZoneLocal, false},
        {"fd12:3456::1", kp::ZoneLocal, false},
        {"2001:db8:1:2::1", kp::ZoneLocal, false},
        {"2001:db8:2::1", kp::ZoneInternet, false},
        {"8.8.8.8", kp::ZoneInternet, false},
    };
    for (const Case& c : cases) {
        const ZoneOfAddress z = ZoneOf(Address(c.address), networks);
        EXPECT_EQ(z.Zone, c.zone) << c.address;
        EXPECT_EQ(z.Excluded, c.excluded) << c.address;
    }
    EXPECT_EQ(ZoneOf(Address("::1"), {}).Zone, kp::ZoneLoopback);
}

} // namespace
} // namespace vq::kpath::test
