#pragma once

#include <string>

namespace vq {

class TxoNetNode;

// The display text of any node of the traffic tree: "System", an application's file name,
// an instance's caption, or a socket's state and zone ("Connection to 1.2.3.4 at remote
// zone"). Shared by every window that names a node.
std::string NodeCaption(TxoNetNode* node);

} // namespace vq
