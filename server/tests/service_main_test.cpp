// The quellix-service executable itself: its flags, and a clean stop on SIGINT and SIGTERM.

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include "service_process.h"
#include "support/qt_wait.h"

namespace {

using namespace quellix::server::testing;

// A file in the test's scratch folder holding `text`.
// A file in the test's temporary folder, removed again with the object.
struct ScratchFile {
    std::string path;
    ScratchFile(const std::string& name, const std::string& text)
        : path(::testing::TempDir() + "quellix-main-" + std::to_string(getpid()) + "-" + name) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { std::remove(path.c_str()); }
};

TEST(ServiceExecutable, RefusesBadFlagsWithUsage) {
    const ScratchFile blank("blank-token", " \n");
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"}, {"--port", "-1"},         {"--port", "80a"}, {"--port"},
        {"--host", "example.org"}, {"--host", "999.1.1.1"}, {"--verbose"},
        // Beyond this machine only with a token; refused before anything is bound.
        {"--host", "0.0.0.0"}, {"--host", "::"},
        {"--token-file", blank.path}, {"--token-file", "/nonexistent/quellix-token"},
        {"--trust-anchors"}, {"--trust-anchors", "/nonexistent/roots.pem"},
        {"--trust-anchors", QUELLIX_SERVICE_BINARY},  // a file without a certificate
    };
    for (const auto& args : cases) {
        Child child = spawn_service(args);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(wait_for_exit(child.pid), 2) << args[0];
        const std::string err = read_all(child.err);
        EXPECT_NE(err.find("usage: quellix-service"), std::string::npos) << err;
        std::fclose(child.out);
        std::fclose(child.err);
    }
}

TEST(ServiceExecutable, ServesOnTheChosenPortAndStopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        Child child = spawn_service({"--host", "127.0.0.1", "--port", "0"});
        ASSERT_GT(child.pid, 0);
        const int port = listening_port(child.out);
        ASSERT_GT(port, 0);

        httplib::Client client("127.0.0.1", port);
        const auto answer = client.Get("/");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);

        kill(child.pid, signal);
        EXPECT_EQ(wait_for_exit(child.pid), 0) << signal;
        const std::string err = read_all(child.err);
        EXPECT_NE(err.find("GET / 404"), std::string::npos) << err;
        std::fclose(child.out);
        std::fclose(child.err);
    }
}

// The counts and sources of the start-up line "Content Credentials trust: N signer anchors
// and M time-stamping authorities from DIR, FILE...; offline...".
struct TrustLine {
    int signers = -1, tsas = -1;
    std::string sources;
};
TrustLine read_trust_line(FILE* err) {
    char line[4096] = {};
    if (std::fgets(line, sizeof line, err) == nullptr) return {};
    static const std::regex form(
        "quellix-service: Content Credentials trust: ([0-9]+) signer anchors and ([0-9]+) "
        "time-stamping authorities from (.*); offline, so revocation is not checked and remote "
        "manifests are not fetched\n");
    std::cmatch m;
    if (!std::regex_match(line, m, form)) {
        ADD_FAILURE() << line;
        return {};
    }
    return {std::stoi(m[1]), std::stoi(m[2]), m[3]};
}

