#include "ui/TxoTraceGraph.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <QPainter>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/Clock.h"
#include "shell/Settings.h"

namespace {

struct Point {
    long double value;
    long double seconds; // date-time in seconds; 0 = past the data
};

// One series per vector, newest first, as an owner would hand them out.
struct Source {
    std::vector<std::vector<Point>> series;
    int reads = 0;
    void Attach(TxoTraceGraph& g) {
        g.SetColumnCount(static_cast<int>(series.size()));
        g.OnReadValue = [this](int32_t row, int32_t col, long double& v, long double& t) {
            ++reads;
            const auto& s = series.at(static_cast<size_t>(col));
            if (row >= 0 && static_cast<size_t>(row) < s.size()) {
                v = s[static_cast<size_t>(row)].value;
                t = s[static_cast<size_t>(row)].seconds / 86400;
            }
        };
    }
};

class TraceGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = vq::EncodeDateTime(2026, 12, 15, 10, 0, 0, 900);
        vq::Clock::SetManual(1000000, now);
        g.resize(200, 115); // height - 15 = 100 pixels of scale
        g.UseGradient = false;
        g.UseGrid = false;
        g.BgColor = QColor(0, 0, 0);
        g.Colors[1] = QColor(255, 0, 0);
        g.Colors[2] = QColor(0, 255, 0);
    }
    void TearDown() override { vq::Clock::UseReal(); }
    long double NowSeconds() const { return static_cast<long double>(now) * 86400; }
    QColor Pixel(int x, int y) const { return g.BackBuffer().pixelColor(x, y); }
    // Wide pens cover a pixel or two either side of the exact line.
    bool NearColor(int x, int y, const QColor& c, int spread = 1) const {
        for (int dx = -spread; dx <= spread; ++dx)
            for (int dy = -spread; dy <= spread; ++dy) {
                const int px = x + dx, py = y + dy;
                if (px >= 0 && py >= 0 && px < g.width() && py < g.height() && Pixel(px, py) == c)
                    return true;
            }
        return false;
    }

    double now = 0;
    TxoTraceGraph g;
};

TEST_F(TraceGraphTest, DefaultsAndKinds) {
    TxoTraceGraph fresh;
    EXPECT_EQ(fresh.GraphKind(), gkRealtime);
    EXPECT_EQ(fresh.DrawInterval(), 10u);
    EXPECT_EQ(fresh.PSR(), 15);
    EXPECT_EQ(fresh.MaxValue(), 0.001L);
    EXPECT_EQ(fresh.BgColor, QColor(0, 0, 64));
    EXPECT_EQ(fresh.GradientColor, QColor(0, 128, 255));
    EXPECT_EQ(fresh.Colors[0], QColor(0, 116, 232));
    EXPECT_EQ(fresh.Colors[1], QColor(255, 128, 64));
    EXPECT_EQ(fresh.Colors[2], QColor(128, 255, 0));
    EXPECT_EQ(fresh.Colors[6], QColor(0, 0, 0));
    fresh.SetGraphKind(gkOverall);
    EXPECT_EQ(fresh.DrawInterval(), 300u);
    fresh.SetGraphKind(gkRealtime);
    EXPECT_EQ(fresh.DrawInterval(), 15u);
    fresh.SetColumnCount(2);
    EXPECT_EQ(fresh.Columns.size(), 2u);
}

// The scale follows what the graph shows: it rises to a burst at once and, once the burst
// is over, falls back to the present values, halving every three seconds.
TEST_F(TraceGraphTest, ScaleRisesAtOnceAndFadesToWhatIsShown) {
    const long double t0 = NowSeconds();
    Source src;
    src.series = {{{10, t0}, {500, t0 - 1}, {20, t0 - 2}, {5, t0 - 3}}};
    src.Attach(g);
    g.ComposeBackBuffer();
    EXPECT_EQ(g.MaxValue(), 500);

    // The owner switches to small data: the scale does not jump, it fades.
    src.series = {{{1, t0}, {2, t0 - 1}}};
    g.ComposeBackBuffer();
    EXPECT_EQ(g.MaxValue(), 500);
    vq::Clock::Advance(TxoTraceGraph::kScaleHalfLifeMs);
    g.ComposeBackBuffer();
    EXPECT_NEAR(static_cast<double>(g.MaxValue()), 250, 0.01);
    vq::Clock::Advance(20 * TxoTraceGraph::kScaleHalfLifeMs);
    g.ComposeBackBuffer();
    // A minute on, only the newest row is still read: its value fills the graph again.
    EXPECT_EQ(g.MaxValue(), 1);

    // A new burst sets the scale at once.
    src.series = {{{800, NowSeconds()}, {2, t0}}};
    g.ComposeBackBuffer();
    EXPECT_EQ(g.MaxValue(), 800);
}

