// A German or French locale (decimal comma) made the process locale for the lifetime of the
// object, as a Qt application does with setlocale(LC_ALL, ""). When none is installed, one is
// compiled from the system's locale sources into a private directory (LOCPATH); when that is
// impossible, active() is false and the caller skips.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrel::testing {

class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                active_ = UsesComma();
                return;
            }
        }
        if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return;
        char pattern[] = "/tmp/ostrel-locale-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        setenv("LOCPATH", dir_.c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && UsesComma();
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // True when the C library now prints 1.5 as "1,50".
    bool active() const { return active_; }

private:
    static bool UsesComma() {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.2f", 1.5);
        return std::string(probe) == "1,50";
    }
    std::string dir_;
    bool active_ = false;
};

}  // namespace ostrel::testing
