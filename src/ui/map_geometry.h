// View geometry and pointer interaction of the map control, without any painting.
//
// World coordinates are centimetres (x right, y down). Map units are unzoomed pixels:
// L cm of world span L * PX / 100 map units, PX and PY being the screen's pixels per
// centimetre. The zoom factor z scales map units to screen pixels; the view origin (ox, oy)
// is the map point shown at the plot area's top-left corner.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace ostrel {

// Rectangle with exclusive right and bottom edges.
struct MapRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
    bool operator==(const MapRect&) const = default;
};

struct MapPoint {
    int x = 0, y = 0;
    bool operator==(const MapPoint&) const = default;
};

struct WorldPoint {
    double x = 0, y = 0;
};

enum class MapPressMode { Idle, Panning, ParentDrag, RulerPress };
enum class MapHover { Idle, Ruler, Plot, ParentDrag };
enum class MapCursor { Arrow, Move, Hand };

// One ruler tick: its pixel position along the ruler and the label value (absolute metres).
struct RulerTick {
    int pos;
    int label;
};

// Truncation toward zero of a floating-point value to a 32-bit integer, clamped to its range
// (NaN gives 0).
inline int MapTrunc(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(v);
}

// Pixels per centimetre from logical dots per inch (inch length rounded to single precision).
double PixelsPerCmFromDpi(double dpi);

// Scale denominator (world cm per screen cm) to zoom factor, rounded to a 32-bit float.
float ZoomFromDenominator(int denominator);

class MapGeometry {
public:
    static constexpr int kRulerLeftWidth = 20;
    static constexpr int kRulerTopHeight = 13;
    static constexpr int kMinLayoutWidth = 100;
    static constexpr int kMinLayoutHeight = 250;

    MapGeometry(double pxPerCmX, double pxPerCmY) : px_(pxPerCmX), py_(pxPerCmY) {}

    double px() const { return px_; }
    double py() const { return py_; }
    float zoom() const { return zoom_; }
    int originX() const { return ox_; }
    int originY() const { return oy_; }
    void SetOrigin(int ox, int oy) { ox_ = ox; oy_ = oy; }
    int rulers() const { return rulers_; }
    int gridStep() const { return gridStep_; }
    bool border() const { return border_; }
    void SetBorder(bool on, int borderWidth) {
        border_ = on;
        borderWidth_ = borderWidth;
        layoutDirty_ = true;
    }

    // Layout. Laid out at the next paint when dirty and the client area is at least
    // 100 x 250 pixels; otherwise the previous rectangles stay. Returns true when it was done.
    bool layoutDirty() const { return layoutDirty_; }
    void MarkLayoutDirty() { layoutDirty_ = true; }
    bool Layout(int clientWidth, int clientHeight);
    const MapRect& plot() const { return plot_; }
    const MapRect& topRuler() const { return topRuler_; }
    const MapRect& leftRuler() const { return leftRuler_; }
    const MapRect& drawing() const { return drawing_; }

    // Operations; each returns true when the control must be repainted.
    bool SetRulers(int flags);
    bool SetScaleDenominator(int denominator);
    bool SetGridStep(int step);
    void CenterOnWorld(double x, double y);
    void CenterOnMapPoint(int mx, int my);
    WorldPoint GetViewCenter() const;
    // World point (cm) under a screen pixel, without rounding.
    WorldPoint ScreenToWorld(double sx, double sy) const;
    // Keeps the world point (cm) at screen pixel (sx, sy) after a zoom change.
    void PlaceWorldAt(WorldPoint w, double sx, double sy);
    // Pixel of a world point (cm): map units truncated, then the zoomed offset truncated.
    // Points far outside the plot are clamped to the 32-bit range.
    MapPoint WorldToScreen(double x, double y) const {
        const long long lx = MapTrunc(x * px_ / 100.0);
        const long long ly = MapTrunc(y * py_ / 100.0);
        const long long sx = MapTrunc(static_cast<float>(lx - ox_) * zoom_) + static_cast<long long>(plot_.left);
        const long long sy = MapTrunc(static_cast<float>(ly - oy_) * zoom_) + static_cast<long long>(plot_.top);
        return MapPoint{static_cast<int>(std::clamp<long long>(sx, INT32_MIN, INT32_MAX)),
                        static_cast<int>(std::clamp<long long>(sy, INT32_MIN, INT32_MAX))};
    }
    void ResetZoom() { zoom_ = 1.0f; }

