#pragma once

#include <exception>
#include <string>

#include <QApplication>

// The application object of the windowed program. An error that escapes a window's
// handler is written to the error log as "unhandled exception " and the error's class
// name, and goes no further: the user sees no message for it.
class TxoApplication : public QApplication {
    Q_OBJECT
public:
    TxoApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

namespace vq {

// Logs the exception being handled ("unhandled exception " + its class name). Call it
// from a catch block.
void LogUnhandledException() noexcept;
// The readable class name of the exception being handled ("std::runtime_error").
std::string CurrentExceptionClassName();

} // namespace vq
