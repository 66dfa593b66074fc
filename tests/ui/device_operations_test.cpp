// The device operations group on real widgets, over a registry, the event queue, the
// sent-bytes list and a UDP listener on 127.0.0.1 standing in for the tag. Message boxes and
// the track dialog are answered by the test.
#include "ui/device_operations.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/udp_listener.h"
#include "records/event_text.h"
#include "support/core_env.h"
#include "support/data_list_bytes.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/track_dialog.h"

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Listener = testing::UdpListener;
using testing::ListBytes;

// A frame's used part is its first f.size bytes; comparing the whole array would take in whatever
// lies behind them.
Bytes FrameBytes(const CommandFrame& f) { return Bytes(f.bytes.begin(), f.bytes.begin() + f.size); }

// The returned count is passed on as the length, so the text does not depend on a terminating
// zero.
QString EventText(const EventPayload& e) {
    char16_t buf[256];
    int n = FormatEventText(e, buf, 256);
    return QString::fromUtf16(buf, n);
}

// Runs `act` on the track dialog once it is shown modally.
void WhenTrackDialogOpens(std::function<void(CDlgSetTrack&)> act) {
    // Arm this before Execute, which blocks while the dialog is open. The timer lives on the heap
    // because it fires after this function has returned.
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        auto* dlg = qobject_cast<CDlgSetTrack*>(QApplication::activeModalWidget());
        // After 500 ticks without a dialog, about 5 seconds, the timer removes itself and `act` is
        // not run.
        if (dlg == nullptr && ++*tries < 500) return;
        timer->stop();
        timer->deleteLater();
        // `act` has to accept or reject the dialog, otherwise Execute stays in the modal loop. The
        // timer is already stopped here, so an event loop run by `act` cannot start it again.
        if (dlg != nullptr) act(*dlg);
    });
    timer->start(10);
}

// What a real message box showed.
struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Answers the modal windows that come up, in order, the way the operator does: each step
// waits (bounded) for its window to be the active modal one, then acts on it. A message box
// step clicks the button with the given text; a dialog step runs an action on the track
// dialog once `ready` holds. Every step polls on its own timer, started when the step before
// it is taken, so that a step can fire inside a modal loop that an earlier step opened.
class ModalScript {
public:
    // Both kinds of step share this struct. A non-empty `button` marks a message box step, whose
    // two functions stay empty and are not called.
    struct Step {
        QString button;                                // a message box step: the button to click
        std::function<bool(CDlgSetTrack&)> ready;      // a dialog step: when to act
        std::function<void(CDlgSetTrack&)> act;
    };

    // Returns the script so that steps can be chained. Add them before Start: a running step holds
    // a reference into steps_, which a later push_back could move.
    ModalScript& Box(const QString& button) {
        steps_.push_back(Step{button, {}, {}});
        return *this;
    }
    ModalScript& Dialog(std::function<bool(CDlgSetTrack&)> ready, std::function<void(CDlgSetTrack&)> act) {
        steps_.push_back(Step{QString(), std::move(ready), std::move(act)});
        return *this;
    }
    // Starts polling for the first step; call before the action that opens it.
    void Start() { Arm(0); }
    // The timers' callbacks hold `this`, so none may fire once the script is gone. A script must
    // therefore outlive the Execute it answers.
    ~ModalScript() {
        for (QTimer* t : timers_) delete t;
    }

