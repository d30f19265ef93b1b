/*
 * Checks how the path of a program becomes an index into a small and a large picture list, and how
 * a view's own list takes over those pictures. The fixture builds a private tree of programs,
 * desktop entries and one icon file, then points the XDG variables and PATH at it, so the desktop
 * entries of the machine play no part. TxoIconList finds the picture and gives equal pictures one
 * index; TxoImageListManager copies a picture into the view's list when a path is first asked for.
 */
#include "ui/TxoIconList.h"

#include <cstdlib>
#include <filesystem>

#include <QImage>

#include <gtest/gtest.h>

#include "TestEnv.h"

namespace {

// Desktop entries and programs in a private folder; XDG_DATA_* and PATH point there.
class IconListTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = env.Root();
        std::filesystem::create_directories(root + "/share/applications/sub");
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/other");
        Save("XDG_DATA_HOME", root + "/none");
        Save("XDG_DATA_DIRS", root + "/share");
        Save("PATH", root + "/bin");

        // One red picture serves both the editor and the tool, which lets a test see that equal
        // pictures share an index.
        QImage picture(16, 16, QImage::Format_ARGB32);
        picture.fill(Qt::red);
        picture.save(QString::fromStdString(root + "/editor.png"));

        Program("/bin/editor");
        Program("/other/tool");
        Program("/other/plain");
        // The entry lies in a subfolder and names its program without a folder, so it has to be
        // resolved through PATH, with the arguments left aside.
        Entry("sub/editor.desktop", "Exec=editor --new-window %U\nIcon=" + root + "/editor.png\n");
        // Here the program stands in quotes behind env and an assignment, so the first word of
        // Exec is not the one to match.
        Entry("tool.desktop",
              "Exec=env LANG=C \"" + root + "/other/tool\" %f\nIcon=" + root + "/editor.png\n");
        // Hidden=true takes the entry out, so plain gets the generic picture although its entry
        // names an icon.
        Entry("ignored.desktop",
              "Exec=" + root + "/other/plain\nIcon=" + root + "/editor.png\nHidden=true\n");
    }
    void Save(const std::string& name, const std::string& value) { vars.Set(name, value); }
    void Program(const std::string& rel) { vq::test::WriteFile(root + rel, "#!/bin/sh\n"); }
    void Entry(const std::string& name, const std::string& body) {
        vq::test::WriteFile(root + "/share/applications/" + name,
                            "[Desktop Entry]\nType=Application\nName=x\n" + body);
    }
    QString Path(const std::string& rel) const { return QString::fromStdString(root + rel); }

    vq::test::TempEnv env;
    std::string root;
    vq::test::ScopedEnv vars; // after env: put back before its folder goes
};

// The desktop's icons for curl, python3 and a desktop program, from the icon theme's
// files of the names their entries give; a broken picture and no entry get the generic one.
TEST_F(IconListTest, ProgramsGetTheirThemeIconsAndOthersTheGenericOne) {
    // The real curl and python3 are wanted here, so the system folders follow the private one.
    Save("PATH", root + "/bin:/usr/bin:/bin");
    // An ASSERT inside a lambda leaves only the lambda; the test itself goes on.
    auto picture = [&](const std::string& rel, int size, Qt::GlobalColor color) {
        std::filesystem::create_directories(std::filesystem::path(root + rel).parent_path());
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(color);
        ASSERT_TRUE(image.save(QString::fromStdString(root + rel)));
    };
    picture("/share/icons/hicolor/16x16/apps/vqt-curl.png", 16, Qt::green);
    picture("/share/icons/hicolor/48x48/apps/vqt-curl.png", 48, Qt::green);
    // Python has a single size and the editor only a 64 pixel file outside the theme, so pictures
    // must be found and fitted even where the wanted size is missing.
    picture("/share/icons/hicolor/32x32/apps/vqt-python.png", 32, Qt::blue);
    picture("/share/pixmaps/vqt-editor.png", 64, Qt::yellow);
    vq::test::WriteFile(root + "/share/icons/hicolor/48x48/apps/vqt-broken.png", "no picture");
    Entry("curl.desktop", "Exec=curl %u\nIcon=vqt-curl\n");
    Entry("python.desktop", "Exec=python3 -m idlelib\nIcon=vqt-python\n");
    Program("/other/desktop-program");
    // Exec names another program, so only StartupWMClass ties this entry to desktop-program, and
    // the two differ in case.
    Entry("org.example.Editor.desktop",
          "Exec=/opt/run-it\nStartupWMClass=Desktop-Program\nIcon=vqt-editor\n");
    Program("/bin/broken");
    Entry("broken.desktop", "Exec=broken\nIcon=vqt-broken\n");

    TxoIconList icons;
    const int curl = icons.SystemIconIndex("/usr/bin/curl");
    // The entry says python3, but the path asked for has its links resolved and may end in another
    // file name. canonical throws if python3 is not installed.
    const int python = icons.SystemIconIndex(
        QString::fromStdString(std::filesystem::canonical("/usr/bin/python3").string()));
    const int desktop = icons.SystemIconIndex(Path("/other/desktop-program"));
    const int broken = icons.SystemIconIndex(Path("/bin/broken"));
    const int unknown = icons.SystemIconIndex(Path("/other/plain"));
    const struct {
        int index;
        QColor color;
    } expected[] = {{curl, Qt::green}, {python, Qt::blue}, {desktop, Qt::yellow}};
    for (const auto& e : expected) {
        ASSERT_GE(e.index, 0);
        // A pixel well inside the picture keeps its colour when the picture is scaled, unlike one
        // at an edge.
        EXPECT_EQ(icons.SmallList->Pixmap(e.index).toImage().pixelColor(8, 8), e.color);
        EXPECT_EQ(icons.LargeList->Pixmap(e.index).toImage().pixelColor(16, 16), e.color);
    }
    EXPECT_EQ(broken, unknown); // the generic picture
    // Five paths but four pictures: green, blue, yellow and the generic one that broken and plain
    // share.
    EXPECT_EQ(icons.SmallList->Count(), 4);
}

