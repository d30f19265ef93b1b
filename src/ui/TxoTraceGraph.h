#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

class QPainter;
class QTimer;

// Picture kinds of the graph: bars of one-second averages, or a scrolling line graph.
enum TxoGraphKind { gkOverall = 0, gkRealtime = 1 };

struct TxoTraceGraphColumn {
    QString Name; // for the owner; never drawn
};

class TxoTraceGraph;

// Row 0 is the newest point of series `column`; `Time` is a date-time in days. Both
// outputs arrive set to 0; a row past the owner's data stays at time 0.
using TxoTraceGraphReadDataEvent =
    std::function<void(int32_t row, int32_t column, long double& value, long double& Time)>;
// The owner's overlay, drawn last on the back buffer.
using TxoTraceGraphCustomDrawEvent = std::function<void(TxoTraceGraph* Sender, QPainter& Canvas)>;

// A self-refreshing rate graph. It stores no samples: each paint pulls the points it needs
// through OnReadValue, newest first, and composes the picture in a back buffer.
class TxoTraceGraph : public QWidget {
    Q_OBJECT
public:
    explicit TxoTraceGraph(QWidget* owner = nullptr);
    ~TxoTraceGraph() override;

    QString UnitLabel;
    bool UseGradient = true;
    bool UseGrid = true;
    TxoTraceGraphReadDataEvent OnReadValue;
    TxoTraceGraphCustomDrawEvent OnCustomDraw;
    std::vector<TxoTraceGraphColumn> Columns;

    QColor BgColor;
    QColor GradientColor;
    std::array<QColor, 7> Colors; // 0 the grid, 1..6 the series 0..5

    uint32_t DrawInterval() const;
    void SetDrawInterval(uint32_t ms);
    int32_t PSR() const { return psr_; }
    void SetPSR(int32_t value) { psr_ = value; }
    TxoGraphKind GraphKind() const { return kind_; }
    void SetGraphKind(TxoGraphKind value);
    void SetColumnCount(int count);

    // Reads a colour scheme file (name=value lines). Raises std::runtime_error when the file
    // cannot be read and vq::ConversionError for a value that is not a number; the colours
    // read before the failure stay in force.
    void LoadColors(const QString& fileName);

    // MaxValue follows the largest value newer than LeftTime: it rises to it at once and
    // falls back towards it, halving every kScaleHalfLifeMs, so that a past burst does not
    // flatten what the graph shows now.
    void Rescale();
    static constexpr int64_t kScaleHalfLifeMs = 3000;
    // Written after the scale's number ("kB/s"); empty for none.
    QString Unit;
    long double MaxValue() const { return maxValue_; }
    double LeftTime() const { return leftTime_; }

    // Composes the whole picture into the back buffer at the control's current size
    // (everything a paint does except the copy to the screen).
    void ComposeBackBuffer();
    const QImage& BackBuffer() const { return backBuffer_; }
    const QImage& GradientCache() const { return gradientCache_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void TimerTick();
    void ReadSample(int32_t row, int32_t column, long double& value, long double& time) const;
    void DrawGrid(QPainter& p, int width, int height);
    void DrawLines(QPainter& p, int s, int width, int height);
    void DrawBars(QPainter& p, int s, int width, int height);
    void DrawScale(QPainter& p, int width);
    int ScaleY(long double value, int s, int height) const;

    QTimer* timer_;
    QImage backBuffer_;
    QImage gradientCache_;
    QRect drawRect_;
    long double nowSeconds_ = 0;
    double leftTime_ = 0;
    long double maxValue_ = 0.001L;
    int64_t scaledAt_ = 0; // Clock::TickMs of the last Rescale
    int32_t psr_ = 15;
    TxoGraphKind kind_ = gkRealtime;
};

namespace vq {

// Rectangles here follow the drawing convention of the graph: right and bottom are
// exclusive, so a QRect r covers r.left() .. r.left() + r.width() - 1.

// Each channel from + (to - from) * x for x > 0, else to + (from - to) * |x|; rounded half
// to even and kept within 0..255.
QColor BlendColor(const QColor& from, const QColor& to, double x);
QColor InvertColor(const QColor& c);
// A level bar in R filled green to red by the fraction f (above 1 counts as 1), framed in
// black, with the text at its top left.
void DrawLevelBar(QPainter& canvas, const QRect& r, const QString& text, double f);
// Rows 0 .. H + 1 (H = the rectangle's height, taken to start at 0,0) from c1 at the top to
// the mid colour at half height and back to c1 at the bottom. With H <= 0 all rows are c1.
void FillBandGradient(const QColor& c1, const QColor& c2, QPainter& canvas, const QRect& r);

// The colour stored in a scheme value: "0" + text, decimal or "x" + hexadecimal, as
// 0x00BBGGRR. Raises vq::ConversionError when it does not convert.
QColor SchemeTextToColor(const std::string& text);
// A colour as a scheme stores it: 0x00BBGGRR as an unsigned decimal number.
std::string SchemeColorText(const QColor& color);
// The graph's own colours as the lines of a scheme (bg, gradient, grid, col1, col2): what
// it shows before any scheme is loaded.
std::vector<std::string> DefaultSchemeLines();

} // namespace vq
