#include "CatalogEnv.h"
#include "platform/Catalog.h"
#include "platform/Paths.h"
#include "provider/LSPInstall.h"
#include "provider/ProtoStack.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vq {
namespace {

using test::CatalogEnv;
using test::ReadFile;
using test::WriteFile;

const Guid kOtherLayer{{0xa1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
const Guid kOtherChain{{0xa2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}};
constexpr const char* kOtherModule = "/opt/other/libother.so";

// Another product's catalog work, done the way such a product would: its own layered
// entries, then its chain over `below` (the chain elements under its layers), put first.
void InstallOtherChain(const CatalogLocation& where, int layers, std::vector<uint32_t> below,
                       const char* name = "Other Filter over TCP/IP") {
    std::vector<TCatalogEntry> layerEntries(layers);
    for (auto& e : layerEntries) {
        e.iProtocol = kIpprotoTcp;
        e.szProtocol = "Other layer";
    }
    ASSERT_EQ(CatalogInstallProvider(kOtherLayer, kOtherModule, layerEntries, where), 0);
    TProtoStack stack(where);
    TCatalogEntry chain;
    chain.iProtocol = kIpprotoTcp;
    chain.szProtocol = name;
    int n = 0;
    for (int i = 0; i < stack.Count(); ++i)
        if (stack.Get(i).ProviderId == kOtherLayer)
            chain.ProtocolChain.ChainEntries[n++] = stack.Get(i).dwCatalogEntryId;
    for (uint32_t id : below)
        chain.ProtocolChain.ChainEntries[n++] = id;
    chain.ProtocolChain.ChainLen = n;
    ASSERT_EQ(CatalogInstallProvider(kOtherChain, kOtherModule, {chain}, where), 0);
    stack.Refresh();
    ASSERT_TRUE(stack.Move(stack.IndexOfGuid(kOtherChain), 0));
}

uint32_t BaseId(const CatalogLocation& where) {
    TProtoStack stack(where);
    return stack.Get(stack.IndexOfGuid(BaseProviderGuid())).dwCatalogEntryId;
}

TCatalogEntry FirstTcp(const CatalogLocation& where) {
    TProtoStack stack(where);
    for (int i = 0; i < stack.Count(); ++i)
        if (stack.Get(i).iProtocol == kIpprotoTcp)
            return stack.Get(i);
    throw std::runtime_error("no TCP entry");
}

uint32_t LayeredId(const CatalogLocation& where) {
    TProtoStack stack(where);
    return stack.Get(stack.IndexOfGuid(LayeredGuid)).dwCatalogEntryId;
}

TEST(LSPInstall, OverABaseProviderMakesAChainOfTwoWithOurModule) {
    CatalogEnv env;
    const uint32_t base = BaseId(env.Where);
    EXPECT_FALSE(IsProviderInstalled(env.Where));
    InstallProviderEntries(env.Where);

    TProtoStack stack(env.Where);
    const TCatalogEntry layered = stack.Get(stack.IndexOfGuid(LayeredGuid));
    EXPECT_EQ(layered.ProtocolChain.ChainLen, 0);
    EXPECT_EQ(layered.dwProviderFlags, PFL_HIDDEN);
    EXPECT_EQ(layered.szProtocol, "VQ Manager");
    EXPECT_EQ(layered.iProtocol, kIpprotoTcp);

    const TCatalogEntry chain = FirstTcp(env.Where);
    EXPECT_EQ(chain.ProviderId, ChainGuid);
    ASSERT_EQ(chain.ProtocolChain.ChainLen, 2);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[0], layered.dwCatalogEntryId);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[1], base);
    EXPECT_EQ(chain.szProtocol, "VQ Managed TCP/IP");
    EXPECT_EQ(stack.Get(1).ProviderId, BaseProviderGuid()); // the base follows the chain

    std::string module;
    ASSERT_EQ(CatalogGetProviderPath(ChainGuid, module, env.Where), 0);
    EXPECT_EQ(module, ProviderPath());
    EXPECT_EQ(ReadFile(env.Where.PreloadList), ProviderPath() + "\n");
    EXPECT_TRUE(IsProviderInstalled(env.Where));
}

TEST(LSPInstall, OverAnotherProductsChainOfThreeGoesThirdWithTheirModule) {
    CatalogEnv env;
    const uint32_t base = BaseId(env.Where);
    InstallOtherChain(env.Where, 2, {base});
    const TCatalogEntry theirs = FirstTcp(env.Where);
    ASSERT_EQ(theirs.ProtocolChain.ChainLen, 3);

    InstallProviderEntries(env.Where);
    const TCatalogEntry chain = FirstTcp(env.Where);
    EXPECT_EQ(chain.ProviderId, ChainGuid);
    ASSERT_EQ(chain.ProtocolChain.ChainLen, 4);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[0], theirs.ProtocolChain.ChainEntries[0]);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[1], theirs.ProtocolChain.ChainEntries[1]);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[2], LayeredId(env.Where));
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[3], base);
    EXPECT_EQ(chain.szProtocol, "VQ Managed Other Filter over TCP/IP");
    std::string module;
    ASSERT_EQ(CatalogGetProviderPath(ChainGuid, module, env.Where), 0);
    EXPECT_EQ(module, kOtherModule);
    EXPECT_TRUE(IsProviderInstalled(env.Where));

    // Their chain follows ours; taking ours out gives them back their place and line.
    TProtoStack stack(env.Where);
    EXPECT_EQ(stack.IndexOfGuid(kOtherChain), stack.IndexOfGuid(ChainGuid) + 1);
    EXPECT_TRUE(RemoveProviderEntries(env.Where));
    EXPECT_EQ(FirstTcp(env.Where).ProviderId, kOtherChain);
    EXPECT_EQ(ReadFile(env.Where.PreloadList), std::string(kOtherModule) + "\n");
}

