// The events window: rows from the log newest first, live additions, zones as they are now,
// the export, the whois command and the one window.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <QAction>
#include <QDate>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>

#include "PromptFixture.h"
#include "services/EventLogger.h"
#include "shell/Format.h"
#include "startup/Startup.h"
#include "ui/TfrmEvents.h"

namespace vq::test {
namespace {

// Each test puts records into a logger on a temporary events.log, opens the window over it and
// compares the cell texts. The logger is also set in Core(), because TfrmEvents::Show() is given
// none. Windows made on the stack take the logger and the link directly.
class EventsWindow : public ModelTest {
protected:
    EventsWindow() {
        MakeFolders(env.Home());
        logger = std::make_unique<TxoEventLogger>(env.Home() + "events.log");
        Core().EventLogger = logger.get();
    }
    // The order matters: the single window is subscribed to the logger, so it goes first, then
    // whatever was released with deleteLater. Core() forgets the logger last, just before the
    // member frees it. Without an open window the delete gets null and does nothing.
    ~EventsWindow() override {
        delete TfrmEvents::Instance();
        FlushReleased();
        Core().EventLogger = nullptr;
    }

    // Writes one blocked event straight to the log, under a new socket id each time. The local
    // port is 8022 for every record, whatever the state; ports are turned to network order here,
    // so callers pass plain numbers.
    void Log(const std::string& path, uint8_t state, uint32_t ip, uint16_t port, double time) {
        TxoCSocket* s = Socket(Instance(App(path), 100), ++socketIds);
        s->State = state;
        s->LocalAddress = Addr(Ip(0, 0, 0, 0), htons(8022));
        const TxoEventRecord r = TxoEventLogger::MakeRecord(s, 0, Addr(ip, htons(port)), time);
        logger->Append(&r);
    }

    // The eight cell texts of a row. A row that does not exist gives an empty list, so check the
    // row count before indexing the result.
    QStringList Row(TfrmEvents& w, int index) {
        QStringList texts;
        QTreeWidgetItem* item = w.lvEvents->topLevelItem(index);
        for (int i = 0; item && i < 8; ++i)
            texts << item->text(i);
        return texts;
    }

