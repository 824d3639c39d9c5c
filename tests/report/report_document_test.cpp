// The report as a document and as copied text: the order and the words the window draws.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "report/report_document.h"

namespace {

using quellix::report::report_document;
using quellix::report::report_text;

// Builds reports from made-up answers and compares their copied text, character by character, with
// what is expected. A result is first turned into a document of sections and lines, and that
// document is then turned into text, with the Details appended on request. Two tables cover the
// folded text and the Details, and single tests look at what the text leaves out, such as colours
// and notes. The last test checks the shorter assessment, which gives the verdict, banner, colour,
// risk factors and recommendation for the same kind of result.
EndpointResult success(const std::string& json) { return {true, 200, Payload::parse(json), std::nullopt}; }
EndpointResult failure(int status, const std::string& body) { return {false, status, std::nullopt, body}; }

struct TextCase {
    const char* name;
    AnalysisResult result;
    std::string text;
};

// The field count comes from `exif_data` when the answer has it, otherwise from the answer itself,
// so both forms give 3 here. Missing values read "N/A", and a missing date is also a risk factor.
// The recommendation appears only with at least one factor. Failed calls get a plain sentence in
// place of their body, and an error outside the calls replaces the whole report, even though the
// first call of that case succeeded.
const TextCase text_cases[] = {
    {"deepfake_with_evidence_and_metadata",
     {success(R"({"raw_score":0.91,"confidence":0.88,"threshold":0.5,
                  "signals":[{"says":"made by a generator","found_in":"C2PA manifest"}],
                  "note":"Markers can be stripped."})"),
      success(R"({"exif_data":{"Make":"Canon","Model":"R5","Software":"GIMP 2.10"}})"), {}},
     "🔍 Deepfake Detection\n"
     "❌ DEEPFAKE DETECTED\n"
     "Confidence: 88.0%\n"
     "Deepfake Score: 0.910\n"
     "Threshold: 0.5\n"
     "• made by a generator (C2PA manifest)\n"
     "Markers can be stripped.\n"
     "\n"
     "📋 Metadata Analysis\n"
     "📊 Found 3 metadata fields\n"
     "📷 Camera: Canon R5\n"
     "📅 Date: N/A\n"
     "🖼️ Dimensions: N/A x N/A\n"
     "💾 Software: GIMP 2.10\n"
     "\n"
     "🛡️ Risk Assessment\n"
     "⚠️ High deepfake probability detected\n"
     "⚠️ No creation date in metadata\n"
     "ℹ️ Image editing software detected\n"
     "\n💡 Recommendation: Manual verification advised\n"},
    {"all_clear",
     {success(R"({"raw_score":0.1,"confidence":0.9,"threshold":0.5})"),
      success(R"({"Make":"Nikon","Model":"Z6","DateTime":"2024:01:02 03:04:05"})"), {}},
     "🔍 Deepfake Detection\n"
     "✅ AUTHENTIC\n"
     "Confidence: 90.0%\n"
     "Deepfake Score: 0.100\n"
     "Threshold: 0.5\n"
     "\n"
     "📋 Metadata Analysis\n"
     "📊 Found 3 metadata fields\n"
     "📷 Camera: Nikon Z6\n"
     "📅 Date: 2024:01:02 03:04:05\n"
     "🖼️ Dimensions: N/A x N/A\n"
     "💾 Software: N/A\n"
     "\n"
     "🛡️ Risk Assessment\n"
     "✅ No major risk factors detected\nImage appears authentic\n"},
    {"both_failed",
     {failure(503, "busy"), EndpointResult{false, std::nullopt, std::nullopt, "Request timed out after 30 seconds"}, {}},
     "🔍 Deepfake Detection\n"
     "❌ Deepfake analysis failed\n"
     "The service is not available at the moment (HTTP 503).\n"
     "\n"
     "📋 Metadata Analysis\n"
     "❌ Metadata extraction failed\n"
     "No answer came within 30 s.\n"
     "\n"
     "🛡️ Risk Assessment\n"
     "⚠️ Deepfake analysis could not be performed\n"
     "⚠️ Metadata could not be checked\n"
     "\n💡 Recommendation: Manual verification advised\n"},
    {"unexpected_answer_and_bare_metadata",
     {success("[1,2]"), success("\"text\""), {}},
     "🔍 Deepfake Detection\n"
     "❌ Deepfake analysis returned an unexpected answer\n"
     "\n"
     "📋 Metadata Analysis\n"
     "\n"
     "🛡️ Risk Assessment\n"
     "⚠️ Deepfake analysis could not be performed\n"
     "⚠️ Metadata could not be checked\n"
     "\n💡 Recommendation: Manual verification advised\n"},
    {"error_block", {success("{}"), std::nullopt, "Cannot start the HTTP client"},
     "❌ Error\n\nCannot start the HTTP client\n"},
};

