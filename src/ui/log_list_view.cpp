/*
 * Shows one record queue at a time as a three-column table. RefreshLog() turns the queue's write
 * count into a row count, and the model formats a cell when the view asks for it, reading the
 * record by row number. A mode change swaps the queue, which drops the rows to zero, and refreshes
 * at once. OnInitialUpdate() announces the view to the document and the destructor withdraws it,
 * so a non-null document must outlive the view.
 */
#include "ui/log_list_view.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>

#include "app/document.h"
#include "app/text.h"
#include "protocol/render.h"
#include "records/event_text.h"
#include "records/sample_text.h"

namespace ostrel {
namespace {

constexpr int kCellChars = 512;  // text buffer of one cell

QString CellString(const char16_t* text, int n) {
    return n > 0 ? QString::fromUtf16(text, n) : QString();
}

// Clamps to 0..kRecordPayloadMax: a slot whose length is below the header size counts as empty,
// and an oversized length cannot lead the formatters past the payload.
int PayloadLength(const RecordSlot& slot) {
    int n = static_cast<int>(slot.length) - kRecordHeaderSize;
    if (n < 0) n = 0;
    if (n > kRecordPayloadMax) n = kRecordPayloadMax;
    return n;
}

}  // namespace

int LogTimeText(const RecordSlot& slot, char16_t* out, int cap) {
    char stamp[kStampTextSize];
    FormatStampText(slot.stamp, stamp);
    const int n = cap < kStampTextSize ? (cap < 0 ? 0 : cap) : kStampTextSize;
    for (int i = 0; i < n; ++i) out[i] = static_cast<char16_t>(stamp[i]);
    return n;
}

int LogKindText(const RecordSlot& slot, char16_t* out, int cap) {
    BoundedText<char16_t> b(out, cap);
    b.append(RecordKindName(slot.kind));
    return b.size();
}

// Chooses the formatter by the low 16 bits of the kind, so 0x11002 is handled as 0x1002. An
// unlisted kind yields 0 characters and a blank cell.
int LogMessageText(const RecordSlot& slot, char16_t* out, int cap) {
    const int n = PayloadLength(slot);
    switch (slot.kind & 0xFFFFu) {
        case 0x1:
        case 0x1001: return RenderMessageText(slot.payload, n, 0, out, cap);
        case 0x2:
        case 0x1002: return RenderMessageText(slot.payload, n, 1, out, cap);
        case 0x4:
        case 0x1004: return FormatEventText(slot.payload, n, out, cap);
        case 0x11:
        case 0x12:
        case 0x20:
        case 0x31:
        case 0x32: return FormatSampleText(slot, out, cap);
        default: return 0;
    }
}

// ---- model ----

int LogListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int LogListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

Qt::ItemFlags LogListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant LogListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return QVariant();
    if (role == Qt::DisplayRole) {
        switch (section) {
            case 0: return QStringLiteral("时间");
            case 1: return QStringLiteral("类型");
            case 2: return QStringLiteral("消息");
            default: return QVariant();
        }
    }
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
    return QVariant();
}

// The row check also covers a null queue: setQueue() leaves no rows and RefreshLog() returns
// before adding any, so ReadRecord() is not reached. A record that cannot be read gives an empty
// cell.
QVariant LogListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rows_) return QVariant();
    RecordSlot slot;
    if (!ReadRecord(queue_, index.row(), slot)) return QVariant();
    ++cellsFormatted_;
    char16_t text[kCellChars];
    int n = 0;
    switch (index.column()) {
        case 0: n = LogTimeText(slot, text, kCellChars); break;
        case 1: n = LogKindText(slot, text, kCellChars); break;
        case 2: n = LogMessageText(slot, text, kCellChars); break;
        default: return QVariant();
    }
    return CellString(text, n);
}

// Rows start at 0 even if the queue already holds records; the next RefreshLog() adds them.
void LogListModel::setQueue(const RecordQueue* queue) {
    beginResetModel();
    queue_ = queue;
    rows_ = 0;
    endResetModel();
}

bool LogListModel::growTo(int rows) {
    if (rows == rows_) return false;
    if (rows < rows_) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return false;
    }
    // Qt takes the first and last new row, both inclusive: going from 10 to 13 rows announces
    // 10..12. An insertion keeps the selection, which a reset would clear.
    beginInsertRows(QModelIndex(), rows_, rows - 1);
    rows_ = rows;
    endInsertRows();
    return true;
}

