#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QString>

namespace ostrelle {

// A label whose lines give way to a narrow window: each line that does not
// fit is cut with "…" (in its middle for a path, so both ends stay), and the
// whole text is a hover away. text() stays the whole text; the label asks the
// layout for room for all of it but needs only `minimum_chars` characters, so
// a long text never makes the window wider than the screen.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    ElidedLabel(Qt::TextElideMode mode, int minimum_chars, QWidget* parent = nullptr);

    // The lines as they are drawn at the label's present width.
    QString shown_text() const;
    bool elided() const { return shown_text() != text(); }
    // What hovering shows: the whole text when it is cut, else the label's own tooltip.
    QString hover_text() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect text_rect() const;

    Qt::TextElideMode mode_;
    int minimum_chars_;
};

// A progress bar whose text stays on one line, cut at its end when the bar
// is too narrow for it rather than wrapped or clipped.
class ElidedProgressBar : public QProgressBar {
    Q_OBJECT

public:
    using QProgressBar::QProgressBar;
    QString text() const override;
};

// Each line of `text` cut to `width` pixels of `metrics` with "…" in the given place.
QString elide_lines(const QString& text, const QFontMetrics& metrics, Qt::TextElideMode mode,
                    int width);

}  // namespace ostrelle
