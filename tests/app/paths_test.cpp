// Where the console looks for its settings file and puts its recordings.
#include "app/paths.h"

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Resolves this process's own path through /proc. readlink does not terminate what it writes, so
// the string is built from the returned count. A failure gives an empty string, which callers have
// to check.
std::string ThisExecutable() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(PathsTest, DefaultsFollowTheExecutable) {
    // The chosen path is process-wide state, so it is cleared here in case an earlier test set
    // one.
    SetSettingsFilePath(std::string());
    const std::string exe = ThisExecutable();
    ASSERT_FALSE(exe.empty());
    const std::string dir = ExeDirectory();
    EXPECT_EQ(dir, exe.substr(0, exe.rfind('/')));
    EXPECT_NE(dir.back(), '/');
    // The suffix is appended to the whole name: /a/b/run gives /a/b/run.ini, with /a/b as the base
    // directory.
    EXPECT_EQ(SettingsFilePath(), exe + ".ini");
    EXPECT_EQ(BaseDirectory(), dir);
    EXPECT_EQ(RecordingDirectory(), dir + "/shared");
}

TEST(PathsTest, ChosenFileMovesTheBaseDirectory) {
    SetSettingsFilePath("/srv/console/demo.ini");
    EXPECT_EQ(SettingsFilePath(), "/srv/console/demo.ini");
    EXPECT_EQ(BaseDirectory(), "/srv/console");
    EXPECT_EQ(RecordingDirectory(), "/srv/console/shared");

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    SetSettingsFilePath("conf/site.ini");  // relative to the working directory
    EXPECT_EQ(SettingsFilePath(), std::string(cwd) + "/conf/site.ini");
    EXPECT_EQ(BaseDirectory(), std::string(cwd) + "/conf");

    // An empty path restores the default and keeps the choice from leaking into tests that run
    // later in this process.
    SetSettingsFilePath(std::string());
    EXPECT_EQ(SettingsFilePath(), ThisExecutable() + ".ini");
}

}  // namespace
}  // namespace ostrel
