/*
 * Makes the windows, labels, rows and buttons that the Help and About dialogs are put together
 * from. A caller takes a window from make_info_dialog, gives it a column layout and passes its
 * rows to add_padded. make_label goes through style_label and make_close_button through
 * style_button, so a change to either styling function reaches both dialogs.
 */
#include "dialogs/dialog_parts.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/appearance.h"

namespace quellix::dialogs {

QDialog* make_info_dialog(QWidget* owner, const QString& title, int width, int height) {
    auto* dialog = new QDialog(owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Application-wide, not only over the owner: the dialog takes all input until closed.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(title);
    dialog->resize(width, height);
    return dialog;
}

WrappedLabel::WrappedLabel(const QString& text, int wrap_width) : QLabel(text) {
    setWordWrap(true);
    setMaximumWidth(wrap_width);
}

// Asked about a cell 470 wide with a maximum of 400, it answers for 400, where the text may need
// more lines.
int WrappedLabel::heightForWidth(int width) const {
    return QLabel::heightForWidth(qMin(width, maximumWidth()));
}

QLabel* make_label(const QString& text, int pixel_size, bool bold, const char* color) {
    return style_label(new QLabel(text), pixel_size, bold, color);
}

QLabel* style_label(QLabel* label, int pixel_size, bool bold, const char* color) {
    // Left to itself, QLabel guesses whether a text is rich text; fixed as plain, tags would be
    // shown as typed and spaces and line breaks are kept.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    label->setFont(font);
    if (color) label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(color)));
    return label;
}

void add_padded(QBoxLayout* layout, QWidget* widget, QMargins padding, Qt::Alignment alignment,
                int stretch) {
    // The padding becomes the margins of a small layout around this one widget, so rows can differ
    // in their gaps. The outer layout takes ownership of it.
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(padding);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, alignment);
    layout->addLayout(cell, stretch);
}

void style_button(QPushButton* button, const char* fill, const char* hover) {
    button->setFixedHeight(28);
    // Removing the border also removes the usual frame, so the focus rule draws one to show
    // keyboard users where they are.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %3; border: none;"
                       " border-radius: 6px; padding: 0px 8px; }"
                       " QPushButton:hover { background-color: %2; }"
                       " QPushButton:focus { border: 1px solid %3; }")
            .arg(QLatin1String(fill), QLatin1String(hover), QLatin1String(quellix::theme::text)));
}

QPushButton* make_close_button(QDialog* dialog) {
    auto* close_btn = new QPushButton(QStringLiteral("Close"));
    close_btn->setObjectName(QStringLiteral("close_btn"));
    close_btn->setFixedWidth(150);
    style_button(close_btn, quellix::theme::accent, quellix::theme::accent_hover);
    close_btn->setDefault(true);
    QObject::connect(close_btn, &QPushButton::clicked, dialog, &QDialog::close);
    return close_btn;
}

}  // namespace quellix::dialogs
