// Prints the time to validate the Content Credentials of a 24 MP JPEG beside the time
// `sha256sum` takes over the same file, and their ratio; then where validation spends it.
// A program that prints figures; not run by CTest.
//
//   quellix-bench-c2pa [anchors.pem]
//
// The JPEG is made here (libvips, noise so it compresses like a photo) and carries the store
// of the signed fixture generated-es256.jpg, re-bound to it: the data hash, the assertion's
// hashed URI and the claim signature are recomputed with the fixture's test key, so the file
// validates for real.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "c2pa.h"
#include "jumbf_writer.h"

// Makes its inputs in memory, times validation over them and prints medians. main first re-binds a
// template's store to a fresh image, writes the result to a temporary file, and goes on only if
// that file validates as trusted; the rounds against sha256sum follow. After that it times
// synthetic stores that repeat references or ingredients, built by the *_jpeg functions with the
// box writers from jumbf_writer.h. Offsets into the file string are shared across the re-binding
// steps, so those steps must keep lengths unchanged and run in their given order. Failures are
// thrown and end in main's handler.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace c2pa = quellix::c2pa;
namespace test = quellix::c2pa::test;

// Opening at the end makes tellg give the size, so the string is allocated once and filled by a
// single read. A short read throws instead of returning part of the file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string s(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(s.data(), std::streamsize(s.size()))) throw std::runtime_error("cannot read " + path);
    return s;
}

