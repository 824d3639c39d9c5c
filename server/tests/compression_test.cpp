// What the deepfake answer says about how a file was compressed: its JPEG quality and
// tables, its subsampling, an earlier JPEG save, and an EXIF preview that no longer shows
// the image.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "analysis_service.h"
#include "fixtures.h"
#include "container_walk.h"
#include "forensics/compression.h"
#include "forensics/jpeg_coefficients.h"
#include "forensics/jpeg_tables.h"

namespace quellix::server {
namespace {

using nlohmann::json;
using testing::libjpeg_encoded;
using testing::make_image;
using testing::rescanned;
using testing::with_metadata;
using testing::with_thumbnail;

// Pictures are made, encoded and changed here with libjpeg and plain loops: libvips reading
// memory the test wrote is very slow under ThreadSanitizer.
struct Rgb {
    int w = 0, h = 0;
    std::vector<unsigned char> px;  // 3 bytes a pixel
    unsigned char* at(int x, int y) {
        return px.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
    }
    const unsigned char* at(int x, int y) const { return const_cast<Rgb*>(this)->at(x, y); }
};

Rgb blank(int w, int h) { return {w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3)}; }

// Smooth shapes, soft texture and grain, as a photograph has; the fixtures' usual pattern is
// noise at every frequency, which tells nothing about an earlier save.
Rgb photo_like(int width, int height, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Texture: random values on a grid three pixels apart, interpolated between.
    const int gw = width / 3 + 2, gh = height / 3 + 2;
    std::vector<float> grid(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh));
    for (auto& g : grid) g = unit(random) * 70.0f;
    auto g = [&](int gx, int gy) { return grid[static_cast<std::size_t>(gy) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(gx)]; };
    Rgb out = blank(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float fx = float(x) / 3, fy = float(y) / 3;
            const int ix = int(fx), iy = int(fy);
            const float tx = fx - float(ix), ty = fy - float(iy);
            const float texture = (g(ix, iy) * (1 - tx) + g(ix + 1, iy) * tx) * (1 - ty) +
                                  (g(ix, iy + 1) * (1 - tx) + g(ix + 1, iy + 1) * tx) * ty;
            // Another seed, other shapes.
            const float k = 1.0f + 0.9f * float(seed - 1);
            const float shapes = std::sin(float(x) * 0.03f * k) * 50 +
                                 std::cos(float(y) * 0.021f / k + float(x) * 0.007f * k) * 40 + 128;
            const float luma = shapes + texture + unit(random) * 4;
            const float rgb[3] = {luma, luma * 0.8f + 20, luma * 0.6f + 40};
            for (int c = 0; c < 3; ++c) out.at(x, y)[c] = static_cast<unsigned char>(std::clamp(rgb[c], 0.0f, 255.0f));
        }
    return out;
}

struct Encoding {
    int quality = 90;
    bool subsample = true;  // 4:2:0, else 4:4:4
    bool progressive = false;
    bool grey = false;
};

std::string jpeg_of(const Rgb& image, Encoding e) {
    return libjpeg_encoded(image.px.data(), image.w, image.h, 3, e.quality, [&](jpeg_compress_struct& info) {
        if (e.grey) jpeg_set_colorspace(&info, JCS_GRAYSCALE);
        if (!e.subsample && !e.grey) info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 1;
        if (e.progressive) jpeg_simple_progression(&info);
    });
}
std::string jpeg_of(const Rgb& image, int quality) { return jpeg_of(image, Encoding{quality}); }

