// Map view geometry and pointer interaction, without painting.
#include "ui/map_geometry.h"

#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

constexpr double kPx = 37.8;

// Geometry laid out in a client area, with optional border and rulers.
MapGeometry Laid(int w, int h, int rulers = 3, bool border = true, int denominator = 100) {
    MapGeometry g(kPx, kPx);
    g.SetBorder(border, 1);
    g.SetRulers(rulers);
    g.SetScaleDenominator(denominator);
    EXPECT_TRUE(g.Layout(w, h));
    return g;
}

TEST(MapGeometryLayout, RectanglesForBorderAndRulers) {
    struct Case {
        bool border;
        int rulers;
        MapRect plot, drawing, top, left;
    } cases[] = {
        {true, 3, {22, 15, 640, 480}, {2, 2, 640, 480}, {22, 2, 640, 15}, {2, 15, 22, 480}},
        {false, 3, {20, 13, 640, 480}, {0, 0, 640, 480}, {20, 0, 640, 13}, {0, 13, 20, 480}},
        {false, 1, {0, 13, 640, 480}, {0, 0, 640, 480}, {0, 0, 640, 13}, {0, 13, 20, 480}},
        {false, 2, {20, 0, 640, 480}, {0, 0, 640, 480}, {20, 0, 640, 13}, {0, 0, 20, 480}},
        {false, 0, {0, 0, 640, 480}, {0, 0, 640, 480}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "border " << c.border << " rulers " << c.rulers);
        MapGeometry g = Laid(640, 480, c.rulers, c.border);
        EXPECT_EQ(g.plot(), c.plot);
        EXPECT_EQ(g.drawing(), c.drawing);
        EXPECT_EQ(g.topRuler(), c.top);
        EXPECT_EQ(g.leftRuler(), c.left);
        EXPECT_FALSE(g.layoutDirty());
    }
}

