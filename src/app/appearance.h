#pragma once

#include <QString>

class QApplication;

namespace quellix {

// The dark appearance's own colours, for widgets that the palette does not reach.
namespace theme {
inline constexpr const char* window = "#242424";      // window and main area
inline constexpr const char* bar = "#1d1e1e";         // header and footer bars
inline constexpr const char* panel = "#2b2b2b";       // the image and results panels
inline constexpr const char* text = "#dce4ee";        // default text
inline constexpr const char* accent = "#1f6aa5";      // default button fill, highlight
inline constexpr const char* accent_hover = "#144870";
inline constexpr const char* disabled_text = "#8a8f94";
inline constexpr const char* link = "#3b8ed0";        // links in the window's texts
}  // namespace theme

// Puts the toolkit into the dark appearance with the blue accent, before any window exists.
void apply_dark_appearance(QApplication& app);

// The main window's style sheet: every rule is scoped by object name, so widgets of the
// report and the dialogs keep the palette unless they ask for more.
QString window_style_sheet();

}  // namespace quellix
