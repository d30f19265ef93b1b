#include "ui/TfrmAppQueryDlg.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "model/Application.h"
#include "model/NetConBase.h"
#include "model/ProcessProbe.h"
#include "shell/ErrorLog.h"
#include "shell/Settings.h"
#include "ui/TxoIconList.h"
#include "ui/UiImages.h"

// Announces an arrow, wheel or page step before the value changes, with the number clamped to the
// range. At 10000 a step up leaves next equal to the value, so nothing is announced. setValue does
// not come through here, so filling the field from code raises no ChangingEx.
void TxoLimitSpin::stepBy(int steps) {
    const int next = std::clamp(value() + steps * singleStep(), minimum(), maximum());
    if (next != value())
        Q_EMIT ChangingEx(next);
    QSpinBox::stepBy(steps);
}

namespace {

TxoLimitSpin* NewLimitSpin(QWidget* parent, const char* name) {
    auto* spin = new TxoLimitSpin(parent);
    spin->setObjectName(name);
    // 10000 kB/s times 1024 is 10240000, so the handlers' multiplication stays inside an int.
    spin->setRange(1, 10000);
    spin->setValue(1);
    spin->setSuffix(" kB/s");
    spin->setKeyboardTracking(false);
    return spin;
}

QCheckBox* NewCheck(QWidget* parent, const char* name, const QString& text, bool checked) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    box->setChecked(checked);
    return box;
}

} // namespace

