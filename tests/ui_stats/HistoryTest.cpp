#include "ui/TfrmHistory.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <QApplication>
#include <QBarSet>
#include <QClipboard>
#include <QLocale>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "model/NetTracer.h"
#include "model/System.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "provider/NetCon.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "ui/HistoryPeriods.h"
#include "ui/SessionFile.h"

namespace {

using vq::EncodeDateTime;
using vq::TSessionRecord;
using Row = std::vector<std::string>;

constexpr int64_t MB = 1048576;
// A copied line has a tab after its last cell too, and ends with CR LF: four names, four tabs.
const std::string kHeader = "Start Time\tEnd Time\tUploaded\tDownloaded\t\r\n";

// Built on each call rather than kept in a constant, since each HistoryRun has a data folder of
// its own.
std::string SessionsPath() {
    return vq::DataFolder() + "sessions.dat";
}

// Stores the records exactly as they lie in memory, 32 bytes each, with no header and no count. A
// tail of fewer than 32 bytes imitates a record whose write was cut short.
void WriteSessions(const std::vector<TSessionRecord>& records, const std::string& tail = "") {
    std::string bytes(reinterpret_cast<const char*>(records.data()),
                      records.size() * sizeof(TSessionRecord));
    vq::test::WriteFile(SessionsPath(), bytes + tail);
}

// The division drops an incomplete last record: 43 bytes give one record, and the other 11 are not
// copied.
std::vector<TSessionRecord> ReadSessions() {
    const std::string bytes = vq::test::ReadFile(SessionsPath());
    std::vector<TSessionRecord> records(bytes.size() / sizeof(TSessionRecord));
    std::memcpy(records.data(), bytes.data(), records.size() * sizeof(TSessionRecord));
    return records;
}

// A run of the history window over a private data folder, on a fixed clock.
class HistoryRun {
public:
    // env is the first member, so the private folder is set up before RuntimeFolder is asked for
    // here. The US English locale fixes the texts the tests compare, such as 3/10/26 and 3.0 MB.
    // The counters are in bytes, while records hold KB, and they are set before Make because the
    // window's first record is taken from them.
    explicit HistoryRun(double now, int64_t sessionUL = 0, int64_t sessionDL = 0) {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        vq::Clock::SetManual(0, now);
        link = std::make_unique<vq::TxoNetCon>(vq::RuntimeFolder());
        link->System->Tracer->SessionUL = sessionUL;
        link->System->Tracer->SessionDL = sessionDL;
    }
    // The window is given a bare pointer to the link and writes its record once more as it goes,
    // so it is destroyed first. The real clock returns last, so that this final write still takes
    // its end time from the manual one.
    ~HistoryRun() {
        form.reset();
        link.reset();
        vq::Clock::UseReal();
    }
    // Call it after the session file is prepared. A second call builds the new window before the
    // old one is destroyed, because the assignment happens after make_unique.
    TfrmHistory& Make() {
        form = std::make_unique<TfrmHistory>(link.get());
        return *form;
    }
    // Picks a period kind in the tree, as the user does.
    void Choose(int kind) {
        // The tree lists the kinds in the reverse order of their values: daily is 0 and sits at
        // child 2, monthly is 2 and sits at child 0. Needs a window from Make.
        QTreeWidgetItem* root = form->TreeView1->topLevelItem(0);
        form->TreeView1->setCurrentItem(root->child(2 - kind));
    }
    // The four columns are the period's start, its end, the upload and the download, as the user
    // sees them.
    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        for (int i = 0; i < form->lv->topLevelItemCount(); ++i) {
            Row row;
            for (int c = 0; c < 4; ++c)
                row.push_back(form->lv->topLevelItem(i)->text(c).toStdString());
            rows.push_back(row);
        }
        return rows;
    }

    vq::test::TempEnv env;
    std::unique_ptr<vq::TxoNetCon> link;
    std::unique_ptr<TfrmHistory> form;
};

TSessionRecord At(double start, int64_t upKB, int64_t downKB = 0) {
    return TSessionRecord{start, start + 1.0 / 24, upKB, downKB};
}

