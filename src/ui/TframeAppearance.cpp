#include "ui/TframeAppearance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <QColorDialog>
#include <QComboBox>
#include <QGroupBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/RegularFile.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "ui/TxoTraceGraph.h"

namespace {

// The page's items: caption and key, in this order.
constexpr const char* kItems[][2] = {
    {"Background", "bg"}, {"Gradient", "gradient"}, {"Grid", "grid"},
    {"Uploads", "col1"},  {"Downloads", "col2"},
};

// The "Color" column: the cell filled with the item's colour inside a frame of the
// window's background colour, no text.
class TColorCell : public QStyledItemDelegate {
public:
    // The page is also the delegate's QObject parent and so deletes it; page_ stays valid for as
    // long as cells are painted.
    explicit TColorCell(TframeAppearance* page) : QStyledItemDelegate(page), page_(page) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The key is stored on the item's first column, while the cell being painted is in the
        // second.
        const QString key = index.siblingAtColumn(0).data(Qt::UserRole).toString();
        painter->save();
        painter->fillRect(option.rect, page_->SchemeColor(key));
        painter->setPen(option.palette.color(QPalette::Base));
        painter->setBrush(Qt::NoBrush);
        // A one pixel pen draws the right and bottom edges just outside the given rectangle, so it
        // is shrunk by one to keep the frame within the cell.
        painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

private:
    TframeAppearance* page_;
};

} // namespace

