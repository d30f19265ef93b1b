#include "provider/MMFMan.h"

#include "TestEnv.h"
#include "platform/Paths.h"
#include "wire/ProviderProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vq {
namespace {

class MMFManTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = RuntimeFolder();
        cache.Prefix = "zelk";
        cache.Folder = folder;
    }
    std::string PathOf(int32_t n) const { return folder + "/zelk" + std::to_string(n); }
    // A block as the provider makes it: a file of `size` bytes starting with `text`.
    void MakeBlock(int32_t n, const std::string& text, size_t size) const {
        const int fd = open(PathOf(n).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    std::string ReadText(int32_t n, size_t size, bool retry = true) {
        std::vector<char> buf(size, '?');
        if (!cache.Read(n, buf.data(), retry, size))
            return "<failed>";
        return std::string(buf.data(), strnlen(buf.data(), size));
    }

    test::TempEnv env;
    std::string folder;
    TxoMMFMan cache;
};

TEST_F(MMFManTest, NamesCarryTheSignedNumber) {
    EXPECT_EQ(TxoMMFMan::BlockName("zelk", 1234), "zelk1234");
    EXPECT_EQ(TxoMMFMan::BlockName("zelk", -7), "zelk-7");
    EXPECT_EQ(TxoMMFMan::BlockName("zelk", 0), "zelk0");
    EXPECT_EQ(TxoMMFMan::BlockName("zelk", INT32_MIN), "zelk-2147483648");

    ASSERT_NE(cache.Find(-7), nullptr);
    struct stat st {};
    EXPECT_EQ(stat((folder + "/zelk-7").c_str(), &st), 0);
}

TEST_F(MMFManTest, MissingBlockIsCreatedPrivateWith255ZeroBytes) {
    char buf[proto::kCreatedBlockSize];
    std::memset(buf, 0x55, sizeof buf);
    ASSERT_TRUE(cache.Read(42, buf, true, sizeof buf));
    for (char c : buf)
        ASSERT_EQ(c, 0);
    struct stat st {};
    ASSERT_EQ(stat(PathOf(42).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 255);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MMFManTest, WithoutCreateMissingAnUnknownBlockFails) {
    cache.CreateMissing = false;
    char buf[4];
    EXPECT_EQ(cache.Find(9), nullptr);
    EXPECT_FALSE(cache.Read(9, buf, true, sizeof buf));
    EXPECT_FALSE(cache.Write(9, buf, true, sizeof buf));
    struct stat st {};
    EXPECT_NE(stat(PathOf(9).c_str(), &st), 0);
    EXPECT_EQ(cache.Count(), 0);
}

TEST_F(MMFManTest, ShortBlockReadsAsZerosPastItsEnd) {
    MakeBlock(3, "abcd", 4);
    std::vector<unsigned char> buf(1036, 0xEE);
    ASSERT_TRUE(cache.Read(3, buf.data(), true, buf.size()));
    EXPECT_EQ(std::memcmp(buf.data(), "abcd", 4), 0);
    for (size_t i = 4; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0) << i;
}

// The provider changes its block between our reads, so on a relatime mount every read
// would write the block's inode again just to move its access time.
TEST_F(MMFManTest, ReadingARecordLeavesTheAccessTime) {
    MakeBlock(4, "record", 64);
    const timespec old[2] = {{1000, 0}, {0, UTIME_OMIT}}; // accessed long before its change
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf(4).c_str(), old, 0), 0);
    EXPECT_EQ(ReadText(4, 64), "record");
    EXPECT_EQ(ReadText(4, 64), "record");
    struct stat st {};
    ASSERT_EQ(stat(PathOf(4).c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
}

TEST_F(MMFManTest, WriteReachesTheFile) {
    MakeBlock(5, "", 16);
    const char text[16] = "allowance-bytes";
    ASSERT_TRUE(cache.Write(5, text, true, sizeof text));
    char back[16] = {};
    const int fd = open(PathOf(5).c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, back, sizeof back, 0), 16);
    close(fd);
    EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
}

TEST_F(MMFManTest, DropsInOrderOfOpeningNotOfUse) {
    for (int32_t n = 1; n <= 200; ++n)
        ASSERT_NE(cache.Find(n), nullptr);
    EXPECT_EQ(cache.Count(), 200);
    EXPECT_EQ(cache.Entry(0)->Number, 200);
    EXPECT_EQ(cache.Entry(199)->Number, 1);

    // Using block 1 again does not move it forward...
    ASSERT_NE(cache.Find(1), nullptr);
    EXPECT_EQ(cache.IndexOf(1), 199);
    // ...so the 201st block pushes it out.
    ASSERT_NE(cache.Find(201), nullptr);
    EXPECT_EQ(cache.Count(), 200);
    EXPECT_EQ(cache.IndexOf(1), -1);
    EXPECT_EQ(cache.IndexOf(2), 199);
    EXPECT_EQ(cache.Entry(0)->Number, 201);
    // The next use maps it again, at the front.
    ASSERT_NE(cache.Find(1), nullptr);
    EXPECT_EQ(cache.IndexOf(1), 0);
    EXPECT_EQ(cache.IndexOf(2), -1);
}

TEST_F(MMFManTest, NoLimitKeepsEveryBlock) {
    cache.Limit = 0;
    for (int32_t n = 1; n <= 205; ++n)
        ASSERT_NE(cache.Find(n), nullptr);
    EXPECT_EQ(cache.Count(), 205);
}

TEST_F(MMFManTest, CachedBlockIsNeverOpenedAgainByFind) {
    const TMMFEntry* entry = cache.Find(8);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(unlink(PathOf(8).c_str()), 0);
    // Found in the cache: not re-created, same entry.
    EXPECT_EQ(cache.Find(8), entry);
    struct stat st {};
    EXPECT_NE(stat(PathOf(8).c_str(), &st), 0);
    EXPECT_EQ(cache.Count(), 1);
}

TEST_F(MMFManTest, ReplacedBlockIsReopenedOnceAndKeptOnce) {
    MakeBlock(11, "old", 64);
    ASSERT_NE(cache.Find(12), nullptr);
    EXPECT_EQ(ReadText(11, 64), "old");
    ASSERT_NE(cache.Find(13), nullptr); // 11 is no longer first
    ASSERT_EQ(unlink(PathOf(11).c_str()), 0);
    MakeBlock(11, "new", 64);

    EXPECT_EQ(ReadText(11, 64, false), "<failed>");
    EXPECT_EQ(ReadText(11, 64, true), "new");
    EXPECT_EQ(cache.IndexOf(11), 0);
    EXPECT_EQ(cache.Count(), 3);
    int copies = 0;
    for (int i = 0; i < cache.Count(); ++i)
        copies += cache.Entry(i)->Number == 11;
    EXPECT_EQ(copies, 1);
}

// A block found intact for a connection is not looked at again for it: a file replaced
// under its name is only noticed on another connection (or without one), which re-opens
// it and trusts it afresh. A short read is looked at whoever asks.
TEST_F(MMFManTest, TrustHoldsForOneConnectionOnly) {
    MakeBlock(14, "old", 64);
    EXPECT_EQ(ReadText(14, 64), "old");
    char buf[64] = {};
    ASSERT_TRUE(cache.Read(14, buf, false, sizeof buf, 1));
    ASSERT_EQ(unlink(PathOf(14).c_str()), 0);
    MakeBlock(14, "new", 64);

    ASSERT_TRUE(cache.Read(14, buf, false, sizeof buf, 1));
    EXPECT_STREQ(buf, "old") << "trusted: the file was not looked at";
    EXPECT_FALSE(cache.Read(14, buf, false, sizeof buf, 2)) << "another connection looks";
    ASSERT_TRUE(cache.Read(14, buf, true, sizeof buf, 2));
    EXPECT_STREQ(buf, "new");
    ASSERT_TRUE(cache.Read(14, buf, false, sizeof buf, 1));
    EXPECT_STREQ(buf, "new") << "connection 1 looks at the re-opened file";

    // Shrunk to nothing under a trusted connection: the short read is a fault, no signal.
    ASSERT_EQ(truncate(PathOf(14).c_str(), 0), 0);
    char record[1036];
    EXPECT_FALSE(cache.Read(14, record, true, sizeof record, 1));
}

// Each case would raise SIGBUS if the copy were attempted.
TEST_F(MMFManTest, FaultsAreDetectedNotRisked) {
    // Shrunk to nothing after mapping: no page backs the copy any more.
    MakeBlock(20, "x", 4096);
    EXPECT_EQ(ReadText(20, 1036), "x");
    ASSERT_EQ(truncate(PathOf(20).c_str(), 0), 0);
    char buf[1036];
    EXPECT_FALSE(cache.Read(20, buf, true, sizeof buf));
    EXPECT_FALSE(cache.Write(20, buf, true, sizeof buf));

    // Shrunk from two pages to one: a copy within the first page still works.
    MakeBlock(21, "y", 8192);
    ASSERT_NE(cache.Find(21), nullptr);
    ASSERT_EQ(truncate(PathOf(21).c_str(), 100), 0);
    std::vector<char> big(6000);
    EXPECT_FALSE(cache.Read(21, big.data(), true, big.size()));
    EXPECT_EQ(ReadText(21, 1036), "y");

    // A copy longer than the view.
    MakeBlock(22, "z", 255);
    EXPECT_FALSE(cache.Read(22, big.data(), true, big.size()));

    // A deleted block with CreateMissing off: gone for good.
    MakeBlock(23, "w", 64);
    ASSERT_NE(cache.Find(23), nullptr);
    ASSERT_EQ(unlink(PathOf(23).c_str()), 0);
    cache.CreateMissing = false;
    EXPECT_FALSE(cache.Read(23, buf, true, 16));
}

TEST_F(MMFManTest, HugeBlockCostsNoMoreThanItsRecord) {
    MakeBlock(30, "head", 64 * 1024 * 1024);
    EXPECT_EQ(ReadText(30, 1036), "head");
    std::vector<char> tooLong(TxoMMFMan::kMaxCopySize + 1);
    EXPECT_FALSE(cache.Read(30, tooLong.data(), true, tooLong.size()));
}

// A peer that keeps shrinking and regrowing its block while the controller copies: every
// read either fails or finds what was last written (the peer's record, zeros after the
// truncation, or the controller's own answer); the process survives
// (a copy through a mapping dies of SIGBUS here within a few thousand rounds).
TEST_F(MMFManTest, BlockShrunkDuringCopiesIsAFaultNotASignal) {
    MakeBlock(60, "rec", 4096);
    const int fd = open(PathOf(60).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (!stop.load()) {
            (void)ftruncate(fd, 0);
            (void)ftruncate(fd, 4096);
            (void)pwrite(fd, "rec", 3, 0);
        }
    });
    bool onlyWhatWasWritten = true;
    const proto::TAllowanceRecord answer{1, 2, 3, 4};
    for (int i = 0; i < 20000; ++i) {
        char buf[1036];
        if (cache.Read(60, buf, true, sizeof buf))
            onlyWhatWasWritten &= std::memcmp(buf, "rec", 3) == 0 ||
                                  std::memcmp(buf, "\0\0\0", 3) == 0 ||
                                  std::memcmp(buf, &answer, 3) == 0;
        (void)cache.Write(60, &answer, true, sizeof answer);
    }
    stop = true;
    peer.join();
    close(fd);
    EXPECT_TRUE(onlyWhatWasWritten);
    // Afterwards the block serves as before.
    MakeBlock(60, "after", 4096);
    EXPECT_EQ(ReadText(60, 1036), "after");
}

