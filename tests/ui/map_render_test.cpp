// One paint of the map into its off-screen image, checked pixel by pixel.
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "devices/registry.h"
#include "ui/map_ctrl.h"
#include "ui/map_window.h"

namespace ostrel {
namespace {

constexpr double kPx = 37.8;
std::uint32_t g_now = 1000000;
std::uint32_t TestClock() { return g_now; }

constexpr std::uint32_t kRed = 0x0000FF;  // 0x00BBGGRR
constexpr QRgb kRedRgb = 0xFFFF0000u;

class MapRender : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000;
        MapViewSettings s;
        s.pxPerCmX = s.pxPerCmY = kPx;
        wnd = std::make_unique<CLocatorMapWnd>(s);
        wnd->SetRegistry(&registry);
        wnd->SetClockForTest(&TestClock);
        ctrl()->resize(640, 480);
    }
    void TearDown() override {
        wnd.reset();
        registry.Teardown();
    }
    CQmMapCtrl* ctrl() { return wnd->mapCtrl(); }
    QImage Render() { return ctrl()->RenderFrame().copy(); }

    QmAnchor* AddAnchor(DeviceId id, double x, double y, bool online) {
        std::lock_guard<std::mutex> lock(registry.lock());
        QmAnchor* a = registry.LookupAnchor(id, true);
        a->x = x;
        a->y = y;
        a->online = online ? 1 : 0;
        return a;
    }
    QmTag* AddTag(DeviceId id, bool online) {
        std::lock_guard<std::mutex> lock(registry.lock());
        QmTag* t = registry.LookupTag(id, true);
        t->online = online ? 1 : 0;
        t->trackColour = kRed;
        return t;
    }
    void Append(QmTag* t, double x, double y, std::uint32_t stamp) {
        std::lock_guard<std::mutex> lock(registry.lock());
        PositionEntry e{};
        e.x = x;
        e.y = y;
        e.stamp = stamp;
        t->positions.Append(e);
    }
    QPoint Screen(double xm, double ym) {
        const MapPoint p = ctrl()->WorldToScreen(xm * 100, ym * 100);
        return QPoint(p.x, p.y);
    }

    DeviceRegistry registry;
    std::unique_ptr<CLocatorMapWnd> wnd;
};

TEST_F(MapRender, AnchorIconIsAndedWithItsCornerFourteenPixelsUpAndLeft) {
    ctrl()->RenderFrame();  // first layout
    ctrl()->CenterOnWorld(0, 0);
    const QImage before = Render();  // grid and red axes under the icon's place
    AddAnchor(0x1A2B, 0, 0, true);
    AddAnchor(0x77, 2, 2, false);
    const QImage after = Render();
    const QImage online = wnd->anchorIcon(true);
    const QImage offline = wnd->anchorIcon(false);
    ASSERT_EQ(online.size(), QSize(26, 28));
    ASSERT_EQ(offline.size(), QSize(26, 28));
    ASSERT_NE(online, offline);
    EXPECT_EQ(QImage(":/map/anchor_online.png").convertToFormat(QImage::Format_RGB32), online);
    struct Case {
        QPoint p;
        const QImage* icon;
    } cases[] = {{Screen(0, 0), &online}, {Screen(2, 2), &offline}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x() << "," << c.p.y());
        int whiteKept = 0, nonWhite = 0;
        for (int y = 0; y < 28; ++y) {
            for (int x = 0; x < 26; ++x) {
                const QPoint q = c.p + QPoint(x - 14, y - 14);
                const QRgb icon = c.icon->pixel(x, y);
                const QRgb expect = 0xFF000000u | (icon & before.pixel(q));
                ASSERT_EQ(after.pixel(q), expect) << "icon pixel " << x << "," << y;
                if ((icon & 0xFFFFFF) == 0xFFFFFF) ++whiteKept; else ++nonWhite;
            }
        }
        EXPECT_GT(whiteKept, 0);
        EXPECT_GT(nonWhite, 0);
        // Just outside the icon's left edge and below its bottom edge: untouched.
        for (int y = -14; y < 14; ++y) EXPECT_EQ(after.pixel(c.p + QPoint(-15, y)), before.pixel(c.p + QPoint(-15, y)));
        for (int x = -14; x < 12; ++x) EXPECT_EQ(after.pixel(c.p + QPoint(x, 14)), before.pixel(c.p + QPoint(x, 14)));
    }
    // The red axis pixels survive where the icon is white.
    const QPoint o = Screen(0, 0);
    ASSERT_EQ(online.pixel(0, 14) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(after.pixel(o + QPoint(-14, 0)), 0xFF800000u);
}

