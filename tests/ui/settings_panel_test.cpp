/*
 * Drives the settings panel through its real widgets and checks what reaches the document's event
 * queue, the transport and the global list pointers. The fixture writes a settings file, then
 * builds the document and a panel for UDP or serial. Pressing the open button starts the
 * transport, received bytes land in the panel's byte lists, and the two table views show them
 * after RefreshDataLists. Questions to the user are answered by a scoped hook, except in the
 * message box test, which operates the real dialog. Serial input comes from a pseudo-terminal and
 * UDP input from a local socket.
 */
#include "ui/settings_panel.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "app/document.h"
#include "records/event_text.h"
#include "support/core_env.h"
#include "transport/serial_port.h"
#include "ui/device_operations.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/ui_test_support.h"

namespace ostrel {
namespace {

using uitest::CountEvents;
using uitest::TempSettings;

// Text of column 0 as the model gives it. A row past the end yields an invalid index and so an
// empty string, which the list test uses to prove that no further row exists.
QString Row(QTableView* v, int row) { return v->model()->data(v->model()->index(row, 0)).toString(); }

// A panel of the given transport kind over a real document, with the document's queues
// published as the log view does it.
class PanelTest : public ::testing::Test {
protected:
    void Make(TransportKind kind) {
        // When a test calls Make again, the new panel is constructed before the assignment
        // destroys the old one, so both exist for a moment. Tests that need the old one gone first
        // reset panel_ themselves.
        panel_ = std::make_unique<CFormSettings>(kind, &doc_);
        panel_->OnInitialUpdate();
        panel_->resize(400, 800);
        panel_->show();
        doc_.PublishLogView();
    }
    // The panel works on the document and its queues, so it goes first, while both are still
    // there.
    void TearDown() override {
        panel_.reset();
        doc_.WithdrawLogView();
    }
    // eventQueue() is not a const method, hence the cast. Counting by code lets a test ignore
    // unrelated events.
    int Events(int code) const { return CountEvents(const_cast<COstrelDoc&>(doc_).eventQueue(), code); }

