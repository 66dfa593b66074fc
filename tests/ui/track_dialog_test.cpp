// The track dialog on real widgets: numbering, the overlay editor's range checks and moving
// on, double-clicks, the 64-row limit and OK collecting the cells. Message boxes are
// answered by the test.
#include "ui/track_dialog.h"

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <vector>

#include <gtest/gtest.h>

#include "ui/message_box.h"

namespace ostrel {
namespace {

// Drives a real CDlgSetTrack through key presses, clicks and direct calls, then reads the result
// back from the table, the overlay editor or the collected points. Adding a point opens the editor
// on the new row's X cell, so most tests type straight after addPoint(). Leaving the editor by Tab
// commits or refuses the text and decides where the editor goes next. Message boxes never wait for
// an operator: a hook records each request in boxes and returns answer, so a test sets answer
// before the call that asks and checks boxes afterwards.
class TrackDialog : public ::testing::Test {
protected:
    // The lambda captures this and touches boxes and answer, so it may run only while both members
    // are alive; the position of hook_ as the last member ensures that.
    TrackDialog()
        : hook_([this](const MessageBoxRequest& r) {
              boxes.push_back(r);
              return answer;
          }) {}

    // Key events and hasFocus() depend on an active window. If activation fails within 5 seconds,
    // the fatal assertion keeps the test body from running and failing in misleading ways.
    void SetUp() override {
        dlg.show();
        QApplication::setActiveWindow(&dlg);
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg, 5000));
    }

    QTableWidget* list() { return dlg.pointList(); }
    // A cell without an item and a cell with empty text both come back as an empty string, so
    // tests can't tell them apart.
    QString Cell(int row, int column) {
        QTableWidgetItem* item = list()->item(row, column);
        return item ? item->text() : QString();
    }
    std::vector<QString> Numbers() {
        std::vector<QString> v;
        for (int r = 0; r < list()->rowCount(); ++r) v.push_back(Cell(r, 0));
        return v;
    }
    // Leaves the editor the way the operator does: Tab moves the focus on.
    void LeaveEditor() {
        // Tab sent to an editor without focus would cause no focus change to check. A fatal
        // assertion returns from this helper only, so the calling test carries on after the
        // failure.
        ASSERT_TRUE(dlg.cellEditor()->hasFocus());
        QTest::keyClick(dlg.cellEditor(), Qt::Key_Tab);
    }
    // Sets both the current cell and the selection, so it works whichever of the two the dialog
    // consults.
    void SelectRow(int row) {
        list()->setCurrentCell(row, 0);
        list()->selectRow(row);
    }
    // A real double click: press and release, then the second press that doubles it.
    void DoubleClick(int row, int column) {
        // Taken once, so both clicks hit the same point even if the first one changes something in
        // the view.
        const QPoint at = CellCentre(row, column);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    // Centre of a cell in the list's viewport.
    QPoint CellCentre(int row, int column) {
        // visualRect() is in viewport coordinates, which is why the clicks go to the viewport and
        // not to the table itself.
        return list()->visualRect(list()->model()->index(row, column)).center();
    }

    CDlgSetTrack dlg;
    std::vector<MessageBoxRequest> boxes;
    // Stays in force for every later box of the test until it is set again.
    int answer = kMessageBoxOk;

private:
    // Must stay the last member: it is built after boxes and answer are ready and destroyed before
    // them, so the callback can't reach dead members.
    ScopedMessageBoxHook hook_;
};

TEST_F(TrackDialog, ColumnsAndStartState) {
    ASSERT_EQ(list()->columnCount(), 5);
    const char16_t* titles[5] = {u"序号", u"X(cm)", u"Y(cm)", u"Z(cm)", u"T(ms)"};
    const int widths[5] = {50, 70, 70, 70, 70};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(list()->horizontalHeaderItem(c)->text(), QString::fromUtf16(titles[c]));
        EXPECT_EQ(list()->columnWidth(c), widths[c]);
    }
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("设置目标轨迹"));
    EXPECT_TRUE(dlg.cellEditor()->isHidden());
    // -1 stands for no cell being edited, the same value the editor returns to when editing ends.
    EXPECT_EQ(dlg.editRow(), -1);
    EXPECT_EQ(dlg.okButton()->text(), QStringLiteral("确定"));
    EXPECT_TRUE(dlg.okButton()->isDefault());
}

