// The report as a document and as copied text: the order and the words the window draws.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "report/report_document.h"

namespace {

using quellix::report::report_document;
using quellix::report::report_text;

EndpointResult success(const std::string& json) { return {true, 200, Payload::parse(json), std::nullopt}; }
EndpointResult failure(int status, const std::string& body) { return {false, status, std::nullopt, body}; }

struct TextCase {
    const char* name;
    AnalysisResult result;
    std::string text;
};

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
     "\n"
     "📋 Metadata Analysis\n"
     "❌ Metadata extraction failed\n"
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

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Text, ReadsAsTheReportIsDrawn) {
    EXPECT_EQ(report_text(report_document(GetParam().result)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Text, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Document, CarriesTheBannerColourAndFailureReasonsOutsideTheText) {
    const auto banded = report_document({success(R"({"raw_score":0.6})"), success("{}"), {}});
    ASSERT_TRUE(banded.banner);
    EXPECT_STREQ(banded.banner->colour, "#e67e22");
    ASSERT_EQ(banded.sections.size(), 3u);
    EXPECT_EQ(banded.sections[0].lines.at(0).kind, quellix::report::ReportLine::Kind::banner);
    EXPECT_EQ(banded.sections[0].lines.at(0).colour, "#e67e22");

    const auto failed = report_document({failure(500, "<b>boom</b>\ntrace"), failure(404, "Not Found"), {}});
    EXPECT_FALSE(failed.banner);
    EXPECT_EQ(failed.sections[0].lines.at(0).note, "HTTP 500: <b>boom</b>");
    EXPECT_EQ(failed.sections[1].lines.at(0).note, "HTTP 404: Not Found");
    EXPECT_EQ(report_text(failed).find("boom"), std::string::npos);
}

TEST(Assessment, ReadsWhatTheReportDrew) {
    using quellix::report::VerdictKind;
    const auto deepfake = quellix::report::assessment_for(
        AnalysisResult{success(R"({"raw_score":0.91})"), success(R"({"Make":"Canon"})"), {}});
    EXPECT_EQ(deepfake.verdict, VerdictKind::deepfake);
    EXPECT_EQ(deepfake.banner, "❌ DEEPFAKE DETECTED");
    EXPECT_EQ(deepfake.colour, "#e74c3c");
    ASSERT_EQ(deepfake.risk_factors.size(), 2u);
    EXPECT_EQ(deepfake.risk_factors[0].emoji, "⚠️");
    EXPECT_EQ(deepfake.risk_factors[0].text, "High deepfake probability detected");
    EXPECT_EQ(deepfake.risk_factors[1].text, "No creation date in metadata");
    EXPECT_EQ(deepfake.recommendation, "💡 Recommendation: Manual verification advised");

    const auto clear = quellix::report::assessment_for(
        AnalysisResult{success(R"({"raw_score":0.1})"), success(R"({"Make":"A","DateTime":"d"})"), {}});
    EXPECT_EQ(clear.verdict, VerdictKind::authentic);
    EXPECT_EQ(clear.colour, "#2ecc71");
    EXPECT_TRUE(clear.risk_factors.empty());
    EXPECT_EQ(clear.recommendation, "");

    const auto failed = quellix::report::assessment_for(AnalysisResult{failure(500, "x"), success("{}"), {}});
    EXPECT_EQ(failed.verdict, VerdictKind::unavailable);
    EXPECT_EQ(failed.banner, "❌ Deepfake analysis failed");
    EXPECT_EQ(failed.colour, "#e74c3c");

    const auto escaped = quellix::report::assessment_for(AnalysisResult{{}, {}, "out of memory"});
    EXPECT_EQ(escaped.verdict, VerdictKind::unavailable);
    EXPECT_EQ(escaped.banner, "❌ Error");
    EXPECT_TRUE(escaped.risk_factors.empty());
}

}  // namespace