TEST(LSPInstall, ChainOfSevenFailsAfterTheLayeredEntryWasInstalled) {
    CatalogEnv env;
    InstallOtherChain(env.Where, 6, {BaseId(env.Where)});
    ASSERT_EQ(FirstTcp(env.Where).ProtocolChain.ChainLen, 7);
    try {
        InstallProviderEntries(env.Where);
        FAIL() << "installation over a chain of 7 went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many protocols in chain");
    }
    TProtoStack stack(env.Where);
    EXPECT_GE(stack.IndexOfGuid(LayeredGuid), 0);
    EXPECT_EQ(stack.IndexOfGuid(ChainGuid), -1);
    EXPECT_FALSE(IsProviderInstalled(env.Where));
    EXPECT_TRUE(RemoveProviderEntries(env.Where) == false); // only the layered entry was there
    EXPECT_EQ(TProtoStack(env.Where).IndexOfGuid(LayeredGuid), -1);
}

TEST(LSPInstall, AnotherProductLayeringOnTopKeepsUsInstalled) {
    CatalogEnv env;
    const uint32_t base = BaseId(env.Where);
    InstallProviderEntries(env.Where);
    InstallOtherChain(env.Where, 1, {LayeredId(env.Where), base});
    ASSERT_EQ(FirstTcp(env.Where).ProviderId, kOtherChain);
    EXPECT_TRUE(IsProviderInstalled(env.Where));
}

TEST(LSPInstall, AChainWithoutUsPutFirstMeansNotInstalledAndTheRepairRestoresBoth) {
    CatalogEnv env;
    InstallProviderEntries(env.Where);
    InstallOtherChain(env.Where, 1, {BaseId(env.Where)});
    EXPECT_FALSE(IsProviderInstalled(env.Where));

    RemoveProviderEntries(env.Where);
    InstallProviderEntries(env.Where);
    EXPECT_TRUE(IsProviderInstalled(env.Where));
    EXPECT_EQ(FirstTcp(env.Where).ProviderId, ChainGuid);
}