// Numbers are labels fixed when a row is added, not row positions. Deleting row 1 of 1, 2, 3
// leaves 1, 3; the next point gets 2 rows + 1 = 3, so a duplicate label is expected here.
TEST_F(TrackDialog, DeletedNumbersAreNotReusedAndANewPointTakesRowCountPlusOne) {
    for (int i = 0; i < 3; ++i) dlg.addPoint();
    EXPECT_EQ(Numbers(), (std::vector<QString>{"1", "2", "3"}));
    SelectRow(1);
    answer = kMessageBoxCancel;
    dlg.deleteSelectedPoint();
    EXPECT_EQ(list()->rowCount(), 3);
    answer = kMessageBoxOk;
    dlg.deleteSelectedPoint();
    EXPECT_EQ(Numbers(), (std::vector<QString>{"1", "3"}));
    // One box per call: the cancelled deletion asked as well.
    ASSERT_EQ(boxes.size(), 2u);
    for (const MessageBoxRequest& b : boxes) {
        EXPECT_EQ(b.title, QStringLiteral("设置轨迹点"));
        EXPECT_EQ(b.text, QStringLiteral("确实要删除当前选中的轨迹点？"));
        EXPECT_EQ(b.icon, MessageBoxIcon::Question);
        EXPECT_EQ(b.buttons, MessageBoxButtons::OkCancel);
    }
    dlg.addPoint();
    EXPECT_EQ(Numbers(), (std::vector<QString>{"1", "3", "3"}));
}

TEST_F(TrackDialog, DeleteWithoutSelectionShowsTheErrorAndDeletesNothing) {
    dlg.addPoint();
    list()->clearSelection();
    // Clearing the selection leaves a current cell behind, so that is removed too; otherwise the
    // dialog could still find a row to delete.
    list()->setCurrentCell(-1, -1);
    dlg.deleteSelectedPoint();
    EXPECT_EQ(list()->rowCount(), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("请先在轨迹点列表中选中一个条目！"));
    EXPECT_EQ(boxes[0].title, QStringLiteral("设置轨迹点"));
    EXPECT_EQ(boxes[0].icon, MessageBoxIcon::Critical);
}

// Both limits are inclusive, so each is tried with its neighbour: 32000 passes and 32001 does not.
// 99999999999 doesn't fit in 32 bits and has to be refused, not wrapped into the range.
TEST_F(TrackDialog, RangeChecksOnLeavingTheEditor) {
    const QString coordinateMessage = QStringLiteral("坐标值的允许范围为-32000厘米~32000厘米。");
    const QString timeMessage = QStringLiteral("完成时间的允许范围为0~65535毫秒，0表示无要求。");
    const struct {
        int column;
        const char* text;
        bool accepted;
    } cases[] = {
        {1, "32000", true},  {1, "32001", false}, {1, "-32000", true}, {1, "-32001", false},
        {2, "32001", false}, {2, "-5", true},     {3, "32001", false}, {3, "  17", true},
        {4, "65535", true},  {4, "65536", false}, {4, "0", true},      {4, "-1", false},
        {4, "", true},       {1, "99999999999", false},
    };
    dlg.addPoint();
    for (const auto& c : cases) {
        boxes.clear();
        // An accepted coordinate can send the editor to another empty cell, so every case places
        // it explicitly.
        dlg.beginEdit(0, c.column);
        const QString before = Cell(0, c.column);
        dlg.cellEditor()->setText(QString::fromLatin1(c.text));  // pasted: signs get in this way
        LeaveEditor();
        if (c.accepted) {
            EXPECT_TRUE(boxes.empty()) << c.column << " " << c.text;
            // The text is stored as entered, not normalised: "  17" keeps its leading spaces.
            EXPECT_EQ(Cell(0, c.column), QString::fromLatin1(c.text)) << c.column;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.column << " " << c.text;
            EXPECT_EQ(boxes[0].text, c.column == 4 ? timeMessage : coordinateMessage);
            EXPECT_EQ(boxes[0].title, QStringLiteral("设置轨迹点"));
            EXPECT_EQ(boxes[0].icon, MessageBoxIcon::Warning);
            // A refusal leaves the cell alone and keeps the editor open on it, focused and still
            // showing the refused text for correction.
            EXPECT_EQ(Cell(0, c.column), before) << c.text;
            EXPECT_FALSE(dlg.cellEditor()->isHidden());
            EXPECT_TRUE(dlg.cellEditor()->hasFocus());
            EXPECT_EQ(dlg.cellEditor()->text(), QString::fromLatin1(c.text));
            EXPECT_EQ(dlg.editRow(), 0);
            EXPECT_EQ(dlg.editColumn(), c.column);
            dlg.cellEditor()->setText(QString());  // leave the cell as it was
            LeaveEditor();
        }
    }
}

