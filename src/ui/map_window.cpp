/*
 * Hosts the map control in a widget, paints the devices over it and answers its notifications.
 * Setup turns the settings texts into radii, history length, start position and an optional
 * background picture. On a draw notification, DrawDevices copies devices under the registry lock,
 * then tracks under their ring locks, and paints from the copies with no lock held. The context
 * menu and the wheel step zoomIndex_ and gridIndex_, which run from 0 to 9, and hand the matching
 * table value to the control.
 */
#include "ui/map_window.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "app/access_points.h"
#include "app/clock.h"
#include "app/paths.h"
#include "app/settings.h"
#include "devices/registry.h"

// The icons live in the UI library's resources; a static library needs them registered.
static void InitMapIconResources() { Q_INIT_RESOURCE(map_icons); }

namespace ostrel {

namespace {

// Scanner over a wide text with the conversions of the C library's formatted input: %d and
// %lf skip leading blanks; a literal character must match exactly. Locale-independent.
class Scan {
public:
    // Keeps a view, not a copy, so the text must outlive the scanner. A failed conversion may move
    // past blanks but does not consume part of a number.
    explicit Scan(std::u16string_view text) : s_(text) {}

    bool Int(long long& out) {
        SkipBlanks();
        std::size_t i = pos_;
        bool negative = false;
        if (i < s_.size() && (s_[i] == u'+' || s_[i] == u'-')) negative = s_[i++] == u'-';
        const std::size_t digits = i;
        long long v = 0;
        while (i < s_.size() && s_[i] >= u'0' && s_[i] <= u'9') {
            // Growth stops once the value has passed ten digits, which prevents overflow, while
            // the remaining digits are still consumed. The value is by then far outside 32 bits,
            // so the clamp below yields the limit.
            if (v < 10000000000LL) v = v * 10 + (s_[i] - u'0');
            ++i;
        }
        if (i == digits) return false;
        v = negative ? -v : v;
        out = std::clamp<long long>(v, INT32_MIN, INT32_MAX);
        pos_ = i;
        return true;
    }

    // Copies the number into plain ASCII for std::from_chars, which ignores the locale but rejects
    // a leading plus sign, so the plus is dropped here.
    bool Double(double& out) {
        SkipBlanks();
        std::size_t i = pos_;
        std::string ascii;
        if (i < s_.size() && (s_[i] == u'+' || s_[i] == u'-')) {
            if (s_[i] == u'-') ascii.push_back('-');
            ++i;
        }
        bool mantissa = false;
        while (i < s_.size() && s_[i] >= u'0' && s_[i] <= u'9') ascii.push_back(static_cast<char>(s_[i++])), mantissa = true;
        if (i < s_.size() && s_[i] == u'.') {
            ascii.push_back('.');
            ++i;
            while (i < s_.size() && s_[i] >= u'0' && s_[i] <= u'9') ascii.push_back(static_cast<char>(s_[i++])), mantissa = true;
        }
        // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." fails.
        if (!mantissa) return false;
        if (i < s_.size() && (s_[i] == u'e' || s_[i] == u'E')) {
            std::size_t j = i + 1;
            std::string exp = "e";
            if (j < s_.size() && (s_[j] == u'+' || s_[j] == u'-')) exp.push_back(static_cast<char>(s_[j++]));
            const std::size_t expDigits = j;
            while (j < s_.size() && s_[j] >= u'0' && s_[j] <= u'9') exp.push_back(static_cast<char>(s_[j++]));
            // An exponent counts only with digits after it. In "3e,4" the value is 3 and the scan
            // stops at the "e", so the comma expected next does not match.
            if (j > expDigits) {
                ascii += exp;
                i = j;
            }
        }
        double v = 0;
        const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
        // A value out of range, such as 1e999, fails and leaves out and the position of the number
        // untouched.
        if (res.ec != std::errc() || !std::isfinite(v)) return false;
        out = v;
        pos_ = i;
        return true;
    }

