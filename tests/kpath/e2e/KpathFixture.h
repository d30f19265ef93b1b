#pragma once

// The whole kernel path for a test: the root service attached to a private cgroup, root's
// headless controller served by it, and real programs in the cgroup (none of them under the
// module) against servers in a private network namespace.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ControllerFixture.h"
#include "KpathSandbox.h"

namespace vq::test {

// The real path of a file (the program the kernel runs); the path itself when it has none.
std::string Real(const std::string& path);

class KpathFixture : public ControllerFixture {
protected:
    // The sandbox first (the servers started after it listen in its network namespace), the
    // controller's folders, loopback counted, the service.
    void SetUp() override;
    void TearDown() override;

    // Starts root's controller and waits until the service has welcomed it.
    void StartServed();
    // Unknown programs are allowed everywhere (the headless controller's defaults).
    void AllowUnknown();
    // A program known and allowed everywhere, its download limited to `bytesPerSecond`.
    void LimitDownload(const std::string& exe, long bytesPerSecond);
    // The kB the controller filed as downloaded by the application (-1: none).
    long DownloadedKb(const std::string& exe);

    KpathSandbox sandbox;
    std::string endpoint;
    std::unique_ptr<Program> service;
};

} // namespace vq::test
