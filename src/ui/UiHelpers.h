#pragma once

#include <functional>

class QWidget;

namespace vq {

// Creates a window with the main window as its owner (create gets the owner, which may be
// null before the main window exists), shows it modally and releases it once it closes.
void ShowModalForm(const std::function<QWidget*(QWidget* owner)>& create);

template <class Window> void ShowModalForm() {
    ShowModalForm([](QWidget* owner) -> QWidget* { return new Window(owner); });
}

// Enables or disables every child control of the container, and the children of every
// child that holds controls itself.
void SetControlsEnabled(QWidget* container, bool enabled);

} // namespace vq
