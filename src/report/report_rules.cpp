/*
 * Turns the service's raw answers into the words, colours and lists a reader sees. An endpoint
 * record passes through success_data, which rejects missing or failed ones, and its payload is
 * then read through member_or with a default for each absent member. verdict_for builds the
 * verdict from which the banner, the verdict kind and part of the risk factors are derived, while
 * metadata_for and risk_factors both find the metadata through metadata_object. Failed records go
 * to the failure_ functions instead, which give a short reason, a plain sentence or a longer
 * detail. The functions keep no state beyond constant fallback values, so they can be called in
 * any order.
 */
#include "report/report_rules.h"

#include <utility>

#include "common/format.h"
#include "common/palette.h"

namespace quellix::report {

namespace {

// A static object, because member_or hands its fallback back by reference and a temporary would be
// gone by the time the caller reads it. Callers also use it as a value that is neither text,
// boolean nor array, so an absent member fails their type tests without a separate check.
const Payload& empty_object() {
    static const Payload value = Payload::object();
    return value;
}

// Lookup with default by reference: the payload can be large or deeply nested, and the
// rules only ever read it, so no member is copied.
const Payload& member_or(const Payload& object, std::string_view key, const Payload& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    // Only an absent key yields the fallback. A member that is present but null comes back as that
    // null, so callers still have to test the type.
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

// Decides on the full text, before any cut. "N/A N/A" is what key_rows composes when both the make
// and the model are absent; with one of them known, as in "Canon N/A", the row stays. The word
// "None" hides a row wherever it occurs in the text.
bool visible(const Payload& value, const std::string& text) {
    if (!is_truthy(value)) return false;
    if (value.is_string() && value.get_ref<const std::string&>() == "N/A N/A") return false;
    return text.find("None") == std::string::npos;
}

void add_row_if_visible(std::vector<MetadataRow>& rows, const char* caption, const Payload& value) {
    std::string text = text_form(value);
    if (visible(value, text)) rows.push_back({caption, cut_code_points(text, value_cut)});
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// At most `limit` code points; a cut text ends in "…", so the reader knows there is more
// (the Details hold it whole).
std::string cut_marked(const std::string& text, std::size_t limit) {
    std::string cut = cut_code_points(text, limit);
    // Equal sizes mean nothing was cut. The test for zero also keeps `limit - 1` below from
    // wrapping round to a huge number.
    if (cut.size() == text.size() || limit == 0) return cut;
    // Cut again one shorter to make room for the mark: "abcdefg" with a limit of 5 becomes
    // "abcd…", still five code points.
    return cut_code_points(text, limit - 1) + "…";
}

}  // namespace

// Each edge belongs to the band above it: 0.29 is authentic, 0.3 likely authentic, 0.5 suspicious
// and 0.7 deepfake.
Band band_for_score(double raw_score) {
    if (raw_score < 0.3) return Band::authentic;
    if (raw_score < 0.5) return Band::likely_authentic;
    if (raw_score < 0.7) return Band::suspicious;
    return Band::deepfake;  // also NaN, which is below no edge
}

BandStyle inconclusive_style() { return {palette::slate, "❔", "INCONCLUSIVE"}; }

std::string banner_text(const BandStyle& style) { return std::string(style.glyph) + " " + style.text; }

// An empty result means there is no verdict to put in a banner. The kind is looked at before the
// band, because verdict_for fills in a band for inconclusive verdicts too.
std::optional<BandStyle> banner_style(const Verdict& verdict) {
    switch (verdict.kind) {
    case Verdict::Kind::banded: return band_style(verdict.band);
    case Verdict::Kind::inconclusive: return inconclusive_style();
    case Verdict::Kind::failed:
    case Verdict::Kind::unexpected: break;
    }
    return std::nullopt;
}

// Builds the lines shown under a verdict from `signals`, keeping their order. Entries without
// usable text are passed over, and those beyond the maximum are only counted.
EvidenceList evidence_list(const Payload& data) {
    EvidenceList list;
    const Payload& signals = member_or(data, "signals", empty_object());
    const Payload& note = member_or(data, "note", empty_object());
    const Payload& conclusive = member_or(data, "conclusive", empty_object());
    // The note explains an inconclusive verdict best of all, so it is shown then even with
    // nothing listed; otherwise it belongs to an answer that sent signals.
    if (conclusive.is_boolean() && !conclusive.get<bool>() && note.is_string())
        list.note = cut_marked(note.get_ref<const std::string&>(), evidence_note_cut);
    // The note set just above survives this return, so an inconclusive answer can have a note and
    // no items.
    if (!signals.is_array() || signals.empty()) return list;
    std::size_t left_out = 0;
    for (const Payload& signal : signals) {
        const Payload& says = member_or(signal, "says", empty_object());
        // A signal that is not an object ends here too, since member_or then returns the fallback,
        // which is not a string. Skipped signals do not count as left out.
        if (!says.is_string() || says.get_ref<const std::string&>().empty()) continue;
        // Counting goes on after the list is full, so the closing line gives the true remainder:
        // if the maximum were 3, five usable signals and one without text would give three items
        // and "… and 2 more".
        if (list.items.size() == evidence_max_items) {
            ++left_out;
            continue;
        }
        std::string item = "• " + says.get<std::string>();
        const Payload& found_in = member_or(signal, "found_in", empty_object());
        if (found_in.is_string() && !found_in.get_ref<const std::string&>().empty()) {
            item += " (" + found_in.get<std::string>() + ")";
        }
        // The limit covers the whole line, bullet and place included, so a long `says` can push
        // the place out of it.
        list.items.push_back(cut_marked(item, evidence_item_cut));
    }
    if (left_out > 0) list.more = "… and " + std::to_string(left_out) + " more";
    // Reached for any non-empty `signals` array, even one in which no entry had usable text.
    if (note.is_string()) list.note = cut_marked(note.get_ref<const std::string&>(), evidence_note_cut);
    return list;
}

// Flattens kind and band into one value. The kind must be settled first, as the band means
// something only for a banded verdict.
VerdictKind verdict_kind(const Verdict& verdict) {
    switch (verdict.kind) {
    case Verdict::Kind::inconclusive: return VerdictKind::inconclusive;
    case Verdict::Kind::banded: break;
    case Verdict::Kind::failed:
    case Verdict::Kind::unexpected: return VerdictKind::unavailable;
    }
    switch (verdict.band) {
    case Band::authentic: return VerdictKind::authentic;
    case Band::likely_authentic: return VerdictKind::likely_authentic;
    case Band::suspicious: return VerdictKind::suspicious;
    case Band::deepfake: break;
    }
    return VerdictKind::deepfake;
}

VerdictKind verdict_kind(const std::optional<EndpointResult>& deepfake_result) {
    return verdict_kind(verdict_for(deepfake_result));
}

// An error of the run as a whole outweighs the deepfake record, even a successful one.
VerdictKind verdict_kind(const AnalysisResult& result) {
    return result.error.empty() ? verdict_kind(result.deepfake_analysis) : VerdictKind::unavailable;
}

namespace {
// Read in both directions by the two lookups below, so a new kind needs one row here and each name
// must stay unique for a name to lead back to its kind.
constexpr std::pair<VerdictKind, const char*> verdict_names[] = {
    {VerdictKind::authentic, "authentic"},       {VerdictKind::likely_authentic, "likely_authentic"},
    {VerdictKind::suspicious, "suspicious"},     {VerdictKind::deepfake, "deepfake"},
    {VerdictKind::inconclusive, "inconclusive"}, {VerdictKind::unavailable, "unavailable"},
};
}  // namespace

// A kind with no row in the table is reported as "unavailable".
const char* verdict_kind_name(VerdictKind kind) {
    for (const auto& [k, name] : verdict_names) {
        if (k == kind) return name;
    }
    return "unavailable";
}

// The match is exact, including case; an unknown name gives an empty result rather than a default
// kind, so the caller can tell it from a real "unavailable".
std::optional<VerdictKind> verdict_kind_from_name(std::string_view name) {
    for (const auto& [k, known] : verdict_names) {
        if (name == known) return k;
    }
    return std::nullopt;
}

RiskFactor split_factor(std::string_view factor) {
    // Our factors read "<emoji> <words>"; an emoji is never ASCII, so a factor whose first
    // word is ASCII has none.
    const std::size_t space = factor.find(' ');
    // Without a space, or with one in front, there is no first word to test, so the whole text
    // becomes the words and the emoji stays empty.
    if (space == std::string_view::npos || space == 0) return {{}, std::string(factor)};
    for (std::size_t i = 0; i < space; ++i) {
        // In UTF-8 every byte of a non-ASCII character is 0x80 or higher, so one lower byte is
        // enough to rule out an emoji. "No camera" fails at "N" and is kept whole, while "❌ No
        // camera" splits into "❌" and "No camera". The cast matters where char is signed, since
        // such bytes would otherwise be negative and count as ASCII.
        if (static_cast<unsigned char>(factor[i]) < 0x80) return {{}, std::string(factor)};
    }
    return {std::string(factor.substr(0, space)), std::string(factor.substr(space + 1))};
}

std::vector<RiskFactor> split_factors(const std::vector<std::string>& factors) {
    std::vector<RiskFactor> out;
    out.reserve(factors.size());
    for (const std::string& factor : factors) out.push_back(split_factor(factor));
    return out;
}

// A one-line reason: status 500 with the body "oops", a line break and "trace" gives "HTTP 500:
// oops", and an empty body gives just "HTTP 500". A message without a status keeps its line
// breaks. A missing or successful record gives an empty text.
std::string failure_reason(const std::optional<EndpointResult>& record) {
    if (!record || record->success) return {};
    // The error is a response body or a message; it need not be valid UTF-8.
    std::string error = valid_utf8(record->error.value_or(std::string()));
    if (record->status_code) {
        const std::size_t end = error.find_first_of("\r\n");
        if (end != std::string::npos) error.erase(end);
        error = "HTTP " + std::to_string(*record->status_code) + (error.empty() ? "" : ": " + error);
    }
    return cut_code_points(error, failure_reason_cut);
}

namespace {

// The service's own reason in an error body: the text of an `error` (or `detail`,
// `message`) member of a JSON object, first line only, trimmed, without a closing full stop.
std::string service_reason(const std::string& body) {
    const std::optional<Payload> parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return {};
    // Tried in this order. A member that is not text, or has nothing left after trimming, does not
    // end the search, so an `error` holding an object still lets `detail` speak.
    for (const char* key : {"error", "detail", "message"}) {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string()) continue;
        std::string text = it->get<std::string>();
        const std::size_t end = text.find_first_of("\r\n");
        if (end != std::string::npos) text.erase(end);
        while (!text.empty() && (text.back() == ' ' || text.back() == '.' || text.back() == '\t')) text.pop_back();
        const std::size_t start = text.find_first_not_of(" \t");
        text.erase(0, start == std::string::npos ? text.size() : start);
        // Cut last, so that spaces and stops removed by the trimming do not use up the limit.
        if (!text.empty()) return cut_code_points(text, failure_sentence_reason_cut);
    }
    return {};
}

// A size the service names in its reason ("larger than 50 MiB"): the number and its unit.
std::string named_size(const std::string& reason) {
    for (std::size_t i = 0; i < reason.size(); ++i) {
        // Starts only at the first digit of a run, so "50" is not tried again as "0".
        if (reason[i] < '0' || reason[i] > '9' || (i > 0 && reason[i - 1] >= '0' && reason[i - 1] <= '9')) continue;
        std::size_t j = i;
        while (j < reason.size() && ((reason[j] >= '0' && reason[j] <= '9') || reason[j] == '.')) ++j;
        std::size_t unit = j;
        // One space between number and unit is optional: "50MiB" and "50 MiB" both come back as
        // "50 MiB". A number with no known unit after it is passed over and the search goes on, so
        // in "error 7: over 1.5 GB" the result is "1.5 GB".
        if (unit < reason.size() && reason[unit] == ' ') ++unit;
        for (const char* u : {"KiB", "MiB", "GiB", "KB", "MB", "GB", "bytes"}) {
            const std::string_view name = u;
            if (reason.compare(unit, name.size(), name) == 0) return reason.substr(i, j - i) + " " + std::string(name);
        }
    }
    return {};
}

// "{lead}: {reason}." or "{lead}." when the service gave no reason.
std::string with_reason(std::string lead, const std::string& reason) {
    // The full stop is added here, which is why the callers strip closing stops from a reason
    // taken from a body or a message.
    return reason.empty() ? lead + "." : lead + ": " + reason + ".";
}

// Picks the sentence by status and adds the service's own reason where it helps. The statuses with
// a case of their own are settled first; the rest fall to the ranges below the switch, so 500 is a
// failure of the service, 422 a refused request, and 302 reads "The service answered HTTP 302
// instead of a result."
std::string status_sentence(int status, const std::string& body, std::string_view service_url) {
    const std::string reason = service_reason(body);
    const std::string code = "HTTP " + std::to_string(status);
    const std::string where = service_url.empty() ? std::string("The address") : std::string(service_url);
    switch (status) {
    case 400: return reason.empty() ? "The service refused the file (" + code + ")." : with_reason("The service refused the file", reason);
    case 401: return "The service wants an access token, and none was accepted (" + code + ").";
    case 403: return with_reason("The service refused access (" + code + ")", reason);
    case 404:
    // These name the address, since an answer like this points to another kind of server or a
    // wrong path.
    case 405: return where + " answered, but not as an analysis service (" + code + ").";
    case 408: return "The service gave up waiting for the upload (" + code + ").";
    case 413: {
        // The limit is known only from the service's own words; without a size in them the
        // sentence speaks of no number.
        const std::string size = named_size(reason);
        return size.empty() ? "The service refused the file: it is larger than the service accepts."
                            : "The service refused the file: it is larger than the " + size + " the service accepts.";
    }
    case 415: return "The service does not take this type of file (" + code + ").";
    case 429: return "The service is busy and asked to be called again later (" + code + ").";
    case 502:
    case 503:
    case 504: return with_reason("The service is not available at the moment (" + code + ")", reason);
    default: break;
    }
    if (status >= 500) return with_reason("The service failed while analysing the file (" + code + ")", reason);
    if (status >= 400) return with_reason("The service refused the request (" + code + ")", reason);
    return "The service answered " + code + " instead of a result.";
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What follows "Cannot open \"path\": " in the client's message: the system's reason.
std::string after_path(const std::string& message) {
    // Searched from the end, because the path itself may contain the same three characters. The 3
    // skips the quote, the colon and the space: in `Cannot open "a.png": Permission denied` what
    // remains is "Permission denied".
    const std::size_t colon = message.rfind("\": ");
    return colon == std::string::npos ? std::string() : message.substr(colon + 3);
}

// Recognises the client's messages by their exact text or opening words, so a message reworded
// there without a change here drops to the general "The call failed" at the end.
std::string message_sentence(const std::string& message, std::string_view service_url) {
    if (message == connection_failed_message)
        return "Nothing is listening at " + (service_url.empty() ? std::string("the service's address") : std::string(service_url)) + ".";
    if (starts_with(message, timed_out_prefix)) {
        // Keeps what stands between the prefix and the next space, which is the number of seconds;
        // the sentence supplies its own unit.
        std::string seconds = message.substr(std::string_view(timed_out_prefix).size());
        const std::size_t space = seconds.find(' ');
        if (space != std::string::npos) seconds.erase(space);
        return "No answer came within " + seconds + " s.";
    }
    if (message == cancelled_message) return "The analysis was cancelled.";
    if (starts_with(message, "Cannot open \""))
        return with_reason("The image file could not be opened", after_path(message));
    if (starts_with(message, "Cannot read \""))
        return with_reason("The image file could not be read", after_path(message));
    if (message == "Response too large") return "The service's answer was too large to read.";
    if (message == "Not enough memory for the response")
        return "There was not enough memory to read the service's answer.";
    // An unknown message is reduced to its first line without closing stops, so that it fits
    // inside a sentence.
    std::string text = message;
    const std::size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return with_reason("The call failed", cut_code_points(text, failure_sentence_reason_cut));
}

}  // namespace

std::string failure_sentence(const std::optional<EndpointResult>& record, std::string_view service_url) {
    if (!record || record->success) return {};
    // The error is a response body or a message; it need not be valid UTF-8.
    const std::string error = valid_utf8(record->error.value_or(std::string()));
    // A status means the service answered and the error is its response body; without one the call
    // itself failed and the error is the client's message. The two need different readings.
    if (record->status_code) return status_sentence(*record->status_code, error, service_url);
    return message_sentence(error, service_url);
}

// Like failure_reason, but line breaks in a response body are kept and a limit of its own applies,
// so "HTTP 500: oops" is followed by the lines after it.
std::string failure_detail(const std::optional<EndpointResult>& record) {
    if (!record || record->success) return {};
    std::string error = valid_utf8(record->error.value_or(std::string()));
    if (record->status_code)
        error = "HTTP " + std::to_string(*record->status_code) + (error.empty() ? "" : ": " + error);
    return cut_code_points(error, failure_detail_cut);
}

// Two bands share a glyph, so only colour and words tell LIKELY AUTHENTIC from SUSPICIOUS.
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
    // A missing or failed record returns the verdict as it was constructed, with none of its texts
    // filled in here.
    if (!data) return verdict;
    static const Payload zero = 0;
    static const Payload default_threshold = 0.5;
    // An absent score counts as 0, whereas one that is present with another type, such as the text
    // "0.9" or null, makes the answer unexpected.
    const Payload& raw_score = member_or(*data, "raw_score", zero);
    // Booleans are not numbers to nlohmann::json, which is what we want here.
    if (!data->is_object() || !raw_score.is_number()) {
        verdict.kind = Verdict::Kind::unexpected;
        return verdict;
    }
    const double score = raw_score.get<double>();
    const Payload& confidence = member_or(*data, "confidence", zero);
    // Exactly false: a service that never sends it, or sends 0 or null, is banded as before.
    const Payload& conclusive = member_or(*data, "conclusive", empty_object());
    // The type is tested before the value because get<bool> throws on anything but a boolean.
    // Band, confidence and score are filled in for an inconclusive verdict as well, so readers
    // must check the kind first.
    verdict.kind = conclusive.is_boolean() && !conclusive.get<bool>() ? Verdict::Kind::inconclusive
                                                                       : Verdict::Kind::banded;
    verdict.band = band_for_score(score);
    // A fraction shown as a percentage with one decimal: 0.873 becomes "87.3%". A confidence that
    // is not a number costs only this text, not the verdict.
    verdict.confidence =
        confidence.is_number() ? fixed_decimals(confidence.get<double>() * 100, 1) + "%" : "N/A";
    verdict.score = fixed_decimals(score, 3);
    // Cut like the metadata values: a threshold is a number in practice, and laying out a
    // text of megabytes would stall the window.
    verdict.threshold = cut_code_points(text_form(member_or(*data, "threshold", default_threshold)), value_cut);
    verdict.evidence = evidence_list(*data);
    return verdict;
}

// Takes the metadata from `exif_data` when that member exists, otherwise from the payload itself.
// An `exif_data` that is there but is not an object gives null, with no return to the outer
// object. The pointer refers into `data` and is good only as long as that is.
const Payload* metadata_object(const Payload& data) {
    if (!data.is_object()) return nullptr;
    auto it = data.find("exif_data");
    const Payload& exif = it != data.end() ? *it : data;
    return exif.is_object() ? &exif : nullptr;
}

// Counts over the whole object, not just the members key_rows shows, so the count can be larger
// than the number of rows.
std::size_t truthy_member_count(const Payload& exif) {
    std::size_t count = 0;
    if (!exif.is_object()) return count;
    for (const auto& member : exif) {
        if (is_truthy(member)) ++count;
    }
    return count;
}

bool row_visible(const Payload& value) { return visible(value, text_form(value)); }

// Cuts without splitting a UTF-8 character. A limit of 0 gives an empty text for valid UTF-8.
std::string cut_code_points(std::string_view text, std::size_t limit) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool continuation = (byte & 0xC0) == 0x80;
        // Only bytes that begin a character are counted, and the cut falls just before the one
        // that would exceed the limit: "aéb" with a limit of 2 stops at byte 3 and returns "aé".
        if (!continuation && seen++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::vector<MetadataRow> key_rows(const Payload& exif) {
    static const Payload na = "N/A";
    std::vector<MetadataRow> rows;

    // Make and model are joined before the visibility test, so the row is shown or hidden as one.
    add_row_if_visible(rows, "📷 Camera",
                       Payload(text_form(member_or(exif, "Make", na)) + " " +
                               text_form(member_or(exif, "Model", na))));

    // Presence decides here, not content: a DateTimeOriginal that exists is used even when its
    // value then keeps the row hidden, and DateTime is not tried.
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
    // The call succeeded but held no metadata object, which is kept apart from the failed call
    // above, where the summary is returned as constructed.
    if (!exif) {
        summary.kind = MetadataSummary::Kind::title_only;
        return summary;
    }
    summary.kind = MetadataSummary::Kind::summary;
    summary.count = truthy_member_count(*exif);
    summary.rows = key_rows(*exif);
    return summary;
}

// Lists the deepfake findings first, then the metadata ones. The factor texts may start with an
// emoji, which split_factor separates again.
std::vector<std::string> risk_factors(const AnalysisResult& result) {
    static const Payload none;
    static const Payload no = false;
    static const Payload zero = 0;
    static const Payload empty_text = "";
    std::vector<std::string> factors;

    if (const Payload* data = success_data(result.deepfake_analysis)) {
        const Payload& raw_score = member_or(*data, "raw_score", zero);
        // is_number comes first because get<double> throws on a payload of another type, such as
        // text.
        if (is_truthy(member_or(*data, "is_deepfake", no)) ||
            (raw_score.is_number() && raw_score.get<double>() > 0.7)) {
            factors.emplace_back(factor_deepfake);
        }
    }
    // Decided by the same rule that draws the verdict section, so the two always agree.
    switch (verdict_for(result.deepfake_analysis).kind) {
    case Verdict::Kind::failed:
    case Verdict::Kind::unexpected: factors.emplace_back(factor_deepfake_not_performed); break;
    case Verdict::Kind::inconclusive: factors.emplace_back(factor_no_evidence); break;
    case Verdict::Kind::banded: break;
    }

    const Payload* data = success_data(result.exif_analysis);
    const Payload* exif = data ? metadata_object(*data) : nullptr;
    // Without metadata nothing can be said about a camera, a date or software, so this one factor
    // stands in for all the checks below.
    if (!exif) {
        factors.emplace_back(factor_metadata_not_checked);
        return factors;
    }
    if (!is_truthy(member_or(*exif, "Make", none)) && !is_truthy(member_or(*exif, "Model", none))) {
        factors.emplace_back(factor_no_camera);
    }
    // Either date is enough to avoid the factor, as either make or model is for the camera.
    if (!is_truthy(member_or(*exif, "DateTimeOriginal", none)) && !is_truthy(member_or(*exif, "DateTime", none))) {
        factors.emplace_back(factor_no_date);
    }
    const std::string software = ascii_lower(text_form(member_or(*exif, "Software", empty_text)));
    for (const char* mark : {"photoshop", "gimp", "edited"}) {
        if (software.find(mark) != std::string::npos) {
            factors.emplace_back(factor_editing);
            // One mark is enough; software named "Edited in GIMP" matches two of them but adds the
            // factor once.
            break;
        }
    }
    return factors;
}

}  // namespace quellix::report
