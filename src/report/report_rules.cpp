#include "report/report_rules.h"

#include "common/format.h"
#include "common/palette.h"

namespace quellix::report {

namespace {

const Payload& empty_object() {
    static const Payload value = Payload::object();
    return value;
}

// Lookup with default by reference: the payload can be large or deeply nested, and the
// rules only ever read it, so no member is copied.
const Payload& member_or(const Payload& object, std::string_view key, const Payload& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() ? *it : fallback;
}

bool has_member(const Payload& object, std::string_view key) {
    return object.is_object() && object.find(key) != object.end();
}

// The `data` of a successful record, an empty object when absent; null for a missing or
// failed record.
const Payload* success_data(const std::optional<EndpointResult>& record) {
    if (!record || !record->success) return nullptr;
    return record->data ? &*record->data : &empty_object();
}

bool visible(const Payload& value, const std::string& text) {
    if (!is_truthy(value)) return false;
    if (value.is_string() && value.get_ref<const std::string&>() == "N/A N/A") return false;
    return text.find("None") == std::string::npos;
}

void add_row_if_visible(std::vector<MetadataRow>& rows, const char* caption, const Payload& value) {
    std::string text = text_form(value);
    if (visible(value, text)) rows.push_back({caption, cut_code_points(text, value_cut)});
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

Band band_for_score(double raw_score) {
    if (raw_score < 0.3) return Band::authentic;
    if (raw_score < 0.5) return Band::likely_authentic;
    if (raw_score < 0.7) return Band::suspicious;
    return Band::deepfake;  // also NaN, which is below no edge
}

BandStyle band_style(Band band) {
    switch (band) {
    case Band::authentic: return {palette::green, "✅", "AUTHENTIC"};
    case Band::likely_authentic: return {palette::amber, "⚠️", "LIKELY AUTHENTIC"};
    case Band::suspicious: return {palette::orange, "⚠️", "SUSPICIOUS"};
    case Band::deepfake: break;
    }
    return {palette::red, "❌", "DEEPFAKE DETECTED"};
}

Verdict verdict_for(const std::optional<EndpointResult>& deepfake_result) {
    Verdict verdict;
    const Payload* data = success_data(deepfake_result);
    if (!data) return verdict;
    static const Payload zero = 0;
    static const Payload default_threshold = 0.5;
    const Payload& raw_score = member_or(*data, "raw_score", zero);
    // Booleans are not numbers to nlohmann::json, which is what we want here.
    if (!data->is_object() || !raw_score.is_number()) {
        verdict.kind = Verdict::Kind::unexpected;
        return verdict;
    }
    const double score = raw_score.get<double>();
    const Payload& confidence = member_or(*data, "confidence", zero);
    verdict.kind = Verdict::Kind::banded;
    verdict.band = band_for_score(score);
    verdict.confidence =
        confidence.is_number() ? fixed_decimals(confidence.get<double>() * 100, 1) + "%" : "N/A";
    verdict.score = fixed_decimals(score, 3);
    // Cut like the metadata values: a threshold is a number in practice, and laying out a
    // text of megabytes would stall the window.
    verdict.threshold = cut_code_points(text_form(member_or(*data, "threshold", default_threshold)), value_cut);
    return verdict;
}

const Payload* metadata_object(const Payload& data) {
    if (!data.is_object()) return nullptr;
    auto it = data.find("exif_data");
    const Payload& exif = it != data.end() ? *it : data;
    return exif.is_object() ? &exif : nullptr;
}

std::size_t truthy_member_count(const Payload& exif) {
    std::size_t count = 0;
    if (!exif.is_object()) return count;
    for (const auto& member : exif) {
        if (is_truthy(member)) ++count;
    }
    return count;
}

bool row_visible(const Payload& value) { return visible(value, text_form(value)); }

std::string cut_code_points(std::string_view text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool continuation = (byte & 0xC0) == 0x80;
        if (!continuation && seen++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::vector<MetadataRow> key_rows(const Payload& exif) {
    static const Payload na = "N/A";
    std::vector<MetadataRow> rows;

    add_row_if_visible(rows, "📷 Camera",
                       Payload(text_form(member_or(exif, "Make", na)) + " " +
                               text_form(member_or(exif, "Model", na))));

    const Payload& date = has_member(exif, "DateTimeOriginal") ? member_or(exif, "DateTimeOriginal", na)
                                                               : member_or(exif, "DateTime", na);
    add_row_if_visible(rows, "📅 Date", date);

    add_row_if_visible(rows, "🖼️ Dimensions",
                       Payload(text_form(member_or(exif, "ImageWidth", na)) + " x " +
                               text_form(member_or(exif, "ImageHeight", na))));

    add_row_if_visible(rows, "💾 Software", member_or(exif, "Software", na));
    return rows;
}

MetadataSummary metadata_for(const std::optional<EndpointResult>& exif_result) {
    MetadataSummary summary;
    const Payload* data = success_data(exif_result);
    if (!data) return summary;
    const Payload* exif = metadata_object(*data);
    if (!exif) {
        summary.kind = MetadataSummary::Kind::title_only;
        return summary;
    }
    summary.kind = MetadataSummary::Kind::summary;
    summary.count = truthy_member_count(*exif);
    summary.rows = key_rows(*exif);
    return summary;
}

std::vector<std::string> risk_factors(const AnalysisResult& result) {
    static const Payload none;
    static const Payload no = false;
    static const Payload zero = 0;
    static const Payload empty_text = "";
    std::vector<std::string> factors;

    if (const Payload* data = success_data(result.deepfake_analysis)) {
        const Payload& raw_score = member_or(*data, "raw_score", zero);
        if (is_truthy(member_or(*data, "is_deepfake", no)) ||
            (raw_score.is_number() && raw_score.get<double>() > 0.7)) {
            factors.emplace_back(factor_deepfake);
        }
    }

    if (const Payload* data = success_data(result.exif_analysis)) {
        if (const Payload* exif = metadata_object(*data)) {
            if (!is_truthy(member_or(*exif, "Make", none)) && !is_truthy(member_or(*exif, "Model", none))) {
                factors.emplace_back(factor_no_camera);
            }
            if (!is_truthy(member_or(*exif, "DateTimeOriginal", none)) &&
                !is_truthy(member_or(*exif, "DateTime", none))) {
                factors.emplace_back(factor_no_date);
            }
            const std::string software = ascii_lower(text_form(member_or(*exif, "Software", empty_text)));
            for (const char* mark : {"photoshop", "gimp", "edited"}) {
                if (software.find(mark) != std::string::npos) {
                    factors.emplace_back(factor_editing);
                    break;
                }
            }
        }
    }
    return factors;
}

}  // namespace quellix::report