// Now is Tuesday 10 March 2026, noon; 4 March 2026 was a Wednesday.
TEST(HistoryPeriodsTest, PeriodsOnAFixedClock) {
    const double now = EncodeDateTime(2026, 3, 10, 12);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In each case the last row is the period that contains now, and its 0.5 MB of download comes
    // from the current run, not from the records.
    const struct {
        const char* name;
        int kind;
        // Records count in file order and periods only move forward: 1024 KB on 9 March followed
        // by 2048 KB on 8 March both land in the 9 March row, 3.0 MB. The first record that is
        // accepted sets where the periods begin. In the monthly case that is now - 89, 11 December
        // 2025, so the later periods start on 11 January and 11 February.
        std::vector<TSessionRecord> records;
        std::string tail; // bytes after the records
        int64_t runUL;    // the current run's counters, bytes
        std::vector<Row> rows;
    } cases[] = {
        {"no file: today's period holds the current run",
         vq::pkDaily,
         {},
         "",
         3 * MB,
         {{"3/10/26", "3/11/26", "3.0 MB", "0.5 MB"}}},
        {"two runs on one day and one the next day",
         vq::pkDaily,
         {At(EncodeDateTime(2026, 3, 9, 9), 1024), At(EncodeDateTime(2026, 3, 9, 15), 2048, 512),
          At(EncodeDateTime(2026, 3, 10, 8), 512)},
         "",
         0,
         {{"3/9/26", "3/10/26", "3.0 MB", "0.5 MB"}, {"3/10/26", "3/11/26", "0.5 MB", "0.5 MB"}}},
        {"days without runs are rows with zero sums",
         vq::pkDaily,
         {At(EncodeDateTime(2026, 3, 6, 10), 1024), At(EncodeDateTime(2026, 3, 9, 10), 0, 2048)},
         "",
         0,
         {{"3/6/26", "3/7/26", "1.0 MB", "0.0 MB"},
          {"3/7/26", "3/8/26", "0.0 MB", "0.0 MB"},
          {"3/8/26", "3/9/26", "0.0 MB", "0.0 MB"},
          {"3/9/26", "3/10/26", "0.0 MB", "2.0 MB"},
          {"3/10/26", "3/11/26", "0.0 MB", "0.5 MB"}}},
        {"91 days ago is left out, 89 days ago is shown",
         vq::pkMonthly,
         {At(now - 91, 1024), At(now - 89, 2048)},
         "",
         0,
         {{"12/11/25", "1/11/26", "2.0 MB", "0.0 MB"},
          {"1/11/26", "2/11/26", "0.0 MB", "0.0 MB"},
          {"2/11/26", "3/11/26", "0.0 MB", "0.5 MB"}}},
        {"weeks run from the oldest record's Wednesday",
         vq::pkWeekly,
         {At(EncodeDateTime(2026, 2, 18, 10), 1024), At(EncodeDateTime(2026, 2, 24, 23), 0, 1024),
          At(EncodeDateTime(2026, 3, 5, 9), 2048)},
         "",
         0,
         {{"2/18/26", "2/25/26", "1.0 MB", "1.0 MB"},
          {"2/25/26", "3/4/26", "0.0 MB", "0.0 MB"},
          {"3/4/26", "3/11/26", "2.0 MB", "0.5 MB"}}},
        {"a start at midnight of a period's end counts in the earlier period",
         vq::pkDaily,
         {At(EncodeDateTime(2026, 3, 9, 10), 1024), At(EncodeDateTime(2026, 3, 10), 2048)},
         "",
         0,
         {{"3/9/26", "3/10/26", "3.0 MB", "0.0 MB"}, {"3/10/26", "3/11/26", "0.0 MB", "0.5 MB"}}},
        {"a month that lacks the day ends on its last day",
         vq::pkMonthly,
         {At(EncodeDateTime(2026, 1, 31, 10), 1024), At(EncodeDateTime(2026, 2, 28, 12), 2048)},
         "",
         0,
         {{"1/31/26", "2/28/26", "1.0 MB", "0.0 MB"}, {"2/28/26", "3/28/26", "2.0 MB", "0.5 MB"}}},
        {"a record back in time is added to the current period",
         vq::pkDaily,
         {At(EncodeDateTime(2026, 3, 9, 10), 1024), At(EncodeDateTime(2026, 3, 8, 10), 2048)},
         "",
         0,
         {{"3/9/26", "3/10/26", "3.0 MB", "0.0 MB"}, {"3/10/26", "3/11/26", "0.0 MB", "0.5 MB"}}},
        {"a cut-off tail is no record",
         vq::pkDaily,
         {At(EncodeDateTime(2026, 3, 9, 10), 1024)},
         std::string("\x00\x00\x00\x00\x00\x40\xe5\x40\xff\xff\xff", 11),
         0,
         {{"3/9/26", "3/10/26", "1.0 MB", "0.0 MB"}, {"3/10/26", "3/11/26", "0.0 MB", "0.5 MB"}}},
        {"records that make no sense are ignored",
         vq::pkDaily,
         {At(nan, 1024), At(EncodeDateTime(9999, 1, 1), 1024), At(1e300, 1),
          At(EncodeDateTime(2026, 3, 9, 10), -5), At(EncodeDateTime(2026, 3, 9, 11), 1024)},
         "",
         0,
         {{"3/9/26", "3/10/26", "1.0 MB", "0.0 MB"}, {"3/10/26", "3/11/26", "0.0 MB", "0.5 MB"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryRun run(now, c.runUL, MB / 2);
        // With neither records nor a tail nothing is written, so the first case starts without a
        // sessions.dat.
        if (!c.records.empty() || !c.tail.empty())
            WriteSessions(c.records, c.tail);
        // Building the window brings the file to whole records: one record and an 11-byte tail are
        // 43 bytes, which become 64. Records that the sums ignore still stay in the file, so the
        // five of the last case and the run's own make 192 bytes.
        TfrmHistory& form = run.Make();
        // The run's record went in at once, over a cut-off tail.
        ASSERT_EQ(vq::test::ReadFile(SessionsPath()).size(), (c.records.size() + 1) * 32);

        run.Choose(c.kind);
        EXPECT_EQ(run.Rows(), c.rows);
        // Asserted rather than expected, because the loop below indexes the bars by row.
        ASSERT_EQ(form.Series1->count(), static_cast<int>(c.rows.size()));
        ASSERT_EQ(form.Series2->count(), static_cast<int>(c.rows.size()));
        for (size_t i = 0; i < c.rows.size(); ++i) {
            // Bars hold plain numbers in MB. Rounded to one decimal and given the unit, they must
            // match the text of the cell, uploads in Series1 and downloads in Series2.
            EXPECT_EQ((QString::number(form.Series1->at(int(i)), 'f', 1) + " MB").toStdString(),
                      c.rows[i][2]);
            EXPECT_EQ((QString::number(form.Series2->at(int(i)), 'f', 1) + " MB").toStdString(),
                      c.rows[i][3]);
        }
    }
}

// A month step keeps the time of day and falls back to the month's last day: 31 January 06:00 goes
// to 28 February 06:00, or to 29 February in the leap year 2028. Exact comparison of the doubles
// works because 6 hours are 0.25 of a day and the other dates are midnights.
TEST(HistoryPeriodsTest, MonthlyStepsKeepTheDayWhereTheMonthHasIt) {
    const double jan31 = EncodeDateTime(2026, 1, 31, 6);
    EXPECT_EQ(vq::AdvancePeriod(jan31, vq::pkMonthly), EncodeDateTime(2026, 2, 28, 6));
    EXPECT_EQ(vq::AdvancePeriod(EncodeDateTime(2028, 1, 31), vq::pkMonthly),
              EncodeDateTime(2028, 2, 29));
    EXPECT_EQ(vq::AdvancePeriod(EncodeDateTime(2026, 12, 15), vq::pkMonthly),
              EncodeDateTime(2027, 1, 15));
    EXPECT_EQ(vq::AdvancePeriod(jan31, vq::pkWeekly), jan31 + 7);
    EXPECT_EQ(vq::AdvancePeriod(jan31, vq::pkDaily), jan31 + 1);
}

// The old record has 1 MB up and 3 MB down on 9 March, the current run 2 MB up on 10 March. One
// month from 9 March covers both, giving 3.0 and 3.0, while the daily list keeps them in two rows.
TEST(HistoryTest, TreeChoosesTheKindAndCopyTakesTheList) {
    HistoryRun run(EncodeDateTime(2026, 3, 10, 12), 2 * MB, 0);
    WriteSessions({At(EncodeDateTime(2026, 3, 9, 10), 1024, 3072)});
    TfrmHistory& form = run.Make();
    EXPECT_EQ(form.windowTitle(), "History");
    QTreeWidgetItem* root = form.TreeView1->topLevelItem(0);
    EXPECT_EQ(root->text(0), "History");
    EXPECT_TRUE(root->isExpanded());
    ASSERT_EQ(root->childCount(), 3);

    // Nothing chosen yet: the list is empty and a copy holds only the header line.
    EXPECT_EQ(form.lv->topLevelItemCount(), 0);
    form.Copy1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), kHeader);

    form.TreeView1->setCurrentItem(root->child(0)); // "Monthly"
    EXPECT_EQ(run.Rows(), (std::vector<Row>{{"3/9/26", "4/9/26", "3.0 MB", "3.0 MB"}}));
    // The one monthly row must still be there afterwards, so choosing the root does not clear the
    // list.
    form.TreeView1->setCurrentItem(root); // the root shows nothing new
    EXPECT_EQ(form.lv->topLevelItemCount(), 1);
    form.TreeView1->setCurrentItem(root->child(2)); // "Daily"
    ASSERT_EQ(form.lv->topLevelItemCount(), 2);
    form.Copy1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              kHeader + "3/9/26\t3/10/26\t1.0 MB\t3.0 MB\t\r\n" +
                  "3/10/26\t3/11/26\t2.0 MB\t0.0 MB\t\r\n");
}

