#pragma once

namespace vq {

// The kinds of message box a front end shows; the services tell the user through them too.
enum class MessageKind { Warning, Information, Error };

} // namespace vq