    bool Literal(char16_t c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

private:
    void SkipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == u' ' || (s_[pos_] >= u'\t' && s_[pos_] <= u'\r'))) ++pos_;
    }
    std::u16string_view s_;
    std::size_t pos_ = 0;
};

// "%d,%d" or "%lf,%lf,...": the number of conversions made.
int ScanInts(std::u16string_view text, int n, long long* out) {
    // Entries from the first failure onward keep what the caller put there, which lets callers
    // preload defaults. Blanks are skipped before a number but not before a comma, so "1 ,2"
    // yields one conversion. Text after the last number is ignored.
    Scan scan(text);
    for (int i = 0; i < n; ++i) {
        if (i > 0 && !scan.Literal(u',')) return i;
        if (!scan.Int(out[i])) return i;
    }
    return n;
}

int ScanDoubles(std::u16string_view text, int n, double* out) {
    Scan scan(text);
    for (int i = 0; i < n; ++i) {
        if (i > 0 && !scan.Literal(u',')) return i;
        if (!scan.Double(out[i])) return i;
    }
    return n;
}

// Rounds down to a 32-bit signed integer, clamped to its range (the rectangle's numbers are
// any finite values).
int FloorToInt(double v) {
    const double f = std::floor(v);
    // The negated comparisons also catch NaN, which takes this first branch instead of reaching a
    // cast with an undefined result.
    if (!(f > -2147483648.0)) return INT32_MIN;
    if (!(f < 2147483647.0)) return INT32_MAX;
    return static_cast<int>(f);
}

QString TwoDecimals(double x, double y) {
    char buf[720];  // room for any two doubles in fixed notation
    char* p = buf;
    char* end = buf + sizeof buf;
    // One byte is held back for the comma. The largest double needs 309 digits before the point,
    // so with sign, point and decimals two of them and the comma take 627 bytes at most.
    auto r = std::to_chars(p, end - 1, x, std::chars_format::fixed, 2);
    p = r.ptr;
    *p++ = ',';
    r = std::to_chars(p, end, y, std::chars_format::fixed, 2);
    return QString::fromLatin1(buf, r.ptr - buf);
}