// The run's record is appended when the window is built and later overwritten in its own place, so
// the count stays at two and the earlier run keeps its 7 KB.
TEST(HistoryTest, RecordIsWrittenAtOnceAndRewrittenInPlace) {
    const double start = EncodeDateTime(2026, 3, 10, 12);
    HistoryRun run(start, 5000, 3000);
    WriteSessions({At(start - 1, 7)});
    // Declared after run, so it is destroyed first, while the link it points to still exists.
    auto form = std::make_unique<TfrmHistory>(run.link.get());
    std::vector<TSessionRecord> records = ReadSessions();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].Start, start);
    EXPECT_EQ(records[1].End, start);
    EXPECT_EQ(records[1].Uploaded, 4); // 5000 div 1024
    EXPECT_EQ(records[1].Downloaded, 2);

    run.link->System->Tracer->SessionUL = 3 * MB;
    vq::Clock::Advance(30000);
    // Called directly, because the manual clock does not drive the QTimer. At 30 seconds the
    // record is left alone; 31 more make 61, and then it is rewritten with the new end and
    // counters.
    form->tmrSaveTimer();
    EXPECT_EQ(ReadSessions()[1].Uploaded, 4); // not yet due
    vq::Clock::Advance(31000);
    form->tmrSaveTimer();
    records = ReadSessions();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Uploaded, 7);
    EXPECT_EQ(records[1].Start, start);
    EXPECT_DOUBLE_EQ(records[1].End, start + 61000.0 / 86400000);
    EXPECT_EQ(records[1].Uploaded, 3072);
    EXPECT_TRUE(form->tmrSave->isActive());
}