    int taken() const { return taken_; }
    // A step counts as taken just before its click or action runs, so this tells that the last
    // step was reached, not that its action succeeded.
    bool finished() const { return taken_ == static_cast<int>(steps_.size()); }
    const std::vector<ShownBox>& boxes() const { return boxes_; }

private:
    void Arm(int index) {
        // Ends the chain after the last step, and makes Start on an empty script do nothing.
        if (index >= static_cast<int>(steps_.size())) return;
        auto* timer = new QTimer;
        // Stopped timers are kept until the destructor, because deleting one inside its own
        // callback would destroy the lambda that is still running.
        timers_.push_back(timer);
        // Counted per step, so a slow step does not use up the time of the next one.
        auto ticks = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, [this, timer, ticks, index] {
            // Past the limit the timer goes on ticking and closes one window per tick. With a
            // message box over the track dialog, the first such tick rejects the box and the next
            // the dialog; once no dialog is active, the timer stops. taken_ does not move, so
            // finished() stays false.
            if (++*ticks > 1000) {
                // About ten seconds: give up and close what is open, so that the command
                // returns and the test fails on finished().
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
                else if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
                else timer->stop();
                return;
            }
            const Step& step = steps_[static_cast<std::size_t>(index)];
            QWidget* modal = QApplication::activeModalWidget();
            if (!step.button.isEmpty()) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                // Another window may still be active, such as the dialog that is about to raise
                // the box; the next tick looks again.
                if (box == nullptr || !box->isVisible()) return;
                ShownBox shown{box->windowTitle(), box->text(), box->icon(), {}};
                QAbstractButton* target = nullptr;
                // The loop goes on after a match so that the record holds the texts of the whole
                // button row.
                for (QAbstractButton* b : box->buttons()) {
                    shown.buttons.push_back(b->text());
                    if (b->text() == step.button) target = b;
                }
                if (target == nullptr) return;  // not the expected box: finished() stays false
                boxes_.push_back(shown);
                // The next step is armed before the click, because the click can open the next
                // modal window and return only when that one closes. Armed afterwards, the step
                // would come too late and the script would hang until its time limit.
                timer->stop();
                ++taken_;
                Arm(index + 1);
                target->click();
                return;
            }
            auto* dlg = qobject_cast<CDlgSetTrack*>(modal);
            // `ready` is asked again on each tick until it holds, so the script waits for focus
            // and editor moves without fixed delays.
            if (dlg == nullptr || !step.ready(*dlg)) return;
            timer->stop();
            ++taken_;
            Arm(index + 1);
            // Last for the same reason as the click above: the action may itself open a modal
            // window that the next step has to answer.
            step.act(*dlg);
        });
        timer->start(10);
    }

    std::vector<Step> steps_;
    std::vector<QTimer*> timers_;
    std::vector<ShownBox> boxes_;
    int taken_ = 0;
};

// Tests pick an operation and a device with Choose and press the button with Execute. They then
// look at four places: `boxes` for the questions asked, env for the events and the sent-bytes
// list, the listener for what reached the tag, and the group for its last result. The constructor
// installs the hook that answers message boxes from `answer`.
class DeviceOperations : public ::testing::Test {
protected:
    DeviceOperations()
        : hook_(std::make_unique<ScopedMessageBoxHook>([this](const MessageBoxRequest& r) {
              boxes.push_back(r);
              return answer;
          })) {}

    void SetUp() override {
        // Anchors and tags are added in turn, so the list test can tell that rows keep this order
        // and that tags alone reach the device combo.
        env.AddAnchor(0x1A01, 1.5, 2, 3);
        tag = env.AddTag(0x2B01);
        // The address is stored in network byte order, hence htonl.
        tag->ipAddress = htonl(INADDR_LOOPBACK);
        tag->port = listener.port();
        tag->z = 0.3;
        tag->name.clear();  // no name: shown by its id
        // Values chosen for the rounding to two decimals: 2.999 is shown as 3.00, and -0.015 as
        // -0.01 because its binary form lies slightly nearer to zero.
        env.AddAnchor(0x1A02, -0.015, 0, 2.999);
        // This id needs more than 32 bits, which makes the cut to the low half visible in the
        // event text.
        named = env.AddTag(0x123456789ull);
        named->name = u"小车一号";
        named->ipAddress = htonl(INADDR_LOOPBACK);
        named->port = listener.port();
        group = new DeviceOperationsGroup(&panel);
        group->layoutControls(DialogUnits(panel.font()));
        // Takes the devices from the registry, so they have to be added before this call.
        group->fill(env.registry);
        group->setTransportKind(kTransportUdp);
        panel.resize(400, 800);
        panel.show();
    }