TEST(LSPInstall, OurPreloadLineRemovedMeansNotInstalledAndTheRepairRestoresIt) {
    CatalogEnv env;
    WriteFile(env.Where.PreloadList, "/usr/lib/libkeep.so\n");
    InstallProviderEntries(env.Where);
    ASSERT_EQ(ReadFile(env.Where.PreloadList), "/usr/lib/libkeep.so\n" + ProviderPath() + "\n");
    WriteFile(env.Where.PreloadList, "/usr/lib/libkeep.so\n");
    EXPECT_FALSE(IsProviderInstalled(env.Where));

    RemoveProviderEntries(env.Where);
    InstallProviderEntries(env.Where);
    EXPECT_TRUE(IsProviderInstalled(env.Where));
    EXPECT_EQ(ReadFile(env.Where.PreloadList), "/usr/lib/libkeep.so\n" + ProviderPath() + "\n");

    EXPECT_TRUE(RemoveProviderEntries(env.Where));
    EXPECT_EQ(ReadFile(env.Where.PreloadList), "/usr/lib/libkeep.so\n");
    EXPECT_FALSE(RemoveProviderEntries(env.Where)); // nothing left to remove: harmless
}

TEST(LSPInstall, InstallingOverOurOwnChainFailsSoCallersRemoveFirst) {
    CatalogEnv env;
    InstallProviderEntries(env.Where);
    try {
        InstallProviderEntries(env.Where);
        FAIL() << "a second installation went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not install protocol chain too long");
    }
    // With the layered entry gone, our old chain is the template and its id is taken.
    ASSERT_EQ(CatalogDeinstallProvider(LayeredGuid, env.Where), 0);
    try {
        InstallProviderEntries(env.Where);
        FAIL() << "a second chain went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not install chain 17");
    }
}

TEST(LSPInstall, LayeredEntryInFrontIsPassedOverAndTheChainTakesItsPlace) {
    CatalogEnv env;
    TCatalogEntry layer;
    layer.iProtocol = kIpprotoTcp;
    layer.szProtocol = "Stray layer";
    ASSERT_EQ(CatalogInstallProvider(kOtherLayer, kOtherModule, {layer}, env.Where), 0);
    TProtoStack stack(env.Where);
    ASSERT_TRUE(stack.Move(stack.IndexOfGuid(kOtherLayer), 0));

    InstallProviderEntries(env.Where);
    EXPECT_EQ(FirstTcp(env.Where).ProviderId, ChainGuid);
    EXPECT_EQ(FirstTcp(env.Where).ProtocolChain.ChainEntries[1], BaseId(env.Where));
    EXPECT_TRUE(IsProviderInstalled(env.Where));
}

TEST(LSPInstall, DamagedCatalogIsNotInstalledAndTheRepairSaysWhy) {
    CatalogEnv env;
    WriteFile(env.Where.Catalog, "garbage\n");
    EXPECT_FALSE(IsProviderInstalled(env.Where));
    EXPECT_FALSE(RemoveProviderEntries(env.Where));
    try {
        InstallProviderEntries(env.Where);
        FAIL() << "installation into a damaged catalog went through";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(env.Where.Catalog), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(env.Where.Catalog), "garbage\n");
}

TEST(ProtoStack, MoveThatCannotBeWrittenLeavesTheSnapshot) {
    CatalogEnv env;
    TCatalogEntry e;
    e.iProtocol = kIpprotoTcp;
    e.szProtocol = "x";
    ASSERT_EQ(CatalogInstallProvider(kOtherLayer, kOtherModule, {e}, env.Where), 0);
    TProtoStack stack(env.Where);
    // The catalog changes behind the snapshot: its order no longer names every entry.
    ASSERT_EQ(CatalogInstallProvider(kOtherChain, kOtherModule, {e}, env.Where), 0);
    EXPECT_FALSE(stack.Move(1, 0));
    EXPECT_EQ(stack.Count(), 2);
    EXPECT_EQ(stack.Get(1).ProviderId, kOtherLayer);
    EXPECT_FALSE(stack.Move(0, 5));
    EXPECT_THROW(stack.Get(2), std::out_of_range);
    EXPECT_EQ(stack.IndexOfGuid(ChainGuid), -1);
}

} // namespace
} // namespace vq
