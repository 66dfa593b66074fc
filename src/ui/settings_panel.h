// The settings panel (left pane): transport row and open button, the device-operations
// group, the received and sent raw byte lists, and the log view's display choices.
#pragma once
#include <QAbstractTableModel>
#include <QScrollArea>
#include <QTableView>
#include <memory>

#include "app/transport_control.h"
#include "records/data_list.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class COstrelDoc;
class DeviceOperationsGroup;

enum RawDisplayMode : int { kRawHex = 0, kRawText = 1 };

// Row text of one raw line: "%.2X " per byte in hexadecimal mode, the byte itself when
// printable (0x20..0x7E) or "." in text mode. Returns the characters written (at most cap).
int RawLineText(const std::uint8_t* bytes, int count, int mode, char16_t* out, int cap);

// Virtual rows over a CDataList: the count grows on refresh, texts are made on request.
class RawDataModel : public QAbstractTableModel {
    Q_OBJECT
public:
    RawDataModel(const CDataList* list, const int* mode, QString title, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Row count := the list's line count (rows are only ever added).
    void refresh();

private:
    const CDataList* list_;
    const int* mode_;
    QString title_;
    int rows_ = 0;
};

class CFormSettings : public QScrollArea {
    Q_OBJECT
public:
    // The transport kind is fixed for the panel's life; doc gives the device operations
    // their registry at the initial update (may be null).
    CFormSettings(TransportKind kind, COstrelDoc* doc, QWidget* parent = nullptr);
    ~CFormSettings() override;

    // Fills the controls (transport row, lists, combos, device operations). Runs once.
    void OnInitialUpdate();
    // Timer 1001: the raw lists recount their rows and repaint what is visible.
    void RefreshDataLists();

    // The open button. autoConfirm answers the serial confirmation with OK (start-up --open).
    void OpenTransport(bool autoConfirm = false);
    // Stops the transport: afterwards no delivery runs and the open button opens nothing.
    // Withdraws the published lists.
    void StopTransport();

    TransportKind transportKind() const { return kind_; }
    bool opened() const { return opened_; }
    TransportControl& transport() { return *transport_; }
    CDataList& receivedData() { return rx_; }
    CDataList& sentData() { return tx_; }
    int rawDisplayMode() const { return rawMode_; }

    QLabel* transportLabel() const { return transportLabel_; }
    QComboBox* portCombo() const { return portCombo_; }
    QComboBox* baudCombo() const { return baudCombo_; }
    QLineEdit* udpPortEdit() const { return udpPortEdit_; }
    QPushButton* openButton() const { return openButton_; }
    QComboBox* displayModeCombo() const { return displayModeCombo_; }
    QTableView* receivedList() const { return rxView_; }
    QTableView* sentList() const { return txView_; }
    QComboBox* logContentCombo() const { return logContentCombo_; }
    QCheckBox* followCheck() const { return followCheck_; }
    DeviceOperationsGroup* deviceOperations() const { return deviceOps_; }
    QWidget* form() const { return form_; }

    // Serial devices of this machine: /dev/serial/by-id/*, then /dev/ttyUSB*, /dev/ttyACM* and
    // /dev/ttyS* not already named by a by-id link (ttyS nodes without a UART left out).
    static QStringList EnumerateSerialPorts();
    // The device of the port field's text: a listed entry's path; a typed path as it is;
    // a typed bare name ("ttyUSB0") under /dev.
    QString SerialDevicePath(const QString& shown) const;

signals:
    // Pane setting for the main frame (item 1: log content, item 2: follow the end).
    // The frame connects it queued: the settings reach it in order, posted.
    void paneSetting(int item, int value);

private:
    QTableView* MakeRawView(RawDataModel* model, const QString& name);
    static void FitRawFont(QTableView* v);
    void OpenUdp();
    void OpenSerial(bool autoConfirm);
    void SetRawDisplayMode(int index);

    TransportKind kind_;
    COstrelDoc* doc_;
    // The lists outlive the transport (declared first, destroyed last).
    CDataList rx_;
    CDataList tx_;
    std::unique_ptr<TransportControl> transport_;
    bool opened_ = false;
    bool stopped_ = false;
    bool initialised_ = false;
    int rawMode_ = kRawHex;

    QWidget* form_ = nullptr;
    QLabel* transportLabel_ = nullptr;
    QComboBox* portCombo_ = nullptr;
    QComboBox* baudCombo_ = nullptr;
    QLineEdit* udpPortEdit_ = nullptr;
    QPushButton* openButton_ = nullptr;
    DeviceOperationsGroup* deviceOps_ = nullptr;
    QComboBox* displayModeCombo_ = nullptr;
    RawDataModel* rxModel_ = nullptr;
    RawDataModel* txModel_ = nullptr;
    QTableView* rxView_ = nullptr;
    QTableView* txView_ = nullptr;
    QComboBox* logContentCombo_ = nullptr;
    QCheckBox* followCheck_ = nullptr;
};

}  // namespace ostrel
