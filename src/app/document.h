// The document: owns the device registry, the three record queues and the log file writer.
// Shared by the headless console, the window and the tests.
#pragma once
#include <memory>

#include "app/access_points.h"
#include "devices/registry.h"
#include "records/log_file_writer.h"
#include "records/record_queue.h"

namespace ostrel {

class COstrelDoc {
public:
    // Builds the registry from the settings file, publishes g_registry, creates the queues.
    COstrelDoc();
    // Stops the writer (if still running), clears g_registry, releases queues and registry.
    ~COstrelDoc();
    COstrelDoc(const COstrelDoc&) = delete;
    COstrelDoc& operator=(const COstrelDoc&) = delete;

    // New-document step: reads savefile/enable and maxsize and starts the writer once.
    void OnNewDocument();
    // Close step: stops the writer and waits for it (the last file is cut to its length).
    void OnCloseDocument();

    DeviceRegistry& registry() { return registry_; }
    RecordQueue& trafficQueue() { return *traffic_; }
    RecordQueue& eventQueue() { return *events_; }
    RecordQueue& sampleQueue() { return *samples_; }
    LogFileWriter* writer() { return writer_.get(); }

    // The link the log view publishes as g_logView (the headless console publishes it itself).
    LogViewLink& logViewLink() { return link_; }
    void PublishLogView() { g_logView.store(&link_, std::memory_order_release); }
    void WithdrawLogView();

    // Recording settings as read by OnNewDocument (0 when recording is disabled).
    static std::int64_t RecordingMaxBytes();

private:
    DeviceRegistry registry_;
    std::unique_ptr<RecordQueue> traffic_;
    std::unique_ptr<RecordQueue> events_;
    std::unique_ptr<RecordQueue> samples_;
    std::unique_ptr<LogFileWriter> writer_;
    LogViewLink link_;
};

}  // namespace ostrel
