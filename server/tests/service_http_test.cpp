#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "analysis_service.h"
#include "fixtures.h"
#include "support/qt_wait.h"

namespace quellix::server {
namespace {

using nlohmann::json;
using namespace quellix::server::testing;
using quellix::server::testing::png_chunk;
using quellix::server::testing::png_with_chunks;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A plain TCP connection to the service, for what an HTTP client library will not send.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(std::string_view data) const {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether something (an answer, or the end) has arrived.
    bool readable() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // What arrives until the service ends the connection; `ended` says whether it did
    // within `within`.
    std::string read_all(std::chrono::milliseconds within, bool* ended = nullptr) const {
        std::string text;
        const auto until = Clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (ended != nullptr) *ended = true;
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (ended != nullptr) *ended = false;
        return text;
    }

private:
    int fd_ = -1;
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

std::string header(const Reply& reply, const std::string& name) {
    const auto it = reply.headers.find(name);
    return it == reply.headers.end() ? "" : it->second;
}

// The answers a connection received, in order.
std::vector<Reply> parse_replies(std::string_view text) {
    std::vector<Reply> replies;
    while (!text.empty()) {
        const auto head_end = text.find("\r\n\r\n");
        if (head_end == std::string_view::npos || text.substr(0, 9) != "HTTP/1.1 ") break;
        Reply reply;
        reply.status = std::atoi(std::string(text.substr(9, 3)).c_str());
        std::string_view head = text.substr(0, head_end);
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
            const auto next = head.find("\r\n", at + 2);
            const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                reply.headers[name] = std::string(line.substr(line.find_first_not_of(' ', colon + 1)));
            }
            at = next;
        }
        const std::size_t length = std::stoul(reply.headers.count("content-length") ? reply.headers["content-length"] : "0");
        reply.body = std::string(text.substr(head_end + 4, length));
        text.remove_prefix(std::min(text.size(), head_end + 4 + length));
        replies.push_back(std::move(reply));
    }
    return replies;
}

constexpr const char* kBoundary = "quellix-test-boundary";
const std::string kMultipartType =
    std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";

std::string multipart(const std::string& file) {
    return std::string("--") + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--" + kBoundary + "--\r\n";
}

// The real service on an ephemeral loopback port, its log kept for inspection.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { halt(); }

    void start(ServiceLimits limits = {}) {
        service_ = std::make_unique<AnalysisService>(
            [this](const std::string& line) {
                std::lock_guard lock(log_mutex_);
                log_.push_back(line);
            },
            std::move(limits));
        port_ = service_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { service_->listen(); });
    }
    void halt() {
        if (service_) service_->stop();
        if (thread_.joinable()) thread_.join();
    }
    void restart(ServiceLimits limits) {
        halt();
        {
            std::lock_guard lock(log_mutex_);
            log_.clear();
        }
        start(std::move(limits));
    }

    // The Host line a local client sends to this service.
    std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

    // A request head; `extra` holds further header lines, each ending in CRLF.
    std::string request(const std::string& method, std::string_view path, const std::string& extra = "",
                        const std::string& body = "") const {
        std::string text = method + " " + std::string(path) + " HTTP/1.1\r\n" + host_line() + extra;
        if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    httplib::Result post(std::string_view path, const std::string& content,
                         const std::string& field = "image") const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(20);
        httplib::MultipartFormDataItems items = {{field, content, "upload.bin", "application/octet-stream"}};
        return client.Post(std::string(path).c_str(), items);
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    std::unique_ptr<AnalysisService> service_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
};

json body_of(const httplib::Result& result) { return json::parse(result->body); }

TEST_F(ServiceTest, MetadataEndpointAnswersTheCameraTags) {
    const std::string jpeg = with_metadata(make_image(".jpg", 40, 30),
                                           {{"Exif.Image.Make", "TestCam"},
                                            {"Exif.Image.Model", "T-100"},
                                            {"Exif.Photo.DateTimeOriginal", "2024:05:01 10:30:00"}});
    const auto result = post(kExifPath, jpeg);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    const json exif = body_of(result).at("exif_data");
    EXPECT_EQ(exif["Make"], "TestCam");
    EXPECT_EQ(exif["Model"], "T-100");
    EXPECT_EQ(exif["DateTimeOriginal"], "2024:05:01 10:30:00");
    EXPECT_EQ(exif["ImageWidth"], 40);
    EXPECT_EQ(exif["ImageHeight"], 30);
    EXPECT_EQ(exif["Format"], "JPEG");
}

