#include "ui/TfrmUpdater.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "services/Updater.h"
#include "startup/Startup.h"
#include "ui/TfrmMain.h"

namespace {

// A QPointer turns null by itself when the window is destroyed, so it cannot dangle.
QPointer<TfrmUpdater> openUpdater; // the one updater window

// Anything but Yes, including dismissing the box, counts as a refusal.
bool AskWarning(const QString& text) {
    return QMessageBox::warning(vq::MainForm(), QApplication::applicationName(), text,
                                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

} // namespace

TfrmUpdater::TfrmUpdater(vq::TxoUpdater* updater, QWidget* parent)
    : QWidget(parent, Qt::Tool), updater_(updater) {
    setObjectName("frmUpdater");
    setWindowTitle("Updater");
    setAttribute(Qt::WA_DeleteOnClose);
    Confirm = AskWarning;

    auto* layout = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setMinimumWidth(360);
    lblProblem = new QLabel(this);
    lblProblem->setObjectName("lblProblem");
    lblProblem->setTextFormat(Qt::PlainText);
    lblProblem->setWordWrap(true);
    lblProblem->hide();
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    layout->addWidget(Label1);
    layout->addWidget(lblProblem);
    layout->addWidget(ProgressBar1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    Button2 = new QPushButton("Check for updates", this);
    Button2->setObjectName("Button2");
    Button2->setVisible(false);
    Button1 = new QPushButton("Close", this);
    Button1->setObjectName("Button1");
    buttons->addWidget(Button2);
    buttons->addWidget(Button1);
    layout->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &QWidget::close);
    connect(Button2, &QPushButton::clicked, this, &TfrmUpdater::Button2Click);

    if (updater_) {
        updater_->OnDone = [this](vq::TxoUpdater* u) {
            lblProblem->setText(QString::fromStdString(u->Problem));
            lblProblem->setVisible(!u->Problem.empty());
            if (!u->NothingFound && u->Problem.empty())
                close();
        };
        updater_->OnStatus = [this](vq::TxoUpdater* u) {
            Label1->setText(QString::fromStdString(u->StatusText));
            ProgressBar1->setValue(u->DownloadPercent);
        };
        updater_->OnDownloadStarting = [](vq::TxoUpdater*) {};
    }
    if (!openUpdater)
        openUpdater = this;
}

TfrmUpdater::~TfrmUpdater() {
    // The updater is released before the windows: only a live one is touched.
    if (updater_ && vq::Core().Updater == updater_) {
        // The callbacks set in the constructor capture this window; left in place, they would run
        // on a destroyed object.
        updater_->OnDone = nullptr;
        updater_->OnStatus = nullptr;
        updater_->OnDownloadStarting = nullptr;
    }
    if (openUpdater == this)
        openUpdater = nullptr;
}

// The result of new is not kept here because the constructor stores the window in openUpdater.
TfrmUpdater* TfrmUpdater::Create() {
    if (!openUpdater)
        new TfrmUpdater(vq::Core().Updater);
    return openUpdater;
}

TfrmUpdater* TfrmUpdater::Show() {
    TfrmUpdater* window = Create();
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

TfrmUpdater* TfrmUpdater::Instance() {
    return openUpdater;
}

void TfrmUpdater::Button2Click() {
    Button2->setEnabled(false);
}

void TfrmUpdater::closeEvent(QCloseEvent* event) {
    if (updater_ && updater_->IsBusy()) {
        // While a check runs, a refusal or an unset Confirm keeps both the window and the check
        // going.
        if (!Confirm || !Confirm(kInterruptText)) {
            event->ignore();
            return;
        }
        updater_->StopCheck();
    }
    event->accept();
}

void TfrmUpdater::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    PlaceOverMainWindow();
    if (updater_ && !updater_->IsBusy()) {
        lblProblem->hide();
        updater_->StartCheck(true);
    }
}

void TfrmUpdater::PlaceOverMainWindow() {
    // Comes first because the centring below uses the window's final size.
    adjustSize();
    QRect area;
    if (TfrmMain* main = vq::MainForm(); main && main->isVisible())
        area = main->frameGeometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    // The offset is half the window's size: 400 by 120 centred on (960, 540) goes to (761, 481).
    // Without a main window or screen the position is left alone.
    if (area.isValid())
        move(area.center() - rect().center());
}