TEST(MapGeometryLayout, TooSmallClientKeepsPreviousRectangles) {
    struct Case {
        int w, h;
        bool laidOut;
    } cases[] = {{99, 400, false}, {400, 249, false}, {99, 249, false}, {100, 250, true}, {1920, 1080, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        // Before any layout: nothing to paint.
        MapGeometry fresh(kPx, kPx);
        fresh.SetRulers(3);
        EXPECT_EQ(fresh.Layout(c.w, c.h), c.laidOut);
        EXPECT_EQ(fresh.drawing().empty(), !c.laidOut);
        EXPECT_EQ(fresh.layoutDirty(), !c.laidOut);
        // After a layout at 640 x 480, a resize to this size keeps or replaces the rectangles.
        MapGeometry g(kPx, kPx);
        g.SetRulers(3);
        ASSERT_TRUE(g.Layout(640, 480));
        g.MarkLayoutDirty();
        EXPECT_EQ(g.Layout(c.w, c.h), c.laidOut);
        EXPECT_EQ(g.plot(), c.laidOut ? (MapRect{20, 13, c.w, c.h}) : (MapRect{20, 13, 640, 480}));
    }
}

TEST(MapGeometryOps, SetOperationsReportRepaintOnlyOnChange) {
    MapGeometry g(kPx, kPx);
    EXPECT_FALSE(g.SetScaleDenominator(100));  // already zoom 1
    EXPECT_TRUE(g.SetScaleDenominator(10));
    EXPECT_FLOAT_EQ(g.zoom(), 10.0f);
    EXPECT_FALSE(g.SetScaleDenominator(10));
    EXPECT_FALSE(g.SetScaleDenominator(0));
    EXPECT_FALSE(g.SetScaleDenominator(-5));
    EXPECT_FLOAT_EQ(g.zoom(), 10.0f);
    EXPECT_TRUE(g.SetGridStep(100));
    EXPECT_FALSE(g.SetGridStep(100));
    EXPECT_TRUE(g.SetRulers(3));
    EXPECT_TRUE(g.layoutDirty());
    EXPECT_FALSE(g.SetRulers(3));
}

TEST(MapGeometryUnits, PixelsPerCentimetreFromDpi) {
    EXPECT_DOUBLE_EQ(PixelsPerCmFromDpi(96), 96 / 2.5399999618530273);
    EXPECT_NEAR(PixelsPerCmFromDpi(96), 37.795, 0.001);
}

TEST(MapGeometryCentre, CentringCases) {
    struct Case {
        int clientW, clientH, denominator;
        double wx, wy;
        int ox, oy;
    } cases[] = {
        // Plot 301 x 301 at zoom 1: centring on the origin puts it 150 px in.
        {323, 316, 100, 0, 0, -150, -150},
        // Zoom 2: half of 301 is 150, /2 = 75 map units.
        {323, 316, 50, 0, 0, -75, -75},
        // World (10 m, 5 m) at zoom 1: 378 - 150, 189 - 150.
        {323, 316, 100, 1000, 500, 228, 39},
        // Negative world point: trunc toward zero of -37.8.
        {323, 316, 100, -100, -100, -37 - 150, -37 - 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.denominator << " " << c.wx << "," << c.wy);
        MapGeometry g = Laid(c.clientW, c.clientH, 3, true, c.denominator);
        ASSERT_EQ(g.plot().width(), 301);
        ASSERT_EQ(g.plot().height(), 301);
        g.CenterOnWorld(c.wx, c.wy);
        EXPECT_EQ(g.originX(), c.ox);
        EXPECT_EQ(g.originY(), c.oy);
    }
}

TEST(MapGeometryCentre, MapPointAndViewCentre) {
    MapGeometry g = Laid(800, 600);
    g.CenterOnMapPoint(378, 189);
    EXPECT_EQ(g.originX(), 378 - g.plot().width() / 2);
    EXPECT_EQ(g.originY(), 189 - g.plot().height() / 2);
    const WorldPoint c = g.GetViewCenter();
    // 778 / 2 = 389 exactly half: the centre is world (10 m, 5 m) up to the odd half pixel.
    EXPECT_NEAR(c.x, 1000.0, 100.0 / kPx);
    EXPECT_NEAR(c.y, 500.0, 100.0 / kPx);
}

TEST(MapGeometryTransform, WorldToScreenTruncations) {
    struct Case {
        int denominator, ox, oy;
        double x, y;
        MapPoint expect;
    } cases[] = {
        {100, 0, 0, 0, 0, {22, 15}},
        {100, 0, 0, 100, 100, {22 + 37, 15 + 37}},   // 37.8 truncated
        {100, 0, 0, -1, -1, {22, 15}},               // -0.378 rounds toward 0
        {100, 0, 0, -100, -200, {22 - 37, 15 - 75}},  // -37.8, -75.6
        {100, -150, -100, 0, 0, {172, 115}},
        {50, 0, 0, 100, 100, {22 + 74, 15 + 74}},    // 37 map units * 2
        {200, 0, 0, 100, 100, {22 + 18, 15 + 18}},   // 37 * 0.5 = 18.5
        {200, 0, 0, -100, 0, {22 - 18, 15}},         // -18.5 toward zero
        // Positions from the wire far outside any view: clamped, not wrapped around.
        {10, 0, 0, 1e30, -1e30, {INT32_MAX, INT32_MIN + 15}},
        {100, -2000000000, 2000000000, 1e12, -1e12, {INT32_MAX, INT32_MIN + 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.denominator << " (" << c.x << "," << c.y << ")");
        MapGeometry g = Laid(640, 480, 3, true, c.denominator);
        g.SetOrigin(c.ox, c.oy);
        EXPECT_EQ(g.WorldToScreen(c.x, c.y), c.expect);
    }
}

TEST(MapGeometryHit, RulerStripsAndCornerSquare) {
    MapGeometry g = Laid(640, 480);
    struct Case {
        int x, y;
        MapHover expect;
    } cases[] = {
        {100, 5, MapHover::Ruler},   // top strip
        {5, 100, MapHover::Ruler},   // left strip
        {5, 5, MapHover::Plot},      // corner square between the strips
        {22, 15, MapHover::Plot},
        {21, 15, MapHover::Ruler},
        {22, 14, MapHover::Ruler},
        {639, 479, MapHover::Plot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(g.HitTest(c.x, c.y), c.expect);
    }
    MapGeometry none = Laid(640, 480, 0);
    EXPECT_EQ(none.HitTest(100, 5), MapHover::Plot);
}

TEST(MapGeometryPan, EachMoveTruncatedByItself) {
    struct Case {
        int denominator;
        std::vector<int> moves;  // successive pointer x positions after a press at 100
        int ox;
        int contentShift;  // screen shift of a world point after the moves
    } cases[] = {
        {10, {103}, 0, 0},            // zoom 10: 3 px is less than one map unit
        {10, {130}, -3, 30},          // 30 px = 3 map units
        {10, {103, 106, 109, 112}, 0, 0},
        {200, {110}, -20, 10},        // zoom 0.5: 10 px = 20 map units
        {100, {90, 80}, 20, -20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "denominator " << c.denominator << " moves " << c.moves.size());
        MapGeometry g = Laid(640, 480, 3, true, c.denominator);
        const MapPoint before = g.WorldToScreen(500, 500);
        ASSERT_TRUE(g.LeftDown(100, 200));
        EXPECT_EQ(g.pressMode(), MapPressMode::Panning);
        EXPECT_EQ(g.cursor(), MapCursor::Move);
        for (int x : c.moves) {
            const auto r = g.Move(x, 200);
            EXPECT_TRUE(r.invalidate);
            EXPECT_FALSE(r.notifyHover);
        }
        EXPECT_EQ(g.originX(), c.ox);
        EXPECT_EQ(g.originY(), 0);
        EXPECT_EQ(g.WorldToScreen(500, 500).x - before.x, c.contentShift);
        g.LeftUp(c.moves.back(), 200);
        EXPECT_EQ(g.pressMode(), MapPressMode::Idle);
        EXPECT_EQ(g.cursor(), MapCursor::Hand);
    }
}

TEST(MapGeometryPress, ModesHoverAndCursors) {
    MapGeometry g = Laid(640, 480);
    // A press on the top ruler neither pans nor asks the parent; its release relays out.
    EXPECT_FALSE(g.LeftDown(100, 5));
    EXPECT_EQ(g.pressMode(), MapPressMode::RulerPress);
    EXPECT_EQ(g.hover(), MapHover::Ruler);
    auto m = g.Move(50, 5);
    EXPECT_FALSE(m.notifyHover);
    EXPECT_EQ(g.originX(), 0);
    EXPECT_EQ(g.cursor(), MapCursor::Arrow);
    auto up = g.LeftUp(50, 5);
    EXPECT_TRUE(up.relayout);
    EXPECT_FALSE(up.notifyRelease);
    EXPECT_TRUE(g.layoutDirty());
    EXPECT_EQ(g.cursor(), MapCursor::Hand);
    EXPECT_TRUE(g.Layout(640, 480));

    // The corner square pans.
    EXPECT_TRUE(g.LeftDown(5, 5));
    EXPECT_EQ(g.pressMode(), MapPressMode::Panning);
    g.LeftUp(5, 5);

    // Hovering: notifications over the plot only, repaint when the hover kind changes.
    m = g.Move(300, 300);
    EXPECT_TRUE(m.notifyHover);
    EXPECT_EQ(g.cursor(), MapCursor::Hand);
    m = g.Move(301, 300);
    EXPECT_FALSE(m.invalidate);
    m = g.Move(300, 5);
    EXPECT_FALSE(m.notifyHover);
    EXPECT_TRUE(m.invalidate);
    EXPECT_EQ(g.cursor(), MapCursor::Arrow);

    // A parent-owned drag: drag notifications, no panning, release notified.
    EXPECT_TRUE(g.LeftDown(300, 300));
    g.AcceptParentDrag();
    EXPECT_EQ(g.hover(), MapHover::ParentDrag);
    m = g.Move(200, 200);
    EXPECT_TRUE(m.notifyDrag);
    EXPECT_FALSE(m.notifyHover);
    EXPECT_EQ(g.originX(), 0);
    up = g.LeftUp(200, 200);
    EXPECT_TRUE(up.notifyRelease);
    EXPECT_EQ(g.pressMode(), MapPressMode::Idle);
}

TEST(MapGeometryPress, LeavingEndsPanAndReturningDoesNotResume) {
    MapGeometry g = Laid(640, 480);
    ASSERT_TRUE(g.LeftDown(300, 300));
    g.Move(290, 300);
    EXPECT_EQ(g.originX(), 10);
    g.Leave();
    EXPECT_EQ(g.pressMode(), MapPressMode::Idle);
    EXPECT_EQ(g.hover(), MapHover::Idle);
    // Back inside with the button still held: a hover, not a pan.
    const auto m = g.Move(250, 300);
    EXPECT_TRUE(m.notifyHover);
    EXPECT_EQ(g.originX(), 10);
}

TEST(MapGeometryRuler, TickSteps) {
    struct Case {
        int denominator, ox;
        int step;  // label difference between ticks
    } cases[] = {
        {100, 0, 1},    // "8888" 24 px, 37.8 px per metre
        {5000, 0, 32},  // zoom 0.02: 0.756 px per metre
        {10, 0, 1},
        {1000, 0, 7},   // 3.78 px per metre: 24 / 3.78 = 6.3
    };
    std::vector<RulerTick> ticks;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "denominator " << c.denominator);
        MapGeometry g = Laid(1000, 600, 3, true, c.denominator);
        g.SetOrigin(c.ox, 0);
        g.TopRulerTicks(24, ticks);
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_EQ(ticks[1].label - ticks[0].label, c.step);
        EXPECT_EQ(ticks[0].pos, 22);
        EXPECT_LE(ticks.back().pos, g.plot().right);
        g.LeftRulerTicks(24, ticks);
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_EQ(ticks[1].label - ticks[0].label, c.step);
        EXPECT_LE(ticks.back().pos, g.plot().bottom);
    }
}

TEST(MapGeometryRuler, LabelsAreAbsoluteAndFirstTickMayLieInTheStrip) {
    MapGeometry g = Laid(640, 480);
    g.SetOrigin(-150, -100);
    std::vector<RulerTick> ticks;
    g.TopRulerTicks(24, ticks);
    // l starts at trunc(-150 / 37.8) = -3: its tick at 22 + 150 - 113.4 = 58, labelled 3.
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks[0].label, 3);
    EXPECT_EQ(ticks[0].pos, 58);
    EXPECT_EQ(ticks[3].label, 0);
    EXPECT_EQ(ticks[3].pos, 172);
    EXPECT_EQ(ticks[4].label, 1);

    // A positive origin that is not a whole metre: the first tick lies left of the plot.
    g.SetOrigin(50, 0);
    g.TopRulerTicks(24, ticks);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks[0].label, 1);
    EXPECT_EQ(ticks[0].pos, 22 - 50 + 37);
    EXPECT_GE(ticks[0].pos, 22 - 38);
}