    // Declared first so that the file exists before the document and the panel are built, and is
    // removed after both are gone. The rxport value is the text expected later in the UDP port
    // field.
    TempSettings settings_{"[transfer]\nuse=1\nrxport=12345\n[anchorname]\n1A01=A1\n[tagname]\n2B01=T1\n"};
    COstrelDoc doc_;
    std::unique_ptr<CFormSettings> panel_;
};

// Every control of the panel's template at its place and size: dialog units converted for
// the panel's font, edges converted (controls that meet in units meet in pixels).
TEST_F(PanelTest, ControlsSitWhereTheTemplatePutsThem) {
    for (TransportKind kind : {kTransportUdp, kTransportSerial}) {
        Make(kind);
        QWidget* form = panel_->form();
        // Dialog units depend on the font, so the expected pixels are computed from the panel's
        // own font and not written as constants.
        const DialogUnits du(panel_->font());
        EXPECT_EQ(form->size(), QSize(du.x(200), du.y(386)));

        // Finds a control that has no accessor by its exact text. A wrong or missing text gives
        // null, which the ASSERT_NE below reports under the entry's name.
        auto label = [&](const QString& text) -> QWidget* {
            for (QLabel* l : form->findChildren<QLabel*>()) {
                if (l->text() == text) return l;
            }
            return nullptr;
        };
        auto group = [&](const QString& title) -> QWidget* {
            for (QGroupBox* g : form->findChildren<QGroupBox*>()) {
                if (g->title() == title) return g;
            }
            return nullptr;
        };
        struct Place {
            const char* what;
            QWidget* widget;
            QRect units;
        };
        const Place places[] = {
            {"transport label", panel_->transportLabel(), {7, 10, 55, 8}},
            {"port combo", panel_->portCombo(), {63, 8, 40, 12}},
            {"baud combo", panel_->baudCombo(), {108, 8, 45, 12}},
            {"UDP port edit", panel_->udpPortEdit(), {63, 7, 47, 14}},
            {"open button", panel_->openButton(), {168, 8, 25, 14}},
            {"device operations", panel_->deviceOperations(), {7, 30, 186, 103}},
            {"interface group", group(QStringLiteral("接口数据")), {7, 179, 186, 182}},
            {"display label", label(QStringLiteral("显示方式：")), {80, 192, 35, 8}},
            {"display combo", panel_->displayModeCombo(), {135, 190, 50, 12}},
            {"received group", group(QStringLiteral("收到：")), {7, 201, 186, 72}},
            {"received list", panel_->receivedList(), {7, 213, 186, 60}},
            {"sent group", group(QStringLiteral("发出：")), {7, 277, 186, 84}},
            {"sent list", panel_->sentList(), {7, 290, 186, 71}},
            {"log content label", label(QStringLiteral("日志显示内容：")), {20, 369, 49, 8}},
            {"log content combo", panel_->logContentCombo(), {76, 366, 60, 12}},
            {"follow box", panel_->followCheck(), {145, 367, 43, 10}},
        };
        for (const Place& p : places) {
            ASSERT_NE(p.widget, nullptr) << p.what;
            const QRect& u = p.units;
            // The edges are converted, not the widths, so rounding cannot open a gap between
            // neighbours. The interface group (179 + 182) and the sent group (277 + 84) both end
            // at unit 361 and must end on the same pixel.
            EXPECT_EQ(p.widget->geometry(), du.rect(u.x(), u.y(), u.width(), u.height())) << p.what;
        }
        // Adjacent in units, adjacent in pixels: the sent group ends where the interface group ends.
        EXPECT_EQ(group(QStringLiteral("发出："))->geometry().bottom(), group(QStringLiteral("接口数据"))->geometry().bottom());

        // Tidy: the visible controls that are not group boxes never overlap, and every text
        // fits its control.
        std::vector<QWidget*> shown;
        // Direct children only: the inner widgets of a combo box or of the device operations group
        // overlap their parents by nature. Controls hidden for the current transport kind share
        // the same place and are left out as well.
        for (QWidget* w : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (w->isVisibleTo(form) && !qobject_cast<QGroupBox*>(w)) shown.push_back(w);
        }
        for (std::size_t i = 0; i < shown.size(); ++i) {
            // Starting at i + 1 compares each pair once and never a control with itself.
            for (std::size_t j = i + 1; j < shown.size(); ++j) {
                EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
                    << shown[i]->objectName().toStdString() << " / " << shown[j]->objectName().toStdString() << " "
                    << qobject_cast<QLabel*>(shown[i]) << qobject_cast<QLabel*>(shown[j]);
            }
        }
        for (QLabel* l : form->findChildren<QLabel*>()) {
            if (!l->isVisibleTo(form)) continue;
            EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
            // The font's line height may exceed the label by up to 2 px, because 8 dialog units do
            // not always reach it.
            EXPECT_LE(l->fontMetrics().height(), l->height() + 2) << l->text().toStdString();
        }
        QCheckBox* box = panel_->followCheck();
        EXPECT_LE(box->sizeHint().width(), box->width()) << "the box's text is not clipped";
    }
}

TEST_F(PanelTest, TransportRowPerKind) {
    struct Case {
        TransportKind kind;
        const char16_t* label;
        bool edit, port, baud;
    };
    const Case cases[] = {
        {kTransportUdp, u"UDP接收端口：", true, false, false},
        {kTransportSerial, u"串口号&波特率：", false, true, true},
    };
    for (const Case& c : cases) {
        Make(c.kind);
        EXPECT_EQ(panel_->transportLabel()->text(), QString::fromUtf16(c.label));
        // isVisibleTo asks whether the control would show together with the panel, so the answer
        // does not depend on the state of the window on screen.
        EXPECT_EQ(panel_->udpPortEdit()->isVisibleTo(panel_.get()), c.edit);
        EXPECT_EQ(panel_->portCombo()->isVisibleTo(panel_.get()), c.port);
        EXPECT_EQ(panel_->baudCombo()->isVisibleTo(panel_.get()), c.baud);
        EXPECT_EQ(panel_->openButton()->text(), QStringLiteral("打开"));
        // While a panel exists, the two globals point at its own lists. The reset below must clear
        // them, as they would otherwise point into a destroyed panel.
        EXPECT_EQ(g_rxDataList.load(), &panel_->receivedData());
        EXPECT_EQ(g_txDataList.load(), &panel_->sentData());
        panel_.reset();
        EXPECT_EQ(g_rxDataList.load(), nullptr);
        EXPECT_EQ(g_txDataList.load(), nullptr);
    }
}

TEST_F(PanelTest, ControlsFilledOnceFromTheSettings) {
    Make(kTransportSerial);
    QComboBox* baud = panel_->baudCombo();
    ASSERT_EQ(baud->count(), 16);
    // The combo's order is the order of kBaudRates, so an index in one is valid in the other.
    // 115200 at index 11 is the preselected rate.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(baud->itemText(i).toInt(), kBaudRates[i]);
    EXPECT_EQ(baud->itemText(13), QStringLiteral("380400"));
    EXPECT_EQ(baud->currentText(), QStringLiteral("115200"));
    EXPECT_EQ(baud->currentIndex(), 11);
    EXPECT_TRUE(panel_->portCombo()->isEditable()) << "a device path can be typed";
    EXPECT_TRUE(panel_->portCombo()->currentText().isEmpty()) << "no port is preselected";
    EXPECT_EQ(panel_->displayModeCombo()->count(), 2);
    EXPECT_EQ(panel_->displayModeCombo()->itemText(0), QStringLiteral("十六进制"));
    EXPECT_EQ(panel_->displayModeCombo()->itemText(1), QStringLiteral("文本方式"));
    EXPECT_EQ(panel_->logContentCombo()->itemText(0), QStringLiteral("操作记录"));
    EXPECT_EQ(panel_->logContentCombo()->itemText(1), QStringLiteral("收发报文"));
    EXPECT_EQ(panel_->followCheck()->text(), QStringLiteral("滚到尾行"));
    EXPECT_FALSE(panel_->followCheck()->isChecked());
    // Filling happens once per panel. A second pass that appended again would double these counts.
    panel_->OnInitialUpdate();  // a repeated initial update adds nothing
    EXPECT_EQ(baud->count(), 16);
    EXPECT_EQ(panel_->logContentCombo()->count(), 2);

    Make(kTransportUdp);
    EXPECT_EQ(panel_->udpPortEdit()->text(), QStringLiteral("12345"));
    panel_->udpPortEdit()->clear();
    // Typed key by key so that the field's input filter sees each character: x and - are dropped,
    // and 456 remains.
    QTest::keyClicks(panel_->udpPortEdit(), QStringLiteral("4x5-6"));
    EXPECT_EQ(panel_->udpPortEdit()->text(), QStringLiteral("456")) << "digits only";
}

TEST_F(PanelTest, ChoicesForTheLogViewAreRelayed) {
    Make(kTransportUdp);
    QSignalSpy relay(panel_.get(), &CFormSettings::paneSetting);
    // QComboBox emits activated for user choices only, not when code changes the index, so the
    // signal is sent by hand here.
    emit panel_->logContentCombo()->activated(1);
    QTest::mouseClick(panel_->followCheck(), Qt::LeftButton);
    QTest::mouseClick(panel_->followCheck(), Qt::LeftButton);
    ASSERT_EQ(relay.count(), 3);
    // First the setting, then its value: 1 carries the index of the chosen log content, 2 carries
    // the state of the follow box as 1 or 0.
    EXPECT_EQ(relay[0], (QList<QVariant>{1, 1}));
    EXPECT_EQ(relay[1], (QList<QVariant>{2, 1}));
    EXPECT_EQ(relay[2], (QList<QVariant>{2, 0}));
}

// Text mode shows 0x20 to 0x7E as characters and every other byte as a dot. Hexadecimal mode takes
// three characters per byte, the blank after the last one included, so a line of 16 bytes needs
// 48.
TEST(RawLineTextTest, BytesInBothModes) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        int mode;
        // Room in characters. With 7, two bytes take 6 and a third would need 9, so the line stops
        // after "01 02 ".
        int cap;
        const char* text;
    };
    const Case cases[] = {
        {{0x00, 0x7F, 0x80, 0x41, 0x20, 0x7E, 0xFF}, kRawText, 48, "...A ~."},
        {{0x00, 0x7F, 0x80, 0x41, 0xAB}, kRawHex, 48, "00 7F 80 41 AB "},
        {std::vector<std::uint8_t>(16, 0x5A), kRawHex, 48, "5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A "},
        {{0x01, 0x02, 0x03}, kRawHex, 7, "01 02 "},  // cut to the buffer, whole bytes only
        {{0x41, 0x42, 0x43}, kRawText, 2, "AB"},
    };
    for (const Case& c : cases) {
        char16_t buf[64];
        // The returned length sets how much of the buffer is read, so the check does not rely on a
        // terminator.
        const int n = RawLineText(c.bytes.data(), static_cast<int>(c.bytes.size()), c.mode, buf, c.cap);
        EXPECT_EQ(QString::fromUtf16(buf, n).toStdString(), c.text);
    }
}

