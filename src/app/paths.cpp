/*
 * Derives file locations from the executable's path or from a settings path chosen at run time.
 * The chosen path and its directory change together under one mutex, and readers get copies.
 */
#include "app/paths.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace ostrel {
namespace {

std::mutex g_pathLock;
std::string g_settingsPath;  // empty: beside the executable
std::string g_baseDir;

std::string ExePath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    // "/etc/a.ini" gives "/etc", "/a.ini" gives "/", and "a.ini" gives ".".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

const std::string& ExeDirectory() {
    static const std::string dir = DirectoryOf(ExePath());
    return dir;
}

std::string SettingsFilePath() {
    std::lock_guard<std::mutex> g(g_pathLock);
    if (!g_settingsPath.empty()) return g_settingsPath;
    return ExePath() + ".ini";
}

void SetSettingsFilePath(const std::string& path) {
    std::string absolute = path;
    // Anchored now, so a later change of working directory does not move the file. If getcwd
    // fails, the path stays relative.
    if (!path.empty() && path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) absolute = std::string(cwd) + "/" + path;
    }
    std::lock_guard<std::mutex> g(g_pathLock);
    g_settingsPath = absolute;
    g_baseDir = absolute.empty() ? std::string() : DirectoryOf(absolute);
}

std::string BaseDirectory() {
    std::lock_guard<std::mutex> g(g_pathLock);
    if (!g_baseDir.empty()) return g_baseDir;
    return ExeDirectory();
}

std::string RecordingDirectory() { return BaseDirectory() + "/shared"; }

}  // namespace ostrel
