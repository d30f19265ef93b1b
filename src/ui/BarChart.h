#pragma once

#include <QColor>
#include <QString>

class QAbstractAxis;
class QChart;
class QChartView;
class QWidget;

namespace vq {

// The look of the statistics and history charts: a gradient from black to (0, 64, 128)
// behind everything, white Arial labels, no legend, no zooming, flat bars.
QChartView* NewBarChartView(QWidget* parent);
void StyleAxis(QAbstractAxis* axis);

// The bar colours: uploads red, downloads green.
inline const QColor kUploadColor(Qt::red);
inline const QColor kDownloadColor(Qt::green);

// A bar's value as the charts show it: grouped thousands, up to three decimals, "MB"
// ("1,234.5 MB").
QString ChartValueText(double megabytes);

} // namespace vq
