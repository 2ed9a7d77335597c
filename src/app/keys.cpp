/*
 * Gives buttons and windows their keyboard handling and makes held buttons repeat. Two event
 * filters see key presses before the watched widget does: one turns Enter into a click, the other
 * turns Escape into closing. Each filter is a child of the widget passed in, so Qt deletes it
 * together with that widget.
 */
#include "app/keys.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>
#include <algorithm>

namespace ostrelle {

namespace {

constexpr int kRepeatDelayMs = 350;
constexpr int kFirstRepeatMs = 120;
constexpr int kFastestRepeatMs = 20;

// Enter on the number pad carries KeypadModifier, which is masked out; with Ctrl, Shift or Alt
// held the key does not count.
bool is_enter(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

class EnterPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        // Qt sends ShortcutOverride before the press; accepting it makes the key arrive as a
        // KeyPress instead of setting off a shortcut.
        if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || !is_enter(static_cast<QKeyEvent*>(event))) return false;
        // The button, not a shortcut of its window, takes the key.
        event->accept();
        // A held Enter clicks once: its automatic repeats are swallowed without another click.
        if (type == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat() &&
            button->isEnabled())
            button->animateClick();
        return true;
    }
};

class EscapeCloses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent() || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
        static_cast<QWidget*>(watched)->close();
        return true;
    }
};

}  // namespace

void enter_presses_buttons(QWidget* root) {
    auto* filter = new EnterPresses(root);
    for (QPushButton* button : root->findChildren<QPushButton*>())
        button->installEventFilter(filter);
}

void close_with_keys(QWidget* window) {
    window->installEventFilter(new EscapeCloses(window));
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    const QKeySequence ctrl_w(Qt::CTRL | Qt::Key_W);
    if (!keys.contains(ctrl_w)) keys.append(ctrl_w);
    auto* shortcut = new QShortcut(window);
    shortcut->setKeys(keys);
    QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
}

int next_repeat_interval(int interval_ms) {
    // From 120 the waits run 96, 76, 60, 48, 38, 30, 24, then stay at 20, since integer division
    // would give 19.
    return std::max(kFastestRepeatMs, interval_ms * 4 / 5);
}

void repeat_when_held(QAbstractButton* button) {
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(kRepeatDelayMs);
    button->setAutoRepeatInterval(kFirstRepeatMs);
    // A repeat clicks while the button is still down; letting go starts afresh.
    QObject::connect(button, &QAbstractButton::clicked, button, [button] {
        if (button->isDown())
            button->setAutoRepeatInterval(next_repeat_interval(button->autoRepeatInterval()));
    });
    // Qt also emits `released` at each automatic repeat, with the button still down, so only a
    // real release resets the pace.
    QObject::connect(button, &QAbstractButton::released, button, [button] {
        if (!button->isDown()) button->setAutoRepeatInterval(kFirstRepeatMs);
    });
}

}  // namespace ostrelle
