#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "analysis_service.h"
#include "fixtures.h"
#include "provenance.h"

namespace quellix::server {
namespace {

using testing::c2pa_store;
using testing::jpeg_with_app11;
using testing::jumbf_box;
using testing::jumd_box;
using testing::make_image;
using testing::png_chunk;
using testing::png_with_chunks;

std::string tEXt(std::string_view keyword, std::string_view text) {
    return png_chunk("tEXt", std::string(keyword) + std::string(1, '\0') + std::string(text));
}

std::string webp_with_chunk(std::string_view fourcc, const std::string& data) {
    auto le32 = [](std::size_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    std::string padded = data + (data.size() % 2 ? std::string(1, '\0') : "");
    std::string body = "WEBP" + std::string("VP8X") + le32(10) + std::string(10, '\0') +
                       std::string(fourcc) + le32(data.size()) + padded;
    return "RIFF" + le32(body.size()) + body;
}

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
            ASSERT_TRUE(found.has_value()) << c.text;
            EXPECT_EQ(*found, c.generator);
        } else {
            EXPECT_FALSE(found.has_value()) << c.text << " -> " << found.value_or("");
        }
    }
}

TEST(Jumbf, ReadsSourceTypesFromCborAndJsonAssertions) {
    for (bool json : {false, true}) {
        const ManifestStore store = inspect_jumbf(c2pa_store("trainedAlgorithmicMedia", json));
        EXPECT_TRUE(store.is_c2pa);
        ASSERT_EQ(store.source_types.size(), 1u) << (json ? "json" : "cbor");
        EXPECT_EQ(store.source_types[0],
                  "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
    }
    const ManifestStore none = inspect_jumbf(c2pa_store(""));
    EXPECT_TRUE(none.is_c2pa);
    EXPECT_TRUE(none.source_types.empty());
}

TEST(Jumbf, RefusesBoxesThatAreNotAC2paStore) {
    const std::string store = c2pa_store("trainedAlgorithmicMedia");
    const std::string other_label = jumbf_box("jumb", jumd_box("jpxl") + store.substr(8));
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
    const std::string cases[] = {long_header, long_header + std::string(7, '\0'),
                                 inner_long_header};
    for (const auto& bytes : cases) {
        const auto copy = std::make_unique<char[]>(bytes.size());
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        const ManifestStore result = inspect_jumbf(std::string_view(copy.get(), bytes.size()));
        EXPECT_FALSE(result.is_c2pa) << bytes.size();
    }
}

TEST(Containers, FindC2paStoresWhereEachFormatCarriesThem) {
    const std::string store = c2pa_store("compositeWithTrainedAlgorithmicMedia");
    const std::string jpeg = make_image(".jpg", 16, 16);
    const std::string png = make_image(".png", 16, 16);
    const struct {
        const char* name;
        std::string file;
        const char* found_in;
    } cases[] = {
        {"jpeg one segment", jpeg_with_app11(jpeg, store), "JPEG APP11 C2PA manifest store"},
        {"jpeg split into small segments", jpeg_with_app11(jpeg, store, 40), "JPEG APP11 C2PA manifest store"},
        {"png caBX", png_with_chunks(png, png_chunk("caBX", store)), "PNG caBX C2PA manifest store"},
        {"webp C2PA", webp_with_chunk("C2PA", store), "WebP C2PA manifest store"},
    };
    for (const auto& c : cases) {
        const auto signals = scan_container(c.file);
        ASSERT_EQ(signals.size(), 1u) << c.name;
        EXPECT_EQ(signals[0].found_in, c.found_in) << c.name;
        EXPECT_EQ(signals[0].evidence, Evidence::composite) << c.name;
        EXPECT_TRUE(signals[0].c2pa) << c.name;
        EXPECT_NE(signals[0].says.find("compositeWithTrainedAlgorithmicMedia"), std::string::npos);
    }
}

TEST(Containers, PngTextChunksLeftByGeneratorsAreTraces) {
    const std::string png = make_image(".png", 8, 8);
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
        if (c.signals == 0) continue;
        EXPECT_EQ(signals[0].found_in, c.found_in);
        EXPECT_EQ(signals[0].evidence, Evidence::generator_trace);
        EXPECT_FALSE(signals[0].c2pa);
    }
    const auto with_text = scan_container(png_with_chunks(png, tEXt("parameters", "a castle")));
    ASSERT_EQ(with_text.size(), 1u);
    EXPECT_NE(with_text[0].says.find("a castle"), std::string::npos);
}

