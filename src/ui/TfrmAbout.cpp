/*
 * Builds the about dialog in its constructor and afterwards reacts to two things: the OK button
 * and a click on the web address. WebSite supplies the address once, when the label is filled; a
 * mouse release on the label comes through eventFilter to Label2Click, which passes the text on
 * show to OpenURL.
 */
#include "ui/TfrmAbout.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/Programs.h"
#include "shell/Settings.h"
#include "shell/Version.h"
#include "ui/BrandPictures.h"

namespace {

// Used both as the default for a missing setting and when reading it throws.
constexpr const char* kDefaultWebSite = "https://vaquor.org/";

constexpr const char* kLegalNotice =
    "Vaquor is free software: you can redistribute it and/or modify it under the terms of "
    "the GNU General Public License, version 3, as published by the Free Software "
    "Foundation.\n\n"
    "Vaquor is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; "
    "without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR "
    "PURPOSE. See the GNU General Public License for more details; its text comes with the "
    "program in the file LICENSE.";

} // namespace

TfrmAbout::TfrmAbout(QWidget* owner) : QDialog(owner) {
    setObjectName("frmAbout");
    setWindowTitle("About vaquor");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QVBoxLayout(this);
    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setPixmap(QPixmap::fromImage(vq::AboutPicture()));
    Image1->setFixedSize(399, 180);
    layout->addWidget(Image1, 0, Qt::AlignHCenter);

    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setTextFormat(Qt::PlainText);
    layout->addWidget(Label1);
    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    Label2->setTextFormat(Qt::PlainText); // the address is a setting: shown, never rendered
    Label2->setCursor(Qt::PointingHandCursor);
    QFont link = Label2->font();
    link.setUnderline(true);
    Label2->setFont(link);
    // The link colour comes from the palette, so the plain text looks clickable under whatever
    // theme is in use.
    QPalette palette = Label2->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Link));
    Label2->setPalette(palette);
    Label2->setText(WebSite());
    // QLabel has no clicked signal; the dialog watches the label's events instead.
    Label2->installEventFilter(this);
    layout->addWidget(Label2);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setPlainText(kLegalNotice);
    Memo1->setFixedHeight(96);
    layout->addWidget(Memo1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    Button1 = new QPushButton("OK", this);
    Button1->setObjectName("Button1");
    Button1->setDefault(true);
    buttons->addWidget(Button1);
    layout->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

    // FormCreate
    Label1->setText(QString("Version: %1").arg(QString::fromStdString(vq::GetVersionText())));
    // Comes last: the size hint counts the widgets and texts present at this point, and the dialog
    // cannot be resized by the user afterwards.
    setFixedSize(sizeHint());
}

QString TfrmAbout::WebSite() {
    try {
        return QString::fromStdString(vq::ReadSetting("general", "website", kDefaultWebSite));
    } catch (const std::exception&) {
        // A settings store that fails to read must not keep the dialog from opening.
        return kDefaultWebSite;
    }
}

void TfrmAbout::Label2Click() {
    // Only web addresses are opened; anything else in the setting is ignored.
    vq::OpenURL(Label2->text().toStdString());
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
    // A release of any mouse button counts. The event still goes on to the base class, so the
    // label handles it as usual.
    if (watched == Label2 && event->type() == QEvent::MouseButtonRelease)
        Label2Click();
    return QDialog::eventFilter(watched, event);
}
