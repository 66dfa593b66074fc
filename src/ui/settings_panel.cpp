#include "ui/settings_panel.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSet>
#include <QStyle>
#include <algorithm>

#include "app/document.h"
#include "app/settings.h"
#include "transport/serial_port.h"
#include "ui/console_font.h"
#include "ui/device_operations.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"

namespace ostrel {
namespace {

constexpr int kRawCellChars = 49;  // 16 bytes as "XX " plus the terminator of the original buffer

// A label of the template: "static" text, vertically centred in its rectangle.
QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& r) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(r);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

// A drop-down combo of the template: its height there (30 units) is the open list's; the
// closed control is 12 units high, centred on the row like the 14-unit edits and buttons.
QRect ComboRect(const DialogUnits& du, int x, int y, int w) { return du.rect(x, y, w, 12); }

// Natural order of device names: "ttyS2" before "ttyS10".
bool NaturalLess(const QString& a, const QString& b) {
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int i2 = i, j2 = j;
            while (i2 < a.size() && a[i2].isDigit()) ++i2;
            while (j2 < b.size() && b[j2].isDigit()) ++j2;
            const qulonglong na = a.mid(i, i2 - i).toULongLong();
            const qulonglong nb = b.mid(j, j2 - j).toULongLong();
            if (na != nb) return na < nb;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

int RawLineText(const std::uint8_t* bytes, int count, int mode, char16_t* out, int cap) {
    static const char kHex[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (mode == kRawHex) {
            if (n + 3 > cap) break;
            out[n++] = static_cast<char16_t>(kHex[b >> 4]);
            out[n++] = static_cast<char16_t>(kHex[b & 0xF]);
            out[n++] = u' ';
        } else {
            if (n + 1 > cap) break;
            out[n++] = (b >= 0x20 && b <= 0x7E) ? static_cast<char16_t>(b) : u'.';
        }
    }
    return n;
}

// ---- raw data model ----

RawDataModel::RawDataModel(const CDataList* list, const int* mode, QString title, QObject* parent)
    : QAbstractTableModel(parent), list_(list), mode_(mode), title_(std::move(title)) {}

int RawDataModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }
int RawDataModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

Qt::ItemFlags RawDataModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant RawDataModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && section == 0 && role == Qt::DisplayRole) return title_;
    return QVariant();
}

QVariant RawDataModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.column() != 0 || index.row() < 0 ||
        index.row() >= rows_ || list_ == nullptr) {
        return QVariant();
    }
    std::uint8_t line[CDataList::kLineWidth];
    const int len = list_->Line(static_cast<std::uint32_t>(index.row()), line);
    if (len <= 0) return QVariant();
    char16_t text[kRawCellChars];
    const int n = RawLineText(line, len, *mode_, text, kRawCellChars - 1);
    return QString::fromUtf16(text, n);
}

void RawDataModel::refresh() {
    const int rows = list_ ? static_cast<int>(list_->lineCount()) : 0;
    if (rows > rows_) {
        beginInsertRows(QModelIndex(), rows_, rows - 1);
        rows_ = rows;
        endInsertRows();
    }
}

// ---- panel ----

