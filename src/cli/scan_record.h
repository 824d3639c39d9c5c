#pragma once

// ScanRecord: what quellix-scan writes for one file, and its JSON Lines and CSV forms.
// The verdict, the metadata rows and the risk factors come from the report's own rules, so
// the command line and the window cannot disagree about an image.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/payload.h"
#include "report/report_rules.h"
#include "service/quellix_api.h"

namespace quellix::scan {

struct ScanRecord {
    std::string path;
    std::optional<std::uintmax_t> size;
    std::string sha256;                 // empty when the file could not be read
    std::optional<report::Band> band;   // set when the score could be banded
    report::VerdictKind verdict = report::VerdictKind::unavailable;
    Payload raw_score;                  // the number the band was cut from; null otherwise
    Payload confidence;                 // the fraction as sent; null when not a number
    std::vector<report::RiskFactor> risk_factors;
    std::vector<report::MetadataRow> metadata;  // the visible key rows
    // What the verdict answer said, as the records carry it (record_json.h); null, or an
    // empty list, when the answer did not say it.
    nlohmann::ordered_json found_signals = nlohmann::ordered_json::array();
    nlohmann::ordered_json content_credentials;
    nlohmann::ordered_json compression;
    nlohmann::ordered_json watermark;
    std::string error;                  // empty unless something failed: why, in plain words
    std::string error_detail;           // the raw failure (HTTP status and body), when there is one
    int attempts = 1;                   // tries of the call that needed most; 0 when none was made
    // The service's answers as they came, for a file that reached it (the history and the
    // window's queue draw the report again from them); null otherwise.
    std::shared_ptr<const AnalysisResult> answers;

    bool flagged() const;  // SUSPICIOUS or DEEPFAKE DETECTED
    bool failed() const { return !error.empty(); }
};

// A file that never reached the service (unreadable, missing, a folder that failed).
ScanRecord failed_record(std::string path, std::string error);

// A file that was read (size and hash) and sent to the service; `service_url` is named in
// the error when nothing listened there.
ScanRecord analysed_record(std::string path, std::uintmax_t size, std::string sha256,
                           const AnalysisResult& result, std::string_view service_url = {});

// Plain column name of a metadata row: its caption's last word, lower case ("📷 Camera"
// gives "camera").
std::string metadata_key(const std::string& caption);

// The CSV's metadata columns, in the order of the key rows.
const std::vector<std::string>& metadata_columns();

// "authentic", ..., "unavailable".
const char* verdict_name(const ScanRecord& record);

// The state of the Content Credentials, empty when the answer has none.
std::string credentials_state(const ScanRecord& record);

// What the signals say, joined with " | ".
std::string evidence_text(const ScanRecord& record);

// A path as text: valid UTF-8 stays as it is, and each byte that is not part of valid UTF-8
// becomes the four characters \xHH (lower-case hex), so the name can be mapped back.
std::string path_text(const std::string& path);
bool is_utf8(const std::string& bytes);
std::string base64(const std::string& bytes);

// One JSON object and a line break; compression and watermark only when the answer has
// them. A path that is not valid UTF-8 is written escaped (see
// path_text) and its raw bytes go in `path_bytes`, base64.
std::string jsonl_line(const ScanRecord& record);

// The header row and one record row, each ending in a line break. Fields are quoted when
// they hold a comma, a quote or a line break; risk factors (their words, without emoji)
// are joined with "; ".
std::string csv_header();
std::string csv_line(const ScanRecord& record);

// One CSV field. A text from outside (a path, a metadata value) that begins with = + - @
// or a tab would be run as a formula by a spreadsheet, so it gets a leading apostrophe.
std::string csv_field(const std::string& text);

}  // namespace quellix::scan