TEST_F(ServiceTest, DeepfakeEndpointScoresTheMarkersItFinds) {
    const std::string iptc = "http://cv.iptc.org/newscodes/digitalsourcetype/";
    const std::string png = make_image(".png", 24, 24);
    const std::string jpeg = make_image(".jpg", 24, 24);
    const struct {
        const char* name;
        std::string file;
        double raw_score, confidence;
        bool is_deepfake;
        const char* found_in;  // of the first signal; nullptr: no signal at all
    } cases[] = {
        {"png with xmp trainedAlgorithmicMedia",
         with_metadata(png, {}, {{"Xmp.iptcExt.DigitalSourceType", iptc + "trainedAlgorithmicMedia"}}),
         0.95, 0.9, true, "XMP Iptc4xmpExt:DigitalSourceType"},
        {"png with a parameters chunk",
         png_with_chunks(png, png_chunk("tEXt", std::string("parameters\0a castle, Steps: 20", 30))),
         0.9, 0.8, true, "PNG tEXt chunk \"parameters\""},
        // Signed by a test signer that is on no installed trust list: unverified markers.
        {"jpeg with content credentials declaring generation", c2pa_sample("made/generated-es256.jpg"),
         0.95, 0.9, true, "JPEG APP11 C2PA manifest store"},
        // A capture claim from a signer nobody vouches for is shown, not weighed.
        {"webp with content credentials declaring a capture", c2pa_sample("made/capture-es256.webp"),
         0.0, 0.0, false, "WebP C2PA manifest store"},
        // Changed, not generated.
        {"jpeg changed after its credentials were signed", c2pa_sample("made/pixel-es256.jpg"),
         0.6, 0.7, false, "JPEG APP11 C2PA manifest store"},
        {"png with xmp compositeSynthetic",
         with_metadata(png, {}, {{"Xmp.iptcExt.DigitalSourceType", iptc + "compositeSynthetic"}}),
         0.8, 0.8, true, "XMP Iptc4xmpExt:DigitalSourceType"},
        {"image without metadata", without_metadata(jpeg), 0.0, 0.0, false, nullptr},
    };
    for (const auto& c : cases) {
        const auto result = post(kDeepfakePath, c.file);
        ASSERT_TRUE(result) << c.name;
        ASSERT_EQ(result->status, 200) << c.name << ": " << result->body;
        const json v = body_of(result);
        EXPECT_EQ(v["raw_score"], c.raw_score) << c.name;
        EXPECT_EQ(v["confidence"], c.confidence) << c.name;
        EXPECT_EQ(v["is_deepfake"], c.is_deepfake) << c.name;
        EXPECT_EQ(v["threshold"], 0.5) << c.name;
        EXPECT_EQ(v["method"], "provenance") << c.name;
        // Only a marker that is weighed makes the answer conclusive.
        EXPECT_EQ(v["conclusive"], c.confidence > 0) << c.name;
        if (c.found_in == nullptr) {
            EXPECT_EQ(v["signals"], json::array()) << c.name;
        } else {
            ASSERT_FALSE(v["signals"].empty()) << c.name;
            EXPECT_EQ(v["signals"][0]["found_in"], c.found_in) << c.name;
        }
    }
}

TEST_F(ServiceTest, BadUploadsGet400WithTheReason) {
    const std::string jpeg = make_image(".jpg", 120, 120);
    const struct {
        const char* name;
        std::string field;
        std::string file;
        const char* reason;
    } cases[] = {
        {"no image part", "file", jpeg, "no file part named \"image\""},
        {"not an image", "image", "%PDF-1.4 not a picture", "not an image"},
        {"damaged image", "image", jpeg.substr(0, jpeg.size() / 3), "damaged"},
        {"empty file", "image", "", "empty"},
    };
    for (const char* path : {kExifPath.data(), kDeepfakePath.data()}) {
        for (const auto& c : cases) {
            const auto result = post(path, c.file, c.field);
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->status, 400) << c.name;
            const json body = body_of(result);
            ASSERT_TRUE(body.contains("error") && body["error"].is_string()) << result->body;
            EXPECT_NE(body["error"].get<std::string>().find(c.reason), std::string::npos) << result->body;
        }
    }
    httplib::Client client("127.0.0.1", port_);
    const auto plain = client.Post(std::string(kExifPath).c_str(), jpeg, "image/jpeg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
}

TEST_F(ServiceTest, UploadsOver50MiBGet413) {
    const std::string just_over(kMaxUpload + 1, '\0');
    const auto result = post(kExifPath, just_over);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 413);
    EXPECT_TRUE(body_of(result).contains("error"));

    const std::string far_over(kMaxUpload + 4 * 1024 * 1024, '\0');  // past the body limit too
    const auto refused = post(kDeepfakePath, far_over);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(body_of(refused).contains("error"));
}

