// The window, the saved report's sidecar and a quellix-scan record say the same verdict and
// the same risk factors for the same answers.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "cli/scan_record.h"
#include "report/report_export.h"
#include "support/qt_wait.h"

namespace {

// Builds one set of service answers and passes it through the window, the sidecar and a scan line,
// requiring the same verdict word and risk factors from each. Small builders make the results, a
// table pairs them with the expected word, and helpers turn drawn widgets back into strings that
// can be compared. Widgets are found by object name, so "report", "verdict_banner" and
// "risk_factor" have to match the names the window sets.
EndpointResult ok(const std::string& json) { return {true, 200, Payload::parse(json), std::nullopt}; }
EndpointResult text(const std::string& body) { return {true, 200, Payload(body), std::nullopt}; }
EndpointResult http_error(int status) { return {false, status, std::nullopt, "boom"}; }

struct Case {
    const char* name;
    AnalysisResult result;
    const char* verdict;
};

// The table below copies this value while statics are initialised, which runs in order of
// definition within a file, so it has to stay above the table.
const EndpointResult camera = ok(R"({"Make": "Canon", "DateTime": "2024"})");

// The third member of each result is an error from outside the two calls, and {} leaves it unset.
// A `conclusive` of false overrides a score of 0.9, but the number 0 is not read as false, so the
// same score is still banded as deepfake.
const std::vector<Case> cases = {
    {"authentic", {ok(R"({"raw_score": 0.1})"), camera, {}}, "authentic"},
    {"no_score", {ok("{}"), ok("{}"), {}}, "authentic"},
    {"likely_authentic", {ok(R"({"raw_score": 0.3})"), camera, {}}, "likely_authentic"},
    {"suspicious", {ok(R"({"raw_score": 0.5, "is_deepfake": true})"), camera, {}}, "suspicious"},
    {"deepfake", {ok(R"({"raw_score": 0.7})"), http_error(500), {}}, "deepfake"},
    {"inconclusive", {ok(R"({"raw_score": 0.9, "conclusive": false})"), camera, {}}, "inconclusive"},
    {"conclusive_zero_is_banded", {ok(R"({"raw_score": 0.9, "conclusive": 0})"), camera, {}}, "deepfake"},
    {"score_not_a_number", {ok(R"({"raw_score": "high"})"), camera, {}}, "unavailable"},
    {"body_not_json", {text("<html>busy</html>"), camera, {}}, "unavailable"},
    {"call_failed", {http_error(503), text("x"), {}}, "unavailable"},
    {"escaped_failure", {ok(R"({"raw_score": 0.1})"), camera, "out of memory"}, "unavailable"},
};

// What the window's banner reads, as a record's word; a report without a banner has none.
std::string window_verdict(QWidget* report) {
    static const std::map<QString, std::string> words = {
        {QStringLiteral("Verdict: AUTHENTIC"), "authentic"},
        {QStringLiteral("Verdict: LIKELY AUTHENTIC"), "likely_authentic"},
        {QStringLiteral("Verdict: SUSPICIOUS"), "suspicious"},
        {QStringLiteral("Verdict: DEEPFAKE DETECTED"), "deepfake"},
        {QStringLiteral("Verdict: INCONCLUSIVE"), "inconclusive"},
    };
    const QWidget* banner = report->findChild<QWidget*>(QStringLiteral("verdict_banner"));
    if (!banner) return "unavailable";
    const auto it = words.find(banner->accessibleName());
    // An unmapped banner returns its own text, which equals no expected word, so the failed
    // comparison shows what was drawn.
    return it != words.end() ? it->second : "unknown banner " + banner->accessibleName().toStdString();
}

std::vector<std::string> window_factors(QWidget* report) {
    std::vector<std::string> out;
    for (const QLabel* label : report->findChildren<QLabel*>(QStringLiteral("risk_factor")))
        out.push_back(label->text().toStdString());
    return out;
}

// "⚠️" + " " + text, as the window draws a factor.
std::vector<std::string> drawn(const nlohmann::json& factors) {
    std::vector<std::string> out;
    for (const auto& f : factors) out.push_back(f.at("emoji").get<std::string>() + " " + f.at("text").get<std::string>());
    return out;
}

class Agreement : public ::testing::TestWithParam<Case> {};

TEST_P(Agreement, WindowSidecarAndScanRecordSayTheSame) {
    const Case& c = GetParam();
    QuellixApp app(QuellixAPI("http://127.0.0.1:9"));
    app.resize(1200, 800);
    app._display_results(c.result);
    QWidget* report = app.results_frame->findChild<QWidget*>(QStringLiteral("report"));
    // The helpers below use the pointer without checking it, so the test has to stop here if there
    // is no report.
    ASSERT_NE(report, nullptr);

    quellix::report::SavedReport saved;
    saved.result = c.result;
    const nlohmann::json sidecar = quellix::report::sidecar_json(saved).at("quellix");
    // The record is written as a line and parsed back, so the checks see what a reader of that
    // line would get.
    const Payload scan = Payload::parse(quellix::scan::jsonl_line(quellix::scan::analysed_record("x.jpg", 1, "ab", c.result)));

    EXPECT_EQ(window_verdict(report), c.verdict);
    EXPECT_EQ(sidecar.at("verdict"), c.verdict);
    EXPECT_EQ(scan.at("verdict"), c.verdict);

    // The window has only drawn strings, so the sidecar's factors are joined the same way; the
    // next check compares raw JSON, which ties all three together, order included.
    EXPECT_EQ(drawn(sidecar.at("risk_factors")), window_factors(report));
    EXPECT_EQ(scan.at("risk_factors"), sidecar.at("risk_factors"));
}

// The case name becomes part of the test name, so it has to be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, Agreement, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
