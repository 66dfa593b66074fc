/*
 * Draws a zoomable map plane into an off-screen image and turns Qt mouse and wheel input into
 * geometry updates and calls to one notification sink. Setters mostly alter the geometry object
 * and ask for a repaint; layout waits until RenderFrame runs from paintEvent. RenderFrame stacks
 * the background, picture, rulers and grid, then lends the image and its painter to the sink,
 * which can use the free drawing functions at the end. The sink's return value also matters for
 * presses and drags, where a positive answer accepts them.
 */
#include "ui/map_ctrl.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace ostrel {

namespace {

constexpr int kBorderWidth = 1;

// Moves a channel 31 steps towards the middle, so grid lines stand out faintly from the
// background: 255 gives 224 and 0 gives 31. The result cannot leave 0 to 255.
std::uint32_t GridChannel(std::uint32_t c) { return c > 127 ? c - 31 : c + 31; }
// Picks a strong contrast instead of a faint one: a white background gives 64 in each channel, a
// black one 192.
std::uint32_t RulerChannel(std::uint32_t c) { return c > 127 ? 64 : 192; }

// Applies f to each of the three colour bytes separately. f must return at most 255, since a
// larger value would spill into the next channel.
std::uint32_t DeriveColour(std::uint32_t bg, std::uint32_t (*f)(std::uint32_t)) {
    return f(bg & 0xFF) | (f((bg >> 8) & 0xFF) << 8) | (f((bg >> 16) & 0xFF) << 16);
}

// Falls back to 96 dots per inch when there is no primary screen or it reports a value that is not
// positive, so the scale never starts from zero.
double ScreenPxPerCm(bool horizontal) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen == nullptr ? 96.0
                       : horizontal      ? screen->logicalDotsPerInchX()
                                         : screen->logicalDotsPerInchY();
    return PixelsPerCmFromDpi(dpi > 0 ? dpi : 96.0);
}

// A font of the first installed family at the largest pixel size whose character cell
// (ascent + descent, rounded to whole pixels) does not exceed the cell asked for. The rounded
// QFontMetrics::height() adds up to a pixel to that: at an 8-pixel cell it would leave a
// Latin sans one pixel smaller than the cell, with glyphs too small to read.
QFont CellFont(const QStringList& families, int cell) {
    QFont font;
    font.setFamilies(families);
    font.setWeight(QFont::Normal);
    font.setStyleStrategy(QFont::PreferDefault);
    // Stays at 1 if no size fits, because QFont needs a pixel size above zero.
    int chosen = 1;
    // Searches downwards, so the first fit is the largest. For a cell of 8 and a font with ascent
    // 0.905 and descent 0.212 of its size, 8 px measures 8.94, rounds to 9 and fails; 7 px
    // measures 7.82, rounds to 8 and is chosen.
    for (int px = cell; px >= 1; --px) {
        font.setPixelSize(px);
        const QFontMetricsF m(font);
        if (std::lround(m.ascent() + m.descent()) <= cell) {
            chosen = px;
            break;
        }
    }
    font.setPixelSize(chosen);
    return font;
}

// Solid or dotted one-pixel lines, end point excluded, clipped to the image.
void VLine(QImage& img, int x, int y0, int y1, QRgb c, bool dotted) {
    if (x < 0 || x >= img.width()) return;
    // The dot pattern is counted from the unclipped start, so clipping does not shift it. With y0
    // = -3, row 0 is skipped and row 1 is drawn.
    const int start = y0;
    y0 = std::max(y0, 0);
    y1 = std::min(y1, img.height());
    const qsizetype bpl = img.bytesPerLine();
    uchar* base = img.bits();
    for (int y = y0; y < y1; ++y) {
        if (dotted && ((y - start) & 1)) continue;
        reinterpret_cast<QRgb*>(base + y * bpl)[x] = c;
    }
}

void HLine(QImage& img, int y, int x0, int x1, QRgb c, bool dotted) {
    if (y < 0 || y >= img.height()) return;
    const int start = x0;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, img.width());
    QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    if (!dotted) {
        // The inner max turns a reversed or fully clipped span into an empty range; std::fill must
        // not get an end before its start.
        std::fill(row + std::max(x0, 0), row + std::max(x1, x0), c);
        return;
    }
    for (int x = x0; x < x1; ++x)
        if (((x - start) & 1) == 0) row[x] = c;
}

