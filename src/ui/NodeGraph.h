#pragma once

#include <cstdint>

class QPainter;
class TxoTraceGraph;

namespace vq {

class TxoNetNode;

// The rate graph of one node, as the traffic view and the floating windows draw it.

// Sample `row` (newest first) of the node's tracer in kB/s: series 0 upload, 1 download;
// time is the sample's end. Leaves both outputs as they came for no node, a node without a
// tracer or a row past its samples.
void ReadNodeSample(TxoNetNode* node, int32_t row, int32_t column, long double& value,
                    long double& time);
// The overlay: the node's upload and download rates in the graph's series colours and its
// caption in white. Draws nothing for no node.
void DrawNodeRates(TxoTraceGraph* sender, QPainter& canvas, TxoNetNode* node);

} // namespace vq
