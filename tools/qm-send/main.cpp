// qm-send: sends one command to a tag named in the console's settings file, over UDP (the tag's
// tagip address at destport) or to a serial device, and prints the frame it sent.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "app/text.h"
#include "app/transport_control.h"
#include "devices/commands.h"
#include "devices/registry.h"
#include "protocol/render.h"
#include "serial_raw.h"

namespace {

using namespace ostrel;

constexpr int kExitSent = 0;
constexpr int kExitSendFailed = 1;
// Every failure reported through Fail ends with this status, including a tag that is missing from
// the settings file or has no usable address.
constexpr int kExitUsage = 2;

// The limits and the default rate appear here as plain text, so a change to the range checks, the
// frame capacities or the default baud rate has to be repeated by hand.
const char kUsage[] =
    "usage: qm-send --settings FILE --tag ID [--serial DEVICE [--baud N]] anchors | run LEFT RIGHT | track FILE.csv\n"
    "\n"
    "Sends one command to the tag ID (hexadecimal, as in the settings file) and prints the\n"
    "frame in hexadecimal and as text. Without --serial the frame goes as one UDP datagram to\n"
    "the tag's [tagip] address at [transfer] destport.\n"
    "\n"
    "commands:\n"
    "  anchors               positions of all anchors (at most 30) and the tag's height\n"
    "  run LEFT RIGHT        run parameters, each 0 to 1000\n"
    "  track FILE.csv        target track: one point a line, x,y,z,t (cm, cm, cm, ms);\n"
    "                        x, y, z in -32000..32000, t in 0..65535 (0: no time limit);\n"
    "                        blank lines and lines starting with # are skipped; one frame\n"
    "                        carries at most 31 points, further points are left out\n"
    "\n"
    "options:\n"
    "  --settings FILE       the console's settings file\n"
    "  --tag ID              target tag\n"
    "  --serial DEVICE       write to this serial device instead of UDP\n"
    "  --baud N              serial baud rate (default 115200)\n"
    "  --help                this text\n"
    "\n"
    "exit status: 0 sent, 1 the send failed, 2 bad arguments, settings or track file\n";

// Returns the exit status as well as printing, so that main can leave with a single return
// statement. The message goes to stderr, which keeps stdout for the report of a sent frame.
int Fail(const std::string& message) {
    std::fprintf(stderr, "qm-send: %s\n", message.c_str());
    return kExitUsage;
}

// The result is a view into the caller's buffer and is valid only as long as that buffer. Carriage
// returns count as blanks, so files with CRLF line ends parse like those with LF.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole text as one decimal integer (optional sign).
bool ParseInt(std::string_view s, long long& out) {
    s = Trim(s);
    // from_chars accepts a leading minus but no plus, so the plus is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    // Both tests are needed: ec reports overflow or a missing number, and the pointer reveals
    // leftovers. For "12a" parsing stops at the "a" with 12 already stored in out, so callers may
    // use out only when the result is true.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The whole text as a hexadecimal device id (optional 0x).
bool ParseDeviceId(std::string_view s, DeviceId& out) {
    s = Trim(s);
    // The length test leaves a bare "0x" alone; parsing then stops at the "x" and the id is
    // refused. "0x2B01" and "2B01" give the same id.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ReadableFile(const std::string& path) {
    struct stat st {};
    // Only regular files pass. A directory can be opened for reading on Linux, so a successful
    // open alone would not prove that there is a file to read.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream f(path);
    return f.good();
}

// Reads x,y,z,t lines; on error sets `error` to "FILE:LINE: reason".
bool ReadTrackCsv(const std::string& path, std::vector<TrackPoint>& points, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read track file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string_view text = Trim(line);
        // The casts matter where char is signed: there the byte 0xEF reads as a negative number
        // and would never equal the constant. Without this step the mark would become part of the
        // first field, or hide a leading #.
        if (number == 1 && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
            static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
            text = Trim(text.substr(3));  // UTF-8 byte order mark
        }
        if (text.empty() || text.front() == '#') continue;
        long long v[4] = {};
        int fields = 0;
        bool ok = true;
        std::size_t start = 0;
        // Splits at commas until the last field or the first bad one. "1,2,3,4" ends with fields
        // at 4; "1,2,3,4," has an empty fifth field and fails, and "1,2,,4" fails at its empty
        // third one.
        while (ok) {
            std::size_t comma = text.find(',', start);
            std::string_view field =
                text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // The count is tested first so that v[4], one past the array, is never passed to
            // ParseInt.
            if (fields == 4 || !ParseInt(field, v[fields])) ok = false;
            else ++fields;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // A line that is too short, such as "1,2,3", leaves the loop with ok still true, so the
        // count has to be checked too.
        if (!ok || fields != 4) {
            error = where + "expected four integers x,y,z,t, got \"" + std::string(text) + "\"";
            return false;
        }
        // The range checks come before the narrowing casts below: 32000 fits the signed 16-bit
        // coordinates, and 65535 is the largest value the unsigned 16-bit time can hold.
        for (int i = 0; i < 3; ++i) {
            if (v[i] < -32000 || v[i] > 32000) {
                error = where + "coordinate " + std::to_string(v[i]) + " outside -32000..32000 cm";
                return false;
            }
        }
        if (v[3] < 0 || v[3] > 65535) {
            error = where + "time " + std::to_string(v[3]) + " outside 0..65535 ms";
            return false;
        }
        points.push_back(TrackPoint{static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]),
                                    static_cast<std::int16_t>(v[2]), static_cast<std::uint16_t>(v[3])});
    }
    return true;
}

