// What the deepfake answer says about how a file was compressed: its JPEG quality and
// tables, its subsampling, an earlier JPEG save, and an EXIF preview that no longer shows
// the image.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "analysis_service.h"
#include "fixtures.h"
#include "forensics/jpeg_tables.h"

namespace quellix::server {
namespace {

using nlohmann::json;
using testing::make_image;
using testing::with_metadata;
using testing::with_thumbnail;

// Smooth shapes, soft texture and grain, as a photograph has; the fixtures' usual pattern is
// noise at every frequency, which tells nothing about an earlier save.
vips::VImage photo_like(int width, int height) {
    testing::make_image(".png", 1, 1);  // starts libvips
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy[0], y = xy[1];
    const vips::VImage shapes = ((x * 0.03).sin() * 50 + (y * 0.021 + x * 0.007).cos() * 40 + 128);
    const vips::VImage texture = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 60.0))
                                     .gaussblur(1.5);
    const vips::VImage grain = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 4.0));
    const vips::VImage luma = shapes + (texture - 128) + (grain - 128);
    return luma.bandjoin(luma * 0.8 + 20)
        .bandjoin(luma * 0.6 + 40)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();  // computed once, not at every use
}

std::string jpeg_of(const vips::VImage& image, const std::string& options) {
    void* buf = nullptr;
    std::size_t size = 0;
    image.write_to_buffer((".jpg[strip," + options + "]").c_str(), &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

vips::VImage decoded(const std::string& jpeg) {
    return vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
}

json compression_of(const std::string& file) {
    const Answer answer = answer_deepfake(file);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body.value("compression", json());
}

TEST(Compression, QualityTablesSubsamplingAndProgressionAreRead) {
    const vips::VImage photo = photo_like(96, 64);
    const struct {
        const char* options;
        int quality;
        const char* subsampling;
        bool progressive;
    } cases[] = {
        {"Q=75", 75, "4:2:0", false},
        {"Q=92,subsample_mode=off", 92, "4:4:4", false},
        {"Q=33,interlace", 33, "4:2:0", true},
        {"Q=100,subsample_mode=off,interlace", 100, "4:4:4", true},
        {"Q=5", 5, "4:2:0", false},
    };
    for (const auto& c : cases) {
        const json comp = compression_of(jpeg_of(photo, c.options));
        EXPECT_EQ(comp["format"], "JPEG") << c.options;
        EXPECT_EQ(comp["quality"], c.quality) << c.options;
        EXPECT_EQ(comp["standard_tables"], true) << c.options;
        EXPECT_EQ(comp["subsampling"], c.subsampling) << c.options;
        EXPECT_EQ(comp["progressive"], c.progressive) << c.options;
    }
    const json grey = compression_of(
        jpeg_of(photo.extract_band(0).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
                "Q=60"));
    EXPECT_EQ(grey["subsampling"], "gray");
    EXPECT_EQ(grey["quality"], 60);
    // Other formats say only what they are.
    EXPECT_EQ(compression_of(make_image(".png", 8, 8)), (json{{"format", "PNG"}}));
}

// Tables of a file's own, with the answers the common estimate gives for them (measured
// with exiftool 12.57's JPEGQualityEstimate on files made with cjpeg -qtables).
TEST(Compression, OwnTablesGetTheQualityTheCommonEstimateGives) {
    using forensics::QuantTable;
    // Rows of `base`, growing by `step` each row; stored in zigzag order, as a DQT holds it.
    auto table = [](int base, int step) {
        QuantTable t{};
        for (int z = 0; z < 64; ++z)
            t[static_cast<std::size_t>(z)] = static_cast<std::uint16_t>(base + step * (forensics::natural_index(z) / 8));
        return t;
    };
    const struct {
        QuantTable luma, chroma;
        int quality;
    } cases[] = {
        {table(2, 0), table(2, 0), 99},
        {table(8, 2), table(12, 3), 87},
        {table(20, 4), table(30, 5), 70},
    };
    for (const auto& c : cases) {
        const auto estimate = forensics::estimate_quality(c.luma, c.chroma);
        EXPECT_EQ(estimate.quality, c.quality);
        EXPECT_FALSE(estimate.standard_tables);
    }
    // Scaled IJG tables are standard at their quality, 16-bit ones (below 25 without the
    // baseline cap) too.
    for (int q : {1, 10, 24, 50, 99}) {
        const auto wide = forensics::estimate_quality(forensics::ijg_table(0, q, 32767), forensics::ijg_table(1, q, 32767));
        EXPECT_EQ(wide.quality, q);
        EXPECT_TRUE(wide.standard_tables);
    }
}

TEST(Compression, AnEarlierSaveAtALowerQualityIsFound) {
    const vips::VImage photo = photo_like(512, 384);
    const std::string first = jpeg_of(photo, "Q=50");
    const json twice = compression_of(jpeg_of(decoded(first), "Q=90"));
    ASSERT_EQ(twice["double_compressed"]["detected"], true) << twice.dump() << compression_of(first).dump();
    EXPECT_NEAR(twice["double_compressed"]["earlier_quality"].get<int>(), 50, 5);
    const Answer answer = answer_deepfake(jpeg_of(decoded(first), "Q=90"));
    const json& signals = answer.body["signals"];
    ASSERT_EQ(signals.size(), 1u) << signals.dump();
    EXPECT_EQ(signals[0]["found_in"], "JPEG DCT coefficients");
    EXPECT_EQ(signals[0]["says"].get<std::string>().rfind("saved as JPEG at least twice; earlier at about quality ", 0), 0u);
    // Re-saved is not generated.
    EXPECT_EQ(answer.body["is_deepfake"], false);
    EXPECT_EQ(answer.body["conclusive"], false);

    for (int q : {60, 90, 100}) {
        const json once = compression_of(jpeg_of(photo, "Q=" + std::to_string(q)));
        EXPECT_EQ(once["double_compressed"], (json{{"detected", false}})) << q;
    }
    const json tiny = compression_of(jpeg_of(photo_like(16, 16), "Q=90"));
    EXPECT_TRUE(tiny["double_compressed"]["detected"].is_null()) << tiny.dump();
    EXPECT_FALSE(tiny["double_compressed"].value("why", "").empty());
}

TEST(Compression, APreviewThatShowsOtherContentIsTampering) {
    const vips::VImage photo = photo_like(1200, 800);
    const std::string original = jpeg_of(photo, "Q=90");
    auto preview = [&](const vips::VImage& image) { return jpeg_of(image, "Q=75"); };
    const vips::VImage small = photo.resize(160.0 / 1200);
    // A 3:2 picture in the 160 x 120 box cameras use, with black bars.
    const vips::VImage boxed = small.embed(0, (120 - small.height()) / 2, 160, 120);
    // Drawn on pixels of its own: drawing writes into the image in place.
    vips::VImage changed = photo.linear(1.0, 0.0).cast(VIPS_FORMAT_UCHAR).copy_memory();
    changed.draw_rect({255, 255, 255}, 760, 120, 320, 240, vips::VImage::option()->set("fill", true));
    const struct {
        const char* name;
        std::string file;
        bool matches;
    } cases[] = {
        {"resized preview", with_thumbnail(original, preview(small)), true},
        {"letterboxed preview", with_thumbnail(original, preview(boxed)), true},
        {"preview of the picture turned a quarter", with_thumbnail(jpeg_of(photo.rot90(), "Q=90"), preview(small)), true},
        {"recompressed image", with_thumbnail(jpeg_of(photo, "Q=60"), preview(small)), true},
        {"image painted over after the preview", with_thumbnail(jpeg_of(changed, "Q=90"), preview(small)), false},
        {"another image's preview", with_thumbnail(original, preview(decoded(make_image(".png", 1200, 800)).resize(160.0 / 1200))),
         false},
    };
    for (const auto& c : cases) {
        const Answer answer = answer_deepfake(c.file);
        ASSERT_EQ(answer.status, 200) << c.name;
        const json& thumb = answer.body["compression"]["thumbnail"];
        EXPECT_EQ(thumb["present"], true) << c.name;
        EXPECT_EQ(thumb["matches"], c.matches) << c.name << ": " << thumb.dump();
        EXPECT_TRUE(thumb["difference"].is_number()) << c.name;
        bool signal = false;
        for (const auto& s : answer.body["signals"])
            if (s["found_in"] == "EXIF thumbnail") {
                signal = true;
                EXPECT_EQ(s["says"], "the embedded preview shows different content: the image was changed after the "
                                     "preview was made");
                EXPECT_EQ(s["evidence"], "tampered");
            }
        EXPECT_EQ(signal, !c.matches) << c.name;
        if (!c.matches) {
            EXPECT_EQ(answer.body["raw_score"], 0.6) << c.name;
            EXPECT_EQ(answer.body["confidence"], 0.6) << c.name;
            EXPECT_EQ(answer.body["is_deepfake"], false) << c.name;
        }
    }
    EXPECT_EQ(compression_of(original)["thumbnail"], (json{{"present", false}}));
    // A preview too small to compare is present, and says why it was not compared.
    const json tiny = compression_of(with_thumbnail(original))["thumbnail"];
    EXPECT_TRUE(tiny["matches"].is_null()) << tiny.dump();
    EXPECT_FALSE(tiny.value("why", "").empty());
}

TEST(Compression, ACameraNameOverLibraryTablesIsNotedWithoutAScore) {
    const std::string says = "compressed with standard library tables, as software does; many phones do too";
    auto count = [&](const std::string& file) {
        const Answer answer = answer_deepfake(file);
        int n = 0;
        for (const auto& s : answer.body["signals"])
            if (s["says"] == says) {
                ++n;
                EXPECT_EQ(s["evidence"], "informational");
            }
        EXPECT_EQ(answer.body["conclusive"], false);
        return n;
    };
    const std::string jpeg = jpeg_of(photo_like(64, 64), "Q=85");
    EXPECT_EQ(count(with_metadata(jpeg, {{"Exif.Image.Make", "NIKON CORPORATION"}})), 1);
    EXPECT_EQ(count(with_metadata(jpeg, {{"Exif.Image.Software", "GIMP 2.10"}})), 0);
}

}  // namespace
}  // namespace quellix::server