    // `device` is the text in the combo, which is the id even for a tag with a name. An unknown
    // text gives index -1 and fails here, but the assertion leaves just this helper and the test
    // goes on.
    void Choose(int op, const QString& device) {
        group->operationCombo()->setCurrentIndex(op);
        group->deviceCombo()->setCurrentIndex(group->deviceCombo()->findText(device));
        ASSERT_GE(group->deviceCombo()->currentIndex(), 0) << device.toStdString();
    }
    // The click is handled before this returns, modal windows included, so results can be read
    // right after it. Whatever answers those windows must be set up beforehand.
    void Execute() { QTest::mouseClick(group->executeButton(), Qt::LeftButton); }

    testing::CoreEnv env;
    Listener listener;
    QmTag* tag = nullptr;
    QmTag* named = nullptr;
    QWidget panel;
    DeviceOperationsGroup* group = nullptr;
    // Grows with each hooked box; tests that run several rounds clear it between them.
    std::vector<MessageBoxRequest> boxes;
    // Read each time a box is asked for, so a test can change it at any point before Execute.
    int answer = kMessageBoxOk;

    // From here on the real message boxes come up; a ModalScript answers them.
    void UseRealMessageBoxes() { hook_.reset(); }

private:
    // Declared last so that it is destroyed first, while the members its callback writes to still
    // exist.
    std::unique_ptr<ScopedMessageBoxHook> hook_;
};

TEST_F(DeviceOperations, FillListsAllDevicesAndOffersOnlyTags) {
    QTableWidget* list = group->deviceList();
    ASSERT_EQ(list->columnCount(), 3);
    EXPECT_EQ(list->horizontalHeaderItem(0)->text(), QStringLiteral("类型"));
    EXPECT_EQ(list->horizontalHeaderItem(1)->text(), QStringLiteral("ID"));
    EXPECT_EQ(list->horizontalHeaderItem(2)->text(), QStringLiteral("消息"));
    // Ids are in hexadecimal without leading zeros. The tag rows show the z set in SetUp, 0.30,
    // and zeros for coordinates that were left alone.
    const char* rows[4][3] = {{"A", "1A01", "{x:1.50, y: 2.00, z: 3.00}"},
                              {"T", "2B01", "{x:0.00, y: 0.00, z: 0.30}"},
                              {"A", "1A02", "{x:-0.01, y: 0.00, z: 3.00}"},
                              {"T", "123456789", "{x:0.00, y: 0.00, z: 0.00}"}};
    ASSERT_EQ(list->rowCount(), 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(list->item(r, c)->text(), QString::fromUtf8(rows[r][c])) << r << "," << c;

    QComboBox* devices = group->deviceCombo();
    ASSERT_EQ(devices->count(), 2);
    EXPECT_EQ(devices->itemText(0), QStringLiteral("2B01"));
    EXPECT_EQ(devices->itemText(1), QStringLiteral("123456789"));
    // Nothing is selected after filling, so the operator has to choose both a device and an
    // operation.
    EXPECT_EQ(devices->currentIndex(), -1);

    QComboBox* ops = group->operationCombo();
    ASSERT_EQ(ops->count(), 3);
    EXPECT_EQ(ops->itemText(0), QStringLiteral("预设基站位置"));
    EXPECT_EQ(ops->itemText(1), QStringLiteral("设置运行参数"));
    EXPECT_EQ(ops->itemText(2), QStringLiteral("设置目标位置"));
    EXPECT_EQ(ops->currentIndex(), -1);

    // The two run parameters sit in hidden edits; a test can still set their text to reach the
    // range checks.
    EXPECT_EQ(group->leftEdit()->text(), QStringLiteral("300"));
    EXPECT_EQ(group->rightEdit()->text(), QStringLiteral("300"));
    EXPECT_TRUE(group->leftEdit()->isHidden());
    EXPECT_TRUE(group->rightEdit()->isHidden());
}

TEST_F(DeviceOperations, NoOperationShowsTheLimitBox) {
    // The operation is left at -1, so the device alone must not be enough to send.
    group->deviceCombo()->setCurrentIndex(0);
    Execute();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("功能限制"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("此软件不支持该操作！"));
    EXPECT_EQ(boxes[0].icon, MessageBoxIcon::Information);
    EXPECT_EQ(group->lastResult(), DeviceOperationsGroup::ExecuteResult::kNoOperation);
    EXPECT_TRUE(env.Events().empty());
    EXPECT_EQ(env.tx.total(), 0u);
}

TEST_F(DeviceOperations, NoDeviceWarnsAndClearsTheOperation) {
    group->operationCombo()->setCurrentIndex(1);
    Execute();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("操作设备"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("请先选择一个要操作的设备！"));
    EXPECT_EQ(boxes[0].icon, MessageBoxIcon::Warning);
    EXPECT_EQ(group->operationCombo()->currentIndex(), -1);
    EXPECT_TRUE(env.Events().empty());
    EXPECT_EQ(env.tx.total(), 0u);
}

TEST_F(DeviceOperations, CancellingTheConfirmationSendsAndRecordsNothing) {
    answer = kMessageBoxCancel;
    // Operation 2 is included with no answer ready for the track dialog: a cancelled question must
    // end the command before the dialog opens.
    for (int op = 0; op < 3; ++op) {
        boxes.clear();
        Choose(op, QStringLiteral("2B01"));
        Execute();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].buttons, MessageBoxButtons::OkCancel);
        EXPECT_EQ(boxes[0].icon, MessageBoxIcon::Question);
        EXPECT_EQ(group->lastResult(), DeviceOperationsGroup::ExecuteResult::kCancelled);
    }
    EXPECT_TRUE(env.Events().empty());
    EXPECT_EQ(env.tx.total(), 0u);
    // A short wait, since no frame is expected; tests that expect one allow 5000.
    EXPECT_TRUE(listener.Receive(200).empty());
}

