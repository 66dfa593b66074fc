/*
 * Tests the main window as a whole: the three panes in their two splitters, the messages between
 * them, the timers and the shutdown. The fixture builds a frame on a document with its own
 * settings, runs the start-up calls in order and shows the window. Settings for the log view are
 * posted, so a test has to run the event loop before it can see their effect, while records pushed
 * into the queues reach the list at a refresh or a timer tick. Focus tests rely on the frame being
 * the active window.
 */
#include "ui/main_frame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>

#include "app/document.h"
#include "records/event_text.h"
#include "ui/device_operations.h"
#include "ui/log_list_view.h"
#include "ui/map_window.h"
#include "ui/settings_panel.h"
#include "ui/ui_test_support.h"

namespace ostrel {
namespace {

using uitest::TempSettings;

// Numbers the events from 0 so that their rows differ. They go into the queue alone; the list
// shows them after a refresh.
void PushEvents(RecordQueue& q, int n) {
    for (int i = 0; i < n; ++i) {
        EventPayload e{kEventUdpListening, {i, 0, 0, 0}};
        q.Push(kKindEvent, 0, &e, sizeof e);
    }
}

class MainFrameTest : public ::testing::Test {
protected:
    // The frame is built on the document first, then the document is opened and the panes get
    // their initial update, and only after that is the window sized and shown. It is made active
    // because focus checks fail in an inactive window.
    void SetUp() override {
        frame_ = std::make_unique<CMainFrame>(doc_, kTransportSerial);
        doc_.OnNewDocument();
        frame_->InitialUpdate();
        frame_->resize(1600, 1000);
        frame_->show();
        QApplication::setActiveWindow(frame_.get());
    }
    void TearDown() override {
        // Releases the frame while the document it refers to still exists.
        frame_.reset();
    }
    // Looks the view up through the frame on each call, so it may be used only while frame_ is
    // set.
    CLogListView* log() const { return frame_->logView(); }

