/*
 * Supplies a node's traffic graph with its values and its text overlay, both taken from the node's
 * tracer. ReadNodeSample turns one stored sample into a rate, while DrawNodeRates prints the
 * tracer's current rates, which are not worked out from the samples here. Both return early when
 * the node or its tracer is missing.
 */
#include "ui/NodeGraph.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "model/NetNode.h"
#include "model/NetTracer.h"
#include "shell/Format.h"
#include "ui/NodeCaption.h"
#include "ui/TxoTraceGraph.h"

namespace vq {
namespace {

// Text drawn with its top left corner at (x, y), as the overlay layout gives it.
void TextOut(QPainter& painter, int x, int y, const QString& text) {
    // QPainter places text by its baseline, so the font's ascent is added to turn y into the top
    // edge.
    painter.drawText(x, y + painter.fontMetrics().ascent(), text);
}

QString RateText(long double rate) {
    return QString::fromStdString(FormatNumber(static_cast<double>(rate / 1024))) + " kB/s";
}

} // namespace

void ReadNodeSample(TxoNetNode* node, int32_t row, int32_t column, long double& value,
                    long double& time) {
    if (!node || !node->Tracer || row < 0)
        return;
    const auto& samples = node->Tracer->Samples;
    if (static_cast<size_t>(row) >= samples.size())
        return;
    const TxoTraceSample& sample = samples[static_cast<size_t>(row)];
    const long double bytes = column == 1 ? sample.DL : sample.UL;
    // Start and End count days, hence 86400 for seconds and 1024 for kB. With 10240 bytes in 2
    // seconds the divisor is 2048 and the rate 5 kB/s.
    const long double divisor =
        (static_cast<long double>(sample.End) - sample.Start) * 86400.0L * 1024.0L;
    // A sample of zero length has no rate; it plots as 0 rather than as infinity or NaN.
    value = divisor != 0 && std::isfinite(bytes / divisor) ? bytes / divisor : 0.0L;
    time = sample.End;
}

void DrawNodeRates(TxoTraceGraph* sender, QPainter& canvas, TxoNetNode* node) {
    if (!node || !node->Tracer)
        return;
    QFont font = canvas.font();
    // The font is set before the labels are measured, since valueX depends on its widths.
    font.setPointSize(8);
    font.setBold(true);
    canvas.setFont(font);
    canvas.setBrush(Qt::NoBrush);
    const TxoNetTracer& tracer = *node->Tracer;
    // The values stand at x 100, or just right of the longer label where the font is wider.
    const int valueX =
        std::max(100, 5 +
                          std::max(canvas.fontMetrics().horizontalAdvance("Upload Rate:"),
                                   canvas.fontMetrics().horizontalAdvance("Download Rate:")) +
                          6);
    canvas.setPen(sender->Colors[1]);
    TextOut(canvas, 5, 33, "Upload Rate:");
    TextOut(canvas, valueX, 33, RateText(tracer.ULRate));
    canvas.setPen(sender->Colors[2]);
    TextOut(canvas, 5, 48, "Download Rate:");
    TextOut(canvas, valueX, 48, RateText(tracer.DLRate));
    canvas.setPen(Qt::white);
    font.setPointSize(10);
    canvas.setFont(font);
    TextOut(canvas, 5, 17, QString::fromStdString(NodeCaption(node)));
}

} // namespace vq
