#include "ui/window_main.h"

#include <QApplication>
#include <QLabel>
#include <cstdlib>

namespace ostrel {

bool DisplayAvailable() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
           std::getenv("QT_QPA_PLATFORM") != nullptr;
}

int RunWindow(int argc, char** argv, const WindowOptions&) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Qm机器人定位"));
    label.show();
    return app.exec();
}

}  // namespace ostrel
