#include "report/report_document.h"

#include <string_view>

#include "common/palette.h"

namespace quellix::report {

namespace {

using Kind = ReportLine::Kind;

ReportSection verdict_section(const std::optional<EndpointResult>& record, std::optional<BandStyle>& banner) {
    ReportSection section{verdict_title_text, {}};
    const Verdict verdict = verdict_for(record);
    if (verdict.kind == Verdict::Kind::failed) {
        section.lines.push_back({Kind::failure, deepfake_failed_text, {}, palette::red, failure_reason(record)});
        return section;
    }
    banner = banner_style(verdict);
    if (!banner) {
        section.lines.push_back({Kind::failure, deepfake_unexpected_text, {}, palette::red, {}});
        return section;
    }
    section.lines.push_back({Kind::banner, banner_text(*banner), {}, banner->colour, {}});
    section.lines.push_back({Kind::detail, "Confidence:", verdict.confidence, {}, {}});
    section.lines.push_back({Kind::detail, "Deepfake Score:", verdict.score, {}, {}});
    section.lines.push_back({Kind::detail, "Threshold:", verdict.threshold, {}, {}});
    for (const std::string& item : verdict.evidence.items)
        section.lines.push_back({Kind::evidence, item, {}, palette::gray, {}});
    if (!verdict.evidence.more.empty())
        section.lines.push_back({Kind::evidence, verdict.evidence.more, {}, palette::gray, {}});
    if (!verdict.evidence.note.empty())
        section.lines.push_back({Kind::evidence, verdict.evidence.note, {}, palette::gray, {}});
    return section;
}

ReportSection metadata_section(const std::optional<EndpointResult>& record) {
    ReportSection section{metadata_title_text, {}};
    const MetadataSummary summary = metadata_for(record);
    if (summary.kind == MetadataSummary::Kind::failed) {
        section.lines.push_back({Kind::failure, metadata_failed_text, {}, palette::red, failure_reason(record)});
        return section;
    }
    if (summary.kind == MetadataSummary::Kind::title_only) return section;
    section.lines.push_back(
        {Kind::count, "📊 Found " + std::to_string(summary.count) + " metadata fields", {}, palette::gray, {}});
    for (const MetadataRow& row : summary.rows)
        section.lines.push_back({Kind::metadata_row, row.caption, row.value, {}, {}});
    return section;
}

ReportSection risk_section(const AnalysisResult& result) {
    ReportSection section{risk_title_text, {}};
    const std::vector<std::string> factors = risk_factors(result);
    if (all_clear(factors)) {
        section.lines.push_back({Kind::all_clear, all_clear_text, {}, palette::green, {}});
        return section;
    }
    for (const std::string& factor : factors) section.lines.push_back({Kind::factor, factor, {}, {}, {}});
    section.lines.push_back({Kind::recommendation, recommendation_text, {}, palette::amber, {}});
    return section;
}

}  // namespace

ReportDocument report_document(const AnalysisResult& result) {
    ReportDocument document;
    if (!result.error.empty()) {
        document.error = result.error;
        return document;
    }
    document.sections.push_back(verdict_section(result.deepfake_analysis, document.banner));
    document.sections.push_back(metadata_section(result.exif_analysis));
    document.sections.push_back(risk_section(result));
    return document;
}

Assessment assessment_for(const ReportDocument& document, VerdictKind verdict) {
    Assessment out;
    out.verdict = verdict;
    if (document.error) {
        out.banner = error_heading_text;
        out.colour = palette::red;
        return out;
    }
    for (const ReportSection& section : document.sections) {
        for (const ReportLine& line : section.lines) {
            switch (line.kind) {
            case Kind::banner:
            case Kind::failure:
                // The first one is the verdict's: the banner, or the line in its place.
                if (out.banner.empty()) {
                    out.banner = line.text;
                    out.colour = line.colour;
                }
                break;
            case Kind::factor: out.risk_factors.push_back(split_factor(line.text)); break;
            case Kind::recommendation: {
                std::string_view text = line.text;
                while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
                out.recommendation = text;
                break;
            }
            default: break;
            }
        }
    }
    return out;
}

Assessment assessment_for(const AnalysisResult& result) {
    return assessment_for(report_document(result), verdict_kind(result));
}

std::string report_text(const ReportDocument& document) {
    std::string out;
    if (document.error) return std::string(error_heading_text) + "\n\n" + *document.error + "\n";
    for (const ReportSection& section : document.sections) {
        if (!out.empty()) out += "\n";
        out += section.title + "\n";
        for (const ReportLine& line : section.lines) {
            switch (line.kind) {
            case Kind::detail: out += line.text + " " + line.value + "\n"; break;
            case Kind::metadata_row: out += line.text + ": " + line.value + "\n"; break;
            default: out += line.text + "\n"; break;
            }
        }
    }
    return out;
}

}  // namespace quellix::report