// Row half-width of a dot of radius r: row j (0 <= j < 2r) of the 2r-pixel box holds the
// pixels [r - w, r + w) of the box, those whose centres lie within r of the box's centre.
// In doubled integer units: pixel column c (counted from the centre) is in when
// (2c - 1)^2 + (2j + 1 - 2r)^2 <= 4r^2.
int DotHalfWidth(long long r, long long j) {
    using Wide = __int128;
    // The 128-bit type keeps the squares exact for any int radius. For r = 2, row 0 has dy = -3
    // and limit 7, giving half-width 1; row 1 has dy = -1 and limit 15, giving 2. The dot's rows
    // are therefore 2, 4, 4 and 2 pixels wide.
    const Wide dy = 2 * j + 1 - 2 * r;
    const Wide limit = Wide(4) * r * r - dy * dy;
    // The smallest square tested is 1, for the column next to the centre, so a smaller limit means
    // an empty row.
    if (limit < 1) return 0;
    // The floating-point root is only a first guess. The two loops below correct it with the exact
    // integer test, so rounding cannot add or lose a pixel.
    long long c = static_cast<long long>((std::sqrt(static_cast<double>(limit)) + 1) / 2);
    auto in = [&](long long w) { return Wide(2 * w - 1) * (2 * w - 1) <= limit; };
    while (c > 0 && !in(c)) --c;
    while (c < r && in(c + 1)) ++c;
    return static_cast<int>(std::min(c, r));
}

// Half-widths of every row for the small radii of track dots and markers.
constexpr int kCachedDotRadius = 64;
// Fills the table for a radius on first use and keeps it, so the returned pointer stays valid
// afterwards. r must lie between 1 and kCachedDotRadius; Fill checks both ends before calling.
const int* CachedDotSpans(int r) {
    static std::vector<int> cache[kCachedDotRadius + 1];
    std::vector<int>& spans = cache[r];
    if (spans.empty()) {
        spans.resize(2 * r);
        for (int j = 0; j < 2 * r; ++j) spans[j] = DotHalfWidth(r, j);
    }
    return spans.data();
}

// Limits to half the int range, which leaves room for DrawLabel to add or subtract text sizes
// without overflow.
int ClampToInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN / 2, INT_MAX / 2)); }

}  // namespace

CQmMapCtrl::CQmMapCtrl(QWidget* parent, double pxPerCmX, double pxPerCmY)
    : QWidget(parent),
      geo_(pxPerCmX > 0 ? pxPerCmX : ScreenPxPerCm(true), pxPerCmY > 0 ? pxPerCmY : ScreenPxPerCm(false)) {
    ruler_ = DeriveColour(bg_, RulerChannel);
    grid_ = DeriveColour(bg_, GridChannel);
    setWindowTitle(QStringLiteral("QmGUI"));
    // Without tracking, Qt sends moves only while a button is down, and the hover handling in
    // mouseMoveEvent would get nothing.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Must match the initial value of shownCursor_, because ApplyCursor skips the call when the
    // two agree.
    setCursor(Qt::PointingHandCursor);
    // The result is dropped on purpose: the call builds the static font now instead of during the
    // first paint.
    LabelFont();
}

CQmMapCtrl::~CQmMapCtrl() = default;

void CQmMapCtrl::SetBorder(bool on) {
    geo_.SetBorder(on, kBorderWidth);
    update();
}

void CQmMapCtrl::SetRulers(int flags) {
    if (geo_.SetRulers(flags)) update();
}

void CQmMapCtrl::SetScaleDenominator(int denominator) {
    if (geo_.SetScaleDenominator(denominator)) update();
}

void CQmMapCtrl::SetGridStep(int step) {
    if (geo_.SetGridStep(step)) update();
}

// Centres at once only if the plot has a size and the layout is current. Otherwise the point is
// stored, replacing any earlier stored one, and RenderFrame applies it after a layout. Neither
// branch calls update().
void CQmMapCtrl::CenterOnMapPointAtLayout(int mx, int my) {
    if (!geo_.plot().empty() && !geo_.layoutDirty()) {
        geo_.CenterOnMapPoint(mx, my);
        return;
    }
    pendingCentre_ = true;
    pendingX_ = mx;
    pendingY_ = my;
}

