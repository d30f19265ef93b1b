#pragma once

// The publisher's signature of an update file: a detached Ed25519 signature (64 bytes)
// over the whole file, checked against the publisher's public key, which is written as
// the base64 text of its 32 raw bytes.

#include <string>

namespace vq {

constexpr size_t kUpdateSignatureSize = 64;

// True when `signature` is the publisher's signature of the whole file at `path`. On false,
// `reason` says why (no key configured, a key or signature of the wrong form, a file that
// can not be read, a signature that does not match).
bool VerifyUpdateSignature(const std::string& path, const std::string& signature,
                           const std::string& publicKey, std::string& reason);

} // namespace vq
