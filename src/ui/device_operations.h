// The settings panel's group "设备操作": device list, tag combo, operation combo, execute.
#pragma once
#include <QGroupBox>

#include "app/transport_control.h"
#include "devices/commands.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ostrel {

class DeviceRegistry;
class DialogUnits;

class DeviceOperationsGroup : public QGroupBox {
    Q_OBJECT
public:
    // Operation combo indexes.
    enum Operation { kAnchorPositions = 0, kRunParameters = 1, kTargetTrack = 2 };

    // What the last execute did.
    enum class ExecuteResult {
        kNone,              // not executed yet
        kNoOperation,       // no operation selected ("功能限制")
        kNoDevice,          // no device selected
        kUnknownDevice,     // the selected tag is not in the registry (or there is no registry)
        kCancelled,         // the confirmation or the track dialog was cancelled
        kDone,              // the command ran (see lastSend()) and event 2 was pushed
    };

    explicit DeviceOperationsGroup(QWidget* parent = nullptr);

    // Places the group and its controls (template rectangles relative to the panel).
    void layoutControls(const DialogUnits& du);
    // Fills the device list and the tag combo from the registry (initial update, once).
    void fill(DeviceRegistry& registry);
    // The transport commands go through (1 UDP, 2 serial).
    void setTransportKind(int kind) { transportKind_ = kind; }
    int transportKind() const { return transportKind_; }

    // Clears the operation and device selections (a failed serial open).
    void clearSelections();

    QTableWidget* deviceList() const { return deviceList_; }
    QComboBox* deviceCombo() const { return deviceCombo_; }
    QComboBox* operationCombo() const { return operationCombo_; }
    QPushButton* executeButton() const { return execute_; }
    QLineEdit* leftEdit() const { return leftEdit_; }
    QLineEdit* rightEdit() const { return rightEdit_; }

    ExecuteResult lastResult() const { return lastResult_; }
    // The send of the last command that ran (kOutOfRange for refused run parameters).
    const SendOutcome& lastSend() const { return lastSend_; }

public slots:
    // The execute button: confirmation, command, event 2.
    void execute();

private:
    int transportKind_ = kTransportUdp;
    DeviceRegistry* registry_ = nullptr;
    QTableWidget* deviceList_ = nullptr;
    QLabel* deviceLabel_ = nullptr;
    QComboBox* deviceCombo_ = nullptr;
    QLabel* operationLabel_ = nullptr;
    QComboBox* operationCombo_ = nullptr;
    QPushButton* execute_ = nullptr;
    QLabel* leftLabel_ = nullptr;
    QLineEdit* leftEdit_ = nullptr;
    QLabel* rightLabel_ = nullptr;
    QLineEdit* rightEdit_ = nullptr;
    ExecuteResult lastResult_ = ExecuteResult::kNone;
    SendOutcome lastSend_;
};

}  // namespace ostrel
