/*
 * Gives the bar charts a common look and value format. NewBarChartView makes an empty chart inside
 * its view, StyleAxis dresses an axis the caller has made, and ChartValueText formats a bar's
 * number in the user's locale.
 */
#include "ui/BarChart.h"

#include <cmath>

#include <QAbstractAxis>
#include <QChart>
#include <QChartView>
#include <QFont>
#include <QLinearGradient>
#include <QLocale>
#include <QPen>

namespace vq {

QChartView* NewBarChartView(QWidget* parent) {
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundRoundness(0);
    chart->setMargins(QMargins(4, 4, 4, 4));
    QLinearGradient gradient(0, 0, 0, 1);
    // Makes the 0 to 1 coordinates relative to the painted area, so the gradient spans the chart
    // at any size.
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, Qt::black);
    gradient.setColorAt(1, QColor(0, 64, 128));
    chart->setBackgroundBrush(gradient);
    chart->setPlotAreaBackgroundVisible(false);
    // The view takes ownership of the chart.
    auto* view = new QChartView(chart, parent);
    view->setRubberBand(QChartView::NoRubberBand);
    view->setRenderHint(QPainter::Antialiasing, false);
    view->setBackgroundBrush(Qt::black);
    return view;
}

void StyleAxis(QAbstractAxis* axis) {
    QFont font("Arial");
    font.setPointSize(8);
    axis->setLabelsFont(font);
    axis->setLabelsColor(Qt::white);
    axis->setLinePen(QPen(QColor(160, 160, 160)));
    axis->setGridLinePen(QPen(QColor(90, 110, 130), 1, Qt::DotLine));
}

QString ChartValueText(double megabytes) {
    if (!std::isfinite(megabytes))
        megabytes = 0;
    QString text = QLocale().toString(megabytes, 'f', 3);
    // "#,##0.###": the decimals only as far as they carry digits.
    const QString point = QLocale().decimalPoint();
    if (text.contains(point)) {
        // In an English locale 1234.5 goes from "1,234.500" to "1,234.5", and 2 from "2.000"
        // through "2." to "2".
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(point.size());
    }
    return text + " MB";
}

} // namespace vq
