#pragma once

// The pieces of the update exchange that need no network: the request's form fields, the
// reply's name=value lines, and the checks on what the reply names before anything of it
// is fetched.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq {

using TxoNameValues = std::vector<std::pair<std::string, std::string>>;

// Largest update server reply and update file that are taken.
constexpr size_t kMaxUpdateReply = 64 * 1024;
constexpr int64_t kMaxUpdateSize = 512LL * 1024 * 1024;

// "version" (the program's version) and "product" ("1"), in this order.
TxoNameValues UpdateRequestFields();
// The fields as a form body: name=value pairs joined by "&", each value URL-encoded.
std::string FormBody(const TxoNameValues& fields);

// Splits a reply at any line break (CR LF, CR or LF) into name=value lines; a line without
// "=" has an empty value. Values are kept exactly as sent.
TxoNameValues ParseReplyLines(const std::string& reply);
// The value of the first line whose name matches without regard to letter case; empty
// when there is none.
std::string ReplyValue(const TxoNameValues& lines, const std::string& name);

// The "size" value: a plain decimal integer from 0 to kMaxUpdateSize; nothing otherwise.
std::optional<int64_t> ParseUpdateSize(const std::string& text);

// Whether an address may be fetched: https, or http and https to a loopback address
// (127.0.0.0/8 or [::1]) written as such. No user name, password or other scheme.
bool IsFetchableAddress(const std::string& address);

} // namespace vq
