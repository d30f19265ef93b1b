// The window tests need one application object for the whole run, on the offscreen
// platform. Started with VQ_HISTORY_RUN set, the program is instead a run of the history
// window that the kill test ends with SIGKILL (HistoryKillTest.cpp).
#include <cstdlib>

#include <gtest/gtest.h>

#include "ui/TxoApplication.h"

namespace vq::test {
int RunHistoryUntilKilled(const char* home);
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TxoApplication app(argc, argv);
    if (const char* home = std::getenv("VQ_HISTORY_RUN"))
        return vq::test::RunHistoryUntilKilled(home);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