TEST_F(ServiceTest, OtherPathsAndMethodsAreNotServed) {
    const struct {
        const char* method;
        std::string_view path;
        int status;
        const char* allow;  // nullptr: no Allow header
    } cases[] = {
        {"GET", kExifPath, 405, "POST"},       {"PUT", kDeepfakePath, 405, "POST"},
        {"OPTIONS", kExifPath, 405, "POST"},   {"DELETE", kDeepfakePath, 405, "POST"},
        {"POST", "/apilinl/api/v1/other", 404, nullptr}, {"GET", "/", 404, nullptr},
        {"POST", kHealthPath, 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(request(c.method, c.path, "Connection: close\r\n")));
        const auto replies = parse_replies(connection.read_all(5s));
        ASSERT_EQ(replies.size(), 1u) << c.method << " " << c.path;
        EXPECT_EQ(replies[0].status, c.status) << c.method << " " << c.path;
        const auto allow = replies[0].headers.find("allow");
        if (c.allow != nullptr) {
            ASSERT_NE(allow, replies[0].headers.end()) << c.method << " " << c.path;
            EXPECT_EQ(allow->second, c.allow);
        } else {
            EXPECT_EQ(allow, replies[0].headers.end()) << c.method << " " << c.path;
        }
        EXPECT_TRUE(json::parse(replies[0].body).contains("error")) << replies[0].body;
    }
}

TEST_F(ServiceTest, LogsOneLinePerRequestWithoutContent) {
    const std::string secret = "a very private prompt";
    const std::string png = png_with_chunks(make_image(".png", 8, 8),
                                            png_chunk("tEXt", "parameters" + std::string(1, '\0') + secret));
    // Each line is written just after its answer has been sent, so the second request
    // waits for the first line; otherwise the two lines may come in either order.
    ASSERT_TRUE(post(kDeepfakePath, png));
    quellix::testing::wait_until([&] { return log().size() >= 1; }, std::chrono::seconds(5));
    ASSERT_TRUE(post(kExifPath, "not an image"));
    quellix::testing::wait_until([&] { return log().size() >= 2; }, std::chrono::seconds(5));
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(std::string(kDeepfakePath) + " 200 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" ms"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(std::string(kExifPath) + " 400 "), std::string::npos) << lines[1];
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("private"), std::string::npos) << line;
        EXPECT_EQ(line.find("not an image"), std::string::npos) << line;
    }
}

TEST_F(ServiceTest, ControlCharactersFromTheRequestCannotForgeLogLines) {
    httplib::Client client("127.0.0.1", port_);
    ASSERT_TRUE(client.Get("/x%0D%0AGET%20/forged%20200%20%1B[2J"));
    quellix::testing::wait_until([&] { return !log().empty(); }, std::chrono::seconds(5));
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    for (unsigned char c : lines[0]) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c);
    EXPECT_NE(lines[0].find(" 404 "), std::string::npos) << lines[0];
}

TEST_F(ServiceTest, ServesConcurrentRequestsEachWithItsOwnAnswer) {
    constexpr int kClients = 8;
    constexpr int kRounds = 3;
    std::vector<std::string> images;
    for (int i = 0; i < kClients; ++i) images.push_back(make_image(".jpg", 50 + i, 20 + i));
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                const auto result = post(round % 2 ? kDeepfakePath : kExifPath, images[i]);
                if (!result || result->status != 200) continue;
                const json body = json::parse(result->body);
                if (round % 2 ? body["method"] == "provenance"
                              : body["exif_data"]["ImageWidth"] == 50 + i &&
                                    body["exif_data"]["ImageHeight"] == 20 + i)
                    ++right;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(right.load(), kClients * kRounds);
}