// The minus, letter, point and space are dropped one by one while the digits around them stay.
// Tests that need a sign therefore use setText().
TEST_F(TrackDialog, KeyboardTypesDigitsOnly) {
    dlg.addPoint();
    QTest::keyClicks(dlg.cellEditor(), "-12a.3 4");
    EXPECT_EQ(dlg.cellEditor()->text(), QStringLiteral("1234"));
}

TEST_F(TrackDialog, EditorMovesOnFromXToYToZAndStopsBeforeT) {
    dlg.addPoint();
    const char* typed[3] = {"100", "200", "30"};
    for (int c = 1; c <= 3; ++c) {
        ASSERT_EQ(dlg.editRow(), 0);
        ASSERT_EQ(dlg.editColumn(), c);
        // The editor lies over the cell it edits: the cell's rectangle in the dialog, moved
        // 3 pixels right and 3 pixels taller.
        const QRect cell = list()->visualRect(list()->model()->index(0, c));
        // The cell rectangle is relative to the viewport while the editor's geometry is relative
        // to the dialog, so the corner has to be mapped before comparing.
        const QPoint cellInDialog = list()->viewport()->mapTo(&dlg, cell.topLeft());
        EXPECT_EQ(dlg.cellEditor()->geometry(),
                  QRect(cellInDialog.x() + 3, cellInDialog.y(), cell.width(), cell.height() + 3))
            << c;
        // Guards the expected value itself: a mapping that ignored the header's height would place
        // the cell too high.
        EXPECT_GT(cellInDialog.y(), list()->y() + list()->horizontalHeader()->height()) << c;
        EXPECT_EQ(dlg.cellEditor()->text(), QString());
        QTest::keyClicks(dlg.cellEditor(), typed[c - 1]);
        LeaveEditor();
        EXPECT_EQ(Cell(0, c), QString::fromLatin1(typed[c - 1]));
    }
    // With X, Y and Z filled the editor closes; T is optional and is opened only on request.
    EXPECT_EQ(dlg.editRow(), -1);
    EXPECT_EQ(dlg.editColumn(), -1);
    EXPECT_TRUE(dlg.cellEditor()->isHidden());
    EXPECT_EQ(Cell(0, 4), QString());
}

TEST_F(TrackDialog, MovingOnSkipsFilledCoordinates) {
    dlg.addPoint();
    QTest::keyClicks(dlg.cellEditor(), "1");
    LeaveEditor();  // now at Y
    dlg.cellEditor()->setText(QString());
    LeaveEditor();  // Y stays empty: the editor comes back to it
    EXPECT_EQ(dlg.editColumn(), 2);
    // Jumps over the empty Y to show that the search for the next empty coordinate also goes back:
    // leaving Z (3) leads to Y (2).
    dlg.beginEdit(0, 3);
    QTest::keyClicks(dlg.cellEditor(), "3");
    LeaveEditor();  // Z filled, Y still empty
    EXPECT_EQ(dlg.editColumn(), 2);
    QTest::keyClicks(dlg.cellEditor(), "2");
    LeaveEditor();
    EXPECT_EQ(dlg.editColumn(), -1);
    // Editing X again with all coordinates filled ends the editing.
    dlg.beginEdit(0, 1);
    LeaveEditor();
    EXPECT_EQ(dlg.editColumn(), -1);
    // Leaving without typing must not blank a filled cell.
    EXPECT_EQ(Cell(0, 1), QStringLiteral("1"));
}

TEST_F(TrackDialog, DoubleClickEditsCoordinateCellsButNotTheNumber) {
    dlg.addPoint();
    dlg.addPoint();
    // Fills X, Y and Z of the second row so that the editor closes by itself; the double-clicks
    // then start with no cell being edited.
    dlg.cellEditor()->setText(QStringLiteral("5"));
    LeaveEditor();
    QTest::keyClicks(dlg.cellEditor(), "6");
    LeaveEditor();
    QTest::keyClicks(dlg.cellEditor(), "7");
    LeaveEditor();
    ASSERT_EQ(dlg.editRow(), -1);

    DoubleClick(0, 0);
    EXPECT_EQ(dlg.editRow(), -1);
    EXPECT_TRUE(dlg.cellEditor()->isHidden());

    // T is never reached by moving on, so a double-click has to open it.
    DoubleClick(1, 4);
    EXPECT_EQ(dlg.editRow(), 1);
    EXPECT_EQ(dlg.editColumn(), 4);
    EXPECT_FALSE(dlg.cellEditor()->isHidden());
    EXPECT_TRUE(dlg.cellEditor()->hasFocus());
}

