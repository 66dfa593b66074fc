// The user-interface thread's refresh cost under heavy receive traffic: timer 1001's work
// (log view recount + raw lists recount) and the repaint of the visible rows, after 100,000
// received frames (one second at 100,000 frames per second) have been pushed.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "app/clock.h"
#include "app/document.h"
#include "app/paths.h"
#include "protocol/wire.h"
#include "ui/log_list_view.h"
#include "ui/main_frame.h"
#include "ui/settings_panel.h"

namespace ostrel {
namespace {

// One window for all benchmarks, on the offscreen platform.
struct Console {
    Console() {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui_refresh_bench";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/ostrel.ini") << "[transfer]\nuse=1\n";
        SetSettingsFilePath(dir + "/ostrel.ini");
        ClockMs();
        doc = std::make_unique<COstrelDoc>();
        frame = std::make_unique<CMainFrame>(*doc, kTransportUdp);
        frame->InitialUpdate();
        frame->resize(1600, 900);
        frame->show();
        QApplication::processEvents();
        std::system(("rm -rf '" + dir + "'").c_str());  // read at start-up only
        frame->OnPaneSetting(1, kLogShowTraffic);
        frame->OnPaneSetting(2, 1);
        // A TOF frame as the anchors send it (38 bytes).
        tof.assign(38, 0);
        for (int i = 4; i < 36; ++i) tof[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
        FinishFrame(tof.data(), kTypeTof, 32);
    }

    // What 100,000 received frames leave behind: 100,000 records and their bytes.
    void Receive(int frames) {
        RecordQueue& q = doc->trafficQueue();
        CDataList& rx = frame->settingsPanel()->receivedData();
        for (int i = 0; i < frames; ++i) {
            q.Push(kKindReceivedFrame, static_cast<std::uint32_t>(i), tof.data(), static_cast<int>(tof.size()));
            rx.PushBytes(tof.data(), static_cast<int>(tof.size()));
        }
    }
    // Timer 1001 and the repaint it asks for, done at once.
    void RefreshAndPaint() {
        frame->OnTimer1001();
        frame->logView()->viewport()->repaint();
        frame->settingsPanel()->receivedList()->viewport()->repaint();
        frame->settingsPanel()->sentList()->viewport()->repaint();
    }

    std::unique_ptr<QApplication> app;
    std::string dir;
    std::unique_ptr<COstrelDoc> doc;
    std::unique_ptr<CMainFrame> frame;
    std::vector<std::uint8_t> tof;
};

// Kept to the end of the process: widgets must not be destroyed by static destruction,
// after Qt's own teardown.
Console& TheConsole() {
    static Console* c = new Console;
    return *c;
}

// One second of traffic at 100,000 frames/s, then one refresh with its repaint. The time
// per iteration is the UI thread's refresh cost per second of such traffic: 20 ms would be
// 2% of one core.
void BM_RefreshPerSecondAt100kFrames(benchmark::State& state) {
    Console& c = TheConsole();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        c.Receive(100000);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        c.RefreshAndPaint();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["rows"] = c.frame->logView()->model()->rowCount();
    // Refresh time per second of traffic, in percent of one core.
    state.counters["pct_of_core"] = 100.0 * seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RefreshPerSecondAt100kFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// RefreshLog (with the repaint of the visible rows) over a queue already holding a given
// number of records, 1,000 more arriving between refreshes; the follow flag is set. Its
// cost must not grow with the rows held (300,000 written: the full ring of 262,144 rows).
void BM_RefreshLogRowsHeld(benchmark::State& state) {
    Console& c = TheConsole();
    const std::int64_t held = state.range(0);
    RecordQueue queue(RecordQueue::kTrafficCapacity);
    for (std::int64_t i = 0; i < held; ++i) queue.Push(kKindReceivedFrame, 0, c.tof.data(), 38);
    CLogListView view(nullptr);
    view.resize(1230, 330);
    view.OnInitialUpdate();
    view.logModel()->setQueue(&queue);
    view.SetFollow(1);
    view.show();
    view.RefreshLog();
    QApplication::processEvents();
    double refresh = 0, paint = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) queue.Push(kKindReceivedFrame, 0, c.tof.data(), 38);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        view.RefreshLog();
        const auto t1 = std::chrono::steady_clock::now();
        view.viewport()->repaint();
        const auto t2 = std::chrono::steady_clock::now();
        refresh += std::chrono::duration<double, std::micro>(t1 - t0).count();
        paint += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    state.counters["rows"] = view.model()->rowCount();
    state.counters["refresh_us"] = refresh / static_cast<double>(state.iterations());
    state.counters["paint_us"] = paint / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RefreshLogRowsHeld)->Arg(0)->Arg(10000)->Arg(200000)->Arg(300000)->Iterations(50)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