// Every grid line position by brute force over a wide range of k.
std::vector<int> BruteGrid(double g, int o, float z, int lo, int hi) {
    std::set<int> s;
    for (long k = -200000; k <= 200000; ++k) {
        const int pos = static_cast<int>((k * g - o) * static_cast<double>(z)) + lo;
        if (pos >= lo && pos <= hi) s.insert(pos);
    }
    return std::vector<int>(s.begin(), s.end());
}

TEST(MapGeometryGrid, EveryLineFound) {
    struct Case {
        int denominator, step, ox, oy;
    } cases[] = {
        {100, 100, 0, 0},     {100, 100, -150, -100}, {100, 100, 57, 23}, {10, 2, -3, 5},
        {10, 1000, 1234, -999}, {5000, 2, 0, 0},      {200, 50, -7, 400}, {150, 150, 11, -11},
    };
    std::vector<int> lines;
    for (const Case& c : cases) {
        // The plot at (22, 15), or at (0, 0) without border and rulers.
        for (const bool framed : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.denominator << " step " << c.step << " o " << c.ox << "," << c.oy
                                            << (framed ? " framed" : " bare"));
            MapGeometry g = Laid(640, 480, framed ? 3 : 0, framed, c.denominator);
            g.SetGridStep(c.step);
            g.SetOrigin(c.ox, c.oy);
            g.GridLinesX(lines);
            EXPECT_EQ(lines, BruteGrid(c.step * kPx / 100, c.ox, g.zoom(), g.plot().left, g.plot().right));
            g.GridLinesY(lines);
            EXPECT_EQ(lines, BruteGrid(c.step * kPx / 100, c.oy, g.zoom(), g.plot().top, g.plot().bottom));
        }
    }
}

