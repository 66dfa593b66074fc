// The map control: a zoomable, pannable plane with rulers, grid and an optional floor plan.
// Devices are drawn by the parent when the control hands it the off-screen surface.
#pragma once
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "ui/map_geometry.h"

class QPainter;

namespace ostrel {

// Notification sub-codes sent to the parent.
constexpr int MAP_NOTIFY_DRAW = 1;
constexpr int MAP_NOTIFY_PRESS = 3;
constexpr int MAP_NOTIFY_RELEASE = 5;
constexpr int MAP_NOTIFY_DRAG = 6;
constexpr int MAP_NOTIFY_HOVER = 7;
constexpr int MAP_NOTIFY_CONTEXT = 10;
// Mouse wheel over the control: argument MapNotifyWheel.
constexpr int MAP_NOTIFY_WHEEL = 20;

// Pointer position argument (client coordinates).
struct MapNotifyPos {
    std::int32_t x, y;
};
struct MapNotifyWheel {
    std::int32_t x, y;
    int steps;  // whole wheel notches, positive away from the operator
};

class CQmMapCtrl;

// The off-screen surface handed over with MAP_NOTIFY_DRAW. The image is addressed in the
// control's client coordinates; the painter is active on it.
struct MapSurface {
    QImage* image;
    QPainter* painter;
    CQmMapCtrl* ctrl;
};

// The parent's side of the notifications: a result greater than 0 accepts.
class MapNotifySink {
public:
    virtual ~MapNotifySink() = default;
    virtual int OnMapNotify(CQmMapCtrl* ctrl, int code, void* arg) = 0;
};

enum class MapAlignH { Left, Center, Right };
enum class MapAlignV { Top, Middle, Bottom };

class CQmMapCtrl : public QWidget {
    Q_OBJECT
public:
    // Pixels per centimetre 0 take the screen's logical dots per inch.
    explicit CQmMapCtrl(QWidget* parent = nullptr, double pxPerCmX = 0, double pxPerCmY = 0);
    ~CQmMapCtrl() override;

    void SetNotifySink(MapNotifySink* sink) { sink_ = sink; }
    // The control draws its own sunken edge (border width 1).
    void SetBorder(bool on);

    const MapGeometry& geometry() const { return geo_; }
    MapGeometry& geometry() { return geo_; }

    void SetRulers(int flags);
    void SetScaleDenominator(int denominator);
    void SetGridStep(int step);
    void CenterOnWorld(double x, double y) { geo_.CenterOnWorld(x, y); }
    void CenterOnWorld(WorldPoint c) { geo_.CenterOnWorld(c.x, c.y); }
    void CenterOnMapPoint(int mx, int my) { geo_.CenterOnMapPoint(mx, my); }
    // Centres on a map point as soon as the plot area has its size (at the first layout).
    void CenterOnMapPointAtLayout(int mx, int my);
    WorldPoint GetViewCenter() const { return geo_.GetViewCenter(); }
    MapPoint WorldToScreen(double x, double y) const { return geo_.WorldToScreen(x, y); }
    // Cuts `rect` out of `source` as the background picture; resets the zoom to 1.
    bool SetPicture(const QImage& source, const QRect& rect);
    void SetPicturePlacement(double scaleX, double scaleY, double offsetX, double offsetY) {
        geo_.SetPicturePlacement(scaleX, scaleY, offsetX, offsetY);
    }
    const QImage& picture() const { return picture_; }

    // Colours (0x00BBGGRR).
    std::uint32_t backgroundColour() const { return bg_; }
    std::uint32_t rulerColour() const { return ruler_; }
    std::uint32_t gridColour() const { return grid_; }

    // Lays out when needed and paints one frame into the off-screen surface; the result has
    // the drawing rectangle's size (null before the first layout).
    const QImage& RenderFrame();
    const QImage& surface() const { return image_; }

    // Fonts: ruler labels ("Arial", 8 px cell) and device labels ("宋体", 12 px cell), with
    // installed substitutes sized so that the line height matches the cell.
    static const QFont& LabelFont();
    static const QFont& DeviceFont();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void wheelEvent(QWheelEvent*) override;

private:
    int Notify(int code, void* arg);
    int NotifyPos(int code, int x, int y);
    void ApplyCursor();
    void DrawPicture();
    void DrawRulers(QPainter& painter);
    void DrawGrid();

    MapGeometry geo_;
    MapNotifySink* sink_ = nullptr;
    QImage picture_;
    QImage image_;
    // Stretched picture: the whole destination, or its visible part, at the destination's
    // size; `area` is the part held, relative to the destination's top-left corner.
    QImage pictureCache_;
    bool pictureCacheWhole_ = false;
    QSize pictureCacheSize_;
    MapRect pictureCacheArea_;
    std::uint32_t bg_ = 0xFFFFFF, ruler_ = 0, grid_ = 0;
    MapCursor shownCursor_ = MapCursor::Hand;
    int wheelRemainder_ = 0;
    bool pendingCentre_ = false;
    int pendingX_ = 0, pendingY_ = 0;
    std::vector<RulerTick> ticks_;
    std::vector<int> lines_;
};

// Drawing helpers of the device passes.
void DrawLabel(QPainter& painter, const QString& text, MapAlignH h, MapAlignV v, int x, int y);
void DrawAnchorIcon(MapSurface& s, const QImage& icon, MapPoint p, const QString& above,
                    const QString& below);
void DrawTagMarker(MapSurface& s, MapPoint p, int r, std::uint32_t colour, const QString& above,
                   const QString& below);
// Filled ellipse in the box (x - r, y - r) to (x + r, y + r), right and bottom edges excluded,
// clipped to the image. Colour 0x00BBGGRR.
void FillDot(QImage& image, int x, int y, int r, std::uint32_t colour);
// The same onto an image whose pixels are taken once, for the many dots of one paint. The
// image must outlive the target and not be resized or copied meanwhile.
class DotTarget {
public:
    explicit DotTarget(QImage& image);
    void Fill(int x, int y, int r, std::uint32_t colour) const;

private:
    uchar* bits_;
    qsizetype bytesPerLine_;
    int width_, height_;
};
// 0x00BBGGRR to Qt's 0xAARRGGBB.
inline std::uint32_t ColourRefToRgb(std::uint32_t c) {
    return 0xFF000000u | ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}
// The anchor icons, 26 x 28, white background (online: blue mast, red dot; offline: greys).
QImage MakeAnchorIcon(bool online);

}  // namespace ostrel
