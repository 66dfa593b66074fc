// Fonts of the console window: an installed face with CJK glyphs, so no Chinese text
// shows as boxes, and a fixed-pitch face for the raw byte lists.
#pragma once
#include <QFont>

namespace ostrel {

// The window's font (a CJK sans face, 9 points).
QFont ConsoleFont();
// Fixed-pitch font of the raw byte lists, same height class as ConsoleFont().
QFont ConsoleFixedFont();

}  // namespace ostrel
