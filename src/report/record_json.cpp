/*
 * Builds ordered JSON values from an assessment and from the service's answer, with members in the
 * order they are set here. The builders for the answer work on the payload that deepfake_data
 * hands out; signals_json and credentials_json read it through signals_of and credentials_of, so
 * their texts arrive already made valid and shortened. member_json goes round those readers and
 * passes one member on whole.
 */
#include "report/record_json.h"

#include "report/report_details.h"

namespace quellix::report {

namespace {

using ordered_json = nlohmann::ordered_json;

// An empty text becomes null, so the member stays in the object instead of being dropped.
ordered_json text_or_null(const std::string& text) { return text.empty() ? ordered_json() : ordered_json(text); }

}  // namespace

ordered_json ordered(const Payload& value) {
    // nlohmann's two kinds of object do not convert; a value read back from its own dump is
    // exact (numbers keep their integer or float kind).
    return ordered_json::parse(compact_json(value));
}

ordered_json risk_factors_json(const std::vector<RiskFactor>& factors) {
    // Begun as an array, so no factors gives [] and not null.
    ordered_json out = ordered_json::array();
    for (const RiskFactor& factor : factors) {
        out.push_back({{"text", factor.text}, {"emoji", text_or_null(factor.emoji)}});
    }
    return out;
}

ordered_json assessment_json(const Assessment& assessment) {
    ordered_json out;
    out["verdict"] = verdict_kind_name(assessment.verdict);
    out["banner"] = assessment.banner;
    out["colour"] = assessment.colour;
    out["risk_factors"] = risk_factors_json(assessment.risk_factors);
    out["recommendation"] = text_or_null(assessment.recommendation);
    return out;
}

// The pointer leads into the record, so the record must outlive it; callers check for null before
// they pass it on by reference.
const Payload* deepfake_data(const std::optional<EndpointResult>& record) {
    if (!record || !record->success || !record->data) return nullptr;
    return &*record->data;
}

ordered_json signals_json(const Payload& data) {
    ordered_json out = ordered_json::array();
    for (const SignalEntry& signal : signals_of(data)) {
        ordered_json entry;
        entry["found_in"] = text_or_null(signal.found_in);
        entry["says"] = text_or_null(signal.says);
        entry["evidence"] = text_or_null(signal.evidence);
        // Three outcomes: true, false, or null when the signal did not say.
        entry["signed"] = signal.is_signed ? ordered_json(*signal.is_signed) : ordered_json();
        out.push_back(std::move(entry));
    }
    return out;
}

ordered_json credentials_json(const Payload& data) {
    const std::optional<Credentials> credentials = credentials_of(data);
    if (!credentials) return nullptr;
    ordered_json out;
    out["state"] = text_or_null(credentials->state);
    out["codes"] = credentials->codes;
    out["signer"] = credentials->signer ? ordered_json(*credentials->signer) : ordered_json();
    return out;
}

ordered_json member_json(const Payload& data, const char* name) {
    if (!data.is_object()) return nullptr;
    // A member sent as null and one not sent both come out as null.
    auto it = data.find(name);
    return it != data.end() ? ordered(*it) : ordered_json();
}

}  // namespace quellix::report
