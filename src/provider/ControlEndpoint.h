#pragma once

// The control endpoint of a running copy: a later start asks it to come to the front, an
// uninstall asks it to end. It speaks the link's frames, so it lives beside the link and
// hands the copies above only what was asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vq {

class NetConEndpoint;

enum class ControlRequest { Activate, Shutdown };

// Listens at path and calls onRequest for each request it knows (others are answered 0 and
// dropped). Raises std::runtime_error as NetConEndpoint does.
std::unique_ptr<NetConEndpoint> ServeControlEndpoint(const std::string& path,
                                                     std::function<void(ControlRequest)> onRequest);

// Sends one request to the endpoint at path and waits for its answer. False when no copy
// listens, the listener belongs to another user, or no answer comes in time.
bool SendControlRequest(const std::string& path, ControlRequest request, int32_t* reply = nullptr);

} // namespace vq
