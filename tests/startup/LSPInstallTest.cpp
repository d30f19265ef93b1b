#include "CatalogEnv.h"
#include "platform/Catalog.h"
#include "platform/Paths.h"
#include "provider/LSPInstall.h"
#include "provider/ProtoStack.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

using test::CatalogEnv;
using test::ReadFile;
using test::WriteFile;

// The other product's layers share the first Guid and its chain has the second, so IndexOfGuid can
// tell its chain from its layers and both from our entries.
const Guid kOtherLayer{{0xa1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
const Guid kOtherChain{{0xa2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}};

// Another product's catalog work, done the way such a product would: its own layered
// entries, then its chain over `below` (the chain elements under its layers), put first.
void InstallOtherChain(const CatalogLocation& where, const std::string& module, int layers,
                       std::vector<uint32_t> below, const char* name = "Other Filter over TCP/IP") {
    std::vector<TCatalogEntry> layerEntries(layers);
    for (auto& e : layerEntries) {
        e.iProtocol = kIpprotoTcp;
        e.szProtocol = "Other layer";
    }
    ASSERT_EQ(CatalogInstallProvider(kOtherLayer, module, layerEntries, where), 0);
    // The layers have to be in the catalog before the chain is built: their entry ids are read
    // back from this snapshot, and the chain is a list of such ids.
    TProtoStack stack(where);
    TCatalogEntry chain;
    chain.iProtocol = kIpprotoTcp;
    chain.szProtocol = name;
    int n = 0;
    // Layers are taken in catalog order and `n` runs on into the next loop. With two layers and
    // `below` = {base} the chain becomes [layer, layer, base] and ChainLen is 3.
    for (int i = 0; i < stack.Count(); ++i)
        if (stack.Get(i).ProviderId == kOtherLayer)
            chain.ProtocolChain.ChainEntries[n++] = stack.Get(i).dwCatalogEntryId;
    for (uint32_t id : below)
        chain.ProtocolChain.ChainEntries[n++] = id;
    chain.ProtocolChain.ChainLen = n;
    ASSERT_EQ(CatalogInstallProvider(kOtherChain, module, {chain}, where), 0);
    // The snapshot was taken before the chain went in. Without the refresh IndexOfGuid would not
    // find the chain that is to be moved to the front.
    stack.Refresh();
    ASSERT_TRUE(stack.Move(stack.IndexOfGuid(kOtherChain), 0));
}

// Tests that compare chain elements with the base read its id here; the id stays the same when
// entries are moved or added, while its index does not.
uint32_t BaseId(const CatalogLocation& where) {
    TProtoStack stack(where);
    return stack.Get(stack.IndexOfGuid(BaseProviderGuid())).dwCatalogEntryId;
}

// Looks at the protocol only, so a layered entry counts as much as a chain. A test that expects
// ChainGuid from it therefore also proves that no other TCP entry stands before our chain. The
// entry is returned by value and outlives the local snapshot.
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

class LSPInstall : public ::testing::Test {
protected:
    CatalogEnv env;
    // Initialised from `env`, so it has to stay declared after it.
    const std::string otherModule = env.Module("libother.so");
};

// The plain case: the template is the base provider itself, so the new chain is [our layered
// entry, base]. Our entry is the first element, which is why the chain is registered with our own
// module.
TEST_F(LSPInstall, OverABaseProviderMakesAChainOfTwoWithOurModule) {
    const uint32_t base = BaseId(env.Where);
    EXPECT_FALSE(IsProviderInstalled(env.Where));
    InstallProviderEntries(env.Where);

    // Taken after the installation on purpose; an earlier snapshot would know neither of the two
    // entries.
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

// Their chain [L1, L2, base] becomes [L1, L2, ours, base]: our entry goes directly above the base
// and their layers keep their order. As the first element is still theirs, the chain is registered
// with their module, not ours.
TEST_F(LSPInstall, OverAnotherProductsChainOfThreeGoesThirdWithTheirModule) {
    const uint32_t base = BaseId(env.Where);
    InstallOtherChain(env.Where, otherModule, 2, {base});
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
    // The name is our prefix put before the name of the chain that served as template.
    EXPECT_EQ(chain.szProtocol, "VQ Managed Other Filter over TCP/IP");
    std::string module;
    ASSERT_EQ(CatalogGetProviderPath(ChainGuid, module, env.Where), 0);
    EXPECT_EQ(module, otherModule);
    EXPECT_TRUE(IsProviderInstalled(env.Where));

    // Their chain follows ours; taking ours out gives them back their place and line.
    TProtoStack stack(env.Where);
    // The index is compared before the removal, while the snapshot still matches the catalog.
    EXPECT_EQ(stack.IndexOfGuid(kOtherChain), stack.IndexOfGuid(ChainGuid) + 1);
    EXPECT_TRUE(RemoveProviderEntries(env.Where));
    EXPECT_EQ(FirstTcp(env.Where).ProviderId, kOtherChain);
    EXPECT_EQ(ReadFile(env.Where.PreloadList), std::string(otherModule) + "\n");
}

// Six layers and the base make seven elements, so ours would be the eighth. The layered entry is
// installed before the length is checked, and the failure does not take it back: the catalog then
// holds half an installation, which has to count as not installed and still be removable.
TEST_F(LSPInstall, ChainOfSevenFailsAfterTheLayeredEntryWasInstalled) {
    InstallOtherChain(env.Where, otherModule, 6, {BaseId(env.Where)});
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
    // The result tells whether a chain of ours was taken out, not whether anything changed: it is
    // false here although the layered entry does disappear.
    EXPECT_TRUE(RemoveProviderEntries(env.Where) == false); // only the layered entry was there
    EXPECT_EQ(TProtoStack(env.Where).IndexOfGuid(LayeredGuid), -1);
}

// Their chain is [their layer, ours, base] and stands first. Being installed means that our
// layered entry is an element of the chain in front, not that the chain in front has ChainGuid.
TEST_F(LSPInstall, AnotherProductLayeringOnTopKeepsUsInstalled) {
    const uint32_t base = BaseId(env.Where);
    InstallProviderEntries(env.Where);
    InstallOtherChain(env.Where, otherModule, 1, {LayeredId(env.Where), base});
    ASSERT_EQ(FirstTcp(env.Where).ProviderId, kOtherChain);
    EXPECT_TRUE(IsProviderInstalled(env.Where));
}

// Here the front chain is [their layer, base]. Both of our entries are still in the catalog, but
// the chain in force passes us by, so their presence alone is not enough.
TEST_F(LSPInstall, AChainWithoutUsPutFirstMeansNotInstalledAndTheRepairRestoresBoth) {
    InstallProviderEntries(env.Where);
    InstallOtherChain(env.Where, otherModule, 1, {BaseId(env.Where)});
    EXPECT_FALSE(IsProviderInstalled(env.Where));

    // Removing first is required: an installation on top of entries that are still there throws.
    RemoveProviderEntries(env.Where);
    InstallProviderEntries(env.Where);
    EXPECT_TRUE(IsProviderInstalled(env.Where));
    EXPECT_EQ(FirstTcp(env.Where).ProviderId, ChainGuid);
}

// The catalog stays intact throughout and only the preload list loses our line, so
// IsProviderInstalled has to check both. The foreign line stands first and must survive
// installing, repairing and removing unchanged.
TEST_F(LSPInstall, OurPreloadLineRemovedMeansNotInstalledAndTheRepairRestoresIt) {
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

// Install then removal gives the preload list back as it was: byte for byte, with its mode
// and owner, or not at all when it did not exist before. Both ways out are tried: the
// catalog taking its own line back, and uninstall's search by file name.
TEST(LSPInstallPreload, RemovalGivesTheListBackAsItWas) {
    const struct {
        const char* what;
        std::optional<std::string> before; // none: no list before install
        mode_t mode;
        bool othersOwn; // owned by another user (as root only)
    } cases[] = {
        {"ours only, no list before", std::nullopt, 0644, false},
        {"an empty list", "", 0644, false},
        {"others' lines", "/usr/lib/liba.so\n# note\n  /usr/lib/libb.so  \n", 0644, false},
        {"no final line break", "/usr/lib/liba.so\n/usr/lib/libb.so", 0644, false},
        {"mode 0640 of another owner", "/usr/lib/liba.so", 0640, true},
    };
    for (const bool byFileName : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byFileName ? ", by file name" : ", by catalog"));
            CatalogEnv env;
            const std::string& list = env.Where.PreloadList;
            struct stat was {};
            if (c.before) {
                WriteFile(list, *c.before);
                ASSERT_EQ(chmod(list.c_str(), c.mode), 0);
                if (c.othersOwn && geteuid() == 0) {
                    ASSERT_EQ(chown(list.c_str(), 65534, 65534), 0);
                }
                ASSERT_EQ(stat(list.c_str(), &was), 0);
            }
            InstallProviderEntries(env.Where);
            const std::string before = c.before.value_or("");
            const std::string sep = before.empty() || before.back() == '\n' ? "" : "\n";
            const std::string end = before.empty() || before.back() == '\n' ? "\n" : "";
            ASSERT_EQ(ReadFile(list), before + sep + ProviderPath() + end);
            // The package's prerm reads this note of the catalog to know the list is ours.
            const std::string note = "\npreload\t" + ProviderPath() + "\tcreated\n";
            EXPECT_EQ(ReadFile(env.Where.Catalog).find(note) != std::string::npos, !c.before);

            if (byFileName) {
                EXPECT_EQ(RemoveProviderPreload(env.Where),
                          std::vector<std::string>{ProviderPath()});
            } else {
                EXPECT_TRUE(RemoveProviderEntries(env.Where));
            }
            struct stat now {};
            if (!c.before) {
                EXPECT_NE(stat(list.c_str(), &now), 0) << "the list we made is left behind";
                continue;
            }
            ASSERT_EQ(stat(list.c_str(), &now), 0);
            EXPECT_EQ(ReadFile(list), *c.before);
            EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777);
            EXPECT_EQ(now.st_uid, was.st_uid);
            EXPECT_EQ(now.st_gid, was.st_gid);
        }
    }
}

