// The log pane: a virtual table over one of the document's record queues (events,
// received frames or samples). It keeps no copy of any record: each visible cell is
// formatted on request from the slot the queue holds at that moment.
#pragma once
#include <QAbstractTableModel>
#include <QTableView>
#include <cstdint>

#include "records/record_queue.h"

namespace ostrel {

class COstrelDoc;

enum LogDisplayMode : int { kLogShowEvents = 0, kLogShowTraffic = 1, kLogShowSamples = 2 };

// Cell texts of one record (also used by tests and the benchmark). Each returns the
// characters written into out (at most cap, no terminator). Sample kinds take the record
// queue's sample text (FormatSampleText).
int LogTimeText(const RecordSlot& slot, char16_t* out, int cap);
int LogKindText(const RecordSlot& slot, char16_t* out, int cap);
int LogMessageText(const RecordSlot& slot, char16_t* out, int cap);

class LogListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit LogListModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The arrow is only a mark: the rows are never reordered.
    void sort(int, Qt::SortOrder) override {}

    // Shows another queue (a mode change, never the timer): the model is reset.
    void setQueue(const RecordQueue* queue);
    const RecordQueue* queue() const { return queue_; }

    // Grows the row count to `rows` with an insertion (never a reset); a smaller value
    // (not reachable: queues only grow) resets. Returns true when rows were added.
    bool growTo(int rows);

    // Cell texts made so far (only the cells the view asks for, i.e. the visible ones).
    std::uint64_t cellsFormatted() const { return cellsFormatted_; }

private:
    const RecordQueue* queue_ = nullptr;
    int rows_ = 0;
    mutable std::uint64_t cellsFormatted_ = 0;
};

class CLogListView : public QTableView {
    Q_OBJECT
public:
    // doc may be null (no queues: the list stays empty).
    explicit CLogListView(COstrelDoc* doc, QWidget* parent = nullptr);
    ~CLogListView() override;

    // Columns, then publishes the document's queues as g_logView. Runs once.
    void OnInitialUpdate();

    // Timer 1001: recount the rows of the shown queue, follow the end when asked, repaint.
    void RefreshLog();
    // Pane-setting item 1: a new mode (at most 2) scrolls to row 0 and refreshes; the focus
    // moves to the view in every case.
    void SelectDisplayMode(unsigned value);
    // Pane-setting item 2.
    void SetFollow(int value) { follow_ = value; }

    int displayMode() const { return mode_; }
    int followFlag() const { return follow_; }
    LogListModel* logModel() const { return model_; }
    // The header's sort mark per column: 0 none, 1 ascending, 2 descending.
    int sortMark(int column) const { return column >= 0 && column < 3 ? marks_[column] : 0; }

    // Type-ahead search never matches a row.
    void keyboardSearch(const QString&) override {}

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnHeaderClicked(int column);
    const RecordQueue* QueueOf(int mode) const;

    COstrelDoc* doc_;
    LogListModel* model_;
    int follow_ = 0;
    int mode_ = kLogShowEvents;
    int marks_[3] = {0, 0, 0};
    bool initialised_ = false;
};

}  // namespace ostrel
