// Scenario mode: the anchors and tags of a settings file, tags moving on circles and
// figure-eights, TOF rounds, float positions and heartbeats at a steady rate.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>

#include "app/settings.h"
#include "app/text.h"
#include "sim.h"

namespace qmsim {
namespace {

struct Anchor {
    std::uint64_t id = 0;
    double x = 0, y = 0, z = 0;
    std::uint16_t heartbeat = 0;
};

struct Tag {
    std::uint64_t id = 0;
    double z = 0;
    std::uint16_t sequence = 0;
    bool figureEight = false;
    double phase = 0, omega = 0, ax = 0, ay = 0;
};

struct Hall {
    double x0 = 0, y0 = 0, x1 = 20, y1 = 10;
};

// Devices of the settings file (ids are the sections' hexadecimal keys).
bool LoadDevices(const std::string& path, std::vector<Anchor>& anchors, std::vector<Tag>& tags) {
    ostrel::SettingsData data = ostrel::SettingsData::Load(path);
    std::vector<std::u16string> keys, values;
    std::map<std::uint64_t, Anchor> byId;
    std::vector<std::uint64_t> order;
    auto anchorFor = [&](std::uint64_t id) -> Anchor& {
        auto it = byId.find(id);
        if (it == byId.end()) {
            order.push_back(id);
            it = byId.emplace(id, Anchor{}).first;
            it->second.id = id;
        }
        return it->second;
    };
    data.Section(u"anchorname", keys, values);
    for (const auto& k : keys) anchorFor(ostrel::LeadingHexU64(k));
    data.Section(u"anchorpos", keys, values);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Anchor& a = anchorFor(ostrel::LeadingHexU64(keys[i]));
        double p[3];
        if (ostrel::MatchDoubles(values[i], 3, p)) {
            a.x = p[0];
            a.y = p[1];
            a.z = p[2];
        }
    }
    for (auto id : order) anchors.push_back(byId[id]);

    std::map<std::uint64_t, std::size_t> tagIndex;
    auto tagFor = [&](std::uint64_t id) -> Tag& {
        auto it = tagIndex.find(id);
        if (it == tagIndex.end()) {
            tags.push_back(Tag{});
            tags.back().id = id;
            it = tagIndex.emplace(id, tags.size() - 1).first;
        }
        return tags[it->second];
    };
    for (const char16_t* section : {u"tagname", u"tagheight", u"tagip", u"trackcolor"}) {
        data.Section(section, keys, values);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            Tag& t = tagFor(ostrel::LeadingHexU64(keys[i]));
            if (std::u16string_view(section) == u"tagheight") t.z = ostrel::LeadingDouble(values[i]);
        }
    }
    return !anchors.empty() || !tags.empty();
}

// The hall of the bundled demo, used when no settings file is given.
void DemoDevices(std::vector<Anchor>& anchors, std::vector<Tag>& tags) {
    const double corners[4][2] = {{0, 0}, {20, 0}, {20, 10}, {0, 10}};
    for (int i = 0; i < 4; ++i) {
        Anchor a;
        a.id = 0x1A01 + static_cast<std::uint64_t>(i);
        a.x = corners[i][0];
        a.y = corners[i][1];
        a.z = 2.5;
        anchors.push_back(a);
    }
    for (int i = 0; i < 3; ++i) {
        Tag t;
        t.id = 0x2B01 + static_cast<std::uint64_t>(i);
        t.z = 0.3;
        tags.push_back(t);
    }
}

