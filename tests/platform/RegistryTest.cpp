/*
 * Exercises the registry, a tree of keys with typed values kept in an SQLite file, through
 * Registry handles that hold a current key of their own. Tests write through one handle and read
 * back through the same or another one. Forked children, threads and direct sqlite3 calls check
 * what a single handle can't show: commits that outlive a killed process, changes seen across
 * processes, file modes and schema versions. Where a test forks, the child opens its own Registry
 * after the fork, since an SQLite connection must not be carried across one.
 */
#include "platform/Registry.h"

#include "TestEnv.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq {
namespace {

// GoogleTest builds a new fixture object for each test, so each gets its own TempEnv.
// MissingKeysAndValues, for one, relies on starting without keys left by another test.
class RegistryTest : public ::testing::Test {
protected:
    test::TempEnv env;
    // The file behind a Registry built without a path. Tests that chmod it or open it with sqlite3
    // need this to be the same file the default constructor uses.
    std::string DbPath() const { return env.Home() + "registry.db"; }
};

// Runs `body` in a forked child and returns its exit status (the child never returns).
template <typename F> int InChild(F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            // Kept apart from the codes the bodies return themselves (3 and up), so a failed
            // assertion on the result tells an escaped exception from a failed check.
            code = 2;
        }
        // _exit skips the atexit handlers and the flushing of stdio buffers copied from the
        // parent. A plain return would go on running the test program a second time in the child.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which equals none of the codes a
    // body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The normal form has one leading backslash, single backslashes between the parts and none at the
// end; the root is a lone backslash. So \\a\\\b becomes \a\b, and the empty string becomes the
// root.
TEST(RegistryKeys, NormalizeKey) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "\\"},
        {"\\", "\\"},
        {"a", "\\a"},
        {"\\a\\b\\", "\\a\\b"},
        {"\\\\a\\\\\\b", "\\a\\b"},
        {"SOFTWARE\\Vaquor", "\\SOFTWARE\\Vaquor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeKey(c.in), c.out) << c.in;
}

TEST_F(RegistryTest, EveryTypeRoundTripsWithOddNames) {
    Registry reg;
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Vaquor\\it's \"100%\" odd", true));
    // Quotes, percent signs, a backslash and an SQL fragment would show any place where a name is
    // pasted into a statement or used as a format. The empty name gets its suffix below, so it is
    // stored as "-t", "-i" and "-b".
    const std::string names[] = {
        "plain",  "it's",        "say \"hi\"", "100%",
        "%s%n%d", "back\\slash", "",           "'; DROP TABLE reg_values; --",
        "Ünïcode"};
    // The explicit length is needed because of the zero byte at index 32: built from the bare
    // literal, the string would end there and the sizes below would be 32 instead of 36.
    const std::string text("quote ' \" percent %s back \\ nul \0 end", 36);
    const uint8_t bytes[] = {0, 1, 0xFF, 0x7F, 0};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        reg.WriteString(name + "-t", text);
        reg.WriteInteger(name + "-i", INT32_MIN);
        reg.WriteBinary(name + "-b", bytes, sizeof bytes);
    }
    // A second handle on the same database, opened afresh.
    Registry other;
    ASSERT_TRUE(other.OpenKey("\\SOFTWARE\\Vaquor\\it's \"100%\" odd", false));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(other.ReadString(name + "-t"), text);
        EXPECT_EQ(other.GetDataType(name + "-t"), RegType::Text);
        EXPECT_EQ(other.GetDataSize(name + "-t"), 36);
        EXPECT_EQ(other.ReadInteger(name + "-i"), INT32_MIN);
        EXPECT_EQ(other.GetDataType(name + "-i"), RegType::Integer);
        EXPECT_EQ(other.GetDataSize(name + "-i"), 4);
        EXPECT_EQ(other.ReadBinary(name + "-b"), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
        EXPECT_EQ(other.GetDataType(name + "-b"), RegType::Binary);
    }
    // Nine names with three suffixes each make 27 values, so no two odd names were folded into
    // one.
    EXPECT_EQ(other.GetValueNames().size(), std::size(names) * 3);
    EXPECT_EQ(other.GetValueNames().front(), "plain-t"); // order of creation
}