TEST(HistoryTest, NewFileIsTheUsersOwn) {
    HistoryRun run(EncodeDateTime(2026, 3, 10, 12));
    run.Make();
    struct stat info {};
    ASSERT_EQ(::stat(SessionsPath().c_str(), &info), 0);
    // The mask removes the file type from st_mode; 0600 lets only the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A history file that breaks the rule of the data folder's files (a link to another file of
// the user's, a FIFO, a folder, a file larger than any history) is not read, and the run's
// record goes into a file of its own: the old one set aside as NAME.bad, said once in the
// log, what a link pointed to keeps its text.
TEST(HistoryTest, SessionFileAgainstTheRuleIsSetAsideAndStartedAnew) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& other)> make;
        const char* said;
    };
    const Case cases[] = {
        {"link",
         [](auto& path, auto& other) { ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); },
         "is a symbolic link"},
        {"FIFO", [](auto& path, auto&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is a FIFO"},
        {"folder", [](auto& path, auto&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         "is a folder"},
        {"1 GiB, sparse",
         [](auto& path, auto&) {
             vq::test::WriteFile(path, "");
             ASSERT_EQ(truncate(path.c_str(), 1L << 30), 0);
         },
         "is larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HistoryRun run(EncodeDateTime(2026, 3, 10, 12), 5000);
        const std::string other = run.env.Root() + "/notes.txt", text(60, 'n');
        vq::test::WriteFile(other, text);
        ASSERT_TRUE(vq::MakeFolders(vq::DataFolder()));
        c.make(SessionsPath(), other);
        run.Make();
        struct stat info {};
        ASSERT_EQ(::lstat(SessionsPath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::vector<TSessionRecord> records = ReadSessions();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Uploaded, 4);
        EXPECT_EQ(vq::test::ReadFile(other), text);
        EXPECT_EQ(::lstat((SessionsPath() + ".bad").c_str(), &info), 0);
        const std::string log = vq::test::ReadFile(vq::ErrorLogPath());
        EXPECT_NE(log.find(SessionsPath() + " " + c.said), std::string::npos) << log;
        // The next write finds its own file: nothing more is said.
        vq::Clock::Advance(61000);
        run.form->tmrSaveTimer();
        EXPECT_EQ(vq::test::ReadFile(vq::ErrorLogPath()), log);
    }
}

// ReleaseLink has to come before the link is destroyed, as the window can read the counters, 10
// and 20 KB, no later than that. The record written when the window goes, 5 seconds on, combines
// those counters with the clock of that moment.
TEST(HistoryTest, RecordAtShutdownKeepsTheCountersOfTheReleasedLink) {
    const double start = EncodeDateTime(2026, 3, 10, 12);
    HistoryRun run(start, 0, 0);
    auto form = std::make_unique<TfrmHistory>(run.link.get());
    run.link->System->Tracer->SessionUL = 10 * 1024;
    run.link->System->Tracer->SessionDL = 20 * 1024;
    // Shut-down: the link goes first, then the windows.
    form->ReleaseLink();
    run.link.reset();
    vq::Clock::Advance(5000);
    form.reset();
    const std::vector<TSessionRecord> records = ReadSessions();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Uploaded, 10);
    EXPECT_EQ(records[0].Downloaded, 20);
    EXPECT_DOUBLE_EQ(records[0].End, start + 5000.0 / 86400000);
}

TEST(HistoryTest, ChartHeightIsStoredAndRestored) {
    HistoryRun run(EncodeDateTime(2026, 3, 10, 12));
    {
        TfrmHistory& form = run.Make();
        EXPECT_EQ(form.ChartHeight(), TfrmHistory::kDesignedChartHeight);
        form.resize(600, 400);
        // The splitter has real sizes only once the window is shown and its events have run.
        form.show();
        QApplication::processEvents();
        const QList<int> sizes = form.Splitter1->sizes();
        // The new sizes add up to the old total, so the splitter need not scale them and the chart
        // gets exactly 120.
        form.Splitter1->setSizes({sizes[0] + sizes[1] - 120, 120});
        run.form.reset();
    }
    // Read after the window is gone. The default of 0 cannot be mistaken for a stored 120.
    EXPECT_EQ(vq::ReadSetting("forms\\frmHistory", "CH", 0), 120);
    TfrmHistory& again = run.Make();
    // The height is known before the window is shown, and has to survive the resize and the first
    // layout as well.
    EXPECT_EQ(again.ChartHeight(), 120);
    again.resize(600, 400);
    again.show();
    QApplication::processEvents();
    EXPECT_EQ(again.Splitter1->sizes().value(1), 120);
    // Closed here so that the next Make does not have two windows alive at once.
    run.form.reset();

    // A stored value that is no height gives the designed one.
    vq::WriteSetting("forms\\frmHistory", "CH", "tall");
    EXPECT_EQ(run.Make().ChartHeight(), TfrmHistory::kDesignedChartHeight);
}

} // namespace