bool CQmMapCtrl::SetPicture(const QImage& source, const QRect& rect) {
    picture_ = QImage();
    // The cache key in DrawPicture holds sizes and positions but not the picture itself, so a new
    // picture with the same destination would otherwise show the old pixels.
    pictureCache_ = QImage();
    bool set = false;
    if (!source.isNull() && !rect.isEmpty() && rect.left() < source.width() && rect.top() < source.height()) {
        // A rectangle that overhangs the source is cut down: 50 x 50 at (80, 80) in a 100 x 100
        // source leaves 20 x 20. If nothing remains, the old picture is already gone, the zoom is
        // still reset and the result is false.
        const QRect clipped = rect.intersected(source.rect());
        if (!clipped.isEmpty()) {
            picture_ = source.copy(clipped).convertToFormat(QImage::Format_RGB32);
            geo_.MarkLayoutDirty();
            set = !picture_.isNull();
        }
    }
    geo_.ResetZoom();
    return set;
}

const QFont& CQmMapCtrl::LabelFont() {
    static const QFont font =
        CellFont({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")}, 8);
    return font;
}

const QFont& CQmMapCtrl::DeviceFont() {
    static const QFont font = CellFont({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                                        QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                                        QStringLiteral("DejaVu Sans")},
                                       12);
    return font;
}

// Without a sink the answer is 0, which callers read as not accepted.
int CQmMapCtrl::Notify(int code, void* arg) {
    if (sink_ == nullptr) return 0;
    return sink_->OnMapNotify(this, code, arg);
}

int CQmMapCtrl::NotifyPos(int code, int x, int y) {
    // The argument lives on the stack, so the sink may use the pointer only during the call.
    MapNotifyPos pos{x, y};
    return Notify(code, &pos);
}

void CQmMapCtrl::ApplyCursor() {
    const MapCursor c = geo_.cursor();
    if (c == shownCursor_) return;
    shownCursor_ = c;
    switch (c) {
        case MapCursor::Arrow: setCursor(Qt::ArrowCursor); break;
        case MapCursor::Move: setCursor(Qt::SizeAllCursor); break;
        case MapCursor::Hand: setCursor(Qt::PointingHandCursor); break;
    }
}

const QImage& CQmMapCtrl::RenderFrame() {
    // Layout stands first in the condition so that it runs on every frame, even with no centring
    // pending. The flag is cleared before centring, so a stored point is applied once and later
    // panning is not undone.
    if (geo_.Layout(width(), height()) && pendingCentre_) {
        pendingCentre_ = false;
        geo_.CenterOnMapPoint(pendingX_, pendingY_);
    }
    const MapRect& d = geo_.drawing();
    // With nothing to draw, the previous surface is returned unchanged; paintEvent tests the
    // drawing rectangle itself before showing it.
    if (d.empty()) return image_;
    if (image_.width() != d.width() || image_.height() != d.height())
        image_ = QImage(d.width(), d.height(), QImage::Format_RGB32);
    image_.fill(ColourRefToRgb(bg_));
    // Writes rows straight into the image, so it must follow the fill and come before the rulers,
    // grid and devices that lie on top.
    DrawPicture();
    QPainter painter(&image_);
    if (geo_.rulers() != 0) DrawRulers(painter);
    if (geo_.gridStep() > 0) DrawGrid();
    MapSurface surface{&image_, &painter, this};
    // The surface and its painter are valid only until this call returns; the painter is ended
    // right after.
    Notify(MAP_NOTIFY_DRAW, &surface);
    painter.end();
    return image_;
}

void CQmMapCtrl::DrawPicture() {
    if (picture_.isNull()) return;
    const MapRect dest = geo_.PictureDestination(picture_.width(), picture_.height());
    if (dest.empty()) return;
    MapRect vis{std::max(dest.left, 0), std::max(dest.top, 0), std::min(dest.right, image_.width()),
                std::min(dest.bottom, image_.height())};
    if (vis.empty()) return;
    // The stretched picture is kept from paint to paint. When the whole destination is not
    // much larger than the surface it is stretched once per zoom, so that panning only moves
    // the copy; otherwise only its visible part is stretched, again after every pan.
    const long long destArea = static_cast<long long>(dest.width()) * dest.height();
    const long long surfaceArea = static_cast<long long>(image_.width()) * image_.height();
    // For an 800 x 600 surface the limit is 1,920,000 pixels: a 1600 x 1200 destination is
    // stretched whole, anything larger only where visible. This bounds the cache's memory at high
    // zoom. The areas are computed in 64 bits because a zoomed destination can exceed an int.
    const bool whole = destArea <= 4 * surfaceArea;
    const MapRect area = whole ? MapRect{0, 0, dest.width(), dest.height()}
                               : MapRect{vis.left - dest.left, vis.top - dest.top, vis.right - dest.left,
                                         vis.bottom - dest.top};
    // For a whole stretch the area starts at (0, 0) and does not depend on the pan position, so
    // panning keeps the cache. For a partial one it moves with the view and forces a new stretch.
    if (pictureCache_.isNull() || pictureCacheWhole_ != whole || pictureCacheSize_.width() != dest.width() ||
        pictureCacheSize_.height() != dest.height() || !(pictureCacheArea_ == area)) {
        // Nearest-pixel stretch of the whole picture over the destination, plain copy.
        pictureCache_ = QImage(area.width(), area.height(), QImage::Format_RGB32);
        // If the image cannot be allocated, the frame goes on without the picture.
        if (pictureCache_.isNull()) return;
        pictureCache_.fill(Qt::white);
        QPainter p(&pictureCache_);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        // The target is the full destination shifted by the cached part's origin, with the painter
        // clipping the rest. Whole and partial caches thus share the same scale and pixel
        // positions.
        p.drawImage(QRectF(-area.left, -area.top, dest.width(), dest.height()), picture_, QRectF(picture_.rect()));
        p.end();
        pictureCacheWhole_ = whole;
        pictureCacheSize_ = QSize(dest.width(), dest.height());
        pictureCacheArea_ = area;
    }
    // Converts the visible corner to cache coordinates. With dest.left = -300 and vis.left = 0, a
    // whole cache is read from column 300, while a partial one has area.left = 300 and is read
    // from column 0.
    const int sx = vis.left - dest.left - area.left, sy = vis.top - dest.top - area.top;
    // Four bytes per pixel holds because both images are created as Format_RGB32; changing either
    // format breaks the row copy.
    const qsizetype rowBytes = static_cast<qsizetype>(vis.width()) * 4;
    for (int y = 0; y < vis.height(); ++y)
        std::memcpy(reinterpret_cast<QRgb*>(image_.scanLine(vis.top + y)) + vis.left,
                    reinterpret_cast<const QRgb*>(pictureCache_.constScanLine(sy + y)) + sx, rowBytes);
}

void CQmMapCtrl::DrawRulers(QPainter& painter) {
    painter.setFont(LabelFont());
    painter.setPen(QColor::fromRgb(ColourRefToRgb(ruler_)));
    painter.setBackgroundMode(Qt::TransparentMode);
    const QRgb rc = ColourRefToRgb(ruler_);
    const MapRect& plot = geo_.plot();
    // The width of a four-digit label is passed to both tick calculations as the label size to
    // allow for.
    const int tw = QFontMetrics(LabelFont()).horizontalAdvance(QStringLiteral("8888"));
    if (geo_.rulers() & 1) {
        geo_.TopRulerTicks(tw, ticks_);
        for (const RulerTick& t : ticks_) {
            // The end is excluded, so a tick is three pixels long with one free pixel before the
            // plot: for plot.top = 20 it fills rows 16 to 18, and the label ends above it.
            VLine(image_, t.pos, plot.top - 4, plot.top - 1, rc, false);
            DrawLabel(painter, QString::number(t.label), MapAlignH::Center, MapAlignV::Bottom, t.pos, plot.top - 5);
        }
    }
    if (geo_.rulers() & 2) {
        geo_.LeftRulerTicks(tw, ticks_);
        for (const RulerTick& t : ticks_) {
            HLine(image_, t.pos, plot.left - 4, plot.left - 1, rc, false);
            DrawLabel(painter, QString::number(t.label), MapAlignH::Center, MapAlignV::Middle, plot.left - 10, t.pos);
        }
    }
}

void CQmMapCtrl::DrawGrid() {
    const MapRect& plot = geo_.plot();
    const QRgb gc = ColourRefToRgb(grid_);
    geo_.GridLinesX(lines_);
    // The lines start one pixel inside the plot. Their dots are counted from that edge, so the
    // pattern stays fixed to the plot while the map is panned.
    for (int x : lines_) VLine(image_, x, plot.top + 1, plot.bottom - 1, gc, true);
    geo_.GridLinesY(lines_);
    for (int y : lines_) HLine(image_, y, plot.left + 1, plot.right - 1, gc, true);
    // This is 0x00BBGGRR, hence dark red and not blue. The axes are drawn after the grid so that a
    // solid axis covers a dotted line at the same position.
    const QRgb axis = ColourRefToRgb(0x000080);
    int x0 = 0, y0 = 0;
    if (geo_.AxisX(x0)) VLine(image_, x0, plot.top + 1, plot.bottom - 1, axis, false);
    if (geo_.AxisY(y0)) HLine(image_, y0, plot.left + 1, plot.right - 1, axis, false);
}

void CQmMapCtrl::paintEvent(QPaintEvent*) {
    const QImage& img = RenderFrame();
    QPainter painter(this);
    const MapRect& d = geo_.drawing();
    if (geo_.border()) {
        // Sunken edge, two pixels wide, around the whole client area.
        const int w = width(), h = height();
        painter.setPen(QColor(160, 160, 160));
        painter.drawLine(0, 0, w - 1, 0);
        painter.drawLine(0, 0, 0, h - 1);
        painter.setPen(QColor(105, 105, 105));
        painter.drawLine(1, 1, w - 2, 1);
        painter.drawLine(1, 1, 1, h - 2);
        painter.setPen(QColor(255, 255, 255));
        painter.drawLine(0, h - 1, w - 1, h - 1);
        painter.drawLine(w - 1, 0, w - 1, h - 1);
        painter.setPen(QColor(227, 227, 227));
        painter.drawLine(1, h - 2, w - 2, h - 2);
        painter.drawLine(w - 2, 1, w - 2, h - 2);
    }
    // Tested after the edge is drawn, so the border appears even when there is no map area to
    // show.
    if (img.isNull() || d.empty()) return;
    // The surface starts at client (0, 0) but is only as large as the drawing rectangle.
    const QRect src = QRect(d.left, d.top, d.width(), d.height()).intersected(img.rect());
    if (!src.isEmpty()) painter.drawImage(src.topLeft(), img, src);
}

// Only marks the layout as stale; the next RenderFrame recalculates it.
void CQmMapCtrl::resizeEvent(QResizeEvent*) { geo_.MarkLayoutDirty(); }

void CQmMapCtrl::mousePressEvent(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    if (e->button() == Qt::LeftButton) {
        if (geo_.LeftDown(p.x(), p.y())) {
            // The sink is asked only if the geometry takes the press. A positive answer lets the
            // parent have the drag, and the cursor is set afterwards because this may change it.
            if (NotifyPos(MAP_NOTIFY_PRESS, p.x(), p.y()) > 0) geo_.AcceptParentDrag();
        }
        ApplyCursor();
    } else if (e->button() == Qt::RightButton) {
        NotifyPos(MAP_NOTIFY_CONTEXT, p.x(), p.y());
    }
}

void CQmMapCtrl::mouseMoveEvent(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    if (!rect().contains(p)) {
        // Moves outside arrive only while a button is held: the pointer has left the window.
        if (geo_.pressMode() != MapPressMode::Idle || geo_.hover() != MapHover::Idle) {
            geo_.Leave();
            update();
        }
        return;
    }
    const MapGeometry::MoveResult r = geo_.Move(p.x(), p.y());
    if (r.notifyHover) NotifyPos(MAP_NOTIFY_HOVER, p.x(), p.y());
    bool invalidate = r.invalidate;
    // The hover result is ignored, but a positive drag result forces a repaint, since the sink may
    // have moved something it draws itself.
    if (r.notifyDrag && NotifyPos(MAP_NOTIFY_DRAG, p.x(), p.y()) > 0) invalidate = true;
    ApplyCursor();
    if (invalidate) update();
}

void CQmMapCtrl::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const QPoint p = e->position().toPoint();
    const MapGeometry::UpResult r = geo_.LeftUp(p.x(), p.y());
    if (r.notifyRelease) {
        NotifyPos(MAP_NOTIFY_RELEASE, p.x(), p.y());
        update();
    }
    ApplyCursor();
    // repaint() draws before returning, unlike update(), so the new layout is in force when this
    // handler ends.
    if (r.relayout) repaint();
}

// Handles the pointer leaving with no button held. During a drag Qt keeps sending moves to the
// widget, and mouseMoveEvent detects the exit by position.
void CQmMapCtrl::leaveEvent(QEvent*) {
    geo_.Leave();
    update();
}

void CQmMapCtrl::wheelEvent(QWheelEvent* e) {
    // Qt reports 120 units per wheel notch, and fine-grained devices send less. The rest is
    // carried over: three events of 50 add up to 150, giving one step and leaving 30. Division
    // truncates towards zero, so -150 gives -1 and leaves -30.
    wheelRemainder_ += e->angleDelta().y();
    const int steps = wheelRemainder_ / 120;
    wheelRemainder_ -= steps * 120;
    if (steps != 0) {
        const QPoint p = e->position().toPoint();
        MapNotifyWheel w{p.x(), p.y(), steps};
        Notify(MAP_NOTIFY_WHEEL, &w);
    }
    // Accepted even without a full step, so a parent widget does not also act on the wheel.
    e->accept();
}

// (x, y) is the point the text is aligned to: Bottom puts the text above it, Top below it, Right
// to its left. The painter's current font and pen are used, so callers set them first.
void DrawLabel(QPainter& painter, const QString& text, MapAlignH h, MapAlignV v, int x, int y) {
    const QFontMetrics fm(painter.font());
    const int w = fm.horizontalAdvance(text);
    const int th = fm.height();
    int left = x, right = x + w, top = y, bottom = y + th;
    int flags = Qt::TextSingleLine | Qt::TextDontClip;
    switch (h) {
        case MapAlignH::Right: right = x; left = x - w; flags |= Qt::AlignRight; break;
        // Halving drops a pixel for odd widths: w = 15 at x = 100 gives 93 to 107, one pixel too
        // narrow. TextDontClip keeps the glyphs whole.
        case MapAlignH::Center: left = x - w / 2; right = x + w / 2; flags |= Qt::AlignHCenter; break;
        case MapAlignH::Left: flags |= Qt::AlignLeft; break;
    }
    switch (v) {
        case MapAlignV::Bottom: bottom = y; top = y - th; flags |= Qt::AlignBottom; break;
        case MapAlignV::Middle: top = y - th / 2; bottom = y + th - th / 2; flags |= Qt::AlignVCenter; break;
        case MapAlignV::Top: flags |= Qt::AlignTop; break;
    }
    // QRect's corner constructor includes the second point, hence the -1 on the excluded right and
    // bottom edges.
    painter.drawText(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)), flags, text);
}

