/*
 * Fades a small label window in and out beside a bound widget. eventFilter turns the widget's
 * pointer, focus and key events into calls of fadein or fadeout, and each of these sets an opacity
 * and has scheduler_ call it again with the next one. Steps of both fades can be waiting at once,
 * so fout_ says which direction holds, and a step of the other returns without scheduling more.
 * set_opacity is the one place that shows or hides the window.
 */
#include "app/tool_tip.h"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace ostrelle {

ToolTip::ToolTip(QWidget* master)
    : QWidget(master, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);

    label_ = new QLabel(this);
    label_->setObjectName("tool_tip_label");
    label_->setFrameStyle(QFrame::Panel | QFrame::Raised);
    label_->setLineWidth(2);
    label_->setFont(QFont("Arial", 10));
    label_->setAutoFillBackground(true);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::Window, QColor("#FFFFFF"));
    label_->setPalette(palette);
    // Lines of a longer text are centred against each other.
    label_->setAlignment(Qt::AlignCenter);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->addWidget(label_, 0, 0, Qt::AlignLeft);

    // With `this` as the timer's context, a waiting step is dropped when the tooltip is destroyed,
    // so the captured pointer is not used after that.
    scheduler_ = [this](int delay_ms, std::function<void()> step) {
        QTimer::singleShot(delay_ms, this, std::move(step));
    };
}

void ToolTip::bind(QWidget* target, const QString& text) {
    // One widget is served at a time: the former one must lose the filter, or its events would go
    // on arriving here.
    if (target_) target_->removeEventFilter(this);
    target_ = target;
    text_ = text;
    target->installEventFilter(this);
}

bool ToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched != target_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Enter:
            fadein(0.0, text_, target_);
            break;
        case QEvent::Leave:
            fadeout(1.0 - FADE_INC, true);
            break;
        case QEvent::FocusOut:
            // A fade-out begins at 0.93, so without this test a loss of focus would make a hidden
            // tip appear.
            if (showing()) fadeout(1.0 - FADE_INC, true);
            break;
        case QEvent::KeyPress: {
            const auto* key = static_cast<QKeyEvent*>(event);
            // The keypad's Enter carries KeypadModifier, which is therefore ignored; with Ctrl,
            // Shift or another modifier the key passes on.
            if (key->modifiers() & ~Qt::KeypadModifier) break;
            switch (key->key()) {
                case Qt::Key_Return:
                case Qt::Key_Enter:
                case Qt::Key_Space:
                    if (!showing()) fadein(0.0, text_, target_);
                    return true;  // not the dialog's default button
                case Qt::Key_Escape:
                    // With no help open, Escape is the dialog's.
                    if (!showing()) break;
                    fadeout(1.0 - FADE_INC, true);
                    return true;
                default:
                    break;
            }
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

QPoint ToolTip::placement(const QRect& target_on_screen, const QSize& label_size) {
    const int offset_x = target_on_screen.width() + 2;
    const int offset_y =
        static_cast<int>(std::trunc((target_on_screen.height() - label_size.height()) / 2.0));
    return {target_on_screen.left() + offset_x, target_on_screen.top() + offset_y};
}

QPoint ToolTip::placement(const QRect& target_on_screen, const QSize& label_size,
                          const QRect& available) {
    QPoint at = placement(target_on_screen, label_size);
    const int w = label_size.width();
    const int h = label_size.height();
    // The label's last column is x + w - 1. With a free area from 0 to 999, a target at 900 that
    // is 20 wide and a label 200 wide, x is 922 and the last column 1121, so the label goes to 900
    // - 2 - 200 = 698. With room on neither side it is set against the right edge and may cover
    // the target.
    if (at.x() + w - 1 > available.right()) {
        const int left_of_target = target_on_screen.left() - 2 - w;
        at.setX(left_of_target >= available.left()
                    ? left_of_target
                    : std::max(available.left(), available.right() + 1 - w));
    }
    // The outer max wins, so a label taller than the free area starts at its top.
    at.setY(std::max(available.top(), std::min(at.y(), available.bottom() + 1 - h)));
    return at;
}

void ToolTip::fadein(double opacity, const QString& text, QWidget* entered) {
    if (entered && !text.isEmpty()) {
        // An entry during a fade-out starts over from 0; clearing fout_ makes the waiting fade-out
        // step return without effect.
        if (fout_) {
            set_opacity(0.0);
            fout_ = false;
        }
        QString padded = " " + text + " ";
        label_->setText(padded);
        label_->adjustSize();
        const QSize size = label_->sizeHint();
        const QRect target(entered->mapToGlobal(QPoint(0, 0)), entered->size());
        const QScreen* screen = QGuiApplication::screenAt(target.center());
        if (!screen) screen = entered->screen();
        const QPoint at =
            screen ? placement(target, size, screen->availableGeometry()) : placement(target, size);
        setGeometry(QRect(at, size));
    }
    if (fout_) return;  // a fade-out began after this step was scheduled
    set_opacity(opacity);
    if (opacity < 1.0) {
        // From 0 this takes 15 steps of 0.07, the last cut from 1.05 to 1, about 300 ms in all.
        const double next = std::min(opacity + FADE_INC, 1.0);
        scheduler_(FADE_MS, [this, next] { fadein(next); });
    }
}

void ToolTip::fadeout(double opacity, bool left) {
    if (left) fout_ = true;
    if (!fout_) return;  // a pointer entry came after this step was scheduled
    set_opacity(opacity);
    if (opacity > 0.0) {
        const double next = std::max(opacity - FADE_INC, 0.0);
        scheduler_(FADE_MS, [this, next] { fadeout(next); });
    }
}

void ToolTip::set_opacity(double opacity) {
    opacity_ = opacity;
    // An invisible window would still show as an empty frame where the window
    // system draws no transparency, so a tooltip at 0 is hidden instead.
    if (opacity <= 0.0) {
        hide();
        return;
    }
    setWindowOpacity(opacity);
    if (!isVisible()) show();
}

}  // namespace ostrelle