TEST_F(TraceGraphTest, ScaleTextCarriesTheUnit) {
    Source src;
    src.series = {{{1234.5, NowSeconds()}}};
    src.Attach(g);
    g.ComposeBackBuffer();
    const QImage bare = g.BackBuffer().copy();
    g.Unit = "kB/s";
    g.ComposeBackBuffer();
    EXPECT_EQ(g.MaxValue(), 1234.5L);
    EXPECT_NE(g.BackBuffer(), bare) << "the unit is written beside the number";
    // Only the scale's text at the top changed; the curve below it is the same.
    EXPECT_EQ(g.BackBuffer().copy(0, 20, 200, 95), bare.copy(0, 20, 200, 95));
}

TEST_F(TraceGraphTest, RescaleReadsUpToTheFirstRowNotNewerThanLeftTime) {
    const long double t0 = NowSeconds();
    const long double left = t0 - 200.0L / 15 - 1; // width / PSR + 1 seconds back
    Source src;
    src.series = {{{1, t0}, {7, left - 1}, {900, left - 2}}};
    src.Attach(g);
    g.ComposeBackBuffer();
    EXPECT_EQ(g.MaxValue(), 7); // the old row counts, the one after it is never read
}

TEST_F(TraceGraphTest, NegativeDataKeepsTheSmallestScale) {
    Source src;
    src.series = {{{-5, NowSeconds()}}};
    src.Attach(g);
    g.Rescale();
    EXPECT_EQ(g.MaxValue(), 0.001L);
}

TEST_F(TraceGraphTest, WithoutDataDrawsBackgroundAndScaleLine) {
    g.ComposeBackBuffer();
    const QColor scale = vq::BlendColor(vq::InvertColor(g.BgColor), g.BgColor, 0.2);
    int dots = 0;
    for (int x = 5; x <= g.width() - 50; ++x)
        dots += Pixel(x, 15) == scale;
    EXPECT_GT(dots, 20);                 // dotted, so some but not all pixels
    EXPECT_LT(dots, g.width() - 50 - 4); // of the line
    EXPECT_EQ(Pixel(100, 60), g.BgColor);
    int text = 0; // the maximum's text at the top right
    for (int x = g.width() - 45; x < g.width(); ++x)
        for (int y = 2; y < 14; ++y)
            text += Pixel(x, y) != g.BgColor;
    EXPECT_GT(text, 0);
}

TEST_F(TraceGraphTest, CurveAtTheMaximumTouchesTheScaleLineAndZeroLiesOnTheBottom) {
    const long double t0 = NowSeconds();
    Source src;
    // A point every 1/3 second, first at the maximum, then at zero.
    std::vector<Point> top, zero;
    for (int i = 0; i < 60; ++i) {
        top.push_back({100, t0 - i / 3.0L});
        zero.push_back({0, t0 - i / 3.0L});
    }
    src.series = {top};
    src.Attach(g);
    g.ComposeBackBuffer();
    ASSERT_EQ(g.MaxValue(), 100);
    EXPECT_TRUE(NearColor(100, 15, QColor(255, 0, 0)));
    EXPECT_FALSE(NearColor(100, 30, QColor(255, 0, 0), 3));

    src.series = {zero};
    g.ComposeBackBuffer();
    EXPECT_TRUE(NearColor(100, g.height() - 1, QColor(255, 0, 0), 0));
    EXPECT_FALSE(NearColor(100, g.height() - 4, QColor(255, 0, 0), 0));
}

