// The quellix-service executable itself: its flags, and a clean stop on SIGINT and SIGTERM.

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
    // The process id in the name keeps test programs that run at the same time from writing over
    // one another's files.
    ScratchFile(const std::string& name, const std::string& text)
        : path(::testing::TempDir() + "quellix-main-" + std::to_string(getpid()) + "-" + name) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            // The bytes go out exactly as given, so a test decides for itself whether the file
            // ends in a newline.
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    // A copy would hold the same path, and whichever object died first would delete the file under
    // the other.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { std::remove(path.c_str()); }
};

TEST(ServiceExecutable, RefusesBadFlagsWithUsage) {
    // A token file that exists but holds nothing except white space must be refused just like a
    // missing one.
    const ScratchFile blank("blank-token", " \n");
    // The ports cover a number above 65535, one below 0, trailing letters and a missing value. The
    // hosts cover a name and an address with a part above 255.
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
        // Status 2 means the flags were refused. A service that accepts its flags but cannot bind
        // ends with 1, which other tests here rely on.
        EXPECT_EQ(wait_for_exit(child.pid), 2) << args[0];
        const std::string err = read_all(child.err);
        EXPECT_NE(err.find("usage: quellix-service"), std::string::npos) << err;
        std::fclose(child.out);
        std::fclose(child.err);
    }
}

TEST(ServiceExecutable, ServesOnTheChosenPortAndStopsCleanlyOnSignals) {
    // A signal ends the service, so each of the two needs a child of its own.
    for (int signal : {SIGTERM, SIGINT}) {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The number
        // chosen is read back from the first line on stdout.
        Child child = spawn_service({"--host", "127.0.0.1", "--port", "0"});
        ASSERT_GT(child.pid, 0);
        // This blocks until the service prints its line, so neither the request nor the signal
        // below can come before it is listening.
        const int port = listening_port(child.out);
        ASSERT_GT(port, 0);

        httplib::Client client("127.0.0.1", port);
        const auto answer = client.Get("/");
        ASSERT_TRUE(answer);
        // An unknown path is enough here: a 404 proves that a whole request and answer went
        // through, and its log line is looked for below.
        EXPECT_EQ(answer->status, 404);

        kill(child.pid, signal);
        EXPECT_EQ(wait_for_exit(child.pid), 0) << signal;
        // read_all runs to the end of the pipe, which comes once the child has closed its side.
        // Reading before the exit would block.
        const std::string err = read_all(child.err);
        EXPECT_NE(err.find("GET / 404"), std::string::npos) << err;
        std::fclose(child.out);
        std::fclose(child.err);
    }
}

// The counts and sources of the start-up line "Content Credentials trust: N signer anchors
// and M time-stamping authorities from DIR, FILE...; offline...".
struct TrustLine {
    // -1 stands for a line that was not read, so it cannot be taken for a real count of 0.
    int signers = -1, tsas = -1;
    std::string sources;
};
// Takes exactly one line from stderr, so it must be the first read there. With no line at all it
// returns the defaults and leaves it to the caller's checks to fail.
TrustLine read_trust_line(FILE* err) {
    char line[4096] = {};
    if (std::fgets(line, sizeof line, err) == nullptr) return {};
    static const std::regex form(
        "quellix-service: Content Credentials trust: ([0-9]+) signer anchors and ([0-9]+) "
        "time-stamping authorities from (.*); offline, so revocation is not checked and remote "
        "manifests are not fetched\n");
    std::cmatch m;
    // The whole line has to match, newline included, so a change in wording or a line longer than
    // the buffer is reported. ADD_FAILURE is used because the ASSERT macros cannot return from a
    // function with a result.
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
    // The root bundle is what lifts the same image from valid at 0.9 to trusted at 0.95; the
    // time-stamping list alone leaves it at 0.9. The flags also change places with --port, and the
    // last case gives --trust-anchors twice.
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
    // The cases must stay in this order: the run without files sets this base, the one-file runs
    // measure against it, and the two-file run adds the results up.
    int installed_signers = -1;
    std::map<std::string, int> added;  // signer anchors per file, from the one-file cases
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.size());
        Child child = spawn_service(c.args);
        ASSERT_GT(child.pid, 0);
        // Run from the build tree, the service takes the lists from the source tree.
        const TrustLine trust = read_trust_line(child.err);
        // The expected sources start with the installed folder and then name the files in flag
        // order, joined by a comma and a space, as in "DIR, FILE, FILE".
        std::string sources = QUELLIX_C2PA_TRUST_DIR;
        for (const auto& f : c.files) sources += ", " + f;
        EXPECT_EQ(trust.sources, sources);
        EXPECT_GT(trust.tsas, 0);
        if (c.files.empty()) installed_signers = trust.signers;
        // If the base were 20 and this run reported 23, the file would have added 3. The two-file
        // run must then show the base plus both such differences.
        if (c.files.size() == 1) added[c.files[0]] = trust.signers - installed_signers;
        if (c.files.size() == 2) {
            EXPECT_EQ(trust.signers, installed_signers + added[roots] + added[more]);
        }

        const int port = listening_port(child.out);
        ASSERT_GT(port, 0);
        httplib::Client client("127.0.0.1", port);
        // The form field has to be called "image"; the file name and type merely accompany it.
        const httplib::MultipartFormDataItems items = {{"image", image.str(), "generated.jpg", "image/jpeg"}};
        const auto answer = client.Post("/apilinl/api/v1/deep_fake", items);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        const auto body = nlohmann::json::parse(answer->body);
        EXPECT_EQ(body["content_credentials"]["state"], c.state) << answer->body;
        // Comparing doubles exactly works because the JSON number and the literal are the same
        // decimal, which parses to the same value.
        EXPECT_EQ(body["confidence"], c.confidence);
        kill(child.pid, SIGTERM);
        EXPECT_EQ(wait_for_exit(child.pid), 0);
        std::fclose(child.out);
        std::fclose(child.err);
    }
    // Without these checks the sum above would also hold if neither file had added anything.
    EXPECT_GT(installed_signers, 0);
    EXPECT_GT(added[roots], 0);
    EXPECT_GT(added[more], 0);
}

