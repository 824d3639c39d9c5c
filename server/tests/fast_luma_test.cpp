// The fast luma decoder against libjpeg's read: the same DC plane, histograms and counts
// for every clean sequential file, and libjpeg's own answer for every damaged one.

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "container_walk.h"
#include "fixtures.h"
#include "forensics/compression.h"
#include "forensics/jpeg_coefficients.h"

namespace quellix::server {
namespace {

namespace fx = forensics;

struct Encoding {
    int h = 2, v = 2;  // the luma's sampling; chroma 1x1
    bool grey = false;
    unsigned restart_mcus = 0;
    int restart_rows = 0;
    bool optimize = false;
    int quality = 85;
};

// Soft shapes, texture and grain: every coefficient magnitude the histograms keep.
std::string encoded(int width, int height, const Encoding& e, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> grain(-12, 12);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int base = 128 + ((x * 7 / 5 + y * 3) % 97) - 48 + ((x / 23 + y / 17) % 2) * 40 + grain(random);
            unsigned char* px = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
            px[0] = static_cast<unsigned char>(std::clamp(base, 0, 255));
            px[1] = static_cast<unsigned char>(std::clamp(255 - base / 2 + grain(random), 0, 255));
            px[2] = static_cast<unsigned char>(std::clamp((x * 255) / width + grain(random), 0, 255));
        }
    return testing::libjpeg_encoded(rgb.data(), width, height, 3, e.quality, [&](jpeg_compress_struct& info) {
        if (e.grey) jpeg_set_colorspace(&info, JCS_GRAYSCALE);
        info.comp_info[0].h_samp_factor = e.h;
        info.comp_info[0].v_samp_factor = e.v;
        info.restart_interval = e.restart_mcus;
        info.restart_in_rows = e.restart_rows;
        info.optimize_coding = e.optimize ? TRUE : FALSE;
    });
}

fx::LumaCoefficients by_libjpeg(const std::string& file, std::string* why = nullptr) {
    std::string error;
    auto luma = fx::read_luma(file, 1ull << 30, &error, fx::LumaStorage::whole, fx::LumaDecoder::libjpeg);
    if (why) *why = error;
    return luma ? *luma : fx::LumaCoefficients{};
}

void expect_same(const fx::LumaCoefficients& got, const fx::LumaCoefficients& want, const std::string& name) {
    EXPECT_EQ(got.luma.width_in_blocks, want.luma.width_in_blocks) << name;
    EXPECT_EQ(got.luma.height_in_blocks, want.luma.height_in_blocks) << name;
    EXPECT_EQ(got.luma.quant, want.luma.quant) << name;
    EXPECT_TRUE(got.dc == want.dc) << name;
    EXPECT_EQ(got.histograms, want.histograms) << name;
    EXPECT_EQ(got.nonzero, want.nonzero) << name;
    EXPECT_EQ(got.warnings, want.warnings) << name;
}

// Split every way: one thread, and chunks (or restart intervals) far smaller than the scan,
// so that most chunks start off the block grid and must be met by the one before.
const fx::FastLumaTuning kTunings[] = {{1, 0}, {4, 0}, {3, 700}, {8, 97}};

TEST(FastLuma, EveryCleanSequentialFileDecodesAsLibjpegDecodesIt) {
    const struct {
        const char* name;
        int width, height;
        Encoding encoding;
    } cases[] = {
        {"4:2:0", 320, 240, {}},
        {"4:4:4", 320, 240, {1, 1}},
        {"4:2:2", 320, 240, {2, 1}},
        {"4:1:1", 320, 240, {4, 1}},
        {"luma sampled 1x2", 320, 240, {1, 2}},
        {"grey", 320, 240, {1, 1, true}},
        {"grey with luma sampling 2x2 (one block an MCU)", 203, 117, {2, 2, true}},
        {"4:2:0, edges off the MCU grid", 333, 251, {}},
        {"4:1:1, edges off the MCU grid", 301, 77, {4, 1}},
        {"4:4:4, one pixel", 1, 1, {1, 1}},
        {"4:2:0, optimised tables", 333, 251, {2, 2, false, 0, 0, true}},
        {"grey, optimised tables, quality 100", 211, 150, {1, 1, true, 0, 0, true, 100}},
        {"4:2:0, restart every MCU", 333, 251, {2, 2, false, 1}},
        {"4:2:0, restart every 7 MCUs (not a row's width)", 333, 251, {2, 2, false, 7}},
        {"4:4:4, restart every row", 333, 251, {1, 1, false, 0, 1}},
        {"grey, restart every 5 blocks, optimised", 203, 117, {1, 1, true, 5, 0, true}},
        {"4:2:0, more restarts than eight markers", 640, 480, {2, 2, false, 3}},
        {"4:2:0, large, quality 95", 1024, 768, {2, 2, false, 0, 0, false, 95}},
        {"4:4:4, large, low quality", 900, 700, {1, 1, false, 0, 0, false, 20}},
        // Over 1 MB of scan: threads of its own choosing, and the copy made in pieces.
        {"4:4:4, over a megabyte", 1600, 1200, {1, 1, false, 0, 0, false, 97}},
    };
    for (const auto& c : cases) {
        const std::string file = encoded(c.width, c.height, c.encoding);
        std::string why;
        const fx::LumaCoefficients want = by_libjpeg(file, &why);
        ASSERT_FALSE(want.dc.empty()) << c.name << ": " << why;
        if (c.width == 1600) {
            ASSERT_GT(file.size(), 1u << 20);
        }
        ASSERT_EQ(want.warnings, 0) << c.name;
        for (const auto& tuning : kTunings) {
            const std::string name = std::string(c.name) + ", " + std::to_string(tuning.threads) + " threads, chunks " +
                                     std::to_string(tuning.chunk_bytes);
            const auto fast = fx::read_luma_fast({file}, 1ull << 30, tuning);
            ASSERT_TRUE(fast) << name << ": declined a clean file";
            expect_same(*fast, want, name);
        }
        // The service's own read (summed row by row if libjpeg reads) gives the same.
        const auto any = fx::read_luma(file, 1ull << 30, &why);
        ASSERT_TRUE(any) << c.name << ": " << why;
        expect_same(*any, want, c.name);
    }
}

// A file with its chroma scans apart: the luma's scan alone, the others left out as the
// service leaves them. (Where other segments follow the luma's scan, libjpeg reads them: the
// fast decoder leaves such a file to it.)
TEST(FastLuma, ALumaScanOfItsOwnIsReadWithTheChromaScansLeftOut) {
    const std::string baseline = encoded(333, 251, {});
    const std::string written = testing::rescanned(baseline, false);
    // libjpeg writes each scan's tables just before it; all of them go before the first scan,
    // so that the luma's scan is followed by a scan (or, with those left out, the end).
    const ContainerIndex layout = index_container(written);
    const std::size_t first_scan = layout.first(std::uint8_t{0xDA})->offset;
    std::string tables, rest;
    std::size_t from = first_scan;
    for (const Piece& p : layout.pieces)
        if (p.marker == 0xC4 && p.offset > first_scan) {
            tables += written.substr(p.offset, p.size);
            rest += written.substr(from, p.offset - from);
            from = p.offset + p.size;
        }
    rest += written.substr(from);
    const std::string separate = written.substr(0, first_scan) + tables + rest;

    const fx::LumaCoefficients want = by_libjpeg(baseline);
    const auto parts = without_chroma_scans(index_container(separate));
    for (const auto& tuning : kTunings) {
        const auto fast = fx::read_luma_fast(parts, 1ull << 30, tuning);
        ASSERT_TRUE(fast) << tuning.chunk_bytes;
        expect_same(*fast, want, "luma scan of its own");
    }
    // With the chroma scans still there, the fast decoder leaves the file to libjpeg.
    EXPECT_FALSE(fx::read_luma_fast({separate}, 1ull << 30, {}));
}

// Damage anywhere: the answer is libjpeg's, warnings, refusals and all. Where the decoder
// can see the damage it declines.
TEST(FastLuma, ADamagedFileGetsLibjpegsAnswer) {
    const std::string plain = encoded(333, 251, {});
    const std::string restarts = encoded(333, 251, {2, 2, false, 4});
    const std::size_t scan = index_container(plain).first(std::uint8_t{0xDA})->data_end;
    auto rst_at = [&](const std::string& f, int which) {
        std::size_t at = 0;
        for (int seen = -1; seen < which;) {
            at = f.find('\xFF', at + 1);
            if (static_cast<unsigned char>(f[at + 1]) >= 0xD0 && static_cast<unsigned char>(f[at + 1]) <= 0xD7) ++seen;
        }
        return at;
    };
    std::string garbage = plain, marker = plain, swapped = restarts, missing = restarts, extra = plain,
                gap = restarts, zeros = plain;
    garbage[plain.size() / 2] = static_cast<char>(garbage[plain.size() / 2] ^ 0x5A);
    marker.replace(plain.size() / 2, 2, "\xFF\xC4");
    {
        const std::size_t a = rst_at(restarts, 2), b = rst_at(restarts, 3);
        std::swap(swapped[a + 1], swapped[b + 1]);
        missing.erase(rst_at(restarts, 5), 2);
        gap.insert(rst_at(restarts, 6), "\x12");
    }
    extra.insert(plain.rfind("\xFF\xD9"), "\x55\x55");  // data left after the last MCU
    for (std::size_t i = scan - 200; i < scan - 2; ++i) zeros[i] = 0;
    const struct {
        const char* name;
        std::string file;
        bool declines;  // the fast decoder can see it
    } cases[] = {
        {"scan cut short", plain.substr(0, plain.size() / 2), true},
        {"cut short, end marker kept", plain.substr(0, plain.size() / 2) + "\xFF\xD9", true},
        {"a garbage byte", garbage, false},
        {"a stray marker", marker, true},
        {"restart markers out of order", swapped, true},
        {"a restart marker missing", missing, true},
        {"a byte before a restart marker", gap, true},
        {"data left after the last MCU", extra, true},
        {"zeros at the end of the scan", zeros, false},
        {"the scan's first byte only", plain.substr(0, index_container(plain).first(std::uint8_t{0xDA})->offset + 16), true},
    };
    for (const auto& c : cases) {
        std::string want_why, got_why;
        const auto want = fx::read_luma(c.file, 1ull << 30, &want_why, fx::LumaStorage::whole, fx::LumaDecoder::libjpeg);
        const auto got = fx::read_luma(c.file, 1ull << 30, &got_why, fx::LumaStorage::whole);
        ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
        if (want) expect_same(*got, *want, c.name);
        else EXPECT_EQ(got_why, want_why) << c.name;
        for (const auto& tuning : kTunings) {
            const auto fast = fx::read_luma_fast({c.file}, 1ull << 30, tuning);
            if (c.declines) EXPECT_FALSE(fast) << c.name;
            else if (fast && want) expect_same(*fast, *want, c.name);
        }
    }
}

// The lease the service takes covers the fast read, which keeps within it; a lease too
// small for it leaves the file to libjpeg, with the same findings.
TEST(FastLuma, TheReadStaysWithinItsLease) {
    const std::string file = encoded(1024, 768, {});
    const ContainerIndex index = index_container(file);
    const Piece* scan = index.first(std::uint8_t{0xDA});
    const std::uint64_t lease = coefficient_bytes(index.jpeg, scan->data_end - (scan->offset + scan->size));
    std::string why;
    const auto fast = fx::read_luma_fast({file}, lease, {});
    ASSERT_TRUE(fast);
    EXPECT_LE(fast->allocated + (1u << 20), lease);
    const std::uint64_t small = coefficient_bytes(index.jpeg);
    EXPECT_FALSE(fx::read_luma_fast({file}, small, {}));
    const auto libjpeg = fx::read_luma(file, small, &why);
    ASSERT_TRUE(libjpeg) << why;
    expect_same(*libjpeg, *fast, "within the small lease");
}

}  // namespace
}  // namespace quellix::server
