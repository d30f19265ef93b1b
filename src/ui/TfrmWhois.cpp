#include "ui/TfrmWhois.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "services/WhoisThread.h"

TfrmWhois::TfrmWhois(QWidget* owner) : QDialog(owner) {
    setObjectName("frmWhois");
    setWindowTitle("Whois Information");
    resize(400, 360);

    auto* layout = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    Label1 = new QLabel("Whois Info for:", this);
    Label1->setObjectName("Label1");
    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    // Plain text keeps an address that contains markup characters from being drawn as rich text.
    Label2->setTextFormat(Qt::PlainText);
    Label2->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = Label2->font();
    bold.setBold(true);
    Label2->setFont(bold);
    head->addWidget(Label1);
    head->addWidget(Label2, 1);
    layout->addLayout(head);

    lv = new QTreeWidget(this);
    lv->setObjectName("lv");
    lv->setRootIsDecorated(false);
    lv->setUniformRowHeights(true);
    lv->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv->setHeaderLabels({"Title", "Value"});
    lv->setColumnWidth(0, 100);
    lv->setColumnWidth(1, 250);
    // Without this policy the tree does not emit customContextMenuRequested and the Copy menu
    // never opens. The signal gives a scroll area's position in viewport coordinates, hence the
    // mapping through viewport() below.
    lv->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(lv, 1);

    lblStatus = new QLabel(this);
    lblStatus->setObjectName("lblStatus");
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setWordWrap(true);
    layout->addWidget(lblStatus);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName("Edit1");
    Edit1->hide();
    Button1 = new QPushButton("Query", this);
    Button1->setObjectName("Button1");
    Button1->hide();
    connect(Button1, &QPushButton::clicked, this, &TfrmWhois::Button1Click);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    Button2 = new QPushButton("OK", this);
    Button2->setObjectName("Button2");
    Button2->setDefault(true);
    buttons->addWidget(Button2);
    layout->addLayout(buttons);
    connect(Button2, &QPushButton::clicked, this, &QDialog::accept);

    PopupMenu1 = new QMenu(this);
    Copy1 = PopupMenu1->addAction("Copy");
    Copy1->setObjectName("Copy1");
    connect(Copy1, &QAction::triggered, this, &TfrmWhois::Copy1Click);
    connect(lv, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(lv->viewport()->mapToGlobal(at)); });

    // FormCreate: the worker, idle until the first lookup.
    thread_ = std::make_unique<vq::TWhoisThread>(
        this, [this](const std::vector<std::string>& lines) { ResultArrived(lines); },
        vq::ReadWhoisSettings());
}

// FormDestroy: a running exchange is aborted; the worker is waited for at most a second.
TfrmWhois::~TfrmWhois() = default;

void TfrmWhois::StartLookup(const QString& address) {
    // When the worker refuses the address, the heading, table and status stay as they are, so they
    // still belong to the earlier lookup.
    if (!thread_->Lookup(address.toStdString()))
        return;
    Label2->setText(address);
    lv->clear();
    lblStatus->setText("Looking up...");
}

void TfrmWhois::Lookup(const QString& address) {
    StartLookup(address);
    // The window opens even if StartLookup was refused. The answer is expected while exec runs its
    // event loop.
    exec();
}

bool TfrmWhois::LookupRunning() const {
    return thread_->LookupRunning();
}

void TfrmWhois::Button1Click() {
    StartLookup(Edit1->text());
}

void TfrmWhois::ResultArrived(const std::vector<std::string>& lines) {
    QString text;
    bool failed = false;
    for (const std::string& line : lines) {
        text += QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())) + "\r\n";
        failed = failed || line == "Error";
    }
    ShowResult(text);
    if (lv->topLevelItemCount() > 0)
        lblStatus->clear();
    else if (failed) {
        // What became of each server, so that a time-out or a refusal is not a mystery.
        QString said = "No whois server gave an answer.";
        for (const std::string& problem : thread_->Problems())
            said += "\n" + QString::fromStdString(problem);
        lblStatus->setText(said);
    } else
        lblStatus->setText("The answer holds no fields.");
}

void TfrmWhois::ShowResult(const QString& text) {
    lv->clear();
    const QIcon image = style()->standardIcon(QStyle::SP_FileIcon);
    // The two-character break comes first in the pattern, so "\r\n" counts as one break and not as
    // two. A text that ends in a break leaves one empty last piece, which is dropped below.
    QStringList lines = text.split(QRegularExpression("\r\n|\r|\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // Each new item is appended to the tree, so walking backwards puts the last line on top:
    // "a=1", "b=2" is shown as b, then a.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QString& line = lines[i];
        // Only the first "=" separates: "a=b=c" becomes the name "a" and the value "b=c". Lines
        // without one are skipped.
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        auto* item = new QTreeWidgetItem(lv);
        item->setText(0, line.left(equals).trimmed());
        item->setText(1, line.mid(equals + 1).trimmed());
        item->setIcon(0, image);
    }
}

void TfrmWhois::Copy1Click() {
    QString text;
    for (int i = 0; i < lv->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = lv->topLevelItem(i);
        // Every row is copied, whatever is selected, and each ends in a lone carriage return.
        text += item->text(0) + ": " + item->text(1) + "\r";
    }
    QApplication::clipboard()->setText(text);
}

void TfrmWhois::ShowFor(QWidget* owner, const std::string& address) {
    // The dialog may be destroyed together with its owner while Lookup blocks; the QPointer is
    // then null and the delete below does nothing.
    QPointer<TfrmWhois> window = new TfrmWhois(owner);
    window->Lookup(QString::fromStdString(address));
    delete window.data();
}
