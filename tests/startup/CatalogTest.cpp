/*
 * Runs the provider catalog and the preload list that follows from it against files in a private
 * folder. A typical test reads the base provider's id, installs providers, which are appended, and
 * then writes a new order. Only when a chain comes first does its module enter the preload list,
 * and deinstalling that chain takes the line out again. Functions report errno values, so each
 * test compares the code and then the state left in the catalog and the list. Every test creates a
 * CatalogEnv before its first catalog call, because that sets the locations used.
 */
#include "CatalogEnv.h"
#include "platform/Catalog.h"
#include "platform/CatalogFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {

using test::CatalogEnv;
using test::ReadFile;
using test::WriteFile;

// The ascending bytes make any reordering visible in the text form, which the Guid test spells
// out.
const Guid kOther{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
const Guid kThird{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

// Builds a TCP entry for an install call. The length is passed apart from the ids so that a test
// can ask for one that does not match them, such as 8 with no ids. The ids given must fit into
// ChainEntries, as the loop does not check. The tests use length 0 for a layer and 2 for a chain
// made of a layer and the base provider.
TCatalogEntry Entry(int chainLen, std::initializer_list<uint32_t> chain, const char* name) {
    TCatalogEntry e;
    e.iProtocol = kIpprotoTcp;
    e.ProtocolChain.ChainLen = chainLen;
    int i = 0;
    for (uint32_t id : chain)
        e.ProtocolChain.ChainEntries[i++] = id;
    e.szProtocol = name;
    return e;
}

// A failure is recorded but does not stop the test, and the list is returned as it is. Callers
// that index with at() then get an exception instead of reading past the end.
std::vector<TCatalogEntry> Enum(const CatalogLocation& where) {
    std::vector<TCatalogEntry> entries;
    EXPECT_EQ(CatalogEnumProtocols(entries, where), 0);
    return entries;
}

// Keeps catalog order, so the result can be rearranged and handed to CatalogWriteProviderOrder.
std::vector<uint32_t> Ids(const std::vector<TCatalogEntry>& entries) {
    std::vector<uint32_t> ids;
    for (const auto& e : entries)
        ids.push_back(e.dwCatalogEntryId);
    return ids;
}

TEST(Catalog, FreshCatalogHoldsOneBaseTcpProviderAndWritesNothing) {
    CatalogEnv env;
    const auto entries = Enum(env.Where);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].iProtocol, kIpprotoTcp);
    EXPECT_EQ(entries[0].ProtocolChain.ChainLen, 1);
    EXPECT_EQ(entries[0].ProviderId, BaseProviderGuid());
    // Listing must not create the file. A missing catalog is the normal starting state and yields
    // the base provider, whereas an existing empty file counts as damaged.
    EXPECT_FALSE(test::FileExists(env.Where.Catalog));
    EXPECT_EQ(CatalogPreloadModule(env.Where), "");
}

TEST(Catalog, InstallRemoveAndPathFollowTheProviderId) {
    CatalogEnv env;
    // Both entries share one provider id but receive separate entry ids. The order functions work
    // with entry ids, while path lookup and removal work with the provider id.
    ASSERT_EQ(CatalogInstallProvider(kOther, "/opt/other/libother.so",
                                     {Entry(0, {}, "Other layer"), Entry(0, {}, "Other layer 2")},
                                     env.Where),
              0);
    auto entries = Enum(env.Where);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].ProviderId, kOther);
    EXPECT_NE(entries[1].dwCatalogEntryId, entries[0].dwCatalogEntryId);
    EXPECT_NE(entries[1].dwCatalogEntryId, entries[2].dwCatalogEntryId);

    std::string path;
    EXPECT_EQ(CatalogGetProviderPath(kOther, path, env.Where), 0);
    EXPECT_EQ(path, "/opt/other/libother.so");
    EXPECT_EQ(CatalogGetProviderPath(kThird, path, env.Where), ENOENT);

    EXPECT_EQ(CatalogInstallProvider(kOther, "/x.so", {Entry(0, {}, "again")}, env.Where), EEXIST);
    // One call removes both entries of the provider, which takes the list from three back to one.
    EXPECT_EQ(CatalogDeinstallProvider(kOther, env.Where), 0);
    EXPECT_EQ(Enum(env.Where).size(), 1u);
    EXPECT_EQ(CatalogDeinstallProvider(kOther, env.Where), ENOENT);

    // Ids are never handed out twice, also after a removal.
    ASSERT_EQ(CatalogInstallProvider(kThird, "/t.so", {Entry(0, {}, "t")}, env.Where), 0);
    entries = Enum(env.Where);
    EXPECT_GT(entries[1].dwCatalogEntryId, 1003u);
}

