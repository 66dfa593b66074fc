// The target-track dialog: points edited in place in a report list through an overlay editor
// that range-checks each value when it loses the focus and then moves on to the next empty
// coordinate of the same point.
#pragma once
#include <QDialog>
#include <QLineEdit>

#include "devices/commands.h"

class QPushButton;
class QTableWidget;

namespace ostrel {

// The overlay cell editor: the keyboard types digits only (control keys and pasting still
// work, which is how a negative value gets in); reports every loss of focus.
class TrackCellEditor : public QLineEdit {
    Q_OBJECT
public:
    explicit TrackCellEditor(QWidget* parent = nullptr) : QLineEdit(parent) {}

signals:
    void focusLost();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

class CDlgSetTrack : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPointsMax = 64;
    enum Column { kColumnNumber = 0, kColumnX = 1, kColumnY = 2, kColumnZ = 3, kColumnT = 4 };

    explicit CDlgSetTrack(QWidget* parent = nullptr);
    ~CDlgSetTrack() override;

    // After OK: the number of points and the points, in list order.
    unsigned pointCount() const { return pointCount_; }
    const TrackPoint* points() const { return points_; }

    // Editing state: the cell being edited, or -1 / -1 when idle.
    int editRow() const { return editRow_; }
    int editColumn() const { return editColumn_; }

    QTableWidget* pointList() const { return list_; }
    TrackCellEditor* cellEditor() const { return editor_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* deleteButton() const { return delete_; }

public slots:
    void addPoint();
    void deleteSelectedPoint();
    void beginEdit(int row, int column);
    // Range-checks the editor's text and writes it into the cell (the editor's focus loss).
    void commitCell();
    void accept() override;
    void done(int result) override;

private slots:
    void onDoubleClicked(int row, int column);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void layoutControls();
    void updateAddButton();
    void refocusEditor();

    QTableWidget* list_ = nullptr;
    TrackCellEditor* editor_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* delete_ = nullptr;
    TrackPoint points_[kPointsMax] = {};
    unsigned pointCount_ = 0;
    int editRow_ = -1;
    int editColumn_ = -1;
    bool committing_ = false;
    bool ending_ = false;
};

}  // namespace ostrel
