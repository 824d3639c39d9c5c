/*
 * Cuts the text to the current contents width at each paint and leaves the drawing to QLabel when
 * nothing was cut, so a resize needs no stored state.
 */
#include "app/elided_label.h"

#include <QPainter>
#include <QStyle>

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    // Any width will do: what does not fit is elided.
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    const QString shown = shown_text();
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // Drawn directly, since setText() would replace the full text.
    style()->drawItemText(&painter, contentsRect(),
                          QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}
