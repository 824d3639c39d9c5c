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

inline constexpr const char* deepfake_failed_text = "❌ Deepfake analysis failed";

enum class Band { authentic, likely_authentic, suspicious, deepfake };

// The banner's look: its fill, and the glyph and text it reads ("✅" and "AUTHENTIC").
struct BandStyle {
    const char* colour;
    const char* glyph;
    const char* text;
};

// Strict edges: 0.3 is already likely authentic, 0.5 suspicious, 0.7 a deepfake.
Band band_for_score(double raw_score);
BandStyle band_style(Band band);
BandStyle inconclusive_style();

// The glyph, one space and the text: what the banner reads.
std::string banner_text(const BandStyle& style);

// Why the verdict reads as it does: the service's `signals` that state something.
struct EvidenceList {
    // "• {says} ({found_in})", each at most evidence_item_cut code points; a cut one ends
    // in "…".
    std::vector<std::string> items;
    std::string more;                // "… and N more" when items were left out, else empty
    std::string note;                // the payload's `note`, cut likewise at evidence_note_cut; may be empty
    bool empty() const { return items.empty() && note.empty(); }
};

// Room for a signal that names an untrusted certificate and says where it was found.
inline constexpr std::size_t evidence_item_cut = 320;
inline constexpr std::size_t evidence_note_cut = 400;
inline constexpr std::size_t evidence_max_items = 10;

// The evidence list of a deepfake payload; empty unless `signals` is a non-empty array.
// Only its elements that are objects with a non-empty text `says` are listed; the note
// comes with any non-empty `signals` array, and always when `conclusive` is false.
// Anything else in the payload is skipped.
EvidenceList evidence_list(const Payload& data);

struct Verdict {
    enum class Kind {
        failed,        // no record, or the call did not succeed
        unexpected,    // a success that cannot be banded (payload not an object, score not a number)
        inconclusive,  // the service said `conclusive` is false: no evidence either way
        banded,
    };
    Kind kind = Kind::failed;
    Band band = Band::authentic;  // the score's band, also kept when inconclusive
    std::string confidence;       // "50.0%", or "N/A" when confidence is not a number
    std::string score;            // three decimals
    std::string threshold;        // text form of what was sent, cut at value_cut code points
    EvidenceList evidence;        // filled for banded and inconclusive verdicts
};

Verdict verdict_for(const std::optional<EndpointResult>& deepfake_result);

// The banner of a verdict that shows one (banded or inconclusive); nothing otherwise.
std::optional<BandStyle> banner_style(const Verdict& verdict);

// The verdict as one lower-case word, for records and for anything that sorts or filters
// by verdict: the band, "inconclusive", or "unavailable" when the report shows no banner
// (the call failed, or its answer could not be banded).
enum class VerdictKind { authentic, likely_authentic, suspicious, deepfake, inconclusive, unavailable };

VerdictKind verdict_kind(const Verdict& verdict);
VerdictKind verdict_kind(const std::optional<EndpointResult>& deepfake_result);
// Unavailable also when a failure escaped both calls (the report is then the error block).
VerdictKind verdict_kind(const AnalysisResult& result);

// "authentic", "likely_authentic", "suspicious", "deepfake", "inconclusive", "unavailable".
const char* verdict_kind_name(VerdictKind kind);
std::optional<VerdictKind> verdict_kind_from_name(std::string_view name);

// ---- failures

// Why a call failed, for a tooltip: "HTTP {status}: " and the first line of the error text
// when an answer arrived, the error message otherwise; cut at failure_reason_cut code
// points. Empty for a success or an absent record.
std::string failure_reason(const std::optional<EndpointResult>& record);

inline constexpr std::size_t failure_reason_cut = 200;

// Why a call failed, in one plain sentence for whoever reads the report (the grey line
// under a failure line, quellix-scan's `error`): what the status or the client's message
// means, with the service's own reason when its answer gives one. `service_url` is named
// when nothing answered there; without it the sentence says "the service's address".
// Empty for a success or an absent record.
std::string failure_sentence(const std::optional<EndpointResult>& record, std::string_view service_url = {});

// The raw failure, for a tooltip, the report's Details and quellix-scan's `error_detail`:
// "HTTP {status}: " and the whole body when an answer arrived (body lines kept), the client's
// message otherwise; cut at failure_detail_cut code points. Empty for a success or an
// absent record.
std::string failure_detail(const std::optional<EndpointResult>& record);

inline constexpr std::size_t failure_detail_cut = 4000;
// The service's reason, as quoted inside a sentence.
inline constexpr std::size_t failure_sentence_reason_cut = 160;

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

inline constexpr const char* metadata_failed_text = "❌ Metadata extraction failed";

// ---- risk assessment

inline constexpr const char* factor_deepfake = "⚠️ High deepfake probability detected";
inline constexpr const char* factor_deepfake_not_performed = "⚠️ Deepfake analysis could not be performed";
inline constexpr const char* factor_no_evidence = "ℹ️ The deepfake analysis found no evidence either way";
inline constexpr const char* factor_metadata_not_checked = "⚠️ Metadata could not be checked";
inline constexpr const char* factor_no_camera = "⚠️ No camera information in metadata";
inline constexpr const char* factor_no_date = "⚠️ No creation date in metadata";
inline constexpr const char* factor_editing = "ℹ️ Image editing software detected";

inline constexpr const char* all_clear_text = "✅ No major risk factors detected\nImage appears authentic";
inline constexpr const char* recommendation_text = "\n💡 Recommendation: Manual verification advised";

// The factors that fire, in their fixed order: the high-probability rule; then "could not
// be performed" when the verdict shows no banner, or "no evidence" when it is inconclusive;
// then "could not be checked" when the metadata shows no summary, or else the camera, date
// and software rules. An answer the report could not show always adds a factor.
std::vector<std::string> risk_factors(const AnalysisResult& result);

// A risk factor as records carry it: the leading emoji (with its U+FE0F, if any) apart
// from the words, so a reader can match the words. A factor that starts with a letter
// has no emoji.
struct RiskFactor {
    std::string emoji;
    std::string text;
    bool operator==(const RiskFactor&) const = default;
};

RiskFactor split_factor(std::string_view factor);
std::vector<RiskFactor> split_factors(const std::vector<std::string>& factors);

// The all-clear line closes the risk card only when no factor fired, which the factors
// above make mean: both answers were shown and no rule found anything.
inline bool all_clear(const std::vector<std::string>& factors) { return factors.empty(); }

}  // namespace quellix::report
