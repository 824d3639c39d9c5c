/*
 * Builds a frameless scroll area around one content widget, whose zero-margin vertical layout
 * stacks whatever callers add.
 */
#include "app/scroll_frame.h"

#include <QLayoutItem>
#include <QVBoxLayout>

ScrollFrame::ScrollFrame(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("scroll_content"));
    layout_ = new QVBoxLayout(content_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setWidget(content_);
}

void ScrollFrame::clear() {
    // takeAt(0) returns null once the layout is empty, ending the loop; a layout item doesn't own
    // its widget.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item->layout();
        delete item;
    }
}
