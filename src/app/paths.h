// Where the console finds its settings file and places its recordings and pictures.
#pragma once
#include <string>

namespace ostrel {

// Directory of the running executable (no trailing '/').
const std::string& ExeDirectory();

// The settings file: "<executable path>.ini" unless SetSettingsFilePath chose another.
std::string SettingsFilePath();
// Chooses the settings file; the base directory becomes that file's directory.
void SetSettingsFilePath(const std::string& path);

// Directory against which relative files (recording directory "shared", map pictures) are
// resolved: the settings file's directory when one was chosen, else ExeDirectory().
std::string BaseDirectory();

// "<BaseDirectory()>/shared"
std::string RecordingDirectory();

}  // namespace ostrel
