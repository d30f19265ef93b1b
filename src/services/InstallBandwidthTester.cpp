/*
 * Registers a factory that builds a new, separately owned TxoBWTester on each call.
 */
#include "services/InstallBandwidthTester.h"

#include <memory>

#include "model/BandwidthTesterApi.h"
#include "services/BWTester.h"

namespace vq {

void InstallBandwidthTester() {
    SetBandwidthTesterFactory([] { return std::make_unique<TxoBWTester>(); });
}

} // namespace vq