CFormSettings::CFormSettings(TransportKind kind, COstrelDoc* doc, QWidget* parent)
    : QScrollArea(parent), kind_(kind == kTransportUdp ? kTransportUdp : kTransportSerial), doc_(doc) {
    setObjectName(QStringLiteral("settingsPanel"));
    setFont(ConsoleFont());
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setMinimumWidth(0);

    form_ = new QWidget;
    form_->setObjectName(QStringLiteral("settingsForm"));
    const DialogUnits du(font());
    form_->setFixedSize(du.x(200), du.y(386));
    // Group boxes as the template was drawn for: an etched frame whose top line runs
    // through the middle of the title, the controls over it unshaded.
    const int titleHeight = QFontMetrics(font()).height();
    form_->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px;"
                                        " margin-top: %1px; background: transparent; }"
                                        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                                        " left: %2px; padding: 0px 2px; }")
                             .arg(titleHeight / 2)
                             .arg(du.x(4)));

    // Group boxes first, so that the controls placed over them stay on top.
    auto* ifaceGroup = new QGroupBox(QStringLiteral("接口数据"), form_);
    ifaceGroup->setGeometry(du.rect(7, 179, 186, 182));
    auto* rxGroup = new QGroupBox(QStringLiteral("收到："), form_);
    rxGroup->setGeometry(du.rect(7, 201, 186, 72));
    auto* txGroup = new QGroupBox(QStringLiteral("发出："), form_);
    txGroup->setGeometry(du.rect(7, 277, 186, 84));

    // Transport row.
    transportLabel_ = MakeLabel(form_, QStringLiteral("接收端口："), du.rect(7, 10, 55, 8));
    transportLabel_->setObjectName(QStringLiteral("transportLabel"));
    transportLabel_->setTextFormat(Qt::PlainText);

    portCombo_ = new QComboBox(form_);
    portCombo_->setObjectName(QStringLiteral("portCombo"));
    // Pseudo-terminals and virtual ports never appear in a system list: a path can be typed.
    portCombo_->setEditable(true);
    portCombo_->setInsertPolicy(QComboBox::NoInsert);
    portCombo_->setGeometry(ComboRect(du, 63, 8, 40));
    baudCombo_ = new QComboBox(form_);
    baudCombo_->setObjectName(QStringLiteral("baudCombo"));
    baudCombo_->setGeometry(ComboRect(du, 108, 8, 45));

    udpPortEdit_ = new QLineEdit(form_);
    udpPortEdit_->setObjectName(QStringLiteral("udpPortEdit"));
    udpPortEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), udpPortEdit_));
    udpPortEdit_->setGeometry(du.rect(63, 7, 47, 14));

    openButton_ = new QPushButton(QStringLiteral("打开"), form_);
    openButton_->setObjectName(QStringLiteral("openButton"));
    openButton_->setGeometry(du.rect(168, 8, 25, 14));
    openButton_->setAutoDefault(false);
    connect(openButton_, &QPushButton::clicked, this, [this] { OpenTransport(false); });

    // Device operations: the group places its own controls (list, combos, execute, PWM edits).
    deviceOps_ = new DeviceOperationsGroup(form_);
    deviceOps_->setObjectName(QStringLiteral("deviceOperations"));
    deviceOps_->setTransportKind(kind_);
    deviceOps_->layoutControls(du);

    // Interface data.
    MakeLabel(form_, QStringLiteral("显示方式："), du.rect(80, 192, 35, 8));
    displayModeCombo_ = new QComboBox(form_);
    displayModeCombo_->setObjectName(QStringLiteral("displayModeCombo"));
    displayModeCombo_->setGeometry(ComboRect(du, 135, 190, 50));
    connect(displayModeCombo_, &QComboBox::currentIndexChanged, this, &CFormSettings::SetRawDisplayMode);

    rxModel_ = new RawDataModel(&rx_, &rawMode_, QStringLiteral("接收数据"), this);
    txModel_ = new RawDataModel(&tx_, &rawMode_, QStringLiteral("发送数据"), this);
    rxView_ = MakeRawView(rxModel_, QStringLiteral("receivedList"));
    rxView_->setGeometry(du.rect(7, 213, 186, 60));
    txView_ = MakeRawView(txModel_, QStringLiteral("sentList"));
    txView_->setGeometry(du.rect(7, 290, 186, 71));
    FitRawFont(rxView_);
    FitRawFont(txView_);

    // Log view choices.
    MakeLabel(form_, QStringLiteral("日志显示内容："), du.rect(20, 369, 49, 8));
    logContentCombo_ = new QComboBox(form_);
    logContentCombo_->setObjectName(QStringLiteral("logContentCombo"));
    logContentCombo_->setGeometry(ComboRect(du, 76, 366, 60));
    connect(logContentCombo_, &QComboBox::activated, this, [this](int index) { emit paneSetting(1, index); });
    followCheck_ = new QCheckBox(QStringLiteral("滚到尾行"), form_);
    followCheck_->setObjectName(QStringLiteral("followCheck"));
    followCheck_->setGeometry(du.rect(145, 367, 43, 10));
    connect(followCheck_, &QCheckBox::clicked, this,
            [this] { emit paneSetting(2, followCheck_->isChecked() ? 1 : 0); });

    // Combos of the template are as wide as their rectangles; their lists may be wider.
    for (QComboBox* c : {portCombo_, baudCombo_, displayModeCombo_, logContentCombo_}) {
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(1);
    }

    setWidget(form_);

    // The transport exists from here on; the lists are published behind it.
    transport_ = std::make_unique<TransportControl>(kind_);
    g_rxDataList.store(&rx_, std::memory_order_release);
    g_txDataList.store(&tx_, std::memory_order_release);
}