void DrawAnchorIcon(MapSurface& s, const QImage& icon, MapPoint p, const QString& above, const QString& below) {
    // The test is on the anchor's point, not the icon's box, so the icon and both labels disappear
    // together once that point leaves the plot.
    if (!s.ctrl->geometry().plot().contains(p.x, p.y)) return;
    const QPainter::CompositionMode old = s.painter->compositionMode();
    // A bitwise AND makes the icon's white background leave the map unchanged while its darker
    // lines show. The old mode must be restored before the labels, which would otherwise be
    // combined the same way.
    s.painter->setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    s.painter->drawImage(QPoint(p.x - 14, p.y - 14), icon);
    s.painter->setCompositionMode(old);
    if (!above.isEmpty()) DrawLabel(*s.painter, above, MapAlignH::Center, MapAlignV::Bottom, p.x, p.y - 14);
    if (!below.isEmpty()) DrawLabel(*s.painter, below, MapAlignH::Center, MapAlignV::Top, p.x, p.y + 14);
}

void DrawTagMarker(MapSurface& s, MapPoint p, int r, std::uint32_t colour, const QString& above,
                   const QString& below) {
    if (!s.ctrl->geometry().plot().contains(p.x, p.y)) return;
    // The dot is written directly to the pixels, so the painter's state has no effect on it. A
    // radius of 0 or less draws no dot, but the labels still appear.
    FillDot(*s.image, p.x, p.y, r, colour);
    const int aboveY = ClampToInt(static_cast<long long>(p.y) - r);
    const int belowY = ClampToInt(static_cast<long long>(p.y) + r);
    if (!above.isEmpty()) DrawLabel(*s.painter, above, MapAlignH::Center, MapAlignV::Bottom, p.x, aboveY);
    if (!below.isEmpty()) DrawLabel(*s.painter, below, MapAlignH::Center, MapAlignV::Top, p.x, belowY);
}

