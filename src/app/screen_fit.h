#pragma once

#include <QRect>

class QWidget;

namespace ostrelle {

// Where a window whose frame is `frame` goes on a screen whose free area is
// `available`: no larger than that area, and moved into it as far as it must.
QRect fitted_geometry(const QRect& frame, const QRect& available);

// Brings a top-level window, frame and all, onto the free area of its screen
// (a size remembered from a larger screen, or one the window system restored).
void fit_on_screen(QWidget* window);

}  // namespace ostrelle