TEST(MapGeometryGrid, Axes) {
    struct Case {
        int ox, oy;
        bool hasX, hasY;
        int x0, y0;
    } cases[] = {
        {-150, -100, true, true, 172, 115},
        {0, 0, false, false, 22, 15},          // origin exactly on the plot's edges
        {100, 100, false, false, -78, -85},     // origin above and left of the plot
        {-618, -465, false, false, 640, 480},   // on the right and bottom edges
        {-617, -464, true, true, 639, 479},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ox << "," << c.oy);
        MapGeometry g = Laid(640, 480);
        g.SetOrigin(c.ox, c.oy);
        int x0 = 0, y0 = 0;
        EXPECT_EQ(g.AxisX(x0), c.hasX);
        EXPECT_EQ(g.AxisY(y0), c.hasY);
        EXPECT_EQ(x0, c.x0);
        EXPECT_EQ(y0, c.y0);
    }
}

TEST(MapGeometryPicture, ContentBoxAndPlacement) {
    // 400 x 200 white picture with non-white content in (10, 5) .. (389, 194).
    std::vector<std::uint32_t> px(400 * 200, 0xFFFFFFFFu);
    for (int y = 5; y < 195; ++y)
        for (int x = 10; x < 390; ++x)
            if (x == 10 || x == 389 || y == 5 || y == 194 || (x + y) % 7 == 0) px[y * 400 + x] = 0xFF808080u;
    const MapRect box = ContentBox(px.data(), 400, 200, 400);
    EXPECT_EQ(box, (MapRect{10, 5, 390, 195}));
    EXPECT_EQ(box.width(), 380);
    EXPECT_EQ(box.height(), 190);

    // Only pure white is background; a near-white pixel counts.
    std::vector<std::uint32_t> white(16 * 8, 0xFFFFFFFFu);
    EXPECT_TRUE(ContentBox(white.data(), 16, 8, 16).empty());
    white[3 * 16 + 7] = 0xFFFFFFFEu;
    EXPECT_EQ(ContentBox(white.data(), 16, 8, 16), (MapRect{7, 3, 8, 4}));

    // Cut-out stretched over 20 m x 10 m with its corner at the world origin.
    MapGeometry g = Laid(1000, 600);
    const double x1 = 0, y1 = 0, x2 = 20, y2 = 10;
    g.SetPicturePlacement((x2 - x1) / (380 / kPx), (y2 - y1) / (190 / kPx), -x1 * kPx, -y1 * kPx);
    g.SetOrigin(-10, -20);
    const MapRect dest = g.PictureDestination(380, 190);
    EXPECT_EQ(dest.left, g.WorldToScreen(0, 0).x);
    EXPECT_EQ(dest.top, g.WorldToScreen(0, 0).y);
    EXPECT_NEAR(dest.width(), 20 * kPx, 1.0);
    EXPECT_NEAR(dest.height(), 10 * kPx, 1.0);
    EXPECT_NEAR(dest.right, g.WorldToScreen(2000, 1000).x, 1.0);
    EXPECT_NEAR(dest.bottom, g.WorldToScreen(2000, 1000).y, 1.0);

    // Placed at world (2 m, 1 m) at zoom 2.
    g.SetScaleDenominator(50);
    g.SetPicturePlacement(1.0, 1.0, -2 * kPx, -1 * kPx);
    g.SetOrigin(0, 0);
    const MapRect d2 = g.PictureDestination(100, 50);
    EXPECT_EQ(d2.left, 22 + static_cast<int>(2 * kPx * 2));
    EXPECT_EQ(d2.top, 15 + static_cast<int>(1 * kPx * 2));
    EXPECT_EQ(d2.width(), 200);
    EXPECT_EQ(d2.height(), 100);
}

TEST(MapGeometryWheel, PlaceWorldAtKeepsPointUnderPointer) {
    for (int denominator : {10, 20, 50, 100, 150, 200, 500, 1000, 2000, 5000}) {
        SCOPED_TRACE(denominator);
        MapGeometry g = Laid(1000, 700);
        g.SetOrigin(123, -45);
        const WorldPoint w = g.ScreenToWorld(333, 444);
        g.SetScaleDenominator(denominator);
        g.PlaceWorldAt(w, 333, 444);
        const MapPoint p = g.WorldToScreen(w.x, w.y);
        EXPECT_NEAR(p.x, 333, 1.0 + g.zoom());
        EXPECT_NEAR(p.y, 444, 1.0 + g.zoom());
    }
}

}  // namespace
}  // namespace ostrel
