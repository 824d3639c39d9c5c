#pragma once

// The report as a document: what the window draws, in the order it draws it, as plain
// data. The saved PDF and the copied text are made from this, so they say exactly what the
// window says. No widgets here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_rules.h"
#include "service/quellix_api.h"

namespace quellix::report {

inline constexpr const char* verdict_title_text = "🔍 Deepfake Detection";
inline constexpr const char* metadata_title_text = "📋 Metadata Analysis";
inline constexpr const char* risk_title_text = "🛡️ Risk Assessment";
inline constexpr const char* deepfake_unexpected_text = "❌ Deepfake analysis returned an unexpected answer";
inline constexpr const char* error_heading_text = "❌ Error";
inline constexpr const char* details_title_text = "🔎 Details";

struct ReportLine {
    enum class Kind {
        failure,         // red failure line; `note` holds the raw reason (status, first line), if known
        banner,          // the verdict banner; `colour` is its fill
        detail,          // caption and value (Confidence, Deepfake Score, Threshold)
        evidence,        // one evidence item, the "… and N more" line, the note, or the plain
                         // sentence under a failure line
        count,           // "📊 Found N metadata fields"
        metadata_row,    // caption and value
        factor,          // a risk factor
        recommendation,  // the recommendation closing the factors
        all_clear,       // the all-clear line
        // Details, below the risk assessment:
        details_group,   // a group's heading (Metadata, Content Credentials, ...)
        details_row,     // a name and its value, in two columns
        details_line,    // one line of a list or a tree; `depth` says how far it is indented
    };
    Kind kind;
    std::string text;    // the line, or the caption of a detail or metadata row
    std::string value;   // the value of a detail or metadata row
    std::string colour;  // "#rrggbb": banner fill, or the line's text colour; empty for default
    std::string note;    // failure reason (the window's tooltip); not part of the drawn text
    int depth = 0;       // indentation of a Details row or line, in steps
};

struct ReportSection {
    std::string title;
    std::vector<ReportLine> lines;
};

struct ReportDocument {
    std::optional<std::string> error;  // the error block's message; then there are no sections
    std::vector<ReportSection> sections;
    std::optional<BandStyle> banner;   // the verdict banner, when one is drawn
    // Everything the answers hold, folded under the risk assessment; no lines with the
    // error block.
    ReportSection details;
};

// `service_url` is named in the sentence under a call that found nothing listening.
ReportDocument report_document(const AnalysisResult& result, std::string_view service_url = {});

// What the report concluded, as the saved records carry it; read from the document, so it
// says what the window drew.
struct Assessment {
    VerdictKind verdict = VerdictKind::unavailable;
    std::string banner;   // the banner's text, or the failure line drawn in its place
    std::string colour;   // the banner's fill, or the failure line's colour
    std::vector<RiskFactor> risk_factors;
    std::string recommendation;  // the line closing the factors; empty when none fired
};

Assessment assessment_for(const AnalysisResult& result);
Assessment assessment_for(const ReportDocument& document, VerdictKind verdict);

// The report as plain text, in the order drawn: each section's title, then its lines (a
// row as "caption: value"), sections apart by a blank line. Ends with a line break. The
// Details come last, when they are open; their rows and lines indented two spaces a step.
std::string report_text(const ReportDocument& document, bool details_open = false);

}  // namespace quellix::report