// ---- view ----

CLogListView::CLogListView(COstrelDoc* doc, QWidget* parent)
    : QTableView(parent), doc_(doc), model_(new LogListModel(this)) {
    setObjectName(QStringLiteral("logListView"));
    model_->setQueue(QueueOf(mode_));
    setModel(model_);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setAutoScroll(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // Fixed row height: the view never asks a row for its size.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // sectionClicked needs clickable sections; the click only moves the sort mark, as sorting
    // itself is off.
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSortIndicatorShown(false);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &CLogListView::OnHeaderClicked);
}

CLogListView::~CLogListView() {
    if (doc_) doc_->WithdrawLogView();
}

const RecordQueue* CLogListView::QueueOf(int mode) const {
    if (!doc_) return nullptr;
    switch (mode) {
        case kLogShowTraffic: return &doc_->trafficQueue();
        case kLogShowSamples: return &doc_->sampleQueue();
        default: return &doc_->eventQueue();
    }
}

void CLogListView::OnInitialUpdate() {
    if (initialised_) return;
    initialised_ = true;
    setColumnWidth(0, 150);
    setColumnWidth(1, 80);
    setColumnWidth(2, 500);
    // The first two columns take 230 pixels, so a view 800 wide gives the message column 540. At
    // 300 or less it keeps 500.
    if (width() > 300) setColumnWidth(2, width() - 260);
    if (doc_) doc_->PublishLogView();
}

void CLogListView::RefreshLog() {
    const RecordQueue* q = model_->queue();
    if (q == nullptr || !q->hasStorage()) {
        viewport()->update();
        return;
    }
    // One read of the count serves the whole pass, so the row count and the scroll target agree
    // even if records arrive meanwhile.
    const std::uint64_t count = q->writeCount();
    const std::uint32_t capacity = q->capacity();
    if (count > capacity) {
        // Full ring: capacity rows whose records move up with every new one; no scrolling.
        model_->growTo(static_cast<int>(capacity));
        // Once the row count stays at capacity, no insertion tells the view that texts changed;
        // dataChanged does, limited to the rows on screen.
        const int first = rowAt(0);
        if (first >= 0) {
            int last = rowAt(viewport()->height() - 1);
            if (last < 0) last = model_->rowCount() - 1;
            emit model_->dataChanged(model_->index(first, 0), model_->index(last, 2), {Qt::DisplayRole});
        }
        viewport()->update();
        return;
    }
    const bool grew = model_->growTo(static_cast<int>(count));
    // With follow set this runs on each pass, new rows or not, so a user who scrolled up is
    // brought back to the end.
    if (follow_ && count > 0) {
        // The scroll range follows the new row count only after the delayed layout.
        if (grew) updateGeometries();
        // Aims at the leftmost column on screen, so a pane scrolled to a later column is not
        // pulled back to column 0.
        int column = columnAt(0);
        if (column < 0) column = 0;
        scrollTo(model_->index(static_cast<int>(count) - 1, column), QAbstractItemView::EnsureVisible);
    }
    viewport()->update();
}

void CLogListView::SelectDisplayMode(unsigned value) {
    // A repeated or too large mode changes nothing but the focus. After a real change RefreshLog()
    // fills the rows at once, and with follow set it may scroll from the top to the end.
    if (value != static_cast<unsigned>(mode_) && value <= 2u) {
        scrollToTop();
        mode_ = static_cast<int>(value);
        model_->setQueue(QueueOf(mode_));
        RefreshLog();
    }
    setFocus(Qt::OtherFocusReason);
}

void CLogListView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // The view's own width (the event is the viewport's).
    (void)event;
    // The count check covers a resize that comes before the header has its three columns. A resize
    // above 300 replaces a width the user dragged.
    if (horizontalHeader()->count() == 3 && width() > 300) setColumnWidth(2, width() - 260);
}

void CLogListView::OnHeaderClicked(int column) {
    if (!doc_ || column < 0 || column >= 3) return;
    for (int c = 0; c < 3; ++c) {
        // A first click gives 1 and further clicks alternate between 2 and 1. Two clicks on column
        // 0 and then one on column 1 leave the marks 0, 1, 0.
        if (c == column) marks_[c] = marks_[c] == 1 ? 2 : 1;
        else marks_[c] = 0;
    }
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setSortIndicator(column, marks_[column] == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
    viewport()->update();
}

}  // namespace ostrel
