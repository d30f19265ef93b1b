// The watcher that notices other writers of the registry.
#include "shell/SettingsWatcher.h"

#include "platform/Registry.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace vq {
namespace {

TEST(SettingsWatcher, SeesEachCommitOfAnotherConnectionOnce) {
    test::TempEnv env;
    int calls = 0;
    TxoSettingsWatcher watcher([&calls] { ++calls; });
    EXPECT_FALSE(watcher.Check()) << "nothing changed yet";

    // Another process, as far as SQLite can tell.
    Registry other(Registry::DefaultDatabasePath(), RegistryLink::Own);
    other.OpenKey("\\SOFTWARE\\Vaquor\\System", true);
    other.WriteInteger("MABR", 55);
    EXPECT_TRUE(watcher.Check());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(watcher.Check()) << "the same change is seen once";

    // Two commits between checks make one call.
    other.WriteInteger("BTIN", 5);
    other.WriteInteger("BTIN", 30);
    EXPECT_TRUE(watcher.Check());
    EXPECT_FALSE(watcher.Check());
    EXPECT_EQ(calls, 2);

    // This process's shared connection is the watcher's own: its writers re-apply directly.
    Registry shared;
    shared.OpenKey("\\SOFTWARE\\Vaquor\\network", true);
    shared.WriteString("loopback_exclude", "False");
    EXPECT_FALSE(watcher.Check());
    EXPECT_EQ(calls, 2);
}

// A database that another process holds (a long import) makes the check neither wait nor
// fail: the change is seen once the writer commits.
TEST(SettingsWatcher, HeldDatabaseIsNoFailure) {
    test::TempEnv env;
    int calls = 0;
    TxoSettingsWatcher watcher([&calls] { ++calls; });
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Registry::DefaultDatabasePath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder,
                           "BEGIN IMMEDIATE; INSERT INTO reg_keys(parent, name, path) "
                           "VALUES (1, 'imported', '\\imported')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(watcher.Check());
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_TRUE(watcher.Check());
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace vq
