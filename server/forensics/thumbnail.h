#pragma once

// The EXIF thumbnail against the main image: a preview made before the image was changed
// shows other content. Compared at the thumbnail's size on luma only; the main image is
// taken from its DC coefficients (its 1/8 scale), so nothing is decoded twice.

#include <optional>
#include <string>
#include <string_view>

#include "jpeg_coefficients.h"

namespace quellix::server::forensics {

struct ThumbnailCheck {
    bool present = false;
    std::optional<bool> matches;  // nothing: present but not comparable (why says so)
    double difference = 0;
    std::string why;
};

// Every EXIF orientation is tried, so a preview only resized, rotated, mirrored, letterboxed
// or recompressed matches whatever the Orientation tag now says.
ThumbnailCheck check_thumbnail(std::string_view thumbnail_jpeg, const LumaCoefficients& main, int width,
                               int height);

}  // namespace quellix::server::forensics
