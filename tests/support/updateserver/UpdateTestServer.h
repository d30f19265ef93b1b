#pragma once

#include <optional>
#include <string>

#include "HttpTestServer.h"

namespace vq::test {

// A publisher for tests: a fresh Ed25519 key in its own temporary folder, made and used
// through the publisher's tool (scripts/sign-update.sh). No key is ever kept.
class TestPublisher {
public:
    TestPublisher();
    ~TestPublisher();
    TestPublisher(const TestPublisher&) = delete;
    TestPublisher& operator=(const TestPublisher&) = delete;

    // The public key as the program's setting holds it; empty when the key could not be made.
    const std::string& PublicKey() const { return publicKey_; }
    // The 64-byte signature of `content`.
    std::string Sign(const std::string& content) const;

private:
    std::string folder_;
    std::string publicKey_;
};

// What the update server offers.
struct UpdateOffer {
    std::string file;      // the update program
    std::string signature; // served as the file's address + ".sig"
    bool forced = false;
    bool browser = false; // "udupdate=1" with "udurl"
    std::string browserUrl;
    std::optional<std::string> size; // the "size" line; the file's length when unset
    std::optional<std::string> url;  // the "url" line; the served file's address when unset
    HttpReply fileReply;             // status, pace and failures of the file's answer
};

// The update server of the tests on 127.0.0.1 and a free port: answers the check (a POST
// to /check) with name=value lines, and serves the offered update at /update.run and its
// signature at /update.run.sig.
class UpdateTestServer {
public:
    bool Start();
    void Stop() { http_.Stop(); }

    std::string CheckAddress() const { return http_.Url("/check"); }
    std::string FileAddress() const { return http_.Url("/update.run"); }

    // The check's answer: "update=0".
    void OfferNothing();
    void Offer(const UpdateOffer& offer);
    // Any reply text to the check.
    void AnswerCheck(HttpReply reply);

    HttpTestServer& Http() { return http_; }
    // Requests for one path, in order.
    size_t RequestsFor(const std::string& path) const;

private:
    HttpTestServer http_;
};

// A shell script that writes its arguments into `marker` (at once, whole).
std::string MarkerProgram(const std::string& marker);

} // namespace vq::test
