#include <atomic>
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

// The real service on an ephemeral loopback port, its log kept for inspection.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<AnalysisService>([this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        });
        port_ = service_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { service_->listen(); });
    }
    void TearDown() override {
        service_->stop();
        if (thread_.joinable()) thread_.join();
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
        {"jpeg with a c2pa store declaring generation",
         jpeg_with_app11(jpeg, c2pa_store("trainedAlgorithmicMedia")), 0.95, 0.9, true,
         "JPEG APP11 C2PA manifest store"},
        {"jpeg with a c2pa store declaring a capture", jpeg_with_app11(jpeg, c2pa_store("digitalCapture")),
         0.05, 0.5, false, "JPEG APP11 C2PA manifest store"},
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
        // Every marker in this table declares something; only the bare file has none.
        EXPECT_EQ(v["conclusive"], c.found_in != nullptr) << c.name;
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
    httplib::Client client("127.0.0.1", port_);
    const auto get = client.Get(std::string(kExifPath).c_str());
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    EXPECT_TRUE(body_of(get).contains("error"));
    const auto other = post("/apilinl/api/v1/other", make_image(".png", 4, 4));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
}

TEST_F(ServiceTest, LogsOneLinePerRequestWithoutContent) {
    const std::string secret = "a very private prompt";
    const std::string png = png_with_chunks(make_image(".png", 8, 8),
                                            png_chunk("tEXt", "parameters" + std::string(1, '\0') + secret));
    ASSERT_TRUE(post(kDeepfakePath, png));
    ASSERT_TRUE(post(kExifPath, "not an image"));
    // The line is written just after the answer has been sent.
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

}  // namespace
}  // namespace quellix::server
