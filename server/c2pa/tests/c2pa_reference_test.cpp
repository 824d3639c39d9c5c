// The validator against the reference implementation: for every file with an expected line,
// the state and the integrity codes (claim signature, assertion hashes, hashed URIs) agree,
// without anchors and with the test roots as anchors.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "c2pa.h"

namespace fs = std::filesystem;
using quellix::c2pa::State;

namespace {

const fs::path kData = QUELLIX_C2PA_TEST_DATA;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Case {
    fs::path file;
    bool anchors = false;
    std::string state;              // in this validator's words
    std::set<std::string> integrity;
};

// "error" lines: no store found reads as absent, a refused one as unreadable.
std::string state_of(const nlohmann::json& line) {
    if (line.contains("error"))
        return line["error"].get<std::string>().find("JumbfNotFound") != std::string::npos
                   ? "absent"
                   : "unreadable";
    std::string s = line["state"].get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::set<std::string> integrity_of(const std::vector<std::string>& codes) {
    std::set<std::string> out;
    for (const auto& c : codes)
        if (quellix::c2pa::is_integrity_code(c)) out.insert(c);
    return out;
}

std::vector<Case> load_cases() {
    std::vector<Case> cases;
    for (const auto& dir : fs::directory_iterator(kData)) {
        if (!dir.is_directory()) continue;
        for (const bool anchors : {false, true}) {
            std::ifstream in(dir.path() / (anchors ? "expected-test-anchors.jsonl" : "expected-untrusted.jsonl"));
            std::string text;
            while (std::getline(in, text)) {
                if (text.empty()) continue;
                const auto line = nlohmann::json::parse(text);
                Case c;
                c.file = dir.path() / line["file"].get<std::string>();
                c.anchors = anchors;
                c.state = state_of(line);
                if (line.contains("status"))
                    c.integrity = integrity_of(line["status"].get<std::vector<std::string>>());
                cases.push_back(std::move(c));
            }
        }
    }
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) {
        return std::tie(a.file, a.anchors) < std::tie(b.file, b.anchors);
    });
    return cases;
}

std::string join(const std::set<std::string>& codes) {
    std::string out;
    for (const auto& c : codes) out += (out.empty() ? "" : " ") + c;
    return out;
}

// A fixed "now" for signers without a time-stamp, so the outcome does not move with the clock.
constexpr std::time_t kNow = 1796083200;  // 2026-12-01

TEST(C2paReference, StateAndIntegrityCodesAgreeOnEverySample) {
    const auto cases = load_cases();
    ASSERT_FALSE(cases.empty()) << "no expected lines under " << kData;
    quellix::c2pa::TrustSettings none;
    quellix::c2pa::TrustSettings roots;
    std::string error;
    ASSERT_TRUE(roots.add_signer_anchors_file(kData / "certs" / "test_cert_root_bundle.pem", &error)) << error;
    quellix::c2pa::Options options;
    options.now = kNow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + (c.anchors ? " with test anchors" : " without anchors"));
        ASSERT_TRUE(fs::exists(c.file));
        const auto report = quellix::c2pa::validate(read_bytes(c.file), c.anchors ? roots : none, options);
        EXPECT_EQ(quellix::c2pa::state_name(report.state), c.state) << report.problem;
        EXPECT_EQ(join(integrity_of(report.codes)), join(c.integrity));
    }
}

}  // namespace
