/*
 * Draws time series as scrolling curves or as bars averaged per second, on a vertical scale that
 * adapts to the data. The owner supplies samples through OnReadValue, newest first, row 0 upwards;
 * a time of 0 marks the end. A timer rescales and requests a repaint, and ComposeBackBuffer then
 * fixes the current time and the left limit, rescales, and paints background, grid, series, scale
 * and the owner's additions in that order. The helpers in front of the class blend colours and
 * convert them to and from scheme text.
 */
#include "ui/TxoTraceGraph.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <QLocale>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QTimer>

#include "platform/Clock.h"
#include "platform/RegularFile.h"
#include "shell/ColorSchemes.h"
#include "shell/Settings.h"

namespace {

// Pixel coordinates computed from owner data are kept in a range where the conversion to
// int is defined and the painter still copes.
int ClampToPixels(long double v) {
    // NaN would pass through clamp unchanged, and converting it to int is undefined. Infinite
    // values are handled by the clamp.
    if (std::isnan(v))
        return 0;
    return static_cast<int>(std::clamp(v, -1.0e6L, 1.0e6L));
}

int RoundChannel(double v) {
    return std::clamp(static_cast<int>(std::nearbyint(v)), 0, 255);
}

const QColor kDefaultBg(0, 0, 64);
const QColor kDefaultGradient(0, 128, 255);
// Slot 0 is the grid's colour, slots 1 to 6 belong to the series. The default scheme names only
// the first two series, the others start black.
const std::array<QColor, 7> kDefaultColors = {
    QColor(0, 116, 232), QColor(255, 128, 64), QColor(128, 255, 0), QColor(0, 0, 0),
    QColor(0, 0, 0),     QColor(0, 0, 0),      QColor(0, 0, 0)};

} // namespace

namespace vq {

// A positive x goes that share of the way from `from` to `to`; zero or a negative x starts at `to`
// and goes back by its absolute value. For channels 0 and 200, 0.25 gives 50 and -0.25 gives 150.
// The gradient relies on this sign rule.
QColor BlendColor(const QColor& from, const QColor& to, double x) {
    auto channel = [x](int f, int t) {
        if (x > 0)
            return RoundChannel(f + (t - f) * x);
        return RoundChannel(t + (f - t) * std::fabs(x));
    };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()),
                  channel(from.blue(), to.blue()));
}

QColor InvertColor(const QColor& c) {
    return QColor(255 - c.red(), 255 - c.green(), 255 - c.blue());
}

void DrawLevelBar(QPainter& canvas, const QRect& r, const QString& text, double f) {
    // Capping keeps the bar inside r and its colour between green and red. A zero or negative f
    // leaves no bar, only the text.
    if (f > 1)
        f = 1;
    const int right = r.left() + r.width();
    const int bottom = r.top() + r.height();
    const int bl = r.left() + 1;
    const int bt = r.top() + 4;
    // For a rectangle at 0 with width 100, f = 0.5 puts the end at 50 and, with the start at 1,
    // makes the bar 49 pixels wide.
    const int br = r.left() + ClampToPixels(std::nearbyint(f * (right - r.left())));
    const int bb = bottom - 4;
    canvas.save();
    // The bar is inset by 4 pixels above and below, so a rectangle 8 pixels high or less gets no
    // bar.
    if (br > bl && bb > bt) {
        const QRect bar(bl, bt, br - bl, bb - bt);
        canvas.fillRect(bar, BlendColor(QColor(0, 128, 0), QColor(255, 0, 0), f));
        canvas.setPen(QPen(Qt::black, 1));
        canvas.setBrush(Qt::NoBrush);
        canvas.drawRect(bar.adjusted(0, 0, -1, -1));
    }
    canvas.restore();
    canvas.save();
    const QFontMetrics fm(canvas.font());
    // drawText takes the baseline, so the ascent is added to place the top of the text.
    canvas.drawText(QPoint(bl + 2, bt + 2 + fm.ascent()), text);
    canvas.restore();
}

void FillBandGradient(const QColor& c1, const QColor& c2, QPainter& canvas, const QRect& r) {
    const int h = r.top() + r.height();
    const int w = r.left() + r.width();
    if (h <= 0) {
        // No height to divide by: the band is just its edge colour.
        canvas.fillRect(QRect(0, 0, w, 2), c1);
        return;
    }
    for (int i = 0; i <= h + 1; ++i) {
        // The share of c2 rises to half in the middle and falls again: with h = 100, row 25 holds
        // a quarter of c2, row 50 half and row 75 a quarter. The negative sign selects the way
        // back in BlendColor.
        const double xi = 2 * i <= h ? double(i) / h : -(double(i) / h);
        canvas.fillRect(QRect(0, i, w, 1), BlendColor(c1, c2, xi));
    }
}

