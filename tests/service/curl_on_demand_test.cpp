// The window's libcurl on first use, linked as the window is (--as-needed, the on-demand
// definitions in the program): nothing of libcurl is loaded until the first request, which
// then goes out whole: the bearer token, the multipart file, the answers.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/loaded_library.h"

#include "service/quellix_api.h"
#include "support/http_server.h"

namespace {

using quellix::testing::library_loaded;

TEST(CurlOnDemandTest, LoadedByTheFirstRequestWhichThenGoesOutWhole) {
    ASSERT_FALSE(library_loaded("libcurl"));

    quellix::testing::HttpServer server;
    server.answer("/apilinl/api/v1/deep_fake", 200, R"({"raw_score": 0.25})");
    server.answer("/apilinl/api/v1/exif_data", 404, "no metadata here");
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "curl_on_demand_test.jpg";
    const std::string bytes(300 * 1024, '\x5A');
    std::ofstream(file, std::ios::binary) << bytes;

    const QuellixAPI api(server.base_url(), "s3cret");
    const AnalysisResult result = api.analyze_image(file.string());
    std::filesystem::remove(file);
    EXPECT_TRUE(library_loaded("libcurl"));

    ASSERT_TRUE(result.deepfake_analysis && result.exif_analysis) << result.error;
    EXPECT_TRUE(result.deepfake_analysis->success);
    EXPECT_EQ(result.deepfake_analysis->status_code, 200);
    EXPECT_FALSE(result.exif_analysis->success);
    EXPECT_EQ(result.exif_analysis->status_code, 404);
    EXPECT_EQ(result.exif_analysis->error, "no metadata here");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].name, "image");
        EXPECT_EQ(r.files[0].filename, "curl_on_demand_test.jpg");
        EXPECT_EQ(r.files[0].content, bytes);
    }
}

TEST(CurlOnDemandTest, NoServiceIsAFailedRecordNotACrash) {
    const QuellixAPI api("http://127.0.0.1:9");
    const AnalysisResult result = api.analyze_image("/nonexistent/picture.jpg", 5);
    ASSERT_TRUE(result.deepfake_analysis);
    EXPECT_FALSE(result.deepfake_analysis->success);
}

}  // namespace
