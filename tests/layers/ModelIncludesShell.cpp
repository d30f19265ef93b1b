// Builds: the model may use the layers below it. Keeps the two probes beside it honest (a
// probe that fails for any other reason, a missing root say, would pass unnoticed).
#include "model/Traffic.h"
#include "shell/Settings.h"

int ModelSeesTheShell() {
    return static_cast<int>(sizeof(vq::TxoTraffic));
}