// Hexadecimal and text forms of the bytes [from, to) of the pattern i % 256.
QString HexOf(std::uint64_t from, std::uint64_t to) {
    QString s;
    // Two digits, padded with zero, in base 16, then a blank: byte 10 becomes "0A ".
    for (std::uint64_t i = from; i < to; ++i) s += QStringLiteral("%1 ").arg(i % 256, 2, 16, QChar('0')).toUpper();
    return s;
}
QString TextOf(std::uint64_t from, std::uint64_t to) {
    QString s;
    for (std::uint64_t i = from; i < to; ++i) {
        const int b = static_cast<int>(i % 256);
        // The same printable range as in the panel's text mode, written out here so that the
        // expected text does not come from the code under test.
        s += (b >= 0x20 && b <= 0x7E) ? QChar(b) : QChar('.');
    }
    return s;
}

// A list keeps at most 65536 lines of 16 bytes, which is 1048576 bytes. With 17 bytes more, 65538
// lines would be needed, so the two oldest are dropped and row 0 starts at byte 32. Lines stay
// aligned to multiples of 16, and the last row holds the single byte left over.
TEST_F(PanelTest, RawListsShowLinesOfTheByteRings) {
    struct Case {
        std::uint64_t total;
        int rows;
        std::uint64_t firstByte;  // index of row 0's first byte among all bytes pushed
        int lastLength;
    };
    const Case cases[] = {
        {17, 2, 0, 1},
        {1048576, 65536, 0, 16},
        {1048593, 65536, 32, 1},
    };
    for (const Case& c : cases) {
        for (bool sent : {false, true}) {
            Make(kTransportUdp);
            CDataList& list = sent ? panel_->sentData() : panel_->receivedData();
            QTableView* view = sent ? panel_->sentList() : panel_->receivedList();
            std::vector<std::uint8_t> bytes(c.total);
            for (std::uint64_t i = 0; i < c.total; ++i) bytes[i] = static_cast<std::uint8_t>(i % 256);
            for (std::uint64_t done = 0; done < c.total;) {
                // Pushed in pieces of at most 4096 bytes, so the lists are filled by many calls,
                // the last of them short.
                const int n = static_cast<int>(std::min<std::uint64_t>(c.total - done, 4096));
                list.PushBytes(bytes.data() + done, n);
                done += static_cast<std::uint64_t>(n);
            }
            // The bytes are already stored, but the model learns of them only in RefreshDataLists,
            // so rows must not appear earlier.
            EXPECT_EQ(view->model()->rowCount(), 0) << "rows appear at the refresh";
            panel_->RefreshDataLists();
            ASSERT_EQ(view->model()->rowCount(), c.rows) << c.total;

            // For 1048593 bytes this is 32 + 65535 * 16 = 1048592. Its remainder modulo 256 is 16,
            // so the last row reads "10 ".
            const std::uint64_t lastStart = c.firstByte + static_cast<std::uint64_t>(c.rows - 1) * 16;
            for (int mode : {kRawHex, kRawText}) {
                // The combo's index is the mode itself. The rows are read again without a refresh,
                // so the switch has to take effect on lines that are already listed.
                panel_->displayModeCombo()->setCurrentIndex(mode);
                ASSERT_EQ(panel_->rawDisplayMode(), mode);
                auto form = mode == kRawHex ? HexOf : TextOf;
                EXPECT_EQ(Row(view, 0), form(c.firstByte, c.firstByte + 16)) << c.total << " mode " << mode;
                EXPECT_EQ(Row(view, c.rows - 1), form(lastStart, lastStart + c.lastLength)) << c.total;
                EXPECT_TRUE(Row(view, c.rows).isEmpty());
            }
            if (c.total == 17) {
                panel_->displayModeCombo()->setCurrentIndex(kRawHex);
                // The seventeenth byte has the value 16, hexadecimal 10, and keeps its trailing
                // blank even though it stands alone on the line.
                EXPECT_EQ(Row(view, 1), QStringLiteral("10 ")) << "every byte takes three characters";
            }
        }
    }
}