TEST_F(MapRender, TrackDrawsOnlyTheHistoryAndRecentRecords) {
    ctrl()->SetGridStep(0);
    auto pos = [](int i) { return std::pair<double, double>(0.5 + (i % 5) * 1.0, 0.5 + (i / 5) * 1.0); };
    struct Case {
        const char* what;
        int oldBelow;  // records below this index are older than the age limit
        int firstDrawn;
    } cases[] = {
        {"all 25 recent: the history of 10 keeps records 15 to 24", 0, 15},
        {"records 15 to 19 too old", 20, 20},
        {"every record too old", 25, 25},
    };
    DeviceId id = 0x500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registry.Teardown();
        QmTag* t = AddTag(++id, true);
        for (int i = 0; i < 25; ++i) {
            const std::uint32_t stamp = i < c.oldBelow ? g_now - 300001 : g_now - 300000 + i;
            Append(t, pos(i).first, pos(i).second, stamp);
        }
        const QImage img = Render();
        EXPECT_EQ(t->trackStart, 15u);
        for (int i = 0; i < 25; ++i) {
            SCOPED_TRACE(i);
            const QPoint p = Screen(pos(i).first, pos(i).second);
            const bool drawn = i >= c.firstDrawn;
            EXPECT_EQ(img.pixel(p) == kRedRgb, drawn);
            // The dot's box is 2r wide with its right and bottom edges left out.
            if (drawn && i < 24) {
                EXPECT_EQ(img.pixel(p + QPoint(-2, -1)), kRedRgb);
                EXPECT_EQ(img.pixel(p + QPoint(1, 0)), kRedRgb);
                EXPECT_NE(img.pixel(p + QPoint(2, 0)), kRedRgb);
                EXPECT_NE(img.pixel(p + QPoint(0, 2)), kRedRgb);
                EXPECT_NE(img.pixel(p + QPoint(-2, -2)), kRedRgb);  // rounded corner
            }
        }
        // The newest record carries the marker of radius 10 when it is drawn at all.
        const QPoint newest = Screen(pos(24).first, pos(24).second);
        const bool marker = c.firstDrawn <= 24;
        EXPECT_EQ(img.pixel(newest + QPoint(-9, 0)) == kRedRgb, marker);
        EXPECT_EQ(img.pixel(newest + QPoint(0, 9)) == kRedRgb, marker);
        EXPECT_NE(img.pixel(newest + QPoint(0, 10)), kRedRgb);
    }
}

TEST_F(MapRender, FirstDrawnIndexNeverBelowTheRetainedRecords) {
    // More records than the ring holds, and a history longer than the ring.
    MapViewSettings s;
    s.pxPerCmX = s.pxPerCmY = kPx;
    s.showpoints = u"100000";
    wnd = std::make_unique<CLocatorMapWnd>(s);
    wnd->SetRegistry(&registry);
    wnd->SetClockForTest(&TestClock);
    ctrl()->resize(640, 480);
    QmTag* t = AddTag(0x600, true);
    const std::uint64_t total = QmTag::kPositionCapacity + 100;
    // The oldest retained record (index 100) and the newest (index total - 1) lie in the
    // two runs of the ring's storage; every other record sits at (1 m, 1 m).
    for (std::uint64_t i = 0; i < total; ++i) {
        const double x = i == 100 ? 3.0 : i == total - 1 ? 5.0 : 1.0;
        Append(t, x, 1.0, g_now);
    }
    const QImage img = Render();
    EXPECT_EQ(t->trackStart, 100u);
    EXPECT_EQ(t->trackStart, t->positions.firstRetained());
    EXPECT_EQ(img.pixel(Screen(1, 1)), kRedRgb);
    EXPECT_EQ(img.pixel(Screen(3, 1)), kRedRgb);
    EXPECT_EQ(img.pixel(Screen(5, 1) + QPoint(-9, 0)), kRedRgb);  // the marker
}