std::string SchemeColorText(const QColor& color) {
    // Red is the lowest byte and blue the third, the order that SchemeTextToColor takes apart
    // again. The default background (0, 0, 64) becomes 64 * 65536 = 4194304.
    const uint32_t value = static_cast<uint32_t>(color.red()) |
                           static_cast<uint32_t>(color.green()) << 8 |
                           static_cast<uint32_t>(color.blue()) << 16;
    return std::to_string(value);
}

std::vector<std::string> DefaultSchemeLines() {
    return {"bg=" + SchemeColorText(kDefaultBg), "gradient=" + SchemeColorText(kDefaultGradient),
            "grid=" + SchemeColorText(kDefaultColors[0]),
            "col1=" + SchemeColorText(kDefaultColors[1]),
            "col2=" + SchemeColorText(kDefaultColors[2])};
}

QColor SchemeTextToColor(const std::string& text) {
    // The added zero makes "xFF" read as "0xFF", hexadecimal, and an empty text as 0, black. "255"
    // becomes "0255" and is still decimal because the base is given explicitly. "0x10" becomes
    // "00x10" and is rejected.
    const std::string s = "0" + text;
    const bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
    const char* digits = s.c_str() + (hex ? 2 : 0);
    const int base = hex ? 16 : 10;
    // Checking each character first rejects signs, blanks and trailing text, which strtoll would
    // accept or ignore. A lone "x" leaves no digits and fails too.
    bool ok = *digits != '\0';
    for (const char* p = digits; ok && *p; ++p)
        ok = hex ? std::isxdigit(static_cast<unsigned char>(*p))
                 : std::isdigit(static_cast<unsigned char>(*p));
    errno = 0;
    const long long v = ok ? std::strtoll(digits, nullptr, base) : 0;
    // Decimal values may go up to INT_MAX, hexadecimal ones up to 32 bits; the top byte is not
    // used for the colour.
    if (!ok || errno == ERANGE || v > (hex ? 0xFFFFFFFFLL : INT_MAX))
        throw ConversionError("'" + text + "' is not a valid integer value");
    const auto c = static_cast<uint32_t>(v);
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

} // namespace vq

TxoTraceGraph::TxoTraceGraph(QWidget* owner)
    : QWidget(owner), BgColor(kDefaultBg), GradientColor(kDefaultGradient), Colors(kDefaultColors),
      timer_(new QTimer(this)) {
    // Qt need not clear the widget first, since paintEvent covers all of it with the back buffer.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // This interval holds until SetGraphKind or SetDrawInterval sets another.
    timer_->setInterval(10);
    connect(timer_, &QTimer::timeout, this, &TxoTraceGraph::TimerTick);
    timer_->start();
}

TxoTraceGraph::~TxoTraceGraph() = default;

uint32_t TxoTraceGraph::DrawInterval() const {
    return static_cast<uint32_t>(timer_->interval());
}

void TxoTraceGraph::SetDrawInterval(uint32_t ms) {
    // The timer takes an int, so larger values are capped instead of turning negative.
    timer_->setInterval(static_cast<int>(std::min<uint32_t>(ms, INT_MAX)));
}

void TxoTraceGraph::SetGraphKind(TxoGraphKind value) {
    kind_ = value;
    SetDrawInterval(value == gkOverall ? 300 : 15);
    repaint();
}

void TxoTraceGraph::SetColumnCount(int count) {
    // All columns are replaced by fresh ones, even when the count stays the same; a negative count
    // gives none.
    Columns.assign(static_cast<size_t>(std::max(count, 0)), TxoTraceGraphColumn{});
}

void TxoTraceGraph::LoadColors(const QString& fileName) {
    // Even a scheme that fails half-way has changed colours: render the gradient anew.
    struct DropCache {
        QImage& cache;
        ~DropCache() { cache = QImage(); }
    } drop{gradientCache_};

    vq::TxoSchemeLines scheme;
    if (const int error = scheme.Load(fileName.toStdString()); error != 0)
        throw std::runtime_error("Cannot open file \"" + fileName.toStdString() +
                                 "\": " + vq::OpenErrorText(error));
    // Colours are assigned one by one, so a malformed value throws and leaves those before it
    // changed.
    BgColor = vq::SchemeTextToColor(scheme.Value("bg"));
    GradientColor = vq::SchemeTextToColor(scheme.Value("gradient"));
    Colors[0] = vq::SchemeTextToColor(scheme.Value("grid"));
    // The colour table has six series slots; further keys have nowhere to go.
    for (size_t n = 1; n < Colors.size(); ++n) {
        const std::string value = scheme.Value("col" + std::to_string(n));
        // The first missing series key ends the reading: with col1 and col3 but no col2, col3 is
        // ignored and slots 2 to 6 keep their colours.
        if (value.empty())
            break;
        Colors[n] = vq::SchemeTextToColor(value);
    }
}

