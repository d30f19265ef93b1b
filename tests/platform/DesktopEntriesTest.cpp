// Which icon the desktop shows for a program: desktop entries and icon files in a private
// XDG data folder, for curl and python3 as installed, and for a desktop program.

#include "platform/DesktopEntries.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

namespace fs = std::filesystem;

class DesktopEntries : public ::testing::Test {
protected:
    void SetUp() override {
        root = env.Root();
        Save("XDG_DATA_HOME", root + "/user");
        Save("XDG_DATA_DIRS", root + "/share:" + root + "/more");
        Save("PATH", root + "/bin:/usr/bin:/bin");
        Program("/bin/tool");
        Program("/opt/editor/editor-bin");
        Program("/opt/plain");
    }
    void Save(const std::string& name, const std::string& value) { vars.Set(name, value); }
    void Program(const std::string& rel) { test::WriteFile(root + rel, "#!/bin/sh\n"); }
    void Entry(const std::string& rel, const std::string& body) {
        test::WriteFile(root + rel, "[Desktop Entry]\nType=Application\nName=x\n" + body);
    }
    std::string File(const std::string& rel) {
        test::WriteFile(root + rel, "picture");
        return root + rel;
    }

    test::TempEnv env;
    std::string root;
    test::ScopedEnv vars; // after env: put back before its folder goes
};

TEST_F(DesktopEntries, EntriesNameTheIconOfCurlPythonAndADesktopProgram) {
    Entry("/share/applications/vqtest-curl.desktop", "Exec=curl %u\nIcon=vqt-curl\n");
    Entry("/share/applications/vqtest-python.desktop",
          "Exec=env PYTHONSAFEPATH=1 python3 -m idlelib %F\nIcon=vqt-python\n");
    // A desktop program started through a launcher script: its window class names it.
    Entry("/share/applications/org.example.Editor.desktop",
          "Exec=/opt/launch-editor %F\nStartupWMClass=Editor-Bin\nIcon=vqt-editor\n");
    // Neither Exec nor window class: the entry's own name.
    Entry("/more/applications/org.example.Tool.desktop", "Exec=not-installed\nIcon=vqt-tool\n");
    Entry("/share/applications/hidden.desktop",
          "Exec=" + root + "/opt/plain\nIcon=x\nHidden=true\n");
    Entry("/share/applications/noicon.desktop", "Exec=" + root + "/opt/plain\n");
    // The user's entry of an id hides the system's one.
    Entry("/user/applications/sub/tool.desktop", "Exec=" + root + "/bin/tool\nIcon=vqt-mine\n");
    Entry("/share/applications/sub-tool.desktop", "Exec=" + root + "/bin/tool\nIcon=vqt-theirs\n");

    TDesktopEntries entries;
    const std::string python = fs::canonical("/usr/bin/python3").string(); // python3.11
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/curl", "vqt-curl"},
        {python, "vqt-python"},
        {"/usr/bin/python3", "vqt-python"},
        {root + "/opt/editor/editor-bin", "vqt-editor"},
        {root + "/bin/tool", "vqt-mine"},
        {root + "/opt/plain", ""},
        {"/usr/bin/env", ""},
        {"", ""},
    };
    for (const auto& [program, icon] : cases)
        EXPECT_EQ(entries.IconName(program), icon) << program;

    // The name rule: a program named like the last part of an entry's name.
    Program("/opt/other/Tool");
    EXPECT_EQ(entries.IconName(root + "/opt/other/Tool"), "vqt-tool");
    // A link in PATH that an entry starts leads to the file it names.
    fs::create_symlink(root + "/opt/editor/editor-bin", root + "/bin/ed");
    Entry("/share/applications/ed.desktop", "Exec=ed\nIcon=vqt-ed\n");
    EXPECT_EQ(TDesktopEntries().IconName(root + "/opt/editor/editor-bin"), "vqt-ed");
}

TEST_F(DesktopEntries, IconFilesComeFromTheThemeAndPixmapsLargestFirst) {
    const std::string small = File("/share/icons/hicolor/16x16/apps/vqt-curl.png");
    const std::string large = File("/more/icons/hicolor/48x48/apps/vqt-curl.png");
    const std::string scalable = File("/share/icons/hicolor/scalable/apps/vqt-curl.svg");
    File("/share/icons/hicolor/48x48/places/vqt-curl.png"); // not an application icon
    const std::string pixmap = File("/share/pixmaps/vqt-python.xpm");
    const std::string own = File("/opt/editor/editor.png");

    EXPECT_EQ(IconFiles("vqt-curl"), (std::vector<std::string>{scalable, large, small}));
    EXPECT_EQ(IconFiles("vqt-curl.png"), (std::vector<std::string>{scalable, large, small}));
    EXPECT_EQ(IconFiles("vqt-python"), (std::vector<std::string>{pixmap}));
    EXPECT_EQ(IconFiles(own), (std::vector<std::string>{own}));
    for (const std::string& none :
         {std::string(), root + "/missing.png", std::string("../x"),
          std::string("hicolor/48x48/apps/vqt-curl"), std::string("vqt-unknown")})
        EXPECT_TRUE(IconFiles(none).empty()) << none;
}

} // namespace
} // namespace vq
