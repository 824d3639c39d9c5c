#include "dialogs/dialog_parts.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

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

QLabel* make_label(const QString& text, int pixel_size, bool bold, const char* color) {
    auto* label = new QLabel(text);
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
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(padding);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, alignment);
    layout->addLayout(cell, stretch);
}

QPushButton* make_close_button(QDialog* dialog) {
    auto* close_btn = new QPushButton(QStringLiteral("Close"));
    close_btn->setObjectName(QStringLiteral("close_btn"));
    close_btn->setFixedWidth(150);
    close_btn->setDefault(true);
    QObject::connect(close_btn, &QPushButton::clicked, dialog, &QDialog::close);
    return close_btn;
}

}  // namespace quellix::dialogs
