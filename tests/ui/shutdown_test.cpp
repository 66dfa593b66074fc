// Closing the window while datagrams keep arriving: the transport stops before the lists,
// the registry and the queues go away (run under AddressSanitizer to see a late delivery).
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <atomic>
#include <thread>

#include "app/document.h"
#include "support/core_env.h"
#include "ui/log_list_view.h"
#include "ui/main_frame.h"
#include "ui/settings_panel.h"
#include "ui/ui_test_support.h"

namespace ostrel {
namespace {

using uitest::TempSettings;

TEST(ShutdownTest, ClosingWhileASenderFloodsTheUdpPort) {
    TempSettings settings("[transfer]\nuse=1\n[anchorname]\n100=A1\n[anchorpos]\n100=0,0,2.5\n[tagname]\n200=T1\n[savefile]\nenable=1\nmaxsize=1\n");
    for (int round = 0; round < 3; ++round) {
        auto doc = std::make_unique<COstrelDoc>();
        auto frame = std::make_unique<CMainFrame>(*doc, kTransportUdp);
        doc->OnNewDocument();
        frame->InitialUpdate();
        frame->resize(1200, 800);
        frame->show();
        CFormSettings* panel = frame->settingsPanel();
        // A port free a moment ago may be taken by another test's socket meanwhile: the open
        // fails (-8) and the operator, here the test, tries another one.
        int port = 0;
        for (int attempt = 0; attempt < 5 && !panel->opened(); ++attempt) {
            port = uitest::FreeUdpPort();
            panel->udpPortEdit()->setText(QString::number(port));
            panel->OpenTransport();
        }
        ASSERT_TRUE(panel->opened()) << "port " << port << ", events: " << [&] {
            std::string codes;
            for (const EventPayload& e : uitest::EventsOf(doc->eventQueue()))
                codes += std::to_string(e.code) + "(" + std::to_string(e.value[0]) + ") ";
            return codes;
        }();

        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::thread sender([&] {
            uitest::UdpSender out(port);
            const auto tof = testing::TofFrame(1, 0x200, 0x100, 250);
            const auto beat = testing::HeartbeatFrame(1, 0x100, 0);
            // Bounded: stops when told or after a fixed number of datagrams.
            for (std::uint64_t i = 0; i < 5'000'000 && !stop.load(std::memory_order_relaxed); ++i) {
                out.send(i % 2 ? tof : beat);
                sent.fetch_add(1, std::memory_order_relaxed);
            }
        });

        // Let traffic flow through the refreshes for a while.
        ASSERT_TRUE(QTest::qWaitFor([&] { return doc->trafficQueue().writeCount() > 1000; }, 20000));
        for (int i = 0; i < 3; ++i) {
            frame->OnTimer1001();
            frame->OnTimer1002();
            QApplication::processEvents();
        }
        EXPECT_GT(frame->logView()->model()->rowCount() + panel->receivedList()->model()->rowCount(), 0);

        // Close while the datagrams keep coming, then release in the frame's order.
        frame->close();
        EXPECT_FALSE(panel->transport().udp().listening());
        EXPECT_EQ(g_rxDataList.load(), nullptr);
        EXPECT_EQ(g_registry.load(), nullptr);
        EXPECT_EQ(g_logView.load(), nullptr);
        const std::uint64_t delivered = panel->transport().udp().datagrams();
        frame.reset();
        doc.reset();
        // Nothing is delivered any more, though the sender still runs.
        const std::uint64_t sentAtClose = sent.load();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sent.load() > sentAtClose + 1000 || stop.load(); }, 5000));
        stop = true;
        sender.join();
        EXPECT_GT(delivered, 0u);
    }
}

}  // namespace
}  // namespace ostrel
