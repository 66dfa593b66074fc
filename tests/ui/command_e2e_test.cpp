// End to end from the console window: a document and main frame built from a settings file,
// the settings panel's device operations send the three commands to a tag, and the
// simulator's listen mode decodes them; what it received is exactly what the panel's
// sent-bytes list holds. Once over UDP (the tag's tagip address at destport, which is the
// simulator on 127.0.0.1), once over the serial port the panel opens (a pseudo-terminal pair
// made by socat, the simulator on its other end).
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/document.h"
#include "app/paths.h"
#include "records/event_text.h"
#include "support/child_process.h"
#include "support/data_list_bytes.h"
#include "ui/device_operations.h"
#include "ui/main_frame.h"
#include "ui/message_box.h"
#include "ui/settings_panel.h"
#include "ui/track_dialog.h"
#include "ui/ui_test_support.h"

namespace ostrel {
namespace {

using testing::ChildProcess;
using testing::ListBytes;
using testing::SplitLines;

// OSTREL_BINARY_DIR has to be a string literal, because it is joined to the rest of the path at
// compile time. The simulator must be built there before these tests run.
const std::string kQmSim = OSTREL_BINARY_DIR "/tools/qm-sim/qm-sim";
const char kSocat[] = "/usr/bin/socat";

// Polls the simulator's error output for up to 100 rounds of Pump(100). A "cannot" message or the
// end of the process stops the wait early, and the final search then yields false because
// "listening" did not appear. Without this wait a command could go out before the receiver is
// bound.
bool WaitForListening(ChildProcess& sim) {
    for (int i = 0; i < 100 && sim.err().find("listening") == std::string::npos &&
                    sim.err().find("cannot") == std::string::npos && sim.running();
         ++i)
        sim.Pump(100);
    return sim.err().find("listening") != std::string::npos;
}

// Returns the port the simulator listens on, or 0 on failure. Another process can take the free
// port before the simulator binds it, so a failed bind is retried with a fresh port, up to five
// times. A program that cannot be started at all is not retried.
std::uint16_t StartUdpListener(ChildProcess& sim, int count) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = testing::FreeUdpPort();
        if (!sim.Start(kQmSim, {"listen", "--udp-listen", std::to_string(port), "--count", std::to_string(count),
                                "--timeout", "60"}))
            return 0;
        if (WaitForListening(sim)) return port;
        // The process of the failed attempt is waited for before the next round calls Start on the
        // same object.
        sim.Wait(5000);
    }
    return 0;
}

// stat follows symbolic links, so a link whose target does not exist yet counts as missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Upper-case pairs with one space between them and none at the ends, e.g. {0x51, 0x4D} gives "51
// 4D". This has to match the simulator's print format, since the two texts are compared as
// strings.
std::string Hex(const std::vector<std::uint8_t>& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

// Types one point into the track dialog once it is up, then presses OK.
void TypeOnePointWhenTheDialogOpens() {
    // On the heap, because this function returns before the dialog exists; the timer then fires
    // inside the dialog's own event loop. The counter is shared for the same reason.
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries] {
        auto* dlg = qobject_cast<CDlgSetTrack*>(QApplication::activeModalWidget());
        // Ticks without a dialog are counted: at 10 ms each, the 500th falls after about 5 seconds
        // and goes on to the clean-up below.
        if (dlg == nullptr && ++*tries < 500) return;
        // Stopped before anything is typed: qWaitFor below runs the event loop, and a further tick
        // would start the typing a second time. The deletion is deferred because this code runs
        // from the timer's own signal.
        timer->stop();
        timer->deleteLater();
        if (dlg == nullptr) return;
        // Each step waits until the dialog is ready for it: on a busy machine the dialog's
        // activation and the editor's moves may come later than the keys otherwise would.
        auto editorAt = [dlg](int column) {
            return QTest::qWaitFor([&] {
                return dlg->editColumn() == column && dlg->cellEditor()->isVisible() &&
                       dlg->cellEditor()->hasFocus();
            }, 10000);
        };
        const bool up = QTest::qWaitFor([&] { return dlg->isVisible() && dlg->isActiveWindow(); }, 10000);
        (void)up;  // typed on anyway: the result check below tells what went wrong
        QTest::mouseClick(dlg->addButton(), Qt::LeftButton);
        if (editorAt(CDlgSetTrack::kColumnX)) QTest::keyClicks(dlg->cellEditor(), "250");
        QTest::keyClick(dlg->cellEditor(), Qt::Key_Tab);
        if (editorAt(CDlgSetTrack::kColumnY)) QTest::keyClicks(dlg->cellEditor(), "40");
        QTest::keyClick(dlg->cellEditor(), Qt::Key_Tab);
        // Z is reached but gets no keys, so it stays 0 in the decoded track.
        editorAt(CDlgSetTrack::kColumnZ);
        QTest::mouseClick(dlg->okButton(), Qt::LeftButton);
    });
    timer->start(10);
}

