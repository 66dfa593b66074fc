// Whether the console opens its window or falls back to the headless console.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ui/window_main.h"

namespace {

// Sets or removes one environment variable for the life of the object.
class ScopedEnv {
public:
    // The destructor undoes this: it puts back the earlier value, or removes the variable if there
    // was none.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv or unsetenv changes the variable.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Kept as a plain pointer and read again in the destructor, so the name must outlive the
    // object. The tests pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A listening socket in the abstract namespace where a local X server of display :N answers.
class FakeXServer {
public:
    explicit FakeXServer(int display) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy starts at the second byte. The first byte of sun_path stays zero, which is what
        // puts a name in Linux's abstract namespace.
        std::memcpy(addr.sun_path + 1, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The length must end with the name, as trailing zeros would count as part of an abstract
        // name. For display 9818 the path has 20 characters, so the length is the offset of
        // sun_path + 1 + 20.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~FakeXServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

struct DisplayCase {
    const char* name;
    // In the three variable fields a null pointer removes the variable, while "" sets it to an
    // empty value. The "nothing" and "empty" cases rely on that difference.
    const char* qpa;
    const char* wayland;
    const char* display;
    bool expected;
};

class DisplayAvailableTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayAvailableTest, FollowsTheEnvironment) {
    const DisplayCase& c = GetParam();
    ScopedEnv qpa("QT_QPA_PLATFORM", c.qpa);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    EXPECT_EQ(ostrel::DisplayAvailable(), c.expected);
}

// Display numbers far above what a machine runs, so no real server answers them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayAvailableTest,
    ::testing::Values(DisplayCase{"nothing", nullptr, nullptr, nullptr, false},
                      DisplayCase{"empty", nullptr, nullptr, "", false},
                      DisplayCase{"platform_chosen", "offscreen", nullptr, nullptr, true},
                      DisplayCase{"wayland", nullptr, "wayland-0", nullptr, true},
                      DisplayCase{"stale_local", nullptr, nullptr, ":9817", false},
                      DisplayCase{"stale_local_screen", nullptr, nullptr, ":9817.0", false},
                      DisplayCase{"remote_left_to_toolkit", nullptr, nullptr, "example:0", true},
                      DisplayCase{"stale_but_platform_chosen", "offscreen", nullptr, ":9817", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayAvailable, LocalServerThatAnswers) {
    // The server must be listening before the check runs. It needs no accept call, since a local
    // connect succeeds as soon as there is room in the listen backlog.
    FakeXServer server(9818);
    ASSERT_TRUE(server.ok());
    ScopedEnv qpa("QT_QPA_PLATFORM", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv display("DISPLAY", ":9818.0");
    EXPECT_TRUE(ostrel::DisplayAvailable());
}

}  // namespace