Rgb decoded(const std::string& jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    Rgb out = blank(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.at(0, static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

// Each n x n square averaged into one pixel.
Rgb shrunk(const Rgb& image, int n) {
    Rgb out = blank(image.w / n, image.h / n);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < n; ++dy)
                    for (int dx = 0; dx < n; ++dx) sum += image.at(x * n + dx, y * n + dy)[c];
                out.at(x, y)[c] = static_cast<unsigned char>(sum / (n * n));
            }
    return out;
}

Rgb turned_quarter(const Rgb& image) {
    Rgb out = blank(image.h, image.w);
    for (int y = 0; y < image.h; ++y)
        for (int x = 0; x < image.w; ++x) std::copy_n(image.at(x, y), 3, out.at(image.h - 1 - y, x));
    return out;
}

json compression_of(const std::string& file) {
    const Answer answer = answer_deepfake(file);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body.value("compression", json());
}

TEST(Compression, QualityTablesSubsamplingAndProgressionAreRead) {
    const Rgb photo = photo_like(96, 64);
    const struct {
        Encoding encoding;
        const char* subsampling;
    } cases[] = {
        {{75, true, false}, "4:2:0"},
        {{92, false, false}, "4:4:4"},
        {{33, true, true}, "4:2:0"},
        {{100, false, true}, "4:4:4"},
        {{5, true, false}, "4:2:0"},
    };
    for (const auto& c : cases) {
        const json comp = compression_of(jpeg_of(photo, c.encoding));
        const int q = c.encoding.quality;
        EXPECT_EQ(comp["format"], "JPEG") << q;
        EXPECT_EQ(comp["quality"], q);
        EXPECT_EQ(comp["standard_tables"], true) << q;
        EXPECT_EQ(comp["subsampling"], c.subsampling) << q;
        EXPECT_EQ(comp["progressive"], c.encoding.progressive) << q;
    }
    const json grey = compression_of(jpeg_of(photo, Encoding{60, true, false, true}));
    EXPECT_EQ(grey["subsampling"], "gray");
    EXPECT_EQ(grey["quality"], 60);
    // Other formats say only what they are.
    EXPECT_EQ(compression_of(make_image(".png", 8, 8)), (json{{"format", "PNG"}}));
}

// The luma's DC plane and low-frequency histograms, counted here from libjpeg's own
// coefficient arrays.
struct LumaCounts {
    std::vector<std::int16_t> dc;
    forensics::CoefficientHistograms histograms{};
    long nonzero = 0;
};

LumaCounts counted_by_libjpeg(const std::string& jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    const jpeg_component_info& y = info.comp_info[0];
    LumaCounts out;
    for (JDIMENSION row = 0; row < y.height_in_blocks; ++row) {
        JBLOCKARRAY blocks = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[0], row, 1, FALSE);
        for (JDIMENSION x = 0; x < y.width_in_blocks; ++x) {
            out.dc.push_back(blocks[0][x][0]);
            for (int z = 1; z <= forensics::kHistogramPositions; ++z) {
                const int v = std::abs(int{blocks[0][x][forensics::natural_index(z)]});
                if (v != 0) ++out.nonzero;
                if (v != 0 && v < forensics::kHistogramBins)
                    ++out.histograms[static_cast<std::size_t>(z)][static_cast<std::size_t>(v)];
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

// Summed row by row as decoded, or held whole and summed after: the same luma, and the
// same as counted from libjpeg's own arrays. A
// progressive file's scans and a file of one scan per component revisit or skip blocks,
// and give the same luma as the file they were transcoded from, read without their chroma
// scans (cleanly) or with them. Every read stays within what it leases, and refuses a
// lease too small.
TEST(Compression, TheLumaIsTheSameHoweverTheFileIsScannedAndHeld) {
    const Rgb photo = photo_like(333, 250);
    for (const Encoding e : {Encoding{92, true}, Encoding{92, false}, Encoding{70, true, false, true}}) {
        const std::string baseline = jpeg_of(photo, e);
        std::string why;
        const auto reference = forensics::read_luma(baseline, 1ull << 30, &why, forensics::LumaStorage::whole);
        ASSERT_TRUE(reference) << why;
        EXPECT_EQ(reference->luma.width_in_blocks, 42);
        EXPECT_EQ(reference->luma.height_in_blocks, 32);
        EXPECT_GT(reference->nonzero, 1000);
        const LumaCounts counted = counted_by_libjpeg(baseline);
        EXPECT_EQ(reference->dc, counted.dc);
        EXPECT_EQ(reference->histograms, counted.histograms);
        EXPECT_EQ(reference->nonzero, counted.nonzero);
        for (const auto& [name, file] : {std::pair{"baseline", baseline}, std::pair{"progressive", rescanned(baseline, true)},
                                         std::pair{"one scan per component", rescanned(baseline, false)}}) {
            const ContainerIndex index = index_container(file);
            const std::uint64_t lease = coefficient_bytes(index.jpeg);
            const auto luma = forensics::read_luma(without_chroma_scans(index), lease, &why);
            ASSERT_TRUE(luma) << name << ": " << why;
            EXPECT_LE(luma->allocated + (1u << 20), lease) << name;
            EXPECT_EQ(luma->dc, reference->dc) << name;
            EXPECT_EQ(luma->histograms, reference->histograms) << name;
            EXPECT_EQ(luma->nonzero, reference->nonzero) << name;
            EXPECT_EQ(luma->luma.quant, reference->luma.quant) << name;
            EXPECT_EQ(luma->warnings, 0) << name;
            // Read with its chroma scans, whose values land in the scratch, the luma is the same.
            const auto whole_file = forensics::read_luma(file, lease, &why);
            ASSERT_TRUE(whole_file) << name << ": " << why;
            EXPECT_EQ(whole_file->dc, reference->dc) << name;
            EXPECT_EQ(whole_file->histograms, reference->histograms) << name;
            why.clear();
            EXPECT_FALSE(forensics::read_luma(file, (1u << 20) + luma->allocated - 1, &why)) << name;
            EXPECT_EQ(why, "the coefficients need more memory than the decode budget allows") << name;
        }
    }
}

// A sequential file whose luma scan comes twice would overwrite luma already summed: the
// read is refused with its reason, and the answer still comes, leaving undecided what the
// luma would have told.
TEST(Compression, ASequentialFileThatScansItsLumaTwiceIsRefused) {
    const std::string separate = rescanned(jpeg_of(photo_like(333, 250), Encoding{92, true}), false);
    const ContainerIndex index = index_container(separate);
    std::string twice;
    for (const Piece& p : index.pieces)
        if (p.marker == 0xDA) {  // the first scan, of the luma alone: copied right after itself
            twice = separate.substr(0, p.data_end) + separate.substr(p.offset, p.data_end - p.offset) +
                    separate.substr(p.data_end);
            break;
        }
    ASSERT_FALSE(twice.empty());
    std::string why;
    EXPECT_FALSE(forensics::read_luma(twice, 1ull << 30, &why));
    EXPECT_EQ(why, "a later scan revisits the luma of a sequential JPEG");
    EXPECT_TRUE(forensics::read_luma(separate, 1ull << 30, &why)) << why;
    const Answer answer = answer_deepfake(twice);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    // The tables are still read; double compression is left undecided, with the reason.
    const json compression = answer.body.value("compression", json());
    EXPECT_EQ(compression.value("quality", 0), 92);
    EXPECT_TRUE(compression["double_compressed"]["detected"].is_null()) << compression.dump();
    EXPECT_EQ(compression["double_compressed"].value("why", ""), "a later scan revisits the luma of a sequential JPEG");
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
    const Rgb photo = photo_like(512, 384);
    const std::string first = jpeg_of(photo, 50);
    const json twice = compression_of(jpeg_of(decoded(first), 90));
    ASSERT_EQ(twice["double_compressed"]["detected"], true) << twice.dump() << compression_of(first).dump();
    EXPECT_NEAR(twice["double_compressed"]["earlier_quality"].get<int>(), 50, 5);
    const Answer answer = answer_deepfake(jpeg_of(decoded(first), 90));
    const json& signals = answer.body["signals"];
    ASSERT_EQ(signals.size(), 1u) << signals.dump();
    EXPECT_EQ(signals[0]["found_in"], "JPEG DCT coefficients");
    EXPECT_EQ(signals[0]["says"].get<std::string>().rfind("saved as JPEG at least twice; earlier at about quality ", 0), 0u);
    // Re-saved is not generated.
    EXPECT_EQ(answer.body["is_deepfake"], false);
    EXPECT_EQ(answer.body["conclusive"], false);

    for (int q : {60, 90, 100}) {
        const json once = compression_of(jpeg_of(photo, q));
        EXPECT_EQ(once["double_compressed"], (json{{"detected", false}})) << q;
    }
    const json tiny = compression_of(jpeg_of(photo_like(16, 16), 90));
    EXPECT_TRUE(tiny["double_compressed"]["detected"].is_null()) << tiny.dump();
    EXPECT_FALSE(tiny["double_compressed"].value("why", "").empty());
}

TEST(Compression, APreviewThatShowsOtherContentIsTampering) {
    const Rgb photo = photo_like(1280, 848);
    const std::string original = jpeg_of(photo, 90);
    auto preview = [&](const Rgb& image) { return jpeg_of(image, 75); };
    const Rgb small = shrunk(photo, 8);  // 160 x 106
    // A 3:2 picture in the 160 x 120 box cameras use, with black bars.
    Rgb boxed = blank(160, 120);
    for (int y = 0; y < small.h; ++y) std::copy_n(small.at(0, y), 3 * small.w, boxed.at(0, y + 7));
    Rgb changed = photo;
    for (int y = 120; y < 360; ++y)
        for (int x = 760; x < 1080; ++x) std::fill_n(changed.at(x, y), 3, 255);
    const struct {
        const char* name;
        std::string file;
        bool matches;
    } cases[] = {
        {"resized preview", with_thumbnail(original, preview(small)), true},
        {"letterboxed preview", with_thumbnail(original, preview(boxed)), true},
        {"preview of the picture turned a quarter", with_thumbnail(jpeg_of(turned_quarter(photo), 90), preview(small)), true},
        {"recompressed image", with_thumbnail(jpeg_of(photo, 60), preview(small)), true},
        {"image painted over after the preview", with_thumbnail(jpeg_of(changed, 90), preview(small)), false},
        {"another image's preview", with_thumbnail(original, preview(shrunk(photo_like(1280, 848, 2), 8))), false},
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
    const std::string jpeg = jpeg_of(photo_like(64, 64), 85);
    EXPECT_EQ(count(with_metadata(jpeg, {{"Exif.Image.Make", "NIKON CORPORATION"}})), 1);
    EXPECT_EQ(count(with_metadata(jpeg, {{"Exif.Image.Software", "GIMP 2.10"}})), 0);
}

}  // namespace
}  // namespace quellix::server
