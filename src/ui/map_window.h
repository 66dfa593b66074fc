// The map pane: anchors, tags and tracks over an optional floor plan.
#pragma once
#include <QImage>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "ui/map_ctrl.h"

class QMenu;

namespace ostrel {

class DeviceRegistry;

// The "viewer" settings as text (empty when a key is absent), and the directory the picture
// name is relative to.
struct MapViewSettings {
    std::u16string pointsradius;
    std::u16string showpoints;
    std::u16string maprect;
    std::u16string showmap;
    std::string baseDirectory;
    // Pixels per centimetre; 0 takes the screen's.
    double pxPerCmX = 0;
    double pxPerCmY = 0;

    // Reads the section "viewer" of the settings file; the base directory is BaseDirectory().
    static MapViewSettings FromSettingsFile();
};

class CLocatorMapWnd : public QWidget, public MapNotifySink {
    Q_OBJECT
public:
    static constexpr int kScaleTable[10] = {10, 20, 50, 100, 150, 200, 500, 1000, 2000, 5000};
    static constexpr int kGridTable[10] = {2, 5, 10, 20, 50, 100, 150, 200, 500, 1000};
    static constexpr std::uint32_t kTrackAgeLimitMs = 300000;

    explicit CLocatorMapWnd(QWidget* parent = nullptr);
    CLocatorMapWnd(const MapViewSettings& settings, QWidget* parent = nullptr);
    ~CLocatorMapWnd() override;

    // Timer 1002 (every 200 ms): repaint the map control at once.
    void refreshMap();

    // The registry drawn; by default the process-wide one (g_registry).
    void SetRegistry(DeviceRegistry* registry) {
        registry_ = registry;
        useGlobalRegistry_ = false;
    }
    // The clock of the tag pass; by default ClockMs.
    void SetClockForTest(std::uint32_t (*clock)()) { clock_ = clock; }

    CQmMapCtrl* mapCtrl() const { return ctrl_; }
    int zoomIndex() const { return zoomIndex_; }
    int gridIndex() const { return gridIndex_; }
    int pointRadius() const { return pointRadius_; }
    int markerRadius() const { return markerRadius_; }
    std::uint32_t historyLength() const { return historyLength_; }
    const QImage& anchorIcon(bool online) const { return online ? iconOnline_ : iconOffline_; }

    // Context menu: the six items in order (1-based item = index + 1), greyed at the bounds.
    void BuildContextMenu(QMenu& menu);
    // Runs item 1..6; each re-checks its bound.
    void ApplyMenuItem(int item);
    // One wheel notch toward zooming in (steps > 0) or out, keeping the world point under (x, y).
    void WheelZoom(int x, int y, int steps);

    int OnMapNotify(CQmMapCtrl* ctrl, int code, void* arg) override;

    // Time the registry lock was held during the last device passes, and the running total.
    std::chrono::nanoseconds lastLockHold() const { return lastLockHold_; }
    std::chrono::nanoseconds totalLockHold() const { return totalLockHold_; }
    // Longest hold of one tag's positions-ring lock during the last device passes.
    std::chrono::nanoseconds lastRingHoldMax() const { return lastRingHoldMax_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void Setup(const MapViewSettings& settings);
    void LoadPicture(const std::string& path, double x1, double y1, double x2, double y2);
    void DrawDevices(MapSurface& surface);
    // Copies the tag's considered track records into dots_ at `at` under the ring's lock and
    // records the first drawn index in trackStart; returns the number copied.
    std::size_t CopyTrack(QmTag* tag, std::size_t at);
    // Grows dots_ to hold `needed` records, keeping the first `used`.
    void ReserveDots(std::size_t used, std::size_t needed);
    int ShowContextMenu(int x, int y);
    DeviceRegistry* Registry() const;

    struct AnchorCopy {
        DeviceId id;
        double x, y;
        bool online;
    };
    struct TagCopy {
        std::u16string name;
        std::uint32_t colour;
        QmTag* tag;
        std::size_t first;  // into dots_
        std::size_t count;
    };

    CQmMapCtrl* ctrl_ = nullptr;
    QImage iconOnline_, iconOffline_;
    DeviceRegistry* registry_ = nullptr;
    bool useGlobalRegistry_ = true;
    std::uint32_t (*clock_)() = nullptr;
    std::uint32_t trackAgeLimit_ = kTrackAgeLimitMs;
    std::uint32_t historyLength_ = 10;
    int gridIndex_ = 5;
    int zoomIndex_ = 3;
    int pointRadius_ = 2;
    int markerRadius_ = 10;

    // Copies taken under the locks; reused from paint to paint.
    std::vector<AnchorCopy> anchors_;
    std::vector<TagCopy> tags_;
    std::size_t tagCount_ = 0;
    std::unique_ptr<PositionEntry[]> dots_;
    std::size_t dotsCapacity_ = 0;
    std::chrono::nanoseconds lastLockHold_{0};
    std::chrono::nanoseconds totalLockHold_{0};
    std::chrono::nanoseconds lastRingHoldMax_{0};
};

}  // namespace ostrel
