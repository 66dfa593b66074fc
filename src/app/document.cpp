/*
 * Wires the record pipeline together. The constructor fills the registry before it publishes the
 * address with release order, then creates the queues and puts their raw pointers into the link
 * that PublishLogView exposes. The queues stay owned here, so the destructor withdraws both
 * globals before it frees what they point to.
 */
#include "app/document.h"

#include "app/paths.h"
#include "app/settings.h"

namespace ostrel {

COstrelDoc::COstrelDoc() {
    LoadDeviceSettings(registry_);
    g_registry.store(&registry_, std::memory_order_release);
    traffic_ = std::make_unique<RecordQueue>(RecordQueue::kTrafficCapacity);
    events_ = std::make_unique<RecordQueue>(RecordQueue::kEventCapacity);
    samples_ = std::make_unique<RecordQueue>(RecordQueue::kSampleCapacity);
    link_.traffic = traffic_.get();
    link_.events = events_.get();
    link_.samples = samples_.get();
}

COstrelDoc::~COstrelDoc() {
    // The writer reads the traffic queue: it is joined before anything is released.
    OnCloseDocument();
    WithdrawLogView();
    DeviceRegistry* expected = &registry_;
    // Clears the global only while it still holds this registry, so another document's published
    // pointer survives.
    g_registry.compare_exchange_strong(expected, nullptr);
    traffic_.reset();
    events_.reset();
    samples_.reset();
    registry_.Teardown();
}

void COstrelDoc::WithdrawLogView() {
    LogViewLink* expected = &link_;
    g_logView.compare_exchange_strong(expected, nullptr);
}

std::int64_t COstrelDoc::RecordingMaxBytes() {
    std::u16string enable = ReadSettingValue(u"savefile", u"enable");
    if (enable.empty() || LeadingInt(enable) == 0) return 0;
    std::int64_t mib = LeadingInt(ReadSettingValue(u"savefile", u"maxsize"));
    // A missing, non-numeric, zero or negative maxsize becomes 10 MiB, which is 10485760 bytes.
    // Larger settings are capped at kMaxFileBytes.
    if (mib < 1) mib = 10;
    std::int64_t bytes = mib * 1048576LL;
    if (bytes > LogFileWriter::kMaxFileBytes) bytes = LogFileWriter::kMaxFileBytes;
    return bytes;
}

void COstrelDoc::OnNewDocument() {
    std::int64_t maxBytes = RecordingMaxBytes();
    if (maxBytes == 0) return;
    if (writer_ && writer_->running()) return;  // never a second writer
    writer_ = std::make_unique<LogFileWriter>(*traffic_, RecordingDirectory(), maxBytes);
    // After a failed start writer() returns null.
    if (!writer_->Start()) writer_.reset();
}

void COstrelDoc::OnCloseDocument() {
    if (writer_) writer_->Stop();
}

}  // namespace ostrel