TEST_F(PanelTest, UdpOpenSucceedsOnceAndASecondPressDoesNothing) {
    Make(kTransportUdp);
    // The port number is obtained at run time, so the test does not depend on a fixed port being
    // unused on the machine.
    const int port = uitest::FreeUdpPort();
    panel_->udpPortEdit()->setText(QString::number(port));
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    // Asserted rather than expected, since waiting for datagrams makes no sense without an open
    // port.
    ASSERT_TRUE(panel_->opened());
    EXPECT_FALSE(panel_->openButton()->isEnabled());
    EXPECT_EQ(Events(kEventUdpListening), 1);

    panel_->OpenTransport();  // the button is disabled; the command itself also does nothing
    EXPECT_EQ(Events(kEventUdpListening), 1);
    EXPECT_EQ(Events(kEventUdpOpenFailed), 0);

    // Datagrams now reach the received list.
    uitest::UdpSender sender(port);
    const std::vector<std::uint8_t> frame = testing::HeartbeatFrame(1, 0x100, 0);
    // Sends the frame again at each poll, because UDP does not guarantee delivery. More than one
    // copy may arrive, so the checks ask for at least one frame and one row.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sender.send(frame);
            return panel_->receivedData().total() >= frame.size();
        },
        10000));
    panel_->RefreshDataLists();
    EXPECT_GE(panel_->receivedList()->model()->rowCount(), 1);
}