void FillDot(QImage& image, int x, int y, int r, std::uint32_t colour) { DotTarget(image).Fill(x, y, r, colour); }

// Taking bits() here makes Qt detach a shared image once, instead of checking again for every dot.
DotTarget::DotTarget(QImage& image)
    : bits_(image.bits()), bytesPerLine_(image.bytesPerLine()), width_(image.width()), height_(image.height()) {}

// Works in 64 bits so that large coordinates or radii cannot overflow while the box is clipped.
// For x = y = 1 and r = 2 the box starts at -1, so row j = 1 lands on image row 0 and fills
// columns 0 to 2.
void DotTarget::Fill(int x, int y, int r, std::uint32_t colour) const {
    if (r <= 0 || bits_ == nullptr) return;
    const long long w = width_, h = height_;
    const long long left = static_cast<long long>(x) - r, top = static_cast<long long>(y) - r;
    if (left + 2LL * r <= 0 || left >= w || top + 2LL * r <= 0 || top >= h) return;
    // Radii above the cache limit are computed row by row, and only for visible rows, so a huge
    // dot costs no more than the image's height.
    const int* spans = r <= kCachedDotRadius ? CachedDotSpans(r) : nullptr;
    const QRgb c = ColourRefToRgb(colour);
    // Only the rows of the box that lie in the image.
    const long long j0 = std::max(0LL, -top), j1 = std::min(2LL * r, h - top);
    for (long long j = j0; j < j1; ++j) {
        const long long half = spans != nullptr ? spans[j] : DotHalfWidth(r, j);
        const long long x0 = std::max<long long>(x - half, 0);
        const long long x1 = std::min<long long>(x + half, w);
        if (x0 >= x1) continue;
        QRgb* row = reinterpret_cast<QRgb*>(bits_ + (top + j) * bytesPerLine_);
        std::fill(row + x0, row + x1, c);
    }
}