// Runs once per transport. SetUp starts the receiving side first, because the settings need its
// UDP port and the panel needs its terminal to exist, and only then builds the document and frame.
class WindowCommandEndToEnd : public ::testing::TestWithParam<TransportKind> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        if (GetParam() == kTransportUdp) {
            destPort_ = StartUdpListener(sim_, 3);
            ASSERT_NE(destPort_, 0) << sim_.err();
        } else {
            // The skip returns from SetUp, so frame_ and doc_ stay null and the resets in TearDown
            // have nothing to do.
            if (::access(kSocat, X_OK) != 0) GTEST_SKIP() << "socat is not installed";
            consoleSide_ = dir_.path() + "/console-tty";
            tagSide_ = dir_.path() + "/tag-tty";
            ASSERT_TRUE(socat_.Start(kSocat, {"-d", "-d", "pty,raw,echo=0,link=" + consoleSide_,
                                              "pty,raw,echo=0,link=" + tagSide_}));
            // socat makes the two links some time after it starts, and the simulator cannot open
            // its end until they exist.
            for (int i = 0; i < 100 && !(Exists(consoleSide_) && Exists(tagSide_)); ++i) socat_.Pump(50);
            ASSERT_TRUE(Exists(consoleSide_) && Exists(tagSide_)) << socat_.err();
            ASSERT_TRUE(sim_.Start(kQmSim, {"listen", "--serial", tagSide_, "--count", "3", "--timeout", "60"}));
            ASSERT_TRUE(WaitForListening(sim_)) << sim_.err();
        }
        std::ostringstream ini;
        // The anchor's position ends up in the first command and the tag's name in the
        // confirmation question. On the serial run destport is written as 0.
        ini << "[transfer]\nuse=" << static_cast<int>(GetParam()) << "\ndestport=" << destPort_ << "\n"
            << "[anchorname]\n1A01=A1\n[anchorpos]\n1A01=1.5,2,3\n"
            << "[tagname]\n2B01=robot\n[tagheight]\n2B01=0.3\n[tagip]\n2B01=127.0.0.1\n";
        settings_ = std::make_unique<uitest::TempSettings>(ini.str());
        doc_ = std::make_unique<COstrelDoc>();
        frame_ = std::make_unique<CMainFrame>(*doc_, GetParam());
        doc_->OnNewDocument();
        frame_->InitialUpdate();
        frame_->resize(1400, 900);
        frame_->show();
    }
    void TearDown() override {
        // The frame was built on a reference to the document, so it has to go first.
        frame_.reset();
        doc_.reset();
    }

    testing::TempDir dir_;
    ChildProcess sim_;
    ChildProcess socat_;
    std::uint16_t destPort_ = 0;
    std::string consoleSide_;
    std::string tagSide_;
    std::unique_ptr<uitest::TempSettings> settings_;
    std::unique_ptr<COstrelDoc> doc_;
    std::unique_ptr<CMainFrame> frame_;
};