QImage LoadIcon(const char* resource, bool online) {
    QImage icon(QString::fromLatin1(resource));
    if (icon.isNull() || icon.width() != 26 || icon.height() != 28) return MakeAnchorIcon(online);
    return icon.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

// Gathers raw texts; parsing, defaults and limits are left to Setup, so both constructors share
// the same rules.
MapViewSettings MapViewSettings::FromSettingsFile() {
    MapViewSettings s;
    s.pointsradius = ReadSettingValue(u"viewer", u"pointsradius");
    s.showpoints = ReadSettingValue(u"viewer", u"showpoints");
    s.maprect = ReadSettingValue(u"viewer", u"maprect");
    s.showmap = ReadSettingValue(u"viewer", u"showmap");
    s.baseDirectory = BaseDirectory();
    return s;
}

CLocatorMapWnd::CLocatorMapWnd(QWidget* parent) : QWidget(parent) { Setup(MapViewSettings::FromSettingsFile()); }

CLocatorMapWnd::CLocatorMapWnd(const MapViewSettings& settings, QWidget* parent) : QWidget(parent) {
    Setup(settings);
}

CLocatorMapWnd::~CLocatorMapWnd() = default;

// The control is created first, since the later steps configure it or read its pixels per
// centimetre.
void CLocatorMapWnd::Setup(const MapViewSettings& settings) {
    anchors_.reserve(256);
    tags_.reserve(256);
    ctrl_ = new CQmMapCtrl(this, settings.pxPerCmX, settings.pxPerCmY);
    ctrl_->SetBorder(true);
    ctrl_->SetNotifySink(this);
    ctrl_->setGeometry(0, 0, width(), height());

    InitMapIconResources();
    iconOnline_ = LoadIcon(":/map/anchor_online.png", true);
    iconOffline_ = LoadIcon(":/map/anchor_offline.png", false);
    ctrl_->SetRulers(3);
    trackAgeLimit_ = kTrackAgeLimitMs;

    if (!settings.pointsradius.empty()) {
        // Preloaded with the current radii, so a missing second number keeps its default. The
        // limits below turn "0,1" into 2 and 2, because the marker may not be smaller than the
        // dots.
        long long v[2] = {pointRadius_, markerRadius_};
        const int n = ScanInts(settings.pointsradius, 2, v);
        if (n >= 1) pointRadius_ = static_cast<int>(v[0]);
        if (n >= 2) markerRadius_ = static_cast<int>(v[1]);
        if (pointRadius_ < 1) pointRadius_ = 2;
        if (markerRadius_ < pointRadius_) markerRadius_ = pointRadius_;
    }

    zoomIndex_ = 3;
    ctrl_->SetScaleDenominator(kScaleTable[zoomIndex_]);
    gridIndex_ = 5;
    ctrl_->SetGridStep(kGridTable[gridIndex_]);

    long long points = 0;
    // An unreadable text leaves points at 0, and this, like a negative number, ends up as the
    // minimum of 10.
    ScanInts(settings.showpoints, 1, &points);
    historyLength_ = points < 10 ? 10u : static_cast<std::uint32_t>(points);

    double r[4] = {0, 0, 0, 0};
    if (!settings.maprect.empty() && ScanDoubles(settings.maprect, 4, r) == 4) {
        const double px = ctrl_->geometry().px(), py = ctrl_->geometry().py();
        // The rectangle is in metres, and one metre is px map units. For "0,0,20,10" at 40 pixels
        // per cm the centre is (400, 200).
        const int mx = FloorToInt((r[0] * px + r[2] * px) * 0.5);
        const int my = FloorToInt((r[1] * py + r[3] * py) * 0.5);
        // Centering needs half the plot size, which is zero until the first layout succeeds;
        // CenterOnMapPoint called now would put the point in the corner.
        ctrl_->CenterOnMapPointAtLayout(mx, my);
        // An all-zero rectangle still sets the centre but loads no picture, as it has no extent to
        // scale to.
        if (r[0] * px != 0 || r[2] * px != 0 || r[1] * py != 0 || r[3] * py != 0) {
            if (!settings.showmap.empty()) {
                std::string name = QString::fromStdU16String(settings.showmap).toStdString();
                std::string path = !name.empty() && name[0] == '/' ? name : settings.baseDirectory + "/" + name;
                LoadPicture(path, r[0], r[1], r[2], r[3]);
            }
        }
    }
}

void CLocatorMapWnd::LoadPicture(const std::string& path, double x1, double y1, double x2, double y2) {
    QImage loaded(QString::fromStdString(path));
    if (loaded.isNull()) return;
    // RGB32 stores one pixel per 32-bit word, which the cast and the division of the stride by 4
    // below rely on.
    loaded = loaded.convertToFormat(QImage::Format_RGB32);
    const MapRect box = ContentBox(reinterpret_cast<const std::uint32_t*>(loaded.constBits()), loaded.width(),
                                   loaded.height(), static_cast<int>(loaded.bytesPerLine() / 4));
    QRect rect;
    if (!box.empty()) rect = QRect(box.left, box.top, box.width(), box.height());
    if (!ctrl_->SetPicture(loaded, rect)) return;
    const double px = ctrl_->geometry().px(), py = ctrl_->geometry().py();
    // The scale is map units per picture pixel, measured on the content box so that white margins
    // do not count. A 20 m span over 400 pixels at 40 pixels per cm gives 20 / (400 / 40) = 2. The
    // offsets are negated because PictureDestination subtracts them.
    ctrl_->SetPicturePlacement((x2 - x1) / (box.width() / px), (y2 - y1) / (box.height() / py), -x1 * px, -y1 * py);
}

void CLocatorMapWnd::refreshMap() {
    if (ctrl_ != nullptr) ctrl_->repaint();
}

void CLocatorMapWnd::resizeEvent(QResizeEvent* e) {
    if (ctrl_ != nullptr) {
        ctrl_->setGeometry(0, 0, e->size().width(), e->size().height());
        ctrl_->update();
    }
}

// The result can be null and the global pointer can change between calls, so callers fetch it once
// and test it.
DeviceRegistry* CLocatorMapWnd::Registry() const {
    return useGlobalRegistry_ ? g_registry.load(std::memory_order_acquire) : registry_;
}

// The code decides what arg points to, so each cast must match its code. The result is -1 for an
// unhandled code or a dismissed menu.
int CLocatorMapWnd::OnMapNotify(CQmMapCtrl*, int code, void* arg) {
    if (arg == nullptr) return -1;
    switch (code) {
        case MAP_NOTIFY_DRAW:
            DrawDevices(*static_cast<MapSurface*>(arg));
            return 1;
        case MAP_NOTIFY_CONTEXT: {
            const MapNotifyPos* p = static_cast<const MapNotifyPos*>(arg);
            return ShowContextMenu(p->x, p->y);
        }
        case MAP_NOTIFY_WHEEL: {
            const MapNotifyWheel* w = static_cast<const MapNotifyWheel*>(arg);
            WheelZoom(w->x, w->y, w->steps);
            return 1;
        }
        default: return -1;
    }
}

void CLocatorMapWnd::ReserveDots(std::size_t used, std::size_t needed) {
    if (needed <= dotsCapacity_) return;
    // At least doubling keeps regrowth rare: from 1000 entries, a need of 1200 gives 2000 and a
    // need of 3000 gives 3000. Growth moves the buffer, which is why TagCopy stores an index and
    // not a pointer.
    const std::size_t capacity = std::max(needed, dotsCapacity_ * 2);
    // Left uninitialised: pages of a large buffer that no track reaches cost no memory.
    auto grown = std::make_unique_for_overwrite<PositionEntry[]>(capacity);
    if (used > 0) std::memcpy(grown.get(), dots_.get(), used * sizeof(PositionEntry));
    dots_ = std::move(grown);
    dotsCapacity_ = capacity;
}

// Copies the newest records, oldest first, to dots_ from index at; the caller must have reserved
// the room. With 1000 records written and a history of 300, the copy starts at record 700, or
// later if the ring no longer holds that one.
std::size_t CLocatorMapWnd::CopyTrack(QmTag* tag, std::size_t at) {
    std::lock_guard ringLock(tag->positions.lock);
    // Read after the lock is taken, so the figure covers holding the lock and not waiting for it.
    const auto t0 = std::chrono::steady_clock::now();
    const TagRing<PositionEntry>& ring = tag->positions;
    const std::uint64_t end = ring.writeCount();
    std::uint64_t first = end > historyLength_ ? end - historyLength_ : 0;
    if (first < ring.firstRetained()) first = ring.firstRetained();
    tag->trackStart = first;
    std::size_t count = 0;
    if (ring.hasStorage() && first < end) {
        count = static_cast<std::size_t>(end - first);  // at most the history length and the ring's capacity
        // At most two contiguous runs of the ring.
        const std::size_t cap = ring.capacity();
        // With a capacity of 256, first = 1000 and count = 100, the start slot is 232. The first
        // run takes 24 records and the other 76 come from slot 0 onward.
        const std::size_t start = static_cast<std::size_t>(first % cap);
        const std::size_t run = std::min(count, cap - start);
        std::memcpy(&dots_[at], &ring.at(first), run * sizeof(PositionEntry));
        if (run < count) std::memcpy(&dots_[at + run], &ring.at(first + run), (count - run) * sizeof(PositionEntry));
    }
    lastRingHoldMax_ = std::max(lastRingHoldMax_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::steady_clock::now() - t0));
    return count;
}

