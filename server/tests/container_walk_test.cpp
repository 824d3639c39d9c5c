// Hostile and damaged files, made here: each must be refused from its structure or its
// header, before a decoder could spend memory or time on it.

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "analysis_service.h"
#include "c2pa.h"
#include "internal.h"
#include "container_walk.h"
#include "decode_budget.h"
#include "fixtures.h"
#include "image_probe.h"

namespace quellix::server {
namespace {

using namespace std::chrono_literals;
using testing::make_bmp;
using testing::make_image;
using testing::png_chunk;
using testing::png_with_chunks;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

void put_be16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}
void put_le16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

// The JPEG with its frame header claiming another size; the scan data stays as it was.
std::string jpeg_claiming(std::string jpeg, std::uint32_t width, std::uint32_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto m = static_cast<unsigned char>(jpeg[i + 1]);
        if (jpeg[i] == '\xFF' && (m == 0xC0 || m == 0xC2)) {
            put_be16(jpeg, i + 5, height);
            put_be16(jpeg, i + 7, width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

std::string gif_with_screen(std::string gif, std::uint32_t width, std::uint32_t height) {
    put_le16(gif, 6, width);
    put_le16(gif, 8, height);
    return gif;
}

// A PNG whose header (with a valid checksum) claims another size than its data holds.
std::string png_claiming(const std::string& png, std::uint32_t width, std::uint32_t height) {
    const std::string ihdr = be32(width) + be32(height) + png.substr(24, 5);
    return png.substr(0, 8) + png_chunk("IHDR", ihdr) + png.substr(33);
}

// A grey 8 x 8 PNG from raw rows, each row led by `filter`.
std::string png_from_rows(unsigned char filter) {
    std::string raw;
    for (int y = 0; y < 8; ++y) raw += static_cast<char>(filter) + std::string(8, '\x80');
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    const std::string ihdr = be32(8) + be32(8) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed) +
           png_chunk("IEND", "");
}

// libvips writes lossy WebP with an extended header; its canvas is set as claimed.
std::string webp_canvas(std::uint32_t width, std::uint32_t height) {
    std::string webp = make_image(".webp", 16, 16);
    if (webp.substr(12, 4) != "VP8X") ADD_FAILURE() << "no extended header";
    for (int i = 0; i < 3; ++i) {
        webp[24 + i] = static_cast<char>((width - 1) >> (8 * i));
        webp[27 + i] = static_cast<char>((height - 1) >> (8 * i));
    }
    return webp;
}

std::string tiff_with_strip_past_end() {
    std::string tiff = make_image(".tif", 16, 16);
    // Little-endian TIFF: find the StripOffsets entry (tag 273) in the first directory.
    const std::uint32_t ifd = static_cast<unsigned char>(tiff[4]) | static_cast<unsigned char>(tiff[5]) << 8;
    const std::uint32_t count = static_cast<unsigned char>(tiff[ifd]) | static_cast<unsigned char>(tiff[ifd + 1]) << 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if (static_cast<unsigned char>(tiff[e]) == 273 % 256 && tiff[e + 1] == 1) {
            tiff[e + 8] = tiff[e + 9] = tiff[e + 10] = '\x7F';  // an offset far outside
            return tiff;
        }
    }
    ADD_FAILURE() << "no StripOffsets";
    return tiff;
}

void expect_refused(const std::string& name, const std::string& file, const char* reason) {
    for (auto answer_for : {&answer_exif, &answer_deepfake}) {
        const Answer answer = answer_for(file);
        EXPECT_EQ(answer.status, 400) << name << ": " << answer.body.dump();
        ASSERT_TRUE(answer.body.contains("error")) << name;
        EXPECT_NE(answer.body["error"].get<std::string>().find(reason), std::string::npos)
            << name << ": " << answer.body.dump();
    }
}

TEST(HostileFiles, AreRefusedFromTheirStructureOrHeader) {
    const std::string png = make_image(".png", 8, 8);
    const std::string jpeg = make_image(".jpg", 32, 32);
    const std::string progressive = make_image(".jpg[interlace]", 32, 32);
    const struct {
        const char* name;
        std::string file;
        const char* reason;
    } cases[] = {
        // A text chunk claiming 2 GiB in a file of under a hundred bytes.
        {"length-bomb png", png.substr(0, 33) + be32(0x80000000u) + "tEXt" + "key" + std::string(1, '\0') + "v",
         "damaged"},
        {"png chunk one byte past the end", png.substr(0, 33) + be32(5) + "tEXt" + "a" + std::string(1, '\0') + "b",
         "damaged"},
        {"jpeg frame claiming 16384 x 16384 over 32 x 32 of data", jpeg_claiming(jpeg, 16384, 16384), "damaged"},
        {"progressive jpeg claiming 16384 x 16384", jpeg_claiming(progressive, 16384, 16384), "damaged"},
        {"gif screen of 8240 x 16416", gif_with_screen(make_image(".gif", 16, 16), 8240, 16416), "too large"},
        {"webp canvas of 16384 x 16384", webp_canvas(16384, 16384), "too large"},
        {"png header claiming 64 x 64 over 8 x 8 of data", png_claiming(png, 64, 64), "damaged"},
        {"png rows with an unknown filter", png_from_rows(7), "damaged"},
        {"tiff strip past the end", tiff_with_strip_past_end(), "damaged"},
        {"bmp claiming more rows than it holds", [] {
             std::string bmp = make_bmp(8, 8);
             bmp[22] = '\x10';  // height 4112
             bmp[23] = '\x10';
             return bmp;
         }(), "damaged"},
    };
    for (const auto& c : cases) expect_refused(c.name, c.file, c.reason);
}

TEST(HostileFiles, SoundFilesAreAnsweredWithTheSizeInTheirHeader) {
    const struct {
        const char* suffix;
        const char* format;
    } cases[] = {
        {".jpg", "JPEG"}, {".jpg[interlace]", "JPEG"}, {".png", "PNG"},   {".png[interlace]", "PNG"},
        {".gif", "GIF"},  {".webp", "WEBP"},           {".tif", "TIFF"},  {".heic", "HEIF"},
    };
    for (const auto& c : cases) {
        const Answer answer = answer_exif(make_image(c.suffix, 37, 23));
        ASSERT_EQ(answer.status, 200) << c.suffix << ": " << answer.body.dump();
        EXPECT_EQ(answer.body["exif_data"]["ImageWidth"], 37) << c.suffix;
        EXPECT_EQ(answer.body["exif_data"]["ImageHeight"], 23) << c.suffix;
        EXPECT_EQ(answer.body["exif_data"]["Format"], c.format) << c.suffix;
    }
    EXPECT_EQ(answer_exif(png_from_rows(4)).status, 200);  // the same rows with a known filter
}

TEST(HostileFiles, EveryFormatCutShortIsDamaged) {
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"jpeg", make_image(".jpg", 64, 48)},
        {"progressive jpeg", make_image(".jpg[interlace]", 64, 48)},
        {"png", make_image(".png", 64, 48)},
        {"interlaced png", make_image(".png[interlace]", 64, 48)},
        {"gif", make_image(".gif", 64, 48)},
        {"webp", make_image(".webp", 64, 48)},
        {"tiff", make_image(".tif", 64, 48)},
        {"heif", make_image(".heic", 64, 48)},
        {"bmp", make_bmp(64, 48)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(answer_exif(c.file).status, 200) << c.name << " whole";
        // A GIF may end without its trailer; cut it inside its data.
        const std::size_t last = c.file.size() - (std::string_view(c.name) == "gif" ? 2 : 1);
        for (std::size_t cut : {c.file.size() / 4, c.file.size() / 2, c.file.size() * 9 / 10, last})
            expect_refused(std::string(c.name) + " cut to " + std::to_string(cut), c.file.substr(0, cut),
                           "damaged");
    }
}

// The file with `count` bytes from `at` of the chunk or box `tag` (found by its name)
// overwritten: its lengths stay as they were, so only the codec can tell.
std::string with_codec_data_garbled(std::string file, std::string_view tag, std::size_t at,
                                    std::size_t count) {
    const std::size_t found = file.find(tag);
    if (found == std::string::npos || found + 8 + at + count > file.size()) {
        ADD_FAILURE() << "no " << tag;
        return file;
    }
    for (std::size_t i = 0; i < count; ++i) file[found + 8 + at + i] = static_cast<char>(0xA5 ^ (i * 37));
    return file;
}

TEST(HostileFiles, CodecDataDamagedBehindASoundStructureIsDamaged) {
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        // The frame tag's first-partition size, then the key-frame start code.
        {"lossy webp partition past its chunk", with_codec_data_garbled(make_image(".webp", 64, 48), "VP8 ", 0, 3)},
        {"lossless webp with garbled entropy codes",
         with_codec_data_garbled(make_image(".webp[lossless]", 64, 48), "VP8L", 5, 40)},
        {"heif with garbled coded picture", with_codec_data_garbled(make_image(".heic", 64, 48), "mdat", 0, 24)},
    };
    for (const auto& c : cases) {
        const ContainerCheck walk = check_container(c.file, *sniff_format(c.file));
        EXPECT_TRUE(walk.ok) << c.name << ": the structure itself is sound: " << walk.error;
        expect_refused(c.name, c.file, "damaged");
    }
}

