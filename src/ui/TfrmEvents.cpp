/*
 * Keeps a sortable list of logged connections, one row for each record it can read, with a CSV
 * export and a lookup of the remote address. The constructor builds the widgets, turns the
 * logger's stored records into rows and then sets the logger's OnEvent, so later events come in
 * through EventLogged and end in the same AddEvent. A row holds its display texts plus numeric
 * sort keys, which EventItem compares when a header is clicked. The destructor has to detach from
 * the logger, because the handler holds a bare pointer to the window.
 */
#include "ui/TfrmEvents.h"

#include <cstring>

#include <arpa/inet.h>

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "provider/NetCon.h"
#include "services/EventLogger.h"
#include "shell/Format.h"
#include "startup/Startup.h"
#include "ui/ElidingHeader.h"
#include "ui/Help.h"

std::function<void(const std::string& address)> TfrmEvents::ShowWhois;

namespace {

// A QPointer turns null by itself once the closed window is deleted, and Show then builds a new
// one.
QPointer<TfrmEvents> openEvents; // the one events window

// Paints a filled disc with a darker rim, inset 2.5 pixels in a 16 by 16 picture. The transparent
// fill comes first because a new pixmap starts with undefined content.
QIcon Dot(const QColor& color) {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color.darker(140));
    p.setBrush(color);
    p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    return QIcon(picture);
}

// Date and time as the user writes them; midnight shows only the date.
QString TimeText(double time) {
    const QString text = QString::fromStdString(vq::FormatDateTime(time));
    const QDateTime at = vq::DateTimeToQt(time);
    if (at.time() == QTime(0, 0))
        return QLocale().toString(at.date(), QLocale::ShortFormat);
    return text;
}

QString Quoted(const QString& text) {
    return '"' + text + '"';
}

} // namespace