void TxoTraceGraph::ReadSample(int32_t row, int32_t column, long double& value,
                               long double& time) const {
    // Cleared first so that a missing handler, or one that sets nothing, reads as time 0, the end
    // of the data.
    value = 0;
    time = 0;
    if (OnReadValue)
        OnReadValue(row, column, value, time);
    // The owner gives days; the graph works in seconds, as nowSeconds_ does.
    time *= 86400;
}

void TxoTraceGraph::Rescale() {
    long double shown = 0;
    for (int32_t s = 0; s < static_cast<int32_t>(Columns.size()); ++s) {
        for (int32_t row = 0;; ++row) {
            long double value, t;
            ReadSample(row, s, value, t);
            if (value > shown)
                shown = value;
            // The first sample at or before the left limit still counts, then the search stops.
            // The owner has to return such a time at some row, for instance 0 past its data, or
            // this loop does not end. The negated form also stops on NaN.
            if (!(t > leftTime_))
                break;
        }
    }
    const int64_t now = vq::Clock::TickMs();
    // The first call has no earlier moment to measure from, so nothing fades. A clock that went
    // back counts as no time passed.
    const int64_t elapsed = scaledAt_ == 0 ? 0 : std::max<int64_t>(0, now - scaledAt_);
    scaledAt_ = now;
    if (shown >= maxValue_) {
        maxValue_ = shown;
    } else {
        // A higher peak takes effect at once, while a lower one lets the scale shrink by half per
        // kScaleHalfLifeMs: 80 falls to 40 after one such period, but not below the highest shown
        // value. Fading by elapsed time keeps the speed the same although both the timer and
        // painting call this.
        const long double faded =
            maxValue_ * std::pow(0.5L, static_cast<long double>(elapsed) / kScaleHalfLifeMs);
        maxValue_ = std::max(shown, faded);
    }
    // Keeps the divisor in ScaleY above zero when there is no data or all values are 0.
    if (!(maxValue_ > 0.001L))
        maxValue_ = 0.001L;
}

void TxoTraceGraph::TimerTick() {
    // Done for a hidden graph too, so its scale keeps following the data until it is shown again.
    Rescale();
    if (isVisible() && width() > 0 && height() > 0)
        update();
}

void TxoTraceGraph::resizeEvent(QResizeEvent* event) {
    if (width() > 0 && height() > 0) {
        drawRect_ = rect();
        backBuffer_ = QImage(size(), QImage::Format_RGB32);
    }
    QWidget::resizeEvent(event);
}

void TxoTraceGraph::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0 || !isVisible())
        return;
    ComposeBackBuffer();
    QPainter screen(this);
    screen.drawImage(0, 0, backBuffer_);
}

int TxoTraceGraph::ScaleY(long double value, int s, int height) const {
    // The largest value ends 15 pixels below the top, on the line DrawScale draws: with height
    // 115, the maximum gives y = 15 and half of it y = 65 for series 0. Adding s sets each series
    // one pixel lower, so that equal curves do not hide each other.
    return height + s - ClampToPixels(std::trunc(value / maxValue_ * (height - 15)));
}

void TxoTraceGraph::ComposeBackBuffer() {
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0)
        return;
    nowSeconds_ = static_cast<long double>(vq::Clock::Now()) * 86400;
    // psr_ is pixels per second: width 300 at 10 gives a limit 31 seconds back, one of them spare.
    // Bars use 0, so all the owner's samples count. Both times have to be set before Rescale and
    // the drawing, which read them.
    leftTime_ = kind_ == gkOverall ? 0.0 : static_cast<double>(nowSeconds_ - double(w) / psr_ - 1);
    Rescale();
    drawRect_ = rect();
    if (backBuffer_.size() != size())
        backBuffer_ = QImage(size(), QImage::Format_RGB32);

    QPainter p(&backBuffer_);
    if (!UseGradient) {
        p.fillRect(drawRect_, BgColor);
    } else {
        // Only the size is compared here; new scheme colours show because LoadColors empties the
        // cache.
        if (gradientCache_.size() != backBuffer_.size()) {
            gradientCache_ = QImage(backBuffer_.size(), QImage::Format_RGB32);
            QPainter g(&gradientCache_);
            vq::FillBandGradient(GradientColor, BgColor, g, QRect(QPoint(0, 0), size()));
        }
        p.drawImage(0, 0, gradientCache_);
    }
    if (UseGrid && kind_ == gkRealtime)
        DrawGrid(p, w, h);
    for (int s = 0; s < static_cast<int>(Columns.size()); ++s) {
        if (kind_ == gkRealtime)
            DrawLines(p, s, w, h);
        else
            DrawBars(p, s, w, h);
    }
    DrawScale(p, w);
    if (OnCustomDraw)
        OnCustomDraw(this, p);
}