// SchemeFolder loses its last character, the separator, because SchemePath puts its own "/" before
// the name.
TframeAppearance::TframeAppearance(QWidget* parent)
    : TframeSettings(parent), SchemeFolder(QString::fromStdString(vq::SchemeFolder()).chopped(1)) {
    setObjectName("frameAppearance1");
    GroupBox1 = new QGroupBox("Graph Color Scheme", this);
    ComboBox1 = new QComboBox(GroupBox1);
    ComboBox1->setEditable(true);
    // Pressing Enter on a typed name must not add it to the list, which is filled from the files
    // found in the folder.
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    // This signal comes for typed text as well as for a choice from the list, so ComboBox1Change
    // runs at each keystroke.
    connect(ComboBox1, &QComboBox::currentTextChanged, this, &TframeAppearance::ComboBox1Change);
    Button1 = new QPushButton("Save", GroupBox1);
    connect(Button1, &QPushButton::clicked, this, &TframeAppearance::Button1Click);
    Button2 = new QPushButton("Delete", GroupBox1);
    connect(Button2, &QPushButton::clicked, this, &TframeAppearance::Button2Click);

    ListView1 = new QTreeWidget(GroupBox1);
    ListView1->setRootIsDecorated(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setHeaderLabels({"Item", "Color"});
    ListView1->setColumnWidth(0, 80);
    ListView1->setColumnWidth(1, 96);
    ListView1->setItemDelegateForColumn(1, new TColorCell(this));
    for (const auto& [caption, key] : kItems) {
        auto* item = new QTreeWidgetItem(ListView1, {caption});
        item->setData(0, Qt::UserRole, QString(key));
    }
    connect(ListView1, &QTreeWidget::itemDoubleClicked, this, &TframeAppearance::ListView1DblClick);

    auto* group = new QGridLayout(GroupBox1);
    group->addWidget(ComboBox1, 0, 0);
    group->addWidget(Button1, 0, 1);
    group->addWidget(Button2, 0, 2);
    group->addWidget(ListView1, 1, 0, 1, 3);
    group->setColumnStretch(0, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(GroupBox1, 1);
}

QString TframeAppearance::SchemePath() const {
    return SchemeFolder + "/" + ComboBox1->currentText() + ".ncs";
}

// Rebuilds the list from the folder's regular files. Errors go to ec instead of being thrown, so a
// folder that can not be opened gives an empty list.
void TframeAppearance::FillSchemeList() {
    QStringList names;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (fs::directory_iterator it(SchemeFolder.toStdString(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name must be longer than the extension: "dark.ncs" is listed as "dark", while a file
        // called just ".ncs" is skipped.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ncs") == 0 &&
            it->is_regular_file(ec))
            names << QString::fromStdString(name.substr(0, name.size() - 4));
    }
    names.sort(Qt::CaseInsensitive);
    // Clearing and refilling changes the current text; unblocked, that would load whichever scheme
    // happens to come first.
    const QSignalBlocker quiet(ComboBox1);
    ComboBox1->clear();
    ComboBox1->addItems(names);
}

void TframeAppearance::LoadPage() {
    FillSchemeList();
    // A setting that can not be read counts as "default", so the page still opens.
    const QString chosen = QString::fromStdString([] {
        try {
            return vq::ReadSetting("appearance", "mg_scheme", "default");
        } catch (const std::exception&) {
            return std::string("default");
        }
    }());
    {
        const QSignalBlocker quiet(ComboBox1);
        // The match ignores case. A stored name that is not in the list gives index -1, which
        // leaves no scheme chosen.
        ComboBox1->setCurrentIndex(ComboBox1->findText(chosen, Qt::MatchFixedString));
    }
    // The signals were blocked above, so the load is started by hand, once, after the final choice
    // is in place.
    ComboBox1Change();
}

void TframeAppearance::ComboBox1Change() {
    // Edited colours stay: the next save stores them under the name chosen or typed now.
    if (!Modified)
        LoadScheme(SchemePath());
}

// The file is read into a separate object, and Scheme is replaced only at the end. A name that is
// not valid or has no file leaves Scheme as it was, so the colours stay on view while a new name
// is being typed.
void TframeAppearance::LoadScheme(const QString& path) {
    const std::string file = path.toStdString();
    const std::string name = ComboBox1->currentText().toStdString();
    if (vq::IsSchemeName(name) && access(file.c_str(), F_OK) == 0) {
        vq::TxoSchemeLines loaded;
        std::string problem;
        if (const int error = loaded.Load(file); error != 0)
            problem = vq::OpenErrorText(error);
        // The page's five keys are all tried before the scheme is accepted; the first one that
        // does not convert ends the loop and rejects the whole file.
        for (const auto& [caption, key] : kItems) {
            if (!problem.empty())
                break;
            try {
                vq::SchemeTextToColor(loaded.Value(key));
            } catch (const std::exception&) {
                problem = std::string("the colour of ") + key + " does not convert";
            }
        }
        if (!problem.empty()) {
            vq::LogError("Can not load scheme " + file + ": " + problem);
            loaded.Lines = vq::DefaultSchemeLines();
        }
        Scheme = std::move(loaded);
        Modified = false;
    }
    // The cells read Scheme when they are painted and the items themselves do not change, so the
    // view has to be told to repaint.
    ListView1->viewport()->update();
}

// Called while painting, where an exception must not escape into Qt, so a failed conversion is
// caught here.
QColor TframeAppearance::SchemeColor(const QString& key) const {
    try {
        return vq::SchemeTextToColor(Scheme.Value(key.toStdString()));
    } catch (const std::exception&) {
        return Qt::black;
    }
}

void TframeAppearance::ListView1DblClick() {
    QTreeWidgetItem* item = ListView1->currentItem();
    if (!item || !item->isSelected())
        return;
    const QString key = item->data(0, Qt::UserRole).toString();
    const QColor chosen = QColorDialog::getColor(SchemeColor(key), this);
    // Cancelling the colour dialog returns an invalid colour; Scheme and Modified then stay
    // untouched.
    if (!chosen.isValid())
        return;
    Scheme.SetValue(key.toStdString(), vq::SchemeColorText(chosen));
    // From here on ComboBox1Change loads nothing, until a save succeeds and clears the flag.
    Modified = true;
    ListView1->viewport()->update();
}

void TframeAppearance::Button1Click() {
    const std::string name = ComboBox1->currentText().toStdString();
    int error = vq::IsSchemeName(name) ? 0 : EINVAL;
    if (error == 0)
        error = Scheme.Save(SchemePath().toStdString());
    if (error != 0) {
        vq::LogError("Can not save scheme " + name + ": " + std::strerror(error));
        QMessageBox::critical(this, "Error", kSaveFailedText, QMessageBox::Ok);
        return;
    }
    Modified = false;
}

void TframeAppearance::Button2Click() {
    const QString name = ComboBox1->currentText();
    // The "default" scheme can not be deleted, in whatever case it is typed; LoadPage falls back
    // on that name.
    if (name.toUpper() == "DEFAULT")
        return;
    if (QMessageBox::question(this, "Confirm", kDeleteQuestion,
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        const std::string file = SchemePath().toStdString();
        // The name check comes first, so unlink is not reached for a name that is not valid.
        if (!vq::IsSchemeName(name.toStdString()) || unlink(file.c_str()) != 0)
            QMessageBox::critical(this, "Error", kDeleteFailedText, QMessageBox::Ok);
    }
    {
        const QSignalBlocker quiet(ComboBox1);
        ComboBox1->setCurrentIndex(ComboBox1->count() > 0 ? 0 : -1);
    }
    ComboBox1Change();
}

// Stores the chosen name, then saves the scheme file as the Save button does, even when no colour
// was edited.
void TframeAppearance::SavePage() {
    const QString name = ComboBox1->currentText();
    vq::WriteSetting("appearance", "mg_scheme", name.toStdString());
    // No scheme chosen (the stored one is gone): there is nothing to write.
    if (!name.isEmpty())
        Button1Click();
}
