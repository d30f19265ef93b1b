#pragma once

#include <QIcon>
#include <QString>

namespace vq {

// The program's own pictures, compiled into the library (src/ui/images).
// `name` is a file name without ".png"; a larger "@2x" drawing is added when present.
QIcon UiIcon(const QString& name);

// The main window's image list by index: 0 to 2 the view pages, 3 the program's mark,
// 4 to 7 the tray pictures (idle, upload, download, both), 8 help, 9 exit, 10 about,
// 12 options, 14 events, 15 reset and clear, 16 updates. Other indexes give no picture.
QIcon ImageList1(int index);
// Number of slots of ImageList1.
constexpr int kImageList1Count = 17;

// The program's icon in all its sizes.
QIcon ProgramIcon();

} // namespace vq
