/*
 * Turns the answers of one analysis into an ordered list of typed lines, then reads that list back
 * as plain text or as a short conclusion. report_document runs the section builders in drawing
 * order, verdict first, and the verdict builder also sets the document's banner. The builders
 * append lines and leave layout to the readers, which tell lines apart by their kind. A general
 * error skips the builders and leaves just the message, so a reader has to look at `error` before
 * the sections. The readers depend on the order of the lines, since the first failure or banner
 * line counts as the verdict's.
 */
#include "report/report_document.h"

#include <string_view>

#include "common/palette.h"
#include "report/report_details.h"

namespace quellix::report {

namespace {

using Kind = ReportLine::Kind;

// A failed call's line (its note the short raw reason; the whole answer is in the Details),
// and under it why, in plain words.
void add_failure(ReportSection& section, const char* text, const std::optional<EndpointResult>& record,
                 std::string_view service_url) {
    // The short reason goes into the note and not the value, so report_text, which does not read
    // notes, leaves it out.
    section.lines.push_back({Kind::failure, text, {}, palette::red, failure_reason(record)});
    const std::string sentence = failure_sentence(record, service_url);
    if (!sentence.empty()) section.lines.push_back({Kind::evidence, sentence, {}, palette::gray, {}});
}

// `banner` is an output and has to be the document's own, because the window and the saved records
// read it there. It stays empty when the call failed or when the answer fits no band.
ReportSection verdict_section(const std::optional<EndpointResult>& record, std::optional<BandStyle>& banner,
                              std::string_view service_url) {
    ReportSection section{verdict_title_text, {}};
    const Verdict verdict = verdict_for(record);
    if (verdict.kind == Verdict::Kind::failed) {
        add_failure(section, deepfake_failed_text, record, service_url);
        return section;
    }
    // A verdict that did not fail can still have no banner style. The failure line then takes the
    // banner's place as the section's first line, where assessment_for expects to find one of the
    // two.
    banner = banner_style(verdict);
    if (!banner) {
        section.lines.push_back({Kind::failure, deepfake_unexpected_text, {}, palette::red, {}});
        return section;
    }
    // Here the colour is the fill behind the text, not the text's own colour, and assessment_for
    // copies it as it stands.
    section.lines.push_back({Kind::banner, banner_text(*banner), {}, banner->colour, {}});
    section.lines.push_back({Kind::detail, "Confidence:", verdict.confidence, {}, {}});
    section.lines.push_back({Kind::detail, "Deepfake Score:", verdict.score, {}, {}});
    section.lines.push_back({Kind::detail, "Threshold:", verdict.threshold, {}, {}});
    for (const std::string& item : verdict.evidence.items)
        section.lines.push_back({Kind::evidence, item, {}, palette::gray, {}});
    // The remainder line and the note share the kind of the evidence items, so readers draw the
    // three alike; only their order sets them apart.
    if (!verdict.evidence.more.empty())
        section.lines.push_back({Kind::evidence, verdict.evidence.more, {}, palette::gray, {}});
    if (!verdict.evidence.note.empty())
        section.lines.push_back({Kind::evidence, verdict.evidence.note, {}, palette::gray, {}});
    return section;
}

// Ends in one of three shapes: a failure line with its reason, the title alone with no lines, or
// the count followed by its rows.
ReportSection metadata_section(const std::optional<EndpointResult>& record, std::string_view service_url) {
    ReportSection section{metadata_title_text, {}};
    const MetadataSummary summary = metadata_for(record);
    if (summary.kind == MetadataSummary::Kind::failed) {
        add_failure(section, metadata_failed_text, record, service_url);
        return section;
    }
    if (summary.kind == MetadataSummary::Kind::title_only) return section;
    // The number is the summary's own count and not the size of `rows`, so keep the two apart when
    // changing which rows are shown.
    section.lines.push_back(
        {Kind::count, "📊 Found " + std::to_string(summary.count) + " metadata fields", {}, palette::gray, {}});
    for (const MetadataRow& row : summary.rows)
        section.lines.push_back({Kind::metadata_row, row.caption, row.value, {}, {}});
    return section;
}

ReportSection risk_section(const AnalysisResult& result) {
    ReportSection section{risk_title_text, {}};
    const std::vector<std::string> factors = risk_factors(result);
    // The all-clear line and the recommendation exclude each other, which is why an all-clear
    // report leaves the recommendation of its Assessment empty.
    if (all_clear(factors)) {
        section.lines.push_back({Kind::all_clear, all_clear_text, {}, palette::green, {}});
        return section;
    }
    for (const std::string& factor : factors) section.lines.push_back({Kind::factor, factor, {}, {}, {}});
    section.lines.push_back({Kind::recommendation, recommendation_text, {}, palette::amber, {}});
    return section;
}

// ---- Details

void add_group(ReportSection& section, std::string title) {
    section.lines.push_back({Kind::details_group, std::move(title), {}, {}, {}});
}

void add_row(ReportSection& section, std::string name, std::string value, int depth = 0) {
    section.lines.push_back({Kind::details_row, std::move(name), std::move(value), {}, {}, depth});
}

// An empty colour means the default text colour. Depth counts steps, and each reader chooses how
// wide a step is.
void add_text(ReportSection& section, std::string text, int depth = 0, const char* colour = "") {
    section.lines.push_back({Kind::details_line, std::move(text), {}, colour, {}, depth});
}

// The caption of a list that follows, one step deeper (Codes, Ingredients): grey like the
// names of the rows.
void add_caption(ReportSection& section, std::string text) { add_text(section, std::move(text), 0, palette::gray); }

void add_rows(ReportSection& section, const FlatMembers& members, int depth = 0) {
    for (const DetailRow& row : members.rows) add_row(section, row.name, row.value, depth);
    // The rows were capped when the members were flattened, so the rest is told as a number: 620
    // members give 500 rows and "… and 120 more".
    if (members.left_out > 0) add_text(section, "… and " + std::to_string(members.left_out) + " more", depth);
}

// The separator goes in front of an item once `out` holds something, so {"a", "b"} gives "a, b"
// and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// A code without a known meaning is shown bare, with no colon left hanging after it.
std::string with_meaning(const std::string& code, const std::string& meaning) {
    return meaning.empty() ? code : code + ": " + meaning;
}

void add_codes(ReportSection& section, const std::vector<std::string>& codes, int depth) {
    for (const std::string& code : codes) add_text(section, with_meaning(code, code_meaning(code)), depth);
}

// Draws the tree depth first: an ingredient's line, then its codes and its own ingredients one
// step deeper. There is no depth limit here, so the recursion relies on the tree having been
// capped when it was built.
void add_ingredients(ReportSection& section, const std::vector<IngredientNode>& ingredients, int depth) {
    for (const IngredientNode& node : ingredients) {
        std::string line = "• " + (node.title.empty() ? std::string("(untitled)") : node.title);
        if (!node.relationship.empty()) line += " (" + node.relationship + ")";
        if (!node.state.empty()) line += ": " + node.state;
        add_text(section, std::move(line), depth);
        add_codes(section, node.codes, depth + 1);
        add_ingredients(section, node.ingredients, depth + 1);
    }
}

void add_credentials(ReportSection& section, const Credentials& cc) {
    add_group(section, "Content Credentials");
    const std::string meaning = state_meaning(cc.state);
    // The state has a row even when it was not sent, so a reader can tell a silent answer from a
    // missing group.
    add_row(section, "State", cc.state.empty() ? std::string("not said") : with_meaning(cc.state, meaning));
    // Pointers to the optionals keep the texts from being copied and let one loop decide which
    // rows appear, in this order.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"Signer", &cc.signer},
        {"Signed at", &cc.signed_at},
        {"Algorithm", &cc.alg},
        {"Claim generator", &cc.claim_generator},
        {"Problem", &cc.problem},
    };
    for (const auto& [name, value] : texts) {
        // The first star reaches the optional and the second its text. A text that was sent but is
        // empty still gets a row.
        if (*value) add_row(section, name, **value);
    }
    if (!cc.source_types.empty()) add_row(section, "Source types", joined(cc.source_types));
    if (!cc.actions.empty()) add_row(section, "Actions", joined(cc.actions));
    // Captions are added only with a list to follow, so no heading stands over nothing.
    if (!cc.codes.empty()) {
        add_caption(section, "Codes");
        add_codes(section, cc.codes, 1);
    }
    if (!cc.info_codes.empty()) {
        add_caption(section, "Information codes");
        add_codes(section, cc.info_codes, 1);
    }
    if (!cc.ingredients.empty()) {
        add_caption(section, "Ingredients");
        add_ingredients(section, cc.ingredients, 1);
    }
}

void add_signals(ReportSection& section, const std::vector<SignalEntry>& signals) {
    add_group(section, "Signals (" + std::to_string(signals.size()) + ")");
    for (const SignalEntry& signal : signals) {
        add_text(section, "• " + (signal.says.empty() ? std::string("(says nothing)") : signal.says));
        if (!signal.found_in.empty()) add_row(section, "Found in", signal.found_in, 1);
        if (!signal.evidence.empty()) add_row(section, "Evidence", signal.evidence, 1);
        // Three outcomes have to stay distinct: an answer that says nothing about signing must not
        // read as "no".
        add_row(section, "Signed", signal.is_signed ? (*signal.is_signed ? "yes" : "no") : "not said", 1);
        for (const DetailRow& row : signal.other) add_row(section, row.name, row.value, 1);
    }
}

// A member of the verdict answer shown as sent (`compression`, `watermark`).
void add_member_group(ReportSection& section, const Payload& data, const char* name, const char* title) {
    auto it = data.find(name);
    // A null member counts as not sent and gets no group.
    if (it == data.end() || it->is_null()) return;
    add_group(section, title);
    // An object is spread over one row per member, while a bare value or an array becomes a single
    // row under the member's own name.
    if (it->is_object()) add_rows(section, flatten_members(*it));
    else add_row(section, name, details_text(text_form(*it)));
}

// What a call that shows no answer left: the hook for a failure's raw status and body, and
// for an answer that could not be read, shown as it came.
void add_unshown_call(ReportSection& section, const std::optional<EndpointResult>& record, const char* what) {
    // A call can succeed and still bring an answer that gives no verdict or summary. It is shown
    // raw, or as an empty text when no data came with it.
    if (record && record->success) {
        add_group(section, std::string(what) + ": the answer as sent");
        add_row(section, "Answer", details_text(record->data ? text_form(*record->data) : std::string()));
        return;
    }
    add_group(section, std::string(what) + " failed");
    const std::vector<DetailRow> rows = failure_details(record);
    // Successes have returned above, so no rows here means there is no record at all.
    if (rows.empty()) add_text(section, "No call was made");
    for (const DetailRow& row : rows) add_row(section, row.name, row.value);
}

// Calls that show no answer and the metadata come first, then what the verdict answer holds. Each
// call is judged by the same rules as the sections above, so the Details cannot contradict them.
ReportSection details_section(const AnalysisResult& result) {
    ReportSection section{details_title_text, {}};

    const Verdict verdict = verdict_for(result.deepfake_analysis);
    // Any other kind, failed or unexpected, goes to add_unshown_call, and the verdict's members
    // are then not broken out into groups.
    const bool verdict_shown = verdict.kind == Verdict::Kind::banded || verdict.kind == Verdict::Kind::inconclusive;
    if (!verdict_shown) add_unshown_call(section, result.deepfake_analysis, "Deepfake analysis");

    const MetadataSummary summary = metadata_for(result.exif_analysis);
    if (summary.kind == MetadataSummary::Kind::summary) {
        // The record is dereferenced unchecked, which relies on metadata_for giving a summary only
        // when there is a record.
        const auto& data = result.exif_analysis->data;
        const Payload* exif = data ? metadata_object(*data) : nullptr;
        // A missing metadata object is treated as an empty one, so it ends in the "no metadata
        // members" line and not in a special case.
        const FlatMembers members = flatten_members(exif ? *exif : Payload::object());
        // Counts the members left out as well: 500 rows with 120 left out are headed "Metadata
        // (620 members)".
        const std::size_t count = members.rows.size() + members.left_out;
        add_group(section, "Metadata (" + std::to_string(count) + (count == 1 ? " member)" : " members)"));
        if (count == 0) add_text(section, "The answer holds no metadata members");
        add_rows(section, members);
    } else {
        add_unshown_call(section, result.exif_analysis, "Metadata extraction");
    }

    if (verdict_shown && result.deepfake_analysis->data) {
        const Payload& data = *result.deepfake_analysis->data;
        if (const auto cc = credentials_of(data)) add_credentials(section, *cc);
        add_member_group(section, data, "compression", "Compression");
        add_member_group(section, data, "watermark", "Watermark");
        const std::vector<SignalEntry> signals = signals_of(data);
        if (!signals.empty()) add_signals(section, signals);
    }
    return section;
}

}  // namespace