    std::unique_ptr<TxoEventLogger> logger;
    int socketIds = 0;
};

TEST_F(EventsWindow, RowsAreNewestFirstWithEveryColumn) {
    Log("/usr/bin/curl", SocketOutgoing, Ip(93, 184, 216, 34), 443, At(0));
    Log("/usr/sbin/sshd", SocketListening, Ip(127, 0, 0, 1), 40000, At(1000));
    TfrmEvents w(logger.get(), &link);
    ASSERT_EQ(w.lvEvents->topLevelItemCount(), 2);
    EXPECT_EQ(w.windowTitle(), "Events");
    const QStringList newest = Row(w, 0);
    EXPECT_EQ(newest[0], QString::fromStdString(FormatDateTime(At(1000))));
    // A listening socket reads as "Incoming" and shows its local port. The outgoing row below was
    // logged with 8022 too, but the window shows "n/a" for it.
    EXPECT_EQ(newest.mid(1), (QStringList{"sshd", "127.0.0.1", "Loopback/this computer", "Incoming",
                                          "8022", "40000", "Blocked"}));
    EXPECT_EQ(Row(w, 1).mid(1), (QStringList{"curl", "93.184.216.34", "Internet/Distant",
                                             "Outgoing", "n/a", "443", "Blocked"}));
    EXPECT_EQ(w.lvEvents->headerItem()->text(6), "Remote Port");
}

TEST_F(EventsWindow, MidnightShowsOnlyTheDate) {
    // A time without a fraction of a day: the cell then holds the short date alone, with no 00:00
    // behind it.
    const double midnight = EncodeDateTime(2026, 3, 2);
    Log("/usr/bin/curl", SocketOutgoing, Ip(1, 2, 3, 4), 80, midnight);
    TfrmEvents w(logger.get(), &link);
    EXPECT_EQ(Row(w, 0)[0], QLocale().toString(QDate(2026, 3, 2), QLocale::ShortFormat));
}

TEST_F(EventsWindow, FullLogShows300RowsAndANewEventAddsAtTheTop) {
    // Fills the log to its limit. The ports number the records from 1000 to 1299, so the top row
    // must show 1000 + 299.
    for (int i = 0; i < 300; ++i)
        Log("/usr/bin/curl", SocketOutgoing, Ip(10, 0, 0, 1), static_cast<uint16_t>(1000 + i),
            At(i));
    TfrmEvents* w = TfrmEvents::Show();
    ASSERT_EQ(w->lvEvents->topLevelItemCount(), 300);
    EXPECT_EQ(Row(*w, 0)[6], "1299");

    // Connects the link to the logger, so that the blocked connection below takes the whole path:
    // link, logger, file and open window.
    link.OnConnectionBlocked = [this](TxoCSocket* s, int action, const TxoEndpoint& a) {
        logger->LogConnectionEvent(s, action, a);
    };
    // Id 999 stays clear of the ids 1 to 300 that Log has used.
    TxoCSocket* s = Socket(Instance(App("/usr/bin/wget"), 7), 999);
    s->State = SocketOutgoing;
    link.ConnectionBlocked(s, 0, Addr(Ip(10, 0, 0, 9), htons(8443)));
    // The open window adds a row without dropping its oldest, while the file stays at its limit.
    EXPECT_EQ(w->lvEvents->topLevelItemCount(), 301);
    EXPECT_EQ(Row(*w, 0)[1], "wget");
    EXPECT_EQ(Row(*w, 0)[6], "8443");
    EXPECT_EQ(logger->RecordCount(), 300) << "the file keeps 300";
}

TEST_F(EventsWindow, ZoneFollowsTheCurrentExclusionTable) {
    Log("/usr/bin/curl", SocketOutgoing, Ip(172, 16, 5, 9), 80, At(0));
    {
        TfrmEvents w(logger.get(), &link);
        EXPECT_EQ(Row(w, 0)[3], "Internet/Distant");
    }
    link.AddExclusion(Ip(172, 16, 0, 1), Ip(255, 255, 0, 0), false);
    TfrmEvents w(logger.get(), &link);
    EXPECT_EQ(Row(w, 0)[3], "Local");
}

TEST_F(EventsWindow, ExportQuotesEveryFieldAndAlwaysAppendsCsv) {
    Log("/usr/bin/cu\"rl", SocketOutgoing, Ip(10, 1, 2, 3), 8080, At(0));
    Log("/usr/sbin/sshd", SocketListening, Ip(10, 0, 0, 5), 5000, At(1000));
    TfrmEvents w(logger.get(), &link);
    std::vector<QString> told;
    w.Inform = [&told](const QString& text) { told.push_back(text); };

    struct Case {
        std::string chosen, written;
    };
    // The suffix is added even to a name that has it, so the two exports go to different files and
    // each comparison reads a newly written one.
    for (const Case& c : {Case{"events", "events.csv"}, Case{"events.csv", "events.csv.csv"}}) {
        SCOPED_TRACE(c.chosen);
        const std::string chosen = env.Root() + "/" + c.chosen;
        // Takes the place of the file dialog. It refers to a string that lives for one turn of the
        // loop, so it is replaced before the next export.
        w.SaveDialog1 = [&chosen] { return QString::fromStdString(chosen); };
        w.Saveas1->trigger();
        const std::string text = ReadFile(env.Root() + "/" + c.written);
        const std::string first =
            "\"" + Row(w, 0)[0].toStdString() +
            "\";\"sshd\";\"10.0.0.5\";\"Internet/Distant\";\"Incoming\";\"8022\";"
            "\"5000\";\"Blocked\"\r\n";
        // The quote inside the program name is expected as it is, not doubled: cu"rl becomes
        // "cu"rl".
        const std::string second = "\"" + Row(w, 1)[0].toStdString() +
                                   "\";\"cu\"rl\";\"10.1.2.3\";\"Internet/Distant\";\"Outgoing\";"
                                   "\"n/a\";\"8080\";\"Blocked\"\r\n";
        EXPECT_EQ(text, first + second);
    }
    EXPECT_TRUE(told.empty());

    // Cancel writes nothing; a place that can not be written tells the user.
    w.SaveDialog1 = [] { return QString(); };
    w.Saveas1->trigger();
    EXPECT_TRUE(told.empty());
    w.SaveDialog1 = [this] { return QString::fromStdString(env.Root() + "/no/such/folder/x"); };
    w.Saveas1->trigger();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Can not write to file.");
    EXPECT_EQ(w.lvEvents->topLevelItemCount(), 2) << "the list stays";
}

TEST_F(EventsWindow, WhoisNeedsASelectedRowAndAWhoisWindow) {
    // The callback is static and outlives the window and the test, so it is cleared here and again
    // at the end, where it would otherwise refer to a local string that is gone.
    TfrmEvents::ShowWhois = nullptr;
    {
        TfrmEvents empty(logger.get(), &link);
        empty.PopupMenu1Popup();
        EXPECT_FALSE(empty.mnuWhois->isEnabled());
    }
    Log("/usr/bin/curl", SocketOutgoing, Ip(10, 1, 2, 3), 80, At(0));
    TfrmEvents w(logger.get(), &link);
    w.lvEvents->setCurrentItem(w.lvEvents->topLevelItem(0));
    // Now there is a row but no callback, so the command stays off.
    w.PopupMenu1Popup();
    EXPECT_FALSE(w.mnuWhois->isEnabled()) << "no whois window in this program yet";

    std::string asked;
    TfrmEvents::ShowWhois = [&asked](const std::string& address) { asked = address; };
    // The command's state is worked out when the menu pops up, so setting the callback needs
    // another popup to show.
    w.PopupMenu1Popup();
    EXPECT_TRUE(w.mnuWhois->isEnabled());
    w.mnuWhois->trigger();
    EXPECT_EQ(asked, "10.1.2.3");
    TfrmEvents::ShowWhois = nullptr;
}

TEST_F(EventsWindow, OneWindowThatUnsubscribesWhenClosed) {
    TfrmEvents* first = TfrmEvents::Show();
    EXPECT_EQ(TfrmEvents::Show(), first);
    EXPECT_TRUE(static_cast<bool>(logger->OnEvent));
    first->Button1->click();
    // The click only releases the window; it is gone, and its subscription with it, once the
    // deferred deletes have run.
    FlushReleased();
    EXPECT_EQ(TfrmEvents::Instance(), nullptr);
    EXPECT_FALSE(static_cast<bool>(logger->OnEvent));
}

} // namespace
} // namespace vq::test
