/*
 * Runs QuellixAPI against real loopback sockets and checks both the records it returns and what
 * the other end received. The ServiceTest fixture supplies a server, a scratch folder, an image
 * and a client; a test sets the server's answers, then calls analyze_image for both endpoints or
 * _test_endpoint for a single URL, and last reads the recorded requests. RawListener and
 * DripServer work on the socket directly where the timing or breaking of a connection is the
 * point. Routes have to be set before the call, and helper threads joined before the plain
 * variables they fill are read.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/quellix_api.h"
#include "support/http_server.h"

namespace {

namespace fs = std::filesystem;
using quellix::testing::HttpServer;

// Compared as a whole, so a change of wording in the client has to be repeated here. It covers
// every way of DeadService; OtherFailuresCarryTheClientsMessage checks that an unrelated failure
// does not borrow it.
constexpr const char* connection_failed = "Connection failed. Please check if server is running.";
const std::string deepfake_path = "/apilinl/api/v1/deep_fake";
const std::string exif_path = "/apilinl/api/v1/exif_data";

// A scratch folder removed with the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer;
        // afterwards the same string holds the name of the folder created.
        std::string pattern = (fs::temp_directory_path() / "quellix-api-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code form reports a failed removal instead of throwing, since an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The seed is fixed, so equal lengths give equal bytes and a shorter result is the beginning of a
// longer one. The bytes range over 0 to 255, including NUL and line breaks, so an upload treated
// as text would not compare equal.
std::string some_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

fs::path write_file(const fs::path& path, const std::string& bytes) {
    // Some names in name_cases contain folders, such as a/b/c/shot.png, which have to exist before
    // the file can be created.
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // caller can upload the file as soon as the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port field stays 0, which makes bind pick a free port; getsockname then tells which. The
    // socket is closed without ever listening, so a connection to that number is refused. Ask for
    // the port just before using it, because the system may hand it out again.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Built afresh for each test. The order of the members matters: image is written from dir and
// image_bytes, and api takes its address from server, so each has to come after what it uses. The
// server is destroyed last.
class ServiceTest : public ::testing::Test {
protected:
    HttpServer server;
    TempDir dir;
    std::string image_bytes = some_bytes(200 * 1024);
    std::string image = write_file(dir.path() / "photo.jpg", image_bytes).string();
    QuellixAPI api{server.base_url()};
};

TEST_F(ServiceTest, AddressesAreBasePlusPath) {
    QuellixAPI other("http://example.invalid:8000");
    EXPECT_EQ(other.base_url(), "http://example.invalid:8000");
    EXPECT_EQ(other.deepfake_endpoint(), deepfake_path);
    EXPECT_EQ(other.exif_endpoint(), exif_path);
}

// One answer of the deepfake endpoint and the record it should become. Exactly one of data and
// error is set: a JSON null is data that holds null, and an empty error body is an error that
// holds an empty string, neither of which equals an absent value.
struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    bool success;
    std::optional<Payload> data;       // on success
    std::optional<std::string> error;  // on failure
};

// Valid JSON, but 300 arrays deep. The case too_deep_is_text expects it back as a plain string of
// 600 characters, so the client has to stop parsing at some smaller depth.
const std::string deep_nesting = std::string(300, '[') + std::string(300, ']');

// Status 200 alone counts as success, so 201 becomes an error carrying its body. A 200 body that
// does not parse is kept as a string instead of failing. A byte that is not valid UTF-8 becomes
// U+FFFD, in text and inside JSON alike: "ok\xff", three bytes, turns into "ok" plus EF BF BD,
// five bytes. When adding a case, mind that a \x escape swallows hex digits that follow it; the n
// after \xff here is not one.
const AnswerCase answer_cases[] = {
    {"json_object", 200, R"({"is_deepfake": false, "confidence": 0.93, "raw_score": 0.12, "n": 3})",
     true, Payload::parse(R"({"is_deepfake": false, "confidence": 0.93, "raw_score": 0.12, "n": 3})"),
     {}},
    {"json_scalar", 200, "42", true, Payload(42), {}},
    {"json_null", 200, "null", true, Payload(nullptr), {}},
    {"not_json", 200, "<html>busy</html>", true, Payload("<html>busy</html>"), {}},
    {"empty", 200, "", true, Payload(""), {}},
    {"trailing_garbage", 200, "{} x", true, Payload("{} x"), {}},
    {"invalid_utf8_text", 200, "ok\xff", true, Payload("ok\xEF\xBF\xBD"), {}},
    {"invalid_utf8_in_json", 200, "{\"Make\": \"Ca\xffnon\"}", true,
     Payload::parse("{\"Make\": \"Ca\xEF\xBF\xBDnon\"}"), {}},
    {"too_deep_is_text", 200, deep_nesting, true, Payload(deep_nesting), {}},
    {"not_found", 404, "no such endpoint", false, {}, "no such endpoint"},
    {"server_error", 500, "{\"detail\": \"boom\"}", false, {}, "{\"detail\": \"boom\"}"},
    {"created_is_not_success", 201, "{}", false, {}, "{}"},
    {"empty_error_body", 503, "", false, {}, ""},
};

class Answers : public ServiceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, BecomeRecordsAndTheOtherEndpointIsStillCalled) {
    const auto& c = GetParam();
    server.answer(deepfake_path, c.status, c.body);
    // The second endpoint answers well in every case, so a failure of its record could only come
    // from how the first one was handled.
    server.answer(exif_path, 200, R"({"exif_data": {"Make": "Canon"}})");

    const AnalysisResult result = api.analyze_image(image);

    // A failed endpoint is reported in its own record. The error of the whole result stays empty
    // even for the 404, 500 and 503 cases; Cancel shows when it is filled.
    EXPECT_EQ(result.error, "");
    ASSERT_TRUE(result.deepfake_analysis);
    const EndpointResult& df = *result.deepfake_analysis;
    EXPECT_EQ(df.success, c.success);
    EXPECT_EQ(df.status_code, c.status);
    EXPECT_EQ(df.data, c.data);
    EXPECT_EQ(df.error, c.error);

    ASSERT_TRUE(result.exif_analysis);
    EXPECT_TRUE(result.exif_analysis->success);
    EXPECT_EQ(result.exif_analysis->data, Payload::parse(R"({"exif_data": {"Make": "Canon"}})"));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The calls are made one after the other, deepfake first. Tests that fail or cancel the first
    // call rely on this order.
    EXPECT_EQ(seen[0].path, deepfake_path);
    EXPECT_EQ(seen[1].path, exif_path);
}

// The label becomes the end of the test's name, so googletest needs it to be unique in the table
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Answers, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, IntegersStayApartFromFloats) {
    server.answer(deepfake_path, 200, R"({"a": 1, "b": 1.0})");
    // Unlike analyze_image, this takes a complete URL and makes one call, so a single route is
    // enough. The last argument is the time-out in seconds.
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, 5);
    ASSERT_TRUE(r.data);
    EXPECT_TRUE((*r.data)["a"].is_number_integer());
    EXPECT_TRUE((*r.data)["b"].is_number_float());
}

TEST_F(ServiceTest, RedirectIsNotFollowed) {
    server.on("POST", deepfake_path, [](const httplib::Request&, httplib::Response& res) {
        // A 307 asks for the same method and body again, so a client that followed it would post
        // the image to the second path. That path answers 200 below, which would show up as a
        // success and a second request.
        res.set_redirect(exif_path, 307);
        res.set_content("moved", "text/plain");
    });
    server.answer(exif_path, 200, "{}");
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, 5);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status_code, 307);
    EXPECT_EQ(r.error, "moved");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ServiceTest, AccessTokenGoesAsBearerHeaderToBothEndpoints) {
    server.answer(deepfake_path, 200, "{}");
    server.answer(exif_path, 200, "{}");
    const QuellixAPI with_token(server.base_url(), "s3cr3t-T0ken.value");
    const AnalysisResult result = with_token.analyze_image(image);
    ASSERT_TRUE(result.deepfake_analysis && result.exif_analysis);
    EXPECT_TRUE(result.deepfake_analysis->success);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen)
        EXPECT_EQ(request.header("Authorization"), "Bearer s3cr3t-T0ken.value");
}

TEST_F(ServiceTest, WithoutATokenNoAuthorizationHeaderIsSent) {
    server.answer(deepfake_path, 200, "{}");
    server.answer(exif_path, 200, "{}");
    api.analyze_image(image);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) EXPECT_EQ(request.headers.count("Authorization"), 0u);
}

TEST_F(ServiceTest, TokenWithALineBreakIsNotSentAndNotRepeated) {
    // Copied into a header as it stands, this token would end the Authorization line and start a
    // header of its own. The client has to refuse before connecting.
    const QuellixAPI bad(server.base_url(), "abc\r\nX-Injected: 1");
    const AnalysisResult result = bad.analyze_image(image);
    ASSERT_TRUE(result.deepfake_analysis);
    EXPECT_FALSE(result.deepfake_analysis->success);
    ASSERT_TRUE(result.deepfake_analysis->error);
    // Both sides of the line break are looked for, as a message quoting either piece would give
    // away part of the token.
    EXPECT_EQ(result.deepfake_analysis->error->find("abc"), std::string::npos);
    EXPECT_EQ(result.deepfake_analysis->error->find("Injected"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
}

struct NameCase {
    const char* label;
    std::string relative_path;  // under the scratch folder
    std::string sent_name;      // the part's file name as the server reads it
};

// The name travels in quotes inside the part's header, so a quote would end it early and a line
// break would start a new header line. These become %22, %0D and %0A; backslashes and UTF-8 bytes
// pass unchanged. For example, two\nlines.jpg is sent as two%0Alines.jpg.
const NameCase name_cases[] = {
    {"plain", "photo.jpg", "photo.jpg"},
    {"directories_dropped", "a/b/c/shot.png", "shot.png"},
    {"spaces_and_unicode", "my caf\xC3\xA9 pic.webp", "my caf\xC3\xA9 pic.webp"},
    {"double_quote", "say \"cheese\".jpg", "say %22cheese%22.jpg"},
    {"backslash", "back\\slash.jpg", "back\\slash.jpg"},
    {"newline", "two\nlines.jpg", "two%0Alines.jpg"},
    {"header_injection", "x\r\nContent-Type: text-evil\r\nX-Injected: 1.jpg",
     "x%0D%0AContent-Type: text-evil%0D%0AX-Injected: 1.jpg"},
    {"quote_breaks_out", "a\"; name=\"other.jpg", "a%22; name=%22other.jpg"},
};

class Upload : public ServiceTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Upload, ServerReceivesOneImagePartWithTheBaseName) {
    const auto& c = GetParam();
    // The length is 71,683 bytes, not a whole number of KiB, and the file ends in three zero
    // bytes. Code that took the content for a C string or dropped the last partial block would
    // fail the comparison below.
    const std::string bytes = some_bytes(70 * 1024) + std::string(3, '\0');
    const std::string path = write_file(dir.path() / c.relative_path, bytes).string();
    server.answer(deepfake_path, 200, "{}");

    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, path, 5);
    ASSERT_TRUE(r.success) << r.error.value_or("");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, deepfake_path);
    // rfind with position 0 can match at the start alone, so a result of 0 means the header begins
    // with this text. The boundary after it is left open.
    EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    // libcurl can add "Expect: 100-continue" to an upload and then pause for the server's consent
    // before sending the body; the client has to keep that header out.
    EXPECT_FALSE(req.headers.count("Expect"));
    EXPECT_FALSE(req.headers.count("X-Injected"));
    EXPECT_FALSE(req.headers.count("Authorization"));
    ASSERT_EQ(req.files.size(), 1u);
    EXPECT_EQ(req.files[0].name, "image");
    EXPECT_EQ(req.files[0].filename, c.sent_name);
    EXPECT_EQ(req.files[0].content_type, "application/octet-stream");
    EXPECT_EQ(req.files[0].content, bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, Upload, ::testing::ValuesIn(name_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServiceTest, EachEndpointGetsTheWholeFile) {
    server.answer(deepfake_path, 200, "{}");
    server.answer(exif_path, 200, "{}");
    const std::string empty = write_file(dir.path() / "empty.png", "").string();
    // Two calls per file: the content must start from the beginning again for the second endpoint,
    // not from where the first upload ended. An empty file is a valid upload and still sends its
    // part.
    for (const std::string& path : {image, empty}) {
        const AnalysisResult result = api.analyze_image(path);
        EXPECT_TRUE(result.deepfake_analysis && result.deepfake_analysis->success);
        EXPECT_TRUE(result.exif_analysis && result.exif_analysis->success);
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].files.size(), 1u);
        // Requests 0 and 1 belong to the image, 2 and 3 to the empty file.
        EXPECT_EQ(seen[i].files[0].content, i < 2 ? image_bytes : "");
    }
}

TEST_F(ServiceTest, MissingFileSendsNothing) {
    const std::string gone = (dir.path() / "deleted.jpg").string();
    const AnalysisResult result = api.analyze_image(gone);
    // The reason is the system's text for the error, and the path is quoted in full, not cut to
    // its base name.
    const std::string expected = "Cannot open \"" + gone + "\": No such file or directory";
    // The same failure is recorded for both endpoints, so the first one does not end the analysis,
    // and neither has a status code because no server was asked.
    for (const auto& record : {result.deepfake_analysis, result.exif_analysis}) {
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->success);
        EXPECT_FALSE(record->status_code);
        EXPECT_FALSE(record->data);
        EXPECT_EQ(record->error, expected);
    }
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServiceTest, UnreadableTargetsSendNothing) {
    const std::string folder = dir.path().string();
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, folder, 5);
    EXPECT_FALSE(r.success);
    // On Linux a folder can be opened for reading without an error, so checking the open call
    // alone would not produce this message.
    EXPECT_EQ(r.error, "Cannot open \"" + folder + "\": Is a directory");

    if (geteuid() != 0) {  // root reads anything
        const std::string locked = write_file(dir.path() / "locked.jpg", "x").string();
        // Mode 0 keeps the file from being read but not from being deleted: removal depends on the
        // rights of the folder, so TempDir can still clean up.
        chmod(locked.c_str(), 0);
        const EndpointResult denied = api._test_endpoint(server.base_url() + deepfake_path, locked, 5);
        EXPECT_EQ(denied.error, "Cannot open \"" + locked + "\": Permission denied");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServiceTest, PathWithANulByteIsNotTruncated) {
    // The explicit length keeps the zero byte; without it the literal would end at once and add
    // nothing. A C function given this path would see just the existing photo.jpg, so the upload
    // would succeed with the wrong file. The client has to reject it instead.
    const std::string tricky = image + std::string("\0.txt", 5);
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, tricky, 5);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.value_or("").find("Invalid argument"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServiceTest, InvalidTimeOutSendsNothing) {
    // NaN is listed because each ordered comparison with it is false: a check written as t <= 0
    // would let it through.
    for (double t : {0.0, -1.0, std::nan("")}) {
        const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, t);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error.value_or("").rfind("Invalid time-out", 0), 0u) << t;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// Port 0 leaves the choice to bind, so whoever uses this address has to call getsockname to learn
// the real port.
sockaddr_in loopback_any_port() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1 that the test drives by hand.
class RawListener {
public:
    explicit RawListener(int backlog) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback_any_port();
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, backlog);
        // Overwrites the 0 in addr with the port that was assigned; port() and fill_queue() both
        // depend on the stored copy.
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        addr_ = addr;
    }
    ~RawListener() {
        // The order matters: shutdown makes a blocked accept() fail, the closer thread then
        // returns and can be joined, and the descriptor is closed last. Closed earlier, its number
        // could be reused while the thread is still calling accept() on it. Without
        // hang_up_on_everyone() there is no thread to join.
        shutdown(fd_, SHUT_RDWR);  // wakes the closer's accept()
        if (closer_.joinable()) closer_.join();
        for (int c : others_) close(c);
        close(fd_);
    }
    int port() const { return ntohs(addr_.sin_port); }

    // Fills the accept queue, so the next connection attempt is never answered.
    void fill_queue() {
        // Four attempts are more than the backlog of 0 used by DeadService has room for. The
        // sockets are non-blocking, so an attempt that gets no reply does not stall the test, and
        // they stay open until the destructor because closing them could free places in the queue.
        for (int i = 0; i < 4; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
            others_.push_back(c);
        }
    }

    // Accepts connections and closes each at once, answering nothing.
    void hang_up_on_everyone() {
        closer_ = std::thread([fd = fd_] {
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                // Reached when the destructor shuts the socket down; this is the normal way out of
                // the loop.
                if (c < 0) return;
                close(c);
            }
        });
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
    std::vector<int> others_;
    std::thread closer_;
};

enum class Deadness { nothing_listens, hangs_up, never_accepts };

struct DeadCase {
    const char* label;
    Deadness how;
};

const DeadCase dead_cases[] = {
    {"nothing_listens", Deadness::nothing_listens},
    {"hangs_up_without_answer", Deadness::hangs_up},
    // The connect phase times out; that is a connection failure, not a time-out.
    {"never_accepts", Deadness::never_accepts},
};

class DeadService : public ::testing::TestWithParam<DeadCase> {};

TEST_P(DeadService, GivesConnectionFailureForBoth) {
    TempDir dir;
    const std::string image = write_file(dir.path() / "p.jpg", some_bytes(4096)).string();
    // Created for every case, though nothing_listens replaces its port below. The backlog of 0 is
    // what lets fill_queue() succeed with a few sockets.
    RawListener listener(0);
    int port = listener.port();
    switch (GetParam().how) {
        case Deadness::nothing_listens: port = closed_port(); break;
        case Deadness::hangs_up: listener.hang_up_on_everyone(); break;
        case Deadness::never_accepts: listener.fill_queue(); break;
    }
    QuellixAPI api("http://127.0.0.1:" + std::to_string(port));
    // A short time-out, because never_accepts has to wait it out for each of the two endpoints.
    const AnalysisResult result = api.analyze_image(image, 0.5);

    EXPECT_EQ(result.error, "");
    for (const auto& record : {result.deepfake_analysis, result.exif_analysis}) {
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->success);
        EXPECT_FALSE(record->status_code);
        EXPECT_FALSE(record->data);
        // One message for three different events: a refused connection, one closed before any
        // status line, and one never completed. The last must not read as a time-out although it
        // was a clock that ended it.
        EXPECT_EQ(record->error, connection_failed);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeadService, ::testing::ValuesIn(dead_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServiceTest, SilentServiceTimesOutAndTheOtherEndpointStillRuns) {
    // The handler goes on waiting after the client has given up, so the second endpoint is served
    // while the first is still blocked. Destroying the fixture's server lets it go.
    server.on("POST", deepfake_path, server.hang());
    server.answer(exif_path, 200, R"({"Make": "Nikon"})");

    const AnalysisResult result = api.analyze_image(image, 0.5);

    ASSERT_TRUE(result.deepfake_analysis);
    EXPECT_FALSE(result.deepfake_analysis->success);
    EXPECT_FALSE(result.deepfake_analysis->status_code);
    // This is the limit on silence, which equals the time-out given. DrippingAnswer covers the
    // other limit, twice as long, on the whole answer.
    EXPECT_EQ(result.deepfake_analysis->error, "Request timed out after 0.5 seconds");
    ASSERT_TRUE(result.exif_analysis);
    EXPECT_TRUE(result.exif_analysis->success);
    EXPECT_EQ(result.error, "");
}

TEST_F(ServiceTest, StalledBodyTimesOut) {
    // Headers and a first chunk arrive, then nothing.
    server.on("POST", deepfake_path, [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
            // The first call gets offset 0 and sends five bytes of unfinished JSON. The next comes
            // with offset 5 and borrows the hanging handler just for its wait, with a dummy
            // request and response; returning false then abandons the answer.
            if (offset == 0) return sink.write("{\"a\":", 5);
            auto hang = server.hang();
            httplib::Request req;
            httplib::Response ignored;
            hang(req, ignored);
            return false;
        });
    });
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, 0.5);
    EXPECT_FALSE(r.success);
    // The message names 0.5 and not 1 second: the silence after the first chunk ends the call
    // before the limit on the whole answer is reached.
    EXPECT_EQ(r.error, "Request timed out after 0.5 seconds");
}

TEST_F(ServiceTest, SlowButSteadyAnswerIsNotCutOff) {
    // Twelve pieces, 100 ms apart: longer than the time-out in all, never idle that long, and
    // within the whole answer's limit of twice the time-out.
    server.on("POST", deepfake_path, [](const httplib::Request&, httplib::Response& res) {
        // Shared ownership keeps the counter alive after the route handler has returned, which is
        // when the provider is called.
        auto piece = std::make_shared<int>(0);
        res.set_chunked_content_provider("application/json", [piece](size_t, httplib::DataSink& sink) {
            const int i = (*piece)++;
            // The thirteenth call ends the answer. Before it, call 0 sends "[", calls 1 to 10 send
            // "1," and call 11 sends "1]", which makes eleven ones in about 1.2 seconds, against a
            // time-out of 1 and a limit of 2.
            if (i == 12) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string text = i == 0 ? "[" : i == 11 ? "1]" : "1,";
            return sink.write(text.data(), text.size());
        });
    });
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, 1);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.data, Payload::parse("[1,1,1,1,1,1,1,1,1,1,1]"));
}

TEST_F(ServiceTest, SlowButSteadyUploadIsNotCutOff) {
    // A pipe stands in for a file that arrives slowly; its length is unknown, so the upload is
    // chunked, and each piece is written 100 ms after the last.
    const std::string fifo = (dir.path() / "slow.jpg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    server.answer(deepfake_path, 200, "{}");
    std::string sent;
    std::thread writer([&] {
        // Opening a pipe for writing waits until the other side opens it for reading, so the
        // pieces start when the client has the file open.
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        // Twelve pieces take about 1.2 seconds, more than the time-out of 0.5 and also more than
        // twice that. The upload can thus pass only if its total length is not limited and just
        // the gaps of 100 ms are judged. The pieces are 1000 to 1011 bytes long, so a lost or
        // repeated one changes the total.
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string piece = some_bytes(1000 + static_cast<std::size_t>(i));
            if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
            sent += piece;
        }
        // Closing the last writing end is what the client reads as the end of the file; until then
        // it waits for more.
        close(fd);
    });
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, fifo, 0.5);
    // Has to come before sent is read below, as the writer changes it without a lock.
    writer.join();
    ASSERT_TRUE(r.success) << r.error.value_or("");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].files.size(), 1u);
    EXPECT_EQ(seen[0].files[0].content, sent);
}

TEST_F(ServiceTest, UploadStreamsFromTheOpenFile) {
    // The second half of the file is written only once the server has bytes of the first:
    // a client that read the whole file before sending would wait for ever here.
    const std::string fifo = (dir.path() / "growing.jpg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::mutex mutex;
    std::string content, part_name;
    std::atomic<std::size_t> arrived{0};
    // A stream route hands over the body while it is arriving, where the handler of an ordinary
    // route runs once the body is complete. The callbacks run on a server thread: the mutex guards
    // the two strings, and the atomic counter lets the writer poll for progress without it.
    server.on_stream("POST", deepfake_path, [&](const httplib::Request&, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
        reader(
            [&](const httplib::MultipartFormData& part) {
                std::lock_guard lock(mutex);
                part_name = part.name;
                return true;
            },
            [&](const char* data, size_t n) {
                std::lock_guard lock(mutex);
                content.append(data, n);
                arrived += n;
                return true;
            });
        res.set_content("{}", "application/json");
    });
    // The first part is larger than the 65,536 bytes a Linux pipe holds by default, so writing it
    // finishes only after the client has begun to read.
    const std::string first = some_bytes(100000), second = some_bytes(5000);
    bool seen_before_the_end = false;
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        bool ok = write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
        // Bounds the wait: if nothing arrives in ten seconds the rest is written anyway, and the
        // test fails on seen_before_the_end instead of hanging. The time-out of 20 seconds passed
        // to the client is longer, so it does not interfere first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ok && arrived == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Noted before the second part is written, since bytes that arrive later prove nothing
        // about streaming. A plain bool is enough because the test reads it after the join.
        seen_before_the_end = arrived > 0;
        if (ok) ok = write(fd, second.data(), second.size()) == static_cast<ssize_t>(second.size());
        close(fd);
    });
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, fifo, 20);
    writer.join();
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_TRUE(seen_before_the_end);
    std::lock_guard lock(mutex);
    EXPECT_EQ(part_name, "image");
    EXPECT_EQ(content, first + second);
}

// A loopback server that reads the whole upload, waits `first`, sends the first `at_once`
// bytes of its answer, then the rest one piece per `gap` (a byte, or a whole line while
// `by_line`: the client sees headers a line at a time), each piece inside the time-out.
class DripServer {
public:
    DripServer(std::string answer, std::size_t at_once, bool by_line, std::chrono::milliseconds gap,
               std::chrono::milliseconds first = {})
        : answer_(std::move(answer)), at_once_(at_once), by_line_(by_line), gap_(gap), first_(first) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback_any_port();
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is listening and every field that serve() reads is set.
        // The thread handles one connection and then ends, so a DripServer is good for a single
        // call.
        thread_ = std::thread([this] { serve(); });
    }
    ~DripServer() {
        // The flag ends a drip in progress after its current pause, and shutdown ends a wait for a
        // client that never came. One of them applies wherever the thread is, so the join returns;
        // the socket is closed after that.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);  // wakes accept()
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + deepfake_path; }

private:
    void serve() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The upload is read to its end before the first wait, because the client's clock for the
        // answer starts once the upload is out.
        if (read_request(c)) {
            std::this_thread::sleep_for(first_);
            std::size_t sent = 0;
            // Ends when the client hangs up, when the test ends, or with the whole answer.
            while (!stop_ && sent < answer_.size()) {
                std::size_t n = 1;
                // The first send may be a larger block; after it, a piece is one byte or runs
                // through the next line feed. When no line feed is left, find gives npos and min
                // turns it into the last index, so the rest goes out at once: with "ab\ncd" and
                // sent at 3, n is 4 + 1 - 3 = 2.
                if (sent == 0 && at_once_ > 0) n = at_once_;
                else if (by_line_) n = std::min(answer_.find('\n', sent), answer_.size() - 1) + 1 - sent;
                // The client is expected to hang up in the middle. MSG_NOSIGNAL makes that an
                // error return that ends the loop; otherwise SIGPIPE could kill the test program.
                if (send(c, answer_.data() + sent, n, MSG_NOSIGNAL) <= 0) break;
                sent += n;
                std::this_thread::sleep_for(gap_);
            }
        }
        close(c);
    }

    // Headers, then as many body bytes as Content-Length says.
    static bool read_request(int c) {
        std::string in;
        char buffer[65536];
        // npos means the end of the headers has not been seen, so the total is unknown and reading
        // goes on whatever the size.
        std::size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            const ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            in.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = in.find("Content-Length: ");
                // The label is 16 characters long, and stoul stops at the line break after the
                // digits. A match beyond the headers is ignored, as it would be part of the body;
                // without the header the length stays 0.
                if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
                // With the blank line found at 200 and a Content-Length of 1000, the request is
                // complete at 200 + 4 + 1000 = 1204 bytes.
                need = end + 4 + length;
            }
        }
        return true;
    }

    std::string answer_;
    std::size_t at_once_;
    bool by_line_;
    std::chrono::milliseconds gap_;
    std::chrono::milliseconds first_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string drip_head() {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // Padding to make the headers slow: at 50 ms a line, these forty take two seconds. The blank
    // line that ends the headers is missing here because drip_answer adds Content-Length first.
    for (int i = 0; i < 40; ++i) head += "X-Padding-" + std::to_string(i) + ": slow\r\n";
    return head;
}
const std::string drip_body = "{\"raw_score\": 0.25, \"padding\": \"" + std::string(60, 'p') + "\"}";
const std::string drip_answer = drip_head() + "Content-Length: " +
                                std::to_string(drip_body.size()) + "\r\n\r\n" + drip_body;
// The length of the first line with its line break, 17 bytes.
const std::size_t status_line = drip_answer.find('\n') + 1;

struct DripCase {
    const char* label;
    std::size_t at_once;  // bytes of the answer sent before the drip starts
    bool by_line;
    double timeout;                    // seconds
    std::chrono::milliseconds first;   // the server's wait before its first byte
};

// The first two cases have a limit of 0.8 seconds. One spends it inside the headers; the other
// gets all the headers at once and spends it inside the body, so the limit must hold in both
// phases.
const DripCase drip_cases[] = {
    {"headers_line_by_line", status_line, true, 0.4, {}},
    {"body_byte_by_byte", drip_answer.size() - drip_body.size(), false, 0.4, {}},
    // The answer's clock starts when the upload is out, not at its first byte: timed from
    // the status line, this whole answer (done 3.4 s after the upload) would get through.
    {"late_status_line_then_drip", status_line, true, 1.5, std::chrono::milliseconds(1300)},
};

// googletest finds this by the argument's type and prints the label in its messages in place of
// the raw fields.
void PrintTo(const DripCase& c, std::ostream* os) { *os << c.label; }

class DrippingAnswer : public ::testing::TestWithParam<DripCase> {};

TEST_P(DrippingAnswer, TimesOutAtTwiceTheTimeOutAfterTheUpload) {
    // A piece every 50 ms: the whole answer would take seconds; each piece comes well
    // inside the time-out, and the whole answer is cut at twice the time-out.
    const auto& c = GetParam();
    TempDir dir;
    const std::string image = write_file(dir.path() / "p.jpg", some_bytes(100 * 1024)).string();
    DripServer drip(drip_answer, c.at_once, c.by_line, std::chrono::milliseconds(50), c.first);
    // This address is never contacted: the call below passes the drip server's complete URL.
    QuellixAPI api("http://127.0.0.1:1");
    const auto start = std::chrono::steady_clock::now();
    const EndpointResult r = api._test_endpoint(drip.url(), image, c.timeout);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.success);
    // A status line with 200 had arrived, yet an answer that was cut short gives no status code.
    EXPECT_FALSE(r.status_code);
    // The whole-answer limit ended it, and the message says so.
    EXPECT_EQ(r.error, "Request timed out after " + quellix::number_text(2 * c.timeout) + " seconds");
    // The small allowance below covers differences between the clocks of client and test; the two
    // seconds above are for a busy machine.
    EXPECT_GE(took, 2 * c.timeout - 0.02) << "cut before the whole answer's limit";
    EXPECT_LT(took, 2 * c.timeout + 2);
}

INSTANTIATE_TEST_SUITE_P(Table, DrippingAnswer, ::testing::ValuesIn(drip_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// Whether this process still holds a descriptor on `path`.
bool holds_open(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    // On Linux this folder has one symbolic link per open descriptor, pointing to the file behind
    // it. The path was made canonical first so that the two can be compared. A link that
    // disappears during the loop is an error in link_ec, not an exception.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == target) return true;
    }
    return false;
}

enum class CancelAt { before_start, during_upload, waiting_for_answer };

struct CancelCase {
    const char* label;
    CancelAt at;
};

const CancelCase cancel_cases[] = {
    {"before_start", CancelAt::before_start},
    {"during_upload", CancelAt::during_upload},
    {"waiting_for_answer", CancelAt::waiting_for_answer},
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.label; }

class Cancel : public ServiceTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, StopsTheCallClosesTheFileAndSkipsTheOtherEndpoint) {
    const CancelAt at = GetParam().at;
    // For before_start the flag is already set when the call begins; the other cases set it
    // further down while the call is running.
    std::atomic<bool> cancel{at == CancelAt::before_start};
    std::atomic<bool> arrived{false};
    std::string path = image;
    if (at == CancelAt::during_upload) {
        // Far more than the socket buffers hold, and a server that reads none of it.
        path = write_file(dir.path() / "big.jpg", std::string(48u << 20, 'x')).string();
        // A stream route is needed here: its handler runs before the body has been read, so
        // leaving the reader unused keeps the client stuck in its upload.
        server.on_stream("POST", deepfake_path, [&](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader&) {
            arrived = true;
            server.hang()(req, res);
        });
    } else {
        // An ordinary handler runs once the body is in, so arrived means here that the upload is
        // finished and the client is waiting for the answer.
        server.on("POST", deepfake_path, [&](const httplib::Request& req, httplib::Response& res) {
            arrived = true;
            server.hang()(req, res);
        });
    }
    server.answer(exif_path, 200, "{}");

    AnalysisResult result;
    std::atomic<bool> returned{false};
    std::thread call([&] {
        // The time-out of 30 seconds is far beyond the test's own bounds, so a quick return can
        // only come from the flag. The client gets a pointer to it, so the flag must outlive the
        // call.
        result = api.analyze_image(path, 30, &cancel);
        returned = true;
    });
    if (at != CancelAt::before_start) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!arrived && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(arrived) << "the upload never reached the server";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the transfer settle
        // Makes sure the call was still running when it was cancelled; otherwise the short delay
        // measured below would mean nothing.
        EXPECT_FALSE(returned);
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
    // After this the result can be read without a lock, since the thread that wrote it has ended.
    call.join();
    // Aimed at 200 ms; the bound leaves room for a loaded machine and the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(1));

    EXPECT_EQ(result.error, "Analysis cancelled");
    EXPECT_FALSE(result.exif_analysis);
    // Cancelled before the start, the analysis has no record for either endpoint. Cancelled on the
    // way, the endpoint in progress keeps a failed record, and the one after it is not tried.
    if (at == CancelAt::before_start) {
        EXPECT_FALSE(result.deepfake_analysis);
    } else {
        ASSERT_TRUE(result.deepfake_analysis);
        EXPECT_FALSE(result.deepfake_analysis->success);
        EXPECT_EQ(result.deepfake_analysis->error, "Analysis cancelled");
    }
    // The path is that of the file actually uploaded, so a descriptor left behind by the
    // interrupted transfer would be found.
    EXPECT_FALSE(holds_open(path));
    for (const auto& seen : server.requests()) EXPECT_EQ(seen.path, deepfake_path);
    EXPECT_EQ(server.request_count(), at == CancelAt::before_start ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Cancel, ::testing::ValuesIn(cancel_cases),
                         [](const auto& info) { return std::string(info.param.label); });

struct SizeCase {
    const char* label;
    std::size_t bytes;
    bool chunked;
    bool fits;
};

constexpr std::size_t limit = std::size_t{64} * 1024 * 1024;

// The limit itself is still accepted, and one byte more is not. An answer with a declared length
// can be refused from its header, while a chunked one announces no size, so the client has to
// count what it receives.
const SizeCase size_cases[] = {
    {"at_limit", limit, false, true},
    {"declared_over", limit + 1, false, false},
    {"chunked_over", limit + 1, true, false},
};

class AnswerSize : public ServiceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AnswerSize, OverSixtyFourMebibytesIsRefused) {
    const auto& c = GetParam();
    server.on("POST", deepfake_path, [c](const httplib::Request&, httplib::Response& res) {
        if (!c.chunked) {
            res.set_content(std::string(c.bytes, 'a'), "text/plain");
            return;
        }
        // One block of 1 MiB serves for the whole answer, so the server need not build 64 MiB. The
        // provider owns it jointly because it is called after the handler has returned.
        auto block = std::make_shared<const std::string>(std::size_t{1} << 20, 'a');
        res.set_chunked_content_provider("text/plain", [c, block](size_t offset, httplib::DataSink& sink) {
            if (offset >= c.bytes) {
                sink.done();
                return true;
            }
            // offset is the number of bytes sent so far. For limit + 1 this sends 64 full blocks,
            // and then min(1048576, 1) = 1 byte.
            return sink.write(block->data(), std::min(block->size(), c.bytes - offset));
        });
    });
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, 10);
    if (c.fits) {
        ASSERT_TRUE(r.success) << r.error.value_or("");
        // A run of the letter a is not JSON, so the data is a string and its size is that of the
        // body.
        EXPECT_EQ(r.data->get_ref<const std::string&>().size(), c.bytes);
    } else {
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.data);
        EXPECT_EQ(r.error, "Response too large");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerSize, ::testing::ValuesIn(size_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServiceTest, ProxySettingsInTheEnvironmentAreIgnored) {
    // Nothing listens at the proxy's address, so a client that obeyed any of these variables could
    // not connect and the call would fail.
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, dead_proxy.c_str(), 1);
    server.answer(deepfake_path, 200, "{}");
    const EndpointResult r = api._test_endpoint(server.base_url() + deepfake_path, image, 5);
    // The environment belongs to the whole process, so the variables are removed before the check
    // and do not reach tests that run later.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    EXPECT_TRUE(r.success) << r.error.value_or("");
}

TEST_F(ServiceTest, OtherFailuresCarryTheClientsMessage) {
    // The port is open, so a failure cannot be blamed on a missing listener; it is the scheme that
    // the client has to reject, before it sends anything.
    QuellixAPI ftp("ftp://127.0.0.1:" + std::to_string(server.port()));
    const AnalysisResult result = ftp.analyze_image(image, 2);
    ASSERT_TRUE(result.deepfake_analysis);
    EXPECT_FALSE(result.deepfake_analysis->success);
    const std::string error = result.deepfake_analysis->error.value_or("");
    // The wording is left open. The test checks just that there is a message and that it claims
    // neither a failed connection nor a time-out.
    EXPECT_NE(error, "");
    EXPECT_NE(error, connection_failed);
    EXPECT_EQ(error.find("timed out"), std::string::npos);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServiceTest, ConcurrentCallsOnOneClient) {
    server.answer(deepfake_path, 200, R"({"raw_score": 0.25})");
    server.answer(exif_path, 200, R"({"Model": "X"})");
    // The const reference limits the workers to const methods, the part of the client that has to
    // work from several threads at once.
    const QuellixAPI& shared = api;
    constexpr int threads = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            // Each worker keeps its own result and shares just the atomic counter. Any mixing of
            // answers between calls would leave the counter below 8. With two endpoints per call,
            // the server should see 16 requests.
            const AnalysisResult r = shared.analyze_image(image, 5);
            if (r.deepfake_analysis && r.deepfake_analysis->success && r.exif_analysis &&
                r.exif_analysis->success &&
                r.deepfake_analysis->data == Payload::parse(R"({"raw_score": 0.25})"))
                ++good;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), threads);
    EXPECT_EQ(server.request_count(), 2u * threads);
}

}  // namespace
