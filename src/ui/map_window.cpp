#include "ui/map_window.h"

namespace ostrel {

CLocatorMapWnd::CLocatorMapWnd(QWidget* parent) : QWidget(parent) {}

void CLocatorMapWnd::refreshMap() { update(); }

}  // namespace ostrel
