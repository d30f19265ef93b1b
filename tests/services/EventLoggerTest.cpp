// The ring file of refused connections and the event records built from sockets.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ModelFixture.h"
#include "TestEnv.h"
#include "platform/Paths.h"
#include "services/EventLogger.h"
#include "services/Logger.h"

namespace vq::test {
namespace {

// Sizes below are worked out from this number while records are written as raw structs, so the
// checks hold only while sizeof(TxoEventRecord) is 248.
constexpr int kRecord = 248;
// A 4-byte header, then 300 slots of 248 bytes: 4 + 74400.
constexpr int kFull = 4 + 300 * kRecord; // 74404

// A file that can't be read gives -1, which no expected size equals, not even that of an empty
// file.
long FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// Puts the header together lowest byte first. The top byte is widened to unsigned before the
// shift, so a negative header doesn't shift into the sign bit of an int. Bytes that can't be read
// stay 0, so a result of 0 alone doesn't prove that a header exists; the size checks do that.
int32_t HeaderOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// Event number n: its number is the time, so the order of records is visible.
TxoEventRecord Numbered(int n) {
    TxoEventRecord r;
    // Clears the reserved bytes too, since whole records are copied into file images as raw
    // memory.
    std::memset(&r, 0, sizeof r);
    r.Time = n;
    r.ApplicationLength = 1;
    r.Application[0] = 'a';
    r.Remote = TxoEventAddress{2, htons(80), Ip(10, 0, 0, 1), {}};
    r.Direction = EventOutgoing;
    return r;
}

// Walks the logical indexes, where 0 is the oldest record wherever it lies in the file, so the
// result is in the order of writing.
std::vector<int> ReadAllTimes(const TxoLogger& log) {
    std::vector<int> times;
    TxoEventRecord r;
    for (int32_t i = 0; i < log.RecordCount(); ++i) {
        EXPECT_TRUE(log.ReadRecord(i, &r)) << "record " << i;
        times.push_back(static_cast<int>(r.Time));
    }
    return times;
}

class EventLogFile : public ::testing::Test {
protected:
    EventLogFile() { MakeFolders(env.Home()); }
    std::string Path() const { return env.Home() + "events.log"; }
    std::unique_ptr<TxoEventLogger> Open() { return std::make_unique<TxoEventLogger>(Path()); }
    // Both ends are included: Fill(log, 301, 301) writes one event.
    void Fill(TxoEventLogger& log, int from, int to) {
        for (int n = from; n <= to; ++n) {
            const TxoEventRecord r = Numbered(n);
            log.Append(&r);
        }
    }
    TempEnv env;
};

TEST_F(EventLogFile, NewFileHasOnlyTheHeaderAndFirstEventMakes252Bytes) {
    auto log = Open();
    EXPECT_EQ(FileSize(Path()), 4);
    EXPECT_EQ(log->RecordCount(), 0);
    Fill(*log, 1, 1);
    EXPECT_EQ(FileSize(Path()), 252);
    // The header is the slot of the oldest record, not a count, so it stays 0 while the ring
    // fills.
    EXPECT_EQ(HeaderOf(Path()), 0);
    EXPECT_EQ(ReadAllTimes(*log), std::vector<int>{1});
}

TEST_F(EventLogFile, RingFillsAt300AndThenOverwritesTheOldest) {
    auto log = Open();
    Fill(*log, 1, 300);
    EXPECT_EQ(FileSize(Path()), kFull);
    EXPECT_EQ(HeaderOf(Path()), 0);
    EXPECT_EQ(log->RecordCount(), 300);

    Fill(*log, 301, 301);
    EXPECT_EQ(FileSize(Path()), kFull) << "the ring never grows";
    // Event 301 went into slot 0 and the oldest is now in slot 1. Logical i lies in slot (head +
    // i) % 300, so logical 299 is (1 + 299) % 300 = slot 0, which holds 301.
    EXPECT_EQ(HeaderOf(Path()), 1);
    TxoEventRecord r;
    ASSERT_TRUE(log->ReadRecord(0, &r));
    EXPECT_EQ(r.Time, 2) << "logical 0 is the second event ever written";
    ASSERT_TRUE(log->ReadRecord(299, &r));
    EXPECT_EQ(r.Time, 301);

    // The header wraps back to 0 after a whole turn.
    Fill(*log, 302, 600);
    EXPECT_EQ(HeaderOf(Path()), 0);
    const std::vector<int> times = ReadAllTimes(*log);
    EXPECT_EQ(times.front(), 301);
    EXPECT_EQ(times.back(), 600);
}

TEST_F(EventLogFile, RestartWithFullFileReadsOldestFirstAndOverwritesIt) {
    {
        // The inner block ends this logger before the next Open(), because the file can have only
        // one holder. Events 301 to 305 replaced slots 0 to 4, hence head 5.
        auto log = Open();
        Fill(*log, 1, 305); // head 5
    }
    auto log = Open();
    EXPECT_EQ(log->Head(), 5);
    std::vector<int> times = ReadAllTimes(*log);
    ASSERT_EQ(times.size(), 300u);
    EXPECT_EQ(times.front(), 6);
    EXPECT_EQ(times.back(), 305);

    // Goes to slot 5, where event 6 was, and moves the head to 6.
    Fill(*log, 306, 306);
    times = ReadAllTimes(*log);
    EXPECT_EQ(times.front(), 7) << "the oldest (6) was overwritten";
    EXPECT_EQ(times.back(), 306);
    EXPECT_EQ(HeaderOf(Path()), 6);
}

TEST_F(EventLogFile, FileIsHeldByOneWriterOnly) {
    auto log = Open();
    EXPECT_THROW(TxoEventLogger second(Path()), std::runtime_error);
}

// Torn writes and foreign files: the program starts, keeps what reads, and writes on in
// the right places.
TEST_F(EventLogFile, DamagedFilesAreTakenAsFarAsTheyRead) {
    struct Case {
        const char* name;
        std::string content; // file before opening
        std::vector<int> kept;
    };
    // Builds a file image with the records in slot order, whatever the header says, so a case can
    // pair good records with a header that doesn't fit them.
    auto records = [](int from, int to, int32_t header) {
        std::string image(4, '\0');
        std::memcpy(image.data(), &header, 4);
        for (int n = from; n <= to; ++n) {
            const TxoEventRecord r = Numbered(n);
            image.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        return image;
    };
    std::vector<int> first3{1, 2, 3};
    // The header has a meaning only in a full ring. With three records even 2, a valid slot
    // number, must be dropped, or reading would start at the third record.
    const Case cases[] = {
        {"empty file", "", {}},
        {"torn header", std::string("\x01\x00", 2), {}},
        {"partial last record", records(1, 3, 0) + std::string(100, 'x'), first3},
        {"header past the ring", records(1, 3, 1000), first3},
        {"negative header", records(1, 3, -7), first3},
        {"header set before the ring is full", records(1, 3, 2), first3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(Path().c_str());
        WriteFile(Path(), c.content);
        std::unique_ptr<TxoEventLogger> log;
        ASSERT_NO_THROW(log = Open());
        EXPECT_EQ(ReadAllTimes(*log), c.kept);
        // Checked before anything is appended: opening alone already puts the header on disk
        // right.
        EXPECT_EQ(HeaderOf(Path()), 0);
        Fill(*log, 50, 51);
        std::vector<int> expected = c.kept;
        expected.push_back(50);
        expected.push_back(51);
        EXPECT_EQ(ReadAllTimes(*log), expected);
        // With three kept records this is 4 + 5 * 248 = 1244. The 100 stray bytes of the partial
        // record must be overwritten; appending behind them would give 1344 and put the new
        // records out of step with the slots.
        EXPECT_EQ(FileSize(Path()), static_cast<long>(4 + expected.size() * kRecord));
        // Must come before the assignment below: Open() runs first there, and would throw while
        // the old logger still holds the file.
        log.reset();
        // And again after a restart.
        log = Open();
        EXPECT_EQ(ReadAllTimes(*log), expected);
    }
}

TEST_F(EventLogFile, FullRingWithBadHeaderStartsAtSlotZeroAndWritesOn) {
    {
        auto log = Open();
        Fill(*log, 1, 300);
    }
    {
        // Opening for both reading and writing keeps the contents; writing alone would cut the
        // file to nothing. Only the first four bytes change.
        std::fstream f(Path(), std::ios::in | std::ios::out | std::ios::binary);
        // One past the last slot, as slots run from 0 to 299.
        const int32_t bad = 300;
        f.write(reinterpret_cast<const char*>(&bad), 4);
    }
    auto log = Open();
    EXPECT_EQ(log->Head(), 0);
    // With the head taken as 0, this replaces event 1 in slot 0, and event 2 becomes the oldest.
    Fill(*log, 301, 301);
    EXPECT_EQ(FileSize(Path()), kFull);
    const std::vector<int> times = ReadAllTimes(*log);
    EXPECT_EQ(times.front(), 2);
    EXPECT_EQ(times.back(), 301);
}

TEST_F(EventLogFile, ReadPastTheRecordsFails) {
    auto log = Open();
    Fill(*log, 1, 2);
    TxoEventRecord r;
    // Two records have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_FALSE(log->ReadRecord(2, &r));
    EXPECT_FALSE(log->ReadRecord(-1, &r));
}

// Whatever stands under the ring's name and is no ring of ours is set aside as NAME.bad (a
// link as the link: what it pointed to keeps its text), said once in the error log, and the
// ring starts anew as a file of the user's alone. Nothing hangs, nothing is read whole.
TEST_F(EventLogFile, WhatIsNoRingOfOursIsSetAsideAndStartedAnew) {
    const std::string other = env.Root() + "/notes.txt";
    const std::string text(60, 'n');
    struct Case {
        const char* what;
        std::function<void()> make;
        bool badIsLink;
    };
    const Case cases[] = {
        {"link to another file", [&] { ASSERT_EQ(symlink(other.c_str(), Path().c_str()), 0); },
         true},
        {"dangling link",
         [&] { ASSERT_EQ(symlink((env.Root() + "/nowhere").c_str(), Path().c_str()), 0); }, true},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(Path().c_str(), 0600), 0); }, false},
        {"folder", [&] { ASSERT_EQ(mkdir(Path().c_str(), 0700), 0); }, false},
        {"longer than the ring", [&] { WriteFile(Path(), std::string(kFull + 1, 'x')); }, false},
        {"1 GiB, sparse",
         [&] {
             WriteFile(Path(), "");
             ASSERT_EQ(truncate(Path().c_str(), 1L << 30), 0);
         },
         false},
        {"a second name of another file",
         [&] { ASSERT_EQ(link(other.c_str(), Path().c_str()), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Path());
        std::filesystem::remove_all(Path() + ".bad");
        std::filesystem::remove(env.Home() + "vqlg.dat");
        WriteFile(other, text);
        c.make();
        std::unique_ptr<TxoEventLogger> log;
        ASSERT_NO_THROW(log = Open());
        EXPECT_EQ(log->RecordCount(), 0);
        Fill(*log, 1, 1);
        log.reset();
        struct stat st {};
        ASSERT_EQ(lstat(Path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(FileSize(Path()), 4 + kRecord);
        EXPECT_EQ(ReadFile(other), text);
        ASSERT_EQ(lstat((Path() + ".bad").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.badIsLink);
        const std::string said = ReadFile(env.Home() + "vqlg.dat");
        EXPECT_NE(said.find(Path() + " "), std::string::npos) << said;
        EXPECT_NE(said.find("set aside as " + Path() + ".bad"), std::string::npos) << said;
        // A sound ring is opened again as it is, with nothing more said.
        log = Open();
        EXPECT_EQ(log->RecordCount(), 1);
        log.reset();
        EXPECT_EQ(ReadFile(env.Home() + "vqlg.dat"), said);
    }
}

// A sound ring open to others (an older copy, another umask) is kept and made the user's
// alone.
TEST_F(EventLogFile, ASoundRingOpenToOthersIsMadePrivate) {
    {
        auto log = Open();
        Fill(*log, 1, 2);
    }
    ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
    auto log = Open();
    EXPECT_EQ(ReadAllTimes(*log), (std::vector<int>{1, 2}));
    struct stat st {};
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(FileExists(Path() + ".bad"));
}

// A reader (the problem report) takes nothing through a link and changes nothing.
TEST_F(EventLogFile, ReaderRefusesALinkAndLeavesIt) {
    const std::string ring = env.Root() + "/ring";
    {
        TxoEventLogger log(ring);
        Fill(log, 1, 2);
    }
    ASSERT_EQ(symlink(ring.c_str(), Path().c_str()), 0);
    EXPECT_TRUE(ReadLogRecords(Path(), kRecord, 300).empty());
    EXPECT_EQ(ReadLogRecords(ring, kRecord, 300).size(), 2u);
    struct stat st {};
    ASSERT_EQ(lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

class EventRecords : public ModelTest {
protected:
    EventRecords() { MakeFolders(env.Home()); }
    TxoCSocket* SocketOf(const std::string& path, uint8_t state) {
        TxoCSocket* s = Socket(Instance(App(path), 4242), 77);
        // The state decides the direction of the record: SocketOutgoing gives an outgoing event,
        // SocketListening an incoming one.
        s->State = state;
        return s;
    }
};

TEST_F(EventRecords, OutgoingAttemptFillsTheRecordAndTheBalloon) {
    TxoCSocket* s = SocketOf("/usr/bin/curl", SocketOutgoing);
    s->LocalAddress = Addr(Ip(192, 168, 1, 2), htons(5555)); // not copied for outgoing
    const auto remote = Addr(Ip(93, 184, 216, 34), htons(443));
    const TxoEventRecord r = TxoEventLogger::MakeRecord(s, 0, remote, At(0));
    EXPECT_EQ(r.Time, At(0));
    EXPECT_EQ(r.ApplicationName(), "curl");
    EXPECT_EQ(r.Direction, EventOutgoing);
    EXPECT_EQ(r.Action, EventBlocked);
    // Stored in the layout of a sockaddr_in, as the file always held it.
    const TxoEventAddress stored{2, remote.Port, remote.Address, {}};
    // Compares raw bytes, so the zero tail after the address is checked as well as family, port
    // and address.
    EXPECT_EQ(std::memcmp(&r.Remote, &stored, sizeof stored), 0);
    const TxoEventAddress zero{};
    EXPECT_EQ(std::memcmp(&r.Local, &zero, 16), 0);
    EXPECT_EQ(TxoEventLogger::BalloonText(r), "VQ blocked connection to 93.184.216.34\r\nby curl");
}

TEST_F(EventRecords, IncomingAttemptKeepsTheListeningAddress) {
    TxoCSocket* s = SocketOf("/usr/sbin/sshd", SocketListening);
    s->LocalAddress = Addr(Ip(0, 0, 0, 0), htons(22));
    const TxoEventRecord r =
        TxoEventLogger::MakeRecord(s, 0, Addr(Ip(10, 0, 0, 5), htons(40000)), At(0));
    EXPECT_EQ(r.Direction, EventIncoming);
    // The listening address is all zeros, but family and port are still stored, which tells this
    // record from an outgoing one, whose Local is zero throughout.
    const TxoEventAddress stored{2, htons(22), Ip(0, 0, 0, 0), {}};
    EXPECT_EQ(std::memcmp(&r.Local, &stored, sizeof stored), 0);
    EXPECT_EQ(TxoEventLogger::BalloonText(r), "VQ blocked connection from 10.0.0.5\r\nto sshd");
}

TEST_F(EventRecords, LongNameIsCutTo200AndTheRestIsZero) {
    const std::string name(250, 'n');
    TxoCSocket* s = SocketOf("/opt/" + name, SocketOutgoing);
    const TxoEventRecord r = TxoEventLogger::MakeRecord(s, 0, Addr(Ip(1, 2, 3, 4)), At(0));
    EXPECT_EQ(r.ApplicationLength, 200);
    EXPECT_EQ(r.ApplicationName(), name.substr(0, 200));
    // Looks at the raw image because that is what a file slot holds: leftover memory in these
    // bytes would end up on disk. 246 and 247 are the last two of the 248 bytes.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    for (int at : {209, 210, 211, 246, 247})
        EXPECT_EQ(bytes[at], 0) << "reserved byte " << at;
}

TEST_F(EventRecords, LoggingWritesThenNotifiesThenShowsTheBalloon) {
    TxoEventLogger log(env.Home() + "events.log");
    std::vector<std::string> seen;
    log.OnEvent = [&](TxoEventLogger* from, const TxoEventRecord& r) {
        EXPECT_EQ(from, &log);
        EXPECT_EQ(from->RecordCount(), 1) << "written before the window hears of it";
        seen.push_back("event " + r.ApplicationName());
    };
    log.OnBalloon = [&](const std::string& title, const std::string& text, int ms) {
        seen.push_back(title + "|" + text + "|" + std::to_string(ms));
    };
    // Joins the model to the logger, so ConnectionBlocked below runs the whole path: record
    // written, then OnEvent, then OnBalloon.
    link.OnConnectionBlocked = [&log](TxoCSocket* socket, int action, const TxoEndpoint& address) {
        log.LogConnectionEvent(socket, action, address);
    };
    TxoCSocket* s = SocketOf("/usr/bin/wget", SocketOutgoing);
    link.ConnectionBlocked(s, 0, Addr(Ip(127, 0, 0, 1), htons(8080)));
    // Stops the test here if a callback was missed, as the next lines index into the list.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "event wget");
    EXPECT_EQ(seen[1], "Vaquor Rezuvoza|VQ blocked connection to 127.0.0.1\r\nby wget|5000");
    TxoEventRecord stored;
    ASSERT_TRUE(log.ReadRecord(0, &stored));
    EXPECT_EQ(stored.Time, At(0));
    // The port is kept in network byte order, as it came from the endpoint, and needs turning
    // round before the comparison.
    EXPECT_EQ(ntohs(stored.Remote.port), 8080);

    // Without windows both callbacks are unset: the event is still written.
    log.OnEvent = nullptr;
    log.OnBalloon = nullptr;
    link.ConnectionBlocked(s, 0, Addr(Ip(127, 0, 0, 1), htons(8081)));
    EXPECT_EQ(log.RecordCount(), 2);
}

} // namespace
} // namespace vq::test