TEST_F(ServiceTest, HealthNamesTheServiceAndThisStart) {
    httplib::Client client("127.0.0.1", port_);
    const auto result = client.Get(std::string(kHealthPath).c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const json health = body_of(result);
    EXPECT_EQ(health["name"], "quellix-service");
    EXPECT_TRUE(health["version"].is_string() && !health["version"].get<std::string>().empty());
    EXPECT_EQ(health["instance"], service_->instance_id());
    EXPECT_EQ(service_->instance_id().size(), 32u);
    EXPECT_EQ(service_->instance_id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(AnalysisService([](const std::string&) {}).instance_id(), service_->instance_id());
}

TEST_F(ServiceTest, RefusesWebPagesAndRequestsWithoutTheToken) {
    const std::string token = "correct-horse-battery-staple";
    const std::string upload = multipart(make_image(".jpg", 16, 12));
    const struct {
        const char* name;
        bool with_token;  // the service requires one
        std::string headers;
        int status;
    } cases[] = {
        {"web page, no token needed", false, "Origin: https://example.org\r\n", 403},
        {"no origin, no token needed", false, "", 200},
        {"token missing", true, "", 401},
        {"token wrong", true, "Authorization: Bearer wrong-horse-battery-staple\r\n", 401},
        {"token with more after it", true, "Authorization: Bearer " + token + "x\r\n", 401},
        {"token cut short", true, "Authorization: Bearer " + token.substr(0, 10) + "\r\n", 401},
        {"another scheme", true, "Authorization: Basic " + token + "\r\n", 401},
        {"token right", true, "Authorization: Bearer " + token + "\r\n", 200},
        {"scheme in lower case", true, "Authorization: bearer " + token + "\r\n", 200},
        {"web page with the token", true, "Origin: null\r\nAuthorization: Bearer " + token + "\r\n", 403},
    };
    for (const bool with_token : {false, true}) {
        ServiceLimits limits;
        if (with_token) limits.token = token;
        restart(limits);
        for (const auto& c : cases) {
            if (c.with_token != with_token) continue;
            for (const std::string_view path : {kExifPath, kHealthPath}) {
                RawConnection connection(port_);
                const bool health = path == kHealthPath;
                ASSERT_TRUE(connection.send(request(health ? "GET" : "POST", path,
                                                    c.headers + "Connection: close\r\n" + (health ? "" : kMultipartType),
                                                    health ? "" : upload)));
                const auto replies = parse_replies(connection.read_all(5s));
                ASSERT_EQ(replies.size(), 1u) << c.name;
                EXPECT_EQ(replies[0].status, c.status) << c.name << " " << path;
                if (c.status == 401) {
                    EXPECT_EQ(header(replies[0], "www-authenticate"), "Bearer") << c.name;
                }
            }
        }
        quellix::testing::wait_until([&] { return !log().empty(); }, 5s);
        for (const auto& line : log()) EXPECT_EQ(line.find("horse"), std::string::npos) << line;
    }
}

TEST_F(ServiceTest, RequestsWhoseFramingIsInDoubtGet400AndTheConnectionEnds) {
    const std::string upload = multipart(make_image(".jpg", 16, 12));
    const std::string exif = "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + kMultipartType;
    const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(upload.size()) + "\r\n";
    // Each is followed by a request of its own on the same connection: a service that
    // read the framing another way than a proxy in front would answer it too.
    const std::string smuggled = "GET " + std::string(kHealthPath) + " HTTP/1.1\r\n" + host_line() + "\r\n";
    const struct {
        const char* name;
        std::string raw;
        int status;
        bool ends;  // the connection ends after the answer
    } cases[] = {
        {"length and chunked", exif + host_line() + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400, true},
        {"chunked and length", exif + host_line() + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked_body, 400, true},
        {"two different lengths", exif + host_line() + length + "Content-Length: 7\r\n\r\n" + upload, 400, true},
        {"space before the colon", exif + host_line() + "Transfer-Encoding : chunked\r\n" + length + "\r\n" + upload, 400, true},
        {"tab before the colon", exif + host_line() + "Content-Length\t: 5\r\n\r\nhello", 400, true},
        {"folded encoding", exif + host_line() + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n" + chunked_body, 400, true},
        {"folded length", exif + host_line() + "Content-Length: 1\r\n 5\r\n\r\nhello", 400, true},
        {"gzip only", exif + host_line() + "Transfer-Encoding: gzip\r\n\r\nhello", 400, true},
        {"chunked not last", exif + host_line() + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body, 400, true},
        {"two encoding lines", exif + host_line() + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 400, true},
        {"a length that is no number", exif + host_line() + "Content-Length: 5x\r\n\r\nhello", 400, true},
        {"chunked alone: no length stated", exif + host_line() + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, 411, true},
        {"the same length twice", exif + host_line() + length + length + "\r\n" + upload, 200, false},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.raw + smuggled)) << c.name;
        bool ended = false;
        const auto replies = parse_replies(connection.read_all(c.ends ? 5s : 1s, &ended));
        ASSERT_FALSE(replies.empty()) << c.name;
        EXPECT_EQ(replies[0].status, c.status) << c.name << ": " << replies[0].body;
        EXPECT_EQ(ended, c.ends) << c.name;
        EXPECT_EQ(replies.size(), c.ends ? 1u : 2u) << c.name;
        if (c.ends) {
            EXPECT_EQ(header(replies[0], "connection"), "close") << c.name;
        }
    }
}

TEST_F(ServiceTest, PathsAreMatchedAsSent) {
    const struct {
        std::string path;
        int status;
    } cases[] = {
        {std::string(kHealthPath), 200},
        {std::string(kHealthPath) + "?probe=1", 200},
        {"/heal%74h", 404},
        {"%2Fhealth", 404},
        {"/apilinl%2Fapi%2Fv1%2Fexif_data", 404},
        {"/apilinl/api/v1%2Fdeep_fake", 404},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(request("GET", c.path, "Connection: close\r\n")));
        const auto replies = parse_replies(connection.read_all(5s));
        ASSERT_EQ(replies.size(), 1u) << c.path;
        EXPECT_EQ(replies[0].status, c.status) << c.path;
    }
}

