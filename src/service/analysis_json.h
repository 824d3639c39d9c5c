#pragma once

// An AnalysisResult as JSON and back: the form kept beside a saved report and in the
// history, so a report can be drawn again from what the service said, without the service.

#include <optional>

#include <nlohmann/json.hpp>

#include "service/quellix_api.h"

namespace quellix {

// {"deepfake_analysis": record or null, "exif_analysis": record or null, "error": text};
// a record is {"success", and "status_code", "data", "error" when present}.
nlohmann::json analysis_to_json(const AnalysisResult& result);

// The inverse of analysis_to_json; nothing when `json` is not of that shape.
std::optional<AnalysisResult> analysis_from_json(const nlohmann::json& json);

}  // namespace quellix
