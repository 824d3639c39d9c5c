/*
 * Compares the text after a name's last dot with image_extensions, so "a.b.PNG" matches while
 * "a.jpg.txt" does not.
 */
#include "common/image_types.h"

namespace quellix {

bool has_image_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = file_name.substr(dot + 1);
    for (std::string_view known : image_extensions) {
        if (known.size() != ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            char c = ext[i];
            // Folds ASCII letters only, so the locale has no effect.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == known[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace quellix
