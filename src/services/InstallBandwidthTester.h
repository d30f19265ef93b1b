#pragma once

namespace vq {

// Makes every system node created from now on measure with a real TxoBWTester, whose
// addresses are read from the settings when it is created. Called once at start-up,
// before the link object exists.
void InstallBandwidthTester();

} // namespace vq
