#include "ui/window_main.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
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

namespace {

// A local X display (":N" or ":N.S") answers on /tmp/.X11-unix/XN, as a file or as an abstract
// socket. A stale DISPLAY would otherwise make the toolkit abort at start.
bool LocalXServerAnswers(const char* display) {
    if (display[0] != ':') return true;  // a remote display: the toolkit finds out itself
    const char* p = display + 1;
    std::string number;
    while (*p >= '0' && *p <= '9') number.push_back(*p++);
    if (number.empty() || (*p != '\0' && *p != '.')) return true;
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (int abstract = 0; abstract < 2; ++abstract) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + abstract, path.data(), path.size());
        const socklen_t len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

}  // namespace

bool DisplayAvailable() {
    if (std::getenv("QT_QPA_PLATFORM") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr)
        return true;
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0' && LocalXServerAnswers(display);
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