QImage MakeAnchorIcon(bool online) {
    QImage icon(26, 28, QImage::Format_RGB32);
    // The background must be pure white, because DrawAnchorIcon combines the icon with the map by
    // AND and any other shade would tint the box.
    icon.fill(Qt::white);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor mast = online ? QColor(30, 90, 200) : QColor(128, 128, 128);
    const QColor arcs = online ? QColor(70, 140, 230) : QColor(170, 170, 170);
    const QColor dot = online ? QColor(230, 20, 20) : QColor(128, 0, 0);
    // Tower: a narrow triangle with two cross braces, standing on a short foot.
    QPen pen(mast, 1.6);
    p.setPen(pen);
    p.drawLine(QPointF(13, 8), QPointF(8.5, 26));
    p.drawLine(QPointF(13, 8), QPointF(17.5, 26));
    p.drawLine(QPointF(10.2, 19), QPointF(15.8, 19));
    p.drawLine(QPointF(9.3, 23), QPointF(16.7, 23));
    p.drawLine(QPointF(7, 26.5), QPointF(19, 26.5));
    // Arcs radiating left and right of the top.
    QPen arcPen(arcs, 1.4);
    p.setPen(arcPen);
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        const double rr = 4.0 + 3.2 * i;
        const QRectF box(13 - rr, 6 - rr, 2 * rr, 2 * rr);
        // Angles are in sixteenths of a degree, counterclockwise from three o'clock: this arc runs
        // from 135 to 225 degrees on the left, the next from -45 to 45 on the right. The radii are
        // 4, 7.2 and 10.4.
        p.drawArc(box, 135 * 16, 90 * 16);
        p.drawArc(box, -45 * 16, 90 * 16);
    }
    // Red dot at the top.
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    // Drawn last so that it covers the tip of the mast at (13, 8).
    p.drawEllipse(QPointF(13, 6.5), 2.6, 2.6);
    p.end();
    return icon;
}

}  // namespace ostrel