// A catalog that can not say it made the list leaves an empty list rather than guess.
TEST(LSPInstallPreload, DamagedCatalogLeavesTheListItCanNotVouchFor) {
    CatalogEnv env;
    InstallProviderEntries(env.Where);
    WriteFile(env.Where.Catalog, "damaged\n");
    EXPECT_EQ(RemoveProviderPreload(env.Where), std::vector<std::string>{ProviderPath()});
    EXPECT_TRUE(test::FileExists(env.Where.PreloadList));
    EXPECT_EQ(ReadFile(env.Where.PreloadList), "");
}

// The two attempts fail at different points, which the exact messages tell apart: first because
// our layered entry is already in the catalog, then at the installation of the chain itself.
TEST_F(LSPInstall, InstallingOverOurOwnChainFailsSoCallersRemoveFirst) {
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

// The stray layer is a TCP entry in front, but no usable template. The base behind it is used
// instead, giving [ours, base] without the stray layer, and the new chain still has to land ahead
// of that layer.
TEST_F(LSPInstall, LayeredEntryInFrontIsPassedOverAndTheChainTakesItsPlace) {
    TCatalogEntry layer;
    layer.iProtocol = kIpprotoTcp;
    layer.szProtocol = "Stray layer";
    ASSERT_EQ(CatalogInstallProvider(kOtherLayer, otherModule, {layer}, env.Where), 0);
    TProtoStack stack(env.Where);
    ASSERT_TRUE(stack.Move(stack.IndexOfGuid(kOtherLayer), 0));

    InstallProviderEntries(env.Where);
    EXPECT_EQ(FirstTcp(env.Where).ProviderId, ChainGuid);
    EXPECT_EQ(FirstTcp(env.Where).ProtocolChain.ChainEntries[1], BaseId(env.Where));
    EXPECT_TRUE(IsProviderInstalled(env.Where));
}

// Goes through the states in turn: entries missing, in force (an empty text), present but behind
// another chain, and in front with a module that can not be preloaded.
TEST_F(LSPInstall, ProblemSaysWhyTheEntriesAreNotInForce) {
    EXPECT_EQ(ProviderProblem(env.Where),
              "The provider entries are missing from the provider catalog " + env.Where.Catalog);
    InstallProviderEntries(env.Where);
    EXPECT_EQ(ProviderProblem(env.Where), "");
    InstallOtherChain(env.Where, otherModule, 1, {BaseId(env.Where)});
    EXPECT_EQ(ProviderProblem(env.Where),
              "The provider chain entry is not in force in the provider catalog " +
                  env.Where.Catalog);

    // Our chain over a module that no preload line can name stays where it was put.
    RemoveProviderEntries(env.Where);
    // After the removal the first TCP entry is the other product's chain [their layer, base],
    // which serves as the template for a chain built by hand.
    TCatalogEntry chain = FirstTcp(env.Where);
    ASSERT_TRUE(InstallLayeredEntry(chain, env.Where));
    // The base id has to move from element 1 to 2 before element 1 is overwritten, or it would be
    // lost. The result is [their layer, ours, base], so the length is 3.
    chain.ProtocolChain.ChainEntries[2] = chain.ProtocolChain.ChainEntries[1];
    chain.ProtocolChain.ChainEntries[1] = LayeredId(env.Where);
    chain.ProtocolChain.ChainLen = 3;
    // The space in the name matters: the dynamic loader splits its preload list at white space.
    // The catalog accepts such a path, and the failure shows only when the order is changed.
    const std::string odd = env.Module("my lib.so");
    ASSERT_EQ(CatalogInstallProvider(ChainGuid, odd, {chain}, env.Where), 0);
    TProtoStack stack(env.Where);
    EXPECT_FALSE(stack.Move(stack.IndexOfGuid(ChainGuid), 0));
    EXPECT_EQ(ProviderProblem(env.Where),
              "The provider module " + odd + " can not be preloaded: Invalid argument");
}

// Asking and removing answer false on an unreadable catalog, while installing throws with the
// catalog's path in the message. The file must keep its content, so that nothing a user could
// still rescue is overwritten.
TEST_F(LSPInstall, DamagedCatalogIsNotInstalledAndTheRepairSaysWhy) {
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

// The tests run from the build tree: its module goes into a list of the caller's choosing,
// never into the machine's or the session's own. The catalog there is damaged, so nothing
// could be written even if the refusal failed.
TEST_F(LSPInstall, BuildTreeModuleStaysOutOfTheSystemPreloadList) {
    // The refusal depends on running from a build tree, so from an installed copy the rest would
    // prove nothing.
    ASSERT_FALSE(InstalledTree());
    EXPECT_EQ(RegistrationProblem(env.Where), "");
    CatalogLocation system{env.Where.Catalog, CatalogLocation::SystemPreloadList()};
    WriteFile(system.Catalog, "garbage\n");
    const std::string problem = RegistrationProblem(system);
    EXPECT_NE(problem.find("build tree"), std::string::npos) << problem;
    EXPECT_NE(problem.find("make install"), std::string::npos) << problem;
    EXPECT_NE(problem.find(system.PreloadList), std::string::npos) << problem;
    try {
        InstallProviderEntries(system);
        FAIL() << "a build tree's module was registered in " << system.PreloadList;
    } catch (const std::runtime_error& e) {
        // Compares the text, as `problem` is a std::string: the exception carries the same words
        // that RegistrationProblem gives beforehand.
        EXPECT_EQ(e.what(), problem);
    }
}

// The snapshot holds two entries, the base and kOtherLayer at index 1, while the catalog already
// has a third. A refused move must leave count and order as they were, or the object would show an
// order that was never saved.
TEST(ProtoStack, MoveThatCannotBeWrittenLeavesTheSnapshot) {
    CatalogEnv env;
    const std::string otherModule = env.Module("libother.so");
    TCatalogEntry e;
    e.iProtocol = kIpprotoTcp;
    e.szProtocol = "x";
    ASSERT_EQ(CatalogInstallProvider(kOtherLayer, otherModule, {e}, env.Where), 0);
    TProtoStack stack(env.Where);
    // The catalog changes behind the snapshot: its order no longer names every entry.
    ASSERT_EQ(CatalogInstallProvider(kOtherChain, otherModule, {e}, env.Where), 0);
    EXPECT_FALSE(stack.Move(1, 0));
    EXPECT_EQ(stack.Count(), 2);
    EXPECT_EQ(stack.Get(1).ProviderId, kOtherLayer);
    EXPECT_FALSE(stack.Move(0, 5));
    // With two entries the last valid index is 1. Get throws beyond it, whereas a Guid that is not
    // there is answered with -1 and no exception.
    EXPECT_THROW(stack.Get(2), std::out_of_range);
    EXPECT_EQ(stack.IndexOfGuid(ChainGuid), -1);
}

} // namespace
} // namespace vq