// Pixels of `img` inside `box` that differ from `base`.
int Changed(const QImage& img, const QImage& base, const QRect& box) {
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) n += img.pixel(x, y) != base.pixel(x, y);
    return n;
}

TEST_F(MapRender, LabelsShowTheAnchorIdAndTheTagNameAndCoordinates) {
    ctrl()->SetGridStep(0);
    ctrl()->RenderFrame();
    ctrl()->CenterOnWorld(0, 0);
    const QImage empty = Render();
    const QPoint a = Screen(-3, 0);
    // The anchor's hexadecimal id above the icon, whether or not a name is set.
    QmAnchor* anchor = AddAnchor(0xAB12, -3, 0, true);
    const QImage unnamed = Render();
    {
        std::lock_guard<std::mutex> lock(registry.lock());
        anchor->name = u"A1";
    }
    const QImage named = Render();
    EXPECT_EQ(named, unnamed);
    const QRect aboveIcon(a.x() - 30, a.y() - 14 - 12, 60, 12);
    EXPECT_GT(Changed(unnamed, empty, aboveIcon), 10);
    EXPECT_EQ(Changed(unnamed, empty, QRect(a.x() - 40, a.y() + 15, 80, 20)), 0);  // no label below

    // A tag without a name is labelled with its id: the same picture as the name "C3".
    QmTag* t = AddTag(0xC3, true);
    Append(t, 3.0, 0.0, g_now);
    const QImage byId = Render();
    {
        std::lock_guard<std::mutex> lock(registry.lock());
        t->name = u"C3";
    }
    EXPECT_EQ(Render(), byId);
    {
        std::lock_guard<std::mutex> lock(registry.lock());
        t->name = u"机器人";
    }
    const QImage byName = Render();
    const QPoint p = Screen(3, 0);
    const QRect above(p.x() - 40, p.y() - 10 - 12, 80, 12), below(p.x() - 40, p.y() + 10, 80, 12);
    EXPECT_GT(Changed(byName, byId, above), 10);
    EXPECT_EQ(Changed(byName, byId, below), 0);
    // The coordinates below the marker follow the newest record, not the tag's position field.
    {
        std::lock_guard<std::mutex> lock(registry.lock());
        t->x = 7;
    }
    EXPECT_EQ(Render(), byName);
    Append(t, 3.004, 0.0, g_now);  // same pixel, "3.00,0.00" either way
    EXPECT_EQ(Render(), byName);
    Append(t, 3.01, 0.0, g_now);   // same pixel, "3.01,0.00"
    const QImage moved = Render();
    EXPECT_EQ(Screen(3.01, 0), p);
    EXPECT_EQ(Changed(moved, byName, above), 0);
    EXPECT_GT(Changed(moved, byName, below), 0);
}

TEST(MapRenderDots, FilledEllipseInItsBoxForEveryRadius) {
    // Reference: the pixels of the box (x - r, y - r) .. (x + r, y + r), right and bottom
    // edges left out, whose centres lie within r of the box's centre.
    for (int r : {1, 2, 3, 5, 10, 33, 64, 65, 150}) {
        SCOPED_TRACE(r);
        QImage img(400, 400, QImage::Format_RGB32);
        img.fill(Qt::white);
        const int cx = 150, cy = 170;
        FillDot(img, cx, cy, r, kRed);
        int mismatches = 0;
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 400; ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                const bool in = dx * dx + dy * dy <= double(r) * r;
                mismatches += (img.pixel(x, y) == kRedRgb) != in;
            }
        EXPECT_EQ(mismatches, 0);
    }
    // A radius far beyond the image, from the settings: the image is covered at once.
    QImage img(300, 200, QImage::Format_RGB32);
    img.fill(Qt::white);
    FillDot(img, 10, 10, 2147483647, kRed);
    EXPECT_EQ(img.pixel(0, 0), kRedRgb);
    EXPECT_EQ(img.pixel(299, 199), kRedRgb);
    img.fill(Qt::white);
    FillDot(img, -5000, 100, 4000, kRed);  // entirely left of the image
    EXPECT_EQ(img.pixel(0, 100), 0xFFFFFFFFu);
}

