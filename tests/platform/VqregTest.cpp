#include "platform/Registry.h"
#include "platform/RegistryText.h"

#include "TestEnv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq {
namespace {

// The code stays -1 when the pipes could not be made or the tool was ended by a signal; 127 means
// that it could not be started.
struct ToolRun {
    int code = -1;
    std::string out, err;
};

// Runs vqreg with the arguments (no shell) and the optional standard input.
ToolRun Vqreg(const std::vector<std::string>& args, const std::string& input = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1] above all: while it held a write end of its own
        // standard input, the tool would never see the end of that input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::vector<char*> argv{const_cast<char*>(VQREG_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. The others point into the
        // caller's strings, which live until the exec.
        argv.push_back(nullptr);
        execv(VQREG_PATH, argv.data());
        _exit(127);
    }
    // The parent gives up the child's ends, since the read loops below end only when no write end
    // of the output pipes is left open.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The input is written in full before any output is read. That works as long as the tool does
    // not fill an output pipe before it has read its input.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        ADD_FAILURE() << "write to vqreg";
    // Closing this end is what tells "import -" that its input is complete.
    close(in[1]);
    ToolRun run;
    // Outputs are small; read stderr after stdout has ended.
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        run.out.append(buf, static_cast<size_t>(n));
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        run.err.append(buf, static_cast<size_t>(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class VqregTest : public ::testing::Test {
protected:
    test::TempEnv env;
};

// The running program holds two connections (the shared one and its record queue's own)
// while vqreg changes a value: vqreg must not take the database for unused when it closes
// and remove the write-ahead log under the program, and its change must reach the
// program's first connection.
TEST_F(VqregTest, ChangeReachesAProgramHoldingTwoConnections) {
    const std::string key = "\\SOFTWARE\\Vaquor\\Applications\\/usr/bin/curl";
    Registry shared;
    ASSERT_TRUE(shared.OpenKey(key, true));
    shared.WriteString("DLLimit", "409600");
    Registry own(Registry::DefaultDatabasePath(), RegistryLink::Own);
    ASSERT_TRUE(own.OpenKey(key, false));
    own.WriteString("tDL", "1");
    // Taken after this process has done its own writes, so that a different number later is due to
    // vqreg.
    const int64_t before = shared.DataVersion();

    ASSERT_EQ(Vqreg({"add", key, "DLLimit", "--data", "102400"}).code, 0);
    EXPECT_TRUE(test::FileExists(Registry::DefaultDatabasePath() + "-wal"))
        << "vqreg removed the log of a database still open here";
    EXPECT_NE(shared.DataVersion(), before) << "the change is not seen here";
    EXPECT_EQ(shared.ReadString("DLLimit"), "102400");
    // The second connection must still be usable after vqreg has closed the database, and a new
    // vqreg process must see what it writes.
    own.WriteString("tDL", "2");
    EXPECT_EQ(Vqreg({"query", key, "tDL"}).out, "2\n");
}

TEST_F(VqregTest, AddQueryDeleteOfEveryType) {
    const std::string key = "\\SOFTWARE\\Vaquor\\Security";
    // Binary data may be typed with blanks between the bytes; query prints it without them, as
    // 070101.
    EXPECT_EQ(Vqreg({"add", key, "DefPerms", "--type", "binary", "--data", "07 01 01"}).code, 0);
    EXPECT_EQ(Vqreg({"add", key, "Defact", "--data", "1"}).code, 0);
    // The lowest 32-bit number also shows that a word with a leading minus sign is taken as the
    // data and not as an option.
    EXPECT_EQ(Vqreg({"add", key, "n", "-t", "int", "--data", "-2147483648"}).code, 0);
    EXPECT_EQ(Vqreg({"add", key, "odd \"%s\\", "--data", "a\\b \"c\" %n"}).code, 0);

    Registry reg;
    ASSERT_TRUE(reg.OpenKey(key, false));
    EXPECT_EQ(reg.ReadBinary("DefPerms"), (std::vector<uint8_t>{7, 1, 1}));
    // Added without a type, the value was stored as text, which is the default.
    EXPECT_EQ(reg.ReadString("Defact"), "1");
    EXPECT_EQ(reg.ReadInteger("n"), INT32_MIN);
    EXPECT_EQ(reg.ReadString("odd \"%s\\"), "a\\b \"c\" %n");

    EXPECT_EQ(Vqreg({"query", key, "DefPerms"}).out, "070101\n");
    EXPECT_EQ(Vqreg({"query", key, "odd \"%s\\"}).out, "a\\b \"c\" %n\n");
    const ToolRun listing = Vqreg({"query", "SOFTWARE\\Vaquor"});
    EXPECT_EQ(listing.code, 0);
    // The key was given without its leading backslash and is listed in full form, followed by the
    // key below it.
    EXPECT_EQ(listing.out, "\\SOFTWARE\\Vaquor\n\\SOFTWARE\\Vaquor\\Security\n");

    EXPECT_EQ(Vqreg({"delete", key, "Defact"}).code, 0);
    EXPECT_FALSE(reg.ValueExists("Defact"));
    // Exit code 1 stands for something that does not exist, here the value deleted just before.
    EXPECT_EQ(Vqreg({"delete", key, "Defact"}).code, 1);
    EXPECT_EQ(Vqreg({"delete", "\\SOFTWARE"}).code, 0);
    EXPECT_FALSE(reg.KeyExists("\\SOFTWARE"));
    EXPECT_EQ(Vqreg({"query", key}).code, 1);
}

TEST_F(VqregTest, ExportImportRoundTrip) {
    {
        Registry reg;
        // The path holds what the export's own syntax uses: a closing bracket, which ends a key
        // line, and a percent sign, which starts an escape. The backslash makes "run]" a key of
        // its own below "100%".
        reg.OpenKey("\\SOFTWARE\\Vaquor\\Applications\\/opt/my app/100%\\run]", true);
        // The length is given because of the zero byte at index 30, where a plain literal would
        // end. Line breaks, a control character, quotes and a backslash need escapes to stay on
        // one line.
        reg.WriteString("text", std::string("line\nbreak\r\ttab \x01 \"q\" \\ ünï \0 end", 33));
        reg.WriteString("", "empty name");
        const uint8_t bytes[] = {0, 0xFF, 0x10};
        reg.WriteBinary("bin", bytes, 3);
        reg.WriteBinary("nothing", nullptr, 0);
        reg.WriteInteger("n", -5);
        // A key without values has no value line to carry it, so the export must write its key
        // line regardless.
        reg.OpenKey("\\SOFTWARE\\Vaquor\\empty key", true);
    }
    const ToolRun exported = Vqreg({"export"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(exported.out.rfind(kRegistryExportHeader, 0), 0u);

    const std::string other = env.Root() + "/other.db";
    const ToolRun imported = Vqreg({"--db", other, "import", "-"}, exported.out);
    ASSERT_EQ(imported.code, 0) << imported.err;
    const ToolRun again = Vqreg({"export", "--db", other});
    // Equal text shows that order, types and empty items came through as well. The option --db is
    // accepted before the command and after it.
    EXPECT_EQ(again.out, exported.out);

    Registry copy(other);
    ASSERT_TRUE(copy.OpenKey("\\SOFTWARE\\Vaquor\\Applications\\/opt/my app/100%\\run]", false));
    // Read from the copy directly, because a loss in the export itself, such as text cut at the
    // zero byte, would look the same in both exports.
    EXPECT_EQ(copy.ReadString("text").size(), 33u);
    EXPECT_EQ(copy.ReadInteger("n"), -5);
    EXPECT_EQ(copy.GetDataType("nothing"), RegType::Binary);
    EXPECT_TRUE(copy.KeyExists("\\SOFTWARE\\Vaquor\\empty key"));

    // Exporting a part gives that key and what lies below it only.
    const ToolRun part = Vqreg({"export", "\\SOFTWARE\\Vaquor\\empty key"});
    EXPECT_EQ(part.out, std::string(kRegistryExportHeader) + "\n[\\SOFTWARE\\Vaquor\\empty key]\n");
}

TEST_F(VqregTest, BadInputGivesClearErrorsAndExitCodes) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        // The expected codes are 1 for a key that does not exist, 2 for wrong arguments, data or
        // import text, and 3 for a file or database that can't be opened. For the last, the folder
        // name of 300 characters is longer than the 255 bytes Linux file systems usually allow, so
        // even root can't make it.
        int code;
        const char* message;
    } cases[] = {
        {{}, "", 2, "no command"},
        {{"frob"}, "", 2, "unknown command 'frob'"},
        {{"query"}, "", 2, "wrong number of arguments"},
        {{"add", "\\k", "v", "--type", "int", "--data", "12x"},
         "",
         2,
         "not a 32-bit decimal integer"},
        {{"add", "\\k", "v", "--type", "int", "--data", "4294967296"}, "", 2, "not a 32-bit"},
        {{"add", "\\k", "v", "--type", "binary", "--data", "7"}, "", 2, "hex"},
        {{"add", "\\k", "v", "--type", "dword", "--data", "1"}, "", 2, "unknown type 'dword'"},
        {{"add", "\\k", "v", "--type"}, "", 2, "--type needs"},
        {{"query", "\\k", "--data", "1"}, "", 2, "belong to add"},
        {{"query", "\\missing"}, "", 1, "key \\missing does not exist"},
        {{"export", "\\missing"}, "", 1, "does not exist"},
        {{"delete", "\\"}, "", 2, "root key"},
        {{"import", "/nonexistent/file"}, "", 3, "can not read"},
        {{"import", "-"}, "hello\n", 2, "line 1: not a registry export"},
        {{"import", "-"}, "Vaquor registry export 1\n\"v\"=int:1\n", 2, "line 2: a value before"},
        {{"import", "-"},
         "Vaquor registry export 1\n[\\ok]\n\"a\"=int:1\n[\\k]\n\"v\"=text:\"open\n",
         2,
         "line 5: missing closing"},
        {{"import", "-"},
         "Vaquor registry export 1\n[\\k]\n\"v\"=text:\"\\q\"\n",
         2,
         "unknown escape"},
        // Settings the program would not read with that type.
        {{"add", "\\SOFTWARE\\Vaquor\\Security", "Defact", "--type", "int", "--data", "1"},
         "",
         2,
         "is read as text, not int (use --type text)"},
        {{"add", "\\SOFTWARE\\Vaquor\\Applications\\/usr/bin/x", "perms", "--data", "070101"},
         "",
         2,
         "is read as binary"},
        {{"add", "\\SOFTWARE\\Vaquor\\System", "MABR", "--type", "text", "--data", "20"},
         "",
         2,
         "is read as int"},
        {{"import", "-"},
         "Vaquor registry export 1\n[\\ok]\n[\\SOFTWARE\\Vaquor\\Security]\n\"Defact\"=int:1\n",
         2,
         "nothing imported"},
        {{"--db", env.Root() + "/not-a-folder/x/../../../" + std::string(300, 'x') + "/r.db",
          "export"},
         "",
         3,
         "registry"},
    };
    for (const auto& c : cases) {
        const ToolRun run = Vqreg(c.args, c.input);
        std::string all;
        for (const auto& a : c.args)
            all += a + " ";
        EXPECT_EQ(run.code, c.code) << all << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << all << " said: " << run.err;
    }
    // A refused import wrote nothing, not even its good first half.
    EXPECT_FALSE(Registry().KeyExists("\\ok"));
}

// The program's own values take what the program takes and nothing else, through add and
// through import alike; values outside its keys stay free.
TEST_F(VqregTest, OwnSettingsTakeOnlyWhatTheProgramAccepts) {
    const std::string app = "\\SOFTWARE\\Vaquor\\Applications\\/opt/none/app";
    const std::string sys = "\\SOFTWARE\\Vaquor\\System";
    const std::string root = "\\SOFTWARE\\Vaquor\\";
    const struct {
        std::string key;
        const char* name;
        const char* type;
        std::string data;
        bool accepted;
    } cases[] = {
        {app, "ULLimit", "text", "1", true},
        {app, "ULLimit", "text", "0", false}, // read as no limit, never written so
        {app, "DLLimit", "text", "2147483647", true},
        {sys, "ULLimit", "text", "+4096", true},
        {app, "DLLimit", "text", "2147483648", false},
        {app, "ULLimit", "text", "-5", false},
        {app, "ULLimit", "text", "99999999999999999999", false},
        {app, "ULLimit", "text", "10k", false},
        {app, "ULLimit", "text", "", false},
        {sys, "DLLimit", "text", "-1", false},
        {app, "LimUL", "text", "True", true},
        {app, "LimDL", "text", "false", true},
        {app, "LimUL", "text", "0", true}, // the program reads a number as a switch
        {app, "LimUL", "text", "yes", false},
        {sys, "LimDL", "text", "", false},
        {app, "perms", "binary", "070101", true},
        {app, "perms", "binary", "07", false},
        {app, "perms", "binary", "", false},
        {app, "perms", "binary", "07010100", false},
        {app, "priority", "int", "0", true},
        {app, "priority", "int", "2", true},
        {app, "priority", "int", "3", false},
        {app, "priority", "int", "-1", false},
        {app, "tDL", "text", "3000000", true},
        {app, "tDL", "text", "-1", false},
        {sys, "MABR", "int", "100", true},
        {sys, "MABR", "int", "101", false},
        {sys, "AutoDetect", "int", "2", false},
        {sys, "BW", "binary",
         "00100000"
         "00400000"
         "ffffff7f",
         true},
        {sys, "BW", "binary", "0010000000400000", false},
        {root + "Security", "Defact", "text", "1", true},
        {root + "Security", "Defact", "text", "2", false},
        {root + "Security", "DefPerms", "binary", "0701", false},
        {root + "general", "auto_update", "text", "maybe", false},
        {root + "general", "uncheck", "text", "46005.5", true},
        {root + "general", "uncheck", "text", "tomorrow", false},
        {root + "general\\warnings", "3", "text", "False", true},
        {root + "network", "10.0.0.1&255.0.0.0", "text", "nope", false},
        {root + "whois", "ReadTimeout", "text", "50", false},
        // Not the program's: free.
        {"\\SOFTWARE\\Other", "ULLimit", "text", "-5", true},
        {app, "notes", "text", "anything", true},
        {app + "\\sub", "perms", "binary", "07", true},
    };
    std::string good = std::string(kRegistryExportHeader) + "\n", all = good;
    int refused = 0;
    for (const auto& c : cases) {
        const std::string row = c.key + " " + c.name + " " + c.type + " '" + c.data + "'";
        const ToolRun run = Vqreg({"add", c.key, c.name, "--type", c.type, "--data", c.data});
        Registry reg;
        const bool stored = reg.OpenKey(c.key, false) && reg.ValueExists(c.name);
        if (c.accepted) {
            EXPECT_EQ(run.code, 0) << row << ": " << run.err;
            EXPECT_TRUE(stored) << row;
            EXPECT_EQ(Vqreg({"query", c.key, c.name}).out, c.data + "\n") << row;
        } else {
            EXPECT_EQ(run.code, 2) << row;
            EXPECT_NE(run.err.find("nothing written"), std::string::npos) << row << ": " << run.err;
            EXPECT_FALSE(stored) << row << " was written";
            ++refused;
        }
        if (stored)
            reg.DeleteValue(c.name);
        const std::string data = std::string(c.type) == "text" ? QuoteRegistryText(c.data) : c.data;
        const std::string lines =
            "[" + c.key + "]\n" + QuoteRegistryText(c.name) + "=" + c.type + ":" + data + "\n";
        all += lines;
        if (c.accepted)
            good += lines;
    }
    // One rule, one reason: the limit's says what it accepts.
    const ToolRun limit = Vqreg({"add", app, "ULLimit", "--data", "-5"});
    EXPECT_NE(limit.err.find("'ULLimit' in " + app +
                             " is the upload limit in bytes per second: a whole number from 1 "
                             "to 2147483647, not '-5'"),
              std::string::npos)
        << limit.err;

    // An import with one bad value writes none; each bad value is named.
    const std::string other = env.Root() + "/import.db";
    const ToolRun bad = Vqreg({"--db", other, "import", "-"}, all);
    EXPECT_EQ(bad.code, 2);
    int named = 0;
    for (size_t at = 0; (at = bad.err.find("vqreg: -: '", at)) != std::string::npos; ++at)
        ++named;
    EXPECT_EQ(named, refused) << bad.err;
    EXPECT_NE(bad.err.find("nothing imported"), std::string::npos);
    EXPECT_FALSE(Registry(other).KeyExists(app));
    // A name of 1 MiB (an address&mask name, matched by a pattern) is judged, and the
    // reason stays short.
    const std::string huge(1 << 20, '1');
    const ToolRun longName =
        Vqreg({"--db", other, "import", "-"}, std::string(kRegistryExportHeader) +
                                                  "\n[\\SOFTWARE\\Vaquor\\network]\n\"" + huge +
                                                  "&1\"=text:\"nope\"\n");
    EXPECT_EQ(longName.code, 2);
    EXPECT_LT(longName.err.size(), 1000u) << longName.err.substr(0, 300);
    const ToolRun fine = Vqreg({"--db", other, "import", "-"}, good);
    EXPECT_EQ(fine.code, 0) << fine.err;
    Registry copy(other);
    ASSERT_TRUE(copy.OpenKey(sys, false));
    EXPECT_EQ(copy.ReadString("ULLimit"), "+4096");
}

// A limit is a rate of 1 to 2147483647 bytes per second; anything else, which the program
// would read as no limit, is refused by add and import alike, with the reason.
TEST_F(VqregTest, LimitsAreWholeRatesOfAtLeastAByteASecond) {
    const std::string app = "\\SOFTWARE\\Vaquor\\Applications\\/usr/bin/x";
    const std::string system = "\\SOFTWARE\\Vaquor\\System";
    struct {
        std::string key, name, data;
        bool taken;
    } const cases[] = {
        {app, "DLLimit", "1", true},
        {app, "ULLimit", "2147483647", true},
        {system, "DLLimit", "+5", true},
        {app, "DLLimit", "0", false},
        {app, "ULLimit", "-5", false},
        {system, "ULLimit", "2147483648", false},
        {app, "DLLimit", "12k", false},
        {app, "DLLimit", "", false},
        {"\\SOFTWARE\\Other", "DLLimit", "0", true}, // not a limit the program reads
    };
    const auto stored = [](const std::string& key, const std::string& name) {
        Registry reg;
        return reg.OpenKey(key, false) && reg.ValueExists(name) ? reg.ReadString(name)
                                                                : std::string("(none)");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.name + " " + c.data);
        const std::string before = stored(c.key, c.name);
        const ToolRun added = Vqreg({"add", c.key, c.name, "--data", c.data});
        EXPECT_EQ(added.code, c.taken ? 0 : 2) << added.err;
        const std::string text = std::string(kRegistryExportHeader) + "\n[" + c.key + "]\n\"" +
                                 c.name + "\"=text:\"" + c.data + "\"\n";
        const ToolRun imported = Vqreg({"import", "-"}, text);
        EXPECT_EQ(imported.code, c.taken ? 0 : 2) << imported.err;
        EXPECT_EQ(stored(c.key, c.name), c.taken ? c.data : before);
        if (c.taken)
            continue;
        for (const ToolRun* run : {&added, &imported})
            EXPECT_NE(run->err.find("a whole number from 1 to 2147483647, not '" + c.data + "'"),
                      std::string::npos)
                << run->err;
        EXPECT_NE(imported.err.find("nothing imported"), std::string::npos);
    }
}

// A program is known by its real path: settings written under a link to it go to the
// target's key, and vqreg says so; values the program does not read are left alone.
TEST_F(VqregTest, ApplicationKeysFollowLinks) {
    const std::string target = env.Root() + "/program", link = env.Root() + "/link";
    // One check covers both calls: if open fails, close gets -1 and fails too.
    ASSERT_EQ(close(open(target.c_str(), O_WRONLY | O_CREAT, 0700)), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string apps = "\\SOFTWARE\\Vaquor\\Applications\\";
    const ToolRun run = Vqreg({"add", apps + link, "LimDL", "--data", "True"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("stored under " + target), std::string::npos) << run.err;
    Registry reg;
    // Nothing may be left under the link's name, or the same program would have two sets of
    // settings.
    EXPECT_FALSE(reg.KeyExists(apps + link));
    ASSERT_TRUE(reg.OpenKey(apps + target, false));
    EXPECT_EQ(reg.ReadString("LimDL"), "True");

    const ToolRun unknown = Vqreg({"add", apps + target, "note", "--type", "int", "--data", "3"});
    EXPECT_EQ(unknown.code, 0) << unknown.err;
    // The path is already the real one and "note" is no known setting, so there is nothing to
    // report, even with type int.
    EXPECT_EQ(unknown.err, "");
}

TEST_F(VqregTest, WorksBesideARunningWriter) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (pid_t(0) == writer) {
        close(ready[0]);
        Registry reg;
        reg.OpenKey("\\SOFTWARE\\Vaquor\\System", true);
        for (int32_t i = 0;; ++i) {
            reg.WriteInteger("tick", i);
            reg.WriteString("text", std::string(2000, 'a' + i % 26));
            // The signal comes after ten full rounds, so the database and its key exist and the
            // writer is busy before vqreg first runs.
            if (i == 10 && write(ready[1], "r", 1) != 1)
                _exit(3);
            usleep(2000); // a busy program, not a denial of service
        }
    }
    // However the test ends, the writer goes with it.
    struct Reaper {
        pid_t pid;
        // Runs on a failed ASSERT as well, which returns from the test early. Being local to the
        // test body, it ends and collects the writer before the fixture's TempEnv is destroyed.
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{writer};
    // With this copy closed, the read below returns 0 and the test fails if the writer dies early;
    // otherwise it would wait forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Each round has vqreg write, read one value and export a subtree while the writer keeps
    // committing. A lock held at the wrong moment must be waited out, as any exit code but 0 fails
    // the test.
    for (int i = 0; i < 10; ++i) {
        const ToolRun add = Vqreg({"add", "\\SOFTWARE\\Vaquor\\general", "n" + std::to_string(i),
                                   "--data", std::to_string(i)});
        ASSERT_EQ(add.code, 0) << add.err;
        const ToolRun query = Vqreg({"query", "\\SOFTWARE\\Vaquor\\System", "tick"});
        ASSERT_EQ(query.code, 0) << query.err;
        const ToolRun exported = Vqreg({"export", "\\SOFTWARE\\Vaquor"});
        ASSERT_EQ(exported.code, 0) << exported.err;
    }
    Registry reg;
    reg.OpenKey("\\SOFTWARE\\Vaquor\\general", false);
    EXPECT_EQ(reg.GetValueNames().size(), 10u);
}

TEST(RegistryText, ParsesWhatItWrites) {
    // Windows line ends, comments and blank lines are accepted though the writer need not produce
    // them. In key paths %25 stands for a percent sign and %0a for a line break, so the path reads
    // \a%b plus a line break; value names use backslash escapes, as \x00 here.
    const auto keys = ParseRegistryText(std::string(kRegistryExportHeader) +
                                        "\r\n# comment\r\n\r\n[\\a%25b%0a]\r\n"
                                        "\"x\\x00y\"=binary:00 ff\r\n\"i\"=int:-1\r\n");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].path, "\\a%b\n");
    ASSERT_EQ(keys[0].values.size(), 2u);
    EXPECT_EQ(keys[0].values[0].name, std::string("x\0y", 3));
    EXPECT_EQ(keys[0].values[0].bytes, (std::vector<uint8_t>{0, 0xFF}));
    EXPECT_EQ(FormatValueLine(keys[0].values[1]), "\"i\"=int:-1");
    EXPECT_EQ(EncodeKeyPath("\\a%b\n"), "\\a%25b%0a");
    // Hex digits come in pairs: a single digit is half a byte, and a separator may stand between
    // two bytes but not inside one. Failure is an empty optional, which differs from an empty list
    // of bytes.
    EXPECT_EQ(FromHex("0"), std::nullopt);
    EXPECT_EQ(FromHex("0 7"), std::nullopt);
    EXPECT_EQ(FromHex("07:01,01"), (std::vector<uint8_t>{7, 1, 1}));
}

} // namespace
} // namespace vq
