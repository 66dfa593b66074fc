// The map pane: "viewer" settings, floor plan loading, context menu and wheel zoom.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "devices/registry.h"
#include "ui/map_ctrl.h"
#include "ui/map_window.h"
#include "ui_test_support.h"

namespace ostrel {
namespace {

// Screen pixels per centimetre on both axes. At zoom 1 a metre of world takes one screen
// centimetre, so 10 m is 378 px and one pixel covers 100 / 37.8, about 2.6 cm of world.
constexpr double kPx = 37.8;

// The arguments follow the order radius, points, rect, map, directory, so a test names the fields
// it needs and passes u"" for the ones before them. Empty text stands for a key that is not set.
MapViewSettings Settings(std::u16string radius = u"", std::u16string points = u"", std::u16string rect = u"",
                         std::u16string map = u"", std::string dir = "") {
    MapViewSettings s;
    s.pointsradius = std::move(radius);
    s.showpoints = std::move(points);
    s.maprect = std::move(rect);
    s.showmap = std::move(map);
    s.baseDirectory = std::move(dir);
    s.pxPerCmX = s.pxPerCmY = kPx;
    return s;
}

// A pane shown at 800 x 600 and painted once (its first layout).
std::unique_ptr<CLocatorMapWnd> Shown(const MapViewSettings& s, DeviceRegistry* registry = nullptr) {
    auto w = std::make_unique<CLocatorMapWnd>(s);
    // The shared empty registry is static because the window outlives this call and keeps using
    // the registry it was given.
    static DeviceRegistry empty;
    w->SetRegistry(registry != nullptr ? registry : &empty);
    w->resize(800, 600);
    w->show();
    // Runs the pending show and resize events, so the control has its full size before the frame
    // below is laid out.
    QApplication::processEvents();
    EXPECT_EQ(w->mapCtrl()->size(), QSize(800, 600));
    // The first rendered frame fixes the plot rectangle and applies the maprect centring. Tests
    // that read the geometry straight after Shown depend on it.
    w->mapCtrl()->RenderFrame();
    return w;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated name over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/ostrel-map-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // Removes the directory with everything the test saved in it, so images need no clean-up of
    // their own.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(MapWindowSettings, DefaultsWithoutViewerSection) {
    auto w = Shown(Settings());
    const MapGeometry& g = w->mapCtrl()->geometry();
    EXPECT_EQ(g.rulers(), 3);
    EXPECT_FLOAT_EQ(g.zoom(), 1.0f);
    EXPECT_EQ(g.gridStep(), 100);
    // The indexes and the values above are two views of the same state: index 3 of the scale table
    // gives zoom 1, and grid index 5 gives the 100 cm step.
    EXPECT_EQ(w->zoomIndex(), 3);
    EXPECT_EQ(w->gridIndex(), 5);
    EXPECT_EQ(w->pointRadius(), 2);
    EXPECT_EQ(w->markerRadius(), 10);
    EXPECT_EQ(w->historyLength(), 10u);
    EXPECT_EQ(g.originX(), 0);
    EXPECT_EQ(g.originY(), 0);
    EXPECT_TRUE(w->mapCtrl()->picture().isNull());
    // Border and both rulers: the plot starts at (22, 15).
    EXPECT_EQ(g.plot(), (MapRect{22, 15, 800, 600}));
    EXPECT_EQ(w->mapCtrl()->windowTitle(), QStringLiteral("QmGUI"));
}

// The two radii are parsed one after the other, and each falls back to its own default (2 and 10)
// when it is missing, unreadable or not positive. The marker is then never smaller than the point:
// "15" gives 15 and 15, "6,2" gives 6 and 6, and "-1,1" gives 2 and 2. Blanks before a number are
// skipped, but a blank before the comma ends the parse, so "3 , 4" leaves the marker at 10.
TEST(MapWindowSettings, PointsRadius) {
    struct Case {
        std::u16string text;
        int point, marker;
    } cases[] = {
        {u"", 2, 10},       {u"0,3", 2, 3},      {u"15", 15, 15},   {u"4,8", 4, 8},
        {u"-1,1", 2, 2},    {u"5,x", 5, 10},     {u"abc", 2, 10},   {u"3 , 4", 3, 10},
        {u" 3, 4", 3, 4},   {u"6,2", 6, 6},      {u"1,1", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(c.text).toStdString());
        CLocatorMapWnd w(Settings(c.text));
        EXPECT_EQ(w.pointRadius(), c.point);
        EXPECT_EQ(w.markerRadius(), c.marker);
    }
}

// Leading digits are enough ("25abc" gives 25) and leading blanks are skipped. Text without a
// number and values below 10, negative ones included, end up as 10, while 1000 passes unchanged.
TEST(MapWindowSettings, ShowPoints) {
    struct Case {
        std::u16string text;
        std::uint32_t history;
    } cases[] = {
        {u"", 10}, {u"5", 10}, {u"40", 40}, {u"x", 10}, {u"25abc", 25}, {u"-40", 10}, {u" 300", 300}, {u"1000", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(c.text).toStdString());
        CLocatorMapWnd w(Settings(u"", c.text));
        EXPECT_EQ(w.historyLength(), c.history);
    }
}

TEST(MapWindowSettings, MapRectCentresAtFirstLayout) {
    struct Case {
        std::u16string text;
        bool centred;
        // Centre of the rectangle in map pixels, truncated. "0,0,20,10" has its centre at (10 m, 5
        // m), which is (378, 189). "-2.5,1,2.5,3" has it at (0 m, 2 m), where 75.6 becomes 75.
        int mx, my;
    } cases[] = {
        {u"0,0,20,10", true, 378, 189},
        {u"0,0,20,10,junk", true, 378, 189},
        {u"-2.5,1,2.5,3", true, 0, 75},
        {u"0,0,0,0", true, 0, 0},
        {u"0,0,20", false, 0, 0},
        {u"a,0,20,10", false, 0, 0},
        {u"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(c.text).toStdString());
        auto w = Shown(Settings(u"", u"", c.text));
        const MapGeometry& g = w->mapCtrl()->geometry();
        if (c.centred) {
            // The origin is the map pixel at the plot's top left corner, so centring subtracts
            // half the plot from the wanted centre. Four zeros still count as a rectangle and
            // centre on (0, 0), whereas three numbers leave the origin untouched.
            EXPECT_EQ(g.originX(), c.mx - g.plot().width() / 2);
            EXPECT_EQ(g.originY(), c.my - g.plot().height() / 2);
        } else {
            EXPECT_EQ(g.originX(), 0);
            EXPECT_EQ(g.originY(), 0);
        }
    }
    // World (10 m, 5 m) at the centre of the plot.
    auto w = Shown(Settings(u"", u"", u"0,0,20,10"));
    // World points are in centimetres while maprect is in metres, hence 1000 and 500 for (10 m, 5
    // m). The tolerance is one screen pixel at zoom 1.
    const WorldPoint c = w->mapCtrl()->GetViewCenter();
    EXPECT_NEAR(c.x, 1000, 100 / kPx);
    EXPECT_NEAR(c.y, 500, 100 / kPx);
}

TEST(MapWindowSettings, FloorPlanCutOutAndPlacement) {
    TempDir dir;
    QImage plan(400, 200, QImage::Format_RGB32);
    plan.fill(Qt::white);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // image is saved.
        QPainter p(&plan);
        // Leaves a white margin of 10 px left and right and 5 px above and below. Cutting that
        // margin off turns 400 x 200 into the 380 x 190 expected further down.
        p.fillRect(10, 5, 380, 190, QColor(200, 220, 240));
        p.fillRect(100, 50, 30, 30, QColor(60, 60, 60));
    }
    ASSERT_TRUE(plan.save(QString::fromStdString(dir.path() + "/plan.png")));
    QImage white(50, 50, QImage::Format_RGB32);
    white.fill(Qt::white);
    ASSERT_TRUE(white.save(QString::fromStdString(dir.path() + "/white.png")));
    ASSERT_TRUE(plan.save(QString::fromStdString(dir.path() + "/plan.bmp")));

    struct Case {
        std::u16string rect, map;
        bool picture;
    } cases[] = {
        {u"0,0,20,10", u"plan.png", true},
        {u"0,0,20,10", u"plan.bmp", true},
        {u"0,0,0,0", u"plan.png", false},      // all zero: showmap not read
        {u"0,0,20", u"plan.png", false},       // fewer than four numbers
        {u"0,0,20,10", u"missing.png", false},
        {u"0,0,20,10", u"white.png", false},   // no content
        {u"0,0,20,10", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromStdU16String(c.rect + u" " + c.map).toStdString());
        auto w = Shown(Settings(u"", u"", c.rect, c.map, dir.path()));
        CQmMapCtrl* ctrl = w->mapCtrl();
        EXPECT_EQ(!ctrl->picture().isNull(), c.picture);
        // The placement checks below need a picture, so the refused cases end here.
        if (!c.picture) continue;
        EXPECT_EQ(ctrl->picture().size(), QSize(380, 190));
        const MapRect dest = ctrl->geometry().PictureDestination(380, 190);
        // The rectangle starts at world (0, 0), so the picture's top left corner must fall on that
        // point's screen position. Its size is 20 m and 10 m at 37.8 px each, 756 x 378, give or
        // take a pixel of rounding.
        const MapPoint o = ctrl->WorldToScreen(0, 0);
        EXPECT_EQ(dest.left, o.x);
        EXPECT_EQ(dest.top, o.y);
        EXPECT_NEAR(dest.width(), 20 * kPx, 1.0);
        EXPECT_NEAR(dest.height(), 10 * kPx, 1.0);
        // The dark square (picture pixels 90..119, 45..74 of the cut-out) lands where its
        // world position maps: cut-out pixel (100, 55) is world (100 / 19, 55 / 19) m.
        const QImage& img = ctrl->RenderFrame();
        // Cut-out pixel (105, 60) lies well inside the dark square, so rounding cannot move the
        // sample off it. The cut-out has 380 px for 20 m, that is 19 px per metre, and the factor
        // 100 turns metres into centimetres.
        const MapPoint sq = ctrl->WorldToScreen(105.0 / 19 * 100, 60.0 / 19 * 100);
        EXPECT_EQ(img.pixel(sq.x, sq.y), 0xFF3C3C3Cu);
        // 15.3 m and 8.3 m fall between lines of the 1 m grid. In the cut-out that is about pixel
        // (290, 157), far from the dark square.
        const MapPoint light = ctrl->WorldToScreen(1530, 830);  // off the grid lines
        EXPECT_EQ(img.pixel(light.x, light.y), qRgb(200, 220, 240));
    }
}

// Fills the caller's menu and returns its actions in display order. The menu is passed in, not
// created here, so that it stays alive while the caller looks at the pointers.
std::vector<QAction*> MenuOf(CLocatorMapWnd& w, QMenu& menu) {
    w.BuildContextMenu(menu);
    const QList<QAction*> list = menu.actions();
    return std::vector<QAction*>(list.begin(), list.end());
}

// Each action carries its number, 1 to 6, as data, and ApplyMenuItem takes the same number. The
// checks after the first block build on the state left by the previous ones, so their order
// matters.
TEST(MapWindowMenu, ItemsTextsAndGreying) {
    auto w = Shown(Settings());
    {
        QMenu menu;
        const auto items = MenuOf(*w, menu);
        ASSERT_EQ(items.size(), 6u);
        const char16_t* texts[6] = {u"原点居中", u"标签居中", u"视野靠近", u"视野远离", u"密集网格", u"稀疏网格"};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(items[i]->text(), QString::fromUtf16(texts[i]));
            EXPECT_TRUE(items[i]->isEnabled());
            EXPECT_EQ(items[i]->data().toInt(), i + 1);
        }
    }
    // Three times closer reaches denominator 10, then the item is greyed and does nothing.
    for (int i = 0; i < 3; ++i) w->ApplyMenuItem(3);
    EXPECT_EQ(w->zoomIndex(), 0);
    EXPECT_FLOAT_EQ(w->mapCtrl()->geometry().zoom(), 10.0f);
    {
        QMenu menu;
        const auto items = MenuOf(*w, menu);
        EXPECT_FALSE(items[2]->isEnabled());
        EXPECT_TRUE(items[3]->isEnabled());
    }
    // Applying the greyed item directly shows that the limit is kept by the command too, not just
    // by the greying.
    w->ApplyMenuItem(3);
    EXPECT_EQ(w->zoomIndex(), 0);
    // Nine steps lead from index 0 to index 9. The other three must leave it there, at zoom 0.02,
    // which is 100 / 5000.
    for (int i = 0; i < 12; ++i) w->ApplyMenuItem(4);
    EXPECT_EQ(w->zoomIndex(), 9);
    EXPECT_FLOAT_EQ(w->mapCtrl()->geometry().zoom(), 0.02f);
    {
        QMenu menu;
        const auto items = MenuOf(*w, menu);
        EXPECT_TRUE(items[2]->isEnabled());
        EXPECT_FALSE(items[3]->isEnabled());
    }
    // Grid: 100 cm at index 5; down to 2 cm, up to 1000 cm, greyed at each end.
    const int steps[10] = {2, 5, 10, 20, 50, 100, 150, 200, 500, 1000};
    // i is the grid index expected after each step. It runs from 4 down to 0, and the last two
    // rounds (-1 and -2) must stay at index 0, the 2 cm step.
    for (int i = 4; i >= -2; --i) {
        w->ApplyMenuItem(5);
        EXPECT_EQ(w->mapCtrl()->geometry().gridStep(), steps[std::max(i, 0)]);
    }
    {
        QMenu menu;
        const auto items = MenuOf(*w, menu);
        EXPECT_FALSE(items[4]->isEnabled());
        EXPECT_TRUE(items[5]->isEnabled());
    }
    // From index 0 nine steps reach 1000 cm, and the two extra ones change nothing.
    for (int i = 0; i < 11; ++i) w->ApplyMenuItem(6);
    EXPECT_EQ(w->mapCtrl()->geometry().gridStep(), 1000);
    QMenu menu;
    EXPECT_FALSE(MenuOf(*w, menu)[5]->isEnabled());
}

TEST(MapWindowMenu, ZoomKeepsTheViewCentre) {
    auto w = Shown(Settings(u"", u"", u"0,0,20,10"));
    CQmMapCtrl* ctrl = w->mapCtrl();
    // Starting at zoom index 3, the sequence goes in to 0, out through all the steps to 9 and back
    // to 8, so each step outwards and both ends of the table are covered.
    for (int item : {3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3}) {
        SCOPED_TRACE(testing::Message() << item << " from zoom index " << w->zoomIndex());
        // Taken afresh before each step, so rounding from earlier steps does not add up against
        // the tolerance.
        const WorldPoint before = ctrl->GetViewCenter();
        w->ApplyMenuItem(item);
        const WorldPoint c = ctrl->GetViewCenter();
        // The centring halves the plot in whole pixels and truncates to map units: the centre
        // stays within a screen pixel and a map unit of where it was.
        const double tol = (1.0 / ctrl->geometry().zoom() + 1.0) * 100 / kPx;
        // The tolerance grows as the view moves away: about 2.9 cm at zoom 10 and about 135 cm at
        // zoom 0.02, where one pixel spans more than a metre.
        EXPECT_NEAR(c.x, before.x, tol);
        EXPECT_NEAR(c.y, before.y, tol);
    }
}

TEST(MapWindowMenu, CentreOnOriginAndOnTheFirstOnlineTag) {
    DeviceRegistry registry;
    auto w = Shown(Settings(u"", u"", u"0,0,20,10"), &registry);
    CQmMapCtrl* ctrl = w->mapCtrl();
    const int ox = ctrl->geometry().originX(), oy = ctrl->geometry().originY();
    // No online tag: nothing happens.
    {
        // The block holds the registry's mutex just for the edits. std::mutex is not recursive, so
        // it must be released before calling anything that may lock it again.
        std::lock_guard<std::mutex> lock(registry.lock());
        QmTag* t = registry.LookupTag(0x10, true);
        t->x = 3;
        t->y = 3;
    }
    w->ApplyMenuItem(2);
    EXPECT_EQ(ctrl->geometry().originX(), ox);
    EXPECT_EQ(ctrl->geometry().originY(), oy);
    {
        std::lock_guard<std::mutex> lock(registry.lock());
        // The anchor is online as well but must not be picked, since the command looks for tags.
        // Tag 0x10 from the first block is still offline and has to be skipped.
        registry.LookupAnchor(0x1, true)->online = 1;
        QmTag* t = registry.LookupTag(0x11, true);
        t->x = 12.5;
        t->y = 7.5;
        t->online = 1;
        // A second online tag at another place. Centring on it instead of on 0x11 would miss the
        // expected (1250, 750) by more than 11 m in x.
        QmTag* later = registry.LookupTag(0x12, true);
        later->x = 1;
        later->online = 1;
    }
    w->ApplyMenuItem(2);
    const WorldPoint c = ctrl->GetViewCenter();
    EXPECT_NEAR(c.x, 1250, 100 / kPx * 2);
    EXPECT_NEAR(c.y, 750, 100 / kPx * 2);
    w->ApplyMenuItem(1);
    // With world (0, 0) in the middle of the plot, the origin is minus half the plot on each axis.
    // No division by the zoom is needed here because the zoom is still 1.
    EXPECT_EQ(ctrl->geometry().originX(), -(ctrl->geometry().plot().width() / 2));
    EXPECT_EQ(ctrl->geometry().originY(), -(ctrl->geometry().plot().height() / 2));
    // The window holds a pointer to the registry, so it is destroyed before the registry is torn
    // down.
    w.reset();
    registry.Teardown();
}

// A wheel delta of 120 is one step through the scale table, and positive means closer. The cases
// run on from one another, starting at index 3: 240 from index 1 stops at 0, -360 goes from 1 to
// 4, and -1200 stops at 9.
TEST(MapWindowWheel, ZoomKeepsTheWorldPointUnderThePointer) {
    auto w = Shown(Settings(u"", u"", u"0,0,20,10"));
    CQmMapCtrl* ctrl = w->mapCtrl();
    struct Case {
        QPoint pos;
        int delta;
        int zoomIndex;
    } cases[] = {
        {{500, 300}, 120, 2}, {{500, 300}, 120, 1}, {{100, 400}, 240, 0}, {{100, 400}, 120, 0},
        {{700, 50}, -120, 1}, {{300, 500}, -360, 4}, {{300, 500}, -1200, 9}, {{300, 500}, -120, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos.x() << "," << c.pos.y() << " " << c.delta);
        // Read before the event, because the wheel changes the zoom and the origin that this
        // conversion uses.
        const WorldPoint before = ctrl->geometry().ScreenToWorld(c.pos.x(), c.pos.y());
        QWheelEvent ev(QPointF(c.pos), QPointF(ctrl->mapToGlobal(c.pos)), QPoint(), QPoint(0, c.delta), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(ctrl, &ev);
        EXPECT_EQ(w->zoomIndex(), c.zoomIndex);
        EXPECT_FLOAT_EQ(ctrl->geometry().zoom(), 100.0f / CLocatorMapWnd::kScaleTable[c.zoomIndex]);
        const MapPoint p = ctrl->WorldToScreen(before.x, before.y);
        // The origin is a whole number of map units, and one unit covers as many pixels as the
        // zoom value. At zoom 10 the point may therefore move by up to 10 px, plus one for
        // rounding.
        const double tol = 1.0 + ctrl->geometry().zoom();
        EXPECT_NEAR(p.x, c.pos.x(), tol);
        EXPECT_NEAR(p.y, c.pos.y(), tol);
    }
}

// Answers the popup menu that opens next: chooses the item with the given text, or
// dismisses the menu when the text is empty. Reports whether that item was enabled.
void AnswerNextMenu(const QString& text, bool* enabled) {
    // The popup blocks its caller in an event loop of its own, so the answer is queued first and
    // runs inside that loop. The text is copied because this function returns before then. The
    // bool behind the pointer must live until the menu has closed.
    QTimer::singleShot(0, [text, enabled] {
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) {
            ADD_FAILURE() << "no popup menu";
            return;
        }
        if (text.isEmpty()) {
            // Escape leaves the caller's enabled flag untouched, so a dismissed menu reports the
            // value it was set to beforehand.
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(menu, &esc);
            return;
        }
        for (QAction* a : menu->actions()) {
            if (a->text() != text) continue;
            *enabled = a->isEnabled();
            // Return acts on the active action, so the wanted one is made active first.
            menu->setActiveAction(a);
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(menu, &enter);
            if (menu->isVisible()) menu->close();  // a greyed item cannot be chosen
            return;
        }
        ADD_FAILURE() << "no item " << text.toStdString();
        menu->close();
    });
}

// A chosen item is answered with 0, a dismissed menu or a greyed item with -1. The cases share one
// window: the zoom index goes from 3 to 2, 1 and 0, stays there for the greyed item and then
// returns to 1.
TEST(MapWindowMenu, PopupAtTheRightPressChoosesOrIsDismissed) {
    auto w = Shown(Settings(u"", u"", u"0,0,20,10"));
    CQmMapCtrl* ctrl = w->mapCtrl();
    struct Case {
        const char16_t* item;  // empty: dismissed
        int result;
        bool enabled;
        int zoomIndex, gridIndex;
    } cases[] = {
        {u"视野靠近", 0, true, 2, 5},  {u"", -1, false, 2, 5},       {u"视野靠近", 0, true, 1, 5},
        {u"视野靠近", 0, true, 0, 5},  {u"视野靠近", -1, false, 0, 5}, {u"视野远离", 0, true, 1, 5},
        {u"稀疏网格", 0, true, 1, 6},  {u"密集网格", 0, true, 1, 5},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.item);
        SCOPED_TRACE(text.isEmpty() ? std::string("dismissed") : text.toStdString());
        bool enabled = false;
        // Must come before OnMapNotify, which does not return until the menu is closed.
        AnswerNextMenu(text, &enabled);
        MapNotifyPos pos{400, 300};
        EXPECT_EQ(w->OnMapNotify(ctrl, MAP_NOTIFY_CONTEXT, &pos), c.result);
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(w->zoomIndex(), c.zoomIndex);
        EXPECT_EQ(w->gridIndex(), c.gridIndex);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
    // The control's right press reaches the same menu, on a ruler strip too.
    bool enabled = false;
    AnswerNextMenu(QString::fromUtf16(u"原点居中"), &enabled);
    // y = 5 lies above the plot, which starts at y = 15, so this press hits the top ruler.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 5), QPointF(ctrl->mapToGlobal(QPoint(100, 5))),
                      Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(ctrl, &press);
    EXPECT_TRUE(enabled);
    const MapGeometry& g = ctrl->geometry();
    EXPECT_FLOAT_EQ(g.zoom(), 5.0f);
    // The zoom index is still 1 here. The origin counts unzoomed map units, so the half plot is
    // divided by the zoom of 5 and then truncated, in the same order as the expected value is
    // built.
    EXPECT_EQ(g.originX(), -static_cast<int>(static_cast<float>(g.plot().width() / 2) / g.zoom()));
    EXPECT_EQ(g.originY(), -static_cast<int>(static_cast<float>(g.plot().height() / 2) / g.zoom()));
    // Other notifications and a null argument are answered with -1.
    MapNotifyPos pos{1, 1};
    EXPECT_EQ(w->OnMapNotify(ctrl, MAP_NOTIFY_PRESS, &pos), -1);
    EXPECT_EQ(w->OnMapNotify(ctrl, MAP_NOTIFY_DRAG, &pos), -1);
    EXPECT_EQ(w->OnMapNotify(ctrl, MAP_NOTIFY_HOVER, &pos), -1);
    EXPECT_EQ(w->OnMapNotify(ctrl, MAP_NOTIFY_CONTEXT, nullptr), -1);
    EXPECT_EQ(w->OnMapNotify(ctrl, MAP_NOTIFY_DRAW, nullptr), -1);
}

TEST(MapWindowSettings, ReadFromTheViewerSectionWithThePlanBesideTheSettingsFile) {
    uitest::TempSettings settings(
        "[viewer]\r\npointsradius=3,7\r\nshowpoints=50\r\nmaprect=0,0,20,10\r\nshowmap=plans/plan.png\r\n");
    // The showmap path is relative to the directory of the settings file, so the plan goes into a
    // subdirectory there.
    std::filesystem::create_directory(settings.dir() + "/plans");
    QImage plan(400, 200, QImage::Format_RGB32);
    plan.fill(Qt::white);
    // The temporary painter ends with this statement, so the image is complete and no longer being
    // painted when it is saved.
    QPainter(&plan).fillRect(10, 5, 380, 190, QColor(90, 90, 90));
    ASSERT_TRUE(plan.save(QString::fromStdString(settings.dir() + "/plans/plan.png")));
    const MapViewSettings read = MapViewSettings::FromSettingsFile();
    EXPECT_EQ(read.baseDirectory, settings.dir());
    // Built without arguments, so the window fetches the section itself. It is never shown: the
    // settings and the cut-out plan must be in place after construction alone.
    CLocatorMapWnd w;
    EXPECT_EQ(w.pointRadius(), 3);
    EXPECT_EQ(w.markerRadius(), 7);
    EXPECT_EQ(w.historyLength(), 50u);
    EXPECT_EQ(w.mapCtrl()->picture().size(), QSize(380, 190));
}

// Records the notifications of a bare control and answers PRESS and DRAG as told.
class RecordingSink : public MapNotifySink {
public:
    int OnMapNotify(CQmMapCtrl*, int code, void* arg) override {
        // DRAW is answered before arg is read as a position, and it is not recorded, so repaints
        // do not disturb the expected list of mouse notifications.
        if (code == MAP_NOTIFY_DRAW) return 1;
        const MapNotifyPos* p = static_cast<const MapNotifyPos*>(arg);
        codes.push_back(code);
        last = QPoint(p->x, p->y);
        // A positive answer to PRESS or DRAG claims the gesture for the sink, while -1 leaves it
        // to the control.
        return (code == MAP_NOTIFY_PRESS || code == MAP_NOTIFY_DRAG) ? answer : -1;
    }
    std::vector<int> codes;
    QPoint last;
    int answer = -1;
};

void Mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
    // button is the one that changed and held the set still down after the event. Moves therefore
    // pass NoButton with the left button held, and a release passes an empty set.
    QMouseEvent ev(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

TEST(MapCtrlEvents, PanEndsWhenThePointerLeavesAndDoesNotResume) {
    CQmMapCtrl ctrl(nullptr, kPx, kPx);
    RecordingSink sink;
    ctrl.SetNotifySink(&sink);
    ctrl.SetRulers(3);
    ctrl.resize(640, 480);
    // Lays out the plot, without which the control could not tell plot from ruler at the first
    // press.
    ctrl.RenderFrame();
    Mouse(&ctrl, QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(sink.codes, std::vector<int>{MAP_NOTIFY_PRESS});
    EXPECT_EQ(sink.last, QPoint(300, 300));
    EXPECT_EQ(ctrl.cursor().shape(), Qt::SizeAllCursor);
    Mouse(&ctrl, QEvent::MouseMove, {280, 290}, Qt::NoButton, Qt::LeftButton);
    // The map follows the pointer, so the origin moves the other way: 300 - 280 = 20 and 300 - 290
    // = 10.
    EXPECT_EQ(ctrl.geometry().originX(), 20);
    EXPECT_EQ(ctrl.geometry().originY(), 10);
    // Outside with the button held: the pan ends; back inside it does not resume.
    Mouse(&ctrl, QEvent::MouseMove, {-5, 290}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(ctrl.geometry().pressMode(), MapPressMode::Idle);
    Mouse(&ctrl, QEvent::MouseMove, {200, 290}, Qt::NoButton, Qt::LeftButton);
    // A resumed pan would have moved the origin by now. The move is reported as a hover although
    // the button is still held.
    EXPECT_EQ(ctrl.geometry().originX(), 20);
    EXPECT_EQ(sink.codes.back(), MAP_NOTIFY_HOVER);
    Mouse(&ctrl, QEvent::MouseButtonRelease, {200, 290}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(ctrl.cursor().shape(), Qt::PointingHandCursor);
    // Right press on a ruler strip still asks for the context menu.
    sink.codes.clear();
    Mouse(&ctrl, QEvent::MouseButtonPress, {100, 5}, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(sink.codes, std::vector<int>{MAP_NOTIFY_CONTEXT});
    EXPECT_EQ(sink.last, QPoint(100, 5));
    // Left press on the ruler: no notification, arrow cursor over the ruler.
    sink.codes.clear();
    Mouse(&ctrl, QEvent::MouseButtonPress, {100, 5}, Qt::LeftButton, Qt::LeftButton);
    Mouse(&ctrl, QEvent::MouseMove, {90, 5}, Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(sink.codes.empty());
    EXPECT_EQ(ctrl.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(ctrl.geometry().originX(), 20);
    Mouse(&ctrl, QEvent::MouseButtonRelease, {90, 5}, Qt::LeftButton, Qt::NoButton);
}

TEST(MapCtrlEvents, ParentOwnedDrag) {
    CQmMapCtrl ctrl(nullptr, kPx, kPx);
    RecordingSink sink;
    // The sink accepts the press, so the control reports the drag and the release to it and leaves
    // its own origin at 0.
    sink.answer = 1;
    ctrl.SetNotifySink(&sink);
    ctrl.SetRulers(3);
    ctrl.resize(640, 480);
    ctrl.RenderFrame();
    Mouse(&ctrl, QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton, Qt::LeftButton);
    Mouse(&ctrl, QEvent::MouseMove, {250, 250}, Qt::NoButton, Qt::LeftButton);
    Mouse(&ctrl, QEvent::MouseButtonRelease, {250, 250}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(sink.codes, (std::vector<int>{MAP_NOTIFY_PRESS, MAP_NOTIFY_DRAG, MAP_NOTIFY_RELEASE}));
    EXPECT_EQ(sink.last, QPoint(250, 250));
    EXPECT_EQ(ctrl.geometry().originX(), 0);
    // Without a sink a press on the plot pans.
    ctrl.SetNotifySink(nullptr);
    Mouse(&ctrl, QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton, Qt::LeftButton);
    Mouse(&ctrl, QEvent::MouseMove, {310, 300}, Qt::NoButton, Qt::LeftButton);
    // 300 - 310 = -10, the same rule as for a pan that a sink has declined.
    EXPECT_EQ(ctrl.geometry().originX(), -10);
}

}  // namespace
}  // namespace ostrel
