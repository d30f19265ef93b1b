/*
 * Checks how stored settings become runtime state: the default permission record and its switch,
 * the list of network adapters, the exclusions made from that list, and the path of the colour
 * scheme file. The tests that use settings create a TempEnv first, write values, call the loader
 * and then look at the globals, the link or the returned path. The adapter tests hand
 * TxoAdapterList a chain built in memory, so their results do not depend on the interfaces of the
 * machine.
 */
#include "TestEnv.h"
#include "model/NetConBase.h"
#include "platform/AdapterList.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "shell/Settings.h"
#include "startup/StartupSettings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <vector>

namespace vq {
namespace {

using test::TempEnv;

// Flattens the record so that one comparison covers it. The order matches the byte order of the
// cases: {5, 0, 1} means Zones 5, Allowed 0, Incoming 1.
std::vector<uint8_t> Bytes(const TPerms& p) {
    return {p.Zones, p.Allowed, p.Incoming};
}

TEST(DefaultPermissions, DefPermsValuesGiveTheSwitchAndTheRecord) {
    // "Defact" lives in the same key as "DefPerms", so with the switch on the key opens.
    enum Value { Missing, Binary, Text };
    struct Case {
        const char* what;
        int defact;
        Value kind;
        std::vector<uint8_t> data;
        bool on;
        std::vector<uint8_t> record; // expected; the start value is 09 09 09
    };
    // Two outcomes must be told apart when the switch ends off: with Defact 1 and an unusable
    // value the record is still reset to 7, 1, 1, while with any other Defact tried here the
    // record is not touched.
    const std::vector<Case> cases = {
        {"3 bytes are taken as they are", 1, Binary, {5, 0, 1}, true, {5, 0, 1}},
        {"2 bytes give the factory record", 1, Binary, {5, 0}, true, {7, 1, 1}},
        {"4 bytes turn the switch off", 1, Binary, {5, 0, 1, 1}, false, {7, 1, 1}},
        {"a missing value gives the factory record", 1, Missing, {}, true, {7, 1, 1}},
        {"a text value turns the switch off", 1, Text, {}, false, {7, 1, 1}},
        {"switch off keeps the record", 0, Binary, {5, 0, 1}, false, {9, 9, 9}},
        {"Defact 2 is not on", 2, Binary, {5, 0, 1}, false, {9, 9, 9}},
    };
    for (const Case& c : cases) {
        TempEnv env;
        WriteSetting("Security", "Defact", c.defact);
        Registry reg;
        reg.OpenKey(std::string(kSettingsRoot) + "\\Security", true);
        // Missing matches neither branch, so no DefPerms value is written.
        if (c.kind == Binary)
            reg.WriteBinary("DefPerms", c.data.data(), static_cast<int>(c.data.size()));
        else if (c.kind == Text)
            reg.WriteString("DefPerms", "070101");
        // The start values differ from both the factory record and the stored bytes, so a record
        // left alone can be told from one that was written.
        ApplyDefaultPermissions = false;
        DefaultPermissions = TPerms{9, 9, 9};
        LoadDefaultPermissions();
        EXPECT_EQ(ApplyDefaultPermissions, c.on) << c.what;
        EXPECT_EQ(Bytes(DefaultPermissions), c.record) << c.what;
    }
}

// An interface chain as getifaddrs gives it.
struct FakeInterfaces {
    // Holds one node together with the storage its pointers refer to.
    struct Item {
        ifaddrs ifa{};
        sockaddr_in addr{};
        sockaddr_in mask{};
        std::string name;
    };
    // Held by pointer because the nodes point at each other and into themselves; items stored by
    // value would move when the vector grows and leave those pointers dangling.
    std::vector<std::unique_ptr<Item>> items;

    void Add(const char* name, const char* address, const char* mask, unsigned flags = IFF_UP) {
        auto item = std::make_unique<Item>();
        item->name = name;
        item->addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &item->addr.sin_addr);
        item->mask.sin_family = AF_INET;
        inet_pton(AF_INET, mask, &item->mask.sin_addr);
        // Taken after the name is assigned, since an assignment may move the string's buffer.
        item->ifa.ifa_name = item->name.data();
        item->ifa.ifa_flags = flags;
        item->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&item->addr);
        item->ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&item->mask);
        // Links the previous last node before the new one is pushed, while back() still means the
        // previous one. The new node's ifa_next stays null and ends the chain.
        if (!items.empty())
            items.back()->ifa.ifa_next = &item->ifa;
        items.push_back(std::move(item));
    }
    const ifaddrs* Chain() const { return items.empty() ? nullptr : &items.front()->ifa; }
};

