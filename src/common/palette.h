#pragma once

// The colours several parts of the interface share.
namespace quellix::palette {
inline constexpr const char* green = "#2ecc71";
inline constexpr const char* green_hover = "#27ae60";
inline constexpr const char* amber = "#f39c12";
inline constexpr const char* orange = "#e67e22";
inline constexpr const char* slate = "#7f8c8d";    // the inconclusive banner
inline constexpr const char* red = "#e74c3c";
inline constexpr const char* well = "#1a1a1a";
inline constexpr const char* card = "#1e1e1e";
inline constexpr const char* gray = "#bebebe";     // X11 gray
inline constexpr const char* gray30 = "#4d4d4d";   // X11 gray30
inline constexpr const char* white = "#ffffff";
}  // namespace quellix::palette