TEST(MapRenderDots, HugeRadiiFromTheSettingsPaint) {
    DeviceRegistry registry;
    MapViewSettings s;
    s.pxPerCmX = s.pxPerCmY = kPx;
    s.pointsradius = u"2147483647,2147483647";
    CLocatorMapWnd wnd(s);
    wnd.SetRegistry(&registry);
    wnd.SetClockForTest(&TestClock);
    wnd.mapCtrl()->resize(640, 480);
    {
        std::lock_guard<std::mutex> lock(registry.lock());
        QmTag* t = registry.LookupTag(0x77, true);
        t->online = 1;
        t->trackColour = kRed;
        PositionEntry e{};
        e.x = 2;
        e.y = 2;
        e.stamp = g_now;
        t->positions.Append(e);
    }
    const QImage img = wnd.mapCtrl()->RenderFrame();
    EXPECT_EQ(img.pixel(0, 0), kRedRgb);
    EXPECT_EQ(img.pixel(img.width() - 1, img.height() - 1), kRedRgb);
    registry.Teardown();
}

TEST_F(MapRender, PaintsWhileAReceiverAppendsPositions) {
    // A writer takes the registry lock and then the ring lock, as the receivers do, while
    // the map paints; the paint must neither deadlock nor draw outside what was written.
    QmTag* t = AddTag(0x700, true);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<std::mutex> lock(registry.lock());
            PositionEntry e{};
            e.x = 1.0 + (i % 100) * 0.1;
            e.y = 2.0;
            e.stamp = g_now;
            t->positions.Append(e);
            t->x = e.x;
        }
        done = true;
    });
    int paints = 0;
    while (!done.load() || paints == 0) {
        Render();
        ++paints;
    }
    writer.join();
    const QImage img = Render();
    EXPECT_EQ(t->trackStart, 20000u - 10u);
    EXPECT_EQ(img.pixel(Screen(1.0 + 99 * 0.1, 2.0)), kRedRgb);  // newest of the last ten
    EXPECT_NE(img.pixel(Screen(1.0 + 85 * 0.1, 2.0)), kRedRgb);  // older than the history
    EXPECT_GT(paints, 0);
}

TEST_F(MapRender, NothingDrawnForOldOrOfflineTagsOrAroundTheClockWrap) {
    ctrl()->RenderFrame();
    ctrl()->CenterOnWorld(300, 300);
    const QImage empty = Render();
    struct Case {
        const char* what;
        bool online;
        std::uint32_t now, stamp;
        bool drawn;
    } cases[] = {
        {"recent", true, 1000000, 999000, true},
        {"exactly at the limit", true, 1000000, 700000, true},
        {"one past the limit", true, 1000000, 699999, false},
        {"offline", false, 1000000, 999000, false},
        {"just before the wrap, 15 ms old", true, 0xFFFFFFFFu, 0xFFFFFFF0u, true},
        {"across the wrap, 356 ms old", true, 100, 0xFFFFFF00u, true},
        {"across the wrap, 17 minutes old", true, 5, 0xFFF00000u, false},
    };
    DeviceId id = 0x900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        registry.Teardown();
        QmTag* t = AddTag(++id, c.online);
        for (int i = 0; i < 5; ++i) Append(t, 1.0 + i, 2.0, c.stamp);
        g_now = c.now;
        const QImage img = Render();
        EXPECT_EQ(img != empty, c.drawn);
        EXPECT_EQ(img.pixel(Screen(3.0, 2.0)) == kRedRgb, c.drawn);
    }
}

