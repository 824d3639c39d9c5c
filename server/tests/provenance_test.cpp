/*
 * Exercises the provenance reader from raw container bytes up to the finished JSON answer. Small
 * builders and signed sample images feed scan_container, which turns a file into signals;
 * provenance_verdict then reduces those signals to a score, a confidence and a credentials report,
 * while answer_deepfake runs the whole path on one upload. Other tests call single stages directly
 * with hand-made input, such as inspect_jumbf, credential_signals or provenance_verdict on
 * invented signals. The trust list is shared state set through set_content_credentials_trust, not
 * an argument of the scan, so a test that depends on it sets it before scanning. Tests that
 * install the test roots put the empty list back at their end.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "analysis_service.h"
#include "fixtures.h"
#include "provenance.h"

namespace quellix::server {
namespace {

using testing::c2pa_sample;
using testing::c2pa_store;
using testing::jpeg_with_app11;
using testing::jumbf_box;
using testing::jumd_box;
using testing::make_image;
using testing::png_chunk;
using testing::png_with_chunks;

// Builds the chunk data in PNG's tEXt layout: keyword, one zero byte, then the text. The separator
// is made with std::string(1, '\0') because the literal "\0" converted to a string would be empty,
// and keyword and text would run together.
std::string tEXt(std::string_view keyword, std::string_view text) {
    return png_chunk("tEXt", std::string(keyword) + std::string(1, '\0') + std::string(text));
}

// Assembles a RIFF file holding a VP8X chunk of ten zero bytes and then the given chunk. There is
// no picture data in it, so it suits scan_container, which walks chunks, and not a test that has
// to decode the image. The fourcc must be exactly four characters, or every field after it shifts.
std::string webp_with_chunk(std::string_view fourcc, const std::string& data) {
    // RIFF sizes are little-endian. Each cast keeps only the low byte of the shifted value, so 300
    // (0x12C) becomes the bytes 2C 01 00 00.
    auto le32 = [](std::size_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // RIFF chunks start on even offsets, so odd data gets one zero byte after it. The chunk's own
    // size field still holds data.size() without that byte: five bytes of data are written as size
    // 5 followed by six bytes.
    std::string padded = data + (data.size() % 2 ? std::string(1, '\0') : "");
    // The string(10, '\0') has to stay in step with le32(10) before it; if they differ, a walker
    // looks for the next fourcc at the wrong offset.
    std::string body = "WEBP" + std::string("VP8X") + le32(10) + std::string(10, '\0') +
                       std::string(fourcc) + le32(data.size()) + padded;
    // The RIFF size counts from "WEBP" onward and leaves out the eight bytes written here. With
    // five bytes of data the body is 4 + 18 + 8 + 6 = 36, so the field says 36 and the file is 44
    // bytes long.
    return "RIFF" + le32(body.size()) + body;
}

// A term counts the same as a full http or https address, with a closing slash, or as a bare word.
// The whole last term has to match: algorithmicMedia means generated while
// algorithmicallyEnhanced, which begins alike, means only enhanced. A term with no mapping of its
// own, such as digitalArt, and the empty string both give informational and not an error.
TEST(SourceTypes, MapToTheEvidenceTheyDeclare) {
    const struct {
        const char* value;
        Evidence evidence;
    } cases[] = {
        {"http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia", Evidence::generated},
        {"https://cv.iptc.org/newscodes/digitalsourcetype/algorithmicMedia/", Evidence::generated},
        {"trainedAlgorithmicMedia", Evidence::generated},
        {"compositeWithTrainedAlgorithmicMedia", Evidence::composite},
        {"http://cv.iptc.org/newscodes/digitalsourcetype/compositeSynthetic", Evidence::composite},
        {"http://cv.iptc.org/newscodes/digitalsourcetype/algorithmicallyEnhanced", Evidence::enhanced},
        {"http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture", Evidence::capture},
        {"computationalCapture", Evidence::capture},
        {"http://cv.iptc.org/newscodes/digitalsourcetype/digitalArt", Evidence::informational},
        {"", Evidence::informational},
    };
    for (const auto& c : cases) EXPECT_EQ(evidence_for_source_type(c.value), c.evidence) << c.value;
}

// Matching ignores case and returns the table's spelling, so "stable diffusion XL" yields "Stable
// Diffusion", and a maker's name in front does not hide the product. The DALL·E literals are split
// after \xB7 because E is a hex digit and would otherwise be read as part of the escape.
TEST(GeneratorNames, AreFoundAsWholeNamesOnly) {
    const struct {
        const char* text;
        const char* generator;  // nullptr: none
    } cases[] = {
        {"Midjourney v6", "Midjourney"},
        {"made with stable diffusion XL", "Stable Diffusion"},
        {"ComfyUI", "ComfyUI"},
        {"Adobe Firefly", "Firefly"},
        {"DALL\xC2\xB7" "E 3", "DALL\xC2\xB7" "E"},
        {"Adobe Photoshop CC 2024", nullptr},
        {"Imagenomic Portraiture 3", nullptr},  // begins with a generator's name, is not one
        {"GIMP 2.10", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = generator_named_in(c.text);
        if (c.generator) {
            // This must be an ASSERT: the next line dereferences the optional, which is undefined
            // when it is empty.
            ASSERT_TRUE(found.has_value()) << c.text;
            EXPECT_EQ(*found, c.generator);
        } else {
            EXPECT_FALSE(found.has_value()) << c.text << " -> " << found.value_or("");
        }
    }
}

// The same declaration is written once as CBOR and once as JSON, and both must read back as the
// same single address. A store can also be genuine C2PA while declaring no source type, so is_c2pa
// and source_types are checked apart.
TEST(Jumbf, ReadsSourceTypesFromCborAndJsonAssertions) {
    for (bool json : {false, true}) {
        const ManifestStore store = inspect_jumbf(c2pa_store("trainedAlgorithmicMedia", json));
        EXPECT_TRUE(store.is_c2pa);
        // Fatal on purpose, since the next check indexes element 0.
        ASSERT_EQ(store.source_types.size(), 1u) << (json ? "json" : "cbor");
        // c2pa_store was handed only the bare term; what comes back is the full IPTC address, the
        // form that callers of inspect_jumbf compare against.
        EXPECT_EQ(store.source_types[0],
                  "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
    }
    const ManifestStore none = inspect_jumbf(c2pa_store(""));
    EXPECT_TRUE(none.is_c2pa);
    EXPECT_TRUE(none.source_types.empty());
}

// Refusal means both an unset is_c2pa and an empty source_types: the declaration inside these
// bytes must not leak out of a box that was turned down. The inputs cover no bytes, a bare type
// name, a store cut at 20 bytes, a wrong label, an overlong length and a superbox with nothing in
// it.
TEST(Jumbf, RefusesBoxesThatAreNotAC2paStore) {
    const std::string store = c2pa_store("trainedAlgorithmicMedia");
    // substr(8) drops the outer box's header, four bytes of length and four of type, so the
    // original contents follow a new "jpxl" description. The c2pa description is still in there,
    // but second, which shows that the first description decides what the box is.
    const std::string other_label = jumbf_box("jumb", jumd_box("jpxl") + store.substr(8));
    // Overwrites just the big-endian length with 0x7FFFFFFF, about 2 GiB, and leaves the rest
    // intact. A length beyond the buffer has to reject the box, not be trimmed to what is there.
    const std::string lying_length = std::string("\x7F\xFF\xFF\xFF", 4) + store.substr(4);
    const std::string cases[] = {"", "jumb", store.substr(0, 20), other_label, lying_length,
                                 jumbf_box("jumb", "")};
    for (const auto& bytes : cases) {
        const ManifestStore result = inspect_jumbf(bytes);
        EXPECT_FALSE(result.is_c2pa) << bytes.size();
        EXPECT_TRUE(result.source_types.empty());
    }
}

TEST(Jumbf, ALongLengthHeaderTooShortForItsEightBytesIsRefused) {
    // A box length of 1 announces an 8-byte length after the type; in a buffer shorter than
    // 16 bytes that length is not there. Exact-size heap copies let AddressSanitizer see any
    // read past the end.
    const std::string long_header("\0\0\0\x01jumb", 8);
    const std::string inner_long_header = jumbf_box("jumb", std::string("\0\0\0\x01jumd", 8));
    // The first case is 8 bytes and the second 15, one short of the 16 a long header needs. The
    // third is 16 bytes in all, but its inner header starts at offset 8, so the limit has to be
    // measured from the box being read and not from the start of the file.
    const std::string cases[] = {long_header, long_header + std::string(7, '\0'),
                                 inner_long_header};
    for (const auto& bytes : cases) {
        // A std::string keeps a terminating zero and often spare room after its contents, where a
        // read past the end would go unnoticed. The array has exactly bytes.size() elements, so
        // the first byte beyond it is already out of bounds.
        const auto copy = std::make_unique<char[]>(bytes.size());
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        const ManifestStore result = inspect_jumbf(std::string_view(copy.get(), bytes.size()));
        EXPECT_FALSE(result.is_c2pa) << bytes.size();
    }
}

// Runs one signed sample per container format through the scan and expects one signal from each.
// State valid here means that the signature and hashes hold while the signer is unknown; the same
// files read as trusted once the test roots are installed.
TEST(Containers, FindC2paStoresWhereEachFormatCarriesThem) {
    set_content_credentials_trust({});  // every signer untrusted: declarations count as markers
    const struct {
        const char* file;
        const char* found_in;
    } cases[] = {
        {"made/composite-es256.jpg", "JPEG APP11 C2PA manifest store"},
        {"made/composite-ed25519.png", "PNG caBX C2PA manifest store"},
        {"made/composite-es256.webp", "WebP C2PA manifest store"},
    };
    for (const auto& c : cases) {
        const auto signals = scan_container(c2pa_sample(c.file));
        ASSERT_EQ(signals.size(), 1u) << c.file;
        EXPECT_EQ(signals[0].found_in, c.found_in) << c.file;
        EXPECT_EQ(signals[0].evidence, Evidence::composite) << c.file;
        EXPECT_TRUE(signals[0].c2pa) << c.file;
        EXPECT_NE(signals[0].says.find("compositeWithTrainedAlgorithmicMedia"), std::string::npos);
        EXPECT_NE(signals[0].says.find("not on the trust list"), std::string::npos) << signals[0].says;
        // Checked fatally because the state is read through this pointer-like member right after
        // it.
        ASSERT_TRUE(signals[0].credentials) << c.file;
        EXPECT_EQ(signals[0].credentials->state, c2pa::State::valid) << c.file;
    }
}

// The store does name a generated source type, and inspect_jumbf alone would report it, yet the
// scan must not pass it on. The file is still not silent: it yields one informational signal and
// the state "unreadable", so the reader learns that credentials were present although they add
// nothing to the score.
TEST(Containers, AnUnsignedStoreIsReportedUnreadableAndDeclaresNothing) {
    // A store whose manifest has assertions but no claim: nothing in it is vouched for.
    const std::string store = c2pa_store("trainedAlgorithmicMedia");
    const std::string jpeg = make_image(".jpg", 16, 16);
    const std::string files[] = {jpeg_with_app11(jpeg, store), jpeg_with_app11(jpeg, store, 40),
                                 png_with_chunks(make_image(".png", 16, 16), png_chunk("caBX", store)),
                                 webp_with_chunk("C2PA", store)};
    for (const auto& file : files) {
        const auto signals = scan_container(file);
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0].evidence, Evidence::informational);
        EXPECT_NE(signals[0].says.find("cannot be read"), std::string::npos) << signals[0].says;
        const auto v = provenance_verdict(signals);
        EXPECT_FALSE(v["conclusive"]);
        EXPECT_EQ(v["raw_score"], 0.0);
        EXPECT_EQ(v["content_credentials"]["state"], "unreadable");
    }
}

TEST(Containers, PngTextChunksLeftByGeneratorsAreTraces) {
    const std::string png = make_image(".png", 8, 8);
    // The binary cases carry explicit lengths because of their zero bytes. The zTXt data is 14
    // bytes: ten of keyword, its terminator, the compression method and just two bytes of zlib
    // stream, so the keyword must count without text that can be unpacked. The iTXt data is 27:
    // ten of keyword, five zeros for the terminator, two compression bytes, an empty language and
    // an empty translated keyword, then twelve of text.
    const struct {
        std::string chunks;
        std::size_t signals;
        const char* found_in;
    } cases[] = {
        {tEXt("parameters", "a castle, Steps: 20, Sampler: Euler"), 1, "PNG tEXt chunk \"parameters\""},
        {tEXt("prompt", "{\"3\": {}}") + tEXt("workflow", "{}"), 2, "PNG tEXt chunk \"prompt\""},
        {png_chunk("zTXt", std::string("parameters\0\0x\x9c", 14)), 1, "PNG zTXt chunk \"parameters\""},
        {png_chunk("iTXt", std::string("parameters\0\0\0\0\0a lighthouse", 27)), 1,
         "PNG iTXt chunk \"parameters\""},
        {tEXt("Software", "ComfyUI"), 1, "PNG tEXt chunk \"Software\""},
        {tEXt("Software", "GIMP 2.10"), 0, nullptr},
        {tEXt("Comment", "parameters"), 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto signals = scan_container(png_with_chunks(png, c.chunks));
        ASSERT_EQ(signals.size(), c.signals) << c.chunks;
        // Cases that expect no signal stop here; there is no element 0 to look at and found_in is
        // nullptr.
        if (c.signals == 0) continue;
        EXPECT_EQ(signals[0].found_in, c.found_in);
        EXPECT_EQ(signals[0].evidence, Evidence::generator_trace);
        EXPECT_FALSE(signals[0].c2pa);
    }
    // The chunk's own text has to appear in the words of the signal, so that a reader can see what
    // the generator left behind and not only which keyword was found.
    const auto with_text = scan_container(png_with_chunks(png, tEXt("parameters", "a castle")));
    ASSERT_EQ(with_text.size(), 1u);
    EXPECT_NE(with_text[0].says.find("a castle"), std::string::npos);
}

// Each input ends before the data its headers promise, or gives a length that cannot be right. The
// walk must stop there and report nothing, even where a telling keyword or part of a store has
// already gone by.
TEST(Containers, HostileLengthsStopTheWalkInsideTheBuffer) {
    const std::string store = c2pa_store("trainedAlgorithmicMedia");
    const std::string png = make_image(".png", 8, 8);
    const std::string jpeg = make_image(".jpg", 8, 8);
    // The first 33 bytes of a PNG are the 8-byte signature and the 25-byte IHDR chunk, so the
    // forged chunk sits where the next one belongs. Its length 0xFFFFFFF0 tests for wraparound: in
    // 32-bit arithmetic 33 + 12 + 0xFFFFFFF0 comes out as 29, which would look like a position
    // inside the file. The keyword "parameters" is there in full, so reading the chunk in part
    // would show up as a signal.
    const std::string huge_chunk =
        png.substr(0, 33) + std::string("\xFF\xFF\xFF\xF0tEXt", 8) + "parameters" + std::string(1, '\0');
    // An APP11 segment claiming 65,535 bytes in a file of 14.
    const std::string huge_segment = std::string("\xFF\xD8\xFF\xEB\xFF\xFF", 6) + "JP" + std::string(6, '\0');
    // A JPEG segment length includes its own two bytes, so 2 is the smallest valid value. A length
    // of 1 would make the payload size -1, or a huge number once it is unsigned.
    const std::string tiny_segment = std::string("\xFF\xD8\xFF\xEB\x00\x01", 6);
    const std::string cut_app11 = jpeg_with_app11(jpeg, store).substr(0, 40);
    // Thirty bytes are the 12-byte RIFF header plus the 18-byte VP8X chunk, so the cut falls
    // exactly where the C2PA chunk began. The RIFF size still counts that chunk, and the walk has
    // to go by the real end of the data.
    const std::string webp_lies = webp_with_chunk("C2PA", store).substr(0, 30);
    const std::string cases[] = {"",         "\xFF\xD8", std::string("\x89PNG\r\n\x1a\n", 8),
                                 huge_chunk, huge_segment, tiny_segment, cut_app11, webp_lies,
                                 "RIFF\x04\x00\x00\x00WEBP"};
    for (const auto& file : cases) EXPECT_TRUE(scan_container(file).empty()) << file.size();
}

// The score does not add up over signals and does not depend on their order: one row wins. With
// enhanced, generated and capture together the answer is the generated row, 0.95 with confidence
// 0.9, exactly as if it stood alone.
TEST(Verdict, StrongestEvidenceSetsTheScore) {
    // Leaves the optional Score unset, so provenance_verdict has to pick the row from the evidence
    // kind.
    auto signal = [](Evidence e) { return Signal{"somewhere", "something", e, false}; };
    const struct {
        std::vector<Signal> signals;
        double raw_score, confidence;
        bool is_deepfake;
    } cases[] = {
        {{signal(Evidence::generated)}, 0.95, 0.9, true},
        {{signal(Evidence::generator_trace)}, 0.9, 0.8, true},
        {{signal(Evidence::composite)}, 0.8, 0.8, true},
        {{signal(Evidence::enhanced)}, 0.4, 0.6, false},
        // Only trusted credentials, which carry their own row, vouch for a capture.
        {{signal(Evidence::capture)}, 0.0, 0.0, false},
        // Something changed; nothing says it was generated.
        {{signal(Evidence::tampered)}, 0.6, 0.7, false},
        {{signal(Evidence::tampered), signal(Evidence::generated)}, 0.95, 0.9, true},
        {{}, 0.0, 0.0, false},
        {{signal(Evidence::informational)}, 0.0, 0.0, false},
        {{signal(Evidence::capture), signal(Evidence::generator_trace)}, 0.9, 0.8, true},
        {{signal(Evidence::enhanced), signal(Evidence::generated), signal(Evidence::capture)},
         0.95, 0.9, true},
    };
    for (const auto& c : cases) {
        const auto v = provenance_verdict(c.signals);
        // Doubles are compared exactly, which works because the verdict hands on a table value; a
        // score that was averaged or scaled on the way would fail here.
        EXPECT_EQ(v["raw_score"], c.raw_score);
        EXPECT_EQ(v["confidence"], c.confidence);
        // This is not simply raw_score against the threshold. Tampered evidence scores 0.6, above
        // 0.5, and must still give false, because a changed file is not thereby a generated one.
        EXPECT_EQ(v["is_deepfake"], c.is_deepfake);
        EXPECT_EQ(v["threshold"], 0.5);
        EXPECT_EQ(v["method"], "provenance");
        EXPECT_EQ(v["signals"].size(), c.signals.size());
    }
}

// Each chunk is 24 bytes: 12 of length, type and CRC, ten of keyword, a zero and the "x". With
// 600,000 of them, 64 MiB leaves less than 112 bytes of JSON per chunk, which a signal with its
// place, words and evidence soon exceeds. The answer must therefore stay bounded without losing
// the verdict that a single marker would give.
TEST(Verdict, AFileOfRepeatedMarkersGetsAnAnswerTheClientCanTake) {
    // Tiny generator chunks, repeated: one signal each would make this 14 MB upload an
    // answer past the 64 MiB the client accepts.
    const std::string chunk = tEXt("parameters", "x");
    std::string chunks;
    chunks.reserve(chunk.size() * 600'000);
    for (int i = 0; i < 600'000; ++i) chunks += chunk;
    // The answer's size is the point here, not the time: under the sanitizers reading
    // 600,000 chunks takes longer than the service's analysis time.
    const Answer answer =
        answer_deepfake_within(png_with_chunks(make_image(".png", 8, 8), chunks), std::chrono::seconds(120));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["raw_score"], 0.9);
    EXPECT_TRUE(answer.body["is_deepfake"]);
    // Holding the size down must not go as far as dropping the markers; the reader still has to
    // see why the score is 0.9.
    EXPECT_FALSE(answer.body["signals"].empty());
    EXPECT_LT(answer.body.dump().size(), std::size_t{64} << 20);
}

// These signals are made by hand, flagged as C2PA but without a validation result, so
// signature_validated has to be present and false. An XMP signal has no signature to validate and
// must not carry that member at all, while "signed" appears on both kinds.
TEST(Verdict, C2paSignalsSayTheirSignatureWasNotChecked) {
    const auto v = provenance_verdict({{"PNG caBX C2PA manifest store", "x", Evidence::generated, true},
                                       {"XMP", "y", Evidence::generated, false}});
    EXPECT_EQ(v["signals"][0]["found_in"], "PNG caBX C2PA manifest store");
    EXPECT_EQ(v["signals"][0]["evidence"], "generated");
    EXPECT_EQ(v["signals"][0]["signature_validated"], false);
    EXPECT_EQ(v["signals"][0]["signed"], false);
    // Asked with contains because v is const: operator[] on a const nlohmann::json with a missing
    // key is undefined behaviour and not a null.
    EXPECT_FALSE(v["signals"][1].contains("signature_validated"));
    EXPECT_EQ(v["signals"][1]["signed"], false);
}

// A one-line forgery: a generated picture given an unsigned capture tag stays
// inconclusive, and the words say why the tag does not count.
TEST(Verdict, AnUnsignedCaptureClaimIsShownButNeverMakesTheVerdict) {
    const std::string source = "Xmp.iptcExt.DigitalSourceType";
    const std::string capture = "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture";
    // The first list holds Exif tags and the second XMP properties. The model already begins with
    // the make, and the expected words name the camera once, as "Canon EOS R5".
    const std::string camera =
        testing::with_metadata(make_image(".jpg", 16, 16), {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS R5"}},
                               {{source, capture}});
    const Answer answer = answer_deepfake(camera);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["conclusive"], false);
    EXPECT_EQ(answer.body["raw_score"], 0.0);
    EXPECT_EQ(answer.body["confidence"], 0.0);
    EXPECT_EQ(answer.body["is_deepfake"], false);
    std::vector<std::string> says;
    for (const auto& s : answer.body["signals"]) {
        // evidence_for_source_type maps digitalCapture to capture, yet the finished answer shows
        // the unsigned tag as informational. That keeps a client that reads only the evidence
        // member from taking it for proof.
        EXPECT_EQ(s["evidence"], "informational") << s.dump();
        EXPECT_EQ(s["signed"], false) << s.dump();
        says.push_back(s["says"]);
    }
    // Sorted so that the test fixes which signals appear and how they are worded, not the order in
    // which the readers find them.
    std::sort(says.begin(), says.end());
    EXPECT_EQ(says, (std::vector<std::string>{
                        // A camera name over the tables every library writes.
                        "compressed with standard library tables, as software does; many phones do too",
                        "digital source type \"digitalCapture\": declared a camera capture (unsigned marker: "
                        "anyone can write it)",
                        "names the camera \"Canon EOS R5\" (unsigned marker: anyone can write it)"}));

    // Beside evidence of generation the claim changes nothing.
    const std::string generated = testing::with_metadata(
        make_image(".jpg", 16, 16), {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Software", "Midjourney v6"}},
        {{source, capture}});
    const Answer red = answer_deepfake(generated);
    // 0.9 is the generator_trace row, earned by "Midjourney v6" in the Software tag; the capture
    // claim beside it neither lowers the score nor replaces it.
    EXPECT_EQ(red.body["raw_score"], 0.9);
    EXPECT_EQ(red.body["is_deepfake"], true);
}


// Conclusive separates a score of 0.0 that means "nothing found" from one that was decided.
// Informational signals do not set it however many there are, nor does an unverified capture,
// while enhanced does although its score stays below the threshold.
TEST(Verdict, ConclusiveOnlyWhenAMarkerDeclaresSomething) {
    auto signal = [](Evidence e) { return Signal{"somewhere", "something", e, false}; };
    const struct {
        std::vector<Signal> signals;
        bool conclusive;
    } cases[] = {
        {{}, false},
        {{signal(Evidence::informational)}, false},
        {{signal(Evidence::informational), signal(Evidence::informational)}, false},
        {{signal(Evidence::capture)}, false},
        {{signal(Evidence::enhanced)}, true},
        {{signal(Evidence::informational), signal(Evidence::generated)}, true},
    };
    for (const auto& c : cases) {
        const auto v = provenance_verdict(c.signals);
        // Fatal because the next line indexes a const object, which needs the key to exist.
        ASSERT_TRUE(v.contains("conclusive")) << c.signals.size();
        EXPECT_EQ(v["conclusive"], c.conclusive) << c.signals.size();
    }
}

}  // namespace
}  // namespace quellix::server

namespace quellix::server {
namespace {

using testing::c2pa_data_dir;
using testing::c2pa_sample;

TEST(ContentCredentials, TheScoreTableFollowsTrustIntegrityAndDeclaration) {
    c2pa::TrustSettings roots;
    ASSERT_TRUE(roots.add_signer_anchors_file(c2pa_data_dir() + "/certs/test_cert_root_bundle.pem"));
    const struct {
        const char* file;
        bool trusted;  // the test roots are anchors
        const char* state;
        double raw_score, confidence;
        bool conclusive;
        const char* says;  // part of the first signal
        bool signed_;      // a signature that verifies covers the signals
    } cases[] = {
        {"made/generated-es256.jpg", true, "trusted", 0.95, 0.95, true, "declared generated", true},
        {"sdk/C.jpg", true, "trusted", 0.95, 0.95, true, "algorithmicMedia", true},
        {"made/composite-ed25519.png", true, "trusted", 0.85, 0.9, true, "composite", true},
        {"made/capture-es256.webp", true, "trusted", 0.02, 0.9, true, "not edited since", true},
        {"made/capture-edited-es256.jpg", true, "trusted", 0.35, 0.6, true, "edited since (c2pa.edited)", true},
        {"made/capture-reedited-ed25519.png", true, "trusted", 0.35, 0.6, true,
         "made from an earlier image and edited (c2pa.edited)", true},
        {"public/adobe-20220124-C.jpg", true, "trusted", 0.35, 0.6, true, "declare nothing", true},
        // Untrusted: the declaration counts as an unverified marker's.
        {"made/generated-es256.jpg", false, "valid", 0.95, 0.9, true, "not on the trust list", true},
        // An untrusted capture claim is anyone's claim.
        {"made/capture-ed25519.jpg", false, "valid", 0.0, 0.0, false, "digitalCapture", true},
        {"public/adobe-20220124-C.jpg", false, "valid", 0.0, 0.0, false, "declare nothing", true},
        // An expired signer is no integrity failure.
        {"public/nikon-20221019-building.jpeg", true, "invalid", 0.0, 0.0, false, "NIKON CORPORATION", true},
        // Integrity broken, trusted or not.
        {"made/pixel-es256.jpg", true, "invalid", 0.6, 0.7, true, "the image was changed after it was signed", true},
        {"made/pixel-ed25519.webp", false, "invalid", 0.6, 0.7, true, "the image was changed after it was signed", true},
        {"made/signature-ed25519.png", true, "invalid", 0.6, 0.7, true, "signature does not match", false},
        {"made/claim-es256.webp", true, "invalid", 0.6, 0.7, true, "signature does not match", false},
        {"made/assertion-es256.jpg", true, "invalid", 0.6, 0.7, true, "statement in the credentials was altered", true},
        {"public/adobe-20220124-E-dat-CA.jpg", true, "invalid", 0.6, 0.7, true, "changed after it was signed", true},
        // Unreadable or absent: the other markers decide.
        {"made/truncated-es256.png", true, "unreadable", 0.0, 0.0, false, "cannot be read", false},
        {"sdk/no_alg.jpg", true, "unreadable", 0.0, 0.0, false, "cannot be read", false},
        {"sdk/no_manifest.jpg", true, "absent", 0.0, 0.0, false, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.trusted ? " trusted roots" : " no anchors"));
        // Must come before scan_container, which validates the credentials and takes the trust
        // list as it stands at that moment.
        set_content_credentials_trust(c.trusted ? roots : c2pa::TrustSettings{});
        const auto signals = scan_container(c2pa_sample(c.file));
        const auto v = provenance_verdict(signals);
        EXPECT_EQ(v["content_credentials"]["state"], c.state);
        EXPECT_EQ(v["raw_score"], c.raw_score);
        EXPECT_EQ(v["confidence"], c.confidence);
        EXPECT_EQ(v["conclusive"], c.conclusive);
        // Broken credentials say the file changed, not that it was generated.
        EXPECT_EQ(v["is_deepfake"], c.raw_score >= 0.5 && std::string(c.state) != "invalid");
        // Whether a signal is signed is separate from the state. A changed pixel breaks the image
        // hash but leaves the claim's signature verifying, so its signals stay signed; an altered
        // claim or signature takes that away. For the file without a manifest there are no
        // signals, so the loop body does not run and the table's value plays no part.
        for (const auto& s : v["signals"]) EXPECT_EQ(s["signed"], c.signed_) << s.dump();
        // A null text marks the case without credentials, where the scan must return nothing at
        // all.
        if (c.says == nullptr) {
            EXPECT_TRUE(signals.empty());
        } else {
            ASSERT_FALSE(signals.empty());
            EXPECT_NE(signals[0].says.find(c.says), std::string::npos) << signals[0].says;
        }
    }
    // The setting outlives the test, so the roots are removed here; otherwise a later test that
    // counts on unknown signers would see them as trusted.
    set_content_credentials_trust({});
}

// Follows one tampered sample through to the JSON members a client reads. Failures go in codes and
// mere remarks in info_codes: the hash mismatch makes the file invalid, while the unlisted
// time-stamp authority only adds a second signal. The two false members tell the client that
// neither revocation nor remote manifests were looked at.
TEST(ContentCredentials, TheAnswerCarriesTheValidationAndSaysWhatWasNotChecked) {
    c2pa::TrustSettings roots;
    ASSERT_TRUE(roots.add_signer_anchors_file(c2pa_data_dir() + "/certs/test_cert_root_bundle.pem"));
    set_content_credentials_trust(roots);
    const auto v = provenance_verdict(scan_container(c2pa_sample("public/adobe-20220124-E-dat-CA.jpg")));
    const auto& cc = v["content_credentials"];
    EXPECT_EQ(cc["state"], "invalid");
    EXPECT_EQ(cc["codes"], nlohmann::json::array({"assertion.dataHash.mismatch"}));
    EXPECT_EQ(cc["signer"], "C2PA Test Signing Cert");
    EXPECT_EQ(cc["alg"], "PS256");
    EXPECT_EQ(cc["signed_at"], "2023-01-24T14:48:56Z");
    EXPECT_EQ(cc["claim_generator"], "make_test_images/0.16.1 c2pa-rs/0.16.1");
    EXPECT_EQ(cc["actions"], nlohmann::json::array({"c2pa.opened", "c2pa.color_adjustments"}));
    EXPECT_EQ(cc["revocation_checked"], false);
    EXPECT_EQ(cc["remote_manifests_fetched"], false);
    // True although the state is invalid: the signature was checked and holds, and it is the
    // image's hash that fails.
    EXPECT_EQ(v["signals"][0]["signature_validated"], true);
    EXPECT_EQ(v["signals"][0]["evidence"], "tampered");
    // Its time-stamp dates the signature, though its authority is on no list here.
    EXPECT_EQ(cc["info_codes"], nlohmann::json::array({"timeStamp.untrusted"}));
    ASSERT_EQ(v["signals"].size(), 2u) << v["signals"].dump();
    EXPECT_EQ(v["signals"][1]["says"],
              "Content Credentials signed with a certificate naming 'C2PA Test Signing Cert': the time-stamp "
              "that dates the signature "
              "comes from an authority not on the time-stamping list");

    // Without credentials the member keeps its shape, with nothing in it.
    const auto none = provenance_verdict(scan_container(c2pa_sample("sdk/no_manifest.jpg")));
    // Compared as a whole object, so a missing, renamed or additional member fails the test. Lists
    // are written as json::array() because an empty {} would be null, and clients are to find an
    // empty list where there is nothing to list.
    const nlohmann::json absent = {{"state", "absent"},        {"codes", nlohmann::json::array()},
                                   {"info_codes", nlohmann::json::array()},
                                   {"signer", nullptr},        {"alg", nullptr},
                                   {"signed_at", nullptr},     {"claim_generator", nullptr},
                                   {"source_types", nlohmann::json::array()},
                                   {"actions", nlohmann::json::array()},
                                   {"ingredients", nlohmann::json::array()},
                                   {"revocation_checked", false}, {"remote_manifests_fetched", false}};
    EXPECT_EQ(none["content_credentials"], absent);
    set_content_credentials_trust({});
}

// Confidence is compared first and the score only breaks a tie. A trusted capture (0.02, 0.9)
// against a generated marker (0.95, 0.9) ties on confidence, so 0.95 wins; against a generator
// trace at 0.8 the broken credentials at 0.7 lose before the scores are looked at.
TEST(Verdict, TheRowWithTheHighestConfidenceWinsThenTheHigherScore) {
    auto marker = [](Evidence e) { return Signal{"XMP", "something", e, false}; };
    // A Score carried by the signal takes the place of the row its evidence kind would give. That
    // is how the same Evidence::capture can be worth 0.02 at 0.9 here and nothing as a plain
    // marker.
    auto credential = [](Evidence e, double score, double confidence) {
        return Signal{"JPEG APP11 C2PA manifest store", "credentials", e, true, Score{score, confidence}};
    };
    const struct {
        std::vector<Signal> signals;
        double raw_score, confidence;
    } cases[] = {
        // A trusted capture outweighs an unverified capture marker...
        {{marker(Evidence::capture), credential(Evidence::capture, 0.02, 0.9)}, 0.02, 0.9},
        // ...but ties with a generated marker on confidence, and the higher score wins.
        {{credential(Evidence::capture, 0.02, 0.9), marker(Evidence::generated)}, 0.95, 0.9},
        // Broken credentials outweigh a capture marker, not a generator's trace.
        {{marker(Evidence::capture), credential(Evidence::tampered, 0.6, 0.7)}, 0.6, 0.7},
        {{credential(Evidence::tampered, 0.6, 0.7), marker(Evidence::generator_trace)}, 0.9, 0.8},
        // A trusted credential declaring nothing still has its row.
        {{credential(Evidence::informational, 0.35, 0.6)}, 0.35, 0.6},
    };
    for (const auto& c : cases) {
        const auto v = provenance_verdict(c.signals);
        EXPECT_EQ(v["raw_score"], c.raw_score);
        EXPECT_EQ(v["confidence"], c.confidence);
        // Holds for the last case too: informational evidence is inconclusive by itself, but with
        // a Score attached it decides the verdict.
        EXPECT_TRUE(v["conclusive"]);
    }
}

}  // namespace
}  // namespace quellix::server

namespace quellix::server {
namespace {

using testing::c2pa_data_dir;
using testing::c2pa_sample;
using testing::make_image;
using testing::with_picture_of;

// What the deepfake answer must say about one signed file in one trust setting.
struct Expect {
    // The value "unreadable" also tells expect_answer to skip the signer, the algorithm and the
    // untrusted code, as none of them can be read from such a store.
    const char* state;
    // Only the integrity failure belongs here. The code for an untrusted signer follows from the
    // trust setting, and expect_answer adds it by itself.
    const char* integrity_code;  // nullptr: none
    double raw_score, confidence;
    bool conclusive;
    const char* says;  // part of the one Content Credentials signal
};

// The first and only signal that comes from the manifest store.
nlohmann::json credential_signal(const nlohmann::json& answer) {
    nlohmann::json found;
    int count = 0;
    for (const auto& s : answer["signals"])
        if (s["found_in"].get<std::string>().find("C2PA manifest store") != std::string::npos) {
            // Keeps the first match but goes on counting, so that a second credentials signal
            // fails the check below and is not quietly passed over.
            if (count++ == 0) found = s;
        }
    // Not an ASSERT, because those return without a value and can be used only in functions that
    // return void.
    EXPECT_EQ(count, 1) << answer["signals"].dump();
    return found;
}

// Sends the file through answer_deepfake, the full service path, so the image must also decode. A
// failed ASSERT leaves only this function and the caller's loop goes on to the next file; the
// caller's SCOPED_TRACE says which file it was.
void expect_answer(const std::string& file, const std::string& alg, bool roots, const Expect& e) {
    const Answer answer = answer_deepfake(file);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const auto& v = answer.body;
    const auto& cc = v["content_credentials"];
    EXPECT_EQ(cc["state"], e.state);
    std::vector<std::string> codes;
    const bool read = std::string(e.state) != "unreadable";
    // Without the roots, a readable store also reports its signer as untrusted, next to any
    // integrity failure. A JPEG with a changed pixel then has two codes,
    // signingCredential.untrusted and assertion.dataHash.mismatch, and with the roots only the
    // second.
    if (!roots && read) codes.push_back("signingCredential.untrusted");
    if (e.integrity_code) codes.push_back(e.integrity_code);
    auto got = cc["codes"].get<std::vector<std::string>>();
    // Both lists are sorted, so the comparison is about which codes are present and how often, not
    // about the order of the checks.
    std::sort(codes.begin(), codes.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, codes);
    EXPECT_EQ(v["raw_score"], e.raw_score);
    EXPECT_EQ(v["confidence"], e.confidence);
    EXPECT_EQ(v["conclusive"], e.conclusive);
    // Broken credentials say the file changed, not that it was generated.
    EXPECT_EQ(v["is_deepfake"], e.raw_score >= 0.5 && std::string(e.state) != "invalid");
    if (read) {
        EXPECT_EQ(cc["signer"], "C2PA Test Signing Cert");
        EXPECT_EQ(cc["alg"], alg);
    }
    EXPECT_EQ(cc["revocation_checked"], false);
    const auto signal = credential_signal(v);
    const std::string says = signal.value("says", "");
    EXPECT_NE(says.find(e.says), std::string::npos) << says;
}

// Crosses signed fixtures with both trust settings. For each setting there are 2 algorithms x 3
// formats x 8 kinds = 48 files, 6 with a changed picture, 5 from the other algorithms and 4
// damaged stores, 63 answers in all. The kind is part of the file name, so a new row in the table
// needs a fixture for each algorithm and format.
TEST(ContentCredentials, TheDeepfakeAnswerForEachSignedFixtureWithAndWithoutTheTestRoots) {
    c2pa::TrustSettings roots;
    ASSERT_TRUE(roots.add_signer_anchors_file(c2pa_data_dir() + "/certs/test_cert_root_bundle.pem"));
    const struct {
        const char* kind;
        Expect without_anchors, with_roots;
    } kinds[] = {
        {"generated",
         {"valid", nullptr, 0.95, 0.9, true,
          "signed with a certificate naming 'C2PA Test Signing Cert' that is not on the trust list (anyone can "
          "make such a certificate): digital source type \"trainedAlgorithmicMedia\""},
         {"trusted", nullptr, 0.95, 0.95, true,
          "signed by C2PA Test Signing Cert (on the trust list): declared generated by an algorithm "
          "(trainedAlgorithmicMedia)"}},
        {"composite",
         {"valid", nullptr, 0.8, 0.8, true, "digital source type \"compositeWithTrainedAlgorithmicMedia\""},
         {"trusted", nullptr, 0.85, 0.9, true, "declared a composite with generated parts"}},
        // A capture claim from a signer nobody vouches for is anyone's claim.
        {"capture",
         {"valid", nullptr, 0.0, 0.0, false, "digital source type \"digitalCapture\": declared a camera capture"},
         {"trusted", nullptr, 0.02, 0.9, true, "declared a camera capture, not edited since"}},
        {"capture-edited",
         {"valid", nullptr, 0.0, 0.0, false, "digital source type \"digitalCapture\""},
         {"trusted", nullptr, 0.35, 0.6, true, "declared a camera capture, edited since (c2pa.edited)"}},
        // Its own manifest declares no source; its parent, the capture, does.
        {"capture-reedited",
         {"valid", nullptr, 0.0, 0.0, false, "they declare nothing about how the image was made"},
         {"trusted", nullptr, 0.35, 0.6, true,
          "made from an earlier image and edited (c2pa.edited); they declare nothing about how that image was made"}},
        // Broken copies of the generated files: the declaration no longer counts.
        {"claim",
         {"invalid", "claimSignature.mismatch", 0.6, 0.7, true, "the signature does not match"},
         {"invalid", "claimSignature.mismatch", 0.6, 0.7, true, "the signature does not match"}},
        {"signature",
         {"invalid", "claimSignature.mismatch", 0.6, 0.7, true, "the signature does not match"},
         {"invalid", "claimSignature.mismatch", 0.6, 0.7, true, "the signature does not match"}},
        {"assertion",
         {"invalid", "assertion.hashedURI.mismatch", 0.6, 0.7, true, "a statement in the credentials was altered"},
         {"invalid", "assertion.hashedURI.mismatch", 0.6, 0.7, true, "a statement in the credentials was altered"}},
    };
    // One expectation serves both trust settings, since a failed integrity check outweighs who
    // signed.
    const Expect changed = {"invalid", "assertion.dataHash.mismatch", 0.6, 0.7, true,
                            "the image was changed after it was signed"};
    const Expect cut = {"unreadable", nullptr, 0.0, 0.0, false, "cannot be read"};
    // The first name is the one in the fixture's file name, the second the one the answer reports
    // in alg.
    const std::pair<const char*, const char*> algs[] = {{"es256", "ES256"}, {"ed25519", "Ed25519"}};

    for (const bool with_roots : {false, true}) {
        set_content_credentials_trust(with_roots ? roots : c2pa::TrustSettings{});
        const char* trust = with_roots ? " with the test roots" : " without anchors";
        for (const auto& [alg, alg_name] : algs) {
            for (const char* ext : {"jpg", "png", "webp"}) {
                for (const auto& k : kinds) {
                    const std::string name = std::string("made/") + k.kind + "-" + alg + "." + ext;
                    SCOPED_TRACE(name + trust);
                    expect_answer(c2pa_sample(name), alg_name, with_roots,
                                  with_roots ? k.with_roots : k.without_anchors);
                }
                // The image changed under its credentials: a pixel byte in the JPEG scan,
                // a different picture in the PNG and WebP (a changed byte there would
                // break the codec's own checks and the file would be refused as damaged).
                const std::string generated = c2pa_sample(std::string("made/generated-") + alg + "." + ext);
                const std::string file =
                    std::string(ext) == "jpg"
                        ? c2pa_sample(std::string("made/pixel-") + alg + ".jpg")
                        : with_picture_of(generated, make_image(std::string(".") + ext, 16, 16));
                SCOPED_TRACE(std::string("changed pixels, ") + alg + "." + ext + trust);
                expect_answer(file, alg_name, with_roots, changed);
            }
        }
        // Other algorithms of the same test signer, intact and with a broken signature; and
        // a first-version claim.
        const struct {
            const char* suffix;
            const char* alg;
        } others[] = {{"es384.jpg", "ES384"}, {"ps256.png", "PS256"}, {"v1-es256.jpg", "ES256"}};
        for (const auto& o : others) {
            SCOPED_TRACE(std::string(o.suffix) + trust);
            for (const auto& k : kinds) {
                const std::string kind = k.kind;
                // Only some kinds are run for these files: generated for all three, and signature
                // for all but the "v1-" one. That makes five files: two for es384, two for ps256
                // and one for v1-es256.
                if (kind != "generated" && (kind != "signature" || std::string(o.suffix).rfind("v1-", 0) == 0))
                    continue;
                expect_answer(c2pa_sample("made/" + kind + "-" + o.suffix), o.alg, with_roots,
                              with_roots ? k.with_roots : k.without_anchors);
            }
        }
        for (const char* name : {"made/truncated-es256.jpg", "made/truncated-es256.png",
                                 "made/truncated-es256.webp", "made/app11-short-es256.jpg"}) {
            SCOPED_TRACE(name + std::string(trust));
            // The empty algorithm is not compared with anything, because expect_answer skips that
            // check for an unreadable store.
            expect_answer(c2pa_sample(name), "", with_roots, cut);
        }
    }
    set_content_credentials_trust({});
}

}  // namespace
}  // namespace quellix::server

namespace quellix::server {
namespace {

// Feeds hand-made reports to credential_signals, which reaches findings that have no sample file
// and fixes the exact sentences. The words change with trust: "signed by Example News" is kept for
// a signer on the list, and otherwise the certificate is only said to name him.
TEST(ContentCredentials, EachFindingGetsItsOwnPlainWords) {
    const std::string generated = "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
    // Each report starts with the same signer, generated declaration and created action, so a case
    // differs only in its state and codes. When the declaration is absent from the expected words,
    // it is the code under test that suppressed it.
    auto report = [&](c2pa::State state, std::vector<std::string> codes, std::vector<std::string> info = {}) {
        c2pa::Report r;
        r.state = state;
        r.container = c2pa::Container::png;
        r.codes = std::move(codes);
        r.info_codes = std::move(info);
        r.signer = "Example News";
        r.source_types = {generated};
        r.actions = {"c2pa.created"};
        return r;
    };
    // The signer is still filled in here, yet the expected sentence leaves it out: a name from an
    // unreadable store must not be repeated. The problem text is quoted in its parentheses.
    c2pa::Report unsigned_store = report(c2pa::State::unreadable, {});
    unsigned_store.problem = "the manifest has no claim";
    c2pa::Report nobody = report(c2pa::State::invalid, {"assertion.dataHash.mismatch"});
    nobody.signer.clear();
    const struct {
        c2pa::Report report;
        // The order is that of the answer, not of the codes: the case with two failures lists
        // claimSignature.mismatch first, but the changed image is reported first.
        std::vector<std::string> says;  // each signal, in order
        // Empty means that the signal carries no Score and provenance_verdict goes by its
        // evidence, as it would for an unsigned marker. This is so for an expired certificate,
        // while a broken hash sets 0.6 and 0.7.
        std::optional<Score> row;       // of the first
    } cases[] = {
        {report(c2pa::State::valid, {"signingCredential.untrusted"}),
         {"Content Credentials signed with a certificate naming 'Example News' that is not on the trust list "
          "(anyone can make such a certificate): digital source type "
          "\"trainedAlgorithmicMedia\": declared fully generated by an algorithm"},
         std::nullopt},
        // A trusted chain whose certificate had expired: the declaration is unverified.
        {report(c2pa::State::invalid, {"signingCredential.expired"}),
         {"Content Credentials signed with a certificate naming 'Example News', whose certificate does not "
          "pass its checks: digital "
          "source type \"trainedAlgorithmicMedia\": declared fully generated by an algorithm",
          "Content Credentials signed with a certificate naming 'Example News': the signing certificate was "
          "not valid when it was used"},
         std::nullopt},
        {report(c2pa::State::invalid, {"assertion.multipleHardBindings"}),
         {"Content Credentials signed with a certificate naming 'Example News', which do not validate: digital "
          "source type "
          "\"trainedAlgorithmicMedia\": declared fully generated by an algorithm",
          "Content Credentials signed with a certificate naming 'Example News': the credentials bind themselves "
          "to the image more than once"},
         std::nullopt},
        // Two integrity failures: one signal each, and what was declared no longer counts.
        {report(c2pa::State::invalid, {"claimSignature.mismatch", "assertion.dataHash.mismatch"}),
         {"Content Credentials signed with a certificate naming 'Example News': the image was changed after it "
          "was signed",
          "Content Credentials signed with a certificate naming 'Example News': the signature does not match: "
          "the credentials were "
          "altered after signing"},
         Score{0.6, 0.7}},
        {nobody,
         {"Content Credentials signed with a certificate that names no signer: the image was changed after it "
          "was signed"},
         Score{0.6, 0.7}},
        // The history rewritten: an ingredient's manifest is not the one its user signed for.
        {report(c2pa::State::invalid, {"ingredient.manifest.mismatch"}),
         {"Content Credentials signed with a certificate naming 'Example News': the credentials of an image it "
          "was made from were altered after they were taken in"},
         Score{0.6, 0.7}},
        {report(c2pa::State::trusted, {}, {"timeStamp.mismatch"}),
         {"Content Credentials signed by Example News (on the trust list): declared generated by an algorithm "
          "(trainedAlgorithmicMedia)",
          "Content Credentials signed by Example News: a time-stamp does not match the signature and was ignored"},
         Score{0.95, 0.95}},
        {unsigned_store,
         {"Content Credentials are present but cannot be read (the manifest has no claim), so they are not counted"},
         std::nullopt},
        {report(c2pa::State::absent, {}), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto signals = credential_signals(c.report);
        std::vector<std::string> says;
        for (const auto& s : signals) says.push_back(s.says);
        EXPECT_EQ(says, c.says);
        // The absent report gives no signals, so there is no first one to examine.
        if (signals.empty()) continue;
        EXPECT_EQ(signals[0].found_in, "PNG caBX C2PA manifest store");
        EXPECT_TRUE(signals[0].credentials) << says[0];
        // Comparing the two has_value results fatally means that both sides hold a Score whenever
        // the block below dereferences them.
        ASSERT_EQ(signals[0].score.has_value(), c.row.has_value()) << says[0];
        if (c.row) {
            EXPECT_EQ(signals[0].score->raw_score, c.row->raw_score);
            EXPECT_EQ(signals[0].score->confidence, c.row->confidence);
        }
    }
}

}  // namespace
}  // namespace quellix::server
