#pragma once

// Provenance markers in an image file's bytes, and the score they add up to. Everything
// here reads only the buffer it is given: chunk and segment lengths are checked against
// it before use, so hostile files cannot walk outside it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "c2pa.h"

namespace quellix::server {

struct ContainerIndex;

// What a marker says about the image, strongest first.
enum class Evidence {
    generated,      // declared fully generated
    generator_trace,
    composite,      // declared composite with generated parts
    enhanced,       // declared algorithmically enhanced
    capture,        // declared camera capture, by trusted, intact Content Credentials only
    tampered,       // Content Credentials whose hashes or signature no longer match
    informational,  // a marker that declares none of the above
};

// A row of the score table.
struct Score {
    double raw_score = 0;
    double confidence = 0;
};

struct Signal {
    Signal() = default;
    Signal(std::string where, std::string what, Evidence e = Evidence::informational,
           bool from_c2pa = false, std::optional<Score> row = std::nullopt,
           std::shared_ptr<const c2pa::Report> report = nullptr)
        : found_in(std::move(where)), says(std::move(what)), evidence(e), c2pa(from_c2pa),
          score(row), credentials(std::move(report)) {}

    std::string found_in;  // where in the file
    std::string says;      // what it states
    Evidence evidence = Evidence::informational;
    bool c2pa = false;     // from a C2PA manifest store
    // Validated Content Credentials set their own row; other markers score by evidence.
    std::optional<Score> score;
    // On the Content Credentials finding that leads: the validation it comes from.
    std::shared_ptr<const c2pa::Report> credentials;
};

// Trust for Content Credentials: the lists installed with the service plus each file of
// `extra_anchor_files` (PEM). Called once before serving; until then the installed lists
// are used. False, with a reason, when a file cannot be read or holds no certificate; on
// success `summary`, when given, says how many anchors came from where.
bool configure_content_credentials(const std::vector<std::string>& extra_anchor_files,
                                   std::string* error, std::string* summary = nullptr);
// Replaces the trust used from now on (tests).
void set_content_credentials_trust(c2pa::TrustSettings trust);

// The signals validated Content Credentials give, one per finding, in plain words.
std::vector<Signal> credential_signals(const c2pa::Report& report);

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

// Markers found by walking the file's container: the validated C2PA store (JPEG APP11
// segments, the PNG caBX chunk, the WebP C2PA chunk); PNG text chunks left by generators; a
// PNG Software text naming a generator. XMP and EXIF are read through exiv2 elsewhere.
std::vector<Signal> scan_container(const ContainerIndex& index);
std::vector<Signal> scan_container(std::string_view file);

// The signals that an XMP DigitalSourceType value and a producing-software text give. A
// capture value is shown but never weighed (anyone can write it); `unsigned_marker` adds
// words saying so.
Signal source_type_signal(std::string_view value, std::string found_in, bool unsigned_marker = true);
// The camera EXIF names: shown, never weighed.
Signal camera_signal(std::string_view make, std::string_view model, std::string found_in);
std::optional<Signal> software_signal(std::string_view value, std::string found_in);

// The deepfake answer: is_deepfake (only for evidence of generation), conclusive (false
// when no marker declares anything), raw_score, confidence, threshold, method, note,
// signals (each with "signed": true only for what a verified signature covers),
// content_credentials. The row of the strongest signal wins: highest confidence, then
// highest score.
nlohmann::json provenance_verdict(const std::vector<Signal>& found);

}  // namespace quellix::server
