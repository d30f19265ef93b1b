/*
 * Finds the icon of an executable once and hands out its index afterwards. TxoIconList caches in
 * two steps, path to index and picture key to index, so programs with the same picture share one
 * entry in both size lists. TxoImageListManager asks it for that index and copies the small icon
 * into a window's own list, with a path cache of its own. An index stays valid because pictures
 * are only appended.
 */
#include "ui/TxoIconList.h"

#include <QApplication>
#include <QFileInfo>
#include <QStyle>

namespace {

TxoIconList* gIconList = nullptr;

} // namespace

int TxoImageList::Add(const QIcon& icon) {
    icons_.push_back(icon);
    return Count() - 1;
}

QIcon TxoImageList::Icon(int index) const {
    if (index < 0 || index >= Count())
        return {};
    return icons_[static_cast<size_t>(index)];
}

QPixmap TxoImageList::Pixmap(int index, bool disabled) const {
    return Icon(index).pixmap(size_, size_, disabled ? QIcon::Disabled : QIcon::Normal);
}

// The public pointers are declared first and therefore initialised first; large_ and small_ then
// take ownership of the same objects.
TxoIconList::TxoIconList()
    : LargeList(new TxoImageList(32)), SmallList(new TxoImageList(16)), large_(LargeList),
      small_(SmallList) {}

TxoIconList::~TxoIconList() = default;

QIcon TxoIconList::ShellIcon(const QString& path, QString& key) const {
    const std::string name = entries_.IconName(path.toStdString());
    if (!name.empty()) {
        // The user's icon theme first; then the icon's own files, which the desktop falls
        // back on too (Qt without a desktop's theme finds none of them by name).
        QIcon icon;
        // A name that starts with "/" is a file path, so the theme is not asked for it.
        if (name[0] != '/')
            icon = QIcon::fromTheme(QString::fromStdString(name));
        if (icon.isNull()) {
            for (const std::string& file : vq::IconFiles(name))
                icon.addFile(QString::fromStdString(file));
        }
        // A file that is no picture draws nothing: the generic picture then.
        if (!icon.isNull() && !icon.pixmap(16, 16).isNull()) {
            key = QString::fromStdString(name);
            return icon;
        }
    }
    // Every program without a usable icon gets this one key, so the generic picture is stored
    // once.
    key = "application-x-executable";
    QIcon generic = QIcon::fromTheme(key);
    // The style's icon needs a QApplication; with another kind of application object the icon may
    // stay null.
    if (generic.isNull() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        generic = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return generic;
}

int TxoIconList::SystemIconIndex(const QString& path) {
    auto cached = Indexes.find(path);
    // An empty cached text counts as not cached, and the icon is looked up again.
    if (cached != Indexes.end() && !cached->second.isEmpty())
        return cached->second.toInt();
    // Like the shell, a path that names no file has no icon.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir())
        return -1;
    QString key;
    const QIcon icon = ShellIcon(path, key);
    auto known = pictureIndex_.find(key);
    int index;
    if (known != pictureIndex_.end()) {
        index = known->second;
    } else {
        // Both lists have to grow together, since the one index is used for either of them.
        index = SmallList->Add(icon);
        LargeList->Add(icon);
        pictureIndex_.emplace(key, index);
    }
    Indexes[path] = QString::number(index);
    return index;
}

TxoImageListManager::TxoImageListManager(TxoImageList* target, TxoIconList* icons)
    : Target(target), Icons(icons) {}

int TxoImageListManager::ImageIndex(const QString& path) {
    auto cached = Indexes.find(path);
    if (cached != Indexes.end() && !cached->second.isEmpty())
        return cached->second.toInt();
    // Without a cache or a target the answer is -1. Like a failed lookup, it is not stored, so a
    // later call tries again.
    if (!Icons || !Target)
        return -1;
    const int i = Icons->SystemIconIndex(path);
    if (i < 0)
        return -1;
    // This cache goes by path alone, so two programs that share a picture in the icon cache get a
    // copy each in Target.
    const int index = Target->Add(Icons->SmallList->Icon(i));
    Indexes[path] = QString::number(index);
    return index;
}

namespace vq {

TxoIconList* IconList() {
    return gIconList;
}

void SetIconList(TxoIconList* list) {
    gIconList = list;
}

} // namespace vq
