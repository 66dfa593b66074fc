#include "ui/window_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <clocale>
#include <cstdlib>
#include <memory>

#include "app/clock.h"
#include "app/document.h"
#include "app/transport_control.h"
#include "ui/console_font.h"
#include "ui/main_frame.h"
#include "ui/settings_panel.h"

namespace ostrel {
namespace {

// SIGINT / SIGTERM close the window like the operator does, so the shutdown runs in order
// (the recording's last file is cut to its length). The handler only writes to a pipe.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const char b = 1;
    const ssize_t r = ::write(g_signalPipe[1], &b, 1);
    (void)r;
}

void CloseOnTerminationSignals(QWidget* window) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        window->close();
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void RestoreTerminationSignals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

bool DisplayAvailable() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
           std::getenv("QT_QPA_PLATFORM") != nullptr;
}

COstrelApp::COstrelApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The toolkit set the user's locale; numbers in texts stay in the C form.
    std::setlocale(LC_NUMERIC, "C");
    setApplicationName(QStringLiteral("Ostrel"));
    setFont(ConsoleFont());
}

COstrelApp::~COstrelApp() { CloseDocument(); }

bool COstrelApp::InitInstance(const WindowOptions& options) {
    ClockMs();  // the clock's first reading, before any transport can be opened
    // Document first (registry from the settings file, g_registry, queues), then the frame
    // with its panes (the panel creates its transport), the new-document step, the panes'
    // initial update, and the window shown maximised.
    doc_ = std::make_unique<COstrelDoc>();
    frame_ = std::make_unique<CMainFrame>(*doc_, ReadTransportKind());
    doc_->OnNewDocument();
    frame_->InitialUpdate();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // Without a window manager "maximised" is only a state: give the size as well.
        frame_->setGeometry(screen->availableGeometry());
    }
    frame_->showMaximized();
    frame_->repaint();
    if (options.openTransport) {
        CMainFrame* f = frame_.get();
        QTimer::singleShot(0, f, [f] { f->settingsPanel()->OpenTransport(true); });
    }
    return true;
}

void COstrelApp::CloseDocument() {
    // Writer, access points, timers, transport (the frame's own order) ...
    if (frame_) frame_->Shutdown();
    // ... then the panes with the raw lists and the transport objects ...
    frame_.reset();
    // ... and last the document with its queues and registry.
    doc_.reset();
}

int RunWindow(int argc, char** argv, const WindowOptions& options) {
    COstrelApp app(argc, argv);
    if (!app.InitInstance(options)) return 1;
    CloseOnTerminationSignals(app.mainFrame());
    const int status = app.exec();
    RestoreTerminationSignals();
    app.CloseDocument();
    return status;
}

}  // namespace ostrel
