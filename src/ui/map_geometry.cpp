/*
 * Converts between world centimetres, map units and screen pixels, and tracks pointer presses and
 * drags. Layout derives the plot rectangle that the centering, tick, grid and picture methods
 * measure from, so it has to succeed once before their results mean much. Zoom and the integer
 * origin ox_, oy_ are the shared view state. Pointer events pass through LeftDown, Move, then
 * LeftUp or Leave, and the returned flags tell the caller what to repaint or announce.
 */
#include "ui/map_geometry.h"

#include <climits>
#include <cmath>

namespace ostrel {

namespace {

int Trunc(double v) { return MapTrunc(v); }

// Origins are summed in 64 bits and clamped here, because the difference of two 32-bit values can
// overflow an int.
int Clamp32(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// Guard for ruler and grid walks: never more iterations than this per paint.
constexpr int kMaxWalk = 1 << 20;

}  // namespace

double PixelsPerCmFromDpi(double dpi) { return dpi / static_cast<double>(2.54f); }

float ZoomFromDenominator(int denominator) {
    if (denominator <= 0) return 1.0f;
    return static_cast<float>(100.0 / denominator);
}

// A client area that is too small returns false with the dirty flag still set, so a later call can
// finish the job. With a border width of 1, both rulers and a 400 x 300 client, the base starts at
// (2, 2) and the plot spans (22, 15) to (400, 300).
bool MapGeometry::Layout(int clientWidth, int clientHeight) {
    if (!layoutDirty_) return false;
    if (clientWidth < kMinLayoutWidth || clientHeight < kMinLayoutHeight) return false;
    MapRect base;
    if (border_) {
        base.left = borderWidth_ + 1;
        base.top = borderWidth_ + 1;
    }
    base.right = clientWidth;
    base.bottom = clientHeight;
    plot_ = base;
    drawing_ = base;
    if (rulers_ != 0) {
        if (rulers_ & 2) plot_.left += kRulerLeftWidth;
        if (rulers_ & 1) plot_.top += kRulerTopHeight;
        topRuler_ = MapRect{plot_.left, base.top, base.right, base.top + kRulerTopHeight};
        leftRuler_ = MapRect{base.left, plot_.top, base.left + kRulerLeftWidth, base.bottom};
    } else {
        topRuler_ = MapRect{};
        leftRuler_ = MapRect{};
    }
    layoutDirty_ = false;
    return true;
}

bool MapGeometry::SetRulers(int flags) {
    if (flags == rulers_) return false;
    rulers_ = flags;
    layoutDirty_ = true;
    return true;
}

// The origin is left alone, so the map scales about the plot's top-left corner. To hold another
// point still, read it before this call and restore it afterwards.
bool MapGeometry::SetScaleDenominator(int denominator) {
    if (denominator <= 0) return false;
    const float z = ZoomFromDenominator(denominator);
    if (z == zoom_) return false;
    zoom_ = z;
    return true;
}

bool MapGeometry::SetGridStep(int step) {
    if (step == gridStep_) return false;
    gridStep_ = step;
    return true;
}

// Half the plot is divided by the zoom to get map units. With 40 pixels per cm, x = 500, a plot
// 400 wide and zoom 0.5, the origin is 200 - 400 = -200.
void MapGeometry::CenterOnWorld(double x, double y) {
    const int halfW = plot_.width() / 2;
    const int halfH = plot_.height() / 2;
    ox_ = Clamp32(static_cast<long long>(Trunc(px_ * x / 100.0)) - Trunc(static_cast<float>(halfW) / zoom_));
    oy_ = Clamp32(static_cast<long long>(Trunc(py_ * y / 100.0)) - Trunc(static_cast<float>(halfH) / zoom_));
}

void MapGeometry::CenterOnMapPoint(int mx, int my) {
    const int halfW = plot_.width() / 2;
    const int halfH = plot_.height() / 2;
    ox_ = Clamp32(static_cast<long long>(mx) - Trunc(static_cast<float>(halfW) / zoom_));
    oy_ = Clamp32(static_cast<long long>(my) - Trunc(static_cast<float>(halfH) / zoom_));
}

WorldPoint MapGeometry::GetViewCenter() const {
    WorldPoint c;
    c.x = ((plot_.width() * 0.5) / zoom_ + ox_) * 100.0 / px_;
    c.y = ((plot_.height() * 0.5) / zoom_ + oy_) * 100.0 / py_;
    return c;
}

WorldPoint MapGeometry::ScreenToWorld(double sx, double sy) const {
    WorldPoint w;
    w.x = ((sx - plot_.left) / zoom_ + ox_) * 100.0 / px_;
    w.y = ((sy - plot_.top) / zoom_ + oy_) * 100.0 / py_;
    return w;
}

// Solves ScreenToWorld for the origin, so the new zoom must already be set. Adding 0.5 before
// floor rounds to the nearest unit on both sides of zero: -3.7 becomes -4, where plain truncation
// would give -3.
void MapGeometry::PlaceWorldAt(WorldPoint w, double sx, double sy) {
    const double ox = w.x * px_ / 100.0 - (sx - plot_.left) / zoom_;
    const double oy = w.y * py_ / 100.0 - (sy - plot_.top) / zoom_;
    ox_ = Trunc(std::floor(ox + 0.5));
    oy_ = Trunc(std::floor(oy + 0.5));
}

MapHover MapGeometry::HitTest(int x, int y) const {
    // Layout fills both strips when either ruler is on, so the flag is tested first; otherwise a
    // hidden ruler would claim part of the plot.
    if ((rulers_ & 1) && topRuler_.contains(x, y)) return MapHover::Ruler;
    if ((rulers_ & 2) && leftRuler_.contains(x, y)) return MapHover::Ruler;
    return MapHover::Plot;
}

// The stored position is the base for the first delta in Move. Panning has already begun when this
// returns true; AcceptParentDrag then replaces it.
bool MapGeometry::LeftDown(int x, int y) {
    lastX_ = x;
    lastY_ = y;
    if (HitTest(x, y) == MapHover::Ruler) {
        press_ = MapPressMode::RulerPress;
        hover_ = MapHover::Ruler;
        return false;
    }
    press_ = MapPressMode::Panning;
    hover_ = MapHover::Plot;
    cursor_ = MapCursor::Move;
    return true;
}

void MapGeometry::AcceptParentDrag() {
    press_ = MapPressMode::ParentDrag;
    hover_ = MapHover::ParentDrag;
    cursor_ = MapCursor::Move;
}

MapGeometry::MoveResult MapGeometry::Move(int x, int y) {
    MoveResult r;
    const MapHover old = hover_;
    if (press_ == MapPressMode::Panning) {
        hover_ = MapHover::Plot;
    } else if (press_ == MapPressMode::ParentDrag) {
        hover_ = MapHover::ParentDrag;
    } else {
        hover_ = HitTest(x, y);
        if (hover_ == MapHover::Plot) r.notifyHover = true;
    }
    if (press_ == MapPressMode::Panning || press_ == MapPressMode::ParentDrag)
        cursor_ = MapCursor::Move;
    else if (hover_ == MapHover::Ruler)
        cursor_ = MapCursor::Arrow;
    else
        cursor_ = MapCursor::Hand;

    // The origin moves against the pointer: dragging 10 pixels right at zoom 0.5 lowers ox_ by 20.
    if (press_ == MapPressMode::Panning) {
        // Each move is truncated by itself: small moves at high zoom leave the origin alone.
        ox_ = Clamp32(ox_ + static_cast<long long>(Trunc(static_cast<float>(static_cast<long long>(lastX_) - x) / zoom_)));
        oy_ = Clamp32(oy_ + static_cast<long long>(Trunc(static_cast<float>(static_cast<long long>(lastY_) - y) / zoom_)));
        r.invalidate = true;
    } else if (press_ == MapPressMode::ParentDrag) {
        r.notifyDrag = true;
    } else if (hover_ != old) {
        r.invalidate = true;
    }
    lastX_ = x;
    lastY_ = y;
    return r;
}

MapGeometry::UpResult MapGeometry::LeftUp(int, int) {
    UpResult r;
    if (press_ == MapPressMode::ParentDrag) {
        r.notifyRelease = true;
    } else if (press_ == MapPressMode::RulerPress) {
        layoutDirty_ = true;
        r.relayout = true;
    }
    press_ = MapPressMode::Idle;
    cursor_ = MapCursor::Hand;
    return r;
}

// With hover_ set to Idle, the next Move over the plot or a ruler counts as a change and asks for
// a repaint.
void MapGeometry::Leave() {
    press_ = MapPressMode::Idle;
    hover_ = MapHover::Idle;
}

// One unit is a metre in screen pixels, and the step is the number of whole metres that leaves
// room for a label. At 20 pixels per metre and tw = 30, the step is trunc(1.5) + 1 = 2, so ticks
// stand 40 pixels apart.
void MapGeometry::TopRulerTicks(int tw, std::vector<RulerTick>& out) const {
    out.clear();
    const double unit = px_ * zoom_;
    if (!(unit > 0)) return;
    const int step = Trunc(tw / unit) + 1;
    int l = Trunc(ox_ / px_);
    for (int n = 0; n < kMaxWalk; ++n, l += step) {
        const int x = Trunc(plot_.left - ox_ * static_cast<double>(zoom_) + l * unit);
        if (x > plot_.right) break;
        out.push_back(RulerTick{x, l < 0 ? -l : l});
    }
}

void MapGeometry::LeftRulerTicks(int tw, std::vector<RulerTick>& out) const {
    out.clear();
    const double unit = py_ * zoom_;
    if (!(unit > 0)) return;
    const int step = Trunc(tw / unit) + 1;
    int m = Trunc(oy_ / py_);
    for (int n = 0; n < kMaxWalk; ++n, m += step) {
        const int y = Trunc(plot_.top - oy_ * static_cast<double>(zoom_) + m * unit);
        if (y > plot_.bottom) break;
        out.push_back(RulerTick{y, m < 0 ? -m : m});
    }
}

namespace {

// Lines at trunc((k * g - o) * z) + lo for every whole k, kept when lo <= pos <= hi. Starts
// one step before the first candidate so that no line at the low edge is missed; equal
// positions (steps below a pixel) are listed once.
void GridWalk(double g, int o, float z, int lo, int hi, std::vector<int>& out) {
    out.clear();
    if (!(g > 0) || !(z > 0)) return;
    // Solves for the line at screen pixel 0 and goes one step further back. With g = 40, o = 100,
    // z = 0.5 and lo = 22, k starts at 0; the positions -28, -8 and 12 are skipped and 32 is the
    // first one kept.
    double k = std::floor((o - lo / static_cast<double>(z)) / g) - 1;
    int prev = INT_MIN;
    for (int n = 0; n < (1 << 24); ++n, k += 1) {
        const int pos = Trunc((k * g - o) * static_cast<double>(z)) + lo;
        if (pos > hi) break;
        if (pos < lo || pos == prev) continue;
        out.push_back(pos);
        prev = pos;
    }
}

}  // namespace

// The step is in centimetres; a step of zero gives no lines, because GridWalk returns at once.
void MapGeometry::GridLinesX(std::vector<int>& out) const {
    GridWalk(gridStep_ * px_ / 100.0, ox_, zoom_, plot_.left, plot_.right, out);
}

void MapGeometry::GridLinesY(std::vector<int>& out) const {
    GridWalk(gridStep_ * py_ / 100.0, oy_, zoom_, plot_.top, plot_.bottom, out);
}

// Finds the pixel of world zero. x0 is written even when the result is false.
bool MapGeometry::AxisX(int& x0) const {
    x0 = plot_.left - Trunc(static_cast<float>(ox_) * zoom_);
    return plot_.left < x0 && x0 < plot_.right;
}

bool MapGeometry::AxisY(int& y0) const {
    y0 = plot_.top - Trunc(static_cast<float>(oy_) * zoom_);
    return plot_.top < y0 && y0 < plot_.bottom;
}

MapRect MapGeometry::PictureDestination(int pictureWidth, int pictureHeight) const {
    MapRect r;
    r.left = Trunc(plot_.left - (ox_ + picOffsetX_) * zoom_);
    r.top = Trunc(plot_.top - (oy_ + picOffsetY_) * zoom_);
    // The size is truncated apart from the corner, so it stays the same while the view pans.
    r.right = r.left + Trunc(pictureWidth * picScaleX_ * zoom_);
    r.bottom = r.top + Trunc(pictureHeight * picScaleY_ * zoom_);
    return r;
}

// Alpha is masked off before the test for white. A single dark pixel at (5, 7) gives the box (5,
// 7, 6, 8), since the far edges are exclusive. With no such pixel, left stays at INT_MAX and right
// is 1, which empty() reports. The stride counts 32-bit words, not bytes.
MapRect ContentBox(const std::uint32_t* pixels, int width, int height, int strideWords) {
    int minX = INT_MAX, minY = INT_MAX, maxX = 0, maxY = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * strideWords;
        for (int x = 0; x < width; ++x) {
            if ((row[x] & 0x00FFFFFFu) == 0x00FFFFFFu) continue;
            if (x < minX) minX = x;
            if (y < minY) minY = y;
            if (x > maxX) maxX = x;
            if (y > maxY) maxY = y;
        }
    }
    return MapRect{minX, minY, maxX + 1, maxY + 1};
}

}  // namespace ostrel