TfrmAppQueryDlg::TfrmAppQueryDlg(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("frmAppQueryDlg");
    // No title bar, above every other window; the caption still names it on the task bar.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 8);
    root->setSpacing(6);
    root->setSizeConstraint(QLayout::SetFixedSize); // sizes itself to its contents

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setFixedSize(377, 52);
    Image1->setPixmap(Banner());
    root->addWidget(Image1);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 4, 12, 0);
    root->addLayout(body);

    auto* head = new QHBoxLayout;
    imgAppIcon = new QLabel(this);
    imgAppIcon->setObjectName("imgAppIcon");
    imgAppIcon->setFixedSize(32, 32);
    head->addWidget(imgAppIcon);
    Label3 = new QLabel(this);
    Label3->setObjectName("Label3");
    QFont bold = Label3->font();
    bold.setBold(true);
    bold.setPixelSize(13);
    Label3->setFont(bold);
    head->addWidget(Label3, 1);
    body->addLayout(head);

    // Who asks, in full: a copy named like a trusted program differs in these lines.
    const auto detail = [this, body](const char* name) {
        auto* label = new QLabel(this);
        label->setObjectName(name);
        label->setWordWrap(true);
        // Paths and command lines come from outside the program; as plain text, angle brackets in
        // them are shown and not read as markup.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // 353 is the banner's 377 less the body's two margins of 12; word wrap needs a settled
        // width to work out the height.
        label->setFixedWidth(353);
        label->hide();
        body->addWidget(label);
        return label;
    };
    lblPath = detail("lblPath");
    lblProcess = detail("lblProcess");
    lblDestination = detail("lblDestination");

    auto* question = new QLabel("wants to use the network. Allow it?", this);
    question->setObjectName("lblQuestion");
    body->addWidget(question);

    auto* limits = new QGridLayout;
    chkDL = NewCheck(this, "chkDL", "Limit Downloads", false);
    udDL = NewLimitSpin(this, "udDL");
    chkUL = NewCheck(this, "chkUL", "Limit Uploads", false);
    udUL = NewLimitSpin(this, "udUL");
    limits->addWidget(chkDL, 0, 0);
    limits->addWidget(udDL, 0, 1);
    limits->addWidget(chkUL, 1, 0);
    limits->addWidget(udUL, 1, 1);
    body->addLayout(limits);

    Panel2 = new QWidget(this);
    Panel2->setObjectName("Panel2");
    auto* panel2 = new QVBoxLayout(Panel2);
    panel2->setContentsMargins(0, 0, 0, 0);
    body->addWidget(Panel2);

    CheckBox5 = NewCheck(Panel2, "CheckBox5", "Advanced", false);
    panel2->addWidget(CheckBox5);

    Panel1 = new QWidget(Panel2);
    Panel1->setObjectName("Panel1");
    auto* panel1 = new QVBoxLayout(Panel1);
    panel1->setContentsMargins(0, 0, 0, 0);
    GroupBox1 = new QGroupBox("Allowed Zones", Panel1);
    GroupBox1->setObjectName("GroupBox1");
    auto* zones = new QVBoxLayout(GroupBox1);
    CheckBox2 = NewCheck(GroupBox1, "CheckBox2", "Internet/Distant", true);
    CheckBox1 = NewCheck(GroupBox1, "CheckBox1", "Local", true);
    CheckBox3 = NewCheck(GroupBox1, "CheckBox3", "This Computer/Loopback", true);
    zones->addWidget(CheckBox2);
    zones->addWidget(CheckBox1);
    zones->addWidget(CheckBox3);
    panel1->addWidget(GroupBox1);
    CheckBox4 = NewCheck(Panel1, "CheckBox4", "Can accept incoming connections", true);
    panel1->addWidget(CheckBox4);
    Panel1->hide();
    panel2->addWidget(Panel1);

    Panel3 = new QWidget(Panel2);
    Panel3->setObjectName("Panel3");
    auto* buttons = new QHBoxLayout(Panel3);
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->addStretch(1);
    Button2 = new QPushButton("Block", Panel3);
    Button2->setObjectName("Button2");
    Button1 = new QPushButton("Allow", Panel3);
    Button1->setObjectName("Button1");
    // This window is a QWidget and not a QDialog, so the default mark affects the button's look;
    // keyPressEvent makes Enter press it.
    Button1->setDefault(true);

    buttons->addWidget(Button2);
    buttons->addWidget(Button1);
    panel2->addWidget(Panel3);

    connect(Button1, &QPushButton::clicked, this, &TfrmAppQueryDlg::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TfrmAppQueryDlg::Button2Click);
    // Connected to clicked and not toggled: setChecked in LoadApplication then shows a limit
    // without setting it again.
    connect(chkDL, &QCheckBox::clicked, this, &TfrmAppQueryDlg::chkDLClick);
    connect(chkUL, &QCheckBox::clicked, this, &TfrmAppQueryDlg::chkULClick);
    connect(udDL, &TxoLimitSpin::ChangingEx, this, &TfrmAppQueryDlg::udDLChangingEx);
    connect(udUL, &TxoLimitSpin::ChangingEx, this, &TfrmAppQueryDlg::udULChangingEx);
    // A value typed into a field counts once editing ends, like an arrow movement.
    // Only a changed number counts: leaving the field untouched keeps a limit that is no
    // whole number of kB/s.
    connect(udDL, &QSpinBox::editingFinished, this, [this] {
        // A limit of 1536 bytes shows as 1; leaving the field at 1 compares 1 with 1536 / 1024 = 1
        // and keeps 1536.
        if (QueriedApp && udDL->value() != QueriedApp->DLLimit / 1024)
            udDLChangingEx(udDL->value());
    });
    connect(udUL, &QSpinBox::editingFinished, this, [this] {
        if (QueriedApp && udUL->value() != QueriedApp->ULLimit / 1024)
            udULChangingEx(udUL->value());
    });
    connect(CheckBox5, &QCheckBox::clicked, this, &TfrmAppQueryDlg::CheckBox5Click);

    Inform = [this](const QString& text) {
        QMessageBox::information(this, windowTitle(), text, QMessageBox::Ok);
    };

    try {
        CheckBox5->setChecked(vq::ReadSetting("general", "advanced", false));
    } catch (const std::exception&) {
        CheckBox5->setChecked(false);
    }
    // setChecked emits no clicked, so the panel is brought in line with the remembered state here.
    CheckBox5Click();
}

TfrmAppQueryDlg::~TfrmAppQueryDlg() {
    // An exception leaving a destructor would end the program, so a failed write is logged.
    // CheckBox5 still exists: QWidget deletes the children after this body.
    try {
        vq::WriteSetting("general", "advanced", CheckBox5->isChecked());
    } catch (const std::exception&) {
        vq::LogError("Can not write registry");
    }
}

QPixmap TfrmAppQueryDlg::Banner() const {
    QPixmap banner(377, 52);
    QPainter p(&banner);
    QLinearGradient fill(0, 0, 377, 0);
    fill.setColorAt(0, QColor(0x1d, 0x4e, 0x89));
    fill.setColorAt(1, QColor(0x3f, 0x8f, 0xd2));
    p.fillRect(banner.rect(), fill);
    // 10 pixels above and below centre the 32-pixel icon in the 52-pixel banner; the title starts
    // at 52 = 10 + 32 + 10.
    p.drawPixmap(10, 10, vq::ProgramIcon().pixmap(32, 32));
    QFont title = font();
    title.setBold(true);
    title.setPixelSize(17);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(52, 0, 320, 52), Qt::AlignVCenter | Qt::AlignLeft, "Network access");
    return banner;
}