TEST_F(RegistryTest, LimitsAndConvenienceTypes) {
    Registry reg;
    reg.OpenKey("\\k", true);
    reg.WriteInteger("max", INT32_MAX);
    reg.WriteInteger("neg", -1);
    reg.WriteBinary("empty", nullptr, 0);
    reg.WriteString("empty-text", "");
    reg.WriteBool("on", true);
    // The fraction .25 is exact in binary, which allows the comparison for equality after the
    // round trip.
    reg.WriteFloat("when", 46005.25);
    EXPECT_EQ(reg.ReadInteger("max"), INT32_MAX);
    EXPECT_EQ(reg.ReadInteger("neg"), -1);
    EXPECT_EQ(reg.GetDataType("empty"), RegType::Binary);
    // An empty binary value exists and has size 0, while a missing value has size -1; the type
    // tells them apart as well.
    EXPECT_EQ(reg.GetDataSize("empty"), 0);
    EXPECT_TRUE(reg.ReadBinary("empty").empty());
    EXPECT_TRUE(reg.ValueExists("empty-text"));
    EXPECT_EQ(reg.ReadString("empty-text"), "");
    EXPECT_TRUE(reg.ReadBool("on"));
    EXPECT_EQ(reg.ReadFloat("when"), 46005.25);
    // A write replaces the value whatever its earlier type.
    reg.WriteString("max", "now text");
    EXPECT_EQ(reg.GetDataType("max"), RegType::Text);
    EXPECT_EQ(reg.ReadString("max"), "now text");
}

TEST_F(RegistryTest, MissingKeysAndValues) {
    Registry reg;
    EXPECT_FALSE(reg.OpenKey("\\SOFTWARE\\Nothing", false));
    EXPECT_FALSE(reg.KeyExists("\\SOFTWARE\\Nothing"));
    EXPECT_FALSE(reg.KeyExists("\\SOFTWARE")); // opening without creating made nothing
    // A failed OpenKey leaves the current key where it was, here at the root.
    EXPECT_EQ(reg.CurrentKey(), "\\");
    EXPECT_FALSE(reg.DeleteKey("\\SOFTWARE\\Nothing"));

    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE", true));
    EXPECT_FALSE(reg.ValueExists("v"));
    EXPECT_EQ(reg.GetDataType("v"), RegType::None);
    EXPECT_EQ(reg.GetDataSize("v"), -1);
    // Missing values are treated in two ways: text and binary reads give an empty result, while
    // integer and float reads throw, since any number returned could be taken for a stored one.
    EXPECT_EQ(reg.ReadString("v"), "");
    EXPECT_TRUE(reg.ReadBinary("v").empty());
    uint8_t buf[3] = {9, 9, 9};
    EXPECT_EQ(reg.ReadBinaryData("v", buf, 3), 0);
    EXPECT_THROW(reg.ReadInteger("v"), RegistryError);
    EXPECT_THROW(reg.ReadFloat("v"), RegistryError);
    EXPECT_FALSE(reg.DeleteValue("v"));
}

TEST_F(RegistryTest, WrongTypesAndSizesRaise) {
    Registry reg;
    reg.OpenKey("\\k", true);
    reg.WriteInteger("i", 5);
    reg.WriteString("t", "5");
    const uint8_t four[] = {1, 2, 3, 4};
    reg.WriteBinary("b", four, 4);
    EXPECT_THROW(reg.ReadString("i"), RegistryError);
    EXPECT_THROW(reg.ReadBinary("i"), RegistryError);
    EXPECT_THROW(reg.ReadInteger("t"), RegistryError);
    EXPECT_THROW(reg.ReadString("b"), RegistryError);
    uint8_t three[3];
    // A buffer that is too small raises and does not get a cut value: four bytes are stored and
    // three fit. With room for eight, the call below returns the four bytes it copied.
    EXPECT_THROW(reg.ReadBinaryData("b", three, 3), RegistryError);
    EXPECT_THROW(reg.ReadFloat("b"), RegistryError);
    uint8_t buf[8] = {};
    EXPECT_EQ(reg.ReadBinaryData("b", buf, 8), 4);
    EXPECT_EQ(buf[3], 4);
    try {
        reg.ReadString("i");
    } catch (const RegistryError& e) {
        // The message names the value that was read. The same read is already expected to throw
        // above, so this handler is reached.
        EXPECT_NE(std::string(e.what()).find("'i'"), std::string::npos) << e.what();
    }
}

