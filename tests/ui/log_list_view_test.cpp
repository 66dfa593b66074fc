/*
 * Checks the log list at two levels: the live view over a document's record queues, and the
 * functions that turn a single record into cell text. In the view tests, records are pushed
 * straight into a queue, and the model sees them after RefreshLog or a switch of display mode. The
 * tests then read rows through the model and compare scroll position, focus, header marks and the
 * count of formatted cells. The cell tests need no view: they build a RecordSlot by hand and
 * compare the returned characters. The time test first sets the shared clock origin, because the
 * formatter receives just the record.
 */
#include "ui/log_list_view.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <cstring>

#include "app/clock.h"
#include "app/document.h"
#include "records/event_text.h"
#include "records/sample_text.h"
#include "ui/ui_test_support.h"

namespace ostrel {
namespace {

using uitest::TempSettings;

// The value goes into the first of the four event parameters and the others stay zero. The payload
// is pushed as the raw bytes of the struct, so a test can tell rows apart by the number that
// appears in the message.
void PushEventTo(RecordQueue& q, std::int32_t code, std::int32_t v1, std::uint32_t stamp = 0) {
    EventPayload e{code, {v1, 0, 0, 0}};
    q.Push(kKindEvent, stamp, &e, sizeof e);
}

// Reads through the model and not the painted view, so a row that is scrolled off the screen can
// be checked too.
QString Cell(const CLogListView& v, int row, int column) {
    return v.model()->data(v.model()->index(row, column)).toString();
}

class LogListViewTest : public ::testing::Test {
protected:
    // The view is built on the document, updated, shown and then made the active window. The last
    // step matters to the focus tests, since a widget reports hasFocus only while its window is
    // active.
    void SetUp() override {
        view_ = std::make_unique<CLogListView>(&doc_);
        view_->resize(800, 300);
        view_->OnInitialUpdate();
        view_->show();
        QApplication::setActiveWindow(view_.get());
    }
    // Destroys the view while the document it was given is still alive.
    void TearDown() override { view_.reset(); }