TEST_F(ServiceTest, RefusesRequestsFromPagesAndForOtherHosts) {
    const std::string port = std::to_string(port_);
    const std::string own = "http://127.0.0.1:" + port;
    const struct {
        const char* name;
        std::string host;  // the whole Host line's value; empty: no Host line
        std::string headers;
        int status;
    } cases[] = {
        {"the client's own form", "127.0.0.1:" + port, "", 200},
        {"another loopback address", "127.0.0.2:" + port, "", 200},
        {"localhost", "LocalHost:" + port, "", 200},
        {"IPv6 loopback", "[::1]:" + port, "", 200},
        {"a rebound name", "attacker.example:" + port, "", 421},
        {"a name that starts like loopback", "127.0.0.1.example:" + port, "", 421},
        {"the wrong port", "127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1), "", 421},
        {"no port", "127.0.0.1", "", 421},
        {"another IPv6 address", "[::2]:" + port, "", 421},
        {"no Host at all", "", "", 421},
        {"two Host lines", "127.0.0.1:" + port, "Host: attacker.example\r\n", 421},
        {"fetch from the address bar", "127.0.0.1:" + port, "Sec-Fetch-Site: none\r\n", 200},
        {"fetch from the same origin", "127.0.0.1:" + port, "Sec-Fetch-Site: same-origin\r\n", 200},
        {"fetch from another site", "127.0.0.1:" + port, "Sec-Fetch-Site: cross-site\r\n", 403},
        {"fetch from the same site", "127.0.0.1:" + port, "Sec-Fetch-Site: same-site\r\n", 403},
        {"referred by another site", "127.0.0.1:" + port, "Referer: https://attacker.example/page\r\n", 403},
        {"referred by a lookalike", "127.0.0.1:" + port, "Referer: " + own + ".example/\r\n", 403},
        {"referred by itself", "127.0.0.1:" + port, "Referer: " + own + "/health\r\n", 200},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        const std::string host = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
        ASSERT_TRUE(connection.send("GET " + std::string(kHealthPath) + " HTTP/1.1\r\n" + host + c.headers +
                                    "Connection: close\r\n\r\n"));
        const auto replies = parse_replies(connection.read_all(5s));
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].status, c.status) << c.name << ": " << replies[0].body;
        if (c.status != 200) {
            EXPECT_TRUE(json::parse(replies[0].body).contains("error")) << c.name;
        }
    }
    // The client library and the command line name the service as 127.0.0.1:PORT.
    httplib::Client client("127.0.0.1", port_);
    const auto health = client.Get(std::string(kHealthPath).c_str());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// Behind a proxy the name in Host is the proxy's; the token decides there.
TEST_F(ServiceTest, BeyondLoopbackAnyHostIsServedWithTheToken) {
    halt();
    ServiceLimits limits;
    limits.token = "proxy-side-token";
    service_ = std::make_unique<AnalysisService>([](const std::string&) {}, limits);
    port_ = service_->bind("0.0.0.0", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { service_->listen(); });
    const struct {
        const char* name;
        std::string headers;
        int status;
    } cases[] = {
        {"the proxy's name", "Host: quellix.internal:8080\r\nAuthorization: Bearer proxy-side-token\r\n", 200},
        {"the proxy's name, no token", "Host: quellix.internal:8080\r\n", 401},
        {"a page behind the proxy", "Host: quellix.internal\r\nSec-Fetch-Site: cross-site\r\n"
                                    "Authorization: Bearer proxy-side-token\r\n", 403},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("GET " + std::string(kHealthPath) + " HTTP/1.1\r\n" + c.headers +
                                    "Connection: close\r\n\r\n"));
        const auto replies = parse_replies(connection.read_all(5s));
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].status, c.status) << c.name;
    }
}

TEST_F(ServiceTest, AnswersPipelinedRequestsInOrder) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(request("GET", kHealthPath) +
                                request("POST", kExifPath, kMultipartType, multipart(make_image(".png", 21, 13))) +
                                request("GET", "/nothing/here") +
                                request("PUT", kDeepfakePath, "", "some body") +
                                request("GET", kHealthPath, "Connection: close\r\n")));
    bool ended = false;
    const auto replies = parse_replies(connection.read_all(10s, &ended));
    EXPECT_TRUE(ended);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(json::parse(replies[0].body)["name"], "quellix-service");
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(json::parse(replies[1].body)["exif_data"]["ImageWidth"], 21);
    EXPECT_EQ(replies[2].status, 404);
    EXPECT_EQ(replies[3].status, 405);
    EXPECT_EQ(replies[4].status, 200);
    EXPECT_EQ(header(replies[4], "connection"), "close");
}