TEST_F(MMFManTest, RefusesWhatIsNoPlainFile) {
    ASSERT_EQ(mkfifo(PathOf(40).c_str(), 0600), 0);
    ASSERT_EQ(mkdir(PathOf(41).c_str(), 0700), 0);
    MakeBlock(99, "target", 64);
    ASSERT_EQ(symlink(PathOf(99).c_str(), PathOf(42).c_str()), 0);
    char buf[16];
    for (int32_t n : {40, 41, 42}) {
        EXPECT_EQ(cache.Find(n), nullptr) << n;
        EXPECT_FALSE(cache.Read(n, buf, true, sizeof buf)) << n;
    }
    EXPECT_EQ(cache.Count(), 0);
}

// A block file of another user (planted by root, say) is never read or written, even
// though opening it without access times is refused or allowed depending on who we are;
// the same number made anew by the provider is then found and read.
TEST_F(MMFManTest, RefusesABlockOfAnotherUser) {
    MakeBlock(43, "theirs", 64);
    if (chown(PathOf(43).c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    char buf[16];
    EXPECT_EQ(cache.Find(43), nullptr);
    EXPECT_FALSE(cache.Read(43, buf, true, sizeof buf));
    EXPECT_FALSE(cache.Write(43, "x", true, 1));
    EXPECT_EQ(cache.Count(), 0);
    ASSERT_EQ(unlink(PathOf(43).c_str()), 0);
    MakeBlock(43, "ours", 64);
    EXPECT_EQ(ReadText(43, 64), "ours");
}

TEST_F(MMFManTest, CreatedBlocksGoWithTheirEntries) {
    cache.Limit = 3;
    MakeBlock(50, "provider's", 1036);
    ASSERT_NE(cache.Find(50), nullptr);
    ASSERT_NE(cache.Find(51), nullptr); // created here
    ASSERT_NE(cache.Find(52), nullptr); // created here, then taken over by the provider
    ASSERT_EQ(truncate(PathOf(52).c_str(), 1036), 0);

    struct stat st {};
    ASSERT_NE(cache.Find(53), nullptr); // drops 50
    EXPECT_EQ(stat(PathOf(50).c_str(), &st), 0);
    ASSERT_NE(cache.Find(54), nullptr); // drops 51
    EXPECT_NE(stat(PathOf(51).c_str(), &st), 0);
    ASSERT_NE(cache.Find(55), nullptr); // drops 52
    EXPECT_EQ(stat(PathOf(52).c_str(), &st), 0);
    cache.Clear();
    for (int32_t n : {53, 54, 55})
        EXPECT_NE(stat(PathOf(n).c_str(), &st), 0) << n;
    EXPECT_EQ(cache.Count(), 0);
}

} // namespace
} // namespace vq