void TfrmAppQueryDlg::LoadApplication(vq::TxoCApplication* application) {
    // Null detaches the window: the handlers test QueriedApp and then change no record, and
    // closing is allowed.
    QueriedApp = application;
    if (!application)
        return;
    const QString path = QString::fromStdString(application->Path);
    const QString name = QString::fromStdString(vq::TxoCApplication::FileName(application->Path));
    Label3->setText(name);
    Label3->setToolTip(path);
    lblPath->setText(path);
    lblPath->show();
    setWindowTitle(name + " permissions");

    QPixmap icon(32, 32);
    icon.fill(Qt::transparent);
    if (TxoIconList* icons = vq::IconList()) {
        const int index = icons->SystemIconIndex(path);
        if (index >= 0) {
            QPainter p(&icon);
            p.drawPixmap(0, 0, icons->LargeList->Pixmap(index));
        }
    }
    imgAppIcon->setPixmap(icon);

    // Loading shows the limits; it changes none of them.
    const QSignalBlocker blockDL(udDL), blockUL(udUL);
    chkDL->setChecked(application->LimDL);
    udDL->setEnabled(application->LimDL);
    udDL->setValue(application->DLLimit / 1024);
    chkUL->setChecked(application->LimUL);
    udUL->setEnabled(application->LimUL);
    udUL->setValue(application->ULLimit / 1024);

    // A decided application shows its permissions; a new one keeps everything checked.
    if (!application->AskUser) {
        // Bits 4, 1 and 2 are Internet, Local and Loopback: 5 checks the first two.
        CheckBox2->setChecked((application->Perms.Zones & 4) != 0);
        CheckBox1->setChecked((application->Perms.Zones & 1) != 0);
        CheckBox3->setChecked((application->Perms.Zones & 2) != 0);
        CheckBox4->setChecked(application->Perms.Incoming != 0);
    }
    // Must follow the test above, which needs the old value. From here the window refuses to close
    // until a button answers.
    application->AskUser = true;
}

QString TfrmAppQueryDlg::DestinationText(const vq::TQueryCause& cause) {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr raw{};
    raw.s_addr = cause.Address.Address;
    inet_ntop(AF_INET, &raw, dotted, sizeof dotted);
    // An address the model's IPv4 field can not hold comes as text (IPv6, in brackets
    // before its port); a host name the program looked up goes before it.
    QString address = cause.AddressText.empty()
                          ? QString::fromLatin1(dotted)
                          : "[" + QString::fromStdString(cause.AddressText) + "]";
    if (!cause.Host.empty())
        address = QString::fromStdString(cause.Host) + " " + address;
    const int port = ntohs(cause.Address.Port);
    QString text;
    switch (cause.State) {
    case 1:
        text = QString("Connection to %1:%2").arg(address).arg(port);
        break;
    case 2:
        text = QString("Connection from %1:%2").arg(address).arg(port);
        break;
    case 3:
        text = QString("Listening on port %1").arg(port);
        break;
    default:
        return {};
    }
    const std::string zone = vq::TxoNetConBase::ZoneName(cause.Zone);
    return zone.empty() ? text : text + " (" + QString::fromStdString(zone) + ")";
}

void TfrmAppQueryDlg::ShowCause(const vq::TQueryCause& cause) {
    if (cause.ProcessId > 0) {
        // A long command line is cut in the window; the tool tip holds it whole.
        constexpr int kShown = 240;
        const QString line = QString::fromStdString(vq::ReadCommandLine(cause.ProcessId));
        const QString shown = line.size() > kShown ? line.left(kShown) + "…" : line;
        // The command line goes in last, so a "%1" inside it is not taken for a placeholder. An
        // empty one is shown as "(ended)".
        lblProcess->setText(QString("Process %1: %2")
                                .arg(cause.ProcessId)
                                .arg(line.isEmpty() ? QString("(ended)") : shown));
        lblProcess->setToolTip(line);
        lblProcess->show();
    }
    const QString destination = DestinationText(cause);
    if (!destination.isEmpty()) {
        lblDestination->setText(destination);
        lblDestination->show();
    }
    KeepPlaceWhileResizing();
}

void TfrmAppQueryDlg::KeepPlaceWhileResizing() {
    // A window manager may place a resized frameless window anew: it stays where it is.
    const QPoint at = pos();
    // Before the first show there is no place to keep; showEvent centres the window.
    const bool shown = isVisible();
    adjustSize();
    if (shown)
        move(at);
}