    // Hit testing: Ruler or Plot (the corner square between the strips is Plot).
    MapHover HitTest(int x, int y) const;

    // Pointer interaction. The caller sends the notifications these results ask for.
    MapPressMode pressMode() const { return press_; }
    MapHover hover() const { return hover_; }
    MapCursor cursor() const { return cursor_; }
    // Left button down: returns true when the press is on the plot (ask the parent with
    // MAP_NOTIFY_PRESS and call AcceptParentDrag when it accepts).
    bool LeftDown(int x, int y);
    void AcceptParentDrag();
    struct MoveResult {
        bool notifyHover = false;  // MAP_NOTIFY_HOVER
        bool notifyDrag = false;   // MAP_NOTIFY_DRAG (invalidate when accepted)
        bool invalidate = false;
    };
    MoveResult Move(int x, int y);
    struct UpResult {
        bool notifyRelease = false;  // MAP_NOTIFY_RELEASE, then invalidate
        bool relayout = false;       // press on a ruler ended: repaint at once
    };
    UpResult LeftUp(int x, int y);
    // Pointer left the client area: ends any drag.
    void Leave();

    // Ruler ticks for the "8888" label width tw (pixels): x ruler and y ruler.
    void TopRulerTicks(int tw, std::vector<RulerTick>& out) const;
    void LeftRulerTicks(int tw, std::vector<RulerTick>& out) const;
    // Grid line positions in the plot (inclusive of both edges).
    void GridLinesX(std::vector<int>& out) const;
    void GridLinesY(std::vector<int>& out) const;
    // Axis position, or false when it is not strictly inside the plot.
    bool AxisX(int& x0) const;
    bool AxisY(int& y0) const;

    // Picture placement: scale from picture pixels to map units; its top-left corner is at
    // map point (-offset X, -offset Y).
    void SetPicturePlacement(double scaleX, double scaleY, double offsetX, double offsetY) {
        picScaleX_ = scaleX;
        picScaleY_ = scaleY;
        picOffsetX_ = offsetX;
        picOffsetY_ = offsetY;
    }
    double pictureScaleX() const { return picScaleX_; }
    double pictureScaleY() const { return picScaleY_; }
    // Destination of a picture of the given size: left, top, width, height in screen pixels
    // (right/bottom of the result are left + width, top + height).
    MapRect PictureDestination(int pictureWidth, int pictureHeight) const;

private:
    double px_, py_;
    float zoom_ = 1.0f;
    int ox_ = 0, oy_ = 0;
    int rulers_ = 0;
    int gridStep_ = 0;
    bool border_ = false;
    int borderWidth_ = 1;
    bool layoutDirty_ = true;
    MapRect plot_, topRuler_, leftRuler_, drawing_;
    MapPressMode press_ = MapPressMode::Idle;
    MapHover hover_ = MapHover::Plot;
    MapCursor cursor_ = MapCursor::Hand;
    int lastX_ = 0, lastY_ = 0;
    double picScaleX_ = 1.0, picScaleY_ = 1.0, picOffsetX_ = 0.0, picOffsetY_ = 0.0;
};

// Content box of a picture: the bounding box of pixels that are not pure white. Pixels are
// given as 0xAARRGGBB rows; an all-white picture gives an empty box.
MapRect ContentBox(const std::uint32_t* pixels, int width, int height, int strideWords);

}  // namespace ostrel