TEST(DecodeBudget, BoundsTheDecodesAndTheMemoryTheyHoldTogether) {
    DecodeBudget budget(100, 2);
    EXPECT_FALSE(budget.acquire(101, 0s)) << "larger than the whole budget";
    {
        auto first = budget.acquire(60, 0s);
        ASSERT_TRUE(first);
        EXPECT_FALSE(budget.acquire(41, 10ms)) << "past the memory left";
        auto second = budget.acquire(40, 0s);
        ASSERT_TRUE(second);
        EXPECT_FALSE(budget.acquire(0, 10ms)) << "past the slots";
    }
    auto all = budget.acquire(100, 0s);
    EXPECT_TRUE(all) << "leases give their share back";
}

TEST(DecodeBudget, AWaitingDecodeStartsWhenAnotherEnds) {
    DecodeBudget budget(10, 4);
    std::atomic<int> running{0}, most{0}, done{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            auto lease = budget.acquire(4, 30s);  // two fit at once
            if (!lease) return;
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
            --running;
            ++done;
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_LE(most.load(), 2);
}

TEST(HostileFiles, ManyAtOnceGetTheirOwnAnswers) {
    const std::string sound = make_image(".gif", 20, 10);  // decoded within the budget
    const std::string cut = sound.substr(0, sound.size() / 2);
    // Twelve clients on fewer decode slots: on a starved machine (the sanitizers, other
    // builds) a wait can outlast the decode patience, and that request is told the service
    // is busy. That is an answer of its own; what must never happen is another's answer.
    std::atomic<int> right{0}, busy{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back([&, i] {
            for (int round = 0; round < 4; ++round) {
                const bool whole = (i + round) % 2 == 0;
                const Answer a = answer_exif(whole ? sound : cut);
                if (a.status == (whole ? 200 : 400)) ++right;
                else if (a.status == 503) ++busy;
                else ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(right.load() + busy.load(), 48);
    EXPECT_GE(right.load(), 36) << busy.load() << " were told the service is busy";
}

}  // namespace
}  // namespace quellix::server

namespace quellix::server {
namespace {

TEST(HostileFiles, MutatedFilesAreWalkedInsideTheirBuffer) {
    // Lengths, offsets and counts overwritten at random spots; each file is copied into a
    // buffer of its exact size, so AddressSanitizer sees any read past its end.
    const struct {
        ImageFormat format;
        std::string file;
    } seeds[] = {
        {ImageFormat::jpeg, make_image(".jpg", 24, 16)},   {ImageFormat::jpeg, make_image(".jpg[interlace]", 24, 16)},
        {ImageFormat::png, make_image(".png", 24, 16)},    {ImageFormat::png, make_image(".png[interlace]", 24, 16)},
        {ImageFormat::gif, make_image(".gif", 24, 16)},    {ImageFormat::webp, make_image(".webp", 24, 16)},
        {ImageFormat::tiff, make_image(".tif", 24, 16)},   {ImageFormat::heif, make_image(".heic", 24, 16)},
        {ImageFormat::bmp, make_bmp(24, 16)},
    };
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (const auto& seed : seeds) {
        for (int round = 0; round < 1500; ++round) {
            std::string file = seed.file;
            const int edits = 1 + static_cast<int>(next() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = next() % file.size();
                const std::uint32_t kind = next() % 4;
                if (kind == 0) file[at] = static_cast<char>(next());
                if (kind == 1) file[at] = '\xFF';
                if (kind == 2) file[at] = '\0';
                if (kind == 3) file.resize(at + 1);
            }
            const auto copy = std::make_unique<char[]>(file.size());
            std::memcpy(copy.get(), file.data(), file.size());
            const std::string_view bytes(copy.get(), file.size());
            const ContainerCheck check = check_container(bytes, seed.format);
            if (!check.ok) {
                EXPECT_FALSE(check.error.empty());
                continue;
            }
            if (seed.format != ImageFormat::heif) {
                EXPECT_TRUE(check.width > 0 && check.height > 0);
            }
            if (seed.format == ImageFormat::png) (void)check_png_data(bytes);
        }
    }
}

// The index lists every segment where it lies: each piece (with a scan's data) ends where
// the next begins, so an analyser can find any byte's segment without walking again.
TEST(ContainerIndex, JpegSegmentsTileTheFileUpToTheEndMarker) {
    const std::string jpeg = make_image(".jpg[restart_interval=2]", 48, 32) + "trailing";
    const ContainerIndex index = index_container(jpeg);
    ASSERT_TRUE(index.check.ok) << index.check.error;
    ASSERT_TRUE(index.complete);
    EXPECT_EQ(index.format, ImageFormat::jpeg);
    ASSERT_GE(index.pieces.size(), 5u);
    EXPECT_EQ(index.pieces.front().marker, 0xD8);
    EXPECT_EQ(index.pieces.back().marker, 0xD9);
    EXPECT_EQ(index.end, jpeg.size() - 8);
    for (std::size_t i = 1; i < index.pieces.size(); ++i) {
        EXPECT_EQ(index.pieces[i].offset, index.pieces[i - 1].data_end) << i;
        EXPECT_EQ(index.pieces[i].gap_before, 0u) << i;
    }
    const Piece* scan = index.first(std::uint8_t{0xDA});
    ASSERT_NE(scan, nullptr);
    EXPECT_GT(scan->data_end, scan->offset + scan->size);
    EXPECT_TRUE(index.jpeg.present);
    EXPECT_EQ(index.jpeg.width, 48u);
    EXPECT_EQ(index.jpeg.height, 32u);

    // The boxes the C2PA box hash names are cut from the same index: restart intervals
    // split the scan, the trailing bytes are a box of their own, and nothing is left over.
    const auto boxes = c2pa::detail::jpeg_boxes(index);
    ASSERT_FALSE(boxes.empty());
    std::size_t at = 0, restarts = 0;
    for (const auto& box : boxes) {
        EXPECT_EQ(box.span.offset, at) << box.name;
        at = box.span.end();
        restarts += box.name.rfind("RST", 0) == 0;
    }
    EXPECT_EQ(at, jpeg.size());
    EXPECT_GT(restarts, 0u);
    EXPECT_EQ(boxes.back().name, "c2pa.after");
}

TEST(ContainerIndex, ADamagedFileKeepsThePiecesBeforeTheDamage) {
    const std::string jpeg = make_image(".jpg", 32, 32);
    const Piece first = index_container(jpeg).pieces.at(1);
    const std::string png = make_image(".png", 8, 8);
    const std::string store = testing::c2pa_store("digitalCapture");
    const struct {
        const char* name;
        std::string file;
        std::uint8_t last_marker;  // JPEG: the marker of the last piece kept
        std::string_view last_type;  // PNG: the type of the last piece kept
        bool last_truncated;
    } cases[] = {
        {"jpeg cut inside its scan", jpeg.substr(0, jpeg.size() - 40), 0xDA, {}, true},
        {"jpeg with a segment length past the end", jpeg.substr(0, first.data_end) + "\xFF\xFE\x7F\xFF" + "abc",
         first.marker, {}, false},
        {"png cut inside a chunk", png_with_chunks(png, png_chunk("caBX", store)).substr(0, 33 + 40), 0, "caBX", true},
    };
    for (const auto& c : cases) {
        const ContainerIndex index = index_container(c.file);
        EXPECT_FALSE(index.check.ok) << c.name;
        EXPECT_FALSE(index.complete) << c.name;
        ASSERT_FALSE(index.pieces.empty()) << c.name;
        const Piece& last = index.pieces.back();
        EXPECT_EQ(last.marker, c.last_marker) << c.name;
        EXPECT_EQ(last.type, c.last_type) << c.name;
        EXPECT_EQ(last.truncated, c.last_truncated) << c.name;
        EXPECT_LE(last.offset + last.payload.size(), c.file.size()) << c.name;
    }
    // What the C2PA reader makes of the cut chunk comes from the same piece.
    const auto cut = index_container(cases[2].file);
    EXPECT_EQ(c2pa::detail::locate(cut).store.problem, "the PNG chunk of the manifest store is truncated");
}

// Stray bytes before a marker are read past, as libjpeg does, and counted where they are:
// the image is sound, but no box cut can cover them.
TEST(ContainerIndex, StrayBytesBeforeAMarkerAreCountedNotFatal) {
    const std::string jpeg = make_image(".jpg", 32, 32);
    const ContainerIndex clean = index_container(jpeg);
    const Piece& second = clean.pieces.at(1);
    const std::string file = jpeg.substr(0, second.data_end) + "junk" + jpeg.substr(second.data_end);
    const ContainerIndex index = index_container(file);
    EXPECT_TRUE(index.check.ok) << index.check.error;
    EXPECT_EQ(index.pieces.at(2).gap_before, 4u);
    EXPECT_TRUE(c2pa::detail::jpeg_boxes(index).empty());
    EXPECT_FALSE(c2pa::detail::jpeg_boxes(clean).empty());
}

// A metadata segment whose length is wrong is not a damaged image: where the image still
// decodes the answer is a 200 that says where the structure is broken, and the credentials
// are read as they are. Where the wrong length swallows the next segment the pixels are
// lost, and that stays a 400.
TEST(DamagedMetadata, AWrongSegmentLengthIsSaidNotRefused) {
    const auto structure_says = [](const nlohmann::json& body) {
        std::string out;
        for (const auto& s : body["signals"])
            if (s["found_in"] == "JPEG structure") out += s["says"].get<std::string>();
        return out;
    };
    // The store's segment 100 bytes short: the rest of the store lies between segments.
    Answer answer = answer_deepfake(testing::c2pa_sample("made/app11-short-es256.jpg"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_NE(structure_says(answer.body).find("the APP11 segment at byte 2 is followed by"), std::string::npos)
        << answer.body.dump();
    EXPECT_EQ(answer.body["content_credentials"]["state"], "unreadable");
    // Off by a few bytes, and a comment's length wrong.
    const std::string signed_jpeg = testing::c2pa_sample("made/generated-es384.jpg");
    answer = answer_deepfake(testing::c2pa_sample("differential/generated-es384__app11length__s1.jpg"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_NE(structure_says(answer.body).find("is followed by 4 bytes that belong to no segment"), std::string::npos);
    EXPECT_EQ(answer.body["content_credentials"]["state"], "unreadable");
    const std::string jpeg = make_image(".jpg", 16, 16);
    const std::string comment = jpeg.substr(0, 2) + std::string("\xFF\xFE\x00\x0A" "comment!", 12) + jpeg.substr(2);
    std::string short_comment = comment;
    short_comment[5] = 8;
    answer = answer_deepfake(short_comment);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_NE(structure_says(answer.body).find("the COM segment at byte 2 is followed by 2 bytes"), std::string::npos)
        << answer.body.dump();
    // Sound files say nothing of their structure.
    for (const std::string& sound : {comment, signed_jpeg}) {
        answer = answer_deepfake(sound);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(structure_says(answer.body), "");
    }
    // Too long: the quantisation tables after it are swallowed and the pixels cannot decode.
    EXPECT_EQ(answer_deepfake(testing::c2pa_sample("made/app11-long-es256.jpg")).status, 400);
}

// A file of many tiny segments or chunks is walked and checked whole, but its index stays
// small: the list stops growing, and says so.
TEST(ContainerIndex, AFileOfTinyPiecesIsCheckedWholeButNotListedWhole) {
    const std::string png = make_image(".png", 8, 8);
    const std::string chunk = png_chunk("abCd", "");
    std::string chunks;
    for (int i = 0; i < 100'000; ++i) chunks += chunk;
    const std::string many_chunks = png_with_chunks(png, chunks);
    const std::string jpeg = make_image(".jpg", 16, 16);
    std::string comments;
    for (int i = 0; i < 100'000; ++i) comments += std::string("\xFF\xFE\x00\x02", 4);
    const std::string many_segments = jpeg.substr(0, 2) + comments + jpeg.substr(2);
    for (const std::string* file : {&many_chunks, &many_segments}) {
        const ContainerIndex index = index_container(*file);
        EXPECT_TRUE(index.check.ok) << index.check.error;
        EXPECT_TRUE(index.capped);
        EXPECT_LE(index.pieces.size(), (std::size_t{1} << 16) + 1);  // and the PNG image data
        EXPECT_EQ(answer_deepfake(*file).status, 200);
    }
    // The checks still run past the list's end: damage after it is found.
    std::string broken = many_chunks;
    broken[broken.size() - 12 - 12 - 5] ^= 1;  // inside the last IDAT
    EXPECT_FALSE(index_container(broken).check.ok);
}

}  // namespace
}  // namespace quellix::server