TEST_F(DeviceOperations, ConfirmationNamesTheDeviceAndTheEventCarriesTheLow32Bits) {
    // The question shows the name, or the id where there is none; the event shows the low 32 bits
    // in eight digits. So 2B01 becomes 00002B01, and 123456789 loses its leading 1 and becomes
    // 23456789.
    const struct {
        int op;
        const char* device;
        const char* question;
        const char* event;
    } cases[] = {
        {0, "2B01", "确实要对设备【2B01】进行\"告知基站位置\"操作？", "$ 对设备【00002B01】进行\"告知基站位置\"操作。"},
        {1, "123456789", "确实要对设备【小车一号】进行\"修改运行参数\"操作？",
         "$ 对设备【23456789】进行\"修改运行参数\"操作。"},
    };
    for (const auto& c : cases) {
        boxes.clear();
        Choose(c.op, QString::fromUtf8(c.device));
        Execute();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, QStringLiteral("操作设备"));
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.question));
        EXPECT_EQ(group->lastResult(), DeviceOperationsGroup::ExecuteResult::kDone);
        const std::vector<EventPayload> events = env.Events();
        ASSERT_FALSE(events.empty());
        // back() is the event of this round, as the first round's event may still be in the list.
        EXPECT_EQ(events.back().code, kEventCommandSent);
        EXPECT_EQ(events.back().value[1], c.op);
        EXPECT_EQ(EventText(events.back()), QString::fromUtf8(c.event));
        // Also takes the frame off the socket, so the next round cannot mistake it for its own.
        EXPECT_FALSE(listener.Receive(5000).empty());
    }
}

