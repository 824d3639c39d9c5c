#pragma once

#include <QScrollArea>

class QVBoxLayout;

// A vertically scrolling container whose widgets stack top to bottom.
class ScrollFrame : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollFrame(QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    QVBoxLayout* content_layout() const { return layout_; }

    // Destroys every widget (and layout item) inside, at once rather than deferred, so
    // nothing of the old contents can be found or drawn afterwards.
    void clear();

private:
    QWidget* content_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};
