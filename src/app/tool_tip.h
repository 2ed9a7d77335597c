#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;

namespace ostrelle {

// A help text that fades in beside a widget while the pointer is over it and
// fades out when the pointer leaves; from the keyboard, Enter or Space on the
// widget shows it and Escape or leaving the widget hides it. It is an
// undecorated window that never takes focus or the pointer, hidden whenever
// its opacity is 0, and kept on the screen its widget is on.
class ToolTip : public QWidget {
    Q_OBJECT

public:
    static constexpr double FADE_INC = 0.07;
    static constexpr int FADE_MS = 20;

    // Runs a step after a delay in milliseconds; tests replace it to step by hand.
    using Scheduler = std::function<void(int delay_ms, std::function<void()> step)>;

    explicit ToolTip(QWidget* master);

    // Shows `text` beside `target` on pointer entry and fades it on leave.
    void bind(QWidget* target, const QString& text);

    // A pointer entry passes the entered widget and the text; timer steps pass neither.
    void fadein(double opacity, const QString& text = {}, QWidget* entered = nullptr);
    // A pointer leave passes left = true; timer steps do not.
    void fadeout(double opacity, bool left = false);

    void set_scheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

    QLabel* label() const { return label_; }
    bool fout() const { return fout_; }
    double opacity() const { return opacity_; }

    // Window position for a target and label size: left edge 2 pixels past the
    // target's right edge, vertically centred on it (the half truncated toward zero).
    static QPoint placement(const QRect& target_on_screen, const QSize& label_size);
    // The same, kept inside the screen's free area `available`: on the
    // target's left when the right has no room, moved up or down to fit.
    static QPoint placement(const QRect& target_on_screen, const QSize& label_size,
                            const QRect& available);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_opacity(double opacity);
    bool showing() const { return opacity_ > 0.0 && !fout_; }

    QLabel* label_ = nullptr;
    bool fout_ = false;
    double opacity_ = 0.0;
    QPointer<QWidget> target_;
    QString text_;
    Scheduler scheduler_;
};

}  // namespace ostrelle