TfrmEvents::TfrmEvents(vq::TxoEventLogger* logger, const vq::TxoNetConBase* link, QWidget* parent)
    : TxoForm("frmEvents", QRect(200, 150, 720, 380), parent), logger_(logger), link_(link) {
    setWindowTitle("Events");
    // Closing deletes the window, so opening it again reads the log afresh.
    setAttribute(Qt::WA_DeleteOnClose);
    // The action constants serve as indexes here and again in AddEvent, so both must stay below
    // the array's size of two.
    ImageList1[vq::EventBlocked] = Dot(QColor(0xd0, 0x30, 0x30));
    ImageList1[vq::EventAllowed] = Dot(QColor(0x30, 0xa0, 0x40));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    lvEvents = new QTreeWidget(central);
    lvEvents->setObjectName("lvEvents");
    // Installed before the column widths and sort settings, which are kept by the header in force
    // when they are made.
    lvEvents->setHeader(new ElidingHeader(Qt::Horizontal, lvEvents));
    lvEvents->setRootIsDecorated(false);
    lvEvents->setUniformRowHeights(true);
    lvEvents->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvEvents->setSelectionMode(QAbstractItemView::SingleSelection);
    lvEvents->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvEvents->setContextMenuPolicy(Qt::CustomContextMenu);
    const struct {
        const char* caption;
        int width;
        bool right;
    } columns[] = {{"Time", 130, false},      {"Application", 80, false}, {"Host IP", 80, true},
                   {"Zone", 70, false},       {"Direction", 80, false},   {"Local port", 80, true},
                   {"Remote Port", 80, true}, {"Action", 65, false}};
    QStringList captions;
    for (const auto& column : columns)
        captions << column.caption;
    lvEvents->setHeaderLabels(captions);
    // The count of eight recurs in AddEvent and ExportTo, and AddEvent and mnuWhoisClick refer to
    // columns by number, so adding or moving a column means changing those places too.
    for (int i = 0; i < 8; ++i) {
        lvEvents->setColumnWidth(i, columns[i].width);
        if (columns[i].right)
            lvEvents->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Every column sorts on a click on its header; until then the newest event is first.
    lvEvents->header()->setSortIndicator(-1, Qt::AscendingOrder);
    // Switching sorting on sorts at once by the indicated column. With the indicator already at -1
    // there is none, so rows stay where AddEvent inserts them.
    lvEvents->setSortingEnabled(true);
    lvEvents->header()->setSortIndicatorShown(true);
    lvEvents->header()->setTextElideMode(Qt::ElideRight);
    layout->addWidget(lvEvents, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    Button2 = new QPushButton("Help", central);
    Button2->setObjectName("Button2");
    Button1 = new QPushButton("Close", central);
    Button1->setObjectName("Button1");
    buttons->addWidget(Button2);
    buttons->addWidget(Button1);
    layout->addLayout(buttons);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    setStatusBar(StatusBar1);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Saveas1 = PopupMenu1->addAction("Export event log");
    Saveas1->setObjectName("Saveas1");
    PopupMenu1->addSeparator();
    mnuWhois = PopupMenu1->addAction("Whois info");
    mnuWhois->setObjectName("mnuWhois");
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TfrmEvents::PopupMenu1Popup);
    connect(Saveas1, &QAction::triggered, this, &TfrmEvents::Saveas1Click);
    connect(mnuWhois, &QAction::triggered, this, &TfrmEvents::mnuWhoisClick);
    // The position arrives in viewport coordinates, so the viewport maps it to the screen; mapping
    // from the tree itself would be off by the header's height.
    connect(lvEvents, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(lvEvents->viewport()->mapToGlobal(at)); });
    connect(Button1, &QPushButton::clicked, this, &TfrmEvents::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TfrmEvents::Button2Click);
    // Sets the starting state of "Whois info" before the menu is first opened; with no row yet, it
    // is disabled.
    PopupMenu1Popup();

    SaveDialog1 = [this] {
        return QFileDialog::getSaveFileName(this, "Export event log", QString(),
                                            "CSV Files (*.csv)");
    };
    Inform = [this](const QString& text) {
        QMessageBox::warning(this, windowTitle(), text, QMessageBox::Ok);
    };

    if (logger_) {
        lvEvents->setUpdatesEnabled(false);
        vq::TxoEventRecord record;
        // Records go in by rising index and each is put on top, so 0, 1, 2 end up as 2, 1, 0. An
        // index that can not be read is passed over.
        const int32_t count = logger_->RecordCount();
        for (int32_t i = 0; i < count; ++i)
            if (logger_->ReadRecord(i, &record))
                AddEvent(record);
        lvEvents->setUpdatesEnabled(true);
        // Subscribed after the stored records are in, so a new event lands above them.
        logger_->OnEvent = [this](vq::TxoEventLogger* logger, const vq::TxoEventRecord& record) {
            EventLogged(logger, record);
        };
    }
}

TfrmEvents::~TfrmEvents() {
    // The logger is released before the windows; it is asked for again, not remembered.
    if (logger_ && vq::Core().EventLogger == logger_)
        logger_->OnEvent = nullptr;
    // Only the registered window clears the pointer; one built directly with the constructor
    // leaves it alone.
    if (openEvents == this)
        openEvents = nullptr;
}

// An existing window is reused; raising and activating it matters when it is already open behind
// others.
TfrmEvents* TfrmEvents::Show() {
    if (!openEvents)
        openEvents = new TfrmEvents(vq::Core().EventLogger, vq::Core().NetCon);
    openEvents->show();
    openEvents->raise();
    openEvents->activateWindow();
    return openEvents;
}

TfrmEvents* TfrmEvents::Instance() {
    return openEvents;
}

namespace {

// A row that sorts by what its texts stand for: the time, the address and the ports as
// numbers, the rest as text the locale's way.
class EventItem : public QTreeWidgetItem {
public:
    // Compares by number when both rows have a key in the sorted column, otherwise by text. Ports
    // 80 and 443 show why: as text "443" comes before "80", as numbers 80 comes first.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        const QVariant mine = data(column, Qt::UserRole);
        const QVariant theirs = other.data(column, Qt::UserRole);
        if (mine.isValid() && theirs.isValid())
            return mine.toDouble() < theirs.toDouble();
        return QString::localeAwareCompare(text(column), other.text(column)) < 0;
    }
};

} // namespace