TEST_F(MapRender, NewestPointOutsideThePlotDrawsDotsButNoMarker) {
    ctrl()->SetGridStep(0);
    const QImage empty = Render();
    QmTag* t = AddTag(0x42, true);
    Append(t, 1.0, 3.0, g_now);
    Append(t, 2.0, 3.0, g_now);
    Append(t, -0.26, 3.0, g_now);  // map x -9: screen x 13, in the left ruler strip
    const QImage img = Render();
    const QPoint newest = Screen(-0.26, 3.0);
    ASSERT_EQ(newest.x(), 13);
    EXPECT_EQ(img.pixel(Screen(1.0, 3.0)), kRedRgb);
    EXPECT_EQ(img.pixel(Screen(2.0, 3.0)), kRedRgb);
    // No marker, no labels: the ruler strip and the plot's edge are as without the tag.
    for (int y = newest.y() - 30; y < newest.y() + 30; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(img.pixel(x, y), empty.pixel(x, y)) << x << "," << y;
}

TEST_F(MapRender, AxesGridRulersAndPicture) {
    ctrl()->RenderFrame();
    ctrl()->geometry().SetOrigin(-150, -100);
    // A solid blue 100 x 50 cut-out placed at world (1 m, 1 m) .. (3 m, 2 m).
    QImage plan(120, 60, QImage::Format_RGB32);
    plan.fill(Qt::white);
    QPainter(&plan).fillRect(10, 5, 100, 50, QColor(0, 0, 255));
    ASSERT_TRUE(ctrl()->SetPicture(plan, QRect(10, 5, 100, 50)));
    EXPECT_EQ(ctrl()->picture().size(), QSize(100, 50));
    ctrl()->SetPicturePlacement(2.0 / (100 / kPx), 1.0 / (50 / kPx), -1 * kPx, -1 * kPx);
    const QImage img = Render();
    const QRgb grid = 0xFFE0E0E0u, axis = 0xFF800000u, white = 0xFFFFFFFFu;
    EXPECT_EQ(ctrl()->gridColour(), 0xE0E0E0u);
    EXPECT_EQ(ctrl()->rulerColour(), 0x404040u);
    // Axes at x = 172 and y = 115, one pixel in from the plot's edges.
    EXPECT_EQ(img.pixel(172, 16), axis);
    EXPECT_EQ(img.pixel(172, 300), axis);
    EXPECT_EQ(img.pixel(172, 15), white);
    EXPECT_EQ(img.pixel(23, 115), axis);
    EXPECT_EQ(img.pixel(22, 115), white);
    // The surface is the drawing rectangle's size from client (0, 0): with the border it ends
    // two pixels short of the client's right and bottom edges.
    ASSERT_EQ(img.size(), QSize(638, 478));
    EXPECT_EQ(img.pixel(172, 477), axis);
    EXPECT_EQ(img.pixel(637, 115), axis);
    // Dotted grid one metre (37 px) right of the axis: every other pixel.
    const int gx = 172 + 37;
    int on = 0, off = 0;
    for (int y = 200; y < 220; ++y) (img.pixel(gx, y) == grid ? on : off)++;
    EXPECT_EQ(on, 10);
    EXPECT_EQ(off, 10);
    // Ruler tick for 0 m above the axis, three pixels long, in the ruler colour.
    for (int y = 11; y <= 13; ++y) EXPECT_EQ(img.pixel(172, y), 0xFF404040u) << y;
    EXPECT_NE(img.pixel(172, 14), 0xFF404040u);
    // The picture covers world (1, 1) .. (3, 2) m.
    const QPoint tl = Screen(1, 1), br = Screen(3, 2);
    EXPECT_EQ(img.pixel(tl + QPoint(3, 3)), 0xFF0000FFu);
    EXPECT_EQ(img.pixel(br - QPoint(3, 3)), 0xFF0000FFu);
    EXPECT_NE(img.pixel(tl - QPoint(3, 3)), 0xFF0000FFu);
    EXPECT_NE(img.pixel(br + QPoint(3, 3)), 0xFF0000FFu);
    EXPECT_FLOAT_EQ(ctrl()->geometry().zoom(), 1.0f);
}

TEST_F(MapRender, PannedPictureMatchesAFreshPaint) {
    // A plan with distinct pixels everywhere, so that any misplaced copy shows.
    QImage plan(300, 150, QImage::Format_RGB32);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 300; ++x) plan.setPixel(x, y, qRgb(x % 251, y, (x * 7 + y * 3) % 256));
    auto placed = [&](CQmMapCtrl* c, int denominator) {
        c->resize(640, 480);
        c->RenderFrame();
        ASSERT_TRUE(c->SetPicture(plan, plan.rect()));
        c->SetPicturePlacement(8.0 / (300 / kPx), 4.0 / (150 / kPx), -1 * kPx, -1 * kPx);
        c->SetScaleDenominator(denominator);
    };
    // Zoom 1: the whole stretched plan is kept; zoom 10: only its visible part.
    for (int denominator : {100, 10}) {
        SCOPED_TRACE(denominator);
        placed(ctrl(), denominator);
        MapGeometry& g = ctrl()->geometry();
        g.SetOrigin(0, 0);
        ctrl()->RenderFrame();
        for (auto [ox, oy] : {std::pair{-37, 11}, std::pair{120, 60}, std::pair{121, 59}, std::pair{300, 150}}) {
            SCOPED_TRACE(testing::Message() << ox << "," << oy);
            g.SetOrigin(ox, oy);
            const QImage panned = Render();
            CLocatorMapWnd other(MapViewSettings{u"", u"", u"", u"", "", kPx, kPx});
            other.SetRegistry(&registry);
            placed(other.mapCtrl(), denominator);
            other.mapCtrl()->geometry().SetOrigin(ox, oy);
            EXPECT_EQ(panned, other.mapCtrl()->RenderFrame());
        }
    }
}

