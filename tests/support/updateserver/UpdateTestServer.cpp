/*
 * Plays both ends of an update for tests: TestPublisher signs content by running an external tool,
 * and UpdateTestServer loads fixed replies into an HTTP server. The two are not linked; the test
 * carries the signature into the UpdateOffer itself, so it can also offer a wrong one. Start sets
 * the "no update" answer before the server runs, and later offers replace it.
 */
#include "UpdateTestServer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vq::test {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the publisher's tool; its standard output, or nothing when it failed.
std::optional<std::string> RunTool(const std::string& arguments) {
    // The shell splits the arguments, so paths passed in must hold no spaces.
    const std::string command = std::string(VAQUOR_SIGN_TOOL) + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[256];
    size_t n;
    // The output is drained before pclose, which waits for the tool to exit.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

} // namespace

TestPublisher::TestPublisher() {
    char pattern[] = "/tmp/vq-publisher-XXXXXX";
    if (!mkdtemp(pattern))
        return;
    folder_ = pattern;
    if (auto out = RunTool("genkey " + folder_ + "/key.pem")) {
        // The line end is dropped so that the key is a bare value. If the tool fails, the key
        // stays empty but the folder is still removed later.
        while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
            out->pop_back();
        publicKey_ = *out;
    }
}

TestPublisher::~TestPublisher() {
    if (!folder_.empty())
        std::system(("rm -rf '" + folder_ + "'").c_str());
}

std::string TestPublisher::Sign(const std::string& content) const {
    const std::string file = folder_ + "/file";
    {
        // The inner scope closes the stream, so the content is on disk before the tool reads it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Without this, a tool that reports success but writes nothing would hand back the signature
    // of an earlier call.
    unlink((file + ".sig").c_str());
    if (!RunTool("sign " + folder_ + "/key.pem " + file))
        return {};
    return Slurp(file + ".sig");
}

bool UpdateTestServer::Start() {
    OfferNothing();
    return http_.Start();
}

void UpdateTestServer::AnswerCheck(HttpReply reply) {
    http_.SetReply("/check", std::move(reply));
}

void UpdateTestServer::OfferNothing() {
    HttpReply reply;
    reply.body = "update=0\r\n";
    AnswerCheck(reply);
}

void UpdateTestServer::Offer(const UpdateOffer& offer) {
    std::string lines = "update=1\r\n";
    lines += std::string("forced=") + (offer.forced ? "1" : "0") + "\r\n";
    lines += std::string("udupdate=") + (offer.browser ? "1" : "0") + "\r\n";
    lines += "udurl=" + offer.browserUrl + "\r\n";
    // An unset size gives the true length, "size=5" for a five-byte file; a set one is sent as it
    // stands, even if it is wrong or no number.
    lines += "size=" + offer.size.value_or(std::to_string(offer.file.size())) + "\r\n";
    lines += "url=" + offer.url.value_or(FileAddress()) + "\r\n";
    HttpReply check;
    check.body = lines;
    AnswerCheck(check);

    // The content type and body are set after the copy, so those given in fileReply have no
    // effect.
    HttpReply file = offer.fileReply;
    file.contentType = "application/octet-stream";
    file.body = offer.file;
    http_.SetReply("/update.run", file);
    HttpReply signature;
    signature.contentType = "application/octet-stream";
    signature.body = offer.signature;
    http_.SetReply("/update.run.sig", signature);
}

size_t UpdateTestServer::RequestsFor(const std::string& path) const {
    size_t count = 0;
    for (const HttpRequest& request : http_.Requests())
        if (request.target == path)
            ++count;
    return count;
}

std::string MarkerProgram(const std::string& marker) {
    // Written aside and renamed, so the marker never shows up empty.
    return "#!/bin/sh\necho \"$@\" > '" + marker + ".new' && mv '" + marker + ".new' '" + marker +
           "'\n";
}

} // namespace vq::test