// Sends frames as UDP datagrams (connected socket) or writes them into a serial device.
class Output {
public:
    bool OpenUdp(const sockaddr_in& dest) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
            std::fprintf(stderr, "qm-sim: cannot open the UDP socket: %s\n", std::strerror(errno));
            return false;
        }
        udp_ = true;
        return true;
    }
    bool OpenSerial(const std::string& path, int baud) {
        fd_ = OpenSerialRaw(path, baud);
        return fd_ >= 0;
    }
    ~Output() {
        if (fd_ >= 0) close(fd_);
    }
    bool udp() const { return udp_; }

    // One datagram (UDP) or one write (serial). A UDP send without a listener is no error.
    bool Send(const std::vector<std::uint8_t>& bytes) {
        if (bytes.empty()) return true;
        ++datagrams;
        if (udp_) {
            if (send(fd_, bytes.data(), bytes.size(), 0) < 0 && errno != ECONNREFUSED) ++sendErrors;
            return true;
        }
        if (!WriteAll(fd_, bytes.data(), bytes.size())) {
            if (!g_stop) std::fprintf(stderr, "qm-sim: serial write failed: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }

    std::uint64_t datagrams = 0;
    std::uint64_t sendErrors = 0;

private:
    int fd_ = -1;
    bool udp_ = false;
};

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& frame) {
    to.insert(to.end(), frame.begin(), frame.end());
}

// Sleeps until the monotonic time `until` or a stop request.
void SleepUntil(double until) {
    while (!g_stop) {
        double left = until - NowSeconds();
        if (left <= 0) return;
        if (left > 0.1) left = 0.1;
        timespec ts{0, static_cast<long>(left * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

int RunScenario(Args& args) {
    std::string settings, udp, serial;
    long long baud = 115200, seed = 1;
    double rate = 10, duration = 0;
    std::string v;
    while (!args.done()) {
        std::string opt = args.next();
        if (opt == "--settings") {
            if (!args.value(settings)) return UsageError("--settings needs a file");
        } else if (opt == "--udp") {
            if (!args.value(udp)) return UsageError("--udp needs HOST:PORT");
        } else if (opt == "--serial") {
            if (!args.value(serial)) return UsageError("--serial needs a device path");
        } else if (opt == "--baud") {
            if (!args.value(v) || !ParseInt(v, 50, 4000000, baud)) return UsageError("--baud needs a rate");
        } else if (opt == "--rate") {
            if (!args.value(v) || !ParsePositive(v, rate) || rate > 10000) return UsageError("--rate needs HZ (at most 10000)");
        } else if (opt == "--duration") {
            if (!args.value(v) || !ParsePositive(v, duration)) return UsageError("--duration needs seconds");
        } else if (opt == "--seed") {
            if (!args.value(v) || !ParseInt(v, 0, 4294967295LL, seed)) return UsageError("--seed needs a number");
        } else {
            return UsageError("scenario: unknown argument '" + opt + "'");
        }
    }
    if (udp.empty() == serial.empty()) return UsageError("scenario needs one of --udp HOST:PORT or --serial DEVICE");
    sockaddr_in dest{};
    if (!udp.empty() && !ParseHostPort(udp, dest)) return UsageError("--udp: '" + udp + "' is not HOST:PORT");

    std::vector<Anchor> anchors;
    std::vector<Tag> tags;
    if (settings.empty()) {
        DemoDevices(anchors, tags);
    } else {
        if (access(settings.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "qm-sim: cannot read %s: %s\n", settings.c_str(), std::strerror(errno));
            return 2;
        }
        if (!LoadDevices(settings, anchors, tags)) {
            std::fprintf(stderr, "qm-sim: %s names no anchors and no tags\n", settings.c_str());
            return 1;
        }
    }

    // The area the tags move in: the anchors' bounding box (or the demo hall).
    Hall hall;
    if (anchors.size() >= 2) {
        hall.x0 = hall.x1 = anchors[0].x;
        hall.y0 = hall.y1 = anchors[0].y;
        for (const auto& a : anchors) {
            hall.x0 = std::min(hall.x0, a.x);
            hall.x1 = std::max(hall.x1, a.x);
            hall.y0 = std::min(hall.y0, a.y);
            hall.y1 = std::max(hall.y1, a.y);
        }
        if (hall.x1 - hall.x0 < 1 || hall.y1 - hall.y0 < 1) hall = Hall{};
    }
    const double cx = (hall.x0 + hall.x1) / 2, cy = (hall.y0 + hall.y1) / 2;
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t k = 0; k < tags.size(); ++k) {
        Tag& t = tags[k];
        double shrink = 1.0 - 0.2 * static_cast<double>(k % 3);
        t.ax = 0.5 * (hall.x1 - hall.x0) * 0.7 * shrink;
        t.ay = 0.5 * (hall.y1 - hall.y0) * 0.7 * shrink;
        t.figureEight = (k % 2) == 1;
        t.phase = unit(rng) * 2 * M_PI;
        double speed = 0.6 + 0.4 * unit(rng);  // metres per second along the path
        t.omega = speed / std::max(0.5, std::max(t.ax, t.ay)) * ((k % 4) >= 2 ? -1 : 1);
        t.sequence = static_cast<std::uint16_t>(rng());
    }
    for (auto& a : anchors) a.heartbeat = static_cast<std::uint16_t>(rng() & 0xFF);

    Output out;
    if (!udp.empty() ? !out.OpenUdp(dest) : !out.OpenSerial(serial, static_cast<int>(baud))) return 1;
    InstallStopHandlers();
    std::fprintf(stderr, "qm-sim: scenario with %zu anchors and %zu tags at %.3g Hz into %s\n", anchors.size(),
                 tags.size(), rate, udp.empty() ? serial.c_str() : udp.c_str());

    auto place = [&](const Tag& t, double time, double& x, double& y) {
        double th = t.phase + t.omega * time;
        if (t.figureEight) {
            x = cx + t.ax * std::sin(th);
            y = cy + t.ay * std::sin(th) * std::cos(th) * 2.0 * 0.5;
        } else {
            x = cx + t.ax * std::cos(th);
            y = cy + t.ay * std::sin(th);
        }
    };

    const double start = NowSeconds();
    double nextHeartbeat = start;
    std::uint64_t rounds = 0, frames = 0, lost = 0;
    bool ok = true;
    std::vector<std::uint8_t> batch;
    while (!g_stop && ok) {
        double now = NowSeconds();
        if (duration > 0 && now - start >= duration) break;
        // Motion follows the round count, so a late round never makes the tags jump.
        double time = static_cast<double>(rounds) / rate;

        if (now >= nextHeartbeat) {
            nextHeartbeat += 1.0;
            batch.clear();
            for (auto& a : anchors) {
                auto f = HeartbeatFrame(a.heartbeat++, a.id, 0);
                ++frames;
                if (out.udp()) ok = ok && out.Send(f);
                else Append(batch, f);
            }
            if (!out.udp()) ok = ok && out.Send(batch);
        }

        for (auto& t : tags) {
            if (!ok) break;
            ++t.sequence;
            if (unit(rng) < 1.0 / 500) {  // a round the anchors never reported
                ++lost;
                continue;
            }
            double x, y, x2, y2;
            place(t, time, x, y);
            place(t, time + 0.05, x2, y2);
            double heading = std::atan2(y2 - y, x2 - x);
            x += 0.02 * gauss(rng);
            y += 0.02 * gauss(rng);

            // One TOF measurement per anchor, sometimes all in one datagram.
            bool together = !out.udp() || unit(rng) < 0.2;
            batch.clear();
            for (const auto& a : anchors) {
                double d = std::sqrt((x - a.x) * (x - a.x) + (y - a.y) * (y - a.y) + (t.z - a.z) * (t.z - a.z));
                double cm = std::clamp(d * 100.0 + 3.0 * gauss(rng), 0.0, 65535.0);
                std::uint16_t n = static_cast<std::uint16_t>(180 + static_cast<int>(unit(rng) * 60));
                double f = 6000 + 3000 * unit(rng);
                std::uint16_t f1 = static_cast<std::uint16_t>(f * (0.9 + 0.2 * unit(rng)));
                std::uint16_t f2 = static_cast<std::uint16_t>(f * (0.9 + 0.2 * unit(rng)));
                std::uint16_t f3 = static_cast<std::uint16_t>(f * (0.9 + 0.2 * unit(rng)));
                // Received power above first-path power: a few dB, more at a distance.
                double q = 2.0 + 0.25 * d + 1.5 * unit(rng);
                double amp = static_cast<double>(f1) * f1 + static_cast<double>(f2) * f2 + static_cast<double>(f3) * f3;
                double c = std::clamp(amp / 131072.0 * std::pow(10.0, q / 10.0), 1.0, 65535.0);
                auto tof = TofFrame(t.sequence, t.id, a.id, static_cast<std::uint16_t>(cm), f1, f2, f3,
                                    static_cast<std::uint16_t>(c), n);
                ++frames;
                if (together) Append(batch, tof);
                else ok = ok && out.Send(tof);
            }
            auto pos = PosFloatFrame(t.sequence, t.id, static_cast<float>(x), static_cast<float>(y),
                                     static_cast<float>(t.z), static_cast<float>(heading));
            ++frames;
            if (out.udp()) {
                ok = ok && out.Send(batch);
                ok = ok && out.Send(pos);
            } else {
                Append(batch, pos);
                ok = ok && out.Send(batch);
            }
        }
        ++rounds;
        double next = start + static_cast<double>(rounds) / rate;
        if (duration > 0) next = std::min(next, start + duration);
        SleepUntil(next);
    }
    std::fprintf(stderr, "qm-sim: rounds=%llu frames=%llu datagrams=%llu lost_rounds=%llu seconds=%.3f\n",
                 static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(frames),
                 static_cast<unsigned long long>(out.datagrams), static_cast<unsigned long long>(lost),
                 NowSeconds() - start);
    return ok ? 0 : 1;
}

}  // namespace qmsim