// Reads a big-endian number of up to four bytes: 01 2C with bytes = 2 gives 300. at() throws if
// the range runs past the end of the string.
std::uint32_t be(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// Returns the 32 raw bytes, not hex, so the result can be written straight over a hash field.
std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr))
        throw std::runtime_error("sha256 failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

// A JUMBF superbox found by its label: where it sits and where its payload box starts.
struct Box {
    // Offsets count from the start of the string given to walk, and stay right only while edits to
    // that string keep its length.
    std::size_t at = 0, length = 0;  // the whole superbox
    // Excludes the content box's own 8-byte header. Both stay 0 when nothing follows the
    // description.
    std::size_t payload = 0, payload_length = 0;  // the content box after the description
};

// Walks the superboxes in [start, end) and records each by label.
void walk(const std::string& s, std::size_t start, std::size_t end,
          std::vector<std::pair<std::string, Box>>& out) {
    // A box starts with a 4-byte length, which counts the header, and a 4-byte type. Lengths below
    // 8 are refused, which also guarantees that p moves forward on each pass.
    for (std::size_t p = start; p + 8 <= end;) {
        const std::size_t len = be(s, p, 4);
        if (len < 8 || p + len > end) throw std::runtime_error("bad box in the template");
        if (s.compare(p + 4, 4, "jumb") == 0) {
            const std::size_t dlen = be(s, p + 8, 4);
            // Skips the superbox header (8), the description box's header (8), its 16-byte type
            // and one byte of flags. For a box at 14 the label starts at 47 and runs to the next
            // NUL.
            const std::size_t label_at = p + 8 + 8 + 17;
            const std::string label = s.substr(label_at, s.find('\0', label_at) - label_at);
            Box box{p, len, 0, 0};
            // The description box comes straight after the superbox header, so its length leads to
            // the first content box. Where that is itself a superbox, payload covers the inside of
            // the nested box.
            const std::size_t content = p + 8 + dlen;
            if (content + 8 <= p + len) {
                box.payload = content + 8;
                box.payload_length = be(s, content, 4) - 8;
            }
            // Recorded before the recursion, so a parent comes ahead of its children and the list
            // follows file order.
            out.emplace_back(label, box);
            walk(s, p + 8 + dlen, p + len, out);
        }
        p += len;
    }
}

// Returns the first match in file order, so with repeated labels the earliest box wins.
Box find(const std::vector<std::pair<std::string, Box>>& boxes, std::string_view label) {
    for (const auto& [l, b] : boxes)
        if (l == label) return b;
    throw std::runtime_error("no box " + std::string(label) + " in the template");
}

// The 32 bytes after the next CBOR key "hash" (text of 4, then a bstr of 32) from `from`.
std::size_t hash_field(const std::string& s, std::size_t from, std::size_t end) {
    // The length is given as 7: one byte of text head, four letters, two bytes of byte string
    // head.
    static const std::string key = std::string("\x64hash\x58\x20", 7);
    // find itself doesn't stop at end, so the next line refuses a match whose 32 bytes would reach
    // beyond it. The result is the offset of the first hash byte, ready for replace.
    const std::size_t at = s.find(key, from);
    if (at == std::string::npos || at + key.size() + 32 > end)
        throw std::runtime_error("no hash field in the template");
    return at + key.size();
}

// Uses the shortest head for the length: 10 gives 4A, 200 gives 58 C8, 300 gives 59 01 2C. The
// last form has two length bytes, so n must be below 65536.
std::string cbor_bstr_head(std::size_t n) {
    std::string h;
    if (n < 24) return std::string(1, static_cast<char>(0x40 + n));
    if (n < 0x100) return std::string{'\x58', static_cast<char>(n)};
    return std::string{'\x59', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}

// ES256 over `data` with the PEM key, as the raw r || s that COSE carries.
std::string es256_sign(const std::string& pem, const std::string& data) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) throw std::runtime_error("cannot read the signing key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t n = 0;
    // The first EVP_DigestSign has no output buffer and only reports the largest size the
    // signature can take. The second call signs and sets n to the real length, which for DER
    // varies from one signature to the next.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("cannot sign");
    std::vector<unsigned char> der(n);
    if (EVP_DigestSign(ctx.get(), der.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("cannot sign");
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy and der keeps its own.
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, long(n)),
                                                              ECDSA_SIG_free);
    if (!sig) throw std::runtime_error("cannot read the signature");
    unsigned char raw[64];
    // r and s are integers and may need fewer than 32 bytes. Padding on the left keeps each half
    // at 32, so a 31-byte r gets one leading zero and the result is 64 bytes, the size rebind
    // writes over.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32);
    return std::string(reinterpret_cast<char*>(raw), 64);
}

std::string noise_jpeg_24mp() {
    using vips::VImage;
    // Each call makes a new 6000 by 4000 noise image, 24 million pixels. Calling it three times
    // gives colour bands that differ from one another.
    auto band = [] {
        return VImage::gaussnoise(6000, 4000, VImage::option()->set("sigma", 60.0))
            .gaussblur(0.7);
    };
    // With a sigma of 60 some noise falls outside 0 to 255; the cast to 8 bits clips it.
    VImage image = band().bandjoin({band(), band()}).cast(VIPS_FORMAT_UCHAR);
    image = image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    VipsBlob* blob = image.jpegsave_buffer(VImage::option()->set("Q", 90)->set("strip", true));
    std::size_t n = 0;
    const void* data = vips_blob_get(blob, &n);
    // The bytes belong to the blob, so they are copied out before it is released.
    std::string out(static_cast<const char*>(data), n);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

// The template's APP11 segment placed into `jpeg` where the template had it (after SOI), and
// everything the store binds recomputed for the new bytes.
std::string rebind(const std::string& tmpl, const std::string& jpeg, const std::string& key_pem) {
    // Expects SOI directly followed by an APP11 marker, because the offsets below are fixed on
    // that layout.
    if (tmpl.compare(0, 4, "\xff\xd8\xff\xeb") != 0 || jpeg.compare(0, 2, "\xff\xd8") != 0)
        throw std::runtime_error("the template's store does not follow SOI");
    // A segment's length field counts its own two bytes but not the marker. A length of 12288
    // therefore ends the segment at 2 + 2 + 12288 = 12292.
    const std::size_t seg_end = 2 + 2 + be(tmpl, 4, 2);
    std::string file = jpeg.substr(0, 2) + tmpl.substr(2, seg_end - 2) + jpeg.substr(2);

    std::vector<std::pair<std::string, Box>> boxes;
    // Offset 14 is where the store's own length field sits. The store is walked as one unbroken
    // run, so the template must hold it in a single segment.
    const std::size_t store = 2 + 12;  // marker, length, "JP", instance, sequence
    walk(file, store, store + be(file, store, 4), boxes);
    // These positions are found once and used to the end. That holds because each replacement
    // below writes exactly as many bytes as it removes.
    const Box hash_data = find(boxes, "c2pa.hash.data");
    const Box claim = find(boxes, "c2pa.claim.v2");
    const Box signature = find(boxes, "c2pa.signature");

    // The data hash excludes exactly the segment [2, seg_end).
    const std::size_t dh = hash_field(file, hash_data.payload, hash_data.at + hash_data.length);
    // The hash covers SOI and everything from seg_end on. It is written inside the excluded
    // segment, so storing it doesn't change the bytes it covers.
    file.replace(dh, 32, sha256(file.substr(0, 2) + file.substr(seg_end)));

    // The claim's hashed URI for that assertion: over the superbox's contents (no header).
    const std::size_t uri = file.find("c2pa.hash.data", claim.payload);
    // The search starts at the assertion's name inside the claim, so it finds the hash that
    // follows this URL and not that of an earlier entry. It relies on the url coming before the
    // hash.
    const std::size_t uh = hash_field(file, uri, claim.payload + claim.payload_length);
    const auto contents = [&](const Box& b) { return file.substr(b.at + 8, b.length - 8); };
    // Must follow the data hash replacement: the lambda reads the current bytes of file, and the
    // assertion's contents include the hash just written.
    file.replace(uh, 32, sha256(contents(hash_data)));

    // COSE_Sign1: tag 18, array of 4, protected bstr, ..., the 64-byte signature last.
    const std::size_t cose = signature.payload;
    const std::size_t cose_end = cose + signature.payload_length;
    // D2 is tag 18, 84 an array of four, 59 a byte string with a two-byte length. 58 40 ahead of
    // the last 64 bytes shows that the signature ends the box, so it can be overwritten in place.
    if (file.compare(cose, 3, "\xd2\x84\x59") != 0 || file.compare(cose_end - 66, 2, "\x58\x40") != 0)
        throw std::runtime_error("unexpected COSE layout in the template");
    // The protected header starts after those three bytes and its two length bytes, hence 5.
    const std::string prot = file.substr(cose + 5, be(file, cose + 3, 2));
    // Copied only now, since the signature must cover the claim with its updated assertion hash.
    // An earlier copy would sign the old hash and verification would fail.
    const std::string claim_bytes = file.substr(claim.payload, claim.payload_length);
    // This is COSE's Sig_structure: an array of four holding the text "Signature1", the protected
    // header, empty external data (40) and the payload. The claim bytes come from their own box,
    // because the signature box does not carry them. The prefix is 12 bytes: array head, text head
    // and ten letters.
    const std::string tbs = std::string("\x84\x6aSignature1", 12) + cbor_bstr_head(prot.size()) +
                            prot + std::string("\x40", 1) + cbor_bstr_head(claim_bytes.size()) +
                            claim_bytes;
    file.replace(cose_end - 64, 64, es256_sign(key_pem, tbs));
    return file;
}

// ---- a hostile store, built here: the claim names one large assertion many times over.


// A JPEG whose store holds one assertion of `size` bytes that the claim references `refs`
// times (a claim may list up to a few thousand assertions).
std::string repeated_reference_jpeg(std::size_t size, std::size_t refs) {
    using nlohmann::json;
    const std::vector<std::uint8_t> big(size, 0x41);
    // One action with its required text, padded with a byte string of the requested size, so
    // nearly all of the assertion is bulk that has to be hashed.
    const auto big_cbor = json::to_cbor(json{{"actions", json::array({{{"action", "c2pa.created"},
                                                                      {"padding", json::binary(big)}}})}});
    const std::string assertion =
        test::superbox("cbor", "c2pa.actions.v2", test::box("cbor", std::string(big_cbor.begin(), big_cbor.end())));
    json list = json::array();
    // The entries are identical, so more refs lengthen the claim only; the large assertion is
    // stored once. The 32-byte hashes are fillers, not computed from the assertion.
    for (std::size_t i = 0; i < refs; ++i)
        list.push_back({{"url", "self#jumbf=c2pa.assertions/c2pa.actions.v2"},
                        {"hash", json::binary(std::vector<std::uint8_t>(32, 0))}});
    // Carries the fields check_claim in strict.cpp asks of a second-version claim:
    // created_assertions, instanceID, a named generator and a signature.
    const auto claim = json::to_cbor(json{{"instanceID", "xmp:iid:hostile"},
                                          {"claim_generator_info", {{"name", "bench"}}},
                                          {"signature", "self#jumbf=c2pa.signature"},
                                          {"alg", "sha256"},
                                          {"created_assertions", list}});
    // A COSE_Sign1 with a three-byte protected header naming ES256, an empty unprotected map, a
    // null payload and an empty signature.
    const std::string cose("\xD2\x84\x43\xA1\x01\x26\xA0\xF6\x40", 9);  // ES256, no chain
    const std::string store = test::superbox(
        "c2pa", "c2pa",
        test::superbox("c2ma", "urn:c2pa:hostile",
               test::superbox("c2as", "c2pa.assertions", assertion) +
                   test::superbox("c2cl", "c2pa.claim.v2", test::box("cbor", std::string(claim.begin(), claim.end()))) +
                   test::superbox("c2cs", "c2pa.signature", test::box("cbor", cose))));
    // A minimal tail for the JPEG: start of scan, one byte of data, end of image. The explicit
    // length of 7 is needed because the text holds zero bytes, and a plain C string would stop
    // after FF DA.
    return test::jpeg_with_store(store, std::string("\xFF\xDA\x00\x02\x00\xFF\xD9", 7));
}

// A manifest of the given assertion boxes, its claim naming them by `refs`; signed with no
// certificate (the signature is not what is measured).
std::string bench_manifest(const std::string& label, const std::string& boxes, const nlohmann::json& refs) {
    using nlohmann::json;
    const std::string cose("\xD2\x84\x43\xA1\x01\x26\xA0\xF6\x40", 9);  // ES256, no chain
    // The instance identifier is built from the label, so manifests with different labels get
    // different ones. refs must be an array of url and hash pairs that names each box in boxes.
    const auto claim = json::to_cbor(json{{"instanceID", "xmp:iid:" + label},
                                          {"claim_generator_info", {{"name", "bench"}}},
                                          {"signature", "self#jumbf=c2pa.signature"},
                                          {"alg", "sha256"},
                                          {"created_assertions", refs}});
    // The result is a whole superbox, header included, so a caller that hashes it for a reference
    // has to skip the first 8 bytes.
    return test::superbox("c2ma", label,
                          test::superbox("c2as", "c2pa.assertions", boxes) +
                              test::superbox("c2cl", "c2pa.claim.v2",
                                             test::box("cbor", std::string(claim.begin(), claim.end()))) +
                              test::superbox("c2cs", "c2pa.signature", test::box("cbor", cose)));
}

// A store of `count` ingredient manifests of `assertions` assertions each, all taken in by
// the active manifest, each bound by the hash of its bytes: the ingredient bindings and each
// manifest's validation, once each.
std::string many_ingredients_jpeg(std::size_t count, std::size_t assertions) {
    using nlohmann::json;
    const auto cbor = [](const json& j) {
        const auto v = json::to_cbor(j);
        return std::string(v.begin(), v.end());
    };
    // Wraps a raw digest as a byte string. Stored as ordinary JSON text it would fail
    // hashed_uri_complete, which wants binary.
    const auto bin = [](const std::string& h) { return json::binary(std::vector<std::uint8_t>(h.begin(), h.end())); };
    std::string manifests, outer_boxes;
    json outer_refs = json::array();
    for (std::size_t m = 0; m < count; ++m) {
        std::string boxes;
        json refs = json::array();
        for (std::size_t i = 0; i < assertions; ++i) {
            // Both the assertion's index and its manifest's index go into the content, so no two
            // of these assertions hold the same bytes.
            const std::string b = test::superbox("cbor", "c2pa.x" + std::to_string(i),
                                                 test::box("cbor", cbor(json{{"n", i}, {"m", m}})));
            boxes += b;
            // The hash leaves out the superbox's 8-byte header, the same range rebind hashes for
            // the data hash assertion.
            refs.push_back({{"url", "self#jumbf=c2pa.assertions/c2pa.x" + std::to_string(i)}, {"hash", bin(sha256(b.substr(8)))}});
        }
        const std::string label = "urn:c2pa:ingredient" + std::to_string(m);
        const std::string manifest = bench_manifest(label, boxes, refs);
        manifests += manifest;
        // The "__" number keeps the labels apart, while check_assertion drops it and still sees an
        // ingredient assertion.
        const std::string name = "c2pa.ingredient.v3__" + std::to_string(m);
        // Needs the finished manifest, since the reference holds the hash of its bytes. That is
        // why each ingredient manifest is built before the assertion that names it.
        const std::string b = test::superbox(
            "cbor", name,
            test::box("cbor", cbor(json{{"relationship", "componentOf"},
                                        {"activeManifest", {{"url", "self#jumbf=/c2pa/" + label},
                                                            {"hash", bin(sha256(manifest.substr(8)))}}},
                                        {"validationResults", {{"activeManifest", {{"success", json::array()}}}}}})));
        outer_boxes += b;
        outer_refs.push_back({{"url", "self#jumbf=c2pa.assertions/" + name}, {"hash", bin(sha256(b.substr(8)))}});
    }
    // The outer manifest goes last because refused_store takes the last manifest of this type as
    // the active one. With 64 ingredients of 200 assertions the store holds 12800 inner assertions
    // and 64 ingredient assertions.
    const std::string store =
        test::superbox("c2pa", "c2pa", manifests + bench_manifest("urn:c2pa:outer", outer_boxes, outer_refs));
    return test::jpeg_with_store(store, std::string("\xFF\xDA\x00\x02\x00\xFF\xD9", 7));
}

// A store whose active manifest has `ingredients` ingredient assertions that all name one
// other manifest, which holds `assertions` small assertions, each named by its claim.
std::string shared_ingredient_jpeg(std::size_t ingredients, std::size_t assertions) {
    using nlohmann::json;
    const auto cbor = [](const json& j) {
        const auto v = json::to_cbor(j);
        return std::string(v.begin(), v.end());
    };
    // Makes the boxes and the claim's references from the same names, so each box is named by its
    // claim. The hashes are fillers here, unlike in many_ingredients_jpeg.
    const auto manifest = [&](const std::string& label, const std::vector<std::pair<std::string, json>>& items) {
        std::string boxes;
        json refs = json::array();
        for (const auto& [name, content] : items) {
            boxes += test::superbox("cbor", name, test::box("cbor", cbor(content)));
            refs.push_back({{"url", "self#jumbf=c2pa.assertions/" + name},
                            {"hash", json::binary(std::vector<std::uint8_t>(32, 0))}});
        }
        return bench_manifest(label, boxes, refs);
    };
    std::vector<std::pair<std::string, json>> inner;
    for (std::size_t i = 0; i < assertions; ++i)
        inner.emplace_back("c2pa.x" + std::to_string(i), json{{"n", i}});
    // Every entry points at the same inner manifest. With 2000 ingredients and 2000 assertions,
    // going through that manifest again for each ingredient would mean 4 million assertion visits.
    std::vector<std::pair<std::string, json>> outer;
    for (std::size_t i = 0; i < ingredients; ++i)
        outer.emplace_back("c2pa.ingredient.v3__" + std::to_string(i),
                           json{{"relationship", "componentOf"},
                                {"activeManifest", {{"url", "self#jumbf=/c2pa/urn:c2pa:inner"},
                                                    {"hash", json::binary(std::vector<std::uint8_t>(32, 0))}}}});
    const std::string store =
        test::superbox("c2pa", "c2pa", manifest("urn:c2pa:inner", inner) + manifest("urn:c2pa:outer", outer));
    return test::jpeg_with_store(store, std::string("\xFF\xDA\x00\x02\x00\xFF\xD9", 7));
}

// Takes its own copy, because sorting reorders it. The list must not be empty; 15 values give the
// one at index 7, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Measures elapsed time, not processor time, so waiting for a child process counts. The steady
// clock is not affected by changes to the system time.
double time_ms(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run_sha256sum(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so its digest lines don't mix with the
    // printed figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"sha256sum", path.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp looks the command up in PATH and returns its error number directly, so it is
    // compared with 0 and errno is not consulted.
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot run sha256sum");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting here makes the measured time cover the whole process, from start to exit.
    waitpid(pid, &status, 0);
    // A command that can't be executed may show up only as exit status 127, so the status is
    // checked as well as the spawn; death by a signal also counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sha256sum failed");
}

}  // namespace

int main(int argc, char** argv) try {
    if (VIPS_INIT(argv[0])) throw std::runtime_error("libvips did not start");
    const std::string made = QUELLIX_C2PA_MADE_DIR;
    const std::string anchors = argc > 1 ? argv[1] : QUELLIX_C2PA_TEST_ANCHORS;

    const auto made_at = Clock::now();
    const std::string file = rebind(read_file(made + "/generated-es256.jpg"), noise_jpeg_24mp(),
                                    read_file(made + "/es256.pem"));
    // The process id in the name keeps two runs at the same time from writing to the same file.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quellix-bench-c2pa-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "24mp.jpg").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    std::printf("24 MP JPEG with a manifest: %.1f MiB, made in %.0f ms\n",
                file.size() / (1024.0 * 1024.0),
                std::chrono::duration<double, std::milli>(Clock::now() - made_at).count());

    c2pa::TrustSettings trust;
    std::string error;
    const double trust_ms = time_ms([&] {
        // As the service loads them: the official lists, then the test roots.
        if (!c2pa::load_trust(c2pa::installed_trust_dir(), {anchors}, trust, &error))
            throw std::runtime_error("trust: " + error);
    });
    // One untimed run confirms the outcome first. A file turned down early could skip much of the
    // work, and its timings would say little about a full validation.
    const c2pa::Report check = c2pa::validate(read_file(path), trust);
    std::printf("validation state: %s", std::string(c2pa::state_name(check.state)).c_str());
    for (const auto& code : check.codes) std::printf(" %s", code.c_str());
    std::printf("\n");
    if (check.state != c2pa::State::trusted) {
        std::fprintf(stderr, "the re-bound file should validate as trusted\n");
        return 1;
    }

    constexpr int rounds = 15;
    std::vector<double> sum, val, read, locate, hash;
    run_sha256sum(path);  // warm the page cache
    // All the measurements are taken in turn within a round, so a slow spell of the machine
    // touches each of them instead of spoiling just one series.
    for (int i = 0; i < rounds; ++i) {
        sum.push_back(time_ms([&] { run_sha256sum(path); }));
        // Reading the file is part of the timed work because sha256sum has to read it too. The
        // state is checked in each round, so a run that ends differently can't slip into the
        // median.
        val.push_back(time_ms([&] {
            const c2pa::Report r = c2pa::validate(read_file(path), trust);
            if (r.state != c2pa::State::trusted) throw std::runtime_error("state changed");
        }));
        // Declared outside the lambdas because the read fills it and the next two steps work on it
        // in memory, which leaves file access out of their times.
        std::string bytes;
        read.push_back(time_ms([&] { bytes = read_file(path); }));
        locate.push_back(time_ms([&] { (void)c2pa::locate_store(bytes); }));
        hash.push_back(time_ms([&] { (void)sha256(bytes); }));
    }
    const double s = median(sum), v = median(val);
    std::printf("sha256sum (process)            %8.2f ms\n", s);
    std::printf("read + validate (in process)   %8.2f ms\n", v);
    // Below 1 means validation was faster than the external command; 26 ms against 20 ms gives
    // 1.30.
    std::printf("ratio validate / sha256sum     %8.2f   (goal at most 1.30)\n", v / s);
    std::printf("where validation goes (medians of %d):\n", rounds);
    std::printf("  read the file                %8.2f ms\n", median(read));
    std::printf("  locate the store             %8.2f ms\n", median(locate));
    std::printf("  SHA-256 of the whole file    %8.2f ms\n", median(hash));
    // A difference of medians that may come from different rounds, so it is an estimate, and with
    // noisy timings it could even dip below zero.
    std::printf("  the rest (parse, signature, chain) %6.2f ms\n",
                v - median(read) - median(locate) - median(hash));
    std::printf("loading the trust lists (once) %8.2f ms  (%zu signer, %zu TSA anchors)\n", trust_ms,
                trust.signer_anchor_count(), trust.tsa_anchor_count());

    // Work that grows with what the file repeats, not with its size, is what could hang.
    std::printf("hostile stores (validate, median of 5):\n");
    // 4u << 20 is 4194304 bytes. If the assertion were hashed once per reference, 2000 references
    // would mean 8000 MiB of hashing in place of 4, so the three rows show whether time follows
    // the number of references.
    for (const std::size_t refs : {std::size_t{1}, std::size_t{100}, std::size_t{2000}}) {
        const std::string hostile = repeated_reference_jpeg(4u << 20, refs);
        std::vector<double> t;
        for (int i = 0; i < 5; ++i) t.push_back(time_ms([&] { (void)c2pa::validate(hostile, trust); }));
        std::printf("  a 4 MiB assertion named %4zu times  %8.2f ms  (file %.1f MiB)\n", refs, median(t),
                    hostile.size() / (1024.0 * 1024.0));
    }
    // The inner manifest stays at 2000 assertions while the number of ingredients naming it grows,
    // so a rise in time comes from the ingredients alone.
    for (const std::size_t n : {std::size_t{1}, std::size_t{64}, std::size_t{2000}}) {
        const std::string hostile = shared_ingredient_jpeg(n, 2000);
        std::vector<double> t;
        for (int i = 0; i < 5; ++i) t.push_back(time_ms([&] { (void)c2pa::validate(hostile, trust); }));
        std::printf("  %4zu ingredients naming one manifest of 2000 assertions  %8.2f ms  (file %.1f MiB)\n", n,
                    median(t), hostile.size() / (1024.0 * 1024.0));
    }
    // Each ingredient its own manifest: the time per MiB of store stays flat as they grow.
    std::printf("distinct ingredient manifests (200 assertions each, validate, median of 5):\n");
    // Here the store itself grows with n, so the time is divided by its size to make the rows
    // comparable.
    for (const std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
        const std::string store = many_ingredients_jpeg(n, 200);
        std::vector<double> t;
        c2pa::Report r;
        // r is kept from the last run so that the row can show how many ingredient entries the
        // report holds.
        for (int i = 0; i < 5; ++i) t.push_back(time_ms([&] { r = c2pa::validate(store, trust); }));
        const double mib = store.size() / (1024.0 * 1024.0);
        std::printf("  %3zu ingredients  %8.2f ms  (store %.2f MiB, %.1f ms per MiB, %zu ingredient entries)\n", n,
                    median(t), mib, median(t) / mib, r.ingredients.size());
    }
    // Removes the directory together with the 24 MP file, which was needed only for the rounds
    // against sha256sum.
    std::filesystem::remove_all(dir);
    vips_shutdown();
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "quellix-bench-c2pa: %s\n", e.what());
    return 1;
}