TEST_F(ServiceTest, OversizedHeadsGet431AndCostLittle) {
    std::string many_headers;
    for (int i = 0; i < 150; ++i) many_headers += "X-Header-" + std::to_string(i) + ": v\r\n";
    const struct {
        const char* name;
        std::string head;
        bool flood;  // keep sending header lines until the service answers
    } cases[] = {
        {"150 headers", request("GET", kHealthPath, many_headers), false},
        {"one header of 40 KiB", request("GET", kHealthPath, "X-Long: " + std::string(40 * 1024, 'a') + "\r\n"), false},
        {"a request line of 40 KiB", request("GET", "/" + std::string(40 * 1024, 'p')), false},
        {"endless headers", "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line(), true},
    };
    for (const auto& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.head)) << c.name;
        if (c.flood) {
            std::string lines;
            for (int i = 0; i < 1000; ++i) lines += "X-Flood: " + std::to_string(i) + "\r\n";
            // At most 64 MiB: far beyond any limit, small enough to end quickly.
            for (int round = 0; round < 2000 && !connection.readable(); ++round)
                if (!connection.send(lines)) break;
        }
        bool ended = false;
        const auto replies = parse_replies(connection.read_all(5s, &ended));
        ASSERT_FALSE(replies.empty()) << c.name;
        EXPECT_TRUE(replies[0].status == 431 || replies[0].status == 414) << c.name << ": " << replies[0].status;
        EXPECT_TRUE(ended) << c.name;
    }
    // The service still answers as before.
    httplib::Client client("127.0.0.1", port_);
    const auto health = client.Get(std::string(kHealthPath).c_str());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(ServiceTest, SlowClientsAreCutOffWithoutHoldingUpOthers) {
    ServiceLimits limits;
    limits.head_deadline = 400ms;
    limits.upload_grace = 300ms;
    limits.min_upload_rate = 64 * 1024;
    restart(limits);
    const std::string body = multipart(make_image(".jpg", 30, 20));
    const struct {
        const char* name;
        std::string start;    // sent at once
        std::string trickle;  // then one byte every 50 ms
    } cases[] = {
        {"silent", "", ""},
        {"trickling head", "", request("GET", kHealthPath)},
        {"trickling upload",
         "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line() + kMultipartType +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n",
         body},
    };
    std::vector<std::future<std::pair<std::string, bool>>> slow;
    for (const auto& c : cases) {
        slow.push_back(std::async(std::launch::async, [this, &c] {
            RawConnection connection(port_);
            connection.send(c.start);
            const auto until = Clock::now() + 5s;
            for (const char byte : c.trickle) {
                if (connection.readable() || Clock::now() > until) break;
                if (!connection.send(std::string_view(&byte, 1))) break;
                std::this_thread::sleep_for(50ms);
            }
            bool ended = false;
            std::string text = connection.read_all(5s, &ended);
            return std::make_pair(text, ended);
        }));
    }
    // Meanwhile others are answered.
    for (int i = 0; i < 3; ++i) {
        const auto result = post(kExifPath, make_image(".png", 9, 9));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
        const auto [text, ended] = slow[i].get();
        EXPECT_TRUE(ended) << cases[i].name;
        const auto replies = parse_replies(text);
        ASSERT_EQ(replies.size(), 1u) << cases[i].name << ": " << text;
        EXPECT_EQ(replies[0].status, 408) << cases[i].name;
    }
}

// A client that states a long body, sends `first`, then a byte every 100 ms until
// answered or `for_at_most` has passed; returns what it read.
std::string trickle(const RawConnection& connection, const std::string& head, const std::string& first,
                    std::chrono::milliseconds for_at_most) {
    connection.send(head + first);
    const auto until = Clock::now() + for_at_most;
    while (!connection.readable() && Clock::now() < until) {
        if (!connection.send("x")) break;
        std::this_thread::sleep_for(100ms);
    }
    return connection.read_all(5s);
}

TEST_F(ServiceTest, MemoryIsCountedAsItArrivesAndTheSlowestHolderMakesRoom) {
    const std::string upload = multipart(make_image(".png", 300, 300));
    const std::string sent = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n" + std::string(300'000, 'a');
    ServiceLimits limits;
    limits.spool_above = 1ull << 40;  // all in memory
    // Room for what the trickler sends and half the next upload, far less than it states.
    limits.max_buffered = sent.size() + upload.size() / 2;
    restart(limits);
    const std::string head = "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line() + kMultipartType +
                             "Content-Length: " + std::to_string(40 * 1024 * 1024) + "\r\n\r\n";
    RawConnection trickler(port_);
    auto cut = std::async(std::launch::async, [&] { return trickle(trickler, head, sent, 10s); });
    // Long enough for its rate to show it trickles.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(trickler.readable()) << "a stated length is not a held one";
    RawConnection normal(port_);
    ASSERT_TRUE(normal.send(request("POST", kExifPath, kMultipartType + "Connection: close\r\n", upload)));
    const auto replies = parse_replies(normal.read_all(10s));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200) << replies[0].body;
    const auto trickler_replies = parse_replies(cut.get());
    ASSERT_EQ(trickler_replies.size(), 1u);
    EXPECT_EQ(trickler_replies[0].status, 503);
    EXPECT_EQ(header(trickler_replies[0], "retry-after"), "1");
}

TEST_F(ServiceTest, TenTricklersStatingBigUploadsDoNotStarveOthers) {
    const std::string head = "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line() + kMultipartType +
                             "Content-Length: " + std::to_string(kMaxUpload + 512 * 1024) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> tricklers;
    for (int i = 0; i < 10; ++i) {
        tricklers.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(tricklers.back()->send(head + "--" + kBoundary + "\r\n"));
    }
    const std::string big(10 * 1024 * 1024, 'n');
    for (int i = 0; i < 3; ++i) {
        const auto result = post(kExifPath, big);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << result->body;  // read in full and found no image
        EXPECT_NE(result->body.find("not an image"), std::string::npos) << result->body;
    }
    for (const auto& t : tricklers) EXPECT_FALSE(t->readable());
}