void CLocatorMapWnd::DrawDevices(MapSurface& s) {
    DeviceRegistry* registry = Registry();
    if (registry == nullptr) return;
    anchors_.clear();
    // Only the count is reset; the entries stay so that their name strings can reuse their memory
    // on the next paint.
    tagCount_ = 0;
    {
        // Devices, flags, positions and names under the registry lock; the tracks are copied
        // afterwards, each under its own ring's lock only, so the receivers wait on the
        // registry for the walk alone and not for the bulk of the copying.
        std::lock_guard<std::mutex> lock(registry->lock());
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& dev : registry->devices()) {
            if (dev->kind == 'A') {
                anchors_.push_back(AnchorCopy{dev->id, dev->x, dev->y, dev->online != 0});
                continue;
            }
            // Offline tags are left out, whereas offline anchors stay and get their own icon. The
            // kind test must precede the unchecked cast to QmTag.
            if (dev->kind != 'T' || dev->online == 0) continue;
            QmTag* tag = static_cast<QmTag*>(dev.get());
            if (tagCount_ == tags_.size()) tags_.emplace_back();
            TagCopy& tc = tags_[tagCount_++];
            if (tag->name.empty()) {
                tc.name.clear();
                for (const char c : DeviceIdText(tag->id)) tc.name.push_back(static_cast<char16_t>(c));
            } else {
                tc.name.assign(tag->name);
            }
            tc.colour = tag->trackColour;
            tc.tag = tag;
            tc.first = 0;
            tc.count = 0;
        }
        lastLockHold_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    }
    totalLockHold_ += lastLockHold_;

    // Devices are deleted only when the document goes, on this thread, so the tags walked
    // above outlive this paint.
    std::size_t dotsUsed = 0;
    lastRingHoldMax_ = std::chrono::nanoseconds(0);
    for (std::size_t t = 0; t < tagCount_; ++t) {
        TagCopy& tc = tags_[t];
        tc.first = dotsUsed;
        // Room for the most records the copy can take, made before the ring is locked: the
        // receivers wait on that lock while holding the registry's.
        const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(historyLength_, tc.tag->positions.capacity()));
        ReserveDots(dotsUsed, dotsUsed + most);
        tc.count = CopyTrack(tc.tag, dotsUsed);
        dotsUsed += tc.count;
    }
    // Taken after the copies: every record copied was stamped before this reading.
    const std::uint32_t now = clock_ != nullptr ? clock_() : ClockMs();

    QPainter& painter = *s.painter;
    const QFont oldFont = painter.font();
    painter.setFont(CQmMapCtrl::DeviceFont());
    painter.setPen(QColor::fromRgb(ColourRefToRgb(s.ctrl->rulerColour())));
    painter.setBackgroundMode(Qt::TransparentMode);
    const MapGeometry& geo = s.ctrl->geometry();

    for (const AnchorCopy& a : anchors_) {
        // Device positions are in metres and WorldToScreen takes centimetres.
        const MapPoint p = geo.WorldToScreen(a.x * 100, a.y * 100);
        DrawAnchorIcon(s, a.online ? iconOnline_ : iconOffline_, p, QString::fromStdString(DeviceIdText(a.id)),
                       QString());
    }

    const MapRect& plot = geo.plot();
    const DotTarget dots(*s.image);
    for (std::size_t t = 0; t < tagCount_; ++t) {
        const TagCopy& tc = tags_[t];
        for (std::size_t k = 0; k < tc.count; ++k) {
            // For example, a stamp of 0xFFFFFFF0 read at 0x10 gives an age of 32.
            const PositionEntry& r = dots_[tc.first + k];
            // Age in unsigned 32-bit arithmetic, valid across the clock's wrap.
            if (static_cast<std::uint32_t>(now - r.stamp) > trackAgeLimit_) continue;
            const MapPoint p = geo.WorldToScreen(r.x * 100, r.y * 100);
            // Dots outside the plot are dropped. The last record copied is the newest and also
            // gets the marker with name and coordinates; if it is past the age limit, the tag has
            // no marker at all.
            if (plot.contains(p.x, p.y)) dots.Fill(p.x, p.y, pointRadius_, tc.colour);
            if (k + 1 == tc.count)
                DrawTagMarker(s, p, markerRadius_, tc.colour, QString::fromStdU16String(tc.name), TwoDecimals(r.x, r.y));
        }
    }
    painter.setFont(oldFont);
}