TEST_F(TrackDialog, OkWithAnEmptyListGivesNoPoints) {
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.pointCount(), 0u);
}

TEST_F(TrackDialog, OkCollectsEveryRowEmptyCellsGivingZero) {
    dlg.addPoint();
    dlg.cellEditor()->setText(QStringLiteral("-150"));
    LeaveEditor();
    QTest::keyClicks(dlg.cellEditor(), "320");
    LeaveEditor();
    dlg.cellEditor()->setText(QString());  // Z left empty
    // Clicked while the editor is still open on the first row's Z. The new row must take the
    // editor over, because the next keys are meant for its X.
    QTest::mouseClick(dlg.addButton(), Qt::LeftButton);
    ASSERT_EQ(list()->rowCount(), 2);
    QTest::keyClicks(dlg.cellEditor(), "32000");
    LeaveEditor();
    QTest::keyClicks(dlg.cellEditor(), "1");
    LeaveEditor();
    QTest::keyClicks(dlg.cellEditor(), "2");
    LeaveEditor();
    // Editing ended after Z, so T needs an explicit start.
    dlg.beginEdit(1, 4);
    QTest::keyClicks(dlg.cellEditor(), "65535");
    LeaveEditor();
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    ASSERT_EQ(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(dlg.pointCount(), 2u);
    const TrackPoint* p = dlg.points();
    EXPECT_EQ(p[0].x, -150);
    EXPECT_EQ(p[0].y, 320);
    EXPECT_EQ(p[0].z, 0);
    EXPECT_EQ(p[0].t, 0);
    EXPECT_EQ(p[1].x, 32000);
    EXPECT_EQ(p[1].y, 1);
    EXPECT_EQ(p[1].z, 2);
    // The top of the time range must survive the conversion; squeezed into a signed 16-bit value
    // it would read -1.
    EXPECT_EQ(p[1].t, 65535);
}

TEST_F(TrackDialog, EnterOrEscapeInTheEditorEndsWithoutTheUncommittedValue) {
    // In range or not, the value in the open editor is not part of the points, and no range
    // message comes up once the dialog is ending.
    const struct {
        const char* typed;
        Qt::Key key;
        int result;
    } cases[] = {{"77", Qt::Key_Return, QDialog::Accepted},
                 {"99999", Qt::Key_Return, QDialog::Accepted},
                 {"99999", Qt::Key_Escape, QDialog::Rejected}};
    for (const auto& c : cases) {
        // Each case ends its dialog, so each gets a fresh one instead of the fixture's.
        CDlgSetTrack d;
        d.show();
        QApplication::setActiveWindow(&d);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d, 5000));
        boxes.clear();
        d.addPoint();
        QTest::keyClicks(d.cellEditor(), c.typed);
        QTest::keyClick(d.cellEditor(), c.key);
        // Lets pending focus events run first, so a range message raised late would still be
        // caught below.
        QApplication::processEvents();
        EXPECT_EQ(d.result(), c.result) << c.typed;
        EXPECT_TRUE(boxes.empty()) << c.typed << ": " << (boxes.empty() ? "" : boxes.front().text.toStdString());
        if (c.result != QDialog::Accepted) continue;
        ASSERT_EQ(d.pointCount(), 1u) << c.typed;
        // The X cell was never committed and counts as empty: 0, not 77 or 99999.
        EXPECT_EQ(d.points()[0].x, 0) << c.typed;
    }
}

TEST_F(TrackDialog, AddStopsAtSixtyFourRows) {
    // Six calls more than fit. They bypass the disabled button, so addPoint() itself has to hold
    // the limit.
    for (int i = 0; i < 70; ++i) dlg.addPoint();
    EXPECT_EQ(list()->rowCount(), CDlgSetTrack::kPointsMax);
    EXPECT_FALSE(dlg.addButton()->isEnabled());
    SelectRow(10);
    dlg.deleteSelectedPoint();
    EXPECT_EQ(list()->rowCount(), 63);
    EXPECT_TRUE(dlg.addButton()->isEnabled());
    dlg.addPoint();
    EXPECT_EQ(list()->rowCount(), 64);
    // 63 rows + 1 gives 64, although the row above already carries that number.
    EXPECT_EQ(Cell(63, 0), QStringLiteral("64"));
    dlg.accept();
    EXPECT_EQ(dlg.pointCount(), 64u);
}

}  // namespace
}  // namespace ostrel