TEST_F(MapRender, SetPictureRejectsNothingToCut) {
    QImage src(40, 20, QImage::Format_RGB32);
    src.fill(Qt::black);
    struct Case {
        QImage image;
        QRect rect;
        bool set;
        QSize size;
    } cases[] = {
        {src, QRect(0, 0, 40, 20), true, QSize(40, 20)},
        {src, QRect(30, 10, 50, 50), true, QSize(10, 10)},  // clipped to the source
        {src, QRect(40, 0, 5, 5), false, QSize(0, 0)},          // left at the width
        {src, QRect(0, 20, 5, 5), false, QSize(0, 0)},
        {src, QRect(), false, QSize(0, 0)},
        {QImage(), QRect(0, 0, 5, 5), false, QSize(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.x() << "," << c.rect.y() << " " << c.rect.width());
        ctrl()->SetScaleDenominator(10);
        EXPECT_EQ(ctrl()->SetPicture(c.image, c.rect), c.set);
        EXPECT_EQ(ctrl()->picture().size(), c.size);
        EXPECT_FLOAT_EQ(ctrl()->geometry().zoom(), 1.0f);
    }
}

TEST(MapRenderFonts, CellHeights) {
    // The installed substitutes: character cell (ascent + descent) rounded to the cell asked
    // for, or at most one pixel short where the face's sizes skip it.
    for (auto [font, cell] : {std::pair{&CQmMapCtrl::LabelFont(), 8}, std::pair{&CQmMapCtrl::DeviceFont(), 12}}) {
        SCOPED_TRACE(cell);
        const QFontMetricsF m(*font);
        const long h = std::lround(m.ascent() + m.descent());
        EXPECT_LE(h, cell);
        EXPECT_GE(h, cell - 1);
        EXPECT_LE(QFontMetrics(*font).height(), cell + 1);
    }
    EXPECT_TRUE(QFontMetrics(CQmMapCtrl::DeviceFont()).inFont(QChar(0x6807)));  // 标
}

}  // namespace
}  // namespace ostrel