void TxoTraceGraph::DrawGrid(QPainter& p, int width, int height) {
    p.save();
    p.setPen(QPen(Colors[0], 1, Qt::SolidLine));
    for (int k = 0; k <= height / 10; ++k)
        p.drawLine(0, 10 * k, width, 10 * k);
    // The remainder of a truncating division lies between -9 and 0, so the grid starts
    // left of the edge and moves left with the curves.
    const long double shifted = std::floor(-psr_ * nowSeconds_);
    // At 10 pixels per second and time 100.57, the floor is -1006 and the phase -6, so vertical
    // lines stand at -6, 4, 14 and so on. The extra line in the loop below fills the gap this
    // shift opens on the right.
    const int phase = static_cast<int>(std::fmod(shifted, 10.0L));
    for (int k = 0; k <= width / 10 + 1; ++k)
        p.drawLine(phase + 10 * k, 0, phase + 10 * k, height);
    p.restore();
}

void TxoTraceGraph::DrawLines(QPainter& p, int s, int width, int height) {
    p.save();
    // Slot 0 is the grid's, hence the +1. Colors has seven slots, so at most six columns can be
    // drawn; DrawBars has the same limit.
    p.setPen(QPen(Colors[static_cast<size_t>(s) + 1], 2, Qt::SolidLine));
    QPoint prev;
    for (int32_t row = 0;; ++row) {
        long double value, t;
        ReadSample(row, s, value, t);
        if (t == 0 && row > 0)
            break; // past the owner's data: the curve ends without a segment to it
        // A sample taken now lies 30 pixels beyond the right edge and scrolls into view: at 10
        // pixels per second it reaches the edge after 3 seconds.
        const QPoint pt(width + 30 - ClampToPixels(std::trunc((nowSeconds_ - t) * psr_)),
                        ScaleY(value, s, height));
        if (row > 0)
            p.drawLine(pt, prev);
        prev = pt;
        // Tested after drawing, so the curve is continued to the first sample older than the limit
        // and does not stop short of it.
        if (t < leftTime_)
            break;
    }
    p.restore();
}

void TxoTraceGraph::DrawBars(QPainter& p, int s, int width, int height) {
    p.save();
    p.setPen(QPen(Colors[static_cast<size_t>(s) + 1], 2));
    const int count = static_cast<int>(Columns.size());
    bool secondSet = false;
    long long second = 0;
    int32_t cursor = 0;
    // Each pass draws the bar of one whole second, going back in time. With samples at 100.8,
    // 100.2 and 98.5, the first bar averages two samples, the second (99) is empty and the third
    // takes the last one.
    for (int a = 0;; ++a) {
        long double sum = 0;
        int n = 0;
        long double t = 0;
        for (;;) {
            long double value;
            ReadSample(cursor, s, value, t);
            if (t == 0)
                break;
            const auto whole = static_cast<long long>(std::trunc(t));
            if (!secondSet) {
                second = whole;
                secondSet = true;
            }
            // The sample that belongs to another second is not consumed: cursor stays on it and a
            // later pass reads it again.
            if (whole != second)
                break;
            sum += value;
            ++n;
            ++cursor;
        }
        // t still holds the time of the last sample read, so 0 means that the data has run out;
        // the bar just summed is drawn before the loop ends.
        const bool exhausted = t <= 0;
        const long double average = n > 0 ? sum / n : 0;
        --second;
        // Bars of one second stand side by side, 3 pixels apart, with one more pixel between
        // seconds. With two columns a group takes 7 pixels, so series 1 in pass 2 is drawn at
        // width - 17.
        const int x = width - (3 * s + a * (3 * count + 1));
        p.drawLine(x, height, x, ScaleY(average, s, height));
        if (exhausted || x < 0)
            break;
    }
    p.restore();
}

void TxoTraceGraph::DrawScale(QPainter& p, int width) {
    p.save();
    // Four fifths of the inverted background and one fifth of the background itself, so the scale
    // stands out in most schemes: a channel of 64 gives 191 inverted and 166 blended.
    const QColor c = vq::BlendColor(vq::InvertColor(BgColor), BgColor, 0.2);
    p.setPen(QPen(c, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawLine(5, 15, width - 50, 15);
    const QFontMetrics fm(p.font());
    QString text = QLocale().toString(static_cast<double>(maxValue_), 'f', 1);
    if (!Unit.isEmpty())
        text += " " + Unit;
    // Large values would run past the right edge; they end 2 pixels before it instead.
    const int x = std::min(width - 45, width - 2 - fm.horizontalAdvance(text));
    p.drawText(QPoint(x, 2 + fm.ascent()), text);
    p.restore();
}
