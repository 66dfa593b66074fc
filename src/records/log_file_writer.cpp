// Placeholder until the writer lands.
#include "records/log_file_writer.h"

namespace ostrel {

LogFileWriter::LogFileWriter(RecordQueue& traffic, std::string directory, std::int64_t maxFileBytes)
    : traffic_(traffic), directory_(std::move(directory)), maxFileBytes_(maxFileBytes) {}
LogFileWriter::~LogFileWriter() { Stop(); }
bool LogFileWriter::Start() { return false; }
void LogFileWriter::Stop() {}
void LogFileWriter::Run() {}

}  // namespace ostrel
