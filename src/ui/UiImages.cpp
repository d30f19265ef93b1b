/*
 * Builds icons from PNG pictures compiled in as Qt resources. Lookups by index turn into names,
 * and names into resource paths; resources are registered before the first path is tested.
 */
#include "ui/UiImages.h"

#include <QFile>

// Resources of a static library must be registered by hand.
static void InitImages() {
    // The static initialiser runs once, however often icons are asked for. Q_INIT_RESOURCE does
    // not work inside a namespace, hence the function's place outside vq.
    static const bool done = [] {
        Q_INIT_RESOURCE(images);
        return true;
    }();
    (void)done;
}

namespace vq {

QIcon UiIcon(const QString& name) {
    InitImages();
    QIcon icon;
    const QString base = ":/images/" + name;
    if (QFile::exists(base + ".png"))
        icon.addFile(base + ".png");
    if (QFile::exists(base + "@2x.png"))
        icon.addFile(base + "@2x.png");
    return icon;
}

QIcon ImageList1(int index) {
    static const char* const names[kImageList1Count] = {
        "page_traffic", "page_stats", "page_history", "vaquor", "tray_idle", "tray_up",
        "tray_down",    "tray_both",  "help",         "exit",   "about",     nullptr,
        "options",      nullptr,      "events",       "reset",  "update"};
    // Slots 11 and 13 hold null and give an empty icon, as an index out of range does.
    if (index < 0 || index >= kImageList1Count || !names[index])
        return {};
    return UiIcon(names[index]);
}

QIcon ProgramIcon() {
    QIcon icon = UiIcon("vaquor");
    InitImages();
    for (int size : {48, 128, 256})
        icon.addFile(QString(":/images/vaquor-%1.png").arg(size));
    return icon;
}

} // namespace vq
