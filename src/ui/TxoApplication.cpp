/*
 * Catches whatever escapes an event handler at the single point where Qt delivers events, logs its
 * class name and lets the event loop go on.
 */
#include "ui/TxoApplication.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "shell/ErrorLog.h"

TxoApplication::TxoApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TxoApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        vq::LogUnhandledException();
        return false;
    }
}

namespace vq {

std::string CurrentExceptionClassName() {
    // This is null outside a catch block.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        return "unknown";
    int status = 0;
    // The demangler allocates its result with malloc, so free has to release it. If demangling
    // fails, the mangled name is returned.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? readable.get() : type->name();
}

void LogUnhandledException() noexcept {
    try {
        LogError("unhandled exception " + CurrentExceptionClassName());
    } catch (...) {
        // Logging never makes things worse.
    }
}

} // namespace vq