CFormSettings::~CFormSettings() { StopTransport(); }

QTableView* CFormSettings::MakeRawView(RawDataModel* model, const QString& name) {
    auto* v = new QTableView(form_);
    v->setObjectName(name);
    v->setModel(model);
    v->setFont(ConsoleFixedFont());
    v->horizontalHeader()->hide();
    v->verticalHeader()->hide();
    v->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    v->verticalHeader()->setMinimumSectionSize(1);
    v->verticalHeader()->setDefaultSectionSize(QFontMetrics(v->font()).height() + 2);
    v->horizontalHeader()->setStretchLastSection(false);
    v->setShowGrid(false);
    v->setWordWrap(false);
    v->setSelectionBehavior(QAbstractItemView::SelectRows);
    v->setSelectionMode(QAbstractItemView::SingleSelection);
    v->setEditTriggers(QAbstractItemView::NoEditTriggers);
    v->setAutoScroll(false);
    v->setTabKeyNavigation(false);
    v->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    v->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    v->setColumnWidth(0, 300);
    v->setTextElideMode(Qt::ElideNone);
    return v;
}

void CFormSettings::FitRawFont(QTableView* v) {
    // The fixed-pitch font is chosen so that a full hexadecimal line (16 x "XX ") fits in
    // the 300-pixel column; rows are as high as that font.
    QFont f = ConsoleFixedFont();
    const QString line = QStringLiteral("00 ").repeated(16).trimmed();
    const int room = 300 - 2 * v->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, v) - 4;
    for (int px = QFontInfo(f).pixelSize(); px >= 8; --px) {
        f.setPixelSize(px);
        if (QFontMetrics(f).horizontalAdvance(line) <= room) break;
    }
    v->setFont(f);
    v->verticalHeader()->setDefaultSectionSize(QFontMetrics(f).height() + 2);
}

QStringList CFormSettings::EnumerateSerialPorts() {
    QStringList ports;
    QSet<QString> listed;  // canonical paths: a by-id link and its ttyUSB node are one port
    QDir byId(QStringLiteral("/dev/serial/by-id"));
    QStringList ids = byId.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    std::sort(ids.begin(), ids.end(), NaturalLess);
    for (const QString& n : ids) {
        const QString path = byId.filePath(n);
        const QString target = QFileInfo(path).canonicalFilePath();
        if (!target.isEmpty() && listed.contains(target)) continue;
        listed.insert(target.isEmpty() ? path : target);
        ports << path;
    }
    QDir dev(QStringLiteral("/dev"));
    for (const char* pattern : {"ttyUSB*", "ttyACM*", "ttyS*"}) {
        QStringList names = dev.entryList({QString::fromLatin1(pattern)}, QDir::System | QDir::Files);
        std::sort(names.begin(), names.end(), NaturalLess);
        for (const QString& n : names) {
            const QString path = dev.filePath(n);
            if (listed.contains(path)) continue;
            // The kernel creates ttyS nodes for UARTs that are not there: their type is 0.
            if (n.startsWith(QLatin1String("ttyS"))) {
                QFile type(QStringLiteral("/sys/class/tty/%1/type").arg(n));
                if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0") continue;
            }
            listed.insert(path);
            ports << path;
        }
    }
    return ports;
}

