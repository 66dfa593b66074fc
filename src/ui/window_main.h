// The console window's entry point.
#pragma once

namespace ostrel {

struct WindowOptions {
    bool openTransport = false;  // --open: as if the operator pressed the open button
};

// True when a display (X11 DISPLAY, Wayland, or QT_QPA_PLATFORM) is available.
bool DisplayAvailable();

// Runs the window until it is closed; returns the process exit status. The settings file has
// been chosen (SetSettingsFilePath) before the call.
int RunWindow(int argc, char** argv, const WindowOptions& options);

}  // namespace ostrel
