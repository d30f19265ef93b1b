#pragma once

// The front end of `vaquor --headless`: no window at all. Message box texts go to the error
// log and to standard error; unknown applications get the default permissions when they
// are configured and are refused otherwise; the loop is a QCoreApplication.

#include "startup/Frontend.h"

#include <memory>

class QCoreApplication;

namespace vq {

class TxoCApplication;

class THeadlessFrontend : public TxoFrontend {
public:
    THeadlessFrontend();
    ~THeadlessFrontend() override;

    void InitApplication(int& argc, char** argv) override;
    void ShowMessage(MessageKind kind, const std::string& text) override;
    void CreateWindows() override;
    void RouteApplicationQuery(TxoNetCon& link) override;
    void Run() override;
    void Shutdown() override;

    // The answer to the link's question about an undecided application.
    static void AnswerApplicationQuery(TxoCApplication* application);

private:
    std::unique_ptr<QCoreApplication> app_;
    bool closing_ = false;
};

} // namespace vq
