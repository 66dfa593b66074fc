// The console's top-level window: settings panel on the left, map at the top right, log
// list below it; the two refresh timers; the pane-setting relay; the ordered shutdown.
#pragma once
#include <QMainWindow>
#include <QTimer>

#include "app/transport_control.h"

class QSplitter;

namespace ostrel {

class COstrelDoc;
class CFormSettings;
class CLocatorMapWnd;
class CLogListView;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kSettingsColumnWidth = 370;
    static constexpr double kMapHeightShare = 0.618;

    // Lays out the three panes and starts timers 1001 and 1002.
    CMainFrame(COstrelDoc& doc, TransportKind kind, QWidget* parent = nullptr);
    ~CMainFrame() override;  // Shutdown()

    // The panes' initial update (log view publishes g_logView, panel fills its controls).
    // Runs once; later calls do nothing.
    void InitialUpdate();

    // Pane setting (item, value): 1 = log content, 2 = follow flag; others ignored. Returns 1.
    int OnPaneSetting(unsigned item, unsigned value);
    // Posts a pane setting: it is applied later, in order with the other queued work.
    void PostPaneSetting(int item, int value);

    // Timer ticks (also callable directly).
    void OnTimer1001();
    void OnTimer1002();

    // Ordered shutdown: stops the recording writer, withdraws the access points, stops the
    // timers and the transport (no delivery runs afterwards). Idempotent; the panes and the
    // lists are released later, with the frame, and the document after that.
    void Shutdown();

    // F6 / Shift+F6.
    void FocusNextPane(bool backwards);

    CFormSettings* settingsPanel() const { return panel_; }
    CLocatorMapWnd* mapWindow() const { return map_; }
    CLogListView* logView() const { return log_; }
    QSplitter* outerSplitter() const { return outer_; }
    QSplitter* innerSplitter() const { return inner_; }
    bool timersActive() const { return timer1001_.isActive() || timer1002_.isActive(); }

    // Initial pane sizes: 370 px settings column, map 0.618 of the screen height.
    void ApplyInitialPaneSizes();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    COstrelDoc& doc_;
    QSplitter* outer_ = nullptr;
    QSplitter* inner_ = nullptr;
    CLogListView* log_ = nullptr;
    CFormSettings* panel_ = nullptr;
    CLocatorMapWnd* map_ = nullptr;
    QTimer timer1001_;
    QTimer timer1002_;
    bool initialised_ = false;
    bool sized_ = false;
    bool shutDown_ = false;
};

}  // namespace ostrel