TEST_F(ServiceTest, AnUploadMustArriveWithinItsTotalTime) {
    ServiceLimits limits;
    limits.upload_grace = 300ms;
    limits.min_upload_rate = 1;              // the floor alone would let it go on
    limits.min_total_rate = 64 * 1024;       // 64 KiB stated: 1.3 s in all
    restart(limits);
    const std::string upload = multipart(std::string(64 * 1024 - 200, 'z'));
    const std::string head = "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line() + kMultipartType +
                             "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n";
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(head));
    std::size_t sent = 0;
    // 2 KiB every 50 ms: above the floor, but 1.6 s for the whole.
    while (sent < upload.size() && !connection.readable()) {
        const std::size_t n = std::min<std::size_t>(2048, upload.size() - sent);
        if (!connection.send(std::string_view(upload).substr(sent, n))) break;
        sent += n;
        std::this_thread::sleep_for(50ms);
    }
    bool ended = false;
    const auto replies = parse_replies(connection.read_all(5s, &ended));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 408);
    EXPECT_TRUE(ended);
    EXPECT_LT(sent, upload.size()) << "cut before the whole body had come";
}

// Every kind of hostile client at once, briefly (also run under the sanitizers, where no
// address limit applies): the legitimate uploads beside them are all answered.
TEST_F(ServiceTest, HostileClientsAtOnceLeaveALegitimateOneServed) {
    std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description";
    for (int i = 0; i < 80'000; ++i) packet += " a:n" + std::to_string(i) + "=\"v\"";
    packet += "/></rdf:RDF></x:xmpmeta>";
    const std::string bomb = multipart(png_with_chunks(
        make_image(".png", 8, 8), png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet)));
    const std::string framing = "POST " + std::string(kDeepfakePath) + " HTTP/1.1\r\n" + host_line() + kMultipartType +
                                "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                                std::string(0x10000, 'c') + "\r\n0\r\n\r\n";
    const std::string trickler_head = "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line() +
                                      kMultipartType + "Content-Length: " + std::to_string(kMaxUpload) + "\r\n\r\n";
    std::atomic<bool> stop{false};
    std::atomic<int> smuggled_400{0}, bombs_200{0};
    std::vector<std::thread> hostile;
    for (int i = 0; i < 20; ++i)
        hostile.emplace_back([&] {
            while (!stop) {
                RawConnection c(port_);
                c.send(framing);
                const auto replies = parse_replies(c.read_all(2s));
                if (!replies.empty() && replies[0].status == 400) ++smuggled_400;
            }
        });
    for (int i = 0; i < 4; ++i)
        hostile.emplace_back([&] {
            while (!stop) {
                RawConnection c(port_);
                c.send(request("POST", kDeepfakePath, kMultipartType + "Connection: close\r\n", bomb));
                const auto replies = parse_replies(c.read_all(5s));
                if (!replies.empty() && replies[0].status == 200) ++bombs_200;
            }
        });
    for (int i = 0; i < 3; ++i)
        hostile.emplace_back([&] {
            RawConnection c(port_);
            c.send(trickler_head);
            while (!stop && c.send(std::string(1000, 't'))) std::this_thread::sleep_for(100ms);
        });
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(port_));

    const std::string legit = multipart(make_image(".jpg", 200, 150));
    int answered = 0, tries = 0;
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) {
        ++tries;
        RawConnection c(port_);
        ASSERT_TRUE(c.send(request("POST", kExifPath, kMultipartType + "Connection: close\r\n", legit)));
        const auto replies = parse_replies(c.read_all(5s));
        if (!replies.empty() && replies[0].status == 200) ++answered;
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (auto& t : hostile) t.join();
    EXPECT_EQ(answered, tries);
    EXPECT_GT(smuggled_400.load(), 0);
    EXPECT_GT(bombs_200.load(), 0);
}

TEST_F(ServiceTest, TwoHundredStalledConnectionsLeaveRoomForOthers) {
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(stalled.back()->send("POST " + std::string(kExifPath) + " HTTP/1.1\r\nHost:")) << i;
    }
    const auto result = post(kExifPath, make_image(".jpg", 33, 22));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    for (const auto& s : stalled) EXPECT_FALSE(s->readable());
}

TEST_F(ServiceTest, ConnectionsBeyondTheCapGetAQuick503) {
    ServiceLimits limits;
    limits.max_connections = 4;
    restart(limits);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\n"));
    }
    {
        RawConnection one_more(port_);
        one_more.send(request("GET", kHealthPath));
        bool ended = false;
        const auto replies = parse_replies(one_more.read_all(5s, &ended));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 503);
        EXPECT_TRUE(json::parse(replies[0].body).contains("error"));
        EXPECT_TRUE(ended);
    }
    held.pop_back();
    // The freed place is taken up again once the service has seen the close.
    EXPECT_TRUE(quellix::testing::wait_until(
        [&] {
            RawConnection again(port_);
            again.send(request("GET", kHealthPath, "Connection: close\r\n"));
            const auto replies = parse_replies(again.read_all(2s));
            return !replies.empty() && replies[0].status == 200;
        },
        5s));
}

