#pragma once

// EXIF and XMP read through exiv2, turned into JSON and provenance signals.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provenance.h"

namespace quellix::server {

struct Metadata {
    // Every EXIF tag under its short name, typed as JSON: texts without trailing NULs,
    // integers as integers, rationals as numbers; maker notes, thumbnails, offsets and
    // other binary blobs left out.
    nlohmann::json exif = nlohmann::json::object();
    // Markers from XMP DigitalSourceType and from software texts that name a generator.
    std::vector<Signal> signals;
};

// Never throws: a file exiv2 cannot read (or one that trips it) gives empty metadata.
Metadata read_metadata(std::string_view file);

}  // namespace quellix::server
