/*
 * Shrinks and moves a window so that its frame lies within its screen's free area. fitted_geometry
 * works on the whole frame; fit_on_screen takes the decoration off again, because setGeometry
 * expects the inner rectangle.
 */
#include "app/screen_fit.h"

#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace ostrelle {

QRect fitted_geometry(const QRect& frame, const QRect& available) {
    const QSize size = frame.size().boundedTo(available.size());
    // QRect's right() is left + width - 1, hence the + 1. Shrinking first keeps the upper bound
    // from falling below the lower one, which std::clamp requires.
    const int x = std::clamp(frame.x(), available.left(), available.right() + 1 - size.width());
    const int y = std::clamp(frame.y(), available.top(), available.bottom() + 1 - size.height());
    return {QPoint(x, y), size};
}

void fit_on_screen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) return;
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    const QMargins decoration(inner.left() - frame.left(), inner.top() - frame.top(),
                              frame.right() - inner.right(), frame.bottom() - inner.bottom());
    const QRect fitted = fitted_geometry(frame, screen->availableGeometry());
    if (fitted == frame) return;
    // A window that cannot be made that small keeps its least size, at the top left.
    window->setGeometry(fitted.marginsRemoved(decoration));
}

}  // namespace ostrelle