TEST(Containers, HostileLengthsStopTheWalkInsideTheBuffer) {
    const std::string store = c2pa_store("trainedAlgorithmicMedia");
    const std::string png = make_image(".png", 8, 8);
    const std::string jpeg = make_image(".jpg", 8, 8);
    const std::string huge_chunk =
        png.substr(0, 33) + std::string("\xFF\xFF\xFF\xF0tEXt", 8) + "parameters" + std::string(1, '\0');
    const std::string huge_segment = std::string("\xFF\xD8\xFF\xEB\xFF\xFF", 6) + "JP" + std::string(6, '\0');
    const std::string tiny_segment = std::string("\xFF\xD8\xFF\xEB\x00\x01", 6);
    const std::string cut_app11 = jpeg_with_app11(jpeg, store).substr(0, 40);
    const std::string webp_lies = webp_with_chunk("C2PA", store).substr(0, 30);
    const std::string cases[] = {"",         "\xFF\xD8", std::string("\x89PNG\r\n\x1a\n", 8),
                                 huge_chunk, huge_segment, tiny_segment, cut_app11, webp_lies,
                                 "RIFF\x04\x00\x00\x00WEBP"};
    for (const auto& file : cases) EXPECT_TRUE(scan_container(file).empty()) << file.size();
}

TEST(Verdict, StrongestEvidenceSetsTheScore) {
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
        {{signal(Evidence::capture)}, 0.05, 0.5, false},
        {{}, 0.0, 0.0, false},
        {{signal(Evidence::informational)}, 0.0, 0.0, false},
        {{signal(Evidence::capture), signal(Evidence::generator_trace)}, 0.9, 0.8, true},
        {{signal(Evidence::enhanced), signal(Evidence::generated), signal(Evidence::capture)},
         0.95, 0.9, true},
    };
    for (const auto& c : cases) {
        const auto v = provenance_verdict(c.signals);
        EXPECT_EQ(v["raw_score"], c.raw_score);
        EXPECT_EQ(v["confidence"], c.confidence);
        EXPECT_EQ(v["is_deepfake"], c.is_deepfake);
        EXPECT_EQ(v["threshold"], 0.5);
        EXPECT_EQ(v["method"], "provenance");
        EXPECT_EQ(v["signals"].size(), c.signals.size());
    }
}

TEST(Verdict, AFileOfRepeatedMarkersGetsAnAnswerTheClientCanTake) {
    // Tiny generator chunks, repeated: one signal each would make this 14 MB upload an
    // answer past the 64 MiB the client accepts.
    const std::string chunk = tEXt("parameters", "x");
    std::string chunks;
    chunks.reserve(chunk.size() * 600'000);
    for (int i = 0; i < 600'000; ++i) chunks += chunk;
    const Answer answer = answer_deepfake(png_with_chunks(make_image(".png", 8, 8), chunks));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["raw_score"], 0.9);
    EXPECT_TRUE(answer.body["is_deepfake"]);
    EXPECT_FALSE(answer.body["signals"].empty());
    EXPECT_LT(answer.body.dump().size(), std::size_t{64} << 20);
}

TEST(Verdict, C2paSignalsSayTheirSignatureWasNotChecked) {
    const auto v = provenance_verdict({{"PNG caBX C2PA manifest store", "x", Evidence::generated, true},
                                       {"XMP", "y", Evidence::generated, false}});
    EXPECT_EQ(v["signals"][0]["found_in"], "PNG caBX C2PA manifest store");
    EXPECT_EQ(v["signals"][0]["evidence"], "generated");
    EXPECT_EQ(v["signals"][0]["signature_validated"], false);
    EXPECT_FALSE(v["signals"][1].contains("signature_validated"));
}


TEST(Verdict, ConclusiveOnlyWhenAMarkerDeclaresSomething) {
    auto signal = [](Evidence e) { return Signal{"somewhere", "something", e, false}; };
    const struct {
        std::vector<Signal> signals;
        bool conclusive;
    } cases[] = {
        {{}, false},
        {{signal(Evidence::informational)}, false},
        {{signal(Evidence::informational), signal(Evidence::informational)}, false},
        {{signal(Evidence::capture)}, true},
        {{signal(Evidence::enhanced)}, true},
        {{signal(Evidence::informational), signal(Evidence::generated)}, true},
    };
    for (const auto& c : cases) {
        const auto v = provenance_verdict(c.signals);
        ASSERT_TRUE(v.contains("conclusive")) << c.signals.size();
        EXPECT_EQ(v["conclusive"], c.conclusive) << c.signals.size();
    }
}

}  // namespace
}  // namespace quellix::server
