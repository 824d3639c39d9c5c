#pragma once

// The report's rules as plain functions over the service's answers, apart from the widgets
// that show them (report_view.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/payload.h"
#include "service/quellix_api.h"

namespace quellix::report {

// ---- verdict

enum class Band { authentic, likely_authentic, suspicious, deepfake };

struct BandStyle {
    const char* colour;
    const char* glyph;
    const char* text;
};

// Strict edges: 0.3 is already likely authentic, 0.5 suspicious, 0.7 a deepfake.
Band band_for_score(double raw_score);
BandStyle band_style(Band band);

struct Verdict {
    enum class Kind {
        failed,      // no record, or the call did not succeed
        unexpected,  // a success that cannot be banded (payload not an object, score not a number)
        banded,
    };
    Kind kind = Kind::failed;
    Band band = Band::authentic;
    std::string confidence;  // "50.0%", or "N/A" when confidence is not a number
    std::string score;       // three decimals
    std::string threshold;   // text form of what was sent, cut at value_cut code points
};

Verdict verdict_for(const std::optional<EndpointResult>& deepfake_result);

// ---- metadata

// The metadata object of a metadata payload: the member `exif_data` when present, the
// payload itself otherwise; null when either is not a JSON object. Points into `data`.
const Payload* metadata_object(const Payload& data);

// Members of `exif` whose values are truthy.
std::size_t truthy_member_count(const Payload& exif);

// A key row is shown when its value is truthy, is not exactly "N/A N/A", and its text form
// does not contain "None".
bool row_visible(const Payload& value);

// The first `limit` code points of UTF-8 text; never splits a multi-byte sequence.
std::string cut_code_points(std::string_view text, std::size_t limit);

inline constexpr std::size_t value_cut = 40;

struct MetadataRow {
    std::string caption;
    std::string value;  // text form, already cut
};

// The visible key rows (camera, date, dimensions, software), in that order.
std::vector<MetadataRow> key_rows(const Payload& exif);

struct MetadataSummary {
    enum class Kind {
        failed,      // no record, or the call did not succeed
        title_only,  // a success whose payload (or its exif_data) is not a JSON object
        summary,
    };
    Kind kind = Kind::failed;
    std::size_t count = 0;
    std::vector<MetadataRow> rows;
};

MetadataSummary metadata_for(const std::optional<EndpointResult>& exif_result);

// ---- risk assessment

inline constexpr const char* factor_deepfake = "⚠️ High deepfake probability detected";
inline constexpr const char* factor_no_camera = "⚠️ No camera information in metadata";
inline constexpr const char* factor_no_date = "⚠️ No creation date in metadata";
inline constexpr const char* factor_editing = "ℹ️ Image editing software detected";

// The factors that fire, in their fixed order: deepfake, camera, date, software.
std::vector<std::string> risk_factors(const AnalysisResult& result);

}  // namespace quellix::report
