/*
 * Cuts text to the width at hand whenever it is asked for and leaves the stored text whole.
 * Painting, hovering and elided() all go through shown_text(), which measures against text_rect(),
 * so what is drawn and what counts as cut agree. No cut text is cached, so a new width or font
 * needs no refresh step.
 */
#include "app/elided_label.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

namespace ostrelle {

QString elide_lines(const QString& text, const QFontMetrics& metrics, Qt::TextElideMode mode,
                    int width) {
    QStringList lines = text.split(QLatin1Char('\n'));
    // Each line is cut by itself, so a long one costs its neighbours nothing; a negative width, as
    // in a label narrower than its margins, counts as 0.
    for (QString& line : lines) line = metrics.elidedText(line, mode, std::max(width, 0));
    return lines.join(QLatin1Char('\n'));
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, int minimum_chars, QWidget* parent)
    : QLabel(parent), mode_(mode), minimum_chars_(minimum_chars) {}

QRect ElidedLabel::text_rect() const {
    const int m = margin();
    QRect rect = contentsRect().adjusted(m, m, -m, -m);
    // QLabel's own indent: half an "x" inside a frame when none is set.
    int indent = this->indent();
    // With an "x" 8 pixels wide and a margin of 1 this gives 8 / 2 - 1 = 3 pixels.
    if (indent < 0 && frameWidth() > 0)
        indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - m;
    if (indent > 0) rect.setLeft(rect.left() + indent);
    return rect;
}

QString ElidedLabel::shown_text() const {
    return elide_lines(text(), fontMetrics(), mode_, text_rect().width());
}

QString ElidedLabel::hover_text() const { return elided() ? text() : toolTip(); }

QSize ElidedLabel::minimumSizeHint() const {
    const QSize whole = QLabel::sizeHint();
    const QMargins frame = contentsMargins();
    // With 10 characters, a "0" of 7 pixels and no margins this is 70: a text 300 wide then needs
    // only 70, one 40 wide needs 40. The height stays that of the whole text, as lines are cut in
    // width and never dropped.
    const int least = minimum_chars_ * fontMetrics().horizontalAdvance(QLatin1Char('0')) +
                      frame.left() + frame.right() + 2 * margin();
    return {std::min(whole.width(), least), whole.height()};
}

bool ElidedLabel::event(QEvent* event) {
    // Tooltips are answered here in full, since QLabel would show only toolTip() and not the text
    // that was cut.
    if (event->type() == QEvent::ToolTip) {
        const QString hover = hover_text();
        if (hover.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), hover, this);
        }
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    // As QLabel paints plain text, but with the lines cut to the width.
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, text_rect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

QString ElidedProgressBar::text() const {
    // The style leaves a few pixels at each end of the bar's text.
    constexpr int kTextInset = 4;
    // simplified() turns line breaks and runs of spaces into single spaces, which keeps the text
    // on one line.
    const QString whole = QProgressBar::text().simplified();
    return fontMetrics().elidedText(whole, Qt::ElideRight, contentsRect().width() - 2 * kTextInset);
}

}  // namespace ostrelle