// GoogleTest finds this overload through the type's namespace and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Text, ReadsAsTheReportIsDrawn) {
    // The whole string is compared, so the order of the sections, the blank lines between them and
    // the final line break are all fixed by the table.
    EXPECT_EQ(report_text(report_document(GetParam().result)), GetParam().text);
}

// The names become test names, so they have to stay unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Text, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Document, CarriesTheBannerColourAndFailureReasonsOutsideTheText) {
    const auto banded = report_document({success(R"({"raw_score":0.6})"), success("{}"), {}});
    // The banner is optional, and reading it when empty would be undefined, so the test stops here
    // if there is none.
    ASSERT_TRUE(banded.banner);
    // This colour is a C string, so its characters have to be compared; a plain equality check
    // would compare pointers.
    EXPECT_STREQ(banded.banner->colour, "#e67e22");
    ASSERT_EQ(banded.sections.size(), 3u);
    EXPECT_EQ(banded.sections[0].lines.at(0).kind, quellix::report::ReportLine::Kind::banner);
    EXPECT_EQ(banded.sections[0].lines.at(0).colour, "#e67e22");

    // The first body has two lines, and only the first reaches the note. Its markup stays as it
    // was sent, so whatever shows a note as rich text has to escape it.
    const auto failed = report_document({failure(500, "<b>boom</b>\ntrace"), failure(404, "Not Found"), {}});
    EXPECT_FALSE(failed.banner);
    // The raw status and reason beside the line; the drawn text has the plain sentence.
    EXPECT_EQ(failed.sections[0].lines.at(0).note, "HTTP 500: <b>boom</b>");
    EXPECT_EQ(failed.sections[1].lines.at(0).note, "HTTP 404: Not Found");
    // The body may appear in the note but not in the copied text, which has only the plain
    // sentence checked below.
    EXPECT_EQ(report_text(failed).find("boom"), std::string::npos);
    EXPECT_EQ(failed.sections[0].lines.at(1).kind, quellix::report::ReportLine::Kind::evidence);
    EXPECT_EQ(failed.sections[0].lines.at(1).text, "The service failed while analysing the file (HTTP 500).");

    // A call that found nothing listening names the address it tried.
    const EndpointResult down{false, std::nullopt, std::nullopt, connection_failed_message};
    // The second argument supplies the address for the sentence, as the result itself does not
    // hold one.
    const auto unreachable = report_document({down, down, {}}, "http://127.0.0.1:8000");
    EXPECT_EQ(unreachable.sections[1].lines.at(1).text, "Nothing is listening at http://127.0.0.1:8000.");
}

// ---- Details

struct DetailsCase {
    const char* name;
    AnalysisResult result;
    std::string details;  // what the copied text adds when the Details are open
};

void PrintTo(const DetailsCase& c, std::ostream* os) { *os << c.name; }