TEST_F(DeviceOperations, RunParametersUseTheHiddenValues) {
    Choose(1, QStringLiteral("2B01"));
    Execute();
    const Bytes got = listener.Receive(5000);
    ASSERT_EQ(got.size(), 46u);
    EXPECT_EQ(got[2], kTypeRunParam);
    EXPECT_EQ(ReadU64(&got[4]), 0x2B01u);
    // 300 is 0x012C, stored low byte first as 2C 01, once for each hidden value.
    EXPECT_EQ(got[40], 0x2C);
    EXPECT_EQ(got[41], 0x01);
    EXPECT_EQ(got[42], 0x2C);
    EXPECT_EQ(got[43], 0x01);
    // The operator's list must hold the very bytes that reached the tag.
    EXPECT_EQ(ListBytes(env.tx), got);
    const std::vector<EventPayload> events = env.Events();
    ASSERT_EQ(events.size(), 1u);
    // The first value is the low part of the tag id, the second the index of the operation.
    EXPECT_EQ(events[0].value[0], 0x2B01);
    EXPECT_EQ(events[0].value[1], 1);
}

TEST_F(DeviceOperations, RunParametersOutOfRangeSendNothingButRecordTheEvent) {
    const struct {
        const char* left;
        // 1001 is refused on either side. The long number does not fit in 32 bits, so it tests the
        // conversion of the text as well as the range.
        const char* right;
    } cases[] = {{"1001", "300"}, {"300", "1001"}, {"99999999999", "0"}};
    for (const auto& c : cases) {
        group->leftEdit()->setText(QString::fromLatin1(c.left));
        group->rightEdit()->setText(QString::fromLatin1(c.right));
        Choose(1, QStringLiteral("2B01"));
        Execute();
        EXPECT_EQ(group->lastSend().result, SendResult::kOutOfRange) << c.left;
    }
    EXPECT_EQ(env.tx.total(), 0u);
    EXPECT_TRUE(listener.Receive(200).empty());
    const std::vector<EventPayload> events = env.Events();
    // One event per round although nothing was sent: the event records that the operator gave the
    // command, not that it arrived.
    ASSERT_EQ(events.size(), 3u);
    for (const EventPayload& e : events) {
        EXPECT_EQ(e.code, kEventCommandSent);
        EXPECT_EQ(e.value[1], 1);
    }
}

TEST_F(DeviceOperations, AnchorPositionsGoToTheChosenTag) {
    Choose(0, QStringLiteral("2B01"));
    Execute();
    const Bytes got = listener.Receive(5000);
    // The expected frame is built from the same registry, and the fixed numbers below guard
    // against an error shared by both. Two anchors of 8 bytes and 11 other bytes make 27; the
    // height 0.3 is sent as 30.
    EXPECT_EQ(got, FrameBytes(BuildAnchorPositions(*tag, env.registry)));
    ASSERT_EQ(got.size(), 27u);
    EXPECT_EQ(ReadI16(&got[6]), 30);
    EXPECT_EQ(group->lastSend().result, SendResult::kSent);
}

TEST_F(DeviceOperations, TrackFromTheDialogIsSentAfterOk) {
    WhenTrackDialogOpens([](CDlgSetTrack& dlg) {
        dlg.addPoint();
        dlg.cellEditor()->setText(QStringLiteral("-150"));
        dlg.commitCell();
        dlg.cellEditor()->setText(QStringLiteral("320"));
        dlg.commitCell();
        dlg.cellEditor()->setText(QStringLiteral("5"));
        dlg.commitCell();
        // Committing Z ends the editing instead of moving on to T, so T has to be opened
        // explicitly.
        dlg.beginEdit(0, CDlgSetTrack::kColumnT);
        dlg.cellEditor()->setText(QStringLiteral("1500"));
        dlg.commitCell();
        // Left as added, this second point must arrive as four zeros.
        dlg.addPoint();
        dlg.accept();
    });
    Choose(2, QStringLiteral("2B01"));
    Execute();
    const TrackPoint expected[2] = {{-150, 320, 5, 1500}, {0, 0, 0, 0}};
    EXPECT_EQ(listener.Receive(5000), FrameBytes(BuildTrack(expected, 2, *tag)));
    const std::vector<EventPayload> events = env.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(EventText(events[0]), QStringLiteral("$ 对设备【00002B01】进行\"设置目标位置\"操作。"));
}