TEST(ServiceExecutable, WantsTheTokenFromItsFile) {
    const std::string token = "tk-5f0c1e2d9a";
    // The file ends in a newline while the header below sends the bare token, so the 200 shows
    // that the newline is not part of the token.
    const ScratchFile file("token", token + "\n");
    Child child = spawn_service({"--port", "0", "--token-file", file.path});
    ASSERT_GT(child.pid, 0);
    const int port = listening_port(child.out);
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    // Even the health check needs the token once one is set.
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
    // The token must not turn up in the log, although a request carried it.
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    std::fclose(child.out);
    std::fclose(child.err);
}

TEST(ServiceExecutable, WarnsWhenReachableFromOtherMachines) {
    // A documentation address no interface here holds: the warning comes, the bind fails.
    const ScratchFile token("token-2", "secret-token");
    // The token is needed to get past the flag check, which would otherwise end the service with 2
    // and never reach the bind.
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
    // 300 starts in groups of 12 make 25 rounds, each with signals spread over the first 200 ms.
    constexpr int kStarts = 300;
    constexpr int kAtOnce = 12;
    // The seed differs from run to run, so repeated runs try other moments. A failure prints its
    // delay.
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
        // The clock starts once the whole group is spawned, so the earlier children are a little
        // older than their delay says.
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::size_t> order(children.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorting the indices lets one thread send the signals on time: delays of 900, 100 and 500
        // give the order 1, 2, 0. Unsorted, the 900 would hold up the two shorter ones.
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return delays[a] < delays[b]; });
        for (const std::size_t i : order) {
            std::this_thread::sleep_until(started + std::chrono::microseconds(delays[i]));
            kill(children[i].pid, SIGTERM);
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            const int status = wait_for_exit(children[i].pid);
            // 0 is the clean stop and 143 is death by SIGTERM. A child still running after the
            // bounded wait gives -1 and fails, as does any other status.
            EXPECT_TRUE(status == 0 || status == 128 + SIGTERM)
                << "signal after " << delays[i] << " us: " << status;
            std::fclose(children[i].out);
            std::fclose(children[i].err);
        }
    }
}

// A plain connection to the service on loopback; -1 when refused.
int connect_to(int port) {
    // Close-on-exec keeps a child spawned later from inheriting the socket and holding the
    // connection open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrives on `fd` until the service ends it or `within` passes.
std::string read_until_end(int fd, std::chrono::milliseconds within) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        // The time left is worked out anew each round, so a slow trickle of data cannot stretch
        // the wait beyond the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return text;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly end, while an error adds a marker so that a dropped connection shows in
        // the failure text.
        if (n <= 0) return n == 0 ? text : text + "<reset>";
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(ServiceExecutable, AFullHouseOfIdleConnectionsFitsIn2GBOfAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of shadow memory";
#endif
    // This has to equal the service's own limit on connections: 256 are held, and the next one
    // must be turned away.
    constexpr int kCap = 256;
    // And under the soft limit of open files many desktops keep (1024, or less), which a
    // full house with its library instances and those waiting outside goes past.
    Child child = spawn_service({"--port", "0"}, 2L * 1024 * 1024, 512);
    ASSERT_GT(child.pid, 0);
    const int port = listening_port(child.out);
    ASSERT_GT(port, 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<int> held;
    for (int i = 0; i < kCap; ++i) {
        held.push_back(connect_to(port));
        ASSERT_GE(held.back(), 0) << i;
        // Half a request head: each connection holds its thread.
        const std::string_view line = "GET /health HTTP/1.1\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // kill the test program.
        ASSERT_GT(send(held.back(), line.data(), line.size(), MSG_NOSIGNAL), 0) << i;
    }
    // Once every one of them has a thread, the next gets the quick answer, not a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int extra = connect_to(port);
    ASSERT_GE(extra, 0);
    const std::string ask = "GET /health HTTP/1.1\r\n" + host + "\r\n";
    ASSERT_GT(send(extra, ask.data(), ask.size(), MSG_NOSIGNAL), 0);
    const std::string turned_away = read_until_end(extra, std::chrono::seconds(5));
    EXPECT_EQ(turned_away.rfind("HTTP/1.1 503 ", 0), 0u) << turned_away;
    close(extra);
    // And every held one is still served.
    const std::string rest = host + "Connection: close\r\n\r\n";
    for (const int fd : held) ASSERT_GT(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), 0);
    int answered = 0;
    for (const int fd : held) {
        const std::string answer = read_until_end(fd, std::chrono::seconds(5));
        if (answer.rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
        else ADD_FAILURE() << answer;
        close(fd);
    }
    EXPECT_EQ(answered, kCap);
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_for_exit(child.pid), 0);
    std::fclose(child.out);
    std::fclose(child.err);
}

TEST(ServiceExecutable, ReportsAPortInUse) {
    httplib::Server holder;
    // The holder stays in scope to the end of the test, which keeps the port taken while the
    // service tries it.
    const int taken = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(taken, 0);
    Child child = spawn_service({"--port", std::to_string(taken)});
    ASSERT_GT(child.pid, 0);
    // Status 1, not 2: the flags are fine and it is the bind that fails.
    EXPECT_EQ(wait_for_exit(child.pid), 1);
    const std::string err = read_all(child.err);
    EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
    std::fclose(child.out);
    std::fclose(child.err);
}

}  // namespace