std::size_t threads_in_this_process() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Each connection has a thread of its own while it lasts; those of a burst end once idle,
// all but a few kept for the next connections.
TEST_F(ServiceTest, TheThreadsOfABurstEndOnceIdle) {
    ServiceLimits limits;
    limits.thread_idle_for = 200ms;
    restart(limits);
    constexpr std::size_t kBurst = 40, kKept = 8;
    const auto health = [&] {
        RawConnection c(port_);
        EXPECT_TRUE(c.send(request("GET", kHealthPath, "Connection: close\r\n")));
        const auto replies = parse_replies(c.read_all(5s));
        return replies.size() == 1 && replies[0].status == 200;
    };
    // Once it has answered, all of the service's own threads have started.
    ASSERT_TRUE(health());
    const std::size_t before = threads_in_this_process();
    {
        std::vector<std::unique_ptr<RawConnection>> burst;
        for (std::size_t i = 0; i < kBurst; ++i) {
            burst.push_back(std::make_unique<RawConnection>(port_));
            ASSERT_TRUE(burst.back()->send("GET /health HTTP/1.1\r\n")) << i;
        }
        // One of them may be the thread that answered the first request.
        EXPECT_TRUE(quellix::testing::wait_until([&] { return threads_in_this_process() >= before + kBurst - 1; }, 5s));
        for (const auto& c : burst) ASSERT_TRUE(c->send(host_line() + "Connection: close\r\n\r\n"));
        for (const auto& c : burst) {
            const auto replies = parse_replies(c->read_all(5s));
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, 200);
        }
    }
    EXPECT_TRUE(quellix::testing::wait_until([&] { return threads_in_this_process() <= before + kKept; }, 5s))
        << threads_in_this_process() << " threads, " << before << " before the burst";
    EXPECT_TRUE(health());
}

TEST_F(ServiceTest, IdleConnectionsDoNotLockOthersOut) {
    ServiceLimits limits;
    limits.max_connections = 4;
    restart(limits);
    const struct {
        const char* name;
        int count;
        std::string sends;
        bool first_cut;  // the longest waiting makes room for the newcomer
    } cases[] = {
        // Silent ones hold no place at all.
        {"silent", 12, "", false},
        {"half a head each", 4, "GET /health HTTP/1.1\r\n", true},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < c.count; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port_));
            ASSERT_TRUE(idle.back()->ok());
            if (!c.sends.empty()) {
                ASSERT_TRUE(idle.back()->send(c.sends));
            }
            std::this_thread::sleep_for(50ms);  // the first waits longest
        }
        std::this_thread::sleep_for(1200ms);
        RawConnection newcomer(port_);
        ASSERT_TRUE(newcomer.send(request("GET", kHealthPath, "Connection: close\r\n")));
        const auto replies = parse_replies(newcomer.read_all(5s));
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].status, 200) << c.name;
        if (c.first_cut) {
            bool ended = false;
            const auto evicted = parse_replies(idle[0]->read_all(2s, &ended));
            EXPECT_TRUE(ended) << c.name;
            ASSERT_EQ(evicted.size(), 1u) << c.name;
            EXPECT_EQ(evicted[0].status, 408) << c.name;
        }
        for (std::size_t i = c.first_cut ? 1 : 0; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->readable()) << c.name << i;
    }
}

TEST_F(ServiceTest, LogsTheUploadLengthItUsed) {
    const std::string body = multipart(make_image(".jpg", 12, 12));
    const struct {
        const char* name;
        std::string raw;
        std::string expected;  // in the log line
    } cases[] = {
        {"an upload", request("POST", kExifPath, kMultipartType + "Connection: close\r\n", body),
         " 200 " + std::to_string(body.size()) + " bytes "},
        {"a length that is no number",
         "POST " + std::string(kExifPath) + " HTTP/1.1\r\n" + host_line() + "Content-Length: abc\r\n\r\n", " 400 0 bytes "},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(log_mutex_);
            log_.clear();
        }
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.raw));
        connection.read_all(5s);
        ASSERT_TRUE(quellix::testing::wait_until([&] { return !log().empty(); }, 5s)) << c.name;
        const auto lines = log();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find(c.expected), std::string::npos) << c.name << ": " << lines[0];
        EXPECT_EQ(lines[0].find("abc"), std::string::npos) << lines[0];
    }
}

TEST(ServiceStop, BeforeListenMakesListenReturnAtOnce) {
    AnalysisService service([](const std::string&) {});
    ASSERT_GT(service.bind("127.0.0.1", 0), 0);
    service.stop();
    auto served = std::async(std::launch::async, [&] { return service.listen(); });
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
    EXPECT_FALSE(service.is_running());
}

}  // namespace
}  // namespace quellix::server
