/*
 * Turns a message box request into one of the numeric answers, either through an installed hook or
 * through a modal QMessageBox. The hook is consulted first, so no widget is created while one is
 * set. Otherwise the button set selects a row of specs, Qt buttons are built from it, and the
 * clicked button is mapped back to its spec's result. The hook is shared state without a lock.
 */
#include "ui/message_box.h"

#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace ostrel {
namespace {

// Built on first use, so a hook can be installed even during static initialisation; an empty
// function means none is installed.
MessageBoxHook& Hook() {
    static MessageBoxHook hook;
    return hook;
}

QMessageBox::Icon ToQtIcon(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::Information: return QMessageBox::Information;
        case MessageBoxIcon::Warning: return QMessageBox::Warning;
        case MessageBoxIcon::Question: return QMessageBox::Question;
        case MessageBoxIcon::Critical: return QMessageBox::Critical;
        case MessageBoxIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

struct ButtonSpec {
    const char16_t* text;
    QMessageBox::ButtonRole role;
    int result;
};

}  // namespace

MessageBoxHook SetMessageBoxHookForTest(MessageBoxHook hook) {
    // The old hook is moved out before being overwritten, so nested installs can be undone in
    // reverse order.
    MessageBoxHook previous = std::move(Hook());
    Hook() = std::move(hook);
    return previous;
}

int ShowMessageBox(const MessageBoxRequest& request) {
    if (Hook()) return Hook()(request);

    static const ButtonSpec kOk{u"确定", QMessageBox::AcceptRole, kMessageBoxOk};
    static const ButtonSpec kCancel{u"取消", QMessageBox::RejectRole, kMessageBoxCancel};
    static const ButtonSpec kYes{u"是(&Y)", QMessageBox::YesRole, kMessageBoxYes};
    static const ButtonSpec kNo{u"否(&N)", QMessageBox::NoRole, kMessageBoxNo};
    static const ButtonSpec kRetry{u"重试(&R)", QMessageBox::AcceptRole, kMessageBoxRetry};

    const ButtonSpec* specs[3] = {};
    int n = 0;
    // Holds for sets with a Cancel button; Ok and YesNo have none and override it, so closing a
    // YesNo box gives 7.
    int escapeResult = kMessageBoxCancel;
    switch (request.buttons) {
        case MessageBoxButtons::Ok: specs[n++] = &kOk; escapeResult = kMessageBoxOk; break;
        case MessageBoxButtons::OkCancel: specs[n++] = &kOk; specs[n++] = &kCancel; break;
        case MessageBoxButtons::YesNo: specs[n++] = &kYes; specs[n++] = &kNo; escapeResult = kMessageBoxNo; break;
        case MessageBoxButtons::YesNoCancel: specs[n++] = &kYes; specs[n++] = &kNo; specs[n++] = &kCancel; break;
        case MessageBoxButtons::RetryCancel: specs[n++] = &kRetry; specs[n++] = &kCancel; break;
    }

    QMessageBox box(request.parent);
    box.setWindowTitle(request.title);
    box.setText(request.text);
    box.setIcon(ToQtIcon(request.icon));
    // Runs parallel to specs: buttons[i] answers with specs[i]->result. Qt places the buttons on
    // screen by role, not by this order.
    QPushButton* buttons[3] = {};
    for (int i = 0; i < n; ++i) {
        buttons[i] = box.addButton(QString::fromUtf16(specs[i]->text), specs[i]->role);
    }
    box.setDefaultButton(buttons[0]);
    // Escape answers like the last button of the set ("取消" or "否"), or "确定" when alone.
    for (int i = 0; i < n; ++i) {
        if (specs[i]->result == escapeResult) box.setEscapeButton(buttons[i]);
    }
    box.exec();
    // The answer comes from the button pointer because exec() returns an opaque value for custom
    // buttons. Clicking No in YesNoCancel matches buttons[1] and returns 7.
    QAbstractButton* clicked = box.clickedButton();
    for (int i = 0; i < n; ++i) {
        if (clicked == buttons[i]) return specs[i]->result;
    }
    return escapeResult;
}

int ShowMessageBox(QWidget* parent, const QString& title, const QString& text, MessageBoxIcon icon,
                   MessageBoxButtons buttons) {
    MessageBoxRequest r;
    r.parent = parent;
    r.title = title;
    r.text = text;
    r.icon = icon;
    r.buttons = buttons;
    return ShowMessageBox(r);
}

}  // namespace ostrel
