#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QPixmap>
#include <QString>

#include "platform/DesktopEntries.h"

// A list of pictures of one size, addressed by index: what the views draw icons from.
class TxoImageList {
public:
    explicit TxoImageList(int size) : size_(size) {}
    int Size() const { return size_; }
    int Count() const { return static_cast<int>(icons_.size()); }
    // Appends the picture and returns its index.
    int Add(const QIcon& icon);
    // The picture at index, or a null icon for an index out of range.
    QIcon Icon(int index) const;
    QPixmap Pixmap(int index, bool disabled = false) const;

private:
    int size_;
    std::vector<QIcon> icons_;
};

// The program's icon cache: maps an executable's path to its "system icon index", the
// index of its picture in SmallList and LargeList (the same in both). The picture is the
// icon that the desktop shows for the program (platform/DesktopEntries.h), from the user's
// icon theme or the icon's own files; the generic program picture when the desktop knows
// none. Executables with the same picture share one index.
class TxoIconList {
public:
    TxoIconList();
    ~TxoIconList();

    TxoImageList* const LargeList; // 32 x 32
    TxoImageList* const SmallList; // 16 x 16

    // The index of the file's icon, or -1 when the file cannot be resolved (not cached, so
    // it is asked again next time).
    int SystemIconIndex(const QString& path);

private:
    QIcon ShellIcon(const QString& path, QString& key) const;

    std::unique_ptr<TxoImageList> large_;
    std::unique_ptr<TxoImageList> small_;
    vq::TDesktopEntries entries_;
    std::map<QString, QString> Indexes;   // path -> index as decimal text
    std::map<QString, int> pictureIndex_; // picture key -> index in the lists
};

// Copies icons from the program's icon cache into one window's own list on first use.
class TxoImageListManager {
public:
    TxoImageListManager(TxoImageList* target, TxoIconList* icons);
    // The index of the application's small icon in Target, or -1.
    int ImageIndex(const QString& path);

    TxoImageList* Target;
    TxoIconList* Icons;

private:
    std::map<QString, QString> Indexes; // path -> index in Target as decimal text
};

namespace vq {

// The program-wide icon cache; set while it exists (the windowed start-up creates it).
TxoIconList* IconList();
void SetIconList(TxoIconList* list);

} // namespace vq
