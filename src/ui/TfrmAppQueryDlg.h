#pragma once

#include <functional>

#include <QSpinBox>
#include <QString>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace vq {
class TxoCApplication;
struct TQueryCause;
} // namespace vq

// A limit field whose arrows (clicks or keys) report the position they move to before
// the value is shown; a value typed into the field is reported when editing ends.
class TxoLimitSpin : public QSpinBox {
    Q_OBJECT
public:
    using QSpinBox::QSpinBox;
    void stepBy(int steps) override;

Q_SIGNALS:
    void ChangingEx(int newPosition);
};

// The permission prompt for one application: its name and icon, the limits (applied at
// once), the zones and incoming connections (applied with "Allow" or "Block"). It stays
// on top, has no title bar and is dragged by any point; it can not be closed until one of
// the two buttons was pressed.
class TfrmAppQueryDlg : public QWidget {
    Q_OBJECT
public:
    explicit TfrmAppQueryDlg(QWidget* parent = nullptr);
    ~TfrmAppQueryDlg() override;

    // Fills the window from the application and marks it as being asked.
    void LoadApplication(vq::TxoCApplication* application);
    // Zone and incoming choices into the application; it is decided afterwards.
    void Save();
    // Shows which process asked and, when known, the connection that made it ask.
    void ShowCause(const vq::TQueryCause& cause);
    // The destination line of a question ("Connection to 10.0.0.1:80 (Local)"); empty when
    // no connection is known.
    static QString DestinationText(const vq::TQueryCause& cause);

    void Button1Click(); // Allow
    void Button2Click(); // Block
    void chkDLClick();
    void chkULClick();
    void udDLChangingEx(int newPosition);
    void udULChangingEx(int newPosition);
    void CheckBox5Click();

    vq::TxoCApplication* QueriedApp = nullptr;

    // Components.
    QLabel* Image1;
    QLabel* imgAppIcon;
    QLabel* Label3;
    QLabel* lblPath;        // the full path of the executable
    QLabel* lblProcess;     // process id and command line of the asking process
    QLabel* lblDestination; // the connection that made it ask
    QCheckBox* chkDL;
    TxoLimitSpin* udDL; // the edit with its up-down
    QCheckBox* chkUL;
    TxoLimitSpin* udUL;
    QCheckBox* CheckBox5;
    QWidget* Panel1;
    QWidget* Panel2;
    QWidget* Panel3;
    QGroupBox* GroupBox1;
    QCheckBox* CheckBox1; // Local
    QCheckBox* CheckBox2; // Internet/Distant
    QCheckBox* CheckBox3; // This Computer/Loopback
    QCheckBox* CheckBox4; // incoming connections
    QPushButton* Button1; // Allow
    QPushButton* Button2; // Block

    // Runs after "Allow" or "Block" has decided the application.
    std::function<void()> OnAnswered;

    // Shows an information message; a message box unless replaced (tests replace it).
    std::function<void(const QString& text)> Inform;

    static constexpr const char* kSelectText = "Please select application permissions.";

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPixmap Banner() const;
    void KeepPlaceWhileResizing();

    QPoint dragOffset_;
    bool dragging_ = false;
};