TEST_F(PanelTest, UdpPortInUseRecordsMinusEightAndAllowsAnotherTry) {
    Make(kTransportUdp);
    // Keeps the port bound, so the panel's own attempt to open it must fail.
    uitest::UdpHolder holder;
    panel_->udpPortEdit()->setText(QString::number(holder.port()));
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    EXPECT_FALSE(panel_->opened());
    EXPECT_TRUE(panel_->openButton()->isEnabled());
    const auto events = uitest::EventsOf(doc_.eventQueue());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, kEventUdpOpenFailed);
    // The first value of the event is the port that was tried, so the log can name it.
    EXPECT_EQ(events[0].value[0], holder.port());

    // Once the port is free, the same button must work without rebuilding the panel. The earlier
    // failure leaves no state that blocks a retry.
    holder.release();
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    EXPECT_TRUE(panel_->opened());
    EXPECT_FALSE(panel_->openButton()->isEnabled());
    EXPECT_EQ(Events(kEventUdpListening), 1);
}

// Port texts that give no port (an empty edit reads as 0): event -8 with the number as
// read, the button stays enabled.
TEST_F(PanelTest, UdpPortTextsOutsideTheRangeAreRefused) {
    Make(kTransportUdp);
    struct Case {
        const char* text;
        int shown;
    };
    // 65536 is the first number that does not fit a 16-bit port. The event keeps it as read, not
    // wrapped to 0, and "000" is read as plain 0.
    const Case cases[] = {{"", 0}, {"0", 0}, {"65536", 65536}, {"000", 0}};
    int failures = 0;
    for (const Case& c : cases) {
        panel_->udpPortEdit()->setText(QString::fromLatin1(c.text));
        QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
        EXPECT_FALSE(panel_->opened()) << c.text;
        EXPECT_TRUE(panel_->openButton()->isEnabled()) << c.text;
        const auto events = uitest::EventsOf(doc_.eventQueue());
        // Each press adds exactly one event to those already queued, so the count grows with the
        // cases and the newest event belongs to the current one.
        ASSERT_EQ(static_cast<int>(events.size()), ++failures) << c.text;
        EXPECT_EQ(events.back().code, kEventUdpOpenFailed) << c.text;
        EXPECT_EQ(events.back().value[0], c.shown) << c.text;
    }
}

