// qm-sim: traffic simulator for the console (scenario, flood and listen modes).
#include <clocale>
#include <cstdio>
#include <string>

#include "sim.h"

namespace {

constexpr const char* kUsage =
    "Usage: qm-sim scenario [--settings FILE] (--udp HOST:PORT | --serial DEVICE [--baud N])\n"
    "                       [--rate HZ] [--duration S] [--seed N]\n"
    "       qm-sim flood --udp HOST:PORT --count N [--threads T] [--frames-per-datagram K] [--rate R]\n"
    "       qm-sim listen (--udp-listen [HOST:]PORT | --serial DEVICE [--baud N]) [--count N] [--timeout S]\n"
    "\n"
    "scenario  the anchors and tags of the settings file (default: a 20 m x 10 m demo hall with\n"
    "          four anchors and three tags): tags move on circles and figure-eights and send\n"
    "          float positions, the anchors TOF measurements and a heartbeat every second.\n"
    "          --rate ranging rounds per second (default 10); --duration seconds (default:\n"
    "          until SIGINT or SIGTERM); --seed of the random motion noise (default 1)\n"
    "flood     sends N datagrams of K float position frames as fast as possible (or at R\n"
    "          datagrams per second) from T threads (default 2); prints datagrams sent and seconds\n"
    "listen    prints each frame received as hex bytes and its text; ends after --count frames\n"
    "          (exit 0) or --timeout seconds (exit 1)\n";

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    if (argc < 2) return qmsim::UsageError("a mode is needed: scenario, flood or listen");
    std::string mode = argv[1];
    if (mode == "--help" || mode == "-h" || mode == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    qmsim::Args args(argc, argv, 2);
    if (mode == "scenario") return qmsim::RunScenario(args);
    if (mode == "flood") return qmsim::RunFlood(args);
    if (mode == "listen") return qmsim::RunListen(args);
    return qmsim::UsageError("unknown mode '" + mode + "'");
}
