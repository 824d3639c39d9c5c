#pragma once

#include <QLabel>

// A one-line label that, when its text is wider than the label, shows it elided in the
// middle ("a_very_lo…name.jpg") so both ends stay readable. text() stays the full text,
// and the label never asks for more width than its text's start.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // What is drawn at the current width.
    QString shown_text() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