void TfrmAppQueryDlg::Save() {
    if (!QueriedApp)
        return;
    // All three boxes give 7; Internet and Local give 5. Allowed is left to the calling button
    // handler.
    QueriedApp->Perms.Zones =
        static_cast<uint8_t>((CheckBox2->isChecked() ? 4 : 0) + (CheckBox1->isChecked() ? 1 : 0) +
                             (CheckBox3->isChecked() ? 2 : 0));
    QueriedApp->Perms.Incoming = CheckBox4->isChecked() ? 1 : 0;
    QueriedApp->AskUser = false;
}

void TfrmAppQueryDlg::Button1Click() {
    if (QueriedApp) {
        // Has to precede close(): while AskUser is set, closeEvent would keep the window open.
        Save();
        QueriedApp->Perms.Allowed = 1;
    }
    close();
    if (OnAnswered)
        OnAnswered();
}

void TfrmAppQueryDlg::Button2Click() {
    if (QueriedApp) {
        QueriedApp->Perms.Allowed = 0;
        // Zones and incoming are stored for a blocked application too, so the boxes show the same
        // choice when it is loaded again.
        Save();
        QueriedApp->AskUser = false;
    }
    close();
    if (OnAnswered)
        OnAnswered();
}

void TfrmAppQueryDlg::chkDLClick() {
    // The stored rate is passed on, not the field's number, so switching the limit keeps a rate
    // such as 1536 that the field shows as 1.
    udDL->setEnabled(chkDL->isChecked());
    if (QueriedApp)
        QueriedApp->SetLimit(vq::DirDownload, chkDL->isChecked(), QueriedApp->DLLimit);
}

void TfrmAppQueryDlg::chkULClick() {
    udUL->setEnabled(chkUL->isChecked());
    if (QueriedApp)
        QueriedApp->SetLimit(vq::DirUpload, chkUL->isChecked(), QueriedApp->ULLimit);
}

// The prompt's spinners count whole kB (1024 bytes).
void TfrmAppQueryDlg::udDLChangingEx(int newPosition) {
    // Changes the rate and leaves the switch as it is: 50 becomes 51200 bytes.
    if (QueriedApp)
        QueriedApp->SetLimit(vq::DirDownload, QueriedApp->LimDL, newPosition * 1024);
}

void TfrmAppQueryDlg::udULChangingEx(int newPosition) {
    if (QueriedApp)
        QueriedApp->SetLimit(vq::DirUpload, QueriedApp->LimUL, newPosition * 1024);
}

void TfrmAppQueryDlg::CheckBox5Click() {
    Panel1->setVisible(CheckBox5->isChecked());
    // The layout's size changes with the panel, and the window must not jump.
    KeepPlaceWhileResizing();
}

void TfrmAppQueryDlg::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The available area leaves out task bars and docks. This runs on each show, so an earlier
    // position is not kept.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    raise();
    activateWindow();
    // The caption and task bar button flash until the user turns to the window.
    QApplication::alert(this, 0);
}

void TfrmAppQueryDlg::closeEvent(QCloseEvent* event) {
    // Covers closing from the window manager as well as close(): without an answer the event is
    // ignored and the user gets a message.
    if (QueriedApp && QueriedApp->AskUser) {
        event->ignore();
        if (Inform)
            Inform(kSelectText);
        return;
    }
    event->accept(); // hidden; the asker releases the window
}

// Enter presses the default button "Allow", as it shows, wherever the focus is in the
// window (a control that takes Enter itself, like "Block" with the focus, keeps it).
void TfrmAppQueryDlg::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        event->accept();
        // click() goes through the clicked signal, so Enter runs the same Button1Click as the
        // mouse.
        Button1->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Any point of the window that is no control drags it, as a title bar would.
void TfrmAppQueryDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The window system moves the window itself where it can, which matters on Wayland, where
    // programs cannot place their own windows. A false result starts the manual drag below.
    if (QWindow* window = windowHandle(); window && window->startSystemMove()) {
        event->accept();
        return;
    }
    dragging_ = true;
    // Pressing at (500, 400) with the frame at (450, 380) stores (50, 20); moving the pointer to
    // (510, 400) then puts the window at (460, 380).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void TfrmAppQueryDlg::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_)
        return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
}

void TfrmAppQueryDlg::mouseReleaseEvent(QMouseEvent* event) {
    // Any release ends the manual drag; a press that led to a system move did not set the flag.
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}
