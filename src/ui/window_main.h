// The console window's entry point and its application object.
#pragma once
#include <QApplication>
#include <memory>

namespace ostrel {

class COstrelDoc;
class CMainFrame;

struct WindowOptions {
    bool openTransport = false;  // --open: as if the operator pressed the open button
};

// The application object: starts the console (document, main frame with its panes, the
// new-document step, the panes' initial update, the window shown maximised) and shuts it
// down in order.
class COstrelApp : public QApplication {
    Q_OBJECT
public:
    // argc must outlive the application (the toolkit keeps a reference to it).
    COstrelApp(int& argc, char** argv);
    ~COstrelApp() override;  // CloseDocument()

    // Start-up. The settings file has been chosen (SetSettingsFilePath) before the call.
    // Returns false when the console cannot start (the process then ends).
    bool InitInstance(const WindowOptions& options);

    // Shutdown, in this order: the recording writer stopped and joined, the access points
    // withdrawn, the timers stopped, the transport stopped (no delivery runs any more);
    // then the frame with its panes (raw lists, transport objects) is deleted, and last the
    // document with its queues and registry. Idempotent.
    void CloseDocument();

    COstrelDoc* document() const { return doc_.get(); }
    CMainFrame* mainFrame() const { return frame_.get(); }

private:
    // Declared in the order of creation: destroyed frame first, document last.
    std::unique_ptr<COstrelDoc> doc_;
    std::unique_ptr<CMainFrame> frame_;
};

// True when a display (X11 DISPLAY, Wayland, or QT_QPA_PLATFORM) is available.
bool DisplayAvailable();

// Runs the window until it is closed; returns the process exit status. The settings file has
// been chosen (SetSettingsFilePath) before the call.
int RunWindow(int argc, char** argv, const WindowOptions& options);

}  // namespace ostrel
