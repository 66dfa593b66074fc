// A settings file in a private temporary directory, chosen as the process's settings file
// for the lifetime of the object.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/paths.h"

namespace ostrel::testing {

class TempSettingsFile {
public:
    TempSettingsFile() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/ostrel-settings-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        EXPECT_FALSE(dir_.empty()) << "mkdtemp failed";
        path_ = dir_ + "/ostrel.ini";
        SetSettingsFilePath(path_);
    }
    ~TempSettingsFile() {
        std::remove(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        SetSettingsFilePath(std::string());
    }
    TempSettingsFile(const TempSettingsFile&) = delete;
    TempSettingsFile& operator=(const TempSettingsFile&) = delete;

    // Replaces the file's content with these bytes.
    void Write(std::string_view bytes) const {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    void Remove() const { std::remove(path_.c_str()); }

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace ostrel::testing