// Gives the address in network byte order, the form in which the tests expect Address and Mask.
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(AdapterList, OneAdapterPerInterfaceWithItsAddressesInOrderAndNoLoopback) {
    FakeInterfaces fake;
    fake.Add("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
    fake.Add("eth0", "192.168.1.10", "255.255.255.0");
    fake.Add("wlan0", "10.0.0.5", "255.0.0.0");
    // The second eth0 entry comes after wlan0, so grouping only neighbouring entries would give
    // three adapters instead of two.
    fake.Add("eth0", "192.168.7.1", "255.255.255.252");
    const TxoAdapterList list(fake.Chain());
    ASSERT_EQ(list.AdapterCount(), 2);
    EXPECT_EQ(list.Adapters[0].AdapterName, "eth0");
    ASSERT_EQ(list.Adapters[0].Addresses.size(), 2u);
    EXPECT_EQ(list.Adapters[0].Addresses[0].IPText, "192.168.1.10");
    EXPECT_EQ(list.Adapters[0].Addresses[0].MaskText, "255.255.255.0");
    EXPECT_EQ(list.Adapters[0].Addresses[0].Address, Ip("192.168.1.10"));
    EXPECT_EQ(list.Adapters[0].Addresses[1].Mask, Ip("255.255.255.252"));
    EXPECT_EQ(list.Adapters[1].AdapterName, "wlan0");
    EXPECT_FALSE(list.Adapters[1].Description.empty());
    EXPECT_EQ(TxoAdapterList(nullptr).AdapterCount(), 0);
}

TEST(NetworkSettings, EveryAdapterAddressBecomesAnExclusionFromItsSetting) {
    TempEnv env;
    FakeInterfaces fake;
    fake.Add("eth0", "192.168.1.10", "255.255.255.0");
    fake.Add("eth1", "10.1.2.3", "255.255.0.0");
    const TxoAdapterList list(fake.Chain());
    TxoNetConBase link;
    link.AddExclusion(1, 1, true); // left from an earlier load: cleared first

    LoadNetworkSettings(link, list);
    ASSERT_EQ(link.Exclusions.size(), 2u);
    EXPECT_TRUE(link.Exclusions[0].Excluded);
    EXPECT_TRUE(link.ExcludeLoopback);

    // The setting is named by address and mask text joined with "&". Only eth0 gets one, so eth1
    // must keep the default, which is excluded.
    WriteSetting("network", "192.168.1.10&255.255.255.0", false);
    WriteSetting("network", "loopback_exclude", false);
    LoadNetworkSettings(link, list);
    ASSERT_EQ(link.Exclusions.size(), 2u);
    EXPECT_EQ(link.Exclusions[0].Address, Ip("192.168.1.10"));
    EXPECT_EQ(link.Exclusions[0].Mask, Ip("255.255.255.0"));
    EXPECT_FALSE(link.Exclusions[0].Excluded);
    EXPECT_EQ(link.Exclusions[1].Address, Ip("10.1.2.3"));
    EXPECT_TRUE(link.Exclusions[1].Excluded);
    EXPECT_FALSE(link.ExcludeLoopback);
    EXPECT_FALSE(link.IsExcluded(Ip("192.168.1.77")));
    EXPECT_TRUE(link.IsExcluded(Ip("10.1.200.1")));
}

TEST(ColorScheme, NamedSchemeLivesInTheConfigFolderAndNeverOutsideIt) {
    TempEnv env;
    EXPECT_EQ(ColorSchemeFile(), HomeFolder() + "config/default.ncs");
    WriteSetting("appearance", "mg_scheme", "Night");
    EXPECT_EQ(ColorSchemeFile(), HomeFolder() + "config/Night.ncs");
    // A name that would climb out of the folder must give the default file, not a shortened form
    // of the name.
    WriteSetting("appearance", "mg_scheme", "../../etc/shadow");
    EXPECT_EQ(ColorSchemeFile(), HomeFolder() + "config/default.ncs");
}

} // namespace
} // namespace vq