TEST_P(WindowCommandEndToEnd, SimulatorDecodesTheThreeOperations) {
    std::vector<MessageBoxRequest> questions;
    // Answers OK to the message boxes and keeps what they asked. A real modal box would hold up
    // the click that opened it.
    ScopedMessageBoxHook yes([&](const MessageBoxRequest& r) {
        questions.push_back(r);
        return kMessageBoxOk;
    });
    CFormSettings* panel = frame_->settingsPanel();
    ASSERT_NE(panel, nullptr);
    if (GetParam() == kTransportSerial) {
        panel->portCombo()->setEditText(QString::fromStdString(consoleSide_));
        QTest::mouseClick(panel->openButton(), Qt::LeftButton);
        ASSERT_TRUE(panel->opened());
    }
    DeviceOperationsGroup* ops = panel->deviceOperations();
    ASSERT_EQ(ops->deviceCombo()->count(), 1);

    for (int op = 0; op < 3; ++op) {
        // Armed before the click, which does not return until the modal dialog is closed.
        if (op == DeviceOperationsGroup::kTargetTrack) TypeOnePointWhenTheDialogOpens();
        ops->operationCombo()->setCurrentIndex(op);
        ops->deviceCombo()->setCurrentIndex(0);
        QTest::mouseClick(ops->executeButton(), Qt::LeftButton);
        ASSERT_EQ(ops->lastResult(), DeviceOperationsGroup::ExecuteResult::kDone) << op;
        ASSERT_TRUE(ops->lastSend().sent()) << op;
        if (GetParam() == kTransportSerial) {
            // One pending frame at a time: let the worker write it before the next.
            ASSERT_TRUE(sim_.WaitFor([&](const std::string& out) { return SplitLines(out).size() > static_cast<std::size_t>(op); },
                                     10000))
                << sim_.out() << sim_.err();
        }
    }
    // The last question belongs to operation 2. It shows the tag's configured name, while the
    // event texts below show its id in eight digits.
    EXPECT_EQ(questions.back().text, QStringLiteral("确实要对设备【robot】进行\"设置目标位置\"操作？"));

    // The simulator ends by itself after its third command. A negative status is ruled out before
    // the wait macros look at it.
    const int st = sim_.Wait(30000);
    ASSERT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << sim_.err();
    const std::vector<std::string> got = SplitLines(sim_.out());
    ASSERT_EQ(got.size(), 3u) << sim_.out();
    // Numbers are in centimetres, low byte first: height 0.3 is 30 (1E 00), x 1.5 is 150 (96 00),
    // y 2 is 200 (C8 00) and z 3 is 300 (2C 01). The last two bytes are the sum of those before
    // them, 0x02B3.
    EXPECT_EQ(got[0], "51 4D 43 0D 00 00 1E 00 01 01 1A 96 00 C8 00 2C 01 B3 02\tAPOSRSP{seq: 0, h: 30, n: 1, ......}");
    // rfind with position 0 tests for a prefix: the tag id 0x2B01 in eight bytes, low byte first.
    // The next check looks for 300 (2C 01) twice, the two run parameters.
    EXPECT_EQ(got[1].rfind("51 4D 72 28 01 2B 00 00 00 00 00 00", 0), 0u) << got[1];
    EXPECT_NE(got[1].find(" 01 00 00 00 2C 01 2C 01 "), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("\tSETTRACK{seq: 0, id: 2b01, num: 1, {x: 250, y: 40, z: 0, t: 0}}"), std::string::npos)
        << got[2];
    std::string received;
    for (const std::string& line : got) {
        if (!received.empty()) received += ' ';
        // The bytes stand before the tab and the decoded text after it. Joined with single spaces,
        // the lines have the layout that Hex gives.
        received += line.substr(0, line.find('\t'));
    }
    EXPECT_EQ(received, Hex(ListBytes(panel->sentData())));

    // Event 2 after each operation, in the document's event queue.
    std::vector<QString> texts;
    for (const EventPayload& e : uitest::EventsOf(doc_->eventQueue())) {
        // Events of other kinds may be in the queue as well and are passed over.
        if (e.code != kEventCommandSent) continue;
        char16_t buf[256];
        const int n = FormatEventText(e, buf, 256);
        texts.push_back(QString::fromUtf16(buf, n));
    }
    EXPECT_EQ(texts, (std::vector<QString>{QStringLiteral("$ 对设备【00002B01】进行\"告知基站位置\"操作。"),
                                           QStringLiteral("$ 对设备【00002B01】进行\"修改运行参数\"操作。"),
                                           QStringLiteral("$ 对设备【00002B01】进行\"设置目标位置\"操作。")}));
}

INSTANTIATE_TEST_SUITE_P(UdpAndSerial, WindowCommandEndToEnd, ::testing::Values(kTransportUdp, kTransportSerial),
                         [](const ::testing::TestParamInfo<TransportKind>& p) {
                             // Becomes the end of the test's name, where letters and digits are
                             // allowed and the two values need different names.
                             return std::string(p.param == kTransportUdp ? "Udp" : "Serial");
                         });

}  // namespace
}  // namespace ostrel