// A pseudo-terminal whose slave path the operator types into the port combo.
class PseudoTerminal {
public:
    PseudoTerminal() {
        int slave = -1;
        char name[256] = {};
        // Fills in both descriptors and the slave's path. The slave is closed again at once, since
        // the panel is to open it by path like any other serial device. The master kept here is
        // the far end of the line.
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        ::close(slave);
        path_ = name;
    }
    ~PseudoTerminal() { closeMaster(); }
    // Closing the master is how a test unplugs the device. The -1 makes a second call harmless,
    // which matters because the destructor calls this too.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    void write(const std::vector<std::uint8_t>& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), (ssize_t)b.size()); }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

TEST_F(PanelTest, SerialOpenAsksForTheTypedDeviceAndOpensItAfterOk) {
    Make(kTransportSerial);
    PseudoTerminal pty;
    const QString path = QString::fromStdString(pty.path());
    // Typed as text, because a pseudo-terminal path has to work without being among the listed
    // ports.
    panel_->portCombo()->setEditText(path);
    panel_->baudCombo()->setCurrentIndex(panel_->baudCombo()->findText(QStringLiteral("9600")));

    std::vector<MessageBoxRequest> asked;
    int answer = kMessageBoxCancel;
    // Takes the place of the real message box for as long as it is in scope. It captures by
    // reference, so changing answer later changes the reply to the next question.
    ScopedMessageBoxHook hook([&](const MessageBoxRequest& r) {
        asked.push_back(r);
        return answer;
    });

    // Cancel: nothing opens, nothing is recorded.
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, QStringLiteral("打开串口"));
    EXPECT_EQ(asked[0].text, QStringLiteral("确实要打开串口%1吗？").arg(path));
    EXPECT_EQ(asked[0].icon, MessageBoxIcon::Question);
    EXPECT_EQ(asked[0].buttons, MessageBoxButtons::OkCancel);
    EXPECT_FALSE(panel_->opened());
    EXPECT_TRUE(panel_->openButton()->isEnabled());
    // The global port pointer is set only by a successful open, so it must still be null after
    // Cancel.
    EXPECT_EQ(g_commPort.load(), nullptr);
    EXPECT_TRUE(uitest::EventsOf(doc_.eventQueue()).empty());

    answer = kMessageBoxOk;
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    EXPECT_EQ(asked.size(), 2u);
    ASSERT_TRUE(panel_->opened());
    EXPECT_FALSE(panel_->openButton()->isEnabled());
    // Other code reaches the open port through this pointer, so it must be the very object owned
    // by this panel's transport.
    EXPECT_EQ(g_commPort.load(), &panel_->transport().serial());
    EXPECT_EQ(Events(kEventSerialOpened), 1);
    EXPECT_EQ(panel_->transport().serial().devicePath(), pty.path());

