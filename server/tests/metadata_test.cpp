/*
 * Checks what the service reports about image files that are built in memory. Each test wraps a
 * small fixture picture in metadata, sound or hostile, passes the bytes to answer_exif(),
 * answer_deepfake(), read_metadata() or probe_image(), and compares the JSON or the signals that
 * come back. The helpers between the tests write by hand the packets, chunks and TIFF directories
 * whose exact size and layout matter. Many tests run a table of cases and put the case name in the
 * failure text. The tests share only constants and helpers, so they can run in any order.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "analysis_service.h"
#include "container_walk.h"
#include "fixtures.h"
#include "image_probe.h"
#include "metadata.h"

#include <set>

namespace quellix::server {
namespace {

using nlohmann::json;
using testing::make_bmp;
using testing::make_image;
using testing::without_metadata;
using testing::png_chunk;
using testing::png_with_chunks;
using testing::with_metadata;
using testing::with_icc_profile;
using testing::with_thumbnail;

// Three tests write this set. The two dates differ so that a mix-up between them shows, and the
// rationals are given unreduced or negative to exercise the conversion to numbers. MakerNote is
// here so that a test can see it left out.
const std::map<std::string, std::string> kCameraTags = {
    {"Exif.Image.Make", "TestCam"},
    {"Exif.Image.Model", "T-100"},
    {"Exif.Image.DateTime", "2024:05:02 09:00:00"},
    {"Exif.Photo.DateTimeOriginal", "2024:05:01 10:30:00"},
    {"Exif.Image.Software", "Firmware 1.2"},
    {"Exif.Photo.ExposureTime", "1/250"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.ExposureBiasValue", "-1/3"},
    {"Exif.Photo.ISOSpeedRatings", "200"},
    {"Exif.Image.ImageWidth", "9999"},  // a lie: the decoded size wins
    {"Exif.Photo.UserComment", "charset=Ascii taken on a tripod"},
    {"Exif.Photo.MakerNote", "1 2 3 4 5 6 7 8 9 10 11 12"},
};

TEST(Exif, CameraTagsComeTypedAsJson) {
    const std::string jpeg = with_metadata(make_image(".jpg", 64, 48), kCameraTags);
    const Answer answer = answer_exif(jpeg);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const json& exif = answer.body.at("exif_data");
    EXPECT_EQ(exif["Make"], "TestCam");
    EXPECT_EQ(exif["Model"], "T-100");
    EXPECT_EQ(exif["DateTimeOriginal"], "2024:05:01 10:30:00");
    EXPECT_EQ(exif["DateTime"], "2024:05:02 09:00:00");
    EXPECT_EQ(exif["Software"], "Firmware 1.2");
    // The type is checked apart from the value because nlohmann::json treats 200 and 200.0 as
    // equal, so the comparison alone would accept a float.
    EXPECT_TRUE(exif["ISOSpeedRatings"].is_number_integer());
    EXPECT_EQ(exif["ISOSpeedRatings"], 200);
    EXPECT_TRUE(exif["ExposureTime"].is_number_float());
    // 1/250 becomes 0.004, and below it 28/10 becomes 2.8.
    EXPECT_DOUBLE_EQ(exif["ExposureTime"].get<double>(), 0.004);
    EXPECT_DOUBLE_EQ(exif["FNumber"].get<double>(), 2.8);
    EXPECT_DOUBLE_EQ(exif["ExposureBiasValue"].get<double>(), -1.0 / 3);
    // The `charset=Ascii` prefix only tells exiv2 how to encode the comment and must not come back
    // as part of the text.
    EXPECT_EQ(exif["UserComment"], "taken on a tripod");
    EXPECT_EQ(exif["ImageWidth"], 64);
    EXPECT_EQ(exif["ImageHeight"], 48);
    EXPECT_EQ(exif["Format"], "JPEG");
    EXPECT_FALSE(exif.contains("MakerNote"));
    EXPECT_FALSE(exif.contains("ExifTag"));  // the pointer to the EXIF directory
}

TEST(Exif, TheThumbnailIsLeftOut) {
    // The camera tag goes in first and the thumbnail second. with_thumbnail() reads the existing
    // metadata before it writes, so both end up in the file, and the test can tell the image's own
    // tags from those that describe the preview.
    const std::string jpeg =
        with_thumbnail(with_metadata(make_image(".jpg", 32, 32), {{"Exif.Image.Make", "TestCam"}}));
    const json exif = answer_exif(jpeg).body.at("exif_data");
    EXPECT_EQ(exif["Make"], "TestCam");
    for (const char* thumbnail_tag : {"Compression", "JPEGInterchangeFormat", "JPEGInterchangeFormatLength"})
        EXPECT_FALSE(exif.contains(thumbnail_tag)) << thumbnail_tag;
}

TEST(Exif, AnImageWithoutMetadataGivesItsSizeAndFormatOnly) {
    // libvips writes a little EXIF into JPEG and WebP; GIF has no place for it.
    const struct {
        const char* suffix;
        const char* format;
        bool strip;
    } cases[] = {{".jpg", "JPEG", true}, {".png", "PNG", true}, {".webp", "WEBP", true}, {".gif", "GIF", false}};
    for (const auto& c : cases) {
        const std::string image = make_image(c.suffix, 21, 13);
        const Answer answer = answer_exif(c.strip ? without_metadata(image) : image);
        ASSERT_EQ(answer.status, 200) << c.suffix;
        // The whole body is compared, so an unexpected extra key, such as a signal, fails the test
        // too. Width and height differ so that swapping them would show.
        EXPECT_EQ(answer.body, (json{{"exif_data", {{"ImageWidth", 21}, {"ImageHeight", 13}, {"Format", c.format}}}}))
            << c.suffix;
    }
}

// Gives a tiny PNG that claims another size: the pixel data stays that of 8 by 8, while IHDR is
// rebuilt through png_chunk() with a matching CRC. The refusal therefore has to come from the
// claimed size and not from a broken checksum. 40000 is written as 00 00 9C 40.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    const std::string png = make_image(".png", 8, 8);
    std::string ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift : {24, 16, 8, 0}) ihdr += static_cast<char>(v >> shift);
    ihdr += png.substr(24, 5);  // depth, colour type, compression, filter, interlace
    // IHDR ends at byte 33: 8 of signature, 8 of length and type, 13 of data and 4 of CRC. The
    // rest of the file follows unchanged.
    return png.substr(0, 8) + png_chunk("IHDR", ihdr) + png.substr(33);
}

TEST(Exif, FilesThatAreNotSoundImagesAreRefusedWithAReason) {
    const std::string jpeg = make_image(".jpg", 200, 200);
    const std::string png = make_image(".png", 200, 200);
    // `reason` is a part of the error text, not all of it. The cases separate the stages of
    // refusal: text has no known signature, "BM" passes for a BMP but cannot be decoded, the cut
    // files have a good header and too little data, and the last one claims 1.6 billion pixels.
    const struct {
        const char* name;
        std::string file;
        const char* reason;
    } cases[] = {
        {"empty", "", "empty"},
        {"text", "just some words, no pixels", "not an image"},
        {"bmp signature only", "BM" + std::string(40, 'x'), "damaged"},
        {"cut-off jpeg", jpeg.substr(0, jpeg.size() / 2), "damaged"},
        {"cut-off png", png.substr(0, png.size() / 2), "damaged"},
        {"jpeg header only", jpeg.substr(0, 200), "damaged"},
        {"png bomb", png_claiming(40000, 40000), "too large"},
    };
    for (const auto& c : cases) {
        // Both answers must refuse a file alike, with status 400 and the same reason.
        for (auto answer_for : {&answer_exif, &answer_deepfake}) {
            const Answer answer = answer_for(c.file);
            EXPECT_EQ(answer.status, 400) << c.name;
            ASSERT_TRUE(answer.body.contains("error")) << c.name;
            EXPECT_NE(answer.body["error"].get<std::string>().find(c.reason), std::string::npos)
                << c.name << ": " << answer.body.dump();
        }
    }
}

TEST(Exif, DecodesBmpThroughTheOneLoaderLetPastTheBlock) {
    // At a width of 5 the rows carry a padding byte, so the loader has to respect the BMP row
    // size.
    const Answer answer = answer_exif(make_bmp(5, 7));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["exif_data"]["Format"], "BMP");
    EXPECT_EQ(answer.body["exif_data"]["ImageWidth"], 5);
}

TEST(Metadata, XmpAndSoftwareMarkersBecomeSignals) {
    // exiv2 calls the namespace `iptcExt`, whereas the signals name it by the prefix
    // `Iptc4xmpExt`, hence the two spellings in the table.
    const std::string source = "Xmp.iptcExt.DigitalSourceType";
    const std::string iptc = "http://cv.iptc.org/newscodes/digitalsourcetype/";
    const struct {
        const char* name;
        std::string file;
        Evidence evidence;
        const char* found_in;
    } cases[] = {
        {"png xmp generated", with_metadata(make_image(".png", 8, 8), {}, {{source, iptc + "trainedAlgorithmicMedia"}}),
         Evidence::generated, "XMP Iptc4xmpExt:DigitalSourceType"},
        // Anyone can write a capture claim: it is shown, never weighed.
        {"jpeg xmp capture", with_metadata(make_image(".jpg", 8, 8), {}, {{source, iptc + "digitalCapture"}}),
         Evidence::informational, "XMP Iptc4xmpExt:DigitalSourceType"},
        {"exif camera", with_metadata(make_image(".jpg", 8, 8), {{"Exif.Image.Model", "DSC-RX100"}}),
         Evidence::informational, "EXIF Make and Model"},
        {"webp xmp enhanced", with_metadata(make_image(".webp", 8, 8), {}, {{source, iptc + "algorithmicallyEnhanced"}}),
         Evidence::enhanced, "XMP Iptc4xmpExt:DigitalSourceType"},
        {"exif software", with_metadata(make_image(".jpg", 8, 8), {{"Exif.Image.Software", "Midjourney v6"}}),
         Evidence::generator_trace, "EXIF Software"},
        {"creator tool", with_metadata(make_image(".jpg", 8, 8), {}, {{"Xmp.xmp.CreatorTool", "ComfyUI"}}),
         Evidence::generator_trace, "XMP xmp:CreatorTool"},
    };
    for (const auto& c : cases) {
        const Metadata metadata = read_metadata(c.file);
        // Each file carries one marker and must give exactly one signal. The assertion also
        // protects the indexing below it, as a wrong count ends the test here.
        ASSERT_EQ(metadata.signals.size(), 1u) << c.name;
        EXPECT_EQ(metadata.signals[0].evidence, c.evidence) << c.name;
        EXPECT_EQ(metadata.signals[0].found_in, c.found_in) << c.name;
    }
    // The counterpart to the software case above: an ordinary editor named in the same tag must
    // give no signal.
    const std::string plain = with_metadata(make_image(".jpg", 8, 8), {{"Exif.Image.Software", "Adobe Photoshop 25.0"}});
    EXPECT_TRUE(read_metadata(plain).signals.empty());
}

TEST(Metadata, DamagedExifStillAnswersWithTheDecodedSize) {
    const std::string jpeg = with_metadata(make_image(".jpg", 16, 16), kCameraTags);
    const auto app1 = jpeg.find("Exif");
    ASSERT_NE(app1, std::string::npos);
    // Offsets count from the "Exif" marker, and the TIFF header starts 6 bytes after it. So 6
    // overwrites the byte order and magic number, 10 the offset of the first directory, and the
    // rest land further inside the block. The pixels stay intact, which is why the answer is still
    // 200.
    for (std::size_t offset : {6u, 10u, 14u, 20u, 40u}) {
        std::string broken = jpeg;
        for (std::size_t i = 0; i < 4; ++i) broken[app1 + offset + i] = '\xFF';
        const Answer answer = answer_exif(broken);
        ASSERT_EQ(answer.status, 200) << offset;
        EXPECT_EQ(answer.body["exif_data"]["ImageWidth"], 16) << offset;
    }
}

}  // namespace
}  // namespace quellix::server

namespace quellix::server {
namespace {

TEST(Probe, EachCallDecodesAfresh) {
    // Uploads land in memory that earlier uploads used: same address, same length. A
    // decode remembered from the first call must not answer the second.
    const std::string jpeg = make_image(".jpg", 120, 90);
    const std::string cut = jpeg.substr(0, jpeg.size() / 3);
    // Repeating the call on one unchanged string keeps address and length the same, so the second
    // and third calls have to fail for the same reason as the first.
    for (int call = 0; call < 3; ++call) {
        const ImageProbe probe = probe_image(cut);
        EXPECT_FALSE(probe.ok) << call;
        EXPECT_NE(probe.error.find("damaged"), std::string::npos) << call << ": " << probe.error;
    }
}

}  // namespace
}  // namespace quellix::server

namespace quellix::server {
namespace {

TEST(Metadata, HeifExifAndXmpItemsAreRead) {
    const std::string heif = testing::make_heif(
        32, 24, {{"Exif.Image.Make", "TestCam"}, {"Exif.Image.Software", "Adobe Firefly"}},
        {{"Xmp.iptcExt.DigitalSourceType",
          "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"}});
    const Answer exif = answer_exif(heif);
    ASSERT_EQ(exif.status, 200) << exif.body.dump();
    EXPECT_EQ(exif.body["exif_data"]["Make"], "TestCam");
    EXPECT_EQ(exif.body["exif_data"]["Software"], "Adobe Firefly");
    EXPECT_EQ(exif.body["exif_data"]["Format"], "HEIF");
    EXPECT_EQ(exif.body["exif_data"]["ImageWidth"], 32);

    const Metadata metadata = read_metadata(heif);
    // The order is fixed as well as the number: camera, then software, then XMP. The indexes below
    // rely on it.
    ASSERT_EQ(metadata.signals.size(), 3u);
    EXPECT_EQ(metadata.signals[0].says, "names the camera \"TestCam\" (unsigned marker: anyone can write it)");
    EXPECT_EQ(metadata.signals[1].found_in, "EXIF Software");
    EXPECT_EQ(metadata.signals[2].found_in, "XMP Iptc4xmpExt:DigitalSourceType");
    EXPECT_EQ(metadata.signals[2].evidence, Evidence::generated);

    const Answer verdict = answer_deepfake(heif);
    ASSERT_EQ(verdict.status, 200) << verdict.body.dump();
    EXPECT_EQ(verdict.body["is_deepfake"], true);
    EXPECT_EQ(verdict.body["raw_score"], 0.95);

    // libvips writes a little EXIF of its own (resolution, orientation) into every HEIF.
    const Metadata plain = read_metadata(testing::make_heif(16, 16, {}, {}));
    EXPECT_FALSE(plain.exif.contains("Make"));
    EXPECT_TRUE(plain.signals.empty());
}

// An XMP packet with `attributes` attributes on one description, `depth` nested bags.
std::string xmp_packet(int attributes, int depth = 1) {
    // The packet always declares a generated DigitalSourceType, so a test can tell from that
    // signal whether the packet was read. Attribute names are numbered because XML forbids the
    // same attribute twice on one element.
    std::string text = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                       "<rdf:Description rdf:about=\"\" xmlns:a=\"http://a/\" "
                       "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" "
                       "Iptc4xmpExt:DigitalSourceType=\"http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia\"";
    for (int i = 0; i < attributes; ++i) text += " a:n" + std::to_string(i) + "=\"v\"";
    text += ">";
    // Each level opens three elements, so a depth of 500 nests 1500 of them. The next loop closes
    // the levels in reverse order, which keeps the XML well formed; a depth of 0 adds nothing.
    for (int i = 0; i < depth; ++i) text += "<a:d" + std::to_string(i) + "><rdf:Bag><rdf:li>";
    for (int i = depth - 1; i >= 0; --i) text += "</rdf:li></rdf:Bag></a:d" + std::to_string(i) + ">";
    return text + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

std::string png_itxt_xmp(const std::string& packet, bool compressed) {
    // The 18 bytes are the keyword and its closing zero. Then come the compression flag and three
    // zeros: the compression method, an empty language tag and an empty translated keyword.
    // Explicit lengths keep the zeros in the string.
    std::string body = std::string("XML:com.adobe.xmp\0", 18) + (compressed ? '\1' : '\0') + std::string(3, '\0');
    if (!compressed) return png_chunk("iTXt", body + packet);
    // compressBound() gives the largest size the output can need, and compress() then sets `size`
    // to what it used. Without the resize below, the chunk would carry unused bytes after the
    // stream.
    uLongf size = compressBound(static_cast<uLong>(packet.size()));
    std::string deflated(size, '\0');
    compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(packet.data()),
             static_cast<uLong>(packet.size()));
    deflated.resize(size);
    return png_chunk("iTXt", body + deflated);
}

std::string jpeg_with_xmp(const std::string& jpeg, const std::string& packet) {
    // The identifier is 28 characters and a zero, 29 bytes. The segment length also counts its own
    // two bytes and has 16 bits, so a packet can be at most 65504 bytes here. The new segment goes
    // right after the start marker, ahead of any EXIF already present.
    const std::string payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet;
    const std::size_t length = payload.size() + 2;
    return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
           payload + jpeg.substr(2);
}

// Gives the first match, or nullptr when there is none. The pointer leads into `signals`, so the
// vector has to stay alive and unchanged while it is used.
const Signal* signal_from(const std::vector<Signal>& signals, const std::string& where) {
    for (const auto& s : signals)
        if (s.found_in == where) return &s;
    return nullptr;
}

TEST(Xmp, PacketsTooCostlyToParseAreLeftUnreadAndSaidSo) {
    const std::string png = make_image(".png", 16, 16);
    const std::string camera_jpeg = with_metadata(make_image(".jpg", 16, 16), {{"Exif.Image.Make", "TestCam"}});
    // The cases test separate limits: the number of elements and attributes, the depth of nesting,
    // and the size in bytes. Small packets and the one with 2,000 attributes stay under all of
    // them. The compressed cases show that the limits apply to the inflated text, not to the size
    // of the chunk.
    const struct {
        const char* name;
        std::string file;
        const char* says;  // nullptr: read as usual
        bool keeps_exif;   // the camera's Make is still read beside it
    } cases[] = {
        {"a small packet in a PNG", png_with_chunks(png, png_itxt_xmp(xmp_packet(10), false)), nullptr, false},
        {"a small compressed packet in a PNG", png_with_chunks(png, png_itxt_xmp(xmp_packet(10), true)), nullptr, false},
        {"a small packet in a JPEG", jpeg_with_xmp(camera_jpeg, xmp_packet(10)), nullptr, true},
        {"80,000 attributes in a PNG", png_with_chunks(png, png_itxt_xmp(xmp_packet(80'000), false)),
         "elements and attributes", false},
        {"80,000 attributes, compressed", png_with_chunks(png, png_itxt_xmp(xmp_packet(80'000), true)),
         "elements and attributes", false},
        {"2,000 attributes in a JPEG segment", jpeg_with_xmp(camera_jpeg, xmp_packet(2'000)),
         nullptr, true},
        {"12,000 empty elements in a JPEG segment",
         jpeg_with_xmp(camera_jpeg, [] {
             // Four bytes for each `<a/>` make 48,000 in all, so the packet still fits a single
             // JPEG segment while it holds far more elements than an ordinary one.
             std::string p = xmp_packet(0);
             p.insert(p.find("</rdf:Description>"), [] {
                 std::string many;
                 for (int i = 0; i < 12'000; ++i) many += "<a/>";
                 return many;
             }());
             return p;
         }()),
         "elements and attributes", true},
        {"nested 500 deep", png_with_chunks(png, png_itxt_xmp(xmp_packet(0, 500), false)), "deep", false},
        {"2 MiB of white space", png_with_chunks(png, png_itxt_xmp(xmp_packet(1) + std::string(2 << 20, ' '), true)),
         "bytes", false},
    };
    for (const auto& c : cases) {
        const Metadata read = read_metadata(c.file);
        const Signal* source = signal_from(read.signals, "XMP Iptc4xmpExt:DigitalSourceType");
        // Refusing the XMP must not cost the EXIF beside it.
        if (c.keeps_exif) {
            EXPECT_EQ(read.exif.value("Make", ""), "TestCam") << c.name;
        }
        const Answer answer = answer_deepfake(c.file);
        ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body.dump();
        // `said` records whether the answer has a signal about the packet itself. It must be there
        // exactly when the case expects a refusal, so a packet dropped in silence fails, and so
        // does a complaint about a packet that was read.
        bool said = false;
        for (const auto& s : answer.body["signals"])
            if (s["found_in"] == "XMP packet") {
                said = true;
                if (c.says != nullptr) {
                    EXPECT_NE(s["says"].get<std::string>().find(c.says), std::string::npos) << c.name << ": " << s;
                    EXPECT_EQ(s["says"].get<std::string>().rfind("not read", 0), 0u) << s;
                }
            }
        EXPECT_EQ(said, c.says != nullptr) << c.name << ": " << answer.body["signals"];
        // What it declares is read when the packet is, and only then.
        EXPECT_EQ(source != nullptr, c.says == nullptr) << c.name;
    }
}

// A PNG iCCP chunk whose profile is `bytes` of zeros deflated as they come, as a bomb is.
std::string png_iccp_of_zeros(std::uint64_t bytes) {
    // Deflates in a stream, so even a large `bytes` needs only a 1 MiB input block, used again in
    // each round, and a 64 KiB output buffer besides the compressed result.
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    const std::string zeros(1 << 20, '\0');
    std::string deflated;
    std::string out(1 << 16, '\0');
    for (std::uint64_t left = bytes;;) {
        const auto take = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
        left -= take;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = take;
        // Z_FINISH goes with the last block: 64 MiB takes 64 rounds, and the 64th brings `left` to
        // 0. With `bytes` of 0 the first round already finishes, with no input.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output buffer means deflate() may have more to give, so it is called again until
        // some room is left over. Moving on earlier would replace input that has not been
        // consumed.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            deflated.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    // The six bytes are a profile name, its closing zero and the compression method 0.
    return png_chunk("iCCP", std::string("bomb\0\0", 6) + deflated);
}

// A grey TIFF in either byte order with a Make tag and an ICC profile of `icc_bytes`, and
// `repeats` private tags more that point at the profile's bytes too.
std::string tiff_with_icc(std::uint32_t icc_bytes, bool big_endian, int repeats = 0) {
    std::string f;
    auto put = [&](std::uint32_t v, int size) {
        // Writes the low `size` bytes of `v` in the file's byte order: 42 in two bytes is 00 2A
        // for big-endian and 2A 00 for little-endian.
        for (int i = 0; i < size; ++i)
            f += static_cast<char>(v >> (8 * (big_endian ? size - 1 - i : i)));
    };
    const std::string make("TestCam\0", 8), pixels(16 * 16, '\x80'), profile = testing::icc_profile(icc_bytes);
    f += big_endian ? "MM" : "II";
    put(42, 2);
    // The directory comes last, after the 8-byte header, 256 bytes of pixels, 8 of Make and the
    // profile. With a profile of 3000 bytes it starts at 3272, Make is at 264 and the profile at
    // 272.
    put(static_cast<std::uint32_t>(8 + pixels.size() + make.size() + profile.size()), 4);
    f += pixels + make + profile;
    const std::uint32_t at_make = 8 + static_cast<std::uint32_t>(pixels.size());
    struct Entry {
        std::uint32_t tag, type, count, value;
    };
    // Entries are listed by rising tag number, as TIFF requires, and the tags added by `repeats`
    // keep that order. A value longer than four bytes is given by its offset, which is why Make
    // and the profile have one.
    std::vector<Entry> entries = {
        {256, 3, 1, 16}, {257, 3, 1, 16}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
        {271, 2, 8, at_make}, {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 3, 1, 16},
        {279, 4, 1, static_cast<std::uint32_t>(pixels.size())},
        {34675, 7, static_cast<std::uint32_t>(profile.size()), at_make + 8},
    };
    for (int i = 0; i < repeats; ++i)
        entries.push_back({60000u + static_cast<std::uint32_t>(i), 7, static_cast<std::uint32_t>(profile.size()), at_make + 8});
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        // A 16-bit value sits in the first half of the four-byte field. Written as one 32-bit
        // number it would land in the second half of a big-endian file and read as 0.
        if (e.type == 3) {
            put(e.value, 2);
            put(0, 2);
        } else {
            put(e.value, 4);
        }
    }
    // A next-directory offset of 0 ends the chain.
    put(0, 4);
    return f;
}

TEST(Icc, ProfilesTooLargeToCopyAreLeftUnreadAndTheRestIsRead) {
    const std::map<std::string, std::string> camera = {{"Exif.Image.Make", "TestCam"}};
    const std::string png = with_metadata(make_image(".png", 16, 16), camera);
    const std::string webp = with_metadata(make_image(".webp", 16, 16), camera);
    constexpr std::uint32_t kMiB = 1 << 20;
    // The texts are compared whole. A PNG profile is compressed, so its message can say only "more
    // than" the limit, while a TIFF entry states the size and the message repeats it: 5 MiB is
    // 5242880 bytes. The two 3 MiB profiles show that the limit holds for their sum.
    const struct {
        const char* name;
        std::string file;
        const char* says;  // nullptr: the profile is read as usual
    } cases[] = {
        {"a 3 KB profile in a PNG", with_icc_profile(png, testing::icc_profile(3000)), nullptr},
        {"a 3 KB profile in a TIFF", tiff_with_icc(3000, false), nullptr},
        {"64 MiB of zeros deflated in a PNG", png_with_chunks(png, png_iccp_of_zeros(64ull * kMiB)),
         "not read: more than 4194304 bytes once inflated, over the 4096 KiB this service reads"},
        {"a 5 MiB profile in a PNG, as exiv2 writes it", with_icc_profile(png, testing::icc_profile(5 * kMiB)),
         "not read: more than 4194304 bytes once inflated, over the 4096 KiB this service reads"},
        {"two 3 MiB profiles in a PNG, each under the limit",
         png_with_chunks(png, png_iccp_of_zeros(3 * kMiB) + png_iccp_of_zeros(3 * kMiB)),
         "not read: more than 4194304 bytes once inflated, over the 4096 KiB this service reads"},
        {"a 5 MiB profile in a TIFF", tiff_with_icc(5 * kMiB, false),
         "not read: 5242880 bytes, over the 4096 KiB this service reads"},
        {"a 6 MiB profile in a big-endian TIFF", tiff_with_icc(6 * kMiB, true),
         "not read: 6291456 bytes, over the 4096 KiB this service reads"},
        // exiv2 copies every WebP chunk once, so a profile costs what any chunk of its size does.
        {"a 6 MiB profile in a WebP", with_icc_profile(webp, testing::icc_profile(6 * kMiB)), nullptr},
    };
    for (const auto& c : cases) {
        const Answer exif = answer_exif(c.file);
        for (const Answer& answer : {exif, answer_deepfake(c.file)}) {
            ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body.dump();
            json said = nullptr;
            // An answer with nothing to say may have no `signals` key, hence the empty array as a
            // default. `said` then stays null, which is what a readable profile must give.
            for (const auto& s : answer.body.value("signals", json::array()))
                if (s["found_in"] == "ICC profile") said = s["says"];
            EXPECT_EQ(said, c.says == nullptr ? json(nullptr) : json(c.says)) << c.name;
        }
        EXPECT_EQ(exif.body["exif_data"].value("Make", ""), "TestCam") << c.name;
        EXPECT_EQ(exif.body["exif_data"].value("ImageWidth", 0), 16) << c.name;
    }
}

TEST(Icc, ATiffCopyHoldsAFewZeroBytesInPlaceOfTheProfileAndIsOtherwiseTheSame) {
    for (const bool big_endian : {false, true}) {
        // The limit is inclusive: a profile of 4096 bytes gives no copy, and one of 4097 does.
        EXPECT_FALSE(tiff_without_large_icc(tiff_with_icc(4096, big_endian), 4096));  // at the limit
        const std::string file = tiff_with_icc(4097, big_endian);
        const auto copy = tiff_without_large_icc(file, 4096);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->bytes, 4097u);
        // Equal length matters because TIFF refers to its data by absolute offset: a shorter copy
        // would move everything after the cut.
        ASSERT_EQ(copy->file.size(), file.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < file.size(); ++i) differ += file[i] != copy->file[i];
        EXPECT_GT(differ, 0u);
        EXPECT_LE(differ, 8u);  // the entry's count and offset, nothing else
        // The copy has to remain usable both ways: its tags can be read, and its pixels still
        // decode.
        const Metadata read = read_metadata(copy->file);
        EXPECT_EQ(read.exif.value("Make", ""), "TestCam") << big_endian;
        EXPECT_TRUE(probe_image(copy->file).ok) << big_endian;
    }
}

TEST(Exif, TagsPointingAtTheSameBytesAreNotCopiedOverAndOver) {
    // 250 tags on 60 KB (exiv2 reads no directory of over 256): 15 MB of copies from a 63 KB
    // block, as EXIF in any format.
    const std::string sound = tiff_with_icc(3000, false), overlapping = tiff_with_icc(60000, false, 250);
    const std::string jpeg = make_image(".jpg", 16, 16), png = make_image(".png", 16, 16);
    auto jpeg_with_exif = [&](const std::string& tiff) {
        const std::string payload = std::string("Exif\0\0", 6) + tiff;
        // The overlapping TIFF is 63410 bytes, and with the prefix and the length field 63418, so
        // it still fits the 16-bit segment length.
        const std::size_t length = payload.size() + 2;
        return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
               payload + jpeg.substr(2);
    };
    const struct {
        const char* name;
        std::string file;
        int status;
        bool refused;  // the EXIF is said not to be read, and its Make is not
    } cases[] = {
        {"a sound EXIF block in a JPEG", jpeg_with_exif(sound), 200, false},
        {"overlapping tags in a JPEG's EXIF", jpeg_with_exif(overlapping), 200, true},
        {"a sound eXIf chunk in a PNG", png_with_chunks(png, png_chunk("eXIf", sound)), 200, false},
        {"overlapping tags in a PNG's eXIf", png_with_chunks(png, png_chunk("eXIf", overlapping)), 200, true},
        {"a sound TIFF", sound, 200, false},
        {"overlapping tags in a TIFF", overlapping, 400, true},
    };
    for (const auto& c : cases) {
        const Answer answer = answer_exif(c.file);
        ASSERT_EQ(answer.status, c.status) << c.name << ": " << answer.body.dump();
        // In a JPEG or PNG the refused EXIF is only an attachment, and the picture is still
        // answered. In a TIFF the same directory describes the picture, so the whole file is
        // refused and there is no `exif_data` to look at.
        if (c.status != 200) {
            EXPECT_NE(answer.body.dump().find("its tags point at 15060008 bytes"), std::string::npos)
                << c.name << ": " << answer.body.dump();
            continue;
        }
        EXPECT_EQ(answer.body["exif_data"].contains("Make"), !c.refused) << c.name << ": " << answer.body.dump();
        json said = nullptr;
        for (const auto& s : answer.body.value("signals", json::array()))
            if (s["found_in"] == "EXIF") said = s["says"];
        if (c.refused) {
            EXPECT_EQ(said.get<std::string>().rfind("not read: its tags point at 15060008 bytes, more than the ", 0), 0u)
                << c.name << ": " << said;
        } else {
            EXPECT_TRUE(said.is_null()) << c.name << ": " << said;
        }
    }
}

TEST(AnalysisDeadline, AFileOutOfTimeIsAnsweredWithWhatWasReadAndWhatWasNot) {
    // The file carries both EXIF and XMP, so that each can be reported as unread further down.
    const std::string jpeg = jpeg_with_xmp(with_metadata(make_image(".jpg", 20, 10), kCameraTags), xmp_packet(3));
    // In time: everything is read and nothing is said to be missing.
    const Answer in_time = answer_exif(jpeg);
    ASSERT_EQ(in_time.status, 200);
    EXPECT_EQ(in_time.body["exif_data"]["Make"], "TestCam");
    // The packet does declare a generated source, yet this answer has no `signals` key when
    // nothing was left unread.
    EXPECT_FALSE(in_time.body.contains("signals")) << in_time.body.dump();

    // Out of time from the start: the size still comes from the header, the tags do not.
    const Answer exif = answer_exif_within(jpeg, std::chrono::milliseconds(0));
    ASSERT_EQ(exif.status, 200) << exif.body.dump();
    EXPECT_EQ(exif.body["exif_data"]["ImageWidth"], 20);
    EXPECT_FALSE(exif.body["exif_data"].contains("Make"));
    // A set makes the comparison independent of the order of the signals. It would also hide a
    // repeated one, as only the names are compared.
    std::set<std::string> unread;
    for (const auto& s : exif.body["signals"]) {
        unread.insert(s["found_in"].get<std::string>());
        EXPECT_EQ(s["says"], "not read within the analysis time of 0 s") << s;
    }
    EXPECT_EQ(unread, (std::set<std::string>{"EXIF", "XMP packet"}));

    const Answer verdict = answer_deepfake_within(jpeg, std::chrono::milliseconds(0));
    ASSERT_EQ(verdict.status, 200) << verdict.body.dump();
    // The set is used again, and names left over from the first answer would mix with these. The
    // verdict runs more analyses than the EXIF answer, so five parts are reported here instead of
    // two.
    unread.clear();
    for (const auto& s : verdict.body["signals"]) unread.insert(s["found_in"].get<std::string>());
    EXPECT_EQ(unread, (std::set<std::string>{"EXIF", "XMP packet", "file markers and Content Credentials",
                                             "compression: JPEG coefficients and preview",
                                             "pixels: invisible watermark"}));
    // The tables and the frame are still read; what needs the coefficients says why not.
    EXPECT_EQ(verdict.body["compression"]["format"], "JPEG");
    EXPECT_EQ(verdict.body["compression"]["double_compressed"]["why"], "not read within the analysis time");
    EXPECT_EQ(verdict.body["watermark"]["why"], "not looked for within the analysis time");
}

}  // namespace
}  // namespace quellix::server