TEST_F(TraceGraphTest, RowPastTheDataEndsTheCurve) {
    const long double t0 = NowSeconds();
    Source src;
    src.series = {{{50, t0}, {50, t0 - 2}}}; // then time 0
    src.Attach(g);
    g.ComposeBackBuffer();
    // The curve runs from x = width + 30 to width + 30 - 30 = 200 (at PSR 15): nothing
    // visible left of it, in particular no segment down to the point of time 0.
    for (int x = 0; x < 190; ++x)
        for (int y = 20; y < g.height(); ++y)
            ASSERT_NE(Pixel(x, y), QColor(255, 0, 0)) << x << "," << y;
}

TEST_F(TraceGraphTest, OverallBarsAverageWholeSeconds) {
    g.SetGraphKind(gkOverall);
    // now is 10:00:00.900; samples every 300 ms; the second before last has none.
    const long double s = std::trunc(NowSeconds());
    Source src;
    src.series = {{{10, s + 0.9L},
                   {20, s + 0.6L},
                   {30, s + 0.3L},
                   {40, s + 0.0L},
                   {100, s - 0.1L},
                   {100, s - 0.4L},
                   {100, s - 0.7L},
                   {50, s - 2.2L},
                   {50, s - 2.5L}}};
    src.Attach(g);
    g.ComposeBackBuffer();
    ASSERT_EQ(g.MaxValue(), 100);
    const QColor red(255, 0, 0);
    const int w = g.width(), h = g.height();
    // One series: each second takes 4 pixels; bar a stands at x = width - 4a.
    EXPECT_TRUE(NearColor(w - 4, 16, red));          // 100 reaches the top line
    EXPECT_TRUE(NearColor(w, h - 25 + 1, red));      // 25: a quarter of the scale
    EXPECT_FALSE(NearColor(w - 8, h - 10, red, 0));  // the empty second
    EXPECT_TRUE(NearColor(w - 12, h - 50 + 1, red)); // 50: half
    EXPECT_FALSE(NearColor(w - 12, h - 50 - 3, red, 0));
    EXPECT_FALSE(NearColor(w - 16, h - 5, red, 0)); // no bars past the data
}

