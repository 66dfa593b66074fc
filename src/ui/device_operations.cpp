/*
 * Builds the group from which a user sends one of three commands to a tag. fill() keeps the
 * registry pointer and copies ids and positions into the table and combo. execute() turns the
 * chosen combo text back into an id, looks the tag up, asks for confirmation and calls the
 * matching send function. fill() has to run before execute() can find a tag, and the registry must
 * outlive the group's use of it.
 */
#include "ui/device_operations.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <mutex>

#include "app/clock.h"
#include "app/settings.h"
#include "app/text.h"
#include "devices/registry.h"
#include "records/event_text.h"
#include "records/record_queue.h"
#include "ui/dialog_units.h"
#include "ui/message_box.h"
#include "ui/track_dialog.h"

namespace ostrel {

namespace {

// Both arrays are indexed by the operation combo's index, so their order must match the Operation
// enum. The first supplies the combo's texts, the second the wording of the confirmation question.
const char16_t* const kOperationTexts[3] = {u"预设基站位置", u"设置运行参数", u"设置目标位置"};
const char16_t* const kOperationNames[3] = {u"告知基站位置", u"修改运行参数", u"设置目标位置"};

// Borrows the string's buffer without copying, so the view is valid only while s lives unchanged.
// execute() passes temporaries, which last until the parsing call in the same expression returns.
std::u16string_view View(const QString& s) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

QString FromU16(const std::u16string& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

QTableWidgetItem* TextItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

DeviceOperationsGroup::DeviceOperationsGroup(QWidget* parent) : QGroupBox(QStringLiteral("设备操作"), parent) {
    deviceList_ = new QTableWidget(0, 3, this);
    deviceLabel_ = new QLabel(QStringLiteral("设备："), this);
    deviceCombo_ = new QComboBox(this);
    operationLabel_ = new QLabel(QStringLiteral("操作："), this);
    operationCombo_ = new QComboBox(this);
    execute_ = new QPushButton(QStringLiteral("确定"), this);
    leftLabel_ = new QLabel(QStringLiteral("PWM LEFT:"), this);
    leftEdit_ = new QLineEdit(this);
    rightLabel_ = new QLabel(QStringLiteral("PWM RIGHT:"), this);
    rightEdit_ = new QLineEdit(this);

    // Report list with grid lines and full-row selection; no sort header.
    deviceList_->verticalHeader()->setVisible(false);
    deviceList_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    deviceList_->horizontalHeader()->setSectionsClickable(false);
    deviceList_->horizontalHeader()->setHighlightSections(false);
    deviceList_->setShowGrid(true);
    deviceList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    deviceList_->setSelectionMode(QAbstractItemView::SingleSelection);
    deviceList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    deviceList_->setWordWrap(false);

    // Digits-only edits, kept hidden with their labels.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    leftEdit_->setValidator(digits);
    rightEdit_->setValidator(digits);
    for (QWidget* w : {static_cast<QWidget*>(leftLabel_), static_cast<QWidget*>(leftEdit_),
                       static_cast<QWidget*>(rightLabel_), static_cast<QWidget*>(rightEdit_)})
        w->hide();

    connect(execute_, &QPushButton::clicked, this, &DeviceOperationsGroup::execute);
}

void DeviceOperationsGroup::layoutControls(const DialogUnits& du) {
    const QRect group = du.rect(7, 30, 186, 103);
    setGeometry(group);
    // Template rectangles are relative to the panel; the controls are the group's children.
    auto place = [&](QWidget* w, int x, int y, int cx, int cy) { w->setGeometry(du.rect(x, y, cx, cy).translated(-group.topLeft())); };
    // Each rectangle is converted to pixels first and then shifted by the group's pixel corner, so
    // rounding agrees with the panel's grid. With baseY 16 the list's top is y(43) - y(30) = 86 -
    // 60 = 26 pixels inside the group.
    place(deviceList_, 7, 43, 186, 67);
    place(deviceLabel_, 15, 117, 22, 8);
    place(deviceCombo_, 37, 115, 40, 12);
    place(operationLabel_, 85, 116, 22, 8);
    place(operationCombo_, 108, 114, 50, 12);
    place(execute_, 165, 114, 25, 14);
    place(leftLabel_, 20, 143, 37, 8);
    place(leftEdit_, 75, 142, 40, 14);
    place(rightLabel_, 20, 163, 42, 8);
    place(rightEdit_, 75, 161, 40, 14);
}

void DeviceOperationsGroup::fill(DeviceRegistry& registry) {
    registry_ = &registry;

    // clear() drops the header items as well, so the titles are set again below.
    deviceList_->clear();
    deviceList_->setRowCount(0);
    deviceList_->setColumnCount(3);
    const char16_t* titles[3] = {u"类型", u"ID", u"消息"};
    const int widths[3] = {40, 60, 160};
    for (int c = 0; c < 3; ++c) {
        auto* h = new QTableWidgetItem(QString::fromUtf16(titles[c]));
        h->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        deviceList_->setHorizontalHeaderItem(c, h);
        deviceList_->setColumnWidth(c, widths[c]);
    }

    operationCombo_->clear();
    for (const char16_t* text : kOperationTexts) operationCombo_->addItem(QString::fromUtf16(text));
    operationCombo_->setCurrentIndex(-1);

    deviceCombo_->clear();
    {
        // Traffic may already update device fields on other threads: read under the lock.
        std::lock_guard<std::mutex> g(registry.lock());
        for (const auto& dev : registry.devices()) {
            if (!dev) continue;
            const int row = deviceList_->rowCount();
            deviceList_->insertRow(row);
            const QString idText = QString::fromStdString(DeviceIdText(dev->id));
            deviceList_->setItem(row, 0, TextItem(dev->kind == 'A' ? QStringLiteral("A") : QStringLiteral("T")));
            deviceList_->setItem(row, 1, TextItem(idText));
            deviceList_->setItem(row, 2, TextItem(QString::fromStdString(dev->PositionText())));
            // Kind 'A' devices are in the table but not in the combo, so a combo index is not a
            // table row; execute() goes by the text instead.
            if (dev->kind != 'A') deviceCombo_->addItem(idText);
        }
    }
    // Adding the first item to an empty combo makes it current; -1 undoes that, so execute() can
    // tell when no device was picked.
    deviceCombo_->setCurrentIndex(-1);

    // The edits are hidden, so a run-parameter command sends these values unless code changes them
    // through leftEdit() or rightEdit().
    leftEdit_->setText(QStringLiteral("300"));
    rightEdit_->setText(QStringLiteral("300"));
}

void DeviceOperationsGroup::clearSelections() {
    operationCombo_->setCurrentIndex(-1);
    deviceCombo_->setCurrentIndex(-1);
}

// Checks the operation, the device, the registry and the confirmation in that order. Each early
// return records its reason in lastResult_ but leaves lastSend_ from an earlier command, so read
// lastSend_ as this call's result only after kDone.
void DeviceOperationsGroup::execute() {
    const int op = operationCombo_->currentIndex();
    // With nothing selected the index is -1 and stops here, which also keeps op a valid index into
    // kOperationNames.
    if (op < kAnchorPositions || op > kTargetTrack) {
        ShowMessageBox(this, QStringLiteral("功能限制"), QStringLiteral("此软件不支持该操作！"),
                       MessageBoxIcon::Information);
        lastResult_ = ExecuteResult::kNoOperation;
        return;
    }
    if (deviceCombo_->currentIndex() < 0) {
        ShowMessageBox(this, QStringLiteral("操作设备"), QStringLiteral("请先选择一个要操作的设备！"),
                       MessageBoxIcon::Warning);
        operationCombo_->setCurrentIndex(-1);
        lastResult_ = ExecuteResult::kNoDevice;
        return;
    }

    const DeviceId id = LeadingHexU64(View(deviceCombo_->currentText()));
    QmTag* tag = nullptr;
    QString displayName;
    if (registry_ != nullptr) {
        // The lock covers the lookup and the copy of the name and is released before the question
        // waits for an answer, so threads that update devices are not held up by an open dialog.
        std::lock_guard<std::mutex> g(registry_->lock());
        tag = registry_->LookupTag(id, false);
        if (tag != nullptr) displayName = FromU16(tag->DisplayName());
    }
    if (tag == nullptr) {
        // Devices are never removed, so this means the combo and the registry disagree.
        lastResult_ = ExecuteResult::kUnknownDevice;
        return;
    }

    // The two-argument arg() fills both places in one pass, so a display name that itself contains
    // %2 is not substituted again.
    const QString question = QStringLiteral("确实要对设备【%1】进行\"%2\"操作？")
                                 .arg(displayName, QString::fromUtf16(kOperationNames[op]));
    if (ShowMessageBox(this, QStringLiteral("操作设备"), question, MessageBoxIcon::Question,
                       MessageBoxButtons::OkCancel) != kMessageBoxOk) {
        lastResult_ = ExecuteResult::kCancelled;
        return;
    }

    switch (op) {
        case kAnchorPositions:
            lastSend_ = SendAnchorPositions(*tag, *registry_, transportKind_);
            break;
        case kRunParameters: {
            const std::int64_t left = LeadingInt(View(leftEdit_->text()));
            const std::int64_t right = LeadingInt(View(rightEdit_->text()));
            // Out of range: nothing is sent and nothing is shown; the event still follows.
            lastSend_ = SendRunParameters(*tag, left, right, transportKind_);
            break;
        }
        case kTargetTrack: {
            // The dialog has to stay alive until SendTrack() has read its points, so the send is
            // inside this block.
            CDlgSetTrack dialog(this);
            if (dialog.exec() != QDialog::Accepted) {
                lastResult_ = ExecuteResult::kCancelled;
                return;
            }
            const int count = static_cast<int>(dialog.pointCount());
            // The notice does not stop the command; SendTrack() still receives the full count.
            if (TrackPointsCut(count) > 0) {
                ShowMessageBox(this, QStringLiteral("操作设备"),
                               QStringLiteral("轨迹共有%1个点，一条指令最多携带%2个点，只发送前%2个点。")
                                   .arg(count)
                                   .arg(kTrackPointsPerFrame),
                               MessageBoxIcon::Information);
            }
            lastSend_ = SendTrack(count, dialog.points(), *tag, transportKind_);
            break;
        }
    }
    // Reached whatever lastSend_ says. The event carries only the low 32 bits of the id, which may
    // read as negative: 0x90ABCDEF becomes -1867788817.
    PushEvent(ClockMs(), kEventCommandSent, static_cast<std::int32_t>(static_cast<std::uint32_t>(id)), op);
    lastResult_ = ExecuteResult::kDone;
}

}  // namespace ostrel
