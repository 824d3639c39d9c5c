/*
 * Gives the application one dark look in two layers: a palette and base font set on the whole
 * QApplication, and a style sheet string for the named frames, labels and buttons of a window.
 * Both draw on the shared theme and palette colours, with some shades written in place. The style
 * sheet matches by object name, so a widget renamed without its selector loses its rules.
 */
#include "app/appearance.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>

#include "common/palette.h"

namespace quellix {

// The style is set before the palette because changing the style can reset the application's
// palette.
void apply_dark_appearance(QApplication& app) {
    // Fusion draws every widget from the palette, so the same dark look holds on every
    // platform instead of the native light one.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    const QColor window(theme::window);
    const QColor text(theme::text);
    const QColor accent(theme::accent);
    const QColor disabled(theme::disabled_text);

    QPalette p;
    // setColor without a group sets the active, inactive and disabled colours together, so the
    // disabled overrides further down have to come after these.
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(QStringLiteral("#1d1e1e")));
    p.setColor(QPalette::AlternateBase, QColor(theme::panel));
    p.setColor(QPalette::ToolTipBase, QColor(theme::panel));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(QStringLiteral("#333333")));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(palette::red));
    // The bevel shades run from light to dark around the button colour #333333: Light and Midlight
    // above it, Mid, Dark and Shadow below.
    p.setColor(QPalette::Light, QColor(QStringLiteral("#474747")));
    p.setColor(QPalette::Midlight, QColor(QStringLiteral("#3a3a3a")));
    p.setColor(QPalette::Mid, QColor(QStringLiteral("#2a2a2a")));
    p.setColor(QPalette::Dark, QColor(QStringLiteral("#151515")));
    p.setColor(QPalette::Shadow, QColor(QStringLiteral("#000000")));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, QColor(palette::white));
    p.setColor(QPalette::Link, QColor(theme::link));
    p.setColor(QPalette::LinkVisited, QColor(QStringLiteral("#7aa7d6")));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(QStringLiteral("#3a4550")));
    app.setPalette(p);

    // Starting from the current font keeps its family; only the size changes.
    QFont font = app.font();
    font.setPixelSize(13);
    app.setFont(font);
}

// QString::arg with several strings fills the lowest-numbered markers in one pass: the first call
// takes nine, %1 (bar) to %9 (green), which leaves %10 and %11 for green_hover and disabled_text
// in the second. The order of the arguments therefore has to follow the marker numbers.
QString window_style_sheet() {
    const QString gray = QString::fromLatin1(palette::gray);
    // Where two rules match equally well the later one wins, so :pressed has to follow :hover, as
    // a button held down with the mouse matches both. The 2px borders of results_frame and
    // image_frame, transparent or in the background colour, reserve the width so that the focus or
    // drop border appears without shifting the contents. drop_target is a dynamic property: after
    // a change the widget must be polished again for the dashed border to show.
    return QStringLiteral(R"(
QFrame#header_frame, QFrame#footer_frame { background-color: %1; border: none; border-radius: 0px; }
QFrame#main_frame { background-color: %2; border: none; border-radius: 0px; }
QFrame#image_panel, QFrame#results_panel { background-color: %3; border: none; border-radius: 6px; }
QFrame#header_left, QFrame#header_title_group, QFrame#header_right, QFrame#footer_content
    { background: transparent; border: none; }
QFrame#image_frame { background-color: %4; border: 2px solid %4; border-radius: 6px; }
QFrame#image_frame[drop_target="true"] { border: 2px dashed %7; }
QWidget#scroll_content { background: transparent; border: none; }
QScrollArea#results_frame { background: transparent; border: 2px solid transparent; border-radius: 6px; }
QScrollArea#results_frame:focus { border-color: %6; }
QLabel#subtitle_label, QLabel#footer_label, QLabel#info_label, QLabel#image_label,
QLabel#idle_message, QLabel#analyzing_message { color: %5; }
QPushButton#history_btn, QPushButton#help_btn, QPushButton#about_btn {
    background: transparent; color: %6; border: 2px solid %7; border-radius: 6px;
    padding: 0px 4px; }
QPushButton#history_btn:hover, QPushButton#help_btn:hover, QPushButton#about_btn:hover { background-color: %8; }
QPushButton#history_btn:pressed, QPushButton#help_btn:pressed, QPushButton#about_btn:pressed { background-color: %7; }
QPushButton#select_btn {
    background-color: %7; color: %6; border: none; border-radius: 8px; }
QPushButton#select_btn:hover { background-color: %8; }
QPushButton#select_btn:pressed { background-color: #10385a; }
QPushButton#analyze_btn {
    background-color: %9; color: %6; border: none; border-radius: 8px; }
QPushButton#analyze_btn:hover { background-color: %10; }
QPushButton#analyze_btn:pressed { background-color: #1f8f4f; }
QPushButton#analyze_btn:disabled { background-color: #2d5c41; color: %11; }
QPushButton#cancel_btn {
    background-color: %5; color: %4; border: none; border-radius: 8px; }
QPushButton#cancel_btn:hover { background-color: #d4d4d4; }
QPushButton#cancel_btn:pressed { background-color: #a6a6a6; }
QPushButton#cancel_btn:focus { border: 2px solid %7; }
QPushButton#history_btn:focus, QPushButton#help_btn:focus, QPushButton#about_btn:focus, QPushButton#select_btn:focus,
QPushButton#analyze_btn:focus { border: 2px solid %6; }
)")
        .arg(QLatin1String(theme::bar), QLatin1String(theme::window), QLatin1String(theme::panel),
             QLatin1String(palette::well), gray, QLatin1String(theme::text),
             QLatin1String(theme::accent), QLatin1String(theme::accent_hover),
             QLatin1String(palette::green))
        .arg(QLatin1String(palette::green_hover), QLatin1String(theme::disabled_text));
}

}  // namespace quellix