    // Bytes written on the other side arrive in the received list.
    const std::vector<std::uint8_t> frame = testing::HeartbeatFrame(1, 0x100, 0);
    pty.write(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel_->receivedData().total() >= frame.size(); }, 10000));

    // The device goes away: the button is offered again.
    pty.closeMaster();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            panel_->RefreshDataLists();
            return panel_->openButton()->isEnabled();
        },
        10000));
    EXPECT_FALSE(panel_->opened());
}

TEST_F(PanelTest, SerialOpenWithoutADeviceOrWithAMissingOne) {
    Make(kTransportSerial);
    int asked = 0;
    ScopedMessageBoxHook hook([&](const MessageBoxRequest&) {
        ++asked;
        return kMessageBoxOk;
    });
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 0) << "no device: nothing happens";

    // A failed open clears the device operations' choices; another try is possible.
    DeviceOperationsGroup* ops = panel_->deviceOperations();
    // Both combos need entries, or setCurrentIndex(0) would leave them at -1 and the later checks
    // would pass without anything having been cleared.
    ASSERT_GT(ops->operationCombo()->count(), 0);
    ASSERT_GT(ops->deviceCombo()->count(), 0);
    ops->operationCombo()->setCurrentIndex(0);
    ops->deviceCombo()->setCurrentIndex(0);
    // A path that does not exist passes the question but fails at the open, so this case covers
    // the failure after OK and not the refusal of an empty field.
    panel_->portCombo()->setEditText(QStringLiteral("/dev/ostrel-no-such-port7"));
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(panel_->opened());
    EXPECT_TRUE(panel_->openButton()->isEnabled());
    EXPECT_EQ(g_commPort.load(), nullptr);
    EXPECT_EQ(Events(kEventSerialOpenFailed), 1);
    EXPECT_EQ(ops->operationCombo()->currentIndex(), -1);
    EXPECT_EQ(ops->deviceCombo()->currentIndex(), -1);
    QTest::mouseClick(panel_->openButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 2);
    // The second attempt asks again and records its own failure.
    EXPECT_EQ(Events(kEventSerialOpenFailed), 2);
}

// The transport stopped (the window closing) while the serial question is open: the
// answer opens nothing; later presses open nothing either.
TEST_F(PanelTest, NothingOpensAfterTheTransportWasStopped) {
    Make(kTransportSerial);
    PseudoTerminal pty;
    panel_->portCombo()->setEditText(QString::fromStdString(pty.path()));
    int asked = 0;
    ScopedMessageBoxHook hook([&](const MessageBoxRequest&) {
        ++asked;
        // Runs inside OpenTransport, while it waits for the answer. The OK that follows arrives
        // after the stop, so the panel has to check for the stop again after the question.
        panel_->StopTransport();
        return kMessageBoxOk;
    });
    panel_->OpenTransport();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(panel_->opened());
    EXPECT_EQ(g_commPort.load(), nullptr);
    // No reading thread may be left behind by an open that was abandoned half way.
    EXPECT_FALSE(panel_->transport().serial().workerAlive());
    panel_->OpenTransport(true);
    EXPECT_FALSE(panel_->opened());
    // A stopped transport is not a failed open, so neither event may be recorded.
    EXPECT_EQ(Events(kEventSerialOpened) + Events(kEventSerialOpenFailed), 0);
}

TEST_F(PanelTest, PortFieldNamesListedDevicesShortAndTakesTypedOnes) {
    Make(kTransportSerial);
    QComboBox* ports = panel_->portCombo();
    // The expected list comes from the machine itself, so the test also holds where there are no
    // serial ports. The loops are then empty.
    const QStringList machine = CFormSettings::EnumerateSerialPorts();
    ASSERT_EQ(ports->count(), machine.size());
    for (int i = 0; i < ports->count(); ++i) {
        // The full path is kept as item data while the visible text drops /dev/. SerialDevicePath
        // must turn that short text back into the same path.
        EXPECT_EQ(ports->itemData(i).toString(), machine[i]);
        EXPECT_FALSE(ports->itemText(i).startsWith(QStringLiteral("/dev/"))) << ports->itemText(i).toStdString();
        EXPECT_EQ(panel_->SerialDevicePath(ports->itemText(i)), machine[i]);
    }
    for (const QString& p : machine) {
        EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
        EXPECT_EQ(machine.count(p), 1) << "listed once: " << p.toStdString();
    }
    struct Case {
        const char* typed;
        const char* path;
    };
    // A bare name gets /dev/ put in front. The absolute path and the one starting with ./ already
    // say where the device is and stay as typed.
    const Case cases[] = {
        {"/dev/pts/7", "/dev/pts/7"},
        {"ostrel-none0", "/dev/ostrel-none0"},
        {"./ttyV0", "./ttyV0"},
    };
    for (const Case& c : cases) EXPECT_EQ(panel_->SerialDevicePath(QString::fromUtf8(c.typed)), QString::fromUtf8(c.path));
}

