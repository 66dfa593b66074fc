// The map pane: anchors, tags and tracks over an optional floor plan.
#pragma once
#include <QWidget>

namespace ostrel {

class CLocatorMapWnd : public QWidget {
    Q_OBJECT
public:
    explicit CLocatorMapWnd(QWidget* parent = nullptr);
    // Timer 1002 (every 200 ms): repaint the map control at once.
    void refreshMap();
};

}  // namespace ostrel
