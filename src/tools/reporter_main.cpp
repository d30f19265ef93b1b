// vaquor-reporter: writes a problem report into the data folder and prints its path.
// With --show (as "Send a problem report" starts it) it also shows the path in a window.
#include <cstring>
#include <iostream>
#include <string>

#include "platform/Paths.h"
#include "tools/Reporter.h"

#ifdef VAQUOR_REPORTER_WINDOWS
#include <QApplication>
#include <QMessageBox>
#endif

namespace {

// Does nothing in a build without windows. argc is a reference because QApplication keeps one to
// it and may change it.
void Show(int& argc, char** argv, bool ok, const std::string& text) {
#ifdef VAQUOR_REPORTER_WINDOWS
    QApplication app(argc, argv);
    QMessageBox box(ok ? QMessageBox::Information : QMessageBox::Critical, "Vaquor problem report",
                    QString::fromStdString(text), QMessageBox::Ok);
    // Lets the user select the path in the box and copy it.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
#else
    (void)argc;
    (void)argv;
    (void)ok;
    (void)text;
#endif
}

} // namespace

// Exits with 0 when the report is written, 1 when building or writing it raises, and 2 for an
// unknown argument, which is refused before any file is made.
int main(int argc, char** argv) {
    bool show = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--show") == 0) {
            show = true;
        } else {
            std::cerr << "usage: vaquor-reporter [--show]\n";
            return 2;
        }
    }
    vq::InitPaths();
    try {
        // The text is complete before the file is created, so an error while gathering it leaves
        // no file.
        const std::string path = vq::WriteProblemReport(vq::BuildProblemReport());
        // Printed and flushed before the window opens: Qt ends the process when it can not reach a
        // display, and the path is out by then.
        std::cout << path << std::endl;
        if (show)
            Show(argc, argv, true,
                 "The problem report has been written to\n" + path +
                     "\n\nPlease send this file with a description of the problem. It holds "
                     "no traffic and no other addresses than those of the events window.");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vaquor-reporter: " << e.what() << std::endl;
        if (show)
            Show(argc, argv, false,
                 std::string("The problem report could not be written: ") + e.what());
        return 1;
    }
}