TEST(Catalog, InstallRefusesWhatTheRecordCannotHold) {
    CatalogEnv env;
    struct Case {
        const char* what;
        std::string module;
        std::vector<TCatalogEntry> entries;
    };
    // A line break is refused in the module path, although a tab there and a line break in the
    // name are accepted and survive storage.
    const std::vector<Case> cases = {
        {"no entries", "/m.so", {}},
        {"empty module", "", {Entry(0, {}, "x")}},
        {"line break in module", "/m.so\n/evil.so", {Entry(0, {}, "x")}},
        {"chain of 8", "/m.so", {Entry(8, {}, "x")}},
        {"name too long", "/m.so", {Entry(0, {}, std::string(256, 'n').c_str())}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CatalogInstallProvider(kOther, c.module, c.entries, env.Where), EINVAL) << c.what;
    // Only the base provider is left, so a refused install stores nothing. Every row uses the same
    // provider id, so one that slipped through would also turn the next result into EEXIST.
    EXPECT_EQ(Enum(env.Where).size(), 1u);
}

TEST(Catalog, WriteOrderTakesOnlyAPermutationOfTheIds) {
    CatalogEnv env;
    ASSERT_EQ(CatalogInstallProvider(kOther, "/o.so", {Entry(0, {}, "o")}, env.Where), 0);
    const auto ids = Ids(Enum(env.Where));
    // The list must name each present id exactly once. The three refused lists leave one out,
    // repeat one, and name an unknown one; the last two have the right length, so counting alone
    // would not catch them.
    EXPECT_EQ(CatalogWriteProviderOrder({ids[0]}, env.Where), EINVAL);
    EXPECT_EQ(CatalogWriteProviderOrder({ids[0], ids[0]}, env.Where), EINVAL);
    EXPECT_EQ(CatalogWriteProviderOrder({ids[0], 4242}, env.Where), EINVAL);
    // A refused order leaves the old one fully in place.
    EXPECT_EQ(Ids(Enum(env.Where)), ids);
    EXPECT_EQ(CatalogWriteProviderOrder({ids[1], ids[0]}, env.Where), 0);
    EXPECT_EQ(Ids(Enum(env.Where)), (std::vector<uint32_t>{ids[1], ids[0]}));
}

TEST(Catalog, FileKeepsEveryFieldThroughAWriteAndARead) {
    CatalogEnv env;
    // The catalog file separates fields with tabs and records with line breaks. A name holding
    // both, plus a backslash, comes back intact only if the writer escapes them and the reader
    // undoes it exactly.
    TCatalogEntry e = Entry(3, {7, 8, 9}, "Tab\there, line\nbreak and back\\slash");
    e.dwServiceFlags1 = 0x20066;
    e.dwProviderFlags = 8;
    e.iVersion = 2;
    e.iAddressFamily = 10;
    e.iSocketType = 1;
    ASSERT_EQ(CatalogInstallProvider(kOther, "/path with\ttab/m.so", {e}, env.Where), 0);
    // Index 1 is the installed entry, since the base provider comes first until an order is
    // written.
    const TCatalogEntry back = Enum(env.Where).at(1);
    EXPECT_EQ(back.szProtocol, e.szProtocol);
    EXPECT_EQ(back.dwServiceFlags1, e.dwServiceFlags1);
    EXPECT_EQ(back.dwProviderFlags, e.dwProviderFlags);
    EXPECT_EQ(back.iAddressFamily, 10);
    EXPECT_EQ(back.ProtocolChain.ChainLen, 3);
    EXPECT_EQ(back.ProtocolChain.ChainEntries[2], 9u);
    std::string path;
    ASSERT_EQ(CatalogGetProviderPath(kOther, path, env.Where), 0);
    EXPECT_EQ(path, "/path with\ttab/m.so");
}

TEST(Catalog, DamagedFileIsReportedAndNeverOverwritten) {
    CatalogEnv env;
    // The samples include an empty file, a wrong header, an id that does not parse and an unknown
    // kind of line. One bad line is enough to reject the whole file.
    const std::vector<std::string> damaged = {
        "",
        "not a catalog\n",
        "vaquor-catalog\t1\nentry\t{zz}\n",
        "vaquor-catalog\t1\nentry\t{01020304-0506-0708-090a-0b0c0d0e0f10}\t0\t0\t5\t9\t0,0,0,0,0,"
        "0,0\t2\t2\t1\t6\tx\t/m.so\n",
        "vaquor-catalog\t1\nsomething else\n",
    };
    for (const std::string& text : damaged) {
        WriteFile(env.Where.Catalog, text);
        std::vector<TCatalogEntry> entries;
        EXPECT_EQ(CatalogEnumProtocols(entries, env.Where), EBADMSG) << text;
        // Installing has to read the existing catalog first. Starting afresh on a damaged one
        // would destroy whatever records could still be recovered by hand.
        EXPECT_EQ(CatalogInstallProvider(kOther, "/o.so", {Entry(0, {}, "o")}, env.Where), EBADMSG);
        EXPECT_EQ(ReadFile(env.Where.Catalog), text);
    }
}

TEST(CatalogPreload, FirstTcpChainPutsItsModuleInAndKeepsEveryOtherLine) {
    CatalogEnv env;
    // The comment, the foreign module and the oddly indented line show that other lines are
    // carried over byte for byte, not parsed and rewritten.
    WriteFile(env.Where.PreloadList, "# admin's comment\n/usr/lib/libkeep.so\n  odd spacing  \n");
    const auto base = Enum(env.Where).at(0).dwCatalogEntryId;
    const std::string module = env.Module("libo.so");
    // The layer goes in first because the chain must contain its entry id, which is known only
    // after the install.
    ASSERT_EQ(CatalogInstallProvider(kOther, module, {Entry(0, {}, "layer")}, env.Where), 0);
    const auto layer = Enum(env.Where).at(1).dwCatalogEntryId;
    ASSERT_EQ(CatalogInstallProvider(kThird, module, {Entry(2, {layer, base}, "chain")}, env.Where),
              0);
    // Not first yet: the base provider still serves TCP.
    EXPECT_EQ(CatalogPreloadModule(env.Where), "");
    EXPECT_EQ(ReadFile(env.Where.PreloadList),
              "# admin's comment\n/usr/lib/libkeep.so\n  odd spacing  \n");

    auto ids = Ids(Enum(env.Where));
    // The catalog now reads base, layer, chain, so ids[2] is the chain. Moving it to the front is
    // what adds its module to the list.
    ASSERT_EQ(CatalogWriteProviderOrder({ids[2], ids[0], ids[1]}, env.Where), 0);
    EXPECT_EQ(CatalogPreloadModule(env.Where), module);
    EXPECT_TRUE(CatalogPreloadInForce(env.Where));
    EXPECT_EQ(ReadFile(env.Where.PreloadList),
              "# admin's comment\n/usr/lib/libkeep.so\n  odd spacing  \n" + module + "\n");

    // The layer stays installed with the same module, yet the line goes: what counts is a chain in
    // first place, not an installed module.
    ASSERT_EQ(CatalogDeinstallProvider(kThird, env.Where), 0);
    EXPECT_EQ(ReadFile(env.Where.PreloadList),
              "# admin's comment\n/usr/lib/libkeep.so\n  odd spacing  \n");
    // In force means that the list agrees with the catalog, so it also holds when no module is
    // wanted.
    EXPECT_TRUE(CatalogPreloadInForce(env.Where));
}

TEST(CatalogPreload, ALineThatWasThereBeforeStaysWhenTheChainGoes) {
    CatalogEnv env;
    const std::string module = env.Module("libo.so");
    WriteFile(env.Where.PreloadList, module + "\n");
    const auto base = Enum(env.Where).at(0).dwCatalogEntryId;
    ASSERT_EQ(CatalogInstallProvider(kThird, module, {Entry(2, {1, base}, "c")}, env.Where), 0);
    auto ids = Ids(Enum(env.Where));
    ASSERT_EQ(CatalogWriteProviderOrder({ids[1], ids[0]}, env.Where), 0);
    // The module is already listed, so no second line is added.
    EXPECT_EQ(ReadFile(env.Where.PreloadList), module + "\n");
    ASSERT_EQ(CatalogDeinstallProvider(kThird, env.Where), 0);
    // The line was there before the chain came first, so it is not the catalog's to remove. Taking
    // out every line that matches the module would break this.
    EXPECT_EQ(ReadFile(env.Where.PreloadList), module + "\n");
}

TEST(CatalogPreload, EnvironmentFileGetsAnLdPreloadLine) {
    // The path of the list decides its format: here a variable assignment is written in place of
    // the bare module path used for ld.so.preload.
    CatalogEnv env("environment.d/60-vaquor.conf");
    const std::string module = env.Module("libo.so");
    const auto base = Enum(env.Where).at(0).dwCatalogEntryId;
    ASSERT_EQ(CatalogInstallProvider(kThird, module, {Entry(2, {1, base}, "c")}, env.Where), 0);
    auto ids = Ids(Enum(env.Where));
    ASSERT_EQ(CatalogWriteProviderOrder({ids[1], ids[0]}, env.Where), 0);
    EXPECT_EQ(ReadFile(env.Where.PreloadList), "LD_PRELOAD=" + module + "\n");
    struct stat st {};
    ASSERT_EQ(stat(env.Where.PreloadList.c_str(), &st), 0);
    // The mask drops the file type bits. The file has to be readable by everyone, since the
    // sessions of ordinary users take their environment from it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Uninstall's way out when the catalog can not say which line it put there: lines that
// name a module of ours and nothing else go, whatever their folder; every other line stays.
TEST(CatalogPreload, RemovingModulesByFileNameTakesOnlyWholeLinesNamingThem) {
    // In the first list only two of the eight lines go. A longer suffix, a second module on the
    // line, a missing folder, a longer file name or a leading comment sign each keep a line. In
    // the environment file only the LD_PRELOAD form counts, so the bare path below it stays.
    const struct {
        const char* list;
        std::string before, after;
        std::vector<std::string> removed;
    } cases[] = {
        {"ld.so.preload",
         "/usr/lib/libother.so\n/opt/vq/libvqsp32.so\n/usr/lib/x/vaquor/libvqsp32.so\n"
         "/opt/vq/libvqsp32.so.bak\n/opt/vq/libvqsp32.so /usr/lib/libz.so\nlibvqsp32.so\n"
         "/opt/notlibvqsp32.so\n# /opt/vq/libvqsp32.so\n",
         "/usr/lib/libother.so\n/opt/vq/libvqsp32.so.bak\n/opt/vq/libvqsp32.so /usr/lib/libz.so\n"
         "libvqsp32.so\n/opt/notlibvqsp32.so\n# /opt/vq/libvqsp32.so\n",
         {"/opt/vq/libvqsp32.so", "/usr/lib/x/vaquor/libvqsp32.so"}},
        {"environment.d/60-vaquor.conf",
         "PATH=/bin\nLD_PRELOAD=/opt/vq/libvqsp32.so\n/opt/vq/libvqsp32.so\n",
         "PATH=/bin\n/opt/vq/libvqsp32.so\n",
         {"LD_PRELOAD=/opt/vq/libvqsp32.so"}},
        {"ld.so.preload", "/usr/lib/libother.so\n", "/usr/lib/libother.so\n", {}},
    };
    for (const auto& c : cases) {
        CatalogEnv env(c.list);
        WriteFile(env.Where.PreloadList, c.before);
        // The damaged catalog shows that this removal does not depend on reading it, and the last
        // check of the loop shows that it is not repaired or replaced either.
        WriteFile(env.Where.Catalog, "damaged\n");
        // The old content has to disappear: the output list is replaced, not appended to, even
        // when nothing is removed.
        std::vector<std::string> removed{"stale"};
        EXPECT_EQ(CatalogRemovePreloadModules("libvqsp32.so", removed, env.Where), 0);
        EXPECT_EQ(removed, c.removed) << c.before;
        EXPECT_EQ(ReadFile(env.Where.PreloadList), c.after);
        EXPECT_EQ(ReadFile(env.Where.Catalog), "damaged\n");
    }
    CatalogEnv env;
    std::vector<std::string> removed;
    EXPECT_EQ(CatalogRemovePreloadModules("libvqsp32.so", removed, env.Where), 0); // no list
    // A missing list counts as success and is not created.
    EXPECT_FALSE(test::FileExists(env.Where.PreloadList));
    // The argument is a bare file name; a folder part or an empty name is refused.
    EXPECT_EQ(CatalogRemovePreloadModules("a/libvqsp32.so", removed, env.Where), EINVAL);
    EXPECT_EQ(CatalogRemovePreloadModules("", removed, env.Where), EINVAL);
}

TEST(CatalogPreload, ModuleThatMayNotBePreloadedKeepsTheOrderAndTheList) {
    CatalogEnv env;
    struct Case {
        const char* what;
        std::string module;
        int code;
    };
    // The dynamic linker splits preload lists at blanks and colons, so a path containing either
    // would be read as two modules.
    std::vector<Case> cases = {
        {"a blank in the path", env.Module("my lib.so"), EINVAL},
        {"a colon in the path", env.Module("a:b.so"), EINVAL},
        {"no such file", env.Root() + "/lib/missing.so", ENOENT},
        {"a folder", env.Root() + "/lib", ENOENT},
    };
    // These rows need root, because an ordinary user cannot give a file to someone else.
    if (geteuid() == 0) {
        // Anyone could replace these, and every program of the machine would run them.
        const std::string open = env.Module("open.so");
        chmod(open.c_str(), 0666);
        cases.push_back({"a module writable by others", open, EPERM});
        const std::string owned = env.Module("owned.so");
        if (chown(owned.c_str(), 65534, 65534) == 0)
            cases.push_back({"a module of another user", owned, EPERM});
        // The module's own mode is left alone here; what is refused is the folder, whose writers
        // could swap the file.
        test::WriteFile(env.Root() + "/shared/lib.so", "");
        chmod((env.Root() + "/shared").c_str(), 0777);
        cases.push_back({"a folder open to others", env.Root() + "/shared/lib.so", EPERM});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CatalogCheckPreloadModule(c.module), c.code);
        const auto base = Enum(env.Where).at(0).dwCatalogEntryId;
        // The install succeeds even with an unusable module, because the module is checked only
        // when its chain is about to become first.
        ASSERT_EQ(CatalogInstallProvider(kThird, c.module, {Entry(2, {1, base}, "c")}, env.Where),
                  0);
        auto ids = Ids(Enum(env.Where));
        // The reorder returns the same code as the direct check and changes nothing, neither the
        // order nor the list. Otherwise the catalog would name a first chain whose module is not
        // loaded.
        EXPECT_EQ(CatalogWriteProviderOrder({ids[1], ids[0]}, env.Where), c.code);
        EXPECT_EQ(Ids(Enum(env.Where)), ids);
        EXPECT_FALSE(test::FileExists(env.Where.PreloadList));
        // Needed before the next row, which installs the same provider id and would get EEXIST.
        ASSERT_EQ(CatalogDeinstallProvider(kThird, env.Where), 0);
    }
    // A first chain whose module went bad later blocks no other change of the catalog.
    const std::string module = env.Module("later-gone.so");
    const auto base = Enum(env.Where).at(0).dwCatalogEntryId;
    ASSERT_EQ(CatalogInstallProvider(kThird, module, {Entry(2, {1, base}, "c")}, env.Where), 0);
    auto ids = Ids(Enum(env.Where));
    ASSERT_EQ(CatalogWriteProviderOrder({ids[1], ids[0]}, env.Where), 0);
    // The module disappears only after its chain has become first and its line has been written.
    std::remove(module.c_str());
    EXPECT_EQ(CatalogInstallProvider(kOther, env.Module("x.so"), {Entry(0, {}, "x")}, env.Where),
              0);
    EXPECT_EQ(CatalogDeinstallProvider(kThird, env.Where), 0);
    // The chain's line is taken out although the module it names no longer exists.
    EXPECT_EQ(ReadFile(env.Where.PreloadList), "");
    EXPECT_EQ(CatalogCheckPreloadModule(env.Module("fine.so")), 0);
}

TEST(CatalogLocation, EnvironmentOverridesBothPlaces) {
    CatalogEnv env;
    // CatalogEnv has already set both environment variables, so the default location must return
    // exactly those paths.
    const CatalogLocation where = CatalogLocation::Default();
    EXPECT_EQ(where.Catalog, env.Where.Catalog);
    EXPECT_EQ(where.PreloadList, env.Where.PreloadList);
}

TEST(CatalogGuid, TextRoundTripAndRejects) {
    const Guid g = kOther;
    Guid back;
    ASSERT_TRUE(Guid::FromText(g.ToText(), back));
    EXPECT_EQ(back, g);
    // Bytes appear in storage order in every group, with no swapping in the first three; the last
    // byte, 16, shows as 10.
    EXPECT_EQ(g.ToText(), "{01020304-0506-0708-090a-0b0c0d0e0f10}");
    // Length alone does not decide: three of these have the same 38 characters as a valid text but
    // contain a non-hex digit, lack the braces or have a dash in the wrong place.
    for (const char* bad :
         {"", "{01020304-0506-0708-090a-0b0c0d0e0f1}", "{01020304-0506-0708-090a-0b0c0d0e0f1g}",
          "01020304-0506-0708-090a-0b0c0d0e0f1000", "{0102030405-06-0708-090a-0b0c0d0e0f10}"})
        EXPECT_FALSE(Guid::FromText(bad, back)) << bad;
}

} // namespace
} // namespace vq