// The item numbers 1 to 6 stored here are the cases of ApplyMenuItem, and the enabled flags mirror
// its limits, so the two must change together.
void CLocatorMapWnd::BuildContextMenu(QMenu& menu) {
    static const char16_t* const kTexts[6] = {u"原点居中", u"标签居中", u"视野靠近", u"视野远离", u"密集网格", u"稀疏网格"};
    const bool enabled[6] = {true, true, zoomIndex_ > 0, zoomIndex_ < 9, gridIndex_ > 0, gridIndex_ < 9};
    for (int i = 0; i < 6; ++i) {
        QAction* a = menu.addAction(QString::fromUtf16(kTexts[i]));
        a->setData(i + 1);
        a->setEnabled(enabled[i]);
    }
}

int CLocatorMapWnd::ShowContextMenu(int x, int y) {
    QMenu menu(this);
    BuildContextMenu(menu);
    QAction* chosen = menu.exec(ctrl_->mapToGlobal(QPoint(x, y)));
    if (chosen == nullptr) return -1;
    ApplyMenuItem(chosen->data().toInt());
    return 0;
}

void CLocatorMapWnd::ApplyMenuItem(int item) {
    switch (item) {
        case 1: ctrl_->CenterOnWorld(0, 0); break;
        case 2: {
            DeviceRegistry* registry = Registry();
            if (registry == nullptr) break;
            bool found = false;
            double x = 0, y = 0;
            {
                // The position of the first online tag is copied under the lock, and centering
                // happens after release, so the registry is not held during the control call.
                std::lock_guard<std::mutex> lock(registry->lock());
                for (const auto& dev : registry->devices()) {
                    if (dev->kind == 'T' && dev->online != 0) {
                        x = dev->x;
                        y = dev->y;
                        found = true;
                        break;
                    }
                }
            }
            if (found) ctrl_->CenterOnWorld(x * 100, y * 100);
            break;
        }
        case 3:
        case 4: {
            if (item == 3 ? zoomIndex_ <= 0 : zoomIndex_ >= 9) break;
            zoomIndex_ += item == 3 ? -1 : 1;
            // Must be read before the scale changes. With origin 0 and a plot 400 wide, going from
            // zoom 1 to 0.5 would otherwise shift the centre from 200 to 400 map units.
            const WorldPoint c = ctrl_->GetViewCenter();
            ctrl_->SetScaleDenominator(kScaleTable[zoomIndex_]);
            ctrl_->CenterOnWorld(c);
            break;
        }
        case 5:
        case 6: {
            if (item == 5 ? gridIndex_ <= 0 : gridIndex_ >= 9) break;
            gridIndex_ += item == 5 ? -1 : 1;
            ctrl_->SetGridStep(kGridTable[gridIndex_]);
            break;
        }
        default: break;
    }
}

// Positive steps lower the index, and large ones stop at the end of the table: 5 steps from index
// 3 give 0. At the limit nothing changes and no repaint is asked for.
void CLocatorMapWnd::WheelZoom(int x, int y, int steps) {
    const int target = std::clamp(zoomIndex_ - steps, 0, 9);
    if (target == zoomIndex_) return;
    // Taken with the old zoom; PlaceWorldAt then uses the new one to bring the same point back
    // under the pointer. That call just sets the origin, hence the update at the end.
    const WorldPoint w = ctrl_->geometry().ScreenToWorld(x, y);
    zoomIndex_ = target;
    ctrl_->SetScaleDenominator(kScaleTable[zoomIndex_]);
    ctrl_->geometry().PlaceWorldAt(w, x, y);
    ctrl_->update();
}

}  // namespace ostrel