// Blocks follow a fixed order: metadata, credentials, compression, watermark, signals. Indentation
// shows depth: an ingredient starts at 4 spaces, its own ingredient at 6 and that one's codes at
// 8. A signal without `signed` reads "not said" rather than "no". An answer whose metadata is not
// an object is shown as sent, while an empty object gets a line saying it holds nothing. The plain
// score adds no block, so the last case shows metadata alone.
const DetailsCase details_cases[] = {
    {"everything_the_answers_hold",
     {success(R"({"raw_score":0.6,"conclusive":true,
                  "signals":[{"found_in":"JPEG APP11","says":"changed after signing","evidence":"tampered",
                              "signed":true},
                             {"found_in":"XMP","says":"unsigned marker","evidence":"informational"}],
                  "content_credentials":{"state":"invalid","codes":["assertion.dataHash.mismatch"],
                     "signer":"Example News","alg":"ES256","signed_at":"2024-05-01T10:02:11Z",
                     "claim_generator":"App/2","source_types":["digitalCapture"],
                     "actions":["c2pa.created","c2pa.edited"],
                     "ingredients":[{"title":"a.jpg","relationship":"parentOf","state":"valid","codes":[],
                        "ingredients":[{"title":"b.png","relationship":"componentOf","state":"invalid",
                                        "codes":["claimSignature.mismatch"]}]}]},
                  "compression":{"format":"jpeg","quality":92,"double_compressed":{"detected":true,"earlier_quality":75}},
                  "watermark":{"found":null,"bits_matched":20,"bits":48}})"),
      success(R"({"exif_data":{"Make":"Canon","GPS":{"Latitude":46.02}}})"), {}},
     "🔎 Details\n"
     "Metadata (2 members)\n"
     "  GPS.Latitude: 46.02\n"
     "  Make: Canon\n"
     "Content Credentials\n"
     "  State: invalid: a hash, the signature or the signer's certificate fails\n"
     "  Signer: Example News\n"
     "  Signed at: 2024-05-01T10:02:11Z\n"
     "  Algorithm: ES256\n"
     "  Claim generator: App/2\n"
     "  Source types: digitalCapture\n"
     "  Actions: c2pa.created, c2pa.edited\n"
     "  Codes\n"
     "    assertion.dataHash.mismatch: the image's bytes were changed after signing\n"
     "  Ingredients\n"
     "    • a.jpg (parentOf): valid\n"
     "      • b.png (componentOf): invalid\n"
     "        claimSignature.mismatch: the signature does not match: the credentials were changed after signing\n"
     "Compression\n"
     "  double_compressed.detected: True\n"
     "  double_compressed.earlier_quality: 75\n"
     "  format: jpeg\n"
     "  quality: 92\n"
     "Watermark\n"
     "  bits: 48\n"
     "  bits_matched: 20\n"
     "  found: None\n"
     "Signals (2)\n"
     "  • changed after signing\n"
     "    Found in: JPEG APP11\n"
     "    Evidence: tampered\n"
     "    Signed: yes\n"
     "  • unsigned marker\n"
     "    Found in: XMP\n"
     "    Evidence: informational\n"
     "    Signed: not said\n"},
    {"failed_calls_leave_their_status_and_body",
     {failure(502, "<html>Bad Gateway</html>"),
      EndpointResult{false, std::nullopt, std::nullopt, "Request timed out after 30 seconds"}, {}},
     "🔎 Details\n"
     "Deepfake analysis failed\n"
     "  HTTP status: 502\n"
     "  Answer: <html>Bad Gateway</html>\n"
     "Metadata extraction failed\n"
     "  HTTP status: none\n"
     "  Message: Request timed out after 30 seconds\n"},
    {"unreadable_answers_as_sent",
     {EndpointResult{true, 200, Payload("<html>busy</html>"), std::nullopt}, success(R"({"exif_data":[1,2]})"), {}},
     "🔎 Details\n"
     "Deepfake analysis: the answer as sent\n"
     "  Answer: <html>busy</html>\n"
     "Metadata extraction: the answer as sent\n"
     "  Answer: {\"exif_data\":[1,2]}\n"},
    {"nothing_but_an_empty_metadata_object",
     {success(R"({"raw_score":0.1})"), success("{}"), {}},
     "🔎 Details\n"
     "Metadata (0 members)\n"
     "  The answer holds no metadata members\n"},
};

class Details : public ::testing::TestWithParam<DetailsCase> {};

TEST_P(Details, OpenDetailsFollowTheReportInTheCopiedText) {
    const auto document = report_document(GetParam().result);
    // Details are left out unless asked for. The folded text already ends in a line break, so the
    // one added below makes a blank line before the Details, and nothing earlier in the report may
    // change when they are opened.
    const std::string folded = report_text(document);
    EXPECT_EQ(folded.find("🔎 Details"), std::string::npos);
    EXPECT_EQ(report_text(document, true), folded + "\n" + GetParam().details);
}