TEST(ServiceExecutable, TrustAnchorsFromTheFlagMakeTheirSignersTrusted) {
    const std::string data = QUELLIX_C2PA_TEST_DATA;
    const std::string roots = data + "/certs/test_cert_root_bundle.pem";
    // A second file of anchors, to show that the flag adds up rather than replaces.
    const std::string more = std::string(QUELLIX_C2PA_TRUST_DIR) + "/C2PA-TSA-TRUST-LIST.pem";
    std::ifstream in(data + "/made/generated-es256.jpg", std::ios::binary);
    std::ostringstream image;
    image << in.rdbuf();
    const struct {
        std::vector<std::string> args;
        const char* state;
        double confidence;
        std::vector<std::string> files;
    } cases[] = {
        {{"--port", "0"}, "valid", 0.9, {}},
        {{"--port", "0", "--trust-anchors", roots}, "trusted", 0.95, {roots}},
        {{"--trust-anchors", more, "--port", "0"}, "valid", 0.9, {more}},
        {{"--trust-anchors", roots, "--port", "0", "--trust-anchors", more}, "trusted", 0.95, {roots, more}},
    };
    int installed_signers = -1;
    std::map<std::string, int> added;  // signer anchors per file, from the one-file cases
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.size());
        Child child = spawn_service(c.args);
        ASSERT_GT(child.pid, 0);
        // Run from the build tree, the service takes the lists from the source tree.
        const TrustLine trust = read_trust_line(child.err);
        std::string sources = QUELLIX_C2PA_TRUST_DIR;
        for (const auto& f : c.files) sources += ", " + f;
        EXPECT_EQ(trust.sources, sources);
        EXPECT_GT(trust.tsas, 0);
        if (c.files.empty()) installed_signers = trust.signers;
        if (c.files.size() == 1) added[c.files[0]] = trust.signers - installed_signers;
        if (c.files.size() == 2) {
            EXPECT_EQ(trust.signers, installed_signers + added[roots] + added[more]);
        }

        const int port = listening_port(child.out);
        ASSERT_GT(port, 0);
        httplib::Client client("127.0.0.1", port);
        const httplib::MultipartFormDataItems items = {{"image", image.str(), "generated.jpg", "image/jpeg"}};
        const auto answer = client.Post("/apilinl/api/v1/deep_fake", items);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        const auto body = nlohmann::json::parse(answer->body);
        EXPECT_EQ(body["content_credentials"]["state"], c.state) << answer->body;
        EXPECT_EQ(body["confidence"], c.confidence);
        kill(child.pid, SIGTERM);
        EXPECT_EQ(wait_for_exit(child.pid), 0);
        std::fclose(child.out);
        std::fclose(child.err);
    }
    EXPECT_GT(installed_signers, 0);
    EXPECT_GT(added[roots], 0);
    EXPECT_GT(added[more], 0);
}

TEST(ServiceExecutable, WantsTheTokenFromItsFile) {
    const std::string token = "tk-5f0c1e2d9a";
    const ScratchFile file("token", token + "\n");
    Child child = spawn_service({"--port", "0", "--token-file", file.path});
    ASSERT_GT(child.pid, 0);
    const int port = listening_port(child.out);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    const auto without = client.Get("/health");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401);
    const auto with = client.Get("/health", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_for_exit(child.pid), 0);
    const std::string err = read_all(child.err);
    EXPECT_NE(err.find("GET /health 401"), std::string::npos) << err;
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    std::fclose(child.out);
    std::fclose(child.err);
}

TEST(ServiceExecutable, WarnsWhenReachableFromOtherMachines) {
    // A documentation address no interface here holds: the warning comes, the bind fails.
    const ScratchFile token("token-2", "secret-token");
    Child child = spawn_service({"--host", "192.0.2.1", "--port", "0", "--token-file", token.path});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_for_exit(child.pid), 1);
    const std::string err = read_all(child.err);
    EXPECT_NE(err.find("warning"), std::string::npos) << err;
    EXPECT_NE(err.find("other machines"), std::string::npos) << err;
    std::fclose(child.out);
    std::fclose(child.err);
}

// A stop signal at any moment of start-up ends the service: by its default action before
// the service takes it over, cleanly after.
TEST(ServiceExecutable, StopsOnASignalAtAnyMomentOfStartUp) {
    constexpr int kStarts = 300;
    constexpr int kAtOnce = 12;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 200'000);
    for (int first = 0; first < kStarts; first += kAtOnce) {
        std::vector<Child> children;
        std::vector<int> delays;
        for (int i = first; i < std::min(kStarts, first + kAtOnce); ++i) {
            children.push_back(spawn_service({"--port", "0"}));
            ASSERT_GT(children.back().pid, 0);
            delays.push_back(delay_us(random));
        }
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::size_t> order(children.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return delays[a] < delays[b]; });
        for (const std::size_t i : order) {
            std::this_thread::sleep_until(started + std::chrono::microseconds(delays[i]));
            kill(children[i].pid, SIGTERM);
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            const int status = wait_for_exit(children[i].pid);
            EXPECT_TRUE(status == 0 || status == 128 + SIGTERM)
                << "signal after " << delays[i] << " us: " << status;
            std::fclose(children[i].out);
            std::fclose(children[i].err);
        }
    }
}

TEST(ServiceExecutable, ReportsAPortInUse) {
    httplib::Server holder;
    const int taken = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(taken, 0);
    Child child = spawn_service({"--port", std::to_string(taken)});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_for_exit(child.pid), 1);
    const std::string err = read_all(child.err);
    EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
    std::fclose(child.out);
    std::fclose(child.err);
}

}  // namespace
