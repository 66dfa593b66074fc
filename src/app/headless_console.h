// The console without a window: the document, one transport and the log file writer, with
// every console event (and optionally every received frame) printed to standard output.
#pragma once
#include <string>

namespace ostrel {

struct HeadlessOptions {
    // --udp PORT: the port text (empty: transfer/rxport of the settings file).
    std::string udpPort;
    // --serial DEVICE: the device path (empty: none given).
    std::string serialDevice;
    // --baud N (0: 115200).
    int baud = 0;
    // --frames: print the TrafficQueue records as well.
    bool frames = false;
    // Print one statistics line to standard error on exit.
    bool printStats = true;
};

// Runs until SIGINT or SIGTERM, then stops in order (transport, remaining output, writer,
// access points) and returns the exit status: 0 after a clean stop, 2 when the options do
// not name a usable transport. The settings file has been chosen before the call. SIGINT and
// SIGTERM stay blocked after it returns (the caller is expected to exit with the status).
int RunHeadless(const HeadlessOptions& options);

}  // namespace ostrel