INSTANTIATE_TEST_SUITE_P(Table, Details, ::testing::ValuesIn(details_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Details, NoneWithTheErrorBlock) {
    // Both calls succeeded here, yet the error alone empties the Details, so asking for them
    // changes nothing.
    const auto document = report_document({success("{}"), success("{}"), "out of memory"});
    EXPECT_TRUE(document.details.lines.empty());
    EXPECT_EQ(report_text(document, true), report_text(document));
}

TEST(Details, ACutEvidenceLineIsWholeInTheDetails) {
    const std::string says(1000, 'w');
    const auto document = report_document(
        {success(R"({"raw_score":0.9,"signals":[{"says":")" + says + R"("}]})"), success("{}"), {}});
    const std::string text = report_text(document, true);
    // The bullet and its space take 2 characters, the text 317 and the ellipsis 1, so the cut line
    // is 320 characters long.
    EXPECT_NE(text.find("• " + std::string(317, 'w') + "…\n"), std::string::npos);
    // The same text appears again further down with all 1000 characters, told apart from the cut
    // line by its indentation.
    EXPECT_NE(text.find("  • " + says + "\n"), std::string::npos);
}

TEST(Assessment, ReadsWhatTheReportDrew) {
    using quellix::report::VerdictKind;
    const auto deepfake = quellix::report::assessment_for(
        AnalysisResult{success(R"({"raw_score":0.91})"), success(R"({"Make":"Canon"})"), {}});
    EXPECT_EQ(deepfake.verdict, VerdictKind::deepfake);
    EXPECT_EQ(deepfake.banner, "❌ DEEPFAKE DETECTED");
    EXPECT_EQ(deepfake.colour, "#e74c3c");
    // One factor comes from the score and one from the missing date: the metadata has a camera
    // make but no date. The order matters, since the checks below go by index.
    ASSERT_EQ(deepfake.risk_factors.size(), 2u);
    EXPECT_EQ(deepfake.risk_factors[0].emoji, "⚠️");
    EXPECT_EQ(deepfake.risk_factors[0].text, "High deepfake probability detected");
    EXPECT_EQ(deepfake.risk_factors[1].text, "No creation date in metadata");
    EXPECT_EQ(deepfake.recommendation, "💡 Recommendation: Manual verification advised");

    // The date is just "d", which is enough to avoid the factor for a missing one: its presence
    // counts, not its form.
    const auto clear = quellix::report::assessment_for(
        AnalysisResult{success(R"({"raw_score":0.1})"), success(R"({"Make":"A","DateTime":"d"})"), {}});
    EXPECT_EQ(clear.verdict, VerdictKind::authentic);
    EXPECT_EQ(clear.colour, "#2ecc71");
    EXPECT_TRUE(clear.risk_factors.empty());
    // With no risk factors the recommendation is an empty string, so a caller has to leave the
    // line out rather than draw it blank.
    EXPECT_EQ(clear.recommendation, "");

    const auto failed = quellix::report::assessment_for(AnalysisResult{failure(500, "x"), success("{}"), {}});
    EXPECT_EQ(failed.verdict, VerdictKind::unavailable);
    EXPECT_EQ(failed.banner, "❌ Deepfake analysis failed");
    // A failed analysis has the same red as a deepfake verdict, so callers have to tell the two
    // apart by `verdict`, not by colour.
    EXPECT_EQ(failed.colour, "#e74c3c");

    // Neither call has a result here, only the error. The list of factors is empty, as it is for a
    // clear image, so an empty list means "nothing found" only together with the verdict.
    const auto escaped = quellix::report::assessment_for(AnalysisResult{{}, {}, "out of memory"});
    EXPECT_EQ(escaped.verdict, VerdictKind::unavailable);
    EXPECT_EQ(escaped.banner, "❌ Error");
    EXPECT_TRUE(escaped.risk_factors.empty());
}

}  // namespace
