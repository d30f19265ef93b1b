// The help pages: found beside the program, opened at their topics, and whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>

#include "TestEnv.h"
#include "ui/Help.h"
#include "ui/TfrmEvents.h"
#include "ui/TfrmSettings.h"

namespace vq::test {
namespace {

// Gives an empty text when the file cannot be opened, so a missing page fails the checks on its
// contents.
QString Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Puts a recorder in place of the function that opens help addresses, so the tests see each URL
// and nothing is opened on the desktop.
class HelpTest : public ::testing::Test {
protected:
    HelpTest() {
        SetHelpOpener([this](const QUrl& url) { opened.push_back(url); });
    }
    // The recorder holds a pointer to this fixture and must be withdrawn before the fixture goes.
    ~HelpTest() override { SetHelpOpener(nullptr); }
    std::vector<QUrl> opened;
};

// The topics the windows name, and the contents page.
TEST_F(HelpTest, TopicsOpenThePageHoldingTheirAnchor) {
    const QString folder = HelpFolder();
    ASSERT_FALSE(folder.isEmpty());
    const struct {
        const char* topic;
        const char* page;
    } topics[] = {
        {"", "index.html"}, {"Firewall", "permissions.html"}, {"Settings", "settings.html"}};
    for (const auto& t : topics) {
        // Stops the test on failure, since back() on an empty vector is undefined.
        ASSERT_TRUE(ShowHelpTopic(t.topic));
        const QUrl url = opened.back();
        EXPECT_EQ(url.toLocalFile(), folder + t.page) << t.topic;
        EXPECT_EQ(url.fragment(), QString(t.topic));
        // The contents page is asked for without a topic, so there is no anchor to look for.
        if (*t.topic) {
            EXPECT_TRUE(Read(url.toLocalFile()).contains(QString("id=\"%1\"").arg(t.topic)))
                << t.topic;
        }
    }
    // The events window's "Help".
    TempEnv env;
    TfrmEvents events(nullptr, nullptr);
    events.Button2->click();
    EXPECT_EQ(opened.back(), HelpTopicUrl("Firewall"));
    // The settings dialog's "Help".
    TfrmSettings settings;
    settings.Button1->click();
    EXPECT_EQ(opened.back(), HelpTopicUrl("Settings"));
}

// Every link between the pages leads to a page that exists, and to an anchor it holds.
TEST_F(HelpTest, EveryLinkBetweenThePagesResolves) {
    const QDir folder(HelpFolder());
    const QStringList pages = folder.entryList({"*.html"});
    EXPECT_GE(pages.size(), 9);
    // Group 1 is the page, group 2 the anchor without its "#". A link of the form "#Settings"
    // leaves group 1 empty and means the page it stands on. A web address would be looked up as a
    // file too and fail.
    const QRegularExpression link("href=\"([^\"#]*)(?:#([^\"]*))?\"");
    int links = 0;
    for (const QString& page : pages) {
        const QString text = Read(folder.filePath(page));
        EXPECT_TRUE(text.contains("<title>")) << page.toStdString();
        for (auto m = link.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            const QString target = match.captured(1).isEmpty() ? page : match.captured(1);
            ASSERT_TRUE(folder.exists(target))
                << page.toStdString() << " -> " << target.toStdString();
            if (!match.captured(2).isEmpty()) {
                EXPECT_TRUE(
                    Read(folder.filePath(target)).contains("id=\"" + match.captured(2) + "\""))
                    << page.toStdString() << " -> " << match.captured(0).toStdString();
            }
            ++links;
        }
    }
    // Guards against a pattern that matches nothing, with which the loop would pass without
    // checking a link.
    EXPECT_GT(links, 50);
}

} // namespace
} // namespace vq::test