TEST_F(RegistryTest, KeysRelativeAbsoluteOrderedAndCaseSensitive) {
    Registry reg;
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Vaquor", true));
    ASSERT_TRUE(reg.OpenKey("Applications", true)); // relative to the current key
    EXPECT_EQ(reg.CurrentKey(), "\\SOFTWARE\\Vaquor\\Applications");
    // The slashes belong to the name: only a backslash separates keys, so a whole program path is
    // one key directly below Applications. Names come back in order of creation, and curl and Curl
    // are two keys.
    for (const char* name : {"/usr/bin/zz", "/usr/bin/curl", "/usr/bin/Curl", "/opt/a b/it's"})
        ASSERT_TRUE(reg.OpenKey(std::string("\\SOFTWARE\\Vaquor\\Applications\\") + name, true));
    reg.OpenKey("\\SOFTWARE\\Vaquor\\Applications", false);
    EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"/usr/bin/zz", "/usr/bin/curl",
                                                           "/usr/bin/Curl", "/opt/a b/it's"}));
    EXPECT_FALSE(reg.KeyExists("/USR/BIN/CURL"));
    reg.CloseKey();
    // CloseKey goes back to the root, so the listing and the relative path below both start from
    // there.
    EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"SOFTWARE"});
    EXPECT_TRUE(reg.KeyExists("SOFTWARE\\Vaquor\\Applications\\/usr/bin/Curl"));
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubtreeOnly) {
    Registry reg;
    // The siblings sit close to the subtree in byte order: '[' comes just before the backslash and
    // ']' just after it, and \a\bc shares the plain prefix \a\b. A deletion by bare prefix or by a
    // range with a wrong bound would take one of them along.
    for (const char* key : {"\\a\\b\\c\\d", "\\a\\bc", "\\a\\b]x", "\\a\\b[", "\\a\\b"}) {
        reg.OpenKey(key, true);
        reg.WriteString("v", key);
    }
    EXPECT_TRUE(reg.DeleteKey("\\a\\b"));
    for (const char* gone : {"\\a\\b", "\\a\\b\\c", "\\a\\b\\c\\d"})
        EXPECT_FALSE(reg.KeyExists(gone)) << gone;
    for (const char* kept : {"\\a\\bc", "\\a\\b]x", "\\a\\b["}) {
        ASSERT_TRUE(reg.OpenKey(kept, false)) << kept;
        EXPECT_EQ(reg.ReadString("v"), kept);
    }
    // Values of deleted keys went with them: recreating the key shows none.
    reg.OpenKey("\\a\\b\\c\\d", true);
    EXPECT_TRUE(reg.GetValueNames().empty());
    EXPECT_THROW(reg.DeleteKey("\\"), RegistryError);
}

TEST_F(RegistryTest, WriteIntoDeletedKeyRaises) {
    Registry holder;
    holder.OpenKey("\\SOFTWARE\\Vaquor\\System", true);
    Registry other;
    other.DeleteKey("\\SOFTWARE\\Vaquor\\System");
    // The handle still has the deleted key as its current key. The write has to fail, because
    // silently making the key again would undo the other handle's deletion.
    EXPECT_THROW(holder.WriteInteger("x", 1), RegistryError);
    EXPECT_FALSE(other.KeyExists("\\SOFTWARE\\Vaquor\\System")); // not recreated by the failure
}