TEST_F(DeviceOperations, CancelledTrackDialogSendsAndRecordsNothing) {
    WhenTrackDialogOpens([](CDlgSetTrack& dlg) {
        dlg.addPoint();
        dlg.reject();
    });
    Choose(2, QStringLiteral("2B01"));
    Execute();
    // The question was answered with OK here. Leaving the dialog afterwards gives the same result
    // as refusing the question.
    EXPECT_EQ(group->lastResult(), DeviceOperationsGroup::ExecuteResult::kCancelled);
    EXPECT_TRUE(env.Events().empty());
    EXPECT_EQ(env.tx.total(), 0u);
    EXPECT_TRUE(listener.Receive(200).empty());
}

TEST_F(DeviceOperations, LongTrackIsCutToOneFrameAfterTellingTheOperator) {
    WhenTrackDialogOpens([](CDlgSetTrack& dlg) {
        for (int i = 0; i < 40; ++i) dlg.addPoint();
        dlg.accept();
    });
    Choose(2, QStringLiteral("2B01"));
    Execute();
    ASSERT_EQ(boxes.size(), 2u);  // the confirmation, then the notice
    EXPECT_EQ(boxes[1].icon, MessageBoxIcon::Information);
    // The notice names both the number of points entered and the number that is sent.
    EXPECT_TRUE(boxes[1].text.contains(QStringLiteral("40"))) << boxes[1].text.toStdString();
    EXPECT_TRUE(boxes[1].text.contains(QStringLiteral("31")));
    const Bytes got = listener.Receive(5000);
    // A point takes 8 bytes and the rest of the frame 11, so 31 points make 259 bytes. The length
    // byte leaves out 6 of them and holds 253; a 32nd point would need 261, more than a byte can
    // hold.
    ASSERT_EQ(got.size(), 11u + 8u * 31u);
    EXPECT_EQ(got[3], 253);
    EXPECT_EQ(got[8], 31);
}

TEST_F(DeviceOperations, SerialWithoutAnOpenPortShowsTheFrameAndRecordsTheEvent) {
    group->setTransportKind(kTransportSerial);
    Choose(1, QStringLiteral("2B01"));
    Execute();
    EXPECT_EQ(group->lastSend().result, SendResult::kNoSerialPort);
    // The frame is built and listed even though no port could take it. A value out of range, by
    // contrast, leaves the list empty.
    EXPECT_EQ(ListBytes(env.tx), FrameBytes(BuildRunParameters(*tag, 300, 300)));
    EXPECT_EQ(env.Events().size(), 1u);
    EXPECT_TRUE(listener.Receive(200).empty());
}

TEST_F(DeviceOperations, TagWithoutAddressStillShowsTheFrameAndRecordsTheEvent) {
    {
        // The guard's block ends before Execute, so the registry's mutex is not held while the
        // command runs.
        std::lock_guard<std::mutex> g(env.registry.lock());
        // Zero stands for a tag without a known address, which the send reports as kNoAddress.
        tag->ipAddress = 0;
    }
    Choose(1, QStringLiteral("2B01"));
    Execute();
    EXPECT_EQ(group->lastSend().result, SendResult::kNoAddress);
    EXPECT_EQ(env.tx.total(), 46u);
    EXPECT_EQ(env.Events().size(), 1u);
    EXPECT_TRUE(listener.Receive(200).empty());
}


