// One full paint of the map at 1920 x 1080: floor plan, rulers, grid, 30 anchors and 50 online
// tags with 1000 track points each. Reports the paint time and how long the registry lock was
// held inside it.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "devices/registry.h"
#include "ui/map_ctrl.h"
#include "ui/map_window.h"

namespace {

using namespace ostrel;

std::uint32_t g_now = 10000000;
std::uint32_t BenchClock() { return g_now; }

QApplication& App() {
    static int argc = 1;
    static char name[] = "ui_map_bench";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication app(argc, argv);
    return app;
}

struct Scene {
    DeviceRegistry registry;
    std::unique_ptr<CLocatorMapWnd> wnd;
    std::string dir;

    Scene() {
        char tmpl[] = "/tmp/ostrel-map-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // A 50 m x 28 m hall plan that fills the view at zoom 1.
        QImage plan(2000, 1120, QImage::Format_RGB32);
        plan.fill(QColor(244, 241, 234));
        {
            QPainter p(&plan);
            p.setPen(QPen(QColor(83, 91, 104), 8));
            p.drawRect(4, 4, 1992, 1112);
            p.setPen(QPen(QColor(122, 132, 148), 4));
            for (int x = 200; x < 2000; x += 250) p.drawLine(x, 0, x, 400);
            p.setBrush(QColor(220, 207, 182));
            for (int i = 0; i < 40; ++i) p.drawRect(60 + (i % 10) * 190, 600 + (i / 10) * 120, 120, 60);
        }
        plan.save(QString::fromStdString(dir + "/plan.png"));

        MapViewSettings s;
        s.pointsradius = u"2,5";
        s.showpoints = u"1000";
        s.maprect = u"0,0,50,28";
        s.showmap = u"plan.png";
        s.baseDirectory = dir;
        s.pxPerCmX = s.pxPerCmY = PixelsPerCmFromDpi(96);
        wnd = std::make_unique<CLocatorMapWnd>(s);
        wnd->SetRegistry(&registry);
        wnd->SetClockForTest(&BenchClock);
        wnd->mapCtrl()->resize(1920, 1080);

        std::lock_guard<std::mutex> lock(registry.lock());
        for (int i = 0; i < 30; ++i) {
            QmAnchor* a = registry.LookupAnchor(0x1A00 + i, true);
            a->x = 1 + (i % 6) * 9.5;
            a->y = 1 + (i / 6) * 6.5;
            a->online = i % 5 != 0;
        }
        for (int t = 0; t < 50; ++t) {
            QmTag* tag = registry.LookupTag(0x2B00 + t, true);
            tag->online = 1;
            tag->trackColour = 0x00204080u + static_cast<std::uint32_t>(t) * 0x030507u;
            const double cx = 5 + (t % 10) * 4.5, cy = 4 + (t / 10) * 5.0;
            // 1200 records, the last 1000 of them shown: a loop around the tag's home.
            for (int k = 0; k < 1200; ++k) {
                PositionEntry e{};
                e.sequence = static_cast<std::uint16_t>(k);
                e.stamp = g_now - static_cast<std::uint32_t>((1200 - k) * 100);
                e.x = cx + 2.0 * std::cos(k * 0.01 + t);
                e.y = cy + 1.5 * std::sin(k * 0.013 + t);
                tag->positions.Append(e);
            }
        }
    }
    ~Scene() {
        wnd.reset();
        registry.Teardown();
        std::filesystem::remove_all(dir);
    }
};

// range(0): 0 = the same view on every paint (the timer's repaint), 1 = the view panned by one
// pixel before every paint (dragging: the visible part of the plan is stretched again).
void BM_MapFullPaint(benchmark::State& state) {
    App();
    Scene scene;
    CQmMapCtrl* ctrl = scene.wnd->mapCtrl();
    ctrl->RenderFrame();  // first layout and centring
    const bool pan = state.range(0) != 0;
    const auto lockStart = scene.wnd->totalLockHold();
    int shift = 0;
    std::int64_t maxLockNs = 0;
    for (auto _ : state) {
        if (pan) {
            MapGeometry& g = ctrl->geometry();
            shift = (shift + 1) % 40;
            g.SetOrigin(g.originX() + (shift < 20 ? 1 : -1), g.originY());
        }
        const QImage& img = ctrl->RenderFrame();
        benchmark::DoNotOptimize(img.constBits());
        maxLockNs = std::max<std::int64_t>(maxLockNs, scene.wnd->lastLockHold().count());
    }
    const double lockNs = static_cast<double>((scene.wnd->totalLockHold() - lockStart).count());
    state.counters["lock_us"] = benchmark::Counter(lockNs / 1000.0 / static_cast<double>(state.iterations()));
    state.counters["lock_max_us"] = benchmark::Counter(maxLockNs / 1000.0);
    state.SetLabel(pan ? "panning" : "steady view");
}
BENCHMARK(BM_MapFullPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