// The real message box: Chinese button texts, the title, text and icon asked for, the
// answer of the button pressed, and Escape answering like the last button.
TEST(MessageBoxTest, ButtonsAnswerAndCarryChineseTexts) {
    struct Case {
        MessageBoxButtons buttons;
        QStringList texts;
        int press;  // index of the button to press; -1: Escape
        int answer;
    };
    const Case cases[] = {
        {MessageBoxButtons::Ok, {QStringLiteral("确定")}, 0, kMessageBoxOk},
        {MessageBoxButtons::Ok, {QStringLiteral("确定")}, -1, kMessageBoxOk},
        {MessageBoxButtons::OkCancel, {QStringLiteral("确定"), QStringLiteral("取消")}, 0, kMessageBoxOk},
        {MessageBoxButtons::OkCancel, {QStringLiteral("确定"), QStringLiteral("取消")}, 1, kMessageBoxCancel},
        {MessageBoxButtons::OkCancel, {QStringLiteral("确定"), QStringLiteral("取消")}, -1, kMessageBoxCancel},
        {MessageBoxButtons::YesNo, {QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")}, 0, kMessageBoxYes},
        {MessageBoxButtons::YesNo, {QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")}, -1, kMessageBoxNo},
        {MessageBoxButtons::RetryCancel, {QStringLiteral("重试(&R)"), QStringLiteral("取消")}, 0, kMessageBoxRetry},
    };
    for (const Case& c : cases) {
        QStringList seen;
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Queued before the box opens, so it runs in the box's own event loop. Capturing locals by
        // reference works because ShowMessageBox returns only after the box has closed.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                ADD_FAILURE() << "no message box";
                return;
            }
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            QList<QAbstractButton*> buttons = box->buttons();
            // In the order they were added (the layout may show them in the platform's order).
            std::sort(buttons.begin(), buttons.end(), [&](QAbstractButton* a, QAbstractButton* b) {
                // Sorting by place in the expected list removes the influence of the platform's
                // layout. A button with an unexpected text has index -1, comes first and makes the
                // comparison of seen fail.
                return c.texts.indexOf(a->text()) < c.texts.indexOf(b->text());
            });
            for (QAbstractButton* b : buttons) seen << b->text();
            // Escape must answer like the last button: Cancel for OK/Cancel, No for Yes/No, and OK
            // where it is the sole button.
            if (c.press < 0) QTest::keyClick(box, Qt::Key_Escape);
            else if (c.press < buttons.size()) buttons[c.press]->click();
        });
        const int answer = ShowMessageBox(nullptr, QStringLiteral("打开串口"), QStringLiteral("确实要打开串口ttyUSB0吗？"),
                                          MessageBoxIcon::Question, c.buttons);
        // The texts are compared with their mnemonics, such as (&Y), since text() returns them
        // with the ampersand.
        EXPECT_EQ(seen, c.texts);
        EXPECT_EQ(answer, c.answer) << c.texts.join(',').toStdString() << " press " << c.press;
        EXPECT_EQ(title, QStringLiteral("打开串口"));
        EXPECT_EQ(text, QStringLiteral("确实要打开串口ttyUSB0吗？"));
        EXPECT_EQ(icon, QMessageBox::Question);
    }
}

}  // namespace
}  // namespace ostrel