// The real boxes of the execute command, answered by clicking their buttons.
TEST_F(DeviceOperations, RealBoxesNoOperationNoDeviceCancelAndOk) {
    // Has to come first: while the hook is installed no real box appears, and a script would wait
    // in vain.
    UseRealMessageBoxes();
    {
        // Each round has a script of its own, so its timers are gone before the next round begins.
        ModalScript script;
        script.Box(QStringLiteral("确定"));
        script.Start();
        group->deviceCombo()->setCurrentIndex(0);
        Execute();
        ASSERT_TRUE(script.finished());
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].title, QStringLiteral("功能限制"));
        EXPECT_EQ(script.boxes()[0].text, QStringLiteral("此软件不支持该操作！"));
        EXPECT_EQ(script.boxes()[0].icon, QMessageBox::Information);
    }
    {
        ModalScript script;
        script.Box(QStringLiteral("确定"));
        script.Start();
        // The round before left a device selected; it is cleared to reach the warning.
        group->deviceCombo()->setCurrentIndex(-1);
        group->operationCombo()->setCurrentIndex(0);
        Execute();
        ASSERT_TRUE(script.finished());
        EXPECT_EQ(script.boxes()[0].title, QStringLiteral("操作设备"));
        EXPECT_EQ(script.boxes()[0].text, QStringLiteral("请先选择一个要操作的设备！"));
        EXPECT_EQ(script.boxes()[0].icon, QMessageBox::Warning);
        EXPECT_EQ(group->operationCombo()->currentIndex(), -1);
    }
    {
        ModalScript script;
        script.Box(QStringLiteral("取消"));
        script.Start();
        Choose(1, QStringLiteral("123456789"));
        Execute();
        ASSERT_TRUE(script.finished());
        EXPECT_EQ(script.boxes()[0].title, QStringLiteral("操作设备"));
        EXPECT_EQ(script.boxes()[0].text, QStringLiteral("确实要对设备【小车一号】进行\"修改运行参数\"操作？"));
        EXPECT_EQ(script.boxes()[0].icon, QMessageBox::Question);
        // Button texts in the order the box reports them, read before the click closes it.
        EXPECT_EQ(script.boxes()[0].buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
        EXPECT_EQ(group->lastResult(), DeviceOperationsGroup::ExecuteResult::kCancelled);
    }
    // Covers the three rounds above together, before the round that really sends.
    EXPECT_TRUE(env.Events().empty());
    EXPECT_EQ(env.tx.total(), 0u);
    EXPECT_TRUE(listener.Receive(200).empty());

    ModalScript script;
    script.Box(QStringLiteral("确定"));
    script.Start();
    Choose(1, QStringLiteral("123456789"));
    Execute();
    ASSERT_TRUE(script.finished());
    const Bytes got = listener.Receive(5000);
    EXPECT_EQ(got, FrameBytes(BuildRunParameters(*named, 300, 300)));
    const std::vector<EventPayload> events = env.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(EventText(events[0]), QStringLiteral("$ 对设备【23456789】进行\"修改运行参数\"操作。"));
}