std::string HexText(const std::uint8_t* bytes, int count) {
    std::string out;
    char buf[4];
    for (int i = 0; i < count; ++i) {
        // Two digits and the terminating zero need three of the four bytes in buf. The bytes 0x0A
        // and 0xFF come out as "0A FF".
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

std::string FrameText(const std::uint8_t* bytes, int count) {
    char16_t text[1024];
    int n = RenderMessageText(bytes, count, 1, text, 1024);
    // The length is compared before any byte is read, so the offsets up to 43 used below lie
    // inside the frame.
    if (n <= 0 && count == 46 && bytes[2] == kTypeRunParam) {
        // The console shows no text for run parameters; name the fields for the operator.
        return "RUNPARAM{tagid: " + DeviceIdText(ReadU64(bytes + 4)) + ", left: " + std::to_string(ReadU16(bytes + 40)) +
               ", right: " + std::to_string(ReadU16(bytes + 42)) + "}";
    }
    // A zero or negative result becomes an empty text; cast directly, a negative length would turn
    // into a huge size.
    return Utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(n > 0 ? n : 0)));
}

std::string AddressText(std::uint32_t networkOrder, std::uint16_t port) {
    // The address is held in network order, so its bytes in memory are already the octets from
    // left to right on any host. The port is printed as the number passed in, without swapping.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]) + ":" + std::to_string(port);
}

}  // namespace

