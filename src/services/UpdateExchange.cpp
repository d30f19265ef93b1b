/*
 * Builds the text that an update request sends, takes the reply apart and judges the size and
 * address named in it. A caller passes UpdateRequestFields through FormBody for the request, then
 * feeds the answer to ParseReplyLines and picks single values out with ReplyValue. ParseUpdateSize
 * and IsFetchableAddress decide whether such a value may be used. The functions keep no state
 * between calls.
 */
#include "services/UpdateExchange.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "shell/Version.h"

namespace vq {
namespace {

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string UrlEncode(const std::string& value) {
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // A byte becomes two hex digits, high half first: a space is 0x20, so c >> 4 gives 2
            // and c & 15 gives 0, which makes "%20". The loop variable is unsigned because a
            // negative char would index outside the table.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool IsLoopbackHost(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return host == "[::1]";
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed address; empty when it is not there.
std::string Part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK)
        return {};
    std::unique_ptr<char, TextDeleter> text(raw);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

TxoNameValues UpdateRequestFields() {
    return {{"version", GetVersionText()}, {"product", "1"}};
}

// Names go out unencoded, so they must hold no character that has a meaning in a form. A version
// "1.2 b" gives "version=1.2%20b&product=1".
std::string FormBody(const TxoNameValues& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += name + "=" + UrlEncode(value);
    }
    return body;
}

TxoNameValues ParseReplyLines(const std::string& reply) {
    TxoNameValues lines;
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = reply.size();
        const std::string line = reply.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            lines.emplace_back(line, "");
        else
            lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        // CR LF is one line break.
        start = end + 1;
        // In "a=1" CR LF "b=2" the line ends at 3; start moves to 4, finds the LF there and moves
        // on to 5. A blank line still adds a pair of empty texts, while a break at the very end
        // adds nothing.
        if (end < reply.size() && reply[end] == '\r' && start < reply.size() &&
            reply[start] == '\n')
            ++start;
    }
    return lines;
}

std::string ReplyValue(const TxoNameValues& lines, const std::string& name) {
    for (const auto& [n, value] : lines)
        if (SameText(n, name))
            return value;
    return {};
}

std::optional<int64_t> ParseUpdateSize(const std::string& text) {
    // Ten digits reach at most 9,999,999,999, which int64_t holds, so the sum can not overflow
    // before the limit is tested. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    int64_t size = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        size = size * 10 + (c - '0');
    }
    if (size > kMaxUpdateSize)
        return std::nullopt;
    return size;
}

bool IsFetchableAddress(const std::string& address) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || address.empty() ||
        curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string scheme = Part(url.get(), CURLUPART_SCHEME);
    const std::string host = Part(url.get(), CURLUPART_HOST);
    if (host.empty() || !Part(url.get(), CURLUPART_USER).empty() ||
        !Part(url.get(), CURLUPART_PASSWORD).empty())
        return false;
    if (scheme == "https")
        return true;
    return scheme == "http" && IsLoopbackHost(host);
}

} // namespace vq