// Builds the row completely before inserting it at the top. The zone is worked out once, here, so
// a row keeps the zone text it was added with.
void TfrmEvents::AddEvent(const vq::TxoEventRecord& record) {
    auto* item = new EventItem;
    const uint16_t localPort = ntohs(record.Local.port);
    const vq::TxoNetConBase plain; // the rules of a link without adapters
    const vq::TxoNetConBase& link = link_ ? *link_ : plain;
    const QString zone =
        QString::fromStdString(vq::TxoNetConBase::ZoneName(link.ZoneOf(record.Remote.address)));
    const QString texts[8] = {TimeText(record.Time),
                              QString::fromStdString(record.ApplicationName()),
                              QString::fromStdString(vq::AddressText(record.Remote.address)),
                              zone,
                              record.Direction == vq::EventIncoming ? "Incoming" : "Outgoing",
                              localPort == 0 ? QString("n/a") : QString::number(localPort),
                              QString::number(ntohs(record.Remote.port)),
                              record.Action == vq::EventBlocked ? "Blocked" : "Allowed"};
    for (int i = 0; i < 8; ++i)
        item->setText(i, texts[i]);
    for (int i : {2, 5, 6})
        item->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
    item->setData(0, Qt::UserRole, static_cast<double>(record.Time));
    item->setData(2, Qt::UserRole, static_cast<double>(ntohl(record.Remote.address)));
    // A port of 0 is shown as "n/a" yet keyed as 0, so such rows come before real ports in
    // ascending order.
    item->setData(5, Qt::UserRole, static_cast<double>(localPort));
    item->setData(6, Qt::UserRole, static_cast<double>(ntohs(record.Remote.port)));
    // Keeps a larger action value from indexing past the end of ImageList1; such a row simply has
    // no icon.
    if (record.Action <= vq::EventAllowed)
        item->setIcon(0, ImageList1[record.Action]);
    lvEvents->insertTopLevelItem(0, item);
}

void TfrmEvents::EventLogged(vq::TxoEventLogger*, const vq::TxoEventRecord& record) {
    vq::TxoEventRecord copy;
    // A raw byte copy is valid only while TxoEventRecord stays trivially copyable; giving it a
    // string member, for instance, would break this.
    std::memcpy(&copy, &record, sizeof copy);
    AddEvent(copy);
}

void TfrmEvents::Button1Click() {
    close();
}

void TfrmEvents::Button2Click() {
    vq::ShowHelpTopic("Firewall");
}

void TfrmEvents::PopupMenu1Popup() {
    // The current row need not be selected, so both are tested before the command is offered.
    mnuWhois->setEnabled(ShowWhois && lvEvents->currentItem() &&
                         lvEvents->currentItem()->isSelected());
}

void TfrmEvents::mnuWhoisClick() {
    QTreeWidgetItem* row = lvEvents->currentItem();
    // Tested again because the slot can be called without the menu having been opened. Column 2
    // holds the remote address as text.
    if (row && row->isSelected() && ShowWhois)
        ShowWhois(row->text(2).toStdString());
}

// Writes the rows as they stand on screen, including a sort the user chose, with quoted fields,
// semicolons between them and no header line. An empty list gives an empty file and still counts
// as success.
bool TfrmEvents::ExportTo(const QString& fileName) {
    QByteArray text;
    for (int i = 0; i < lvEvents->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = lvEvents->topLevelItem(i);
        QString line = Quoted(row->text(0));
        for (int column = 1; column < 8; ++column)
            line += ';' + Quoted(row->text(column));
        text += line.toLocal8Bit() + "\r\n";
    }
    QFile file(fileName + ".csv");
    // An existing file of that name is replaced.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(text) == text.size();
    // Data may still sit in the file's buffer after write, so the error is read only after close
    // has flushed it.
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

void TfrmEvents::Saveas1Click() {
    // An unset dialog counts as a cancelled one: nothing is written and no message appears.
    const QString chosen = SaveDialog1 ? SaveDialog1() : QString();
    if (chosen.isEmpty())
        return;
    if (!ExportTo(chosen) && Inform)
        Inform(kWriteFailedText);
}
