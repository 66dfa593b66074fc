// The ostrel program: the console window, or the headless console.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/headless_console.h"
#include "app/paths.h"
#ifdef OSTREL_WITH_UI
#include "ui/window_main.h"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: ostrel [--settings FILE] [--open]\n"
    "       ostrel --headless [--settings FILE] [--udp PORT | --serial DEVICE [--baud N]] [--frames]\n"
    "\n"
    "Operator console of the UWB location kit.\n"
    "\n"
    "  --settings FILE   read the settings from FILE (default: the executable's name with \".ini\"\n"
    "                    beside it); recordings go to the directory \"shared\" beside FILE\n"
    "  --open            window: open the transport at once, as the open button does\n"
    "  --headless        run without a window: open the transport at once, print every console\n"
    "                    event to standard output, record traffic as the settings say;\n"
    "                    SIGINT or SIGTERM stops it\n"
    "  --udp PORT        headless: listen on UDP port PORT (default: transfer/rxport)\n"
    "  --serial DEVICE   headless: read frames from the serial device DEVICE\n"
    "  --baud N          headless: baud rate of the serial device (default 115200)\n"
    "  --frames          headless: print every received frame as well\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n";

// Returns the exit status 2 so that main can report and leave in one statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "ostrel: %s\nTry 'ostrel --help' for more information.\n", message.c_str());
    return 2;
}

// Whole decimal number within [lo, hi]; false for anything else.
bool ParseNumber(std::string_view text, long lo, long hi, long& out) {
    // Nine digits at most keep v within even a 32-bit long. Leading zeros count, so 0000000080 is
    // refused.
    if (text.empty() || text.size() > 9) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The order matters: the first call takes every category from the environment, the second puts
    // numbers back to the C locale, so the C library reads and prints a decimal point whatever the
    // user's language.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");

    bool headless = false;
    bool open = false;
    std::string settings;
    ostrel::HeadlessOptions options;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool inlineValue = false;
        // Splits --name=value at the first '=', so --settings=a=b.ini gives the value a=b.ini.
        // Short options and a bare -- are left whole.
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            auto eq = arg.find('=');
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inlineValue = true;
            }
        }
        // Yields the inline value, or else takes the next argument and moves i past it so the loop
        // does not read it as an option. The next argument is taken whatever it looks like:
        // --settings --open names a file called --open.
        auto needValue = [&](std::string_view& out) -> bool {
            if (inlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        // A switch given a value, such as --open=1, fails this test and falls through to the
        // unknown argument error.
        auto noValue = [&]() { return !inlineValue; };

        // Acts as soon as it is reached: a bad argument before it still ends in an error, while
        // later ones are not looked at.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version" || arg == "-V") {
#ifdef OSTREL_WITH_UI
            std::printf("ostrel %s (window and headless console)\n", OSTREL_VERSION);
#else
            std::printf("ostrel %s (headless console only)\n", OSTREL_VERSION);
#endif
            return 0;
        } else if (arg == "--headless" && noValue()) {
            headless = true;
        } else if (arg == "--open" && noValue()) {
            open = true;
        } else if (arg == "--frames" && noValue()) {
            options.frames = true;
        } else if (arg == "--settings") {
            std::string_view v;
            // An empty name is refused here because an empty settings string later means that the
            // option was not given.
            if (!needValue(v) || v.empty()) return UsageError("--settings needs a file name");
            settings = std::string(v);
        } else if (arg == "--udp") {
            std::string_view v;
            long port = 0;
            if (!needValue(v)) return UsageError("--udp needs a port number");
            if (!ParseNumber(v, 1, 65535, port))
                return UsageError("--udp: '" + std::string(v) + "' is not a port number (1 to 65535)");
            // The port is checked as a number but handed on as text; empty means not given.
            options.udpPort = std::string(v);
        } else if (arg == "--serial") {
            std::string_view v;
            if (!needValue(v) || v.empty()) return UsageError("--serial needs a device path");
            options.serialDevice = std::string(v);
        } else if (arg == "--baud") {
            std::string_view v;
            long baud = 0;
            if (!needValue(v)) return UsageError("--baud needs a rate");
            if (!ParseNumber(v, 50, 4000000, baud))
                return UsageError("--baud: '" + std::string(v) + "' is not a baud rate");
            // The accepted range starts at 50, which leaves 0 free to mean that no rate was given.
            options.baud = static_cast<int>(baud);
        } else {
            // Prints argv[i] rather than arg, which has lost any =value part by now.
            return UsageError("unknown argument '" + std::string(argv[i]) + "'");
        }
    }

    // Combinations are checked after the loop, so the order of the options on the command line
    // does not matter.
    if (!options.udpPort.empty() && !options.serialDevice.empty())
        return UsageError("--udp and --serial exclude each other");
    if (options.baud != 0 && options.serialDevice.empty()) return UsageError("--baud goes with --serial");
    // The baud rate needs no test here: the line above has already tied it to a serial device.
    if (!headless && (!options.udpPort.empty() || !options.serialDevice.empty() || options.frames))
        return UsageError("--udp, --serial, --baud and --frames go with --headless");
    if (headless && open) return UsageError("--open is for the window (the headless console opens at once)");

    if (!settings.empty()) {
        // Checked up front so that an unreadable file named by the user ends the program with a
        // reason. The path has to be set before the window or the headless console starts.
        if (access(settings.c_str(), R_OK) != 0)
            return UsageError("cannot read the settings file '" + settings + "': " + std::strerror(errno));
        ostrel::SetSettingsFilePath(settings);
    }

    // Without --headless the window is tried first. If it is not built in or no display answers,
    // control falls through to the headless console, whose options then still have their defaults,
    // because the checks above refuse them without --headless.
    if (!headless) {
#ifdef OSTREL_WITH_UI
        if (ostrel::DisplayAvailable()) {
            ostrel::WindowOptions window;
            window.openTransport = open;
            return ostrel::RunWindow(argc, argv, window);
        }
        std::fputs("ostrel: no display available (DISPLAY and WAYLAND_DISPLAY are unset, or no X server "
                   "answers on DISPLAY); "
                   "running the headless console\n",
                   stderr);
#else
        std::fputs("ostrel: built without the window; running the headless console\n", stderr);
#endif
    }
    // Reached by request or as the fallback; its result becomes the exit status.
    return ostrel::RunHeadless(options);
}