    // Members are constructed in this order and destroyed in reverse, so the settings are in place
    // before the document is built and outlive it.
    TempSettings settings_{"[transfer]\nuse=1\n"};
    COstrelDoc doc_;
    std::unique_ptr<CLogListView> view_;
};

TEST_F(LogListViewTest, PublishesTheDocumentQueuesUntilDestroyed) {
    // What is published is the address of the link object inside the document, not of the view.
    // The view's lifetime still governs it: once the view is gone the global must read null,
    // though the document lives on.
    ASSERT_EQ(g_logView.load(), &doc_.logViewLink());
    view_.reset();
    EXPECT_EQ(g_logView.load(), nullptr);
}

TEST_F(LogListViewTest, ColumnsAndTheMessageColumnFollowingTheWidth) {
    ASSERT_EQ(view_->model()->columnCount(), 3);
    EXPECT_EQ(view_->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("时间"));
    EXPECT_EQ(view_->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("类型"));
    EXPECT_EQ(view_->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("消息"));
    EXPECT_EQ(view_->columnWidth(0), 150);
    EXPECT_EQ(view_->columnWidth(1), 80);
    EXPECT_EQ(view_->columnWidth(2), 540);  // 800 - 260
    view_->resize(1000, 300);
    // The same rule gives 1000 - 260 = 740. The 260 is made up of the two fixed columns, 150 + 80,
    // and 30 pixels more.
    EXPECT_EQ(view_->columnWidth(2), 740);
    view_->resize(300, 300);
    EXPECT_EQ(view_->columnWidth(2), 740) << "at 300 pixels or less the column keeps its width";
}

TEST_F(LogListViewTest, RowCountsGrowByInsertionAndStopAtCapacityAfterAWrap) {
    // The spies are attached before the first refresh, so the counts at the end cover the whole
    // life of the model's rows in this test.
    QSignalSpy resets(view_->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(view_->model(), &QAbstractItemModel::rowsInserted);
    RecordQueue& events = doc_.eventQueue();
    view_->RefreshLog();
    EXPECT_EQ(view_->model()->rowCount(), 0);

    for (int i = 0; i < 3; ++i) PushEventTo(events, kEventUdpListening, 1000 + i);
    view_->RefreshLog();
    ASSERT_EQ(view_->model()->rowCount(), 3);
    EXPECT_EQ(Cell(*view_, 0, 1), QStringLiteral("日志"));
    EXPECT_EQ(Cell(*view_, 0, 2), QStringLiteral("$ 开始监听UDP端口【1000】。")) << "oldest first";
    EXPECT_EQ(Cell(*view_, 2, 2), QStringLiteral("$ 开始监听UDP端口【1002】。"));
    EXPECT_TRUE(Cell(*view_, 3, 0).isEmpty()) << "a row beyond the records shows nothing";

    const int capacity = static_cast<int>(events.capacity());
    // Together with the first three, capacity + 5 records have now been pushed, numbered 1000 to
    // 1000 + capacity + 4. The ring drops the five oldest, so row 0 becomes 1005 and the last row
    // holds the highest number.
    for (int i = 3; i < capacity + 5; ++i) PushEventTo(events, kEventUdpListening, 1000 + i);
    view_->RefreshLog();
    EXPECT_EQ(view_->model()->rowCount(), capacity);
    EXPECT_EQ(Cell(*view_, 0, 2), QStringLiteral("$ 开始监听UDP端口【1005】。")) << "the oldest records dropped out";
    EXPECT_EQ(Cell(*view_, capacity - 1, 2), QStringLiteral("$ 开始监听UDP端口【%1】。").arg(1000 + capacity + 4));

    // Still full: the rows move up, the count stays.
    PushEventTo(events, kEventUdpListening, 99999);
    view_->RefreshLog();
    EXPECT_EQ(view_->model()->rowCount(), capacity);
    EXPECT_EQ(Cell(*view_, capacity - 1, 2), QStringLiteral("$ 开始监听UDP端口【99999】。"));
    // One more push into a full ring drops one more record, so the top row moves from 1005 to
    // 1006.
    EXPECT_EQ(Cell(*view_, 0, 2), QStringLiteral("$ 开始监听UDP端口【1006】。"));

    EXPECT_EQ(resets.count(), 0) << "the timer's refresh never resets the model";
    // One insertion took the model from 0 to 3 rows and one from 3 to capacity. The empty refresh
    // and the one on the full ring add no rows and so must emit nothing.
    EXPECT_EQ(inserts.count(), 2);
}

// Only the cells on screen are formatted: a full ring of received frames costs what ten
// rows cost, at the top, after a scroll and while following the end.
TEST_F(LogListViewTest, OnlyVisibleCellsAreFormatted) {
    const LogListModel* model = view_->logModel();
    std::uint8_t frame[12] = {0x51, 0x4D, 0x66, 0x06};
    RecordQueue& traffic = doc_.trafficQueue();
    view_->SelectDisplayMode(kLogShowTraffic);
    const int rowHeight = view_->verticalHeader()->defaultSectionSize();
    // The extra row allows for one that is only partly visible at the bottom edge of the viewport.
    const int visibleRows = view_->viewport()->height() / rowHeight + 1;
    // What the event loop does after a refresh: the delayed layout, then the paint.
    auto formattedByRepaint = [&] {
        // Returns the growth of the model's running counter. processEvents may already paint once
        // before the forced repaint, which is why the limits below allow two paints of three
        // columns per visible row.
        const std::uint64_t before = model->cellsFormatted();
        QApplication::processEvents();
        view_->viewport()->repaint();
        return model->cellsFormatted() - before;
    };

    for (int i = 0; i < 10; ++i) traffic.Push(kKindReceivedFrame, 0, frame, sizeof frame);
    view_->RefreshLog();
    const std::uint64_t ten = formattedByRepaint();
    // The number of paints is not fixed, so the test asks for a multiple of 10 * 3 cells. The
    // check for more than zero below is needed because 0 % 30 is also 0.
    EXPECT_EQ(ten % 30, 0u) << "ten rows, three columns (per paint)";
    EXPECT_GT(ten, 0u);

    const int capacity = static_cast<int>(traffic.capacity());
    // Brings the total to capacity + 1000 frames, so the ring has wrapped and the model is at its
    // largest row count.
    for (int i = 10; i < capacity + 1000; ++i) traffic.Push(kKindReceivedFrame, 0, frame, sizeof frame);
    std::uint64_t before = model->cellsFormatted();
    view_->RefreshLog();
    ASSERT_EQ(view_->model()->rowCount(), capacity);
    EXPECT_LE(model->cellsFormatted() - before, 3u * visibleRows) << "the refresh itself formats nothing beyond the screen";
    EXPECT_LE(formattedByRepaint(), 2 * 3u * visibleRows);
    view_->verticalScrollBar()->setValue(capacity / 2);
    EXPECT_LE(formattedByRepaint(), 2 * 3u * visibleRows);
    // Follow is switched on with the ring full and the list scrolled to the middle. The refresh
    // then adds no rows, so the position is expected to stay at capacity / 2 in spite of the flag.
    view_->SetFollow(1);
    before = model->cellsFormatted();
    view_->RefreshLog();
    QApplication::processEvents();
    view_->viewport()->repaint();
    EXPECT_LE(model->cellsFormatted() - before, 2 * 3u * visibleRows);
    EXPECT_EQ(view_->verticalScrollBar()->value(), capacity / 2) << "a full ring's refresh does not scroll";
}

// The sample queue's records read as the record queue's sample text.
TEST_F(LogListViewTest, SampleRecordsShowTheSampleText) {
    // Layout of a sample payload: the tag in bytes 0 and 1, low byte first, then from byte 2
    // entries of ten bytes, each a 2-byte id and an 8-byte double. Four entries fill 2 + 4 * 10 =
    // 42 bytes, and three floats for the position follow, ending at 54.
    std::uint8_t payload[54] = {};
    payload[0] = 0x2B;
    payload[1] = 0x1A;
    const std::uint16_t anchor = 0x101;
    const double range = 1.5;
    std::memcpy(payload + 2, &anchor, 2);
    std::memcpy(payload + 4, &range, 8);
    const float xyz[3] = {1, 2, 3};
    std::memcpy(payload + 42, xyz, 12);
    // The low byte of the kind is printed as a character and the upper half as a number. So
    // 0x00070031 gives "1" (character 0x31) before the colon and 7 after the tag.
    doc_.sampleQueue().Push(0x00070031, 0, payload, sizeof payload);
    // Switching the mode loads the rows by itself; no RefreshLog is needed before the row count is
    // read.
    view_->SelectDisplayMode(kLogShowSamples);
    ASSERT_EQ(view_->model()->rowCount(), 1);
    EXPECT_EQ(Cell(*view_, 0, 1), QStringLiteral("采样及位置"));
    RecordSlot slot;
    ASSERT_TRUE(ReadRecord(&doc_.sampleQueue(), 0, slot));
    char16_t text[256];
    // The formatter returns the number of characters written, and that count limits the string.
    // The cell is compared both with the formatter run on the stored record and with a literal, so
    // a change that alters both in step is still caught.
    EXPECT_EQ(Cell(*view_, 0, 2), QString::fromUtf16(text, FormatSampleText(slot, text, 256)));
    EXPECT_EQ(Cell(*view_, 0, 2), QStringLiteral("1:1A2B,7,{101:1.50},{1.00,2.00,3.00}"));
}

TEST_F(LogListViewTest, FollowFlagKeepsTheLastRowVisibleAndClearFlagKeepsThePosition) {
    RecordQueue& events = doc_.eventQueue();
    // visualRect works in viewport coordinates, so a row passes only if it lies wholly between the
    // top and the bottom edge. With no rows the index is invalid, the rectangle is too, and the
    // result is false.
    auto lastRowVisible = [&] {
        const int last = view_->model()->rowCount() - 1;
        const QRect r = view_->visualRect(view_->model()->index(last, 0));
        return r.isValid() && r.top() >= 0 && r.bottom() < view_->viewport()->height();
    };

    for (int i = 0; i < 500; ++i) PushEventTo(events, kEventUdpListening, i);
    view_->RefreshLog();
    EXPECT_EQ(view_->verticalScrollBar()->value(), 0);
    EXPECT_FALSE(lastRowVisible());

    view_->SetFollow(1);
    for (int round = 0; round < 3; ++round) {
        // New records arrive before each refresh, so the view has to move to the end again every
        // round and not just when the flag is set.
        for (int i = 0; i < 200; ++i) PushEventTo(events, kEventUdpListening, i);
        view_->RefreshLog();
        EXPECT_TRUE(lastRowVisible()) << "round " << round;
    }

    view_->SetFollow(0);
    // A position away from both the top and the end shows a jump in either direction.
    view_->verticalScrollBar()->setValue(100);
    for (int i = 0; i < 300; ++i) PushEventTo(events, kEventUdpListening, i);
    view_->RefreshLog();
    EXPECT_EQ(view_->verticalScrollBar()->value(), 100);
    EXPECT_FALSE(lastRowVisible());
}

TEST_F(LogListViewTest, ModeSwitchingShowsTheOtherQueueFromRowZero) {
    for (int i = 0; i < 400; ++i) PushEventTo(doc_.eventQueue(), kEventUdpListening, i);
    std::uint8_t frame[12] = {0x51, 0x4D, 0x66, 0x06};
    for (int i = 0; i < 7; ++i) doc_.trafficQueue().Push(kKindReceivedFrame, 0, frame, sizeof frame);
    view_->RefreshLog();
    // Leaves the event list scrolled down. The last step below returns to this queue and expects
    // 0, so the old position must not be restored.
    view_->verticalScrollBar()->setValue(200);

    struct Step {
        unsigned value;
        int mode;
        int rows;
        int scroll;  // expected scroll value afterwards; -1: unchanged
    };
    const Step steps[] = {
        {1, kLogShowTraffic, 7, 0},  // other queue, from row 0
        {1, kLogShowTraffic, 7, -1},  // same mode: nothing but the focus
        {3, kLogShowTraffic, 7, -1},  // above 2: ignored
        {0xFFFFFFFFu, kLogShowTraffic, 7, -1},
        {2, kLogShowSamples, 0, 0},
        {0, kLogShowEvents, 400, 0},
    };
    for (const Step& s : steps) {
        const int before = view_->verticalScrollBar()->value();
        // Focus is dropped before each step, so the check at the end proves that SelectDisplayMode
        // took it back, also for a repeated mode and for ignored values.
        view_->clearFocus();
        view_->SelectDisplayMode(s.value);
        EXPECT_EQ(view_->displayMode(), s.mode) << s.value;
        EXPECT_EQ(view_->model()->rowCount(), s.rows) << s.value;
        EXPECT_EQ(view_->verticalScrollBar()->value(), s.scroll < 0 ? before : s.scroll) << s.value;
        EXPECT_TRUE(view_->hasFocus()) << s.value;
    }
}

TEST_F(LogListViewTest, SortArrowOnlyMarksAndTypeAheadNeverMatches) {
    for (int i = 0; i < 5; ++i) PushEventTo(doc_.eventQueue(), kEventUdpListening, i);
    view_->RefreshLog();
    QHeaderView* header = view_->horizontalHeader();
    auto click = [&](int column) {
        // Aims 5 pixels inside the left edge of the section, in the coordinates of the header's
        // viewport, which receives the click.
        const QPoint at(header->sectionViewportPosition(column) + 5, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    };
    const QString firstRow = Cell(*view_, 0, 2);
    struct Step {
        int column;
        // Expected mark for each column: 0 none, 1 ascending, 2 descending.
        int marks[3];
    };
    // Clicking the same column flips its mark between 1 and 2. Clicking another column clears the
    // old mark and starts at 1 there, so at most one column is marked.
    const Step steps[] = {{1, {0, 1, 0}}, {1, {0, 2, 0}}, {1, {0, 1, 0}}, {0, {1, 0, 0}}, {0, {2, 0, 0}}};
    for (const Step& s : steps) {
        click(s.column);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(view_->sortMark(c), s.marks[c]) << "column " << c;
        EXPECT_EQ(header->sortIndicatorSection(), s.column);
        EXPECT_EQ(header->sortIndicatorOrder(), s.marks[s.column] == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
        EXPECT_EQ(Cell(*view_, 0, 2), firstRow) << "rows are never reordered";
    }

    // Type-ahead is tried in two ways, by key events and by a direct call to keyboardSearch. The
    // current row is set to 1 first, so that a jump to another row would show.
    view_->setCurrentIndex(view_->model()->index(1, 0));
    QTest::keyClicks(view_.get(), QStringLiteral("$ 2026"));
    view_->keyboardSearch(QStringLiteral("$"));
    EXPECT_EQ(view_->currentIndex().row(), 1);
}

// Cell texts of single records.
class LogCellTextTest : public ::testing::Test {};

// Builds the slot with the byte layout that the formatters read. Ids and tag are written low byte
// first, and doubles and floats go in with memcpy because their offsets are not aligned.
RecordSlot SampleSlot(std::uint32_t kind, std::uint16_t tag, std::vector<std::pair<std::uint16_t, double>> m,
                      float x, float y, float z) {
    RecordSlot s{};
    s.length = 64;
    s.kind = kind;
    s.payload[0] = static_cast<std::uint8_t>(tag);
    s.payload[1] = static_cast<std::uint8_t>(tag >> 8);
    // Entries past the fourth are left out: a fifth would start at 2 + 4 * 10 = 42 and overlap the
    // position.
    for (std::size_t i = 0; i < m.size() && i < 4; ++i) {
        std::uint8_t* p = s.payload + 2 + i * 10;
        p[0] = static_cast<std::uint8_t>(m[i].first);
        p[1] = static_cast<std::uint8_t>(m[i].first >> 8);
        std::memcpy(p + 2, &m[i].second, 8);
    }
    std::memcpy(s.payload + 42, &x, 4);
    std::memcpy(s.payload + 46, &y, 4);
    std::memcpy(s.payload + 50, &z, 4);
    return s;
}

// Runs one of the cell formatters on a local buffer and keeps as many characters as it reports.
// cap must not be more than 512, the size of that buffer.
QString Text(int (*fn)(const RecordSlot&, char16_t*, int), const RecordSlot& s, int cap = 512) {
    char16_t buf[512];
    return QString::fromUtf16(buf, fn(s, buf, cap));
}

TEST_F(LogCellTextTest, SampleTexts) {
    const std::vector<std::pair<std::uint16_t, double>> two = {{0x101, 1.5}, {0x102, 2.25}};
    struct Case {
        RecordSlot slot;
        QString text;
    };
    // The character before the colon is the low byte of the kind, so 0x11 and 0x12 yield control
    // characters and 0x20 a space. Kind 0x12 prints its values with many more decimals than 0x11
    // and 0x31, and the position appears for 0x20 and 0x31 but not for 0x11 or 0x12.
    const Case cases[] = {
        {SampleSlot(0x00070031, 0x1A2B, two, 1, 2, 3), QStringLiteral("1:1A2B,7,{101:1.50,102:2.25},{1.00,2.00,3.00}")},
        {SampleSlot(0x00070011, 0x1A2B, two, 1, 2, 3), QChar(0x11) + QStringLiteral(":1A2B,7,{101:1.50,102:2.25}")},
        {SampleSlot(0x00000012, 0x5, {{0x7, 0.5}}, 0, 0, 0), QChar(0x12) + QStringLiteral(":5,0,{7:0.500000000000000}")},
        {SampleSlot(0x00000011, 0x5, {}, 0, 0, 0), QChar(0x11) + QStringLiteral(":5,0,}")},
        {SampleSlot(0x00010020, 0xAB, {}, -1.5f, 0.25f, 0), QStringLiteral(" :AB,1,{{-1.50,0.25,0.00}")},
        {SampleSlot(0x00000031, 0x1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 0, 0, 0),
         QStringLiteral("1:1,0,{1:1.00,2:2.00,3:3.00,4:4.00},{0.00,0.00,0.00}")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(LogMessageText, c.slot), c.text) << c.text.toStdString();
    }
    // Cut to the buffer it is given.
    EXPECT_EQ(Text(LogMessageText, cases[0].slot, 10), cases[0].text.left(10));
}

TEST_F(LogCellTextTest, KindNamesAndMessageRules) {
    struct Case {
        std::uint32_t kind;
        const char16_t* name;
    };
    // The upper 16 bits do not affect the name: 0x00050001 reads the same as 1. Kinds without a
    // name give an empty text, and 0x1004 is one of them although its message is rendered further
    // down.
    const Case cases[] = {
        {1, u"接收报文"},      {2, u"发送报文"},         {4, u"日志"},         {0x11, u"TOF采样"},
        {0x12, u"TOA采样"},    {0x21, u"位置"},          {0x22, u"位置"},      {0x31, u"采样及位置"},
        {0x32, u"采样及位置"}, {0x1001, u"收包片段"},    {0x1002, u"发包片段"}, {0x00050001, u"接收报文"},
        {0x20, u""},           {0x1004, u""},            {3, u""},             {0xFFFF, u""},
    };
    for (const Case& c : cases) {
        RecordSlot s{};
        s.length = 10;
        s.kind = c.kind;
        EXPECT_EQ(Text(LogKindText, s), QString::fromUtf16(c.name)) << std::hex << c.kind;
    }
    // Positions have a name but no message text; a fragment of a frame renders nothing.
    RecordSlot pos = SampleSlot(0x21, 1, {{1, 1}}, 1, 2, 3);
    EXPECT_TRUE(Text(LogMessageText, pos).isEmpty());
    RecordSlot fragment{};
    fragment.length = 64;
    fragment.kind = kKindReceivedFragment;
    fragment.payload[0] = 0x51;
    fragment.payload[1] = 0x4D;
    fragment.payload[2] = 0x10;
    fragment.payload[3] = 200;
    EXPECT_TRUE(Text(LogMessageText, fragment).isEmpty());
    // Event records (also flagged 0x1000) use the event texts.
    RecordSlot event{};
    EventPayload e{kEventUdpOpenFailed, {5000, 0, 0, 0}};
    // The same payload serves both kinds in the loop; only the kind changes, so both must give the
    // same message.
    std::memcpy(event.payload, &e, sizeof e);
    event.length = 30;
    for (std::uint32_t kind : {0x4u, 0x1004u}) {
        event.kind = kind;
        EXPECT_EQ(Text(LogMessageText, event), QStringLiteral("$ 打开UDP接收端口【5000】失败。"));
    }
}

TEST_F(LogCellTextTest, TimesFollowTheClockOrigin) {
    // 2024-02-29 23:59:30.250 local time.
    LocalTime origin{2024, 2, 29, 23, 59, 30, 250};
    // LogTimeText is handed just the slot, so the origin has to reach it through the clock's own
    // state and must be set before the first call.
    SetClockOriginForTest(LocalTimeToEpochMs(origin));
    struct Case {
        std::uint32_t stamp;
        const char* text;
    };
    // Stamps are milliseconds added to the origin. With an origin at .250, 749 still fits in the
    // same second (.999) while 750 carries into the next. The 500000 case passes midnight on a
    // leap day and must land on 1 March.
    const Case cases[] = {
        {0, "2024-02-29 23:59:30.250"},
        {500000, "2024-03-01 00:07:50.250"},  // plus 8 minutes 20 seconds
        {749, "2024-02-29 23:59:30.999"},
        {750, "2024-02-29 23:59:31.000"},
    };
    for (const Case& c : cases) {
        RecordSlot s{};
        s.stamp = c.stamp;
        EXPECT_EQ(Text(LogTimeText, s).toStdString(), c.text);
    }
}

}  // namespace
}  // namespace ostrel