    // Three devices are named here, two anchors and a tag, which agrees with the three rows
    // expected in the device list further down.
    TempSettings settings_{"[transfer]\nuse=2\n[anchorname]\n1A01=A1\n1A02=A2\n[tagname]\n2B01=T1\n"
                           "[savefile]\nenable=1\nmaxsize=1\n"};
    COstrelDoc doc_;
    std::unique_ptr<CMainFrame> frame_;
};

TEST_F(MainFrameTest, ThreePanesAndTheirStartingSizes) {
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Qm机器人定位"));
    EXPECT_TRUE(frame_->findChildren<QMenuBar*>().isEmpty());
    EXPECT_TRUE(frame_->findChildren<QToolBar*>().isEmpty());
    EXPECT_TRUE(frame_->findChildren<QStatusBar*>().isEmpty());

    QSplitter* outer = frame_->outerSplitter();
    QSplitter* inner = frame_->innerSplitter();
    ASSERT_EQ(frame_->centralWidget(), outer);
    ASSERT_EQ(outer->orientation(), Qt::Horizontal);
    ASSERT_EQ(outer->count(), 2);
    EXPECT_EQ(outer->widget(0), frame_->settingsPanel());
    EXPECT_EQ(outer->widget(1), inner);
    ASSERT_EQ(inner->orientation(), Qt::Vertical);
    ASSERT_EQ(inner->count(), 2);
    EXPECT_EQ(inner->widget(0), frame_->mapWindow());
    EXPECT_EQ(inner->widget(1), frame_->logView());

    EXPECT_EQ(frame_->settingsPanel()->width(), 370);
    const int screenHeight = frame_->screen()->geometry().height();
    // The height is a share of the screen, not of the window, and the cast cuts off the fraction:
    // a screen 1080 pixels high gives 667.44, so 667.
    EXPECT_EQ(frame_->mapWindow()->height(), static_cast<int>(screenHeight * 0.618));
    EXPECT_TRUE(frame_->timersActive());

    // The settings column keeps its width when the window grows.
    frame_->resize(1900, 1000);
    QApplication::processEvents();
    EXPECT_EQ(frame_->settingsPanel()->width(), 370);
}

TEST_F(MainFrameTest, PaneSettingsArePostedAndAppliedInOrder) {
    PushEvents(doc_.eventQueue(), 300);
    log()->RefreshLog();
    ASSERT_EQ(log()->model()->rowCount(), 300);

    // Item 1 selects the display mode and item 2 the follow flag. Item 1 is posted twice with
    // different values, so the final mode shows that the later message was applied last.
    frame_->PostPaneSetting(1, 1);
    frame_->PostPaneSetting(2, 1);
    frame_->PostPaneSetting(1, 0);
    EXPECT_EQ(log()->displayMode(), kLogShowEvents) << "posted, not applied at once";
    EXPECT_EQ(log()->followFlag(), 0);
    QApplication::processEvents();
    EXPECT_EQ(log()->displayMode(), kLogShowEvents) << "1 then 0, in order";
    EXPECT_EQ(log()->followFlag(), 1);
    EXPECT_EQ(log()->model()->rowCount(), 300);

    // Same mode again, a value above 2 and unknown items: only the focus moves.
    log()->SetFollow(0);
    // A position other than 0 reveals a reload of the list, since a real change of mode would
    // start again from row 0.
    log()->verticalScrollBar()->setValue(120);
    struct Case {
        unsigned item, value;
    };
    const Case cases[] = {{1, 0}, {1, 3}, {1, 0xFFFFFFFFu}, {7, 1}, {0, 1}};
    for (const Case& c : cases) {
        // Moves the focus out of the log view, so that finding it there afterwards is the work of
        // OnPaneSetting.
        frame_->settingsPanel()->openButton()->setFocus();
        // The handler returns 1 for ignored values and unknown items as well, so the result does
        // not tell whether anything changed.
        EXPECT_EQ(frame_->OnPaneSetting(c.item, c.value), 1);
        EXPECT_EQ(log()->displayMode(), kLogShowEvents) << c.item << "," << c.value;
        EXPECT_EQ(log()->followFlag(), 0);
        EXPECT_EQ(log()->verticalScrollBar()->value(), 120) << c.item << "," << c.value;
        if (c.item == 1) {
            EXPECT_TRUE(log()->hasFocus()) << c.value;
        }
    }
}

TEST_F(MainFrameTest, PanelControlsReachTheLogViewThroughTheFrame) {
    CFormSettings* panel = frame_->settingsPanel();
    QTest::mouseClick(panel->followCheck(), Qt::LeftButton);
    EXPECT_EQ(log()->followFlag(), 0) << "posted";
    // The signal is emitted by hand because setting the index from code would not send activated,
    // which Qt reserves for a choice by the user. Entry 1 is the traffic queue.
    emit panel->logContentCombo()->activated(1);
    QApplication::processEvents();
    EXPECT_EQ(log()->followFlag(), 1);
    EXPECT_EQ(log()->displayMode(), kLogShowTraffic);

    // The flag takes effect at the next tick of timer 1001.
    std::uint8_t frame[12] = {0x51, 0x4D, 0x66, 0x06};
    for (int i = 0; i < 400; ++i) doc_.trafficQueue().Push(kKindReceivedFrame, 0, frame, sizeof frame);
    // Pushing to the queue does not touch the model; the rows appear when the timer handler
    // refreshes the view.
    EXPECT_EQ(log()->model()->rowCount(), 0);
    // Calls the handler directly, so the test does not depend on real time passing.
    frame_->OnTimer1001();
    ASSERT_EQ(log()->model()->rowCount(), 400);
    const QRect last = log()->visualRect(log()->model()->index(399, 0));
    EXPECT_TRUE(last.isValid() && last.bottom() < log()->viewport()->height());
}

TEST_F(MainFrameTest, RepeatedInitialUpdateAndNewDocumentDuplicateNothing) {
    CFormSettings* panel = frame_->settingsPanel();
    DeviceOperationsGroup* ops = panel->deviceOperations();
    const int deviceRows = ops->deviceList()->rowCount();
    const int deviceColumns = ops->deviceList()->columnCount();
    const int tagEntries = ops->deviceCombo()->count();
    const int portEntries = panel->portCombo()->count();
    ASSERT_EQ(deviceRows, 3);
    ASSERT_NE(doc_.writer(), nullptr);
    // The address is kept so that the end of the test can tell the same writer from a newly
    // created one.
    LogFileWriter* writer = doc_.writer();
    ASSERT_TRUE(writer->running());

    // A second initial update must not fill the lists and combo boxes again. The counts taken
    // above are compared once the key presses below have been handled too.
    frame_->InitialUpdate();
    QTest::keyClick(frame_.get(), Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(frame_.get(), Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(frame_.get(), Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(frame_.get(), Qt::Key_N, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(log()->model()->columnCount(), 3);
    EXPECT_EQ(log()->horizontalHeader()->count(), 3);
    EXPECT_EQ(ops->deviceList()->rowCount(), deviceRows);
    EXPECT_EQ(ops->deviceList()->columnCount(), deviceColumns);
    EXPECT_EQ(ops->deviceCombo()->count(), tagEntries);
    EXPECT_EQ(panel->portCombo()->count(), portEntries);
    EXPECT_EQ(panel->baudCombo()->count(), 16);
    EXPECT_EQ(panel->logContentCombo()->count(), 2);
    EXPECT_EQ(panel->displayModeCombo()->count(), 2);
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Qm机器人定位"));
    EXPECT_EQ(g_logView.load(), &doc_.logViewLink());
    EXPECT_EQ(doc_.writer(), writer) << "no second writer";
    EXPECT_TRUE(writer->running());
}

// Every text the window shows is written with a face that has its glyphs (no boxes).
TEST_F(MainFrameTest, EveryShownTextHasItsGlyphsInTheWindowFont) {
    EXPECT_TRUE(QFontInfo(frame_->font()).family().contains(QStringLiteral("WenQuanYi")) ||
                QFontDatabase::writingSystems(QFontInfo(frame_->font()).family()).contains(QFontDatabase::SimplifiedChinese))
        << QFontInfo(frame_->font()).family().toStdString();
    // Each text is stored with the widget that shows it, because the glyphs are looked up in that
    // widget's own font and not in one common font.
    std::vector<std::pair<QWidget*, QString>> texts;
    texts.emplace_back(frame_.get(), frame_->windowTitle());
    for (QLabel* l : frame_->findChildren<QLabel*>()) texts.emplace_back(l, l->text());
    for (QAbstractButton* b : frame_->findChildren<QAbstractButton*>()) texts.emplace_back(b, b->text());
    for (QGroupBox* g : frame_->findChildren<QGroupBox*>()) texts.emplace_back(g, g->title());
    for (QComboBox* c : frame_->findChildren<QComboBox*>()) {
        for (int i = 0; i < c->count(); ++i) texts.emplace_back(c, c->itemText(i));
    }
    for (QHeaderView* h : frame_->findChildren<QHeaderView*>()) {
        QAbstractItemModel* m = h->model();
        // A header view may have no model, so the pointer is tested before the column count is
        // read.
        for (int i = 0; m && i < m->columnCount(); ++i) texts.emplace_back(h, m->headerData(i, Qt::Horizontal).toString());
    }
    // The log view's texts: an event and a received frame.
    EventPayload e{kEventUdpListening, {47777, 0, 0, 0}};
    doc_.eventQueue().Push(kKindEvent, 0, &e, sizeof e);
    log()->RefreshLog();
    for (int c = 0; c < 3; ++c) texts.emplace_back(log(), log()->model()->data(log()->model()->index(0, c)).toString());

    int chinese = 0;
    for (const auto& [widget, text] : texts) {
        const QFontMetrics fm(widget->font());
        // Converted to UTF-32 so that a character outside the basic plane is checked as one code
        // point and not as two surrogates.
        for (char32_t ch : text.toUcs4()) {
            if (ch < 0x80) continue;
            // Adds 1 for a character in the range U+4E00 to U+9FFF and 0 otherwise.
            chinese += ch >= 0x4E00 && ch <= 0x9FFF;
            EXPECT_TRUE(fm.inFontUcs4(ch)) << "U+" << std::hex << static_cast<unsigned>(ch) << " in \""
                                           << text.toStdString() << "\" of " << widget->metaObject()->className();
        }
    }
    // Makes sure that the loop really saw Chinese text; with empty lists the glyph checks would
    // pass without testing anything.
    EXPECT_GT(chinese, 50);
}

TEST_F(MainFrameTest, F6CyclesTheFocusThroughThePanes) {
    CFormSettings* panel = frame_->settingsPanel();
    // The focus usually sits on a control inside a pane, so the pane is found by ancestry. The
    // result is null if nothing has the focus or it lies outside the three panes.
    auto paneOfFocus = [&]() -> QWidget* {
        QWidget* f = QApplication::focusWidget();
        for (QWidget* p : {static_cast<QWidget*>(panel), static_cast<QWidget*>(frame_->mapWindow()),
                           static_cast<QWidget*>(log())}) {
            if (f && (f == p || p->isAncestorOf(f))) return p;
        }
        return nullptr;
    };
    log()->setFocus();
    ASSERT_EQ(paneOfFocus(), log());
    // The start is the log view, the last pane, so the first key press already tests the wrap to
    // the settings panel.
    QWidget* forward[] = {panel, frame_->mapWindow(), log(), panel};
    for (QWidget* expected : forward) {
        // The key goes to whichever widget has the focus at that moment, so F6 has to work from
        // inside every pane.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
        EXPECT_EQ(paneOfFocus(), expected);
    }
    // Continues from the settings panel, where the forward round ended, so the first step back
    // wraps to the log view.
    QWidget* backward[] = {log(), frame_->mapWindow(), panel};
    for (QWidget* expected : backward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
        EXPECT_EQ(paneOfFocus(), expected);
    }
}

TEST_F(MainFrameTest, ShutdownWithdrawsAccessPointsAndStopsTimers) {
    // The globals must be set before the window closes; otherwise the null checks afterwards would
    // prove nothing.
    ASSERT_EQ(g_registry.load(), &doc_.registry());
    ASSERT_EQ(g_logView.load(), &doc_.logViewLink());
    ASSERT_NE(g_rxDataList.load(), nullptr);
    // close() must leave the frame object alive, since the test goes on to query it and call its
    // timer handler.
    frame_->close();
    EXPECT_EQ(g_registry.load(), nullptr);
    EXPECT_EQ(g_logView.load(), nullptr);
    EXPECT_EQ(g_rxDataList.load(), nullptr);
    EXPECT_EQ(g_txDataList.load(), nullptr);
    EXPECT_FALSE(frame_->timersActive());
    frame_->OnTimer1001();  // a late tick is harmless
}

}  // namespace
}  // namespace ostrel
