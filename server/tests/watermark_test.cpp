/*
 * Tests the watermark check from its smallest step to the service's answer: the message bits, the
 * bit read from one block, the vote over many blocks, whole files in each format, and the JSON
 * verdict. The vote tests feed hand-made BlockBits to match_watermark, so they need no picture.
 * The file tests make a picture, mark it with the test encoder, save it and send the bytes through
 * probe_image and find_watermark. Marked and unmarked pictures are both covered, because a false
 * claim matters as much as a miss. Random input has fixed seeds, so the tests do not depend on
 * each other or on their order.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_service.h"
#include "fixtures.h"
#include "forensics/watermark.h"
#include "image_probe.h"
#include "watermark_encoder.h"

namespace quellix::server {
namespace {

using forensics::BlockBits;
using forensics::ChannelOrder;
using forensics::WatermarkFinding;
using testing::RgbPicture;

// Returns a reference into the list that watermark_messages() hands out, so that list has to
// outlive the call. An unknown name throws, which fails the test at once instead of comparing
// against empty bits.
const forensics::WatermarkMessage& message(const std::string& name) {
    for (const auto& m : forensics::watermark_messages())
        if (m.name == name) return m;
    throw std::runtime_error("no message " + name);
}

// Probes first and passes on what the probe found, so format and size come from the file itself.
// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
WatermarkFinding check(const std::string& file) {
    const ImageProbe probe = probe_image(file);
    EXPECT_TRUE(probe.ok) << probe.error;
    return forensics::find_watermark(file, probe.format, probe.width, probe.height);
}

// The text for failure messages; t is added by hand because the JSON answer for a found mark does
// not carry it.
std::string describe(const WatermarkFinding& f) {
    return forensics::watermark_json(f).dump() + " t=" + std::to_string(f.t);
}

// The blocks of a marked picture after some loss: at each position 95% of the blocks
// still show the message's bit, except at `flipped` positions, where only 40% do (the
// votes there lean the wrong way). The other channel order holds no mark.
BlockBits damaged_mark(const std::vector<std::uint8_t>& bits, std::size_t per_bit, int flipped = 0) {
    BlockBits out;
    for (std::size_t n = 0; n < bits.size() * per_bit; ++n) {
        // k is the position in the message and i counts its repeats, the same raster order in
        // which the encoder spreads the bits.
        const std::size_t k = n % bits.size(), i = n / bits.size();
        const double kept = k < std::size_t(flipped) ? 0.40 : 0.95;
        // The first repeats show the bit and the rest its opposite. With per_bit 200 a kept
        // position has 190 votes for its bit, while a flipped one has 80 against 120 and loses the
        // majority.
        const bool shows = double(i) < kept * double(per_bit);
        out.by_order[0].push_back(static_cast<std::uint8_t>(shows ? bits[k] : 1 - bits[k]));
        out.by_order[1].push_back(static_cast<std::uint8_t>(n % 3 == 0));
    }
    return out;
}

TEST(WatermarkMessages, AreThePublishedBits) {
    // The length is asserted before the bits are packed, most significant first, into a 64-bit
    // integer: 48 bits fit, a longer message would push its first bits out. The other two lengths
    // are also asserted first, since std::equal reads 8 bits from each message.
    const auto& sdxl = message("sdxl").bits;
    ASSERT_EQ(sdxl.size(), 48u);
    std::uint64_t value = 0;
    for (auto b : sdxl) value = value << 1 | b;
    EXPECT_EQ(value, 0xB3EC907BB19EULL);
    ASSERT_EQ(message("sd1").bits.size(), 136u);
    ASSERT_EQ(message("sd2").bits.size(), 32u);
    // "S" = 0x53, most significant bit first.
    const std::vector<std::uint8_t> s = {0, 1, 0, 1, 0, 0, 1, 1};
    EXPECT_TRUE(std::equal(s.begin(), s.end(), message("sd1").bits.begin()));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), message("sd2").bits.begin()));
}

TEST(WatermarkBlockBit, ReadsTheLargestTermButTheFirstModulo36) {
    // Index i is the term at row i / 4, column i % 4. The first case tells whether DC is skipped:
    // 500 mod 36 is 32 and would read as 1, while the 9 at index 5 reads as 0.
    const struct {
        std::vector<std::pair<int, float>> terms;  // index, value; the rest are 0
        int bit;
    } cases[] = {
        {{{0, 500.0f}, {5, 9.0f}}, 0},           // the DC term is never read
        {{{0, 500.0f}, {5, 27.0f}}, 1},
        {{{3, -27.0f}, {7, 20.0f}}, 1},          // magnitude, not sign
        {{{15, 18.0f}}, 0},                      // the upper half starts above 18
        {{{15, 18.5f}}, 1},
        {{{15, 35.9f}}, 1},
        {{{15, 36.0f}}, 0},
        {{{2, 63.0f}, {9, 45.0f}}, 1},           // 63 mod 36 = 27
        {{{2, 45.0f}, {9, -81.0f}}, 0},          // 81 mod 36 = 9
        {{}, 0},                                 // a flat block
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that terms of the case before cannot win the search for the
        // largest.
        float dct[16] = {};
        for (const auto& [i, v] : c.terms) dct[i] = v;
        EXPECT_EQ(forensics::block_bit(dct), c.bit) << c.terms.size() << " terms, first at " <<
            (c.terms.empty() ? -1 : c.terms[0].first);
    }
}

// A found mark needs 36 of 48 bits, which is 75%. Just below it lies a narrow band reported as
// likely: 34 of 48 is still in it, 33 is not. A result is one or the other, never both.
TEST(WatermarkVotes, FoundLikelyAndNothingByTheShareOfBitsMatched) {
    const auto& sdxl = message("sdxl").bits;
    const struct {
        int flipped;
        const char* found;
        const char* likely;
    } cases[] = {
        {0, "sdxl", nullptr},
        {12, "sdxl", nullptr},  // 36 of 48
        {13, nullptr, "sdxl"},  // 35 of 48
        {14, nullptr, "sdxl"},
        {15, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // 200 votes per position and clear majorities either way, so the number of flipped
        // positions alone decides the outcome.
        const WatermarkFinding f = forensics::match_watermark(damaged_mark(sdxl, 200, c.flipped));
        // An empty optional and a null expectation both turn into an empty string, so one
        // comparison covers a name and no name.
        EXPECT_EQ(f.found.value_or(""), c.found ? c.found : "") << c.flipped << ": " << describe(f);
        EXPECT_EQ(f.likely.value_or(""), c.likely ? c.likely : "") << c.flipped << ": " << describe(f);
        EXPECT_EQ(f.bits, 48);
        EXPECT_EQ(f.bits_matched, 48 - c.flipped);
        // The mark was put into by_order[0], so this also ties index 0 to bgr.
        EXPECT_EQ(f.order, ChannelOrder::bgr);
    }
}

TEST(WatermarkVotes, LongerAndShorterMessagesNeedTheSameShare) {
    for (const char* name : {"sd1", "sd2"}) {
        const auto& bits = message(name).bits;
        const int length = static_cast<int>(bits.size());
        // Adding 47 before dividing rounds the needed bits up. For 136 bits that is 4943 / 48 =
        // 102, leaving 34 flips; for 32 bits it is 1199 / 48 = 24, leaving 8.
        const int allowed = length - (36 * length + 47) / 48;  // flips that still leave 75%
        const auto at_edge = forensics::match_watermark(damaged_mark(bits, 100, allowed));
        EXPECT_EQ(at_edge.found.value_or(""), name) << describe(at_edge);
        // One more flip gives 101 of 136 (74.3%) or 23 of 32 (71.9%), both under the share.
        // Whether that still counts as likely is left open here.
        const auto past = forensics::match_watermark(damaged_mark(bits, 100, allowed + 1));
        EXPECT_FALSE(past.found) << describe(past);
    }
}

TEST(WatermarkVotes, ChanceAgreementWithoutPartedVotesIsNoMark) {
    // 40 of 48 bits agree, but each by a hair: the votes for the message's one bits barely
    // differ from those for its zero bits, as chance gives on a large photograph.
    const auto& sdxl = message("sdxl").bits;
    std::mt19937 random(7);
    BlockBits blocks;
    const std::size_t per_bit = 400;
    std::vector<double> share(48);
    for (std::size_t k = 0; k < 48; ++k) {
        // A lean of 0.005 to 0.06 means 2 to 24 votes beyond the even 200 out of 400: enough to
        // settle a majority, too little to look written.
        const double lean = std::uniform_real_distribution<double>(0.005, 0.06)(random);
        const bool agree = k >= 8;
        // Agreeing positions lean towards their own bit and the first 8 lean away from it. For a
        // zero bit that agrees, the comparison is false and the share of ones drops below one
        // half.
        share[k] = 0.5 + ((sdxl[k] == 1) == agree ? lean : -lean);
    }
    for (std::size_t n = 0; n < 48 * per_bit; ++n) {
        const std::size_t k = n % 48, i = n / 48;
        blocks.by_order[0].push_back(static_cast<std::uint8_t>(double(i) < share[k] * per_bit));
        blocks.by_order[1].push_back(0);
    }
    const WatermarkFinding f = forensics::match_watermark(blocks);
    // Checked first because it gives the test its point: the share of matching bits would be
    // enough, so the refusal below must come from how little the votes part.
    EXPECT_GE(f.bits_matched, 36) << describe(f);
    EXPECT_FALSE(f.found) << describe(f);
    EXPECT_FALSE(f.likely) << describe(f);
}

TEST(WatermarkVotes, FlatAndRandomPicturesCarryNothing) {
    // All zeros still match the zero bits of a message, 21 of the 48 in sdxl, so a blank picture
    // does not start from no agreement at all.
    BlockBits flat;
    for (auto& v : flat.by_order) v.assign(20000, 0);
    BlockBits noise;
    std::mt19937 random(3);
    for (auto& v : noise.by_order)
        for (int n = 0; n < 20000; ++n) v.push_back(static_cast<std::uint8_t>(random() & 1));
    for (const BlockBits* b : {&flat, &noise}) {
        const WatermarkFinding f = forensics::match_watermark(*b);
        EXPECT_FALSE(f.found) << describe(f);
        EXPECT_FALSE(f.likely) << describe(f);
    }
}

// The encoder's marks, saved the ways generated pictures travel, in both channel orders.
TEST(WatermarkFiles, AreFoundInLosslessFilesAndJpegsAtQuality90AndAbove) {
    // 512x512 pixels make 64x64 = 4096 blocks: about 85 votes a bit for sdxl, 128 for sd2 and 30
    // for sd1, whose 136 bits are the hardest to fill.
    const RgbPicture picture = testing::generated_like_picture(512, 512, 11);
    const char* saves[] = {".png", ".webp[lossless]", ".jpg[Q=95,subsample_mode=off]", ".jpg[Q=95,subsample_mode=on]",
                           ".jpg[Q=90,subsample_mode=off]", ".jpg[Q=90,subsample_mode=on]"};
    for (const auto& m : forensics::watermark_messages())
        for (auto order : {ChannelOrder::bgr, ChannelOrder::rgb_as_bgr}) {
            const RgbPicture marked = testing::with_watermark(picture, m.bits, order);
            for (const char* save : saves) {
                const WatermarkFinding f = check(testing::encode(marked, save));
                EXPECT_EQ(f.found.value_or(""), m.name) << save << ": " << describe(f);
                // The name alone would not show that the right channel was read; a picture marked
                // in one order must not be reported under the other.
                EXPECT_EQ(f.order, order) << m.name << " " << save;
                EXPECT_EQ(f.bits, static_cast<int>(m.bits.size()));
                // The 75% share in whole numbers, free of rounding: for 136 bits at least 102 must
                // match.
                EXPECT_GE(f.bits_matched * 48, 36 * f.bits) << save;
            }
        }
}

TEST(WatermarkFiles, TheSamePicturesUnmarkedCarryNothing) {
    for (unsigned seed : {11u, 12u})
        for (const char* save : {".png", ".webp[lossless]", ".jpg[Q=95,subsample_mode=off]",
                                 ".jpg[Q=90,subsample_mode=on]", ".jpg[Q=75,subsample_mode=on]"}) {
            // Quality 75 is in this list though no marked picture is tested at it: strong
            // quantisation changes the chroma terms and must not make a mark appear.
            const WatermarkFinding f = check(testing::encode(testing::generated_like_picture(768, 512, seed), save));
            EXPECT_FALSE(f.found) << save << ": " << describe(f);
            EXPECT_FALSE(f.likely) << save << ": " << describe(f);
            // Without this the test would also pass if the picture had been turned away unread.
            EXPECT_GT(f.bits, 0) << "the picture was read";
        }
}

TEST(WatermarkFiles, SizesAtTheEdges) {
    const auto& sdxl = message("sdxl").bits;
    // 256 is the smallest side that is read, and one pixel less on either side is refused with a
    // reason. At 256x256 there are 1024 blocks, just 21 votes for each of the 48 bits. For 515x517
    // the encoder marks 64x64 blocks and leaves the last 3 columns and 5 rows alone.
    const struct {
        int width, height;
        bool read;
    } cases[] = {
        {256, 256, true},
        {255, 512, false},
        {512, 255, false},
        {515, 517, true},    // odd sizes: the last row and column extend
        {2048, 600, true},   // wide: read for its first rows of blocks only
    };
    for (const auto& c : cases)
        for (const char* save : {".png", ".jpg[Q=95,subsample_mode=on]"}) {
            const RgbPicture marked =
                testing::with_watermark(testing::generated_like_picture(c.width, c.height, 5), sdxl);
            const WatermarkFinding f = check(testing::encode(marked, save));
            const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + save;
            if (c.read) {
                EXPECT_EQ(f.found.value_or(""), "sdxl") << where << ": " << describe(f);
            } else {
                EXPECT_FALSE(f.found) << where;
                // A refusal has to show as zero bits and a reason, so that it cannot be mistaken
                // for a picture that was read and found unmarked.
                EXPECT_EQ(f.bits, 0) << where;
                EXPECT_FALSE(f.why.empty()) << where;
            }
        }
}

TEST(WatermarkJpeg, StoredChromaGivesTheBlocksTheDecodedPixelsGive) {
    // At quality 100 and 4:4:4 the stored planes are the pixels' chroma up to rounding, so
    // both roads must agree on nearly every block, in both channel orders; this holds the
    // Cb and Cr factors to the pixel formulas.
    const RgbPicture picture = testing::with_watermark(testing::generated_like_picture(512, 512, 9),
                                                       message("sd2").bits, ChannelOrder::rgb_as_bgr);
    const std::string jpeg = testing::encode(picture, ".jpg[Q=100,subsample_mode=off]");
    const auto stored = forensics::block_bits_from_jpeg(jpeg);
    // An ASSERT, because the result is dereferenced below and is empty when the chroma cannot be
    // read.
    ASSERT_TRUE(stored);
    const RgbPicture decoded = testing::decode_rgb(jpeg);
    const BlockBits pixels = forensics::block_bits_from_rgb(decoded.rgb.data(), decoded.width, decoded.height,
                                                            std::size_t(decoded.width) * 3, 3);
    for (int o = 0; o < 2; ++o) {
        const auto& a = stored->by_order[std::size_t(o)];
        const auto& b = pixels.by_order[std::size_t(o)];
        // Equal lengths are needed before the two lists can be compared by index, and 64 x 64
        // shows that both roads cover the whole 512x512 picture.
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.size(), 64u * 64u);
        std::size_t same = 0;
        for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
        // At least 3892 of 4096 blocks. Full agreement is not asked for, since rounding can carry
        // a term across a multiple of 18 and turn its bit.
        EXPECT_GE(double(same) / double(a.size()), 0.95) << "order " << o;
    }
}

TEST(WatermarkJpeg, EverySamplingOfTheChromaIsRead) {
    // 520 is 65 blocks across and does not fill the last MCU once the chroma is halved sideways.
    // With 4:1:1 an MCU is 32 pixels wide, and 520 / 32 leaves a quarter of one.
    const RgbPicture marked =
        testing::with_watermark(testing::generated_like_picture(520, 512, 8), message("sdxl").bits);
    const struct {
        int h, v;
        const char* name;
    } cases[] = {{1, 1, "4:4:4"}, {2, 1, "4:2:2"}, {1, 2, "4:4:0"}, {2, 2, "4:2:0"}, {4, 1, "4:1:1"}};
    for (const auto& c : cases) {
        const std::string jpeg = testing::encode_jpeg(marked, 95, c.h, c.v);
        // Asserted on its own because check() could also succeed by way of the decoded pixels, and
        // then this sampling would go untested.
        ASSERT_TRUE(forensics::block_bits_from_jpeg(jpeg)) << c.name << " is read from its stored chroma";
        const WatermarkFinding f = check(jpeg);
        EXPECT_EQ(f.found.value_or(""), "sdxl") << c.name << ": " << describe(f);
    }
}

TEST(WatermarkJpeg, ProgressiveFilesAreReadUpToTheSizeOfAnUpscaledPicture) {
    const RgbPicture marked =
        testing::with_watermark(testing::generated_like_picture(512, 512, 8), message("sd2").bits);
    // Shows that a progressive file as such is no obstacle, so the refusals below are due to size.
    const WatermarkFinding small = check(testing::encode(marked, ".jpg[Q=92,interlace]"));
    EXPECT_EQ(small.found.value_or(""), "sd2") << describe(small);
    // Past 2048 x 2048 the whole decode is not made: said, not guessed.
    const RgbPicture large{2049, 2048, std::vector<std::uint8_t>(2049u * 2048u * 3u, 128)};
    for (const char* save : {".jpg[Q=92,interlace]", ".webp[Q=90]"}) {
        const WatermarkFinding f = check(testing::encode(large, save));
        EXPECT_EQ(f.bits, 0) << save;
        EXPECT_NE(f.why.find("decoded whole"), std::string::npos) << save << ": " << describe(f);
    }
    // The same pixels as a baseline JPEG are read, because its rows can be taken as they come
    // without holding the whole picture.
    const WatermarkFinding baseline = check(testing::encode(large, ".jpg[Q=92]"));
    EXPECT_GT(baseline.bits, 0) << describe(baseline);
}

TEST(WatermarkJpeg, FilesItCannotReadFromChromaAreReadFromPixelsOrNotAtAll) {
    const RgbPicture marked = testing::with_watermark(testing::generated_like_picture(512, 512, 4), message("sdxl").bits);
    const std::string jpeg = testing::encode(marked, ".jpg[Q=95]");
    // A grey JPEG (one component) has no chroma: nothing to find, and no error.
    const WatermarkFinding grey = check(testing::encode_grey(marked, 95));
    EXPECT_FALSE(grey.found) << describe(grey);
    // A start marker followed at once by the end marker: a JPEG without a frame, which must give
    // an empty result.
    EXPECT_FALSE(forensics::block_bits_from_jpeg(std::string("\xFF\xD8\xFF\xD9", 4)));
    // Cut short: whatever rows were stored are read; the rest gives no mark and no crash.
    for (std::size_t keep : {jpeg.size() / 2, std::size_t(600), std::size_t(2)}) {
        const std::string cut = jpeg.substr(0, keep);
        // Called directly with the format and size of the whole picture, since check() expects the
        // probe to accept the file. Nothing is asserted about found, because half a file can still
        // hold many marked rows.
        const WatermarkFinding f = forensics::find_watermark(cut, "JPEG", 512, 512);
        EXPECT_FALSE(f.likely) << keep;
    }
}

// A missing file reads as an empty string, so a caller that relies on the content has to check for
// that.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WatermarkFiles, NoPictureTheProjectShipsOrTestsWithCarriesOne) {
    std::vector<std::string> files = {testing::make_image(".jpg", 640, 480), testing::make_image(".png", 640, 480),
                                      testing::make_image(".webp", 640, 480), testing::make_bmp(300, 300)};
    std::size_t read = 0;
    // Walks the whole source tree, so a sample picture added anywhere in it is covered without
    // being listed here. Paths with "/build" or "/.git/" in them are passed over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(QUELLIX_SOURCE_DIR)) {
        const auto path = entry.path();
        if (!entry.is_regular_file() || path.string().find("/build") != std::string::npos ||
            path.string().find("/.git/") != std::string::npos)
            continue;
        std::string ext = path.extension().string();
        // The cast to unsigned char matters because std::tolower is undefined for negative values,
        // which a plain char can hold in a name that is not ASCII.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp" || ext == ".gif" || ext == ".tif" ||
            ext == ".tiff" || ext == ".heic" || ext == ".avif")
            files.push_back(read_file(path));
    }
    for (const auto& file : files) {
        const ImageProbe probe = probe_image(file);
        if (!probe.ok) continue;  // the damaged samples are refused before any analyser runs
        const WatermarkFinding f = forensics::find_watermark(file, probe.format, probe.width, probe.height);
        // Counts the pictures that were really looked at, as against those refused for their size
        // or format.
        read += f.bits > 0;
        EXPECT_FALSE(f.found) << describe(f);
        EXPECT_FALSE(f.likely) << describe(f);
    }
    // The four pictures made above cannot reach this number, so the test fails if the walk finds
    // nothing, for instance because the source directory is wrong or lies under a skipped path.
    EXPECT_GT(read, 10u);
}

// Inputs the fuzz target found (server/tests/fuzz), minimised, in data/fuzz: each is
// answered, the watermark refused with its reason.
TEST(WatermarkAnswer, HostileJpegsAreRefusedWithTheirReason) {
    const struct {
        const char* file;
        const char* why;
    } cases[] = {
        // Sequential, its first scan the luma alone: libjpeg holds every coefficient before
        // the first rows, as for a progressive file (at 16000 x 16000, 768 MB outside the
        // decode budget's lease).
        {"sequential-separate-scans-2049x2048.jpg",
         "not looked for: larger than 2048 x 2048 pixels in a format that must be decoded whole"},
    };
    for (const auto& c : cases) {
        const std::string file =
            read_file(std::filesystem::path(QUELLIX_SOURCE_DIR) / "server/tests/data/fuzz" / c.file);
        // Tells a sample that is not there from one that was answered wrongly.
        ASSERT_FALSE(file.empty()) << c.file;
        const Answer answer = answer_deepfake(file);
        // The request as a whole still succeeds; just the watermark part is refused, inside an
        // ordinary answer.
        ASSERT_EQ(answer.status, 200) << c.file << ": " << answer.body.dump();
        EXPECT_EQ(answer.body["watermark"]["bits"], 0) << c.file;
        // value() gives an empty string when there is no reason, so a missing one shows up as a
        // plain mismatch.
        EXPECT_EQ(answer.body["watermark"].value("why", ""), c.why) << c.file << ": " << answer.body.dump();
    }
}

TEST(WatermarkAnswer, AMarkMakesTheVerdictGeneratedAndConclusive) {
    const RgbPicture marked = testing::with_watermark(testing::generated_like_picture(512, 512, 21), message("sd1").bits);
    const Answer answer = answer_deepfake(testing::encode(marked, ".png"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const auto& body = answer.body;
    // Compares the whole object, so an added member such as "likely" or "why" would fail too. PNG
    // loses nothing, hence all 136 bits and not just the 102 needed.
    EXPECT_EQ(body["watermark"], (nlohmann::json{{"found", "sd1"}, {"bits_matched", 136}, {"bits", 136}}));
    EXPECT_EQ(body["raw_score"], 0.95);
    EXPECT_EQ(body["confidence"], 0.9);
    EXPECT_EQ(body["is_deepfake"], true);
    EXPECT_EQ(body["conclusive"], true);
    // One signal exactly: the verdict above rests on the watermark and on nothing else in the
    // file.
    ASSERT_EQ(body["signals"].size(), 1u) << body.dump();
    EXPECT_EQ(body["signals"][0]["evidence"], "generated");
    EXPECT_EQ(body["signals"][0]["says"],
              "the invisible watermark that Stable Diffusion 1 embeds by default: 136 of 136 bits match");

    // The same seed without the mark, so the signal above can be put down to the mark and not to
    // the picture.
    const Answer plain = answer_deepfake(testing::encode(testing::generated_like_picture(512, 512, 21), ".png"));
    EXPECT_EQ(plain.body["watermark"]["found"], nullptr) << plain.body.dump();
    EXPECT_EQ(plain.body["signals"].size(), 0u) << plain.body.dump();
    // 64x64 is under the smallest size that is read, so the answer holds zero bits and a reason.
    const Answer tiny = answer_deepfake(testing::make_image(".png", 64, 64));
    EXPECT_EQ(tiny.body["watermark"]["bits"], 0) << tiny.body.dump();
    EXPECT_TRUE(tiny.body["watermark"].contains("why"));
}

TEST(WatermarkAnswer, AMatchJustBelowTheShareIsLikely) {
    // Filled in by hand, so the wording and scores are tested without needing a picture that lands
    // in the narrow likely band: 35 of 48 is 72.9%, just under 75%.
    WatermarkFinding f;
    f.likely = "sdxl";
    f.bits_matched = 35;
    f.bits = 48;
    const Findings findings = forensics::watermark_findings(f);
    // found compares equal to null here, and the name appears under likely, so a client that reads
    // found alone does not take this for a certain match.
    EXPECT_EQ(findings.members["watermark"]["found"], nullptr);
    EXPECT_EQ(findings.members["watermark"]["likely"], "sdxl");
    ASSERT_EQ(findings.signals.size(), 1u);
    EXPECT_EQ(findings.signals[0].evidence, Evidence::generated);
    // An ASSERT, because the score is optional and is dereferenced on the next lines.
    ASSERT_TRUE(findings.signals[0].score);
    EXPECT_EQ(findings.signals[0].score->raw_score, 0.75);
    EXPECT_EQ(findings.signals[0].score->confidence, 0.6);
    // With a single signal the verdict takes over its score and confidence unchanged, 0.75 and
    // 0.6, below the 0.95 and 0.9 of a found mark.
    const nlohmann::json verdict = provenance_verdict(findings.signals);
    EXPECT_EQ(verdict["raw_score"], 0.75);
    EXPECT_EQ(verdict["confidence"], 0.6);
}

}  // namespace
}  // namespace quellix::server
