#pragma once

// Provenance markers in an image file's bytes, and the score they add up to. Everything
// here reads only the buffer it is given: chunk and segment lengths are checked against
// it before use, so hostile files cannot walk outside it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quellix::server {

// What a marker says about the image, strongest first.
enum class Evidence {
    generated,      // declared fully generated
    generator_trace,
    composite,      // declared composite with generated parts
    enhanced,       // declared algorithmically enhanced
    capture,        // declared camera capture
    informational,  // a marker that declares none of the above
};

struct Signal {
    std::string found_in;  // where in the file
    std::string says;      // what it states
    Evidence evidence = Evidence::informational;
    bool c2pa = false;     // from a C2PA manifest store, whose signature is not checked
};

// The meaning of one IPTC digital source type term or URI (the last path segment counts).
Evidence evidence_for_source_type(std::string_view type_or_uri);

// The image generator a free text names (a Software tag, a creator tool), if any.
std::optional<std::string> generator_named_in(std::string_view text);

// A C2PA manifest store (a JUMBF superbox labelled "c2pa"): whether the bytes are one, and
// the digitalSourceType values inside it.
struct ManifestStore {
    bool is_c2pa = false;
    std::vector<std::string> source_types;
};
ManifestStore inspect_jumbf(std::string_view box);

// Markers found by walking the file's container: C2PA stores in JPEG APP11 segments, the
// PNG caBX chunk and the WebP C2PA chunk; PNG text chunks left by generators; a PNG
// Software text naming a generator. XMP and EXIF are read through exiv2 elsewhere.
std::vector<Signal> scan_container(std::string_view file);

// The signals that an XMP DigitalSourceType value and a producing-software text give.
Signal source_type_signal(std::string_view value, std::string found_in);
std::optional<Signal> software_signal(std::string_view value, std::string found_in);

// The deepfake answer: is_deepfake, conclusive (false when no marker declares anything),
// raw_score, confidence, threshold, method, note, signals.
nlohmann::json provenance_verdict(const std::vector<Signal>& signals);

}  // namespace quellix::server