// Arguments and the track file are checked first, then the settings and the tag, and only then is
// a frame built and sent. A usage mistake therefore ends the program before anything reaches the
// tag.
int main(int argc, char** argv) {
    std::string settings, tagText, serial, baudText;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moving i forward makes the loop skip the value. The next word is taken whatever it looks
        // like: in "--tag --serial" the id becomes "--serial", which ParseDeviceId later refuses.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--settings") {
            if (!value(settings)) return Fail("--settings needs a file");
        } else if (a == "--tag") {
            if (!value(tagText)) return Fail("--tag needs an id");
        } else if (a == "--serial") {
            if (!value(serial)) return Fail("--serial needs a device");
        } else if (a == "--baud") {
            if (!value(baudText)) return Fail("--baud needs a rate");
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            return Fail("unknown option " + a + " (see --help)");
        } else {
            // Words with a single dash land here too, so "run -5 10" reaches the range check and
            // is reported as out of range, not as an unknown option.
            command.push_back(a);
        }
    }
    if (settings.empty()) return Fail("--settings FILE is required (see --help)");
    if (tagText.empty()) return Fail("--tag ID is required (see --help)");
    if (command.empty()) return Fail("no command given: anchors, run LEFT RIGHT or track FILE.csv");
    if (!baudText.empty() && serial.empty()) return Fail("--baud only applies with --serial");
    long long baud = 115200;
    // The upper bound also makes the later cast of baud to int lossless.
    if (!baudText.empty() && (!ParseInt(baudText, baud) || baud <= 0 || baud > 4000000))
        return Fail("bad baud rate \"" + baudText + "\"");
    DeviceId tagId = 0;
    if (!ParseDeviceId(tagText, tagId)) return Fail("bad tag id \"" + tagText + "\" (hexadecimal expected)");

    // Relies on the check above that command is not empty.
    const std::string& verb = command[0];
    long long left = 0, right = 0;
    std::vector<TrackPoint> points;
    if (verb == "anchors") {
        if (command.size() != 1) return Fail("anchors takes no arguments");
    } else if (verb == "run") {
        if (command.size() != 3) return Fail("run needs LEFT and RIGHT");
        if (!ParseInt(command[1], left) || !ParseInt(command[2], right))
            return Fail("run values must be decimal integers");
        // Checked on the wide type, because the casts to 16 bits further down would silently wrap
        // an oversized value.
        if (left < 0 || left > kRunParameterMax || right < 0 || right > kRunParameterMax)
            return Fail("run values " + command[1] + " " + command[2] + " outside 0..1000");
    } else if (verb == "track") {
        if (command.size() != 2) return Fail("track needs one CSV file");
        std::string error;
        if (!ReadTrackCsv(command[1], points, error)) return Fail(error);
    } else {
        return Fail("unknown command \"" + verb + "\" (see --help)");
    }

    // LoadDeviceSettings is called below without a result to test, so a wrong path is caught here,
    // where the message can name the file.
    if (!ReadableFile(settings)) return Fail("cannot read settings file " + settings);
    // The loader receives only the registry, so the path has to be set before it runs.
    SetSettingsFilePath(settings);
    DeviceRegistry registry;
    LoadDeviceSettings(registry);
    QmTag* tag = nullptr;
    {
        // The lock covers just the lookup. The tag pointer is used until the end of main, so the
        // registry has to stay alive that long.
        std::lock_guard<std::mutex> g(registry.lock());
        tag = registry.LookupTag(tagId, false);
    }
    if (tag == nullptr) return Fail("tag " + DeviceIdText(tagId) + " is not in the settings file " + settings);

    CommandFrame frame;
    if (verb == "anchors") {
        frame = BuildAnchorPositions(*tag, registry);
        // Left-out anchors are only a warning: the shortened frame is still sent and the exit
        // status stays 0.
        if (frame.omitted > 0)
            std::fprintf(stderr, "qm-send: %d anchors beyond the first %d are left out\n", frame.omitted,
                         kAnchorEntriesMax);
    } else if (verb == "run") {
        frame = BuildRunParameters(*tag, static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right));
    } else {
        frame = BuildTrack(points.data(), static_cast<int>(points.size()), *tag);
        // With the 31 points a frame that the usage text gives, a track of 40 points is sent
        // without its last 9.
        if (frame.omitted > 0)
            std::fprintf(stderr, "qm-send: the track has %zu points; one frame carries %d, the last %d are left out\n",
                         points.size(), kTrackPointsPerFrame, frame.omitted);
    }

    std::string where;
    // With a serial device the tag's network address is not consulted, so a tag without one can
    // still be reached.
    if (!serial.empty()) {
        std::string error;
        if (!qmsend::WriteSerialFrame(serial, static_cast<int>(baud), frame.bytes.data(), frame.size, error)) {
            std::fprintf(stderr, "qm-send: %s\n", error.c_str());
            return kExitSendFailed;
        }
        where = serial + " at " + std::to_string(baud) + " baud";
    } else {
        const SendOutcome out = SendToTag(kTransportUdp, frame.size, *tag, frame.bytes.data());
        // A missing address is a mistake in the settings, so it exits with 2 like other bad input,
        // while a send that was tried and failed exits with 1.
        if (out.result == SendResult::kNoAddress)
            return Fail("tag " + DeviceIdText(tagId) + " has no usable address (" + AddressText(tag->ipAddress, tag->port) +
                        "): check [tagip] and [transfer] destport");
        if (!out.sent()) {
            // A zero lastErrno means there is no system reason to add, and both the colon and the
            // reason are dropped.
            std::fprintf(stderr, "qm-send: %s%s%s\n", SendResultText(out.result), out.lastErrno ? ": " : "",
                         out.lastErrno ? std::strerror(out.lastErrno) : "");
            return kExitSendFailed;
        }
        where = "UDP " + AddressText(tag->ipAddress, tag->port);
    }
    // Printed only after a successful send, so output on stdout implies that the frame went out.
    // Over UDP this does not show that the tag received it.
    std::printf("sent %d bytes to tag %s over %s\n", frame.size, DeviceIdText(tagId).c_str(), where.c_str());
    std::printf("%s\n", HexText(frame.bytes.data(), frame.size).c_str());
    std::printf("%s\n", FrameText(frame.bytes.data(), frame.size).c_str());
    return kExitSent;
}