// Operation 2 the way the operator goes through it: confirm, type a point in the dialog,
// have a value refused by the real warning box, correct it, move on X -> Y -> Z, reach T by
// double-clicking it, and press OK.
TEST_F(DeviceOperations, RealBoxesTrackTypedInTheDialog) {
    UseRealMessageBoxes();
    // Makes a `ready` test for one column. The column is copied, because the returned lambda is
    // used long after this call has ended.
    auto editorAt = [](int column) {
        return [column](CDlgSetTrack& d) {
            return d.editColumn() == column && d.cellEditor()->isVisible() && d.cellEditor()->hasFocus();
        };
    };
    auto tab = [](CDlgSetTrack& d) {
        // Posted: the refusal's box then runs from the dialog's own loop, as with a real key.
        QCoreApplication::postEvent(d.cellEditor(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier));
        QCoreApplication::postEvent(d.cellEditor(), new QKeyEvent(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier));
    };
    // The steps write to these by reference. They run inside Execute, while the locals still
    // exist.
    QString keptText;
    bool keptFocus = false;
    ModalScript script;
    script.Box(QStringLiteral("确定"))
        .Dialog([](CDlgSetTrack& d) { return d.isVisible() && d.isActiveWindow(); },
                [&](CDlgSetTrack& d) {
                    QTest::mouseClick(d.addButton(), Qt::LeftButton);
                    // One above the limit of 32000, so Tab must raise the warning that the next
                    // step answers.
                    QTest::keyClicks(d.cellEditor(), "32001");
                    tab(d);
                })
        .Box(QStringLiteral("确定"))
        .Dialog(editorAt(1),
                [&](CDlgSetTrack& d) {
                    // Reaching this step already shows that the editor has focus again in column
                    // 1, since `ready` asks for it. The refused text must still be there.
                    keptText = d.cellEditor()->text();
                    keptFocus = true;
                    // Typed keys would otherwise be added to the refused text.
                    d.cellEditor()->clear();
                    // The limit itself is accepted.
                    QTest::keyClicks(d.cellEditor(), "32000");
                    tab(d);
                })
        .Dialog(editorAt(2),
                [&](CDlgSetTrack& d) {
                    QTest::keyClicks(d.cellEditor(), "320");
                    tab(d);
                })
        .Dialog(editorAt(3),
                [&](CDlgSetTrack& d) {
                    QTest::keyClicks(d.cellEditor(), "5");
                    tab(d);
                })
        .Dialog([](CDlgSetTrack& d) { return d.editRow() == -1 && d.cellEditor()->isHidden(); },
                [&](CDlgSetTrack& d) {
                    // An item view gets its mouse events through its viewport, and visualRect
                    // gives coordinates in it. Column 4 of row 0 is the T cell.
                    QWidget* vp = d.pointList()->viewport();
                    const QPoint at = d.pointList()->visualRect(d.pointList()->model()->index(0, 4)).center();
                    // A real double click starts with a single one, so both are sent to the same
                    // spot.
                    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, at);
                    QTest::mouseDClick(vp, Qt::LeftButton, Qt::NoModifier, at);
                })
        .Dialog(editorAt(4),
                [&](CDlgSetTrack& d) {
                    QTest::keyClicks(d.cellEditor(), "1500");
                    tab(d);
                })
        .Dialog([](CDlgSetTrack& d) { return d.editRow() == -1 && d.cellEditor()->isHidden(); },
                [&](CDlgSetTrack& d) { QTest::mouseClick(d.okButton(), Qt::LeftButton); });
    script.Start();
    Choose(2, QStringLiteral("2B01"));
    Execute();
    // On a failure, taken() is the index of the step whose window or state did not come.
    ASSERT_TRUE(script.finished()) << "stopped after step " << script.taken();
    // Dialog steps leave no record, so these are the confirmation and the refusal.
    ASSERT_EQ(script.boxes().size(), 2u);
    EXPECT_EQ(script.boxes()[0].text, QStringLiteral("确实要对设备【2B01】进行\"设置目标位置\"操作？"));
    EXPECT_EQ(script.boxes()[1].title, QStringLiteral("设置轨迹点"));
    EXPECT_EQ(script.boxes()[1].text, QStringLiteral("坐标值的允许范围为-32000厘米~32000厘米。"));
    EXPECT_EQ(script.boxes()[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(keptFocus);
    EXPECT_EQ(keptText, QStringLiteral("32001"));

    // The corrected 32000 is sent, with no trace of the refused value.
    const TrackPoint expected[1] = {{32000, 320, 5, 1500}};
    EXPECT_EQ(listener.Receive(5000), FrameBytes(BuildTrack(expected, 1, *tag)));
    const std::vector<EventPayload> events = env.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(EventText(events[0]), QStringLiteral("$ 对设备【00002B01】进行\"设置目标位置\"操作。"));
}

}  // namespace
}  // namespace ostrel
