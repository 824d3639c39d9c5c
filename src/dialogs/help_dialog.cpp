/*
 * Builds the Help window: a heading, a scrolling panel with the instructions and a Close button,
 * opened without blocking. help_text() joins its table of lines into one string, and a single
 * plain-text label shows it inside the scroll area. The scroll area is the only row given a
 * stretch, so it takes the extra height when the window grows.
 */
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include "app/appearance.h"
#include "app/quellix_app.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/help_text.h"

namespace quellix {

QString help_text() {
    // Keycaps and the shield and warning signs carry an invisible U+FE0F, spelled out here.
    static const char* const lines[] = {
        "📖 How to Use Quellix",
        "",
        "1\uFE0F\u20E3 Upload Image",
        "   • Click \"Select Image\" button",
        "   • Choose an image file (JPG, PNG, BMP, GIF, WebP)",
        "   • Image preview will appear",
        "",
        "2\uFE0F\u20E3 Analyze",
        "   • Click \"Analyze Image\" button",
        "   • Wait for analysis to complete",
        "   • Results will display on the right panel",
        "",
        "3\uFE0F\u20E3 Interpret Results",
        "",
        "🔍 Deepfake Detection:",
        "   • GREEN = Authentic image",
        "   • ORANGE = Suspicious, needs review",
        "   • RED = Deepfake detected",
        "   • ⚪ GREY = Inconclusive: the service found no evidence either way",
        "   ",
        "   The confidence score shows how certain the AI is about its classification.",
        "",
        "📋 Metadata Analysis:",
        "   • Shows camera information, dates, and image properties",
        "   • Missing metadata can be a red flag",
        "   • Editing software detection",
        "",
        "\U0001F6E1\uFE0F Risk Assessment:",
        "   • Combines both analyses",
        "   • Identifies potential concerns",
        "   • Provides recommendations",
        "",
        "\u26A0\uFE0F Important Notes:",
        "   • No analysis is 100% accurate",
        "   • Use as a screening tool",
        "   • Manual verification recommended for critical decisions",
        "   • Keep images under 5MB for best performance",
        "",
        "🔒 Privacy:",
        "   • Images are analyzed securely",
        "   • No data is stored permanently",
        "   • Results are confidential",
    };
    // Breaks go only between neighbours, so 42 entries give 41 breaks and none at the end. An
    // empty entry puts two breaks in a row, which shows as a blank line.
    QStringList text;
    for (const char* line : lines) text << QString::fromUtf8(line);
    return text.join(QLatin1Char('\n'));
}

}  // namespace quellix

void QuellixApp::show_help() {
    using namespace quellix::dialogs;

    QDialog* dialog = make_info_dialog(this, QStringLiteral("Quellix - Help"), 600, 500);
    dialog->setObjectName(QStringLiteral("help_dialog"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QLabel* header = make_label(QStringLiteral("❓ Help & Instructions"), 22, true);
    header->setObjectName(QStringLiteral("help_header"));
    add_padded(layout, header, QMargins(0, 20, 0, 20));

    auto* scroll = new QScrollArea;
    // The style sheet below finds the scroll area and its content by their object names; renaming
    // either without changing its selector would lose its styling.
    scroll->setObjectName(QStringLiteral("help_scroll"));
    // Lets the content widget follow the width and height of the visible area instead of staying
    // at its own preferred size.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("help_content"));
    // The same rounded panel as the main window's results area.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea#help_scroll { background-color: %1; border: none;"
                       " border-radius: 6px; }"
                       " QWidget#help_content { background: transparent; }")
            .arg(QLatin1String(quellix::theme::panel)));
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(10, 10, 10, 10);
    content_layout->setSpacing(0);
    // Plain text keeps the leading spaces that indent the bullets. The label does not wrap, so a
    // line wider than the panel is reached by scrolling sideways.
    QLabel* text = make_label(quellix::help_text(), 13);
    text->setObjectName(QStringLiteral("help_text_label"));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    content_layout->addWidget(text);
    // Takes up the spare height when the panel is taller than the text, which keeps the text at
    // the top.
    content_layout->addStretch(1);
    // Comes after the content has its layout: Qt does not show a scroll area's widget whose layout
    // is added later. The scroll area owns the content from here on.
    scroll->setWidget(content);
    add_padded(layout, scroll, QMargins(20, 0, 20, 20), Qt::Alignment(), 1);

    // Added to the dialog's own layout, not to the scrolled content, so the button stays in view
    // wherever the text is scrolled.
    add_padded(layout, make_close_button(dialog), QMargins(0, 10, 0, 10));

    // show(), not exec(): the caller returns at once and queued calls (a report that
    // finishes meanwhile) keep running while the dialog holds the input.
    dialog->show();
}
