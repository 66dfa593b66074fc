// The user-interface thread's refresh cost under heavy receive traffic: timer 1001's work
// (log view recount + raw lists recount) and the repaint of the visible rows, after 100,000
// received frames (one second at 100,000 frames per second) have been pushed.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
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
#include "ui/console_font.h"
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
        QApplication::setFont(ConsoleFont());  // as the console does: no font fallback per glyph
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

// A log view of the console's log pane size over a traffic queue of its own that holds
// `held` received frames, shown and laid out.
struct LogViewOver {
    LogViewOver(Console& c, std::int64_t held, bool follow) : queue(RecordQueue::kTrafficCapacity), view(nullptr) {
        for (std::int64_t i = 0; i < held; ++i) queue.Push(kKindReceivedFrame, 0, c.tof.data(), 38);
        view.resize(1230, 330);
        view.OnInitialUpdate();
        view.logModel()->setQueue(&queue);
        view.SetFollow(follow ? 1 : 0);
        view.show();
        view.RefreshLog();
        QApplication::processEvents();
    }
    RecordQueue queue;
    CLogListView view;
};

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
// number of records, 1,000 more arriving between refreshes; with the follow flag set and clear. Its
// cost must not grow with the rows held (300,000 written: the full ring of 262,144 rows).
void BM_RefreshLogRowsHeld(benchmark::State& state) {
    Console& c = TheConsole();
    const std::int64_t held = state.range(0);
    const bool follow = state.range(1) != 0;
    LogViewOver over(c, held, follow);
    RecordQueue& queue = over.queue;
    CLogListView& view = over.view;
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
BENCHMARK(BM_RefreshLogRowsHeld)->ArgsProduct({{0, 10000, 200000, 300000}, {1, 0}})->Iterations(50)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// Scrolling: one step of the scroll bar (alternately a row and a page, down then back up)
// and the repaint it causes, over 10 rows and over a full ring of 262,144 rows. Only the
// rows on screen are formatted, so both cost the same per step.
void BM_ScrollAndPaint(benchmark::State& state) {
    Console& c = TheConsole();
    const std::int64_t rows = state.range(0);
    LogViewOver over(c, rows, false);
    CLogListView& view = over.view;
    QScrollBar* bar = view.verticalScrollBar();
    const std::uint64_t formattedBefore = view.logModel()->cellsFormatted();
    int direction = 1;
    std::int64_t step = 0;
    for (auto _ : state) {
        const int delta = (step % 2 == 0) ? bar->singleStep() : bar->pageStep();
        if (bar->value() + delta > bar->maximum()) direction = -1;
        if (bar->value() - delta < bar->minimum()) direction = 1;
        bar->setValue(bar->value() + direction * delta);
        view.viewport()->repaint();
        ++step;
    }
    state.counters["rows"] = static_cast<double>(view.model()->rowCount());
    state.counters["cells_per_step"] = static_cast<double>(view.logModel()->cellsFormatted() - formattedBefore) /
                                       static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScrollAndPaint)->Arg(10)->Arg(1000)->Arg(262144)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace ostrel
