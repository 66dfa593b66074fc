// End to end from the window: the device operations group sends the three commands to a tag
// whose address is the simulator's listen mode on 127.0.0.1, which decodes them; what it
// received is exactly what the sent-bytes list shows.
#include <arpa/inet.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/core_env.h"
#include "ui/device_operations.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/track_dialog.h"

namespace ostrel {
namespace {

using testing::ChildProcess;
using testing::SplitLines;

const std::string kQmSim = OSTREL_BINARY_DIR "/tools/qm-sim/qm-sim";

std::uint16_t StartListener(ChildProcess& sim, int count) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = testing::FreeUdpPort();
        if (!sim.Start(kQmSim, {"listen", "--udp-listen", std::to_string(port), "--count", std::to_string(count),
                                "--timeout", "60"}))
            return 0;
        for (int i = 0; i < 100 && sim.err().find("listening") == std::string::npos &&
                        sim.err().find("cannot") == std::string::npos;
             ++i)
            sim.Pump(100);
        if (sim.err().find("listening") != std::string::npos) return port;
        sim.Wait(5000);
    }
    return 0;
}

std::string Hex(const std::uint8_t* b, int n) {
    std::string s;
    char buf[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string SentListHex(const CDataList& list) {
    std::vector<std::uint8_t> all;
    std::uint8_t line[CDataList::kLineWidth];
    for (std::uint32_t r = 0; r < list.lineCount(); ++r) {
        int n = list.Line(r, line);
        if (n > 0) all.insert(all.end(), line, line + n);
    }
    return Hex(all.data(), static_cast<int>(all.size()));
}

TEST(WindowCommandEndToEnd, SimulatorDecodesTheThreeOperations) {
    ChildProcess sim;
    const std::uint16_t port = StartListener(sim, 3);
    ASSERT_NE(port, 0) << sim.err();

    testing::CoreEnv env;
    env.AddAnchor(0x1A01, 1.5, 2, 3);
    QmTag* tag = env.AddTag(0x2B01);
    {
        std::lock_guard<std::mutex> g(env.registry.lock());
        tag->ipAddress = htonl(0x7F000001);
        tag->port = port;
        tag->z = 0.3;
    }
    QWidget panel;
    auto* group = new DeviceOperationsGroup(&panel);
    group->layoutControls(DialogUnits(panel.font()));
    group->fill(env.registry);
    group->setTransportKind(kTransportUdp);
    panel.show();
    ScopedMessageBoxHook yes([](const MessageBoxRequest&) { return kMessageBoxOk; });

    for (int op = 0; op < 3; ++op) {
        if (op == DeviceOperationsGroup::kTargetTrack) {
            // Answer the modal track dialog once it is up: one point, then OK.
            auto* timer = new QTimer;
            auto tries = std::make_shared<int>(0);
            QObject::connect(timer, &QTimer::timeout, [timer, tries] {
                auto* dlg = qobject_cast<CDlgSetTrack*>(QApplication::activeModalWidget());
                if (dlg == nullptr && ++*tries < 500) return;
                timer->stop();
                timer->deleteLater();
                if (dlg == nullptr) return;
                dlg->addPoint();
                dlg->cellEditor()->setText(QStringLiteral("250"));
                dlg->commitCell();
                dlg->accept();
            });
            timer->start(10);
        }
        group->operationCombo()->setCurrentIndex(op);
        group->deviceCombo()->setCurrentIndex(0);
        QTest::mouseClick(group->executeButton(), Qt::LeftButton);
        ASSERT_EQ(group->lastResult(), DeviceOperationsGroup::ExecuteResult::kDone) << op;
        ASSERT_TRUE(group->lastSend().sent()) << op;
    }

    const int st = sim.Wait(30000);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << sim.err();
    const std::vector<std::string> got = SplitLines(sim.out());
    ASSERT_EQ(got.size(), 3u) << sim.out();
    EXPECT_EQ(got[0].rfind("51 4D 43 0D ", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("\tAPOSRSP{seq: 0, h: 30, n: 1, ......}"), std::string::npos) << got[0];
    EXPECT_EQ(got[1].rfind("51 4D 72 28 01 2B 00 00 00 00 00 00", 0), 0u) << got[1];
    EXPECT_NE(got[2].find("\tSETTRACK{seq: 0, id: 2b01, num: 1, {x: 250, y: 0, z: 0, t: 0}}"), std::string::npos)
        << got[2];
    std::string received;
    for (const std::string& line : got) {
        if (!received.empty()) received += ' ';
        received += line.substr(0, line.find('\t'));
    }
    EXPECT_EQ(received, SentListHex(env.tx));
}

}  // namespace
}  // namespace ostrel