TEST(DrawingFunctions, BlendColorRoundsHalfToEvenAndSwapsForNegativeX) {
    struct Case {
        QColor from, to;
        double x;
        QColor want;
    } cases[] = {
        {QColor(0, 0, 0), QColor(1, 3, 5), 0.5, QColor(0, 2, 2)}, // 0.5, 1.5, 2.5
        {QColor(0, 0, 0), QColor(255, 255, 255), 1, QColor(255, 255, 255)},
        {QColor(10, 20, 30), QColor(110, 120, 130), 0.25, QColor(35, 45, 55)},
        {QColor(10, 20, 30), QColor(110, 120, 130), -0.25, QColor(85, 95, 105)},
        {QColor(10, 20, 30), QColor(110, 120, 130), 0, QColor(110, 120, 130)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vq::BlendColor(c.from, c.to, c.x), c.want) << c.x;
    EXPECT_EQ(vq::InvertColor(QColor(0, 100, 255)), QColor(255, 155, 0));
}

TEST(DrawingFunctions, LevelBarAtZeroAndAboveOne) {
    const QColor paper(255, 255, 255);
    QImage img(100, 20, QImage::Format_RGB32);
    img.fill(paper);
    {
        QPainter p(&img);
        vq::DrawLevelBar(p, QRect(0, 0, 100, 20), QString(), 0);
    }
    for (int x = 0; x < 100; ++x)
        for (int y = 0; y < 20; ++y)
            ASSERT_EQ(img.pixelColor(x, y), paper) << x << "," << y;

    {
        QPainter p(&img);
        p.setBrush(QColor(1, 2, 3));
        vq::DrawLevelBar(p, QRect(0, 0, 100, 20), QString(), 1.5);
        EXPECT_EQ(p.brush().color(), QColor(1, 2, 3)); // brush given back
    }
    EXPECT_EQ(img.pixelColor(50, 10), QColor(255, 0, 0));
    EXPECT_EQ(img.pixelColor(1, 10), QColor(0, 0, 0));  // frame, left
    EXPECT_EQ(img.pixelColor(99, 10), QColor(0, 0, 0)); // frame, right: full width
    EXPECT_EQ(img.pixelColor(50, 4), QColor(0, 0, 0));  // frame, top
    EXPECT_EQ(img.pixelColor(50, 15), QColor(0, 0, 0)); // frame, bottom (16 exclusive)
    EXPECT_EQ(img.pixelColor(50, 3), paper);
    EXPECT_EQ(img.pixelColor(0, 10), paper);
}

TEST(DrawingFunctions, BandGradientTopMiddleBottom) {
    const QColor c1(0, 128, 255), c2(0, 0, 64);
    QImage img(10, 100, QImage::Format_RGB32);
    img.fill(Qt::magenta);
    {
        QPainter p(&img);
        vq::FillBandGradient(c1, c2, p, img.rect());
    }
    // Row 0 blends by 0, which BlendColor answers with its second colour; from row 1 on
    // the band starts at c1.
    EXPECT_EQ(img.pixelColor(5, 0), c2);
    EXPECT_EQ(img.pixelColor(5, 1), vq::BlendColor(c1, c2, 0.01));
    EXPECT_EQ(img.pixelColor(5, 1), QColor(0, 127, 253));
    EXPECT_EQ(img.pixelColor(5, 50), vq::BlendColor(c1, c2, 0.5));
    EXPECT_EQ(img.pixelColor(5, 50), QColor(0, 64, 160)); // the mid colour
    EXPECT_EQ(img.pixelColor(5, 51), vq::BlendColor(c1, c2, -0.51));
    EXPECT_EQ(img.pixelColor(5, 99), vq::BlendColor(c1, c2, -0.99));
    EXPECT_EQ(img.pixelColor(9, 25), vq::BlendColor(c1, c2, 0.25));

    // No height: only the edge colour, no division by zero.
    QImage flat(10, 2, QImage::Format_RGB32);
    flat.fill(Qt::magenta);
    {
        QPainter p(&flat);
        vq::FillBandGradient(c1, c2, p, QRect(0, 0, 10, 0));
    }
    EXPECT_EQ(flat.pixelColor(3, 0), c1);
}

TEST_F(TraceGraphTest, GradientIsRenderedOncePerSize) {
    g.UseGradient = true;
    g.ComposeBackBuffer();
    const qint64 first = g.GradientCache().cacheKey();
    EXPECT_EQ(g.BackBuffer().pixelColor(3, 1),
              vq::BlendColor(g.GradientColor, g.BgColor, 1.0 / g.height()));
    g.ComposeBackBuffer();
    EXPECT_EQ(g.GradientCache().cacheKey(), first);
    g.resize(150, 80);
    g.ComposeBackBuffer();
    EXPECT_NE(g.GradientCache().cacheKey(), first);
    EXPECT_EQ(g.GradientCache().size(), QSize(150, 80));
}

TEST_F(TraceGraphTest, CustomDrawComesLastOnTheBackBuffer) {
    TxoTraceGraph* sender = nullptr;
    g.OnCustomDraw = [&](TxoTraceGraph* s, QPainter& canvas) {
        sender = s;
        canvas.fillRect(QRect(0, 0, 200, 20), QColor(9, 9, 9)); // over the scale line
    };
    g.ComposeBackBuffer();
    EXPECT_EQ(sender, &g);
    EXPECT_EQ(Pixel(10, 15), QColor(9, 9, 9));
}

class LoadColorsTest : public ::testing::Test {
protected:
    std::string Write(const std::string& text) {
        const std::string path = env.Root() + "/scheme.ncs";
        vq::test::WriteFile(path, text);
        return path;
    }
    vq::test::TempEnv env;
    TxoTraceGraph g;
};

TEST_F(LoadColorsTest, Cases) {
    struct Case {
        const char* name;
        std::string text;
        QColor bg, gradient, grid, col1, col2, col3;
    };
    const QColor keep2(128, 255, 0), black(0, 0, 0);
    const Case cases[] = {
        {"decimal, red in the low byte", "bg=255\r\ngradient=65280\r\ngrid=16711680\r\ncol1=1\r\n",
         QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(1, 0, 0), keep2, black},
        {"hexadecimal with x", "bg=x0000FF\r\ngradient=xff8000\r\ngrid=x10\r\ncol1=x20\r\n",
         QColor(255, 0, 0), QColor(0, 128, 255), QColor(16, 0, 0), QColor(32, 0, 0), keep2, black},
        {"missing keys read as black", "col1=7\r\n", black, black, black, QColor(7, 0, 0), keep2,
         black},
        {"keys in any case, first line counts", "BG=1\r\nbg=2\r\nCol1=3\r\n", QColor(1, 0, 0),
         black, black, QColor(3, 0, 0), keep2, black},
        {"stops at the first missing col", "col1=1\r\ncol3=3\r\n", black, black, black,
         QColor(1, 0, 0), keep2, black},
        {"stops at the first empty col", "col1=1\r\ncol2=\r\ncol3=3\r\n", black, black, black,
         QColor(1, 0, 0), keep2, black},
        {"all six and more", "col1=1\ncol2=2\ncol3=3\ncol4=4\ncol5=5\ncol6=6\ncol7=7\ncol8=8\n",
         black, black, black, QColor(1, 0, 0), QColor(2, 0, 0), QColor(3, 0, 0)},
    };
    for (const auto& c : cases) {
        TxoTraceGraph graph;
        graph.LoadColors(QString::fromStdString(Write(c.text)));
        EXPECT_EQ(graph.BgColor, c.bg) << c.name;
        EXPECT_EQ(graph.GradientColor, c.gradient) << c.name;
        EXPECT_EQ(graph.Colors[0], c.grid) << c.name;
        EXPECT_EQ(graph.Colors[1], c.col1) << c.name;
        EXPECT_EQ(graph.Colors[2], c.col2) << c.name;
        EXPECT_EQ(graph.Colors[3], c.col3) << c.name;
    }
}

TEST_F(LoadColorsTest, ErrorsKeepWhatWasReadBefore) {
    g.Colors[2] = QColor(1, 2, 3);
    EXPECT_THROW(g.LoadColors(QString::fromStdString(Write("bg=255\ncol1=9\ncol2=-5\n"))),
                 vq::ConversionError);
    EXPECT_EQ(g.BgColor, QColor(255, 0, 0));
    EXPECT_EQ(g.Colors[1], QColor(9, 0, 0));
    EXPECT_EQ(g.Colors[2], QColor(1, 2, 3));

    for (const char* bad : {"bg=abc\n", "bg=12x\n", "bg=x\n", "bg=99999999999999\n"})
        EXPECT_THROW(g.LoadColors(QString::fromStdString(Write(bad))), vq::ConversionError) << bad;

    const QColor before = g.GradientColor;
    EXPECT_THROW(g.LoadColors(QString::fromStdString(env.Root() + "/missing.ncs")),
                 std::runtime_error);
    EXPECT_EQ(g.GradientColor, before);
}

TEST_F(LoadColorsTest, NewColoursRenderTheGradientAnew) {
    g.resize(50, 40);
    g.UseGrid = false; // its lines move with the real clock
    g.ComposeBackBuffer();
    ASSERT_FALSE(g.GradientCache().isNull());
    g.LoadColors(QString::fromStdString(Write("bg=0\ngradient=255\n")));
    EXPECT_TRUE(g.GradientCache().isNull());
    g.ComposeBackBuffer();
    EXPECT_EQ(g.BackBuffer().pixelColor(1, 0), QColor(0, 0, 0));
    EXPECT_EQ(g.BackBuffer().pixelColor(1, 1), QColor(249, 0, 0)); // 255 - 255 / 40
}

// The schemes that ship with the program read without an error; "default" is the graph's
// own colours, so a first start looks as the graph does before any scheme is loaded.
TEST_F(LoadColorsTest, ShippedSchemesLoadAndDefaultIsTheGraphsOwnColours) {
    const char* bin = std::getenv("VAQUOR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string folder = std::string(bin) + "/config/";
    const TxoTraceGraph fresh;
    g.BgColor = g.GradientColor = g.Colors[0] = g.Colors[1] = g.Colors[2] = QColor(1, 2, 3);
    ASSERT_NO_THROW(g.LoadColors(QString::fromStdString(folder + "default.ncs")));
    EXPECT_EQ(g.BgColor, fresh.BgColor);
    EXPECT_EQ(g.GradientColor, fresh.GradientColor);
    for (size_t i = 0; i < fresh.Colors.size(); ++i)
        EXPECT_EQ(g.Colors[i], fresh.Colors[i]) << "slot " << i;

    TxoTraceGraph light;
    EXPECT_NO_THROW(light.LoadColors(QString::fromStdString(folder + "light.ncs")));
    EXPECT_NE(light.BgColor, fresh.BgColor);
}

} // namespace
