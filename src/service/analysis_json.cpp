/*
 * Turns an AnalysisResult into a JSON object and back, passing both endpoint records through one
 * pair of helpers so they share a layout. Writing leaves out a record's unset fields, while
 * reading checks types and gives up on the whole result at the first mismatch.
 */
#include "service/analysis_json.h"

namespace quellix {

namespace {

nlohmann::json record_to_json(const std::optional<EndpointResult>& record) {
    if (!record) return nullptr;
    nlohmann::json out = {{"success", record->success}};
    // An unset field gets no key at all, so a call that got no status reads back as unset, not as
    // 0.
    if (record->status_code) out["status_code"] = *record->status_code;
    if (record->data) out["data"] = *record->data;
    if (record->error) out["error"] = *record->error;
    return out;
}

// False when `json` is neither null nor a record.
bool record_from_json(const nlohmann::json& json, std::optional<EndpointResult>& record) {
    if (json.is_null()) return true;
    if (!json.is_object()) return false;
    const auto success = json.find("success");
    if (success == json.end() || !success->is_boolean()) return false;
    EndpointResult out;
    out.success = success->get<bool>();
    if (const auto code = json.find("status_code"); code != json.end()) {
        // A whole number stored as a float, such as 200.0, is refused too.
        if (!code->is_number_integer()) return false;
        out.status_code = code->get<int>();
    }
    if (const auto data = json.find("data"); data != json.end()) out.data = *data;
    if (const auto error = json.find("error"); error != json.end()) {
        if (!error->is_string()) return false;
        out.error = error->get<std::string>();
    }
    // Assigned only after every check has passed, so a refused record leaves the caller's value
    // untouched.
    record = std::move(out);
    return true;
}

}  // namespace

nlohmann::json analysis_to_json(const AnalysisResult& result) {
    return {{"deepfake_analysis", record_to_json(result.deepfake_analysis)},
            {"exif_analysis", record_to_json(result.exif_analysis)},
            {"error", result.error}};
}

std::optional<AnalysisResult> analysis_from_json(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    AnalysisResult result;
    // A missing key reads as null, so {} is accepted and gives a result with both records empty.
    const auto member = [&json](const char* key) {
        const auto it = json.find(key);
        return it == json.end() ? nlohmann::json() : *it;
    };
    if (!record_from_json(member("deepfake_analysis"), result.deepfake_analysis)) return std::nullopt;
    if (!record_from_json(member("exif_analysis"), result.exif_analysis)) return std::nullopt;
    const nlohmann::json error = member("error");
    if (error.is_string())
        result.error = error.get<std::string>();
    else if (!error.is_null())
        return std::nullopt;
    return result;
}

}  // namespace quellix
