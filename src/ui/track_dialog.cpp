/*
 * Lets the user enter up to 64 track points by hand and turns them into 16-bit values on OK. One
 * editor widget floats over the list: beginEdit places it on a cell and records that cell, its
 * focus loss calls commitCell, and commitCell checks and stores the text and may call beginEdit
 * again. Cells hold plain text until accept() parses them into points_. Message boxes, hiding and
 * closing all move the focus, so committing_, ending_ and the -1 editing state decide whether a
 * focus loss counts as a commit.
 */
#include "ui/track_dialog.h"

#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableWidget>

#include "app/settings.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"

namespace ostrel {

namespace {

const QString kTitle = QStringLiteral("设置轨迹点");

std::int64_t CellValue(const QString& text) {
    return LeadingInt(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
}

}  // namespace

// Backspace and Enter carry control characters and the arrows no text, so they fail the isPrint
// test and reach QLineEdit. A typed "7" passes the loop; a typed "-" is printable but no digit and
// stops there.
void TrackCellEditor::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    const bool printable = !text.isEmpty() && text.at(0).isPrint();
    const bool shortcut = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (printable && !shortcut) {
        for (QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                event->accept();  // swallowed: not a digit
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}

void TrackCellEditor::focusOutEvent(QFocusEvent* event) {
    // The base class finishes its own focus handling first, because the slot behind focusLost may
    // hide this editor or give it the focus again.
    QLineEdit::focusOutEvent(event);
    // The editor's own context menu (for pasting) takes the focus for a moment.
    if (event->reason() != Qt::PopupFocusReason) emit focusLost();
}

CDlgSetTrack::CDlgSetTrack(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("设置目标轨迹"));
    setWindowFlags((windowFlags() | Qt::WindowSystemMenuHint | Qt::WindowTitleHint) & ~Qt::WindowContextHelpButtonHint);

    ok_ = new QPushButton(QStringLiteral("确定"), this);
    // Enter goes to OK even while another button has the focus: the others give up auto-default,
    // which buttons in a QDialog have unless told otherwise.
    ok_->setDefault(true);
    ok_->setAutoDefault(true);
    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    cancel_->setAutoDefault(false);
    list_ = new QTableWidget(0, 5, this);
    add_ = new QPushButton(QStringLiteral("新增位置点"), this);
    add_->setAutoDefault(false);
    delete_ = new QPushButton(QStringLiteral("删除选中点"), this);
    delete_->setAutoDefault(false);
    editor_ = new TrackCellEditor(this);

    // Report list: five left-aligned columns, grid lines, full-row selection.
    const char16_t* titles[5] = {u"序号", u"X(cm)", u"Y(cm)", u"Z(cm)", u"T(ms)"};
    const int widths[5] = {50, 70, 70, 70, 70};
    for (int c = 0; c < 5; ++c) {
        auto* h = new QTableWidgetItem(QString::fromUtf16(titles[c]));
        h->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        list_->setHorizontalHeaderItem(c, h);
        list_->setColumnWidth(c, widths[c]);
    }
    list_->verticalHeader()->setVisible(false);
    list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list_->horizontalHeader()->setSectionsClickable(false);
    list_->horizontalHeader()->setHighlightSections(false);
    list_->setShowGrid(true);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The table's built-in cell editors stay closed; one opened by a double click would store its
    // text without the range checks.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setWordWrap(false);

    editor_->hide();

    connect(ok_, &QPushButton::clicked, this, &CDlgSetTrack::accept);
    connect(cancel_, &QPushButton::clicked, this, &CDlgSetTrack::reject);
    connect(add_, &QPushButton::clicked, this, &CDlgSetTrack::addPoint);
    connect(delete_, &QPushButton::clicked, this, &CDlgSetTrack::deleteSelectedPoint);
    connect(list_, &QTableWidget::cellDoubleClicked, this, &CDlgSetTrack::onDoubleClicked);
    // This is a direct call from focusOutEvent, so the text has already been checked when a button
    // that took the focus by a click runs its slot.
    connect(editor_, &TrackCellEditor::focusLost, this, &CDlgSetTrack::commitCell);

    layoutControls();
    // Tab order of the template: OK, Cancel, list, add, delete, editor.
    setTabOrder(ok_, cancel_);
    setTabOrder(cancel_, list_);
    setTabOrder(list_, add_);
    setTabOrder(add_, delete_);
    setTabOrder(delete_, editor_);
}

CDlgSetTrack::~CDlgSetTrack() {
    // The editor loses the focus while the base class deletes it: no commit into a dialog
    // that is already half destroyed.
    disconnect(editor_, nullptr, this, nullptr);
}

void CDlgSetTrack::layoutControls() {
    const DialogUnits du(font());
    setFixedSize(du.x(262), du.y(193));
    ok_->setGeometry(du.rect(151, 172, 50, 14));
    cancel_->setGeometry(du.rect(205, 172, 50, 14));
    list_->setGeometry(du.rect(7, 7, 248, 157));
    add_->setGeometry(du.rect(7, 172, 50, 14));
    delete_->setGeometry(du.rect(69, 172, 50, 14));
    editor_->setGeometry(du.rect(121, 163, 40, 14));
}

void CDlgSetTrack::updateAddButton() { add_->setEnabled(list_->rowCount() < kPointsMax); }

void CDlgSetTrack::addPoint() {
    const int n = list_->rowCount();
    if (n >= kPointsMax) return;  // the points array holds 64
    list_->insertRow(n);
    list_->setItem(n, kColumnNumber, new QTableWidgetItem(QString::number(n + 1)));
    for (int c = kColumnX; c <= kColumnT; ++c) list_->setItem(n, c, new QTableWidgetItem(QString()));
    updateAddButton();
    beginEdit(n, kColumnX);
}

void CDlgSetTrack::deleteSelectedPoint() {
    int row = list_->currentRow();
    // A row can be current without being selected, and deleting it would remove a point that is
    // not marked.
    if (row >= 0 && !list_->selectionModel()->isRowSelected(row, QModelIndex())) row = -1;
    if (row < 0) {
        ShowMessageBox(this, kTitle, QStringLiteral("请先在轨迹点列表中选中一个条目！"), MessageBoxIcon::Critical);
        return;
    }
    if (ShowMessageBox(this, kTitle, QStringLiteral("确实要删除当前选中的轨迹点？"), MessageBoxIcon::Question,
                       MessageBoxButtons::OkCancel) != kMessageBoxOk)
        return;
    if (row >= list_->rowCount()) return;
    if (row == editRow_) {
        // The row under the editor goes away with its editing state.
        editRow_ = -1;
        editColumn_ = -1;
        // The state is cleared before hide(), since hiding a focused editor reports a focus loss
        // and commitCell must then find no cell to write.
        editor_->hide();
    } else if (editRow_ > row) {
        // Later rows move up: if row 5 is being edited and row 2 is deleted, the edited point is
        // now row 4.
        --editRow_;
    }
    list_->removeRow(row);
    updateAddButton();
}

void CDlgSetTrack::onDoubleClicked(int row, int column) {
    if (row < 0 || column <= kColumnNumber) return;  // the number column is not edited
    beginEdit(row, column);
}

void CDlgSetTrack::beginEdit(int row, int column) {
    if (row < 0 || row >= list_->rowCount() || column < kColumnX || column > kColumnT) return;
    editRow_ = row;
    editColumn_ = column;
    QTableWidgetItem* item = list_->item(row, column);
    // Scrolling comes first, because visualRect below gives the cell's place at the current scroll
    // position.
    list_->scrollToItem(item != nullptr ? item : list_->item(row, kColumnNumber));
    // The cell in the list's own coordinates (header included), then in the dialog's.
    const QRect cell = list_->visualRect(list_->model()->index(row, column));
    const QPoint cellTopLeft = list_->viewport()->mapTo(list_, cell.topLeft());
    const QPoint listTopLeft = list_->pos();
    // The editor is a child of the dialog, hence the dialog coordinates. Left and right both shift
    // by 3 pixels but top does not, so a 70 by 30 cell gets an editor 70 wide and 33 high.
    const int left = listTopLeft.x() + cellTopLeft.x() + 3;
    const int top = listTopLeft.y() + cellTopLeft.y();
    const int right = listTopLeft.x() + cellTopLeft.x() + cell.width() + 3;
    const int bottom = listTopLeft.y() + cellTopLeft.y() + cell.height() + 3;
    editor_->setText(item != nullptr ? item->text() : QString());
    editor_->setGeometry(QRect(left, top, right - left, bottom - top));
    editor_->show();
    editor_->raise();
    editor_->update();
    editor_->setFocus(Qt::OtherFocusReason);
    editor_->setCursorPosition(static_cast<int>(editor_->text().size()));
}

void CDlgSetTrack::refocusEditor() {
    // Not every platform hands the activation back to the dialog when the message box
    // closes; without it the editor would not get the keyboard.
    activateWindow();
    editor_->setFocus(Qt::OtherFocusReason);
}

// A refused value leaves the cell as it was and the editor open on it. committing_ stays set
// through the message boxes, the refocusing and the hiding, whose focus changes would otherwise
// start a second commit inside the first.
void CDlgSetTrack::commitCell() {
    if (committing_) return;
    if (editRow_ < 0 || editColumn_ < 0 || editor_->isHidden()) return;
    // The dialog is ending (OK with Enter, or Escape, while the editor had the focus): a range
    // message now would ask for a correction nobody can make any more.
    if (ending_ || !isVisible()) return;
    committing_ = true;
    const QString text = editor_->text();
    // Empty text skips the range checks and is stored, but the loop below then reopens the first
    // empty coordinate. An empty T does not hold the editor back.
    if (!text.isEmpty()) {
        const std::int64_t v = CellValue(text);
        const bool coordinate = editColumn_ >= kColumnX && editColumn_ <= kColumnZ;
        // The limits keep a coordinate within 16 signed bits, and the test comes before any
        // narrowing to that size: 32000 passes, 32001 is refused.
        if (coordinate && (v < -32000 || v > 32000)) {
            ShowMessageBox(this, kTitle, QStringLiteral("坐标值的允许范围为-32000厘米~32000厘米。"),
                           MessageBoxIcon::Warning);
            refocusEditor();
            committing_ = false;
            return;
        }
        if (editColumn_ == kColumnT && (v < 0 || v > 65535)) {
            ShowMessageBox(this, kTitle, QStringLiteral("完成时间的允许范围为0~65535毫秒，0表示无要求。"),
                           MessageBoxIcon::Warning);
            refocusEditor();
            committing_ = false;
            return;
        }
    }
    if (editRow_ < list_->rowCount()) {
        QTableWidgetItem* item = list_->item(editRow_, editColumn_);
        if (item == nullptr) list_->setItem(editRow_, editColumn_, new QTableWidgetItem(text));
        else item->setText(text);
    }
    editor_->hide();
    committing_ = false;
    // Move on to the first empty coordinate of the same point; T is never entered by itself.
    if (editRow_ >= 0 && editRow_ < list_->rowCount()) {
        for (int c = kColumnX; c <= kColumnZ; ++c) {
            QTableWidgetItem* item = list_->item(editRow_, c);
            if (item == nullptr || item->text().isEmpty()) {
                beginEdit(editRow_, c);
                // Returns with the state beginEdit has just set; going on would reset it to -1
                // under an open editor.
                return;
            }
        }
    }
    editRow_ = -1;
    editColumn_ = -1;
}

void CDlgSetTrack::done(int result) {
    // Hiding the window takes the focus from the editor, which would commit it.
    ending_ = true;
    QDialog::done(result);
}

void CDlgSetTrack::showEvent(QShowEvent* event) {
    // Lets the same dialog object be shown again: with ending_ still set from the last close,
    // commitCell would ignore its values.
    ending_ = false;
    QDialog::showEvent(event);
}

// Rebuilds the points from the cells alone, before QDialog::accept() closes the dialog through
// done(). The count restarts at 0, so a second OK replaces the first result.
void CDlgSetTrack::accept() {
    pointCount_ = 0;
    for (int r = 0; r < list_->rowCount() && pointCount_ < static_cast<unsigned>(kPointsMax); ++r) {
        std::uint16_t v[4] = {};
        for (int c = kColumnX; c <= kColumnT; ++c) {
            QTableWidgetItem* item = list_->item(r, c);
            // Negative coordinates pass through the unsigned type and back: -5 becomes 65531 here
            // and -5 again in the int16_t cast below, while T keeps the unsigned value.
            v[c - kColumnX] = static_cast<std::uint16_t>(item != nullptr ? CellValue(item->text()) : 0);
        }
        points_[pointCount_++] = TrackPoint{static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]),
                                            static_cast<std::int16_t>(v[2]), v[3]};
    }
    QDialog::accept();
}

}  // namespace ostrel