// A database made by an older run readable by others is closed to them when it is opened,
// without the file being opened and closed beside SQLite's own descriptor.
TEST_F(RegistryTest, AnOlderDatabaseOpenToOthersIsClosedToThem) {
    {
        Registry first;
        first.OpenKey("\\old", true);
        first.WriteString("v", "1");
    }
    // The first handle is gone by now, so it is the opening of the next one that has to bring the
    // mode back to 0600.
    ASSERT_EQ(chmod(DbPath().c_str(), 0644), 0);
    Registry again;
    ASSERT_TRUE(again.OpenKey("\\old", false));
    EXPECT_EQ(again.ReadString("v"), "1");
    struct stat st {};
    ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ValueWrittenByOneConnectionReadByAnother) {
    Registry parent; // open before fork: the child must use its own connection
    parent.OpenKey("\\shared", true);
    parent.WriteString("from-parent", "p");
    const int rc = InChild([] {
        Registry child;
        child.OpenKey("\\shared", false);
        if (child.ReadString("from-parent") != "p")
            return 3;
        child.WriteString("from-child", "c\\%'\"");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // The parent's handle was open all along and reads what another process committed, without
    // being opened again.
    EXPECT_EQ(parent.ReadString("from-child"), "c\\%'\"");
    parent.WriteString("after", "still fine"); // the parent's connection survived the child
    EXPECT_EQ(parent.ReadString("after"), "still fine");
}

TEST_F(RegistryTest, KilledWriterLosesNothingCommitted) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(progress[0]);
        try {
            Registry reg;
            reg.OpenKey("\\kill", true);
            for (int32_t i = 0;; ++i) {
                reg.WriteInteger("n" + std::to_string(i), i);
                reg.WriteString("s" + std::to_string(i), std::string(1000, 'x'));
                // The number goes out after both writes of a round have returned, so a report of i
                // stands for n<i> and s<i> alike. Four bytes are written to a pipe in one piece,
                // so the reader never gets half a number.
                if (write(progress[1], &i, sizeof i) != sizeof i)
                    _exit(4);
            }
        } catch (...) {
            _exit(2);
        }
    }
    // Without closing this copy of the write end, the second read loop would never see the end of
    // the pipe after the child has died.
    close(progress[1]);
    int32_t last = -1;
    // Reports count up from 0, so this loop stops after reading 200, with 201 rounds done. The
    // kill then hits a writer in full swing.
    for (int32_t got; last < 200 && read(progress[0], &got, sizeof got) == sizeof got;)
        last = got;
    kill(pid, SIGKILL);
    // Whatever the child reported before it died is committed.
    for (int32_t got; read(progress[0], &got, sizeof got) == sizeof got;)
        last = got;
    close(progress[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
    ASSERT_GE(last, 200);

    Registry reg;
    ASSERT_TRUE(reg.OpenKey("\\kill", false));
    // Each reported round is checked, not just the last, since a lost transaction could leave a
    // gap in the middle.
    for (int32_t i = 0; i <= last; ++i) {
        ASSERT_EQ(reg.ReadInteger("n" + std::to_string(i)), i);
        ASSERT_EQ(reg.ReadString("s" + std::to_string(i)).size(), 1000u);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement and is valid until it is finalized, so it is compared
    // first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(RegistryTest, ThreadsShareTheConnectionSafely) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread has a handle and thus a current key of its own; sharing one handle would
            // mix up their OpenKey calls.
            Registry reg;
            reg.OpenKey("\\threads\\t" + std::to_string(t), true);
            for (int i = 0; i < 50; ++i)
                reg.WriteInteger(std::to_string(i), t * 1000 + i);
        });
    for (auto& th : threads)
        th.join();
    Registry reg;
    for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(reg.OpenKey("\\threads\\t" + std::to_string(t), false));
        EXPECT_EQ(reg.GetValueNames().size(), 50u);
        // The thread number is part of the value: thread 2 ends with 2049, so a write that landed
        // under another thread's key would show here.
        EXPECT_EQ(reg.ReadInteger("49"), t * 1000 + 49);
    }
}

TEST_F(RegistryTest, SchemaVersions) {
    { Registry fresh; } // creates the current schema
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    // A database from a newer program is refused, not misread.
    const std::string newer = env.Root() + "/newer.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TABLE schema_version(version INTEGER NOT NULL);"
                           "INSERT INTO schema_version VALUES (99)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    // The braces are needed: as a statement, Registry(newer) would declare a variable called newer
    // on the default database and not open this file.
    EXPECT_THROW(Registry{newer}, RegistryError);
    sqlite3_close(db);
    // A file that is no database at all is an error with a message, not a crash.
    test::WriteFile(env.Root() + "/junk.db", std::string(4096, 'j'));
    EXPECT_THROW(Registry{env.Root() + "/junk.db"}, RegistryError);
}

TEST_F(RegistryTest, ReadOnlyDatabaseReadsButRefusesWrites) {
    // A database file the user may read but not write. As root, the child gives up its
    // rights first, since root writes through file modes.
    const std::string dir = env.Root() + "/ro";
    const std::string path = dir + "/registry.db";
    {
        Registry reg(path);
        reg.OpenKey("\\ro", true);
        reg.WriteString("v", "kept");
    }
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0); // the journal files may be made
    // The child may run as another user and must be able to pass through this folder to reach the
    // database.
    ASSERT_EQ(chmod(env.Root().c_str(), 0755), 0);
    const int rc = InChild([&path] { // a fresh process: no cached writable connection
        // The group goes first, since after setuid the process no longer has the right to change
        // it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 5;
        Registry reg(path);
        if (!reg.OpenKey("\\ro", false) || reg.ReadString("v") != "kept")
            return 3;
        try {
            reg.WriteString("v", "changed");
            return 4;
        } catch (const RegistryError&) {
        }
        try {
            // Making a key is a write too and must be refused like the value above. The codes tell
            // the failures apart: 3 for a bad read, 4 for an accepted value, 5 for rights that
            // could not be given up, 6 for an accepted key.
            reg.OpenKey("\\new", true);
            return 6;
        } catch (const RegistryError&) {
            return 0;
        }
    });
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(rc, 0);
}

} // namespace
} // namespace vq
