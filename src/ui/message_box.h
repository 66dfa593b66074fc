// Operator message boxes: questions, warnings and the start-up failures.
//
// Every message box of the console goes through ShowMessageBox so that
//  - the buttons carry Chinese texts ("确定", "取消", "是", "否", "重试"),
//  - the result is a plain MessageBoxResult (the familiar IDOK/IDCANCEL/... numbers),
//  - tests can answer the box without a modal event loop: install a hook with
//    ScopedMessageBoxHook (or SetMessageBoxHookForTest); while a hook is installed no
//    window is shown, the hook receives the request (title, text, icon, buttons) and its
//    return value is the answer.
//
// Typical use:
//     if (ShowMessageBox(this, QStringLiteral("打开串口"), text, MessageBoxIcon::Question,
//                        MessageBoxButtons::OkCancel) != kMessageBoxOk) return;
//
// In a test:
//     ScopedMessageBoxHook answer([&](const MessageBoxRequest& r) {
//         seen.push_back(r);
//         return kMessageBoxOk;
//     });
//
// The functions run on the user-interface thread only.
#pragma once
#include <QString>
#include <functional>

class QWidget;

namespace ostrel {

enum class MessageBoxIcon { None, Information, Warning, Question, Critical };

enum class MessageBoxButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };

// Answers (same numbers as the Windows dialog results).
enum MessageBoxResult : int {
    kMessageBoxOk = 1,
    kMessageBoxCancel = 2,
    kMessageBoxRetry = 4,
    kMessageBoxYes = 6,
    kMessageBoxNo = 7,
};

struct MessageBoxRequest {
    QWidget* parent = nullptr;
    QString title;
    QString text;
    MessageBoxIcon icon = MessageBoxIcon::None;
    MessageBoxButtons buttons = MessageBoxButtons::Ok;
};

// A replacement for the modal box: gets the request, returns the answer.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;

// Installs (or, with an empty function, removes) the hook; returns the previous one.
MessageBoxHook SetMessageBoxHookForTest(MessageBoxHook hook);

// Installs a hook for the lifetime of the object and restores the previous one afterwards.
class ScopedMessageBoxHook {
public:
    explicit ScopedMessageBoxHook(MessageBoxHook hook) : previous_(SetMessageBoxHookForTest(std::move(hook))) {}
    ~ScopedMessageBoxHook() { SetMessageBoxHookForTest(std::move(previous_)); }
    ScopedMessageBoxHook(const ScopedMessageBoxHook&) = delete;
    ScopedMessageBoxHook& operator=(const ScopedMessageBoxHook&) = delete;

private:
    MessageBoxHook previous_;
};

// Shows the box modally (or asks the hook) and returns the answer. A box closed without
// a choice (Escape, window close) answers Cancel, or No for Yes/No boxes, or Ok for Ok boxes.
int ShowMessageBox(const MessageBoxRequest& request);
int ShowMessageBox(QWidget* parent, const QString& title, const QString& text, MessageBoxIcon icon,
                   MessageBoxButtons buttons = MessageBoxButtons::Ok);

}  // namespace ostrel
