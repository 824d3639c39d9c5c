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
    // Markers from XMP DigitalSourceType, the camera EXIF names, and software texts that
    // name a generator.
    std::vector<Signal> signals;
    // The EXIF thumbnail (IFD1) when it is a JPEG, and the camera maker EXIF names.
    std::string thumbnail;
    std::string camera_make;
};

struct ContainerIndex;

// Never throws: a file exiv2 cannot read (or one that trips it) gives empty metadata. A
// JPEG's Exif and XMP segments are taken from the index and handed to exiv2's parsers;
// other formats are opened by exiv2 (HEIF by libheif) from the same buffer.
Metadata read_metadata(const ContainerIndex& index);
Metadata read_metadata(std::string_view file);

}  // namespace quellix::server
