#include "ui/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>

#include "app/access_points.h"
#include "app/document.h"
#include "ui/console_font.h"
#include "ui/log_list_view.h"
#include "ui/map_window.h"
#include "ui/settings_panel.h"

namespace ostrel {

CMainFrame::CMainFrame(COstrelDoc& doc, TransportKind kind, QWidget* parent) : QMainWindow(parent), doc_(doc) {
    setObjectName(QStringLiteral("mainFrame"));
    setFont(ConsoleFont());
    setWindowTitle(QStringLiteral("Qm机器人定位"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    // No menu, tool or status bar: the central widget is the whole client area.
    setMenuBar(nullptr);
    setStatusBar(nullptr);

    outer_ = new QSplitter(Qt::Horizontal, this);
    outer_->setObjectName(QStringLiteral("outerSplitter"));
    outer_->setChildrenCollapsible(false);
    panel_ = new CFormSettings(kind, &doc_, outer_);
    panel_->resize(kSettingsColumnWidth, 600);
    inner_ = new QSplitter(Qt::Vertical, outer_);
    inner_->setObjectName(QStringLiteral("innerSplitter"));
    inner_->setChildrenCollapsible(false);
    map_ = new CLocatorMapWnd(inner_);
    map_->setObjectName(QStringLiteral("mapWindow"));
    if (map_->focusPolicy() == Qt::NoFocus) map_->setFocusPolicy(Qt::StrongFocus);
    log_ = new CLogListView(&doc_, inner_);
    outer_->addWidget(panel_);
    outer_->addWidget(inner_);
    inner_->addWidget(map_);
    inner_->addWidget(log_);
    // As with the classic static splitter, a change of the window's size goes to the last
    // pane: the settings column and the map keep their sizes, the log list takes the rest.
    outer_->setStretchFactor(0, 0);
    outer_->setStretchFactor(1, 1);
    inner_->setStretchFactor(0, 0);
    inner_->setStretchFactor(1, 1);
    setCentralWidget(outer_);
    ApplyInitialPaneSizes();

    connect(panel_, &CFormSettings::paneSetting, this,
            [this](int item, int value) { OnPaneSetting(static_cast<unsigned>(item), static_cast<unsigned>(value)); },
            Qt::QueuedConnection);

    // Keyboard: pane cycling; the document commands have nothing to open or save.
    auto* next = new QShortcut(QKeySequence(Qt::Key_F6), this);
    connect(next, &QShortcut::activated, this, [this] { FocusNextPane(false); });
    auto* prev = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6), this);
    connect(prev, &QShortcut::activated, this, [this] { FocusNextPane(true); });
    auto* newDoc = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    // A repeated new-document step: the writer is never started twice and the panes are
    // not filled again (no duplicate columns or device rows).
    connect(newDoc, &QShortcut::activated, this, [this] { doc_.OnNewDocument(); });
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);

    timer1001_.setTimerType(Qt::CoarseTimer);
    timer1002_.setTimerType(Qt::CoarseTimer);
    connect(&timer1001_, &QTimer::timeout, this, &CMainFrame::OnTimer1001);
    connect(&timer1002_, &QTimer::timeout, this, &CMainFrame::OnTimer1002);
    timer1001_.start(1000);
    timer1002_.start(200);
}

CMainFrame::~CMainFrame() { Shutdown(); }

void CMainFrame::ApplyInitialPaneSizes() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const int screenHeight = screen ? screen->geometry().height() : 768;
    const int mapHeight = static_cast<int>(screenHeight * kMapHeightShare);
    const int totalWidth = std::max(outer_->width(), kSettingsColumnWidth + 200);
    outer_->setSizes({kSettingsColumnWidth, totalWidth - kSettingsColumnWidth});
    const int totalHeight = std::max(inner_->height(), mapHeight + 300);
    inner_->setSizes({mapHeight, std::max(totalHeight - mapHeight, 1)});
}

void CMainFrame::InitialUpdate() {
    if (initialised_) return;
    initialised_ = true;
    panel_->OnInitialUpdate();
    log_->OnInitialUpdate();
}

int CMainFrame::OnPaneSetting(unsigned item, unsigned value) {
    if (shutDown_ || log_ == nullptr) return 1;
    switch (item) {
        case 1: log_->SelectDisplayMode(value); break;
        case 2: log_->SetFollow(static_cast<int>(value)); break;
        default: break;
    }
    return 1;
}

void CMainFrame::PostPaneSetting(int item, int value) {
    QMetaObject::invokeMethod(
        this, [this, item, value] { OnPaneSetting(static_cast<unsigned>(item), static_cast<unsigned>(value)); },
        Qt::QueuedConnection);
}

void CMainFrame::OnTimer1001() {
    if (shutDown_) return;
    log_->RefreshLog();
    panel_->RefreshDataLists();
}

void CMainFrame::OnTimer1002() {
    if (shutDown_) return;
    map_->refreshMap();
}

void CMainFrame::FocusNextPane(bool backwards) {
    QWidget* panes[3] = {panel_, map_, log_};
    int current = -1;
    QWidget* focus = QApplication::focusWidget();
    for (int i = 0; i < 3; ++i) {
        if (focus && (focus == panes[i] || panes[i]->isAncestorOf(focus))) current = i;
    }
    const int target = current < 0 ? 0 : (current + (backwards ? 2 : 1)) % 3;
    QWidget* w = panes[target];
    if (w == panel_) {
        // The panel's first control that takes the focus.
        QWidget* first = panel_->form()->nextInFocusChain();
        while (first && first != panel_->form() && !(first->isEnabled() && first->isVisibleTo(panel_) &&
                                                     (first->focusPolicy() & Qt::TabFocus))) {
            first = first->nextInFocusChain();
        }
        if (first && panel_->form()->isAncestorOf(first)) {
            first->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    w->setFocus(Qt::OtherFocusReason);
}

void CMainFrame::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // 1. The recording writer ends first (its last file is cut to its length).
    doc_.OnCloseDocument();
    // 2. The access points are withdrawn and the timers stopped.
    g_registry.store(nullptr, std::memory_order_release);
    g_rxDataList.store(nullptr, std::memory_order_release);
    g_txDataList.store(nullptr, std::memory_order_release);
    g_logView.store(nullptr, std::memory_order_release);
    timer1002_.stop();
    timer1001_.stop();
    // 3. The transport stops: no delivery runs after this, so the lists, the registry and
    //    the queues can be released (with the panes, then with the document).
    panel_->StopTransport();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    Shutdown();
    event->accept();
}

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!sized_) {
        sized_ = true;
        ApplyInitialPaneSizes();
    }
}

}  // namespace ostrel