void CFormSettings::OnInitialUpdate() {
    if (initialised_) return;  // the controls are filled once (no duplicate rows or entries)
    initialised_ = true;

    if (kind_ == kTransportUdp) {
        transportLabel_->setText(QStringLiteral("UDP接收端口："));
        udpPortEdit_->show();
        portCombo_->hide();
        baudCombo_->hide();
    } else {
        transportLabel_->setText(QStringLiteral("串口号&波特率："));
        udpPortEdit_->hide();
        portCombo_->show();
        baudCombo_->show();
    }

    if (doc_) deviceOps_->fill(doc_->registry());

    displayModeCombo_->blockSignals(true);
    displayModeCombo_->clear();
    displayModeCombo_->addItem(QStringLiteral("十六进制"));
    displayModeCombo_->addItem(QStringLiteral("文本方式"));
    displayModeCombo_->setCurrentIndex(0);
    displayModeCombo_->blockSignals(false);
    rawMode_ = kRawHex;

    logContentCombo_->clear();
    logContentCombo_->addItem(QStringLiteral("操作记录"));
    logContentCombo_->addItem(QStringLiteral("收发报文"));
    logContentCombo_->setCurrentIndex(0);

    if (kind_ == kTransportSerial) {
        portCombo_->clear();
        // Shown by their names under /dev (the field is narrow); the item keeps the path.
        int widest = 0;
        const QFontMetrics fm(portCombo_->font());
        for (const QString& path : EnumerateSerialPorts()) {
            const QString shown = path.startsWith(QLatin1String("/dev/")) ? path.mid(5) : path;
            portCombo_->addItem(shown, path);
            widest = std::max(widest, fm.horizontalAdvance(shown));
        }
        portCombo_->view()->setMinimumWidth(widest + 2 * fm.averageCharWidth() +
                                            portCombo_->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        portCombo_->setCurrentIndex(-1);
        portCombo_->setEditText(QString());
        baudCombo_->clear();
        for (int rate : kBaudRates) baudCombo_->addItem(QString::number(rate));
        baudCombo_->setCurrentIndex(baudCombo_->findText(QStringLiteral("115200")));
    } else {
        udpPortEdit_->setText(QString::fromStdU16String(ReadSettingValue(u"transfer", u"rxport")));
    }
}

void CFormSettings::RefreshDataLists() {
    // A serial device that went away ends the worker: the operator may open again.
    if (kind_ == kTransportSerial && opened_ && transport_->serialLost()) {
        opened_ = false;
        openButton_->setEnabled(true);
    }
    rxModel_->refresh();
    txModel_->refresh();
    rxView_->viewport()->update();
    txView_->viewport()->update();
}

void CFormSettings::SetRawDisplayMode(int index) {
    rawMode_ = index == 1 ? kRawText : kRawHex;
}

void CFormSettings::OpenTransport(bool autoConfirm) {
    if (opened_ || stopped_) return;
    if (kind_ == kTransportUdp) OpenUdp();
    else OpenSerial(autoConfirm);
}

void CFormSettings::OpenUdp() {
    if (transport_->OpenUdp(udpPortEdit_->text().toStdU16String())) {
        opened_ = true;
        openButton_->setEnabled(false);
    }
    // Failure: event -8 is recorded by the transport; the button stays enabled.
}

void CFormSettings::OpenSerial(bool autoConfirm) {
    if (autoConfirm && portCombo_->currentText().trimmed().isEmpty() && portCombo_->count() > 0) {
        portCombo_->setCurrentIndex(0);
    }
    const QString shown = portCombo_->currentText().trimmed();
    if (shown.isEmpty()) return;  // nothing selected or typed
    const QString path = SerialDevicePath(shown);
    if (!autoConfirm) {
        const QString question = QStringLiteral("确实要打开串口%1吗？").arg(shown);
        if (ShowMessageBox(this, QStringLiteral("打开串口"), question, MessageBoxIcon::Question,
                           MessageBoxButtons::OkCancel) != kMessageBoxOk) {
            return;
        }
        // The window may have been closed while the question was open (a termination
        // signal): nothing is opened after the transport was stopped.
        if (stopped_) return;
    }
    int baud = 115200;
    if (baudCombo_->currentIndex() >= 0) {
        const std::int64_t b = LeadingInt(baudCombo_->currentText().toStdU16String());
        if (b > 0) baud = static_cast<int>(b);
    }
    if (transport_->OpenSerial(QFile::encodeName(path).toStdString(), baud)) {
        opened_ = true;
        openButton_->setEnabled(false);
        return;
    }
    // Failure: g_commPort is cleared and event -1 recorded by the transport; the device
    // operations lose their choices, and the operator may try again.
    deviceOps_->clearSelections();
}

QString CFormSettings::SerialDevicePath(const QString& shown) const {
    const int listed = portCombo_->findText(shown, Qt::MatchExactly);
    if (listed >= 0) return portCombo_->itemData(listed).toString();
    // A typed name: a path as it stands, a bare device name under /dev.
    return shown.contains(QLatin1Char('/')) ? shown : QStringLiteral("/dev/") + shown;
}

void CFormSettings::StopTransport() {
    stopped_ = true;
    if (transport_) transport_->Stop();
    CDataList* expected = &rx_;
    g_rxDataList.compare_exchange_strong(expected, nullptr);
    expected = &tx_;
    g_txDataList.compare_exchange_strong(expected, nullptr);
}

}  // namespace ostrel