// With an error set, the sections, the banner and the Details all stay empty, so nothing
// half-analysed is shown beside the message.
ReportDocument report_document(const AnalysisResult& result, std::string_view service_url) {
    ReportDocument document;
    if (!result.error.empty()) {
        document.error = result.error;
        return document;
    }
    document.sections.push_back(verdict_section(result.deepfake_analysis, document.banner, service_url));
    document.sections.push_back(metadata_section(result.exif_analysis, service_url));
    document.sections.push_back(risk_section(result));
    document.details = details_section(result);
    return document;
}

// The verdict's kind comes in separately because the document holds only drawn lines, from which
// it cannot be read back.
Assessment assessment_for(const ReportDocument& document, VerdictKind verdict) {
    Assessment out;
    out.verdict = verdict;
    if (document.error) {
        out.banner = error_heading_text;
        out.colour = palette::red;
        return out;
    }
    // When both calls fail there are two failure lines. The verdict section is pushed first, so
    // its line fills the banner and the metadata's finds it taken.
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
                // The leading line breaks are spacing for the drawn report and are taken off for
                // the record. The view points into the line's text, and the assignment below makes
                // the copy.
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

// No service address is passed. It affects only the sentences under failure lines, and the
// assessment does not read those.
Assessment assessment_for(const AnalysisResult& result) {
    return assessment_for(report_document(result), verdict_kind(result));
}

std::string report_text(const ReportDocument& document, bool details_open) {
    std::string out;
    if (document.error) return std::string(error_heading_text) + "\n\n" + *document.error + "\n";
    // Pointers let the Details join the list without copying any section; they stay valid because
    // the document outlives the call.
    std::vector<const ReportSection*> sections;
    for (const ReportSection& section : document.sections) sections.push_back(&section);
    if (details_open && !document.details.lines.empty()) sections.push_back(&document.details);
    for (const ReportSection* section : sections) {
        if (!out.empty()) out += "\n";
        out += section->title + "\n";
        for (const ReportLine& line : section->lines) {
            // Depth 0 is indented two spaces and depth 1 four. Only Details rows and lines use
            // this, so group headings stay at the margin.
            const std::string indent(2 * static_cast<std::size_t>(line.depth + 1), ' ');
            switch (line.kind) {
            // The captions of detail lines bring their own colon, as in "Confidence:", while the
            // rows below have theirs added here.
            case Kind::detail: out += line.text + " " + line.value + "\n"; break;
            case Kind::metadata_row: out += line.text + ": " + line.value + "\n"; break;
            case Kind::details_row: out += indent + line.text + ": " + line.value + "\n"; break;
            case Kind::details_line: out += indent + line.text + "\n"; break;
            default: out += line.text + "\n"; break;
            }
        }
    }
    return out;
}

}  // namespace quellix::report
