// The settings panel's group "设备操作": device list, tag combo, operation combo, execute.
#pragma once
#include <QGroupBox>

#include "app/transport_control.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ostrel {

class DeviceRegistry;
class DialogUnits;

class DeviceOperationsGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit DeviceOperationsGroup(QWidget* parent = nullptr);

    // Places the group and its controls (template rectangles relative to the panel).
    void layoutControls(const DialogUnits& du);
    // Fills the device list and the tag combo from the registry (initial update, once).
    void fill(DeviceRegistry& registry);
    // The transport commands go through (1 UDP, 2 serial).
    void setTransportKind(int kind) { transportKind_ = kind; }

private:
    int transportKind_ = kTransportUdp;
};

}  // namespace ostrel