TEST_F(IconListTest, SystemIconIndexCachesAndSharesPictures) {
    TxoIconList icons;
    const int editor = icons.SystemIconIndex(Path("/bin/editor"));
    const int tool = icons.SystemIconIndex(Path("/other/tool"));
    const int plain = icons.SystemIconIndex(Path("/other/plain"));
    ASSERT_GE(editor, 0);
    EXPECT_EQ(tool, editor); // the same picture has one index
    ASSERT_GE(plain, 0);
    EXPECT_NE(plain, editor); // the generic picture
    EXPECT_EQ(icons.SmallList->Count(), 2);
    EXPECT_EQ(icons.LargeList->Count(), 2);
    EXPECT_EQ(icons.SmallList->Pixmap(editor).toImage().pixelColor(8, 8), QColor(Qt::red));

    // Asking again gives the index from before and adds no picture.
    EXPECT_EQ(icons.SystemIconIndex(Path("/bin/editor")), editor);
    EXPECT_EQ(icons.SmallList->Count(), 2);
}

// A failure adds no picture and is not remembered: the same path gives -1 while the file is
// missing and an index once it exists. Remembering the -1 would leave a program installed later
// without an icon.
TEST_F(IconListTest, UnresolvablePathsGiveMinusOneAndAreAskedAgain) {
    TxoIconList icons;
    EXPECT_EQ(icons.SystemIconIndex(Path("/other/later")), -1);
    EXPECT_EQ(icons.SystemIconIndex(""), -1);
    EXPECT_EQ(icons.SystemIconIndex(Path("/other")), -1); // a folder
    EXPECT_EQ(icons.SmallList->Count(), 0);
    Program("/other/later");
    EXPECT_GE(icons.SystemIconIndex(Path("/other/later")), 0);
}

TEST_F(IconListTest, ManagerCopiesEachIconOnce) {
    TxoIconList icons;
    TxoImageList own(16);
    own.Add(QIcon()); // the view's own pictures come first
    // Both managers fill the same list from the same source, but each keeps its own record of the
    // paths it has copied.
    TxoImageListManager a(&own, &icons);
    TxoImageListManager b(&own, &icons);

    const int first = a.ImageIndex(Path("/bin/editor"));
    // Index 0 is the view's own picture, so the first copy lands at 1.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(a.ImageIndex(Path("/bin/editor")), 1);
    EXPECT_EQ(own.Count(), 2);
    EXPECT_EQ(a.ImageIndex(Path("/other/plain")), 2);
    EXPECT_EQ(a.ImageIndex(Path("/other/missing")), -1);
    // One own picture and two copies; the missing path added nothing.
    EXPECT_EQ(own.Count(), 3);
    // Two views asking for one path reach the same system index.
    EXPECT_EQ(icons.SystemIconIndex(Path("/bin/editor")),
              icons.SystemIconIndex(Path("/bin/editor")));
    EXPECT_EQ(b.ImageIndex(Path("/bin/editor")), 3); // b keeps its own record
}

} // namespace
