#pragma once

class QAbstractButton;
class QWidget;

namespace ostrelle {

// Enter and Return press whichever push button below `root` has the focus,
// as Space does; outside a dialog Qt leaves them to the window. Covers the
// buttons that exist when it is called.
void enter_presses_buttons(QWidget* root);

// Escape and Ctrl+W close `window`. Escape reaches the window only when the
// widget with the focus has no use for it (a large view going back first).
void close_with_keys(QWidget* window);

// A held button repeats, after a short wait and faster the longer it is held.
void repeat_when_held(QAbstractButton* button);

// The wait before the next repeat of a held button.
int next_repeat_interval(int interval_ms);

}  // namespace ostrelle
