// One full paint of the map at 1920 x 1080 with a floor plan, rulers and grid:
//  - the full load: 30 anchors and 50 online tags with 1000 track points each;
//  - the demo's traffic: 4 anchors and 10 tags with 300 points each over a 20 m x 10 m plan.
// Reports the paint time, how long the registry lock was held inside it, and the longest hold
// of one tag's ring lock.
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

struct SceneSize {
    int anchors, tags, points;
    double width, height;  // metres covered by the plan
};

struct Scene {
    DeviceRegistry registry;
    std::unique_ptr<CLocatorMapWnd> wnd;
    std::string dir;

    explicit Scene(const SceneSize& size) {
        char tmpl[] = "/tmp/ostrel-map-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // A hall plan at 40 pixels per metre with walls, rooms and shelves.
        const int pw = static_cast<int>(size.width * 40), ph = static_cast<int>(size.height * 40);
        QImage plan(pw, ph, QImage::Format_RGB32);
        plan.fill(QColor(244, 241, 234));
        {
            QPainter p(&plan);
            p.setPen(QPen(QColor(83, 91, 104), 8));
            p.drawRect(4, 4, pw - 8, ph - 8);
            p.setPen(QPen(QColor(122, 132, 148), 4));
            for (int x = 200; x < pw; x += 250) p.drawLine(x, 0, x, ph / 3);
            p.setBrush(QColor(220, 207, 182));
            for (int i = 0; i < 40; ++i) p.drawRect(60 + (i % 10) * pw / 11, ph / 2 + (i / 10) * ph / 9, pw / 17, ph / 19);
        }
        plan.save(QString::fromStdString(dir + "/plan.png"));

        MapViewSettings s;
        s.pointsradius = u"2,5";
        s.showpoints = QString::number(size.points).toStdU16String();
        s.maprect = QString::fromLatin1("0,0,%1,%2").arg(size.width).arg(size.height).toStdU16String();
        s.showmap = u"plan.png";
        s.baseDirectory = dir;
        s.pxPerCmX = s.pxPerCmY = PixelsPerCmFromDpi(96);
        wnd = std::make_unique<CLocatorMapWnd>(s);
        wnd->SetRegistry(&registry);
        wnd->SetClockForTest(&BenchClock);
        wnd->mapCtrl()->resize(1920, 1080);

        std::lock_guard<std::mutex> lock(registry.lock());
        const int columns = size.anchors >= 6 ? 6 : 2;
        for (int i = 0; i < size.anchors; ++i) {
            QmAnchor* a = registry.LookupAnchor(0x1A00 + i, true);
            a->x = (i % columns) * size.width / (columns - 1);
            a->y = (i / columns) * size.height / std::max(1, (size.anchors - 1) / columns);
            a->online = i % 5 != 0;
        }
        for (int t = 0; t < size.tags; ++t) {
            QmTag* tag = registry.LookupTag(0x2B00 + t, true);
            tag->online = 1;
            tag->trackColour = 0x00204080u + static_cast<std::uint32_t>(t) * 0x030507u;
            const double cx = size.width * (0.1 + 0.8 * (t % 10) / 9.0);
            const double cy = size.height * (0.15 + 0.7 * (t / 10) / std::max(1.0, (size.tags - 1) / 10.0));
            // 20% more records than shown: a loop around the tag's home, 100 ms apart.
            const int records = size.points + size.points / 5;
            for (int k = 0; k < records; ++k) {
                PositionEntry e{};
                e.sequence = static_cast<std::uint16_t>(k);
                e.stamp = g_now - static_cast<std::uint32_t>((records - k) * 100);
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

constexpr SceneSize kScenes[2] = {{30, 50, 1000, 50, 28}, {4, 10, 300, 20, 10}};

// range(0): 0 = the same view on every paint (the timer's repaint), 1 = the view panned by one
// pixel before every paint (dragging). range(1): the scene, 0 = full load, 1 = demo traffic.
void BM_MapFullPaint(benchmark::State& state) {
    App();
    Scene scene(kScenes[state.range(1)]);
    CQmMapCtrl* ctrl = scene.wnd->mapCtrl();
    ctrl->RenderFrame();  // first layout and centring
    const bool pan = state.range(0) != 0;
    const auto lockStart = scene.wnd->totalLockHold();
    int shift = 0;
    std::int64_t maxLockNs = 0, maxRingNs = 0;
    for (auto _ : state) {
        if (pan) {
            MapGeometry& g = ctrl->geometry();
            shift = (shift + 1) % 40;
            g.SetOrigin(g.originX() + (shift < 20 ? 1 : -1), g.originY());
        }
        const QImage& img = ctrl->RenderFrame();
        benchmark::DoNotOptimize(img.constBits());
        maxLockNs = std::max<std::int64_t>(maxLockNs, scene.wnd->lastLockHold().count());
        maxRingNs = std::max<std::int64_t>(maxRingNs, scene.wnd->lastRingHoldMax().count());
    }
    const double lockNs = static_cast<double>((scene.wnd->totalLockHold() - lockStart).count());
    state.counters["lock_us"] = benchmark::Counter(lockNs / 1000.0 / static_cast<double>(state.iterations()));
    state.counters["lock_max_us"] = benchmark::Counter(maxLockNs / 1000.0);
    state.counters["ring_max_us"] = benchmark::Counter(maxRingNs / 1000.0);
    state.SetLabel(std::string(state.range(1) == 0 ? "30 anchors, 50 tags x 1000" : "demo: 4 anchors, 10 tags x 300") +
                   (pan ? ", panning" : ", steady view"));
}
BENCHMARK(BM_MapFullPaint)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
