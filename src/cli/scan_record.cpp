/*
 * Turns the outcome of one file into a ScanRecord and writes records as JSON Lines or CSV.
 * analysed_record combines the deepfake and metadata calls into one record, and failed_record
 * makes one for a file that was never sent; jsonl_line and csv_line then print either kind. Paths
 * may hold bytes that are not UTF-8, so both writers pass them through path_text, and the JSON
 * form also carries the exact bytes in base64.
 */
#include "cli/scan_record.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "report/record_json.h"

namespace quellix::scan {

namespace {

// One call's failure: which call, and why in plain words (the window's sentence) and raw
// (status and body); both empty when the call's answer was shown.
struct CallProblem {
    std::string sentence;
    std::string detail;
};

CallProblem call_problem(const std::optional<EndpointResult>& record, bool shown, const char* unreadable,
                         std::string_view service_url) {
    // The order matters: a shown answer is no problem, a missing record has nothing to inspect,
    // and a call that succeeded without being shown can only be blamed on its content. Just the
    // last case asks report for a sentence.
    if (shown) return {};
    if (!record) return {"No answer was recorded for this call.", {}};
    if (record->success) return {unreadable, {}};
    std::string sentence = report::failure_sentence(record, service_url);
    return {sentence.empty() ? std::string("The call failed.") : std::move(sentence), report::failure_detail(record)};
}

// `error` and `error_detail` of a record: one sentence when both calls failed alike (the
// service down), else each failed call named before its sentence.
std::pair<std::string, std::string> analysis_error(const AnalysisResult& result, const report::Verdict& verdict,
                                                   const report::MetadataSummary& metadata,
                                                   std::string_view service_url) {
    // An error of the whole analysis replaces those of the single calls and carries no detail.
    if (!result.error.empty()) return {report::cut_code_points(result.error, report::failure_reason_cut), {}};
    const CallProblem first =
        call_problem(result.deepfake_analysis,
                     verdict.kind != report::Verdict::Kind::failed && verdict.kind != report::Verdict::Kind::unexpected,
                     "The service's answer could not be read as a verdict.", service_url);
    const CallProblem second = call_problem(result.exif_analysis, metadata.kind == report::MetadataSummary::Kind::summary,
                                            "The service's answer could not be read as metadata.", service_url);
    // The details must match as well: two calls with the same sentence but different bodies are
    // reported separately, so neither body is lost.
    if (!first.sentence.empty() && first.sentence == second.sentence && first.detail == second.detail)
        return {first.sentence, first.detail};
    std::string error, detail;
    // Calls without a problem add nothing. Two different failures read "Deepfake analysis: A
    // Metadata extraction: B", with their details on separate lines.
    auto add = [&](const char* call, const CallProblem& problem) {
        if (problem.sentence.empty()) return;
        error += (error.empty() ? "" : " ") + std::string(call) + ": " + problem.sentence;
        if (!problem.detail.empty()) detail += (detail.empty() ? "" : "\n") + std::string(call) + ": " + problem.detail;
    };
    add("Deepfake analysis", first);
    add("Metadata extraction", second);
    return {error, detail};
}

// A missing number becomes an empty CSV field, not the word null.
std::string digits(const Payload& number) { return number.is_null() ? std::string() : text_form(number); }

std::string csv_quoted(const std::string& text) {
    // Quotes are added only when a comma, quote or line break needs them, and inner quotes are
    // doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

bool ScanRecord::flagged() const {
    // analysed_record sets band only for a shown, banded verdict, so an inconclusive or failed one
    // does not assign it.
    return band == report::Band::suspicious || band == report::Band::deepfake;
}

ScanRecord failed_record(std::string path, std::string error) {
    ScanRecord r;
    r.path = std::move(path);
    r.verdict = report::VerdictKind::unavailable;
    // The error must not stay empty, because jsonl_line writes an empty one as null, which reads
    // as success.
    r.error = error.empty() ? "failed" : std::move(error);
    r.attempts = 0;  // nothing was sent
    return r;
}

ScanRecord analysed_record(std::string path, std::uintmax_t size, std::string sha256,
                           const AnalysisResult& result, std::string_view service_url) {
    ScanRecord r;
    r.path = std::move(path);
    r.size = size;
    r.sha256 = std::move(sha256);

    const report::Verdict verdict = report::verdict_for(result.deepfake_analysis);
    const report::MetadataSummary metadata = report::metadata_for(result.exif_analysis);
    // The window shows an answer it cannot band as a failure line, and an escaped failure
    // as the error block alone, so both are unavailable here.
    r.verdict = report::verdict_kind(result);
    // An error of the whole analysis hides even a readable verdict, so band, raw score and
    // confidence are not filled in then.
    const bool shown = result.error.empty() && (verdict.kind == report::Verdict::Kind::banded ||
                                                verdict.kind == report::Verdict::Kind::inconclusive);
    if (shown && verdict.kind == report::Verdict::Kind::banded) r.band = verdict.band;
    if (shown) {
        // Stands in when the answer has no data, so the lookups below still have an object to
        // search. It is static because data may refer to it.
        static const Payload no_data = Payload::object();
        // The dereference relies on verdict_for giving banded or inconclusive only when a record
        // is present.
        const auto& answer = result.deepfake_analysis->data;
        const Payload& data = answer ? *answer : no_data;
        r.raw_score = lookup(data, "raw_score", 0);
        Payload confidence = lookup(data, "confidence", 0);
        if (confidence.is_number()) r.confidence = std::move(confidence);
    }

    // This does not depend on shown: signals and credentials are kept whenever deepfake_data
    // yields data and the analysis as a whole had no error.
    if (const Payload* data = result.error.empty() ? report::deepfake_data(result.deepfake_analysis) : nullptr) {
        r.found_signals = report::signals_json(*data);
        r.content_credentials = report::credentials_json(*data);
        r.compression = report::member_json(*data, "compression");
        r.watermark = report::member_json(*data, "watermark");
    }
    r.risk_factors = report::assessment_for(result).risk_factors;
    r.metadata = metadata.rows;
    std::tie(r.error, r.error_detail) = analysis_error(result, verdict, metadata, service_url);
    return r;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lowest = 0;
    // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 only code points past
    // U+10FFFF, so they are refused here along with stray continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) n = 2, lowest = 0x80;
    else if (c >= 0xe0 && c <= 0xef) n = 3, lowest = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, lowest = 0x10000;
    else return 0;
    // A sequence cut off by the end of the string is invalid; checking first keeps the loop below
    // inside the string.
    if (i + n > s.size()) return 0;
    // The shift leaves just the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and
    // 4. The bytes e2 82 ac thus give 0x2, 0x82 and finally 0x20ac.
    unsigned code = c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // The lead byte alone does not rule out every overlong form: e0 80 80 decodes to 0, below the
    // 0x800 that three bytes must reach.
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return n;
}

}  // namespace

bool is_utf8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string path_text(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        // Valid sequences are copied whole; an invalid byte is escaped alone and the scan resumes
        // at the next one, so the bytes 61 ff 62 become a\xffb. A backslash already in the path is
        // not escaped, so the text cannot always be turned back into the path.
        const std::size_t n = utf8_sequence(path, i);
        if (n > 0) {
            out.append(path, i, n);
            i += n;
        } else {
            const auto c = static_cast<unsigned char>(path[i++]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Three bytes are packed into 24 bits and read out as four 6-bit digits, with '=' for
        // those that have no input: "Ma" gives "TWE=". from_base64 in resume.cpp reverses this.
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += left > 1 ? digits[(v >> 6) & 63] : '=';
        out += left > 2 ? digits[v & 63] : '=';
    }
    return out;
}

std::string metadata_key(const std::string& caption) {
    // The key is the caption's last word with ASCII letters lowered, so "Image Software" gives
    // "software"; a caption without a space is used whole. Captions that end in the same word
    // share a key.
    std::string key = caption.substr(caption.rfind(' ') == std::string::npos ? 0 : caption.rfind(' ') + 1);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

const std::vector<std::string>& metadata_columns() {
    // These names must equal what metadata_key returns, or the column stays empty. The CSV header
    // and rows both walk this list, which keeps them aligned.
    static const std::vector<std::string> columns{"camera", "date", "dimensions", "software"};
    return columns;
}

const char* verdict_name(const ScanRecord& record) { return report::verdict_kind_name(record.verdict); }

std::string credentials_state(const ScanRecord& record) {
    // Content credentials that are not an object yield end(), so they take the same path as a
    // missing state and give an empty string.
    const auto& state = record.content_credentials.is_object() ? record.content_credentials.find("state")
                                                               : record.content_credentials.end();
    return state != record.content_credentials.end() && state->is_string() ? state->get<std::string>() : std::string();
}

std::string evidence_text(const ScanRecord& record) {
    std::string out;
    for (const auto& signal : record.found_signals) {
        const auto says = signal.find("says");
        // Signals without a non-empty "says" text are skipped, so no empty pieces appear between
        // the separators.
        if (says == signal.end() || !says->is_string() || says->get_ref<const std::string&>().empty()) continue;
        out += (out.empty() ? "" : " | ") + says->get<std::string>();
    }
    return out;
}

std::string jsonl_line(const ScanRecord& record) {
    nlohmann::ordered_json line;
    const bool utf8 = is_utf8(record.path);
    line["path"] = utf8 ? record.path : path_text(record.path);
    // Written only when path had to be escaped; record_file_path prefers it, which lets a resumed
    // run find the real file.
    if (!utf8) line["path_bytes"] = base64(record.path);
    // Size, hash and errors are written as null when absent, so their keys stay present, whereas
    // compression and watermark are left out altogether.
    line["size"] = record.size ? nlohmann::ordered_json(*record.size) : nlohmann::ordered_json();
    line["sha256"] = record.sha256.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(record.sha256);
    line["verdict"] = verdict_name(record);
    line["raw_score"] = report::ordered(record.raw_score);
    line["confidence"] = report::ordered(record.confidence);
    line["risk_factors"] = report::risk_factors_json(record.risk_factors);
    // ordered_json keeps its members in a vector, so adding another key to line can invalidate
    // this reference. The rows must be filled in before the next key.
    auto& metadata = line["metadata"] = nlohmann::ordered_json::object();
    for (const auto& row : record.metadata) metadata[metadata_key(row.caption)] = row.value;
    line["signals"] = record.found_signals;
    line["content_credentials"] = record.content_credentials;
    if (!record.compression.is_null()) line["compression"] = record.compression;
    if (!record.watermark.is_null()) line["watermark"] = record.watermark;
    line["attempts"] = record.attempts;
    line["error"] = record.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(record.error);
    line["error_detail"] =
        record.error_detail.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(record.error_detail);
    // An error may quote a path that is not UTF-8; such bytes become U+FFFD there.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string csv_header() {
    // The order here must match the order in which csv_line appends: seven fields, the metadata
    // columns, then five more.
    std::string header = "path,size,sha256,verdict,raw_score,confidence,risk_factors";
    for (const auto& column : metadata_columns()) header += "," + column;
    return header + ",credentials_state,evidence,attempts,error,error_detail\n";
}

std::string csv_field(const std::string& text) {
    // Spreadsheets may run a field that starts with one of these characters as a formula; the
    // leading apostrophe makes it text. "=1+1" becomes "'=1+1", and quoting is decided after that.
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r'))
        return csv_quoted("'" + text);
    return csv_quoted(text);
}

std::string csv_line(const ScanRecord& record) {
    std::string factors;
    for (const auto& factor : record.risk_factors) factors += (factors.empty() ? "" : "; ") + factor.text;

    std::string line = csv_field(path_text(record.path));
    line += "," + (record.size ? std::to_string(*record.size) : std::string());
    line += "," + record.sha256;
    line += "," + csv_field(verdict_name(record));
    // The scores bypass csv_field, so a negative number would keep its minus sign without an
    // apostrophe.
    line += "," + digits(record.raw_score);
    line += "," + digits(record.confidence);
    line += "," + csv_field(factors);
    for (const auto& column : metadata_columns()) {
        // A column with no matching row still adds an empty field, which holds later fields in
        // place. If several rows match, the last wins, as in jsonl_line.
        std::string value;
        for (const auto& row : record.metadata) {
            if (metadata_key(row.caption) == column) value = row.value;
        }
        line += "," + csv_field(value);
    }
    line += "," + csv_field(credentials_state(record));
    line += "," + csv_field(evidence_text(record));
    line += "," + std::to_string(record.attempts);
    // Unlike the JSON form, this line has no dump step to replace bad bytes, so both error texts
    // go through valid_utf8 first.
    line += "," + csv_field(valid_utf8(record.error));
    line += "," + csv_field(valid_utf8(record.error_detail));
    return line + "\n";
}

}  // namespace quellix::scan
