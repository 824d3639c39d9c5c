#pragma once

// The shapes the saved records share: the `quellix` object of the report's sidecar, and
// the verdict, risk factors, signals and credentials of a quellix-scan record. One place,
// so the two records cannot drift apart.

#include <optional>

#include <nlohmann/json.hpp>

#include "common/payload.h"
#include "report/report_document.h"
#include "service/quellix_api.h"

namespace quellix::report {

// [{"text": "No camera information in metadata", "emoji": "⚠️"}, ...]; emoji null when the
// factor has none.
nlohmann::ordered_json risk_factors_json(const std::vector<RiskFactor>& factors);

// {"verdict", "banner", "colour", "risk_factors", "recommendation"}; recommendation null
// when no factor fired.
nlohmann::ordered_json assessment_json(const Assessment& assessment);

// The deepfake payload of a successful call; null otherwise.
const Payload* deepfake_data(const std::optional<EndpointResult>& record);

// [{"found_in", "says", "evidence", "signed"}, ...]: every signal of the answer; a member
// not sent as a text (or, for signed, as true or false) is null. Empty without signals.
nlohmann::ordered_json signals_json(const Payload& deepfake_data);

// {"state", "codes", "signer"}, or null when the answer has no Content Credentials object.
nlohmann::ordered_json credentials_json(const Payload& deepfake_data);

// A member of the answer as sent (`compression`, `watermark`), or null when absent.
nlohmann::ordered_json member_json(const Payload& deepfake_data, const char* name);

// Any payload value as an ordered value, keeping the order it was parsed in.
nlohmann::ordered_json ordered(const Payload& value);

}  // namespace quellix::report
