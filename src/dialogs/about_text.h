/*
 * Holds the fixed wording of the About dialog as constants, which the dialog decodes with
 * fromUtf8, so the literals must be compiled to UTF-8.
 */
#pragma once

// The maker's words in the About dialog.
namespace quellix::about {

inline constexpr const char* maker_name = "Morvane AI";

inline constexpr const char* maker_description =
    "Morvane AI builds tools that help people tell genuine images from manipulated ones. "
    "Its detection and verification products put forensic image analysis in the hands of "
    "newsrooms, businesses and everyday users.";

inline constexpr const char* rights_notice = "\u00A9 2026 Morvane AI. All rights reserved.";

}  // namespace quellix::about
