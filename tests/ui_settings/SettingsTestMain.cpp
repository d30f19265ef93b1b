// The window tests need one application object for the whole run, on the offscreen
// platform.
#include <cstdlib>

#include <gtest/gtest.h>

#include "ui/TxoApplication.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TxoApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
