// The "Appearance" page: the scheme files, editing, save as, delete, damaged files, and the
// graph taking up the chosen scheme.
#include <filesystem>

#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>

#include "SettingsFixture.h"
#include "shell/ColorSchemes.h"
#include "ui/TframeAppearance.h"
#include "ui/TfrmMain.h"
#include "ui/TfrmTC.h"
#include "ui/TxoTraceGraph.h"

namespace vq::test {
namespace {

using Page = TframeAppearance;

// Each number packs red in the lowest byte, then green, then blue. 4194304 is 0x400000, so bg is
// red 0, green 0, blue 64; col1 is 0x4080FF, so 255, 128, 64. The tests below compare against
// these decoded values.
const std::string kDefault =
    "bg=4194304\r\ngradient=16744448\r\ngrid=15234048\r\ncol1=4227327\r\ncol2=65408\r\n";
// Has no gradient line, spells Grid with a capital, and carries a col3 entry and a note that have
// no item on the page. The save tests compare files with this text byte for byte, so a change here
// must be repeated in the expected content of night.ncs.
const std::string kLight = "bg=16777215\r\nGrid=14141630\r\ncol1=20700\r\ncol2=3968000\r\n"
                           "col3=255\r\n; a note\r\n";

// The constructor puts the scheme files in place before a test body runs, so they exist when the
// page fills its list. A test that wants a particular scheme chosen writes mg_scheme before
// OpenPage, because the page picks its scheme while the dialog opens.
class AppearanceTest : public SettingsTest {
protected:
    AppearanceTest() {
        WriteFile(Folder() + "default.ncs", kDefault);
        WriteFile(Folder() + "light.ncs", kLight);
        WriteFile(Folder() + "notes.txt", "no scheme");
    }
    static std::string Folder() { return SchemeFolder(); }
    Page& OpenPage() { return *Open().frameAppearance1; }
    static QStringList Names(const Page& page) {
        QStringList names;
        for (int i = 0; i < page.ComboBox1->count(); ++i)
            names << page.ComboBox1->itemText(i);
        return names;
    }
    // Changes an item's colour through the colour chooser.
    void PickColour(Page& page, int item, const QColor& colour) {
        // The chooser is answered from this value, so it has to be set before the handler runs.
        // The handler works on the current item, which is why the item is selected first. Indexes
        // follow the list order: 0 Background, 1 Gradient, 2 Grid, 3 Uploads, 4 Downloads.
        answers.Color = colour;
        page.ListView1->setCurrentItem(page.ListView1->topLevelItem(item));
        page.ListView1DblClick();
    }
};

TEST_F(AppearanceTest, ListsTheSchemesAndShowsTheChosenOne) {
    // The stored name differs in case from light.ncs and still has to select that entry.
    WriteSetting("appearance", "mg_scheme", "LIGHT");
    Page& page = OpenPage();
    // Names come without their extension, and notes.txt is left out because it is no .ncs file.
    EXPECT_EQ(Names(page), (QStringList{"default", "light"}));
    EXPECT_EQ(page.ComboBox1->currentText(), "light");
    EXPECT_EQ(page.SchemeColor("bg"), QColor(255, 255, 255));
    EXPECT_EQ(page.SchemeColor("grid"), QColor(0xBE, 0xC8, 0xD7)); // key in other case
    EXPECT_EQ(page.SchemeColor("gradient"), QColor(Qt::black));    // missing: black
    std::vector<std::string> items;
    for (int i = 0; i < page.ListView1->topLevelItemCount(); ++i)
        items.push_back(page.ListView1->topLevelItem(i)->text(0).toStdString());
    EXPECT_EQ(items,
              (std::vector<std::string>{"Background", "Gradient", "Grid", "Uploads", "Downloads"}));
    EXPECT_FALSE(page.Modified);

    page.ComboBox1->setCurrentIndex(0);
    // Choosing an entry loads its file at once: 0x400000 from default.ncs becomes blue 64.
    EXPECT_EQ(page.SchemeColor("bg"), QColor(0, 0, 64));
    // A typed name without a file loads nothing: the colours stay.
    page.ComboBox1->setEditText("nothing");
    EXPECT_EQ(page.SchemeColor("bg"), QColor(0, 0, 64));
}

TEST_F(AppearanceTest, EditedColourSavedUnderANewNameLeavesTheOriginal) {
    WriteSetting("appearance", "mg_scheme", "light");
    Page& page = OpenPage();
    PickColour(page, 3, QColor(255, 0, 0)); // Uploads: pure red
    EXPECT_EQ(answers.Seen, std::vector<std::string>{"colour chooser"});
    EXPECT_TRUE(page.Modified);
    page.ComboBox1->setEditText("night"); // the edit stays
    EXPECT_EQ(page.SchemeColor("col1"), QColor(255, 0, 0));
    page.Button1->click();
    EXPECT_FALSE(page.Modified);
    // Just the edited value differs from kLight: col1 goes from 20700 to 255, which is pure red
    // with red in the low byte. The capital in Grid, the unlisted col3, the note and the line ends
    // have to survive the save.
    EXPECT_EQ(ReadFile(Folder() + "night.ncs"),
              "bg=16777215\r\nGrid=14141630\r\ncol1=255\r\ncol2=3968000\r\ncol3=255\r\n"
              "; a note\r\n");
    EXPECT_EQ(ReadFile(Folder() + "light.ncs"), kLight);

    PickColour(page, 1, QColor(0, 0, 255)); // Gradient, missing so far: pure blue
    page.Button1->click();
    // Pure blue is 0xFF0000, or 16711680. Saving has to add the key, since the loaded text had no
    // line to replace.
    EXPECT_NE(ReadFile(Folder() + "night.ncs").find("gradient=16711680\r\n"), std::string::npos);

    // A cancelled chooser changes nothing.
    answers.Color = QColor();
    // Gradient is still the current item, so the handler opens the chooser for it again. Modified
    // was cleared by the save just before, so a wrongly accepted invalid colour would show up
    // here.
    page.ListView1DblClick();
    EXPECT_FALSE(page.Modified);
}

TEST_F(AppearanceTest, OkRewritesTheChosenSchemeAndStoresItsName) {
    WriteSetting("appearance", "mg_scheme", "light");
    OpenPage();
    WriteFile(Folder() + "light.ncs", kLight); // any mode it had is kept by the rewrite
    dialog->Button3->click();
    // With no edit made, the rewrite has to reproduce the text exactly, including the parts the
    // page does not list.
    EXPECT_EQ(ReadFile(Folder() + "light.ncs"), kLight);
    EXPECT_EQ(Setting("appearance", "mg_scheme"), "light");
    EXPECT_TRUE(answers.Seen.empty());
}

TEST_F(AppearanceTest, DeleteAsksAndNeverTouchesDefault) {
    WriteSetting("appearance", "mg_scheme", "Default");
    Page& page = OpenPage();
    // The protection ignores letter case, and it comes before the question: nothing is asked and
    // the file stays.
    page.ComboBox1->setEditText("Default");
    page.Button2->click();
    EXPECT_TRUE(answers.Seen.empty());
    EXPECT_TRUE(FileExists(Folder() + "default.ncs"));

    page.ComboBox1->setCurrentIndex(1); // light
    answers.Button = QMessageBox::No;
    page.Button2->click();
    EXPECT_EQ(answers.Seen, std::vector<std::string>{Page::kDeleteQuestion});
    EXPECT_TRUE(FileExists(Folder() + "light.ncs"));
    // The selection goes back to the first entry even when the answer was No.
    EXPECT_EQ(page.ComboBox1->currentIndex(), 0);

    page.ComboBox1->setCurrentIndex(1);
    answers.Button = QMessageBox::Yes;
    answers.Seen.clear();
    page.Button2->click();
    EXPECT_EQ(answers.Seen, std::vector<std::string>{Page::kDeleteQuestion});
    EXPECT_FALSE(FileExists(Folder() + "light.ncs"));
    EXPECT_EQ(page.ComboBox1->currentText(), "default");
    EXPECT_EQ(page.SchemeColor("bg"), QColor(0, 0, 64));
    EXPECT_EQ(Names(page), (QStringList{"default", "light"})); // until filled again

    // The stale entry can still be chosen, so the question appears again and the removal then
    // fails, which gives the second message.
    page.ComboBox1->setCurrentIndex(1); // gone now
    answers.Seen.clear();
    page.Button2->click();
    EXPECT_EQ(answers.Seen,
              (std::vector<std::string>{Page::kDeleteQuestion, Page::kDeleteFailedText}));
}

TEST_F(AppearanceTest, FailedSaveSaysSoAndKeepsTheEdit) {
    Page& page = OpenPage();
    PickColour(page, 0, QColor(1, 2, 3));
    const std::string tooLong(300, 'x'); // longer than a file name may be
    for (const std::string& name : {std::string("../outside"), std::string(), tooLong}) {
        answers.Seen.clear();
        page.ComboBox1->setEditText(QString::fromStdString(name));
        page.Button1->click();
        EXPECT_EQ(answers.Seen, std::vector<std::string>{Page::kSaveFailedText}) << name;
        EXPECT_TRUE(page.Modified) << name;
    }
    EXPECT_FALSE(FileExists(env.Home() + "outside.ncs"));

    // A folder under the name is set aside (said in the log) and the scheme saved.
    std::filesystem::create_directory(Folder() + "busy.ncs");
    answers.Seen.clear();
    page.ComboBox1->setEditText("busy");
    page.Button1->click();
    EXPECT_TRUE(answers.Seen.empty());
    EXPECT_FALSE(page.Modified);
    EXPECT_TRUE(std::filesystem::is_regular_file(Folder() + "busy.ncs"));
    EXPECT_TRUE(std::filesystem::is_directory(Folder() + "busy.ncs.bad"));
    EXPECT_EQ(LogLines("busy.ncs is a folder: set aside as "), 1);
}

TEST_F(AppearanceTest, DamagedSchemeShowsTheBuiltInColoursWithOneLoggedLine) {
    // The bg line alone would be readable as pure red, but the negative col1 spoils the whole
    // file. The page therefore shows 0, 0, 64 for bg instead of mixing good lines with
    // replacements.
    WriteFile(Folder() + "broken.ncs", "bg=255\r\ncol1=-5\r\n");
    WriteSetting("appearance", "mg_scheme", "broken");
    Page& page = OpenPage();
    EXPECT_EQ(page.ComboBox1->currentText(), "broken");
    EXPECT_EQ(page.SchemeColor("bg"), QColor(0, 0, 64));
    EXPECT_EQ(page.SchemeColor("col1"), QColor(255, 128, 64));
    EXPECT_EQ(LogLines("Can not load scheme"), 1);

    // Unreadable as a file: the same.
    std::filesystem::create_directory(Folder() + "folder.ncs");
    // Unlike a typed name with nothing behind it, this one exists on disk, so the page tries to
    // load it and falls back. col2 is then 65408, or 0xFF80: red 128, green 255, blue 0.
    page.ComboBox1->setEditText("folder");
    EXPECT_EQ(page.SchemeColor("col2"), QColor(128, 255, 0));
    EXPECT_EQ(LogLines("Can not load scheme"), 2);
}

TEST_F(AppearanceTest, GraphTakesUpTheSchemeOnApplyAndKeepsItsColoursForADamagedOne) {
    MakeWindows();
    TxoTraceGraph* graph = MainForm()->TrafficView->xoTraceGraph1;
    Page& page = OpenPage();
    page.ComboBox1->setCurrentIndex(1); // light
    dialog->Button4->click();
    EXPECT_EQ(graph->BgColor, QColor(255, 255, 255));
    EXPECT_EQ(graph->GradientColor, QColor(Qt::black)); // no "gradient" line

    // A scheme that can not be read (a name longer than a file name may be, so saving it
    // fails too): the graph keeps its colours and the step is logged once.
    const std::string odd(300, 'o');
    page.ComboBox1->setEditText(QString::fromStdString(odd));
    answers.Seen.clear();
    const int before = LogLines("load settings");
    dialog->Button4->click();
    EXPECT_EQ(answers.Seen, std::vector<std::string>{Page::kSaveFailedText});
    EXPECT_EQ(Setting("appearance", "mg_scheme"), odd);
    EXPECT_EQ(graph->BgColor, QColor(255, 255, 255));
    EXPECT_EQ(LogLines("load settings"), before + 1);
}

} // namespace
} // namespace vq::test
