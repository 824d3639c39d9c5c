/*
 * Builds the About window as one column from top to bottom, opens it without blocking, and handles
 * the click on its website button. The rows go through add_padded, so the order of those calls is
 * the order on screen. The website button hands an https address to _open_website, which falls
 * back to a message box when open_url returns false.
 */
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/image_loader.h"
#include "app/logo_image.h"
#include "app/quellix_app.h"
#include "common/build_config.h"
#include "common/palette.h"
#include "dialogs/about_text.h"
#include "dialogs/dialog_parts.h"

void QuellixApp::show_about() {
    using namespace quellix::dialogs;
    namespace palette = quellix::palette;

    // The dialog deletes itself on closing, so this pointer is good only while the window is open.
    // It is not stored anywhere, and each call builds a new window.
    QDialog* dialog = make_info_dialog(this, QStringLiteral("About Quellix"), 550, 600);
    dialog->setObjectName(QStringLiteral("about_dialog"));
    auto* layout = new QVBoxLayout(dialog);
    // With no margins or spacing here, the gap between two rows is the lower padding of one plus
    // the upper padding of the next: the logo's 10 and the title's 10 leave 20 pixels.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // A missing or unreadable icon.png just means no logo.
    const quellix::ImageLoadResult logo =
        quellix::load_logo(QStringLiteral("icon.png"), QSize(100, 100), devicePixelRatioF());
    if (logo.ok()) {
        // Made without a parent: once add_padded has put it into the dialog's layout, the dialog
        // owns it and destroys it. The other rows rely on the same.
        auto* logo_label = new QLabel;
        logo_label->setObjectName(QStringLiteral("about_logo"));
        logo_label->setPixmap(QPixmap::fromImage(logo.image));
        add_padded(layout, logo_label, QMargins(0, 30, 0, 10));
    }

    QLabel* title = make_label(QStringLiteral("Quellix"), 28, true);
    title->setObjectName(QStringLiteral("about_title"));
    add_padded(layout, title, QMargins(0, 10, 0, 5));

    add_padded(layout, make_label(QStringLiteral("Version 1.0"), 12, false, palette::gray),
               QMargins());
    add_padded(layout, make_label(QStringLiteral("Advanced AI Deepfake Detection"), 14),
               QMargins(0, 5, 0, 5));

    auto* separator = new QFrame;
    separator->setObjectName(QStringLiteral("about_separator"));
    separator->setFixedHeight(2);
    separator->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                                 .arg(QLatin1String(palette::gray30)));
    // The empty alignment stretches the line across its cell: 550 less 50 on either side leaves
    // 450. Centred, it would shrink to the size hint of an empty frame, which has no useful width.
    add_padded(layout, separator, QMargins(50, 20, 50, 20), Qt::Alignment());

    add_padded(layout, make_label(QStringLiteral("Powered by"), 12, false, palette::gray),
               QMargins());
    add_padded(layout,
               make_label(QString::fromUtf8(quellix::about::maker_name), 24, true, palette::green),
               QMargins(0, 5, 0, 5));

    // The frame is transparent: it only gives the paragraph its room.
    auto* description_frame = new QFrame;
    description_frame->setObjectName(QStringLiteral("about_description_frame"));
    auto* description_layout = new QVBoxLayout(description_frame);
    description_layout->setContentsMargins(0, 0, 0, 0);
    description_layout->setSpacing(0);
    // At the opening width the frame gets 550 less 40 on either side, 470, but the label stops at
    // 400, so the paragraph wraps there at the latest and stays centred in the frame.
    QLabel* description = style_label(
        new WrappedLabel(QString::fromUtf8(quellix::about::maker_description), 400), 12);
    description->setObjectName(QStringLiteral("about_description"));
    description->setAlignment(Qt::AlignCenter);
    add_padded(description_layout, description, QMargins(0, 10, 0, 10));
    add_padded(layout, description_frame, QMargins(40, 20, 40, 20), Qt::Alignment());

    const QString host = QString::fromUtf8(quellix::config::maker_host);
    auto* website_btn = new QPushButton(QStringLiteral("🌐 Visit ") + host);
    website_btn->setObjectName(QStringLiteral("website_btn"));
    website_btn->setAccessibleName(QStringLiteral("Visit ") + host);  // read without the globe
    website_btn->setFixedWidth(200);
    style_button(website_btn, palette::green, palette::green_hover);
    // The host is captured by value because the click arrives after show_about has returned and
    // its locals are gone.
    connect(website_btn, &QPushButton::clicked, this,
            [this, host] { _open_website(QStringLiteral("https://") + host); });
    add_padded(layout, website_btn, QMargins(0, 10, 0, 10));

    QLabel* notice = make_label(QString::fromUtf8(quellix::about::rights_notice), 10, false,
                                palette::gray);
    notice->setObjectName(QStringLiteral("about_rights"));
    add_padded(layout, notice, QMargins(0, 20, 0, 10));

    add_padded(layout, make_close_button(dialog), QMargins(0, 10, 0, 10));
    // Everything stacks from the top; spare height stays below.
    layout->addStretch(1);

    dialog->show();
}

void QuellixApp::_open_website(const QString& url) {
    if (open_url(QUrl(url))) return;
    // No browser could take it: the address is shown so that it can be copied by hand.
    QWidget* owner = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : this;
    // The box belongs to the active modal window, usually the About dialog itself, so that it
    // opens above that window. The main window is the owner only when no modal one is open.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Error"),
                                QStringLiteral("No web browser could be opened for the website. "
                                               "Its address is:\n\n") + url,
                                QMessageBox::Ok, owner);
    box->setObjectName(QStringLiteral("website_failed_box"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The box is shown without waiting for an answer, so no code is left here to delete it; it has
    // to do that itself.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}
