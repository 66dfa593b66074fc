// Running built programs from tests: a child with its standard output and error captured
// through pipes, bounded waits, a private temporary directory, and small UDP helpers for
// 127.0.0.1. A child still running when its object goes away is ended by its PID.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::testing {

inline std::int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Lines of a text without their line ends (LF or CR LF); no empty last line for a final LF.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// A private directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/ostrel-test-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (Wait(5000) == -1 && pid_ > 0) {
                kill(pid_, SIGKILL);
                int st = 0;
                waitpid(pid_, &st, 0);
                pid_ = -1;
            }
        }
        CloseFd(out_);
        CloseFd(err_);
    }

    // Starts `program` with `args` (argv[0] is the program itself), in `workingDirectory`
    // when one is given (else in the test's own).
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& workingDirectory = std::string()) {
        if (pid_ > 0) return false;
        CloseFd(out_);
        CloseFd(err_);
        out_text_.clear();
        err_text_.clear();
        status_ = -1;
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0) return false;
        if (pipe2(e, O_CLOEXEC) != 0) {
            close(o[0]);
            close(o[1]);
            return false;
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        if (pid_ < 0) {
            close(o[0]);
            close(e[0]);
            return false;
        }
        out_ = o[0];
        err_ = e[0];
        return true;
    }

    // Reads output for up to `ms` milliseconds (returns early once both pipes are closed).
    void Pump(int ms) {
        const std::int64_t end = MonotonicMs() + ms;
        for (;;) {
            const std::int64_t left = end - MonotonicMs();
            if (!PumpOnce(left > 0 ? static_cast<int>(left) : 0) || left <= 0) break;
        }
    }

    // Reads until `done(standard output)` holds or the time is up.
    bool WaitFor(const std::function<bool(const std::string&)>& done, int timeoutMs) {
        const std::int64_t end = MonotonicMs() + timeoutMs;
        while (!done(out_text_)) {
            const std::int64_t left = end - MonotonicMs();
            if (left <= 0) return done(out_text_);
            if (!PumpOnce(static_cast<int>(left < 100 ? left : 100)) && out_ < 0 && err_ < 0) return done(out_text_);
        }
        return true;
    }
    // Same on standard error.
    bool WaitForError(const std::function<bool(const std::string&)>& done, int timeoutMs) {
        const std::int64_t end = MonotonicMs() + timeoutMs;
        while (!done(err_text_)) {
            const std::int64_t left = end - MonotonicMs();
            if (left <= 0) return done(err_text_);
            if (!PumpOnce(static_cast<int>(left < 100 ? left : 100)) && out_ < 0 && err_ < 0) return done(err_text_);
        }
        return true;
    }

    bool Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

    // Collects output until the child has ended; its wait status (for WIFEXITED and
    // WEXITSTATUS), or -1 when it is still running after `timeoutMs`.
    int Wait(int timeoutMs) {
        const std::int64_t end = MonotonicMs() + timeoutMs;
        while (pid_ > 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = st;
                break;
            }
            const std::int64_t left = end - MonotonicMs();
            if (left <= 0) return -1;
            PumpOnce(static_cast<int>(left < 50 ? left : 50));
        }
        while (PumpOnce(0)) {
        }
        return status_;
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    static void CloseFd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // One poll over the open pipes; true when something was read.
    bool PumpOnce(int timeoutMs) {
        if (out_ < 0 && err_ < 0) return false;
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(p, 2, timeoutMs) <= 0) return false;
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
                any = true;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                CloseFd(fd);
            }
        }
        return any;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string out_text_;
    std::string err_text_;
};

// Runs a program to its end (at most `timeoutMs`); its wait status, or -1.
inline int RunToEnd(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr,
                    std::string* err = nullptr, int timeoutMs = 60000) {
    ChildProcess child;
    if (!child.Start(program, args)) return -1;
    int st = child.Wait(timeoutMs);
    if (out) *out = child.out();
    if (err) *err = child.err();
    return st;
}

// A UDP port of 127.0.0.1 that was free a moment ago (bound, read back, released).
inline std::uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// One datagram to 127.0.0.1:port.
inline bool SendLoopback(std::uint16_t port, const void* data, std::size_t size) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

}  // namespace ostrel::testing
