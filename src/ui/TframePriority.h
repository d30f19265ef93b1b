#pragma once

#include <QFrame>

class QComboBox;

namespace vq {
class TxoCApplication;
}

// An in-place editor of an application's priority: a drop-down list "High", "Normal",
// "Low" whose item index is the priority. Every change goes straight into the application.
class TframePriority : public QFrame {
    Q_OBJECT
public:
    explicit TframePriority(QWidget* parent = nullptr);

    QComboBox* ComboBox1;

    vq::TxoCApplication* BoundApplication = nullptr;
    bool Loading = false;

    // Writes the current choice back to the application bound so far, then shows this
    // application's priority.
    void BindApplication(vq::TxoCApplication* application);
    // Forgets the bound application without writing to it (it is going away).
    void Unbind() { BoundApplication = nullptr; }
    void WriteBack();
    // Lays the frame over a cell given by its edges: 5 pixels in from the left edge, ending
    // 2 pixels right of the cell.
    void PlaceEditor(int left, int top, int right, int bottom);

protected:
    void resizeEvent(QResizeEvent* event) override;
};
