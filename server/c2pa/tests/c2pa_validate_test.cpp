// Validation of whole files: what the report says of the signed fixtures (claim versions,
// actions, source types, algorithms, containers, ingredients), and stores built here and
// signed with a key made here, to show the data hash's exclusion rules, hashed URIs over a
// box's contents, and how far ingredients are followed.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "c2pa.h"
#include "internal.h"
#include "jumbf_writer.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
namespace c2pa = quellix::c2pa;
namespace detail = quellix::c2pa::detail;
using namespace quellix::c2pa::test;
using nlohmann::json;

// The build hands in the data directory as a macro, and the fixture paths below are relative to
// it.
const fs::path kData = QUELLIX_C2PA_TEST_DATA;
// Both validate helpers pass this as Options::now, so a signer without a time-stamp is judged
// against a fixed date. The default signer built below runs out on 2030-01-01, after it; the one
// in the time-stamp test runs out on 2024-01-01, before it.
constexpr std::time_t kNow = 1796083200;  // 2026-12-01

// Binary mode keeps newline translation from altering bytes that the hashes cover. A file that
// cannot be opened gives an empty string, not an error, so a mistyped path shows up only in what
// the caller then expects of the report.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps the order of the vector, so an expectation on the joined string pins the order of the
// codes as well as the codes themselves. An empty list gives an empty string, which is how the
// tables below write "no codes".
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

// The result of loading the bundle is not looked at here. A bundle that adds no anchors shows up
// in the tests as valid where they expect trusted.
c2pa::TrustSettings test_roots() {
    c2pa::TrustSettings t;
    t.add_signer_anchors_file(kData / "certs" / "test_cert_root_bundle.pem");
    return t;
}

c2pa::Report validate_file(const fs::path& path, const c2pa::TrustSettings& trust) {
    c2pa::Options options;
    options.now = kNow;
    return c2pa::validate(read_bytes(path), trust, options);
}

// ---- the signed fixtures

TEST(C2paValidate, WhatTheReportSaysOfTheSignedFixtures) {
    const std::string iptc = "http://cv.iptc.org/newscodes/digitalsourcetype/";
    // An empty source_types means that the report must name none, not that the check is skipped;
    // the rows whose first action is c2pa.opened are of this kind. The field is a std::string
    // because its value is put together at run time from the prefix above.
    struct Case {
        const char* file;
        c2pa::Container container;
        const char* alg;
        std::string source_types;
        const char* actions;
        const char* claim_generator;
    };
    const Case cases[] = {
        {"made/generated-es256.jpg", c2pa::Container::jpeg, "ES256", iptc + "trainedAlgorithmicMedia",
         "c2pa.created", "quellix-fixtures"},
        {"made/generated-v1-es256.jpg", c2pa::Container::jpeg, "ES256", iptc + "trainedAlgorithmicMedia",
         "c2pa.created", "quellix-fixtures/1.0"},
        {"made/generated-es384.jpg", c2pa::Container::jpeg, "ES384", iptc + "trainedAlgorithmicMedia",
         "c2pa.created", "quellix-fixtures"},
        {"made/generated-ps256.png", c2pa::Container::png, "PS256", iptc + "trainedAlgorithmicMedia",
         "c2pa.created", "quellix-fixtures"},
        {"made/composite-ed25519.png", c2pa::Container::png, "Ed25519",
         iptc + "compositeWithTrainedAlgorithmicMedia", "c2pa.created", "quellix-fixtures"},
        {"made/capture-es256.webp", c2pa::Container::webp, "ES256", iptc + "digitalCapture",
         "c2pa.created", "quellix-fixtures"},
        {"made/capture-edited-ed25519.webp", c2pa::Container::webp, "Ed25519", iptc + "digitalCapture",
         "c2pa.created c2pa.edited", "quellix-fixtures"},
        {"made/capture-reedited-es256.jpg", c2pa::Container::jpeg, "ES256", "",
         "c2pa.opened c2pa.edited", "quellix-fixtures"},
        {"sdk/boxhash.jpg", c2pa::Container::jpeg, "ES256", "", "c2pa.opened c2pa.color_adjustments",
         "make_test_images/0.3.0 c2pa-rs/0.3.0"},
        {"sdk/CACA.jpg", c2pa::Container::jpeg, "PS256", "", "c2pa.opened c2pa.color_adjustments",
         "make_test_images"},
    };
    const auto trust = test_roots();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = validate_file(kData / c.file, trust);
        // The codes and the problem text are printed on failure, since the state alone does not
        // say which check turned it.
        EXPECT_EQ(r.state, c2pa::State::trusted) << join(r.codes) << r.problem;
        EXPECT_EQ(r.container, c.container);
        EXPECT_EQ(r.alg, c.alg);
        EXPECT_EQ(r.signer, "C2PA Test Signing Cert");
        EXPECT_EQ(join(r.source_types), c.source_types);
        EXPECT_EQ(join(r.actions), c.actions);
        EXPECT_EQ(r.claim_generator, c.claim_generator);
    }
}

TEST(C2paValidate, IngredientManifestsAreReadAndTheirStateReported) {
    const auto trust = test_roots();
    auto r = validate_file(kData / "made/capture-reedited-ed25519.png", trust);
    // An assertion that stops the test, because the next lines index the first entry and would
    // read past the end of an empty list.
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.ingredients[0].relationship, "parentOf");
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::trusted);
    // An ingredient without a manifest of its own.
    r = validate_file(kData / "sdk/boxhash.jpg", trust);
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.ingredients[0].title, "A.jpg");
    // The ingredient is still listed with its title, and absent says that it brought no manifest,
    // which is different from one that failed.
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::absent);
    // Untrusted without anchors, the ingredient as well.
    r = validate_file(kData / "public/adobe-20220124-CACA.jpg", c2pa::TrustSettings{});
    EXPECT_EQ(r.state, c2pa::State::valid);
    ASSERT_FALSE(r.ingredients.empty());
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::valid);
}

TEST(C2paValidate, TimeStampAuthorityIsReportedAgainstTheList) {
    // CACA.jpg's time-stamp comes from an authority outside the official list.
    const auto r = validate_file(kData / "sdk/CACA.jpg", test_roots());
    EXPECT_EQ(r.signed_at, "2025-10-16T17:31:55Z");
    EXPECT_EQ(join(r.info_codes), "timeStamp.untrusted");
    // The contrast to the case above: this fixture reports no time-stamp result of either kind, so
    // the informational codes stay empty.
    EXPECT_EQ(validate_file(kData / "made/generated-es256.jpg", test_roots()).info_codes.size(), 0u);
}

// ---- stores built here

std::string sha256(std::string_view data) { return detail::digest("sha256", data); }
const std::string kCaptured = "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture";
// Makes a CBOR byte string. A std::string put into the JSON directly would be written as a CBOR
// text string, which is the wrong type for a hash or a pad.
json bin(const std::string& s) { return json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }
// The JSON library keeps object keys sorted, so equal values give equal bytes. jpeg_bound depends
// on this when it builds the same store twice and expects the same layout.
std::string cbor(const json& j) {
    const auto v = json::to_cbor(j);
    return std::string(v.begin(), v.end());
}

// A root and a leaf issued by it, able to sign claims. Setting `tsa` and `stamped_at` before
// sign() adds a time-stamp; the Tsa is held by plain pointer and must outlive the signing.
struct Signer {
    Key root_key = key_for("P-384");
    Cert root;
    Key key = key_for("P-256");
    Cert leaf;
    // When set, a sigTst2 time-stamp from it over the signature, attesting `stamped_at`.
    const Tsa* tsa = nullptr;
    std::time_t stamped_at = 0;
    // The default end of the leaf's validity is 2030-01-01, later than kNow, so stores signed
    // without a time-stamp are judged with a certificate still in force. Only the leaf takes this
    // date; the root keeps the profile's own.
    explicit Signer(std::time_t not_after = 1893456000) {
        CertProfile r;
        r.cn = "Built Root";
        r.ca = true;
        // No issuer is given and the root key signs its own certificate. It has to exist before
        // the leaf, which is issued from it.
        root = make_cert(r, root_key, nullptr, root_key);
        CertProfile l;
        l.cn = "Built Signer";
        l.not_after = not_after;
        leaf = make_cert(l, key, root, root_key);
    }
    // Settings that hold just this root as a signer anchor. No time-stamp anchors are added, so a
    // test that wants a listed authority adds them itself.
    c2pa::TrustSettings anchors() const {
        c2pa::TrustSettings t;
        t.add_signer_anchors_pem(pem(root));
        return t;
    }
    // COSE_Sign1 over the claim, ES256, the chain in the protected header.
    std::string sign(const std::string& claim) const {
        // The protected header is a map of two entries. Bytes 01 26 are label 1 (algorithm) with
        // value -7, ES256; bytes 18 21 are label 33 (x5chain), whose value is an array of two byte
        // strings, leaf first and then root. These exact bytes go into the signed structure and
        // into the message, so they are built once and reused.
        const std::string prot = detail::cbor_head(5, 2) + std::string("\x01\x26\x18\x21", 4) +
                                 detail::cbor_head(4, 2) + detail::cbor_head(2, der(leaf).size()) +
                                 der(leaf) + detail::cbor_head(2, der(root).size()) + der(root);
        // The array that is signed in place of the bare payload: a context string, the protected
        // header, empty external data (0x40) and the payload. The same shape serves the claim
        // signature and the time-stamp, and the context string keeps one from passing for the
        // other.
        const auto structure = [&](const char* context, const std::string& payload) {
            return std::string("\x84", 1) + detail::cbor_head(3, std::strlen(context)) + context +
                   detail::cbor_head(2, prot.size()) + prot + std::string("\x40", 1) +
                   detail::cbor_head(2, payload.size()) + payload;
        };
        const std::string sig = cose_sign(-7, key, structure("Signature1", claim));
        // The signature with its CBOR head in front. The time-stamp covers this form, not the bare
        // signature bytes, and the same string closes the message below.
        const std::string sig_item = detail::cbor_head(2, sig.size()) + sig;
        // An empty map unless a time-stamp is wanted. The unprotected header is outside what the
        // signature covers, so the token can be added after signing; it could not go in before,
        // since it is made over the signature.
        std::string unprotected = detail::cbor_head(5, 0);
        if (tsa) {
            // The v2 time-stamp countersigns the signature as serialized.
            const std::string token = tsa->stamp(structure("CounterSignature", sig_item), stamped_at, true);
            unprotected = detail::cbor_head(5, 1) + detail::cbor_head(3, 7) + "sigTst2" +
                          detail::cbor_head(5, 1) + detail::cbor_head(3, 9) + "tstTokens" +
                          detail::cbor_head(4, 1) + detail::cbor_head(5, 1) + detail::cbor_head(3, 3) +
                          "val" + detail::cbor_head(2, token.size()) + token;
        }
        // Tag 18 marks a COSE_Sign1, followed by an array of four: protected header, unprotected
        // header, payload and signature. The payload is null (0xF6) because the claim is detached:
        // it lies in its own box, and the verifier has to supply it.
        return std::string("\xD2\x84", 2) + detail::cbor_head(2, prot.size()) + prot + unprotected +
               std::string("\xF6", 1) + sig_item;
    }
};

const Signer& signer() {
    // Built once and shared, so the anchors a test takes from here hold the same root certificate
    // that manifest() signs under by default.
    static const Signer s;
    return s;
}

struct Assertion {
    std::string label;
    json content;
};

// One manifest: its assertions, a v2 claim naming each by hashed URI, and the signature.
// `uri_hash` chooses what each assertion's hash covers (its contents, by rule).
std::string manifest(const std::string& label, const std::vector<Assertion>& assertions,
                     const std::function<std::string(const std::string&)>& uri_hash = {},
                     const Signer& by = signer()) {
    // Filled in step with `refs`, so the boxes and the claim's references to them have the same
    // order.
    std::string boxes;
    // Started as an array so that a manifest without assertions would still write an empty list
    // and not null.
    json refs = json::array();
    for (const auto& a : assertions) {
        const std::string b = superbox("cbor", a.label, box("cbor", cbor(a.content)));
        boxes += b;
        // Drops the box header, four bytes of length and four of type. A box of 100 bytes is
        // hashed over its last 92.
        const std::string contents = b.substr(8);
        // `uri_hash` is called exactly once for each assertion, in order, and is given the whole
        // box with its header. A test can therefore count calls to single out one reference, or
        // hash the wrong range on purpose.
        refs.push_back({{"url", "self#jumbf=c2pa.assertions/" + a.label},
                        {"hash", bin(uri_hash ? uri_hash(b) : sha256(contents))}});
    }
    const json claim = {{"instanceID", "xmp:iid:" + label},
                        {"claim_generator_info", {{"name", "built here"}}},
                        {"signature", "self#jumbf=c2pa.signature"},
                        {"alg", "sha256"},
                        {"created_assertions", refs}};
    // Serialized once, so that the bytes in the claim box and the bytes signed are the same
    // string. The claim needs the assertion hashes, and the signature needs the claim, which fixes
    // the order of the steps here.
    const std::string claim_bytes = cbor(claim);
    return superbox("c2ma", label,
                    superbox("c2as", "c2pa.assertions", boxes) +
                        superbox("c2cl", "c2pa.claim.v2", box("cbor", claim_bytes)) +
                        superbox("c2cs", "c2pa.signature", box("cbor", by.sign(claim_bytes))));
}

// The order is kept, and it matters: the last manifest is the active one, the one the report is
// about.
std::string store_of(const std::vector<std::string>& manifests) {
    std::string all;
    for (const auto& m : manifests) all += m;
    return superbox("c2pa", "c2pa", all);
}

// The part of a JPEG after the start marker: a 7-byte DQT segment, a 4-byte SOS header, 300 scan
// bytes and the 2-byte end marker, 313 bytes in all. The scan is filled with 0x55, so no 0xFF in
// it can be read as a marker. The explicit lengths are needed because the literals contain zero
// bytes, at which a plain C string would end.
const std::string kImage = std::string("\xFF\xDB\x00\x05\x00\x01\x02", 7) + std::string("\xFF\xDA\x00\x02", 4) +
                           std::string(300, '\x55') + std::string("\xFF\xD9", 2);

// A JPEG of kImage carrying `store` in APP11 pieces of at most `piece` bytes.
std::string jpeg_with(const std::string& store, std::size_t piece = 60000) {
    return jpeg_with_store(store, kImage, piece);
}

struct Span {
    std::uint64_t start, length;
};

// A signed JPEG whose data hash lists `exclusions(segment start, segment length, file size)`
// and whose hash is right for them: only the exclusion rules can fail it.
std::string jpeg_bound(const std::function<std::vector<Span>(std::uint64_t, std::uint64_t, std::uint64_t)>& exclusions,
                       std::uint64_t* segment_length = nullptr) {
    // The exclusions must state the length of the segment they are stored in, so the length is
    // found by repetition. With one exclusion, a first build with length 0 may give a segment of
    // 1500 bytes. Writing 1500 takes three CBOR bytes where 0 took one, so the next build gives
    // 1502, and the one after that gives 1502 again and the loop settles.
    std::uint64_t seg = 0;
    std::string file;
    for (int round = 0; round < 4; ++round) {
        // The two bytes are the start marker in front of the segment. The size is right in the
        // round that settles, since `seg` then equals the real length; rules that count from the
        // end of the file depend on that.
        const std::uint64_t size_guess = 2 + seg + kImage.size();
        const auto spans = exclusions(2, seg, size_guess);
        json list = json::array();
        for (const Span& s : spans) list.push_back({{"start", s.start}, {"length", s.length}});
        const auto build = [&](const std::string& hash) {
            return jpeg_with(store_of({manifest(
                "urn:c2pa:built", {{"c2pa.actions.v2",
                                    {{"actions", json::array({{{"action", "c2pa.created"},
                                                               {"digitalSourceType",
                                                                "http://cv.iptc.org/newscodes/digitalsourcetype/"
                                                                "trainedAlgorithmicMedia"}}})}}},
                                   {"c2pa.hash.data",
                                    {{"exclusions", list}, {"alg", "sha256"}, {"hash", bin(hash)}, {"pad", bin("")}}}})}));
        };
        // A placeholder as long as a SHA-256 digest, so putting in the real hash later moves
        // nothing and the offsets in the exclusions still hold.
        file = build(std::string(32, '\0'));
        // What is left after the start marker and the image, which is everything the store added
        // to the file.
        const std::uint64_t real_seg = file.size() - 2 - kImage.size();
        // The spans were worked out for another length, so a hash over them would be of no use; go
        // round again with the length just measured.
        if (real_seg != seg) {
            seg = real_seg;
            continue;
        }
        std::vector<detail::Span> ex;
        for (const Span& s : spans) ex.push_back({s.start, s.length});
        // The digest was taken with the placeholder still in the file. It fits the final file as
        // long as the bytes that differ between the two builds, the hash and the signature, lie
        // inside an exclusion.
        file = build(detail::digest_excluding("sha256", file, ex));
        break;
    }
    if (segment_length) *segment_length = seg;
    return file;
}

c2pa::Report validate_bytes(const std::string& file, const c2pa::TrustSettings& trust) {
    c2pa::Options options;
    options.now = kNow;
    return c2pa::validate(file, trust, options);
}

TEST(C2paValidate, AStoreSpreadOverJpegSegmentsIsReassembled) {
    const std::string store = store_of({manifest("urn:c2pa:pieces", {{"c2pa.actions.v2", {{"actions", json::array({{{"action", "c2pa.created"}, {"digitalSourceType", kCaptured}}})}}}})});
    // The sizes run from many small pieces, through a size that need not divide the store evenly,
    // to a single piece that takes it whole.
    for (const std::size_t piece : {std::size_t{100}, std::size_t{999}, store.size()}) {
        SCOPED_TRACE(piece);
        const auto located = c2pa::locate_store(jpeg_with(store, piece));
        EXPECT_EQ(located.container, c2pa::Container::jpeg);
        EXPECT_EQ(located.problem, "");
        // Compared as a bool so that a failure does not print the whole binary store.
        EXPECT_TRUE(located.bytes == store);
    }
    // A piece left out: the store is short of what its header declares.
    std::string file = jpeg_with(store, 500);
    // The first APP11 marker is at offset 2, right after the start marker, so a search from 4
    // finds the second. Cutting from there to the third removes one whole segment and leaves its
    // neighbours well formed. For this the store must be large enough to need at least three
    // pieces of 500 bytes.
    const std::size_t second = file.find("\xFF\xEB", 4);
    const std::size_t third = file.find("\xFF\xEB", second + 2);
    file.erase(second, third - second);
    EXPECT_EQ(c2pa::validate(file, c2pa::TrustSettings{}).state, c2pa::State::unreadable);
}

TEST(C2paValidate, ABuiltStoreValidatesAndIsTrustedByItsRoot) {
    const std::string file = jpeg_bound([](auto start, auto length, auto) {
        return std::vector<Span>{{start, length}};
    });
    const auto r = validate_bytes(file, signer().anchors());
    EXPECT_EQ(r.state, c2pa::State::trusted) << join(r.codes) << r.problem;
    EXPECT_EQ(r.signer, "Built Signer");
    EXPECT_EQ(join(r.actions), "c2pa.created");
    // The same file without anchors: the checks on its contents still pass, and only the step from
    // valid to trusted depends on the root.
    EXPECT_EQ(validate_bytes(file, c2pa::TrustSettings{}).state, c2pa::State::valid);
    // One byte of the image changed after signing.
    std::string changed = file;
    // The tenth byte from the end is in the scan, clear of the two-byte end marker, so the JPEG
    // structure is unchanged and only the hash can notice.
    changed[changed.size() - 10] ^= 1;
    // A single code is expected: the signature covers the claim, and neither the claim nor the
    // assertions changed.
    EXPECT_EQ(join(validate_bytes(changed, signer().anchors()).codes), "assertion.dataHash.mismatch");
}

TEST(C2paValidate, DataHashExclusionsCoverOnlyTheStoreAndDoNotOverlap) {
    using Rule = std::function<std::vector<Span>(std::uint64_t, std::uint64_t, std::uint64_t)>;
    // Each rule is given the start and length of the store's segment and the size of the file, and
    // returns the exclusions to write. jpeg_bound calls it again in every round, so it must depend
    // on these arguments alone.
    struct Case {
        const char* what;
        Rule rule;
        const char* codes;
    };
    // The overlapping row covers exactly the segment when its two spans are joined, so only the
    // overlap can be at fault. For a length of 1000 the first takes bytes 0 to 507 of the segment
    // and the second starts at 500, eight bytes too early. The row past the end starts four bytes
    // before it and asks for 100, so 96 of them do not exist. An exclusion of length 0 hides
    // nothing and is accepted, even among image bytes.
    const Case cases[] = {
        {"the store's segment exactly", [](auto s, auto l, auto) { return std::vector<Span>{{s, l}}; }, ""},
        {"and an empty exclusion after it",
         [](auto s, auto l, auto) { return std::vector<Span>{{s, l}, {s + l + 5, 0}}; }, ""},
        {"reaching into the image",
         [](auto s, auto l, auto) { return std::vector<Span>{{s, l + 40}}; }, "assertion.dataHash.mismatch"},
        {"a second one over image bytes",
         [](auto s, auto l, auto) { return std::vector<Span>{{s, l}, {s + l + 20, 30}}; },
         "assertion.dataHash.mismatch"},
        {"the start of the file",
         [](auto s, auto l, auto) { return std::vector<Span>{{0, s + l}}; }, "assertion.dataHash.mismatch"},
        {"part of the segment only",
         [](auto s, auto l, auto) { return std::vector<Span>{{s, l - 10}}; }, "assertion.dataHash.mismatch"},
        {"overlapping",
         [](auto s, auto l, auto) { return std::vector<Span>{{s, l / 2 + 8}, {s + l / 2, l - l / 2}}; },
         "assertion.dataHash.malformed"},
        {"past the end of the file",
         [](auto s, auto l, auto size) { return std::vector<Span>{{s, l}, {size - 4, 100}}; },
         "assertion.dataHash.mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each file is properly signed by the trusted signer, so the joined codes show the verdict
        // on the exclusions and nothing about the certificate.
        const auto r = validate_bytes(jpeg_bound(c.rule), signer().anchors());
        EXPECT_EQ(join(r.codes), c.codes) << r.problem;
    }
}

TEST(C2paValidate, HashedUriCoversTheBoxContentsNotItsHeader) {
    const std::vector<Assertion> assertions = {{"c2pa.actions.v2", {{"actions", json::array()}}}};
    const auto codes = [&](const std::function<std::string(const std::string&)>& hash) {
        // No hard binding here: only the URI check is looked at.
        const auto r = validate_bytes(jpeg_with(store_of({manifest("urn:c2pa:uri", assertions, hash)})),
                                      signer().anchors());
        // Keeps only the codes of the URI check, since this store also draws one for having no
        // hard binding.
        std::vector<std::string> uri;
        for (const auto& c : r.codes)
            if (c.rfind("assertion.hashedURI", 0) == 0) uri.push_back(c);
        return join(uri);
    };
    // Three ranges of the same box: the contents alone, the box with its header, and the contents
    // without their last byte. For a box of 100 bytes these are 92, 100 and 91 bytes long, and
    // only the first is accepted.
    EXPECT_EQ(codes([](const std::string& b) { return sha256(b.substr(8)); }), "");
    EXPECT_EQ(codes([](const std::string& b) { return sha256(b); }), "assertion.hashedURI.mismatch");
    EXPECT_EQ(codes([](const std::string& b) { return sha256(b.substr(8, b.size() - 9)); }),
              "assertion.hashedURI.mismatch");
}

TEST(C2paValidate, AnAssertionNamedTwiceIsCheckedForEachReference) {
    // Two identical boxes under one label: both references resolve to the first.
    const std::vector<Assertion> twice = {{"c2pa.actions.v2", {{"actions", json::array({{{"action", "c2pa.created"}, {"digitalSourceType", kCaptured}}})}}},
                                          {"c2pa.actions.v2", {{"actions", json::array({{{"action", "c2pa.created"}, {"digitalSourceType", kCaptured}}})}}}};
    for (const bool second_wrong : {false, true}) {
        SCOPED_TRACE(second_wrong ? "the second reference's hash is wrong" : "both right");
        // manifest() asks for one hash per assertion, in order, so the second call belongs to the
        // second reference. The counter is declared inside the loop because each pass builds a new
        // store and has to count from zero.
        int calls = 0;
        const auto hash = [&](const std::string& b) {
            return ++calls == 2 && second_wrong ? std::string(32, '\0') : sha256(b.substr(8));
        };
        const auto r = validate_bytes(jpeg_with(store_of({manifest("urn:c2pa:twice", twice, hash)})),
                                      signer().anchors());
        // The missing hard binding is expected in both passes, as this store has none. The wrong
        // hash adds its code in front, which shows that the second reference is checked even
        // though the first one to the same label was right.
        EXPECT_EQ(join(r.codes), second_wrong ? "assertion.hashedURI.mismatch claim.hardBindings.missing"
                                              : "claim.hardBindings.missing");
        // Two references to one label do not report the action twice.
        EXPECT_EQ(join(r.actions), "c2pa.created");
    }
}

// A signed JPEG whose hard binding is a box hash: `boxes` gets the hashes of SOI, DQT, SOS
// (with its scan) and EOI, and returns the box map.
std::string jpeg_box_bound(const std::function<json(const std::map<std::string, std::string>&)>& boxes,
                           const Signer& by = signer()) {
    // Each hash covers one box as it stands in the file, marker included. SOS takes 304 bytes, its
    // 4-byte header and the 300 of scan, and "DQT+SOS" covers the two together, 311 bytes, for an
    // entry that names both.
    const std::map<std::string, std::string> hashes = {
        {"SOI", sha256("\xFF\xD8")},
        {"DQT", sha256(kImage.substr(0, 7))},
        {"SOS", sha256(kImage.substr(7, kImage.size() - 9))},
        {"EOI", sha256(kImage.substr(kImage.size() - 2))},
        {"DQT+SOS", sha256(kImage.substr(0, kImage.size() - 2))},
    };
    // One build is enough here, unlike in jpeg_bound: the box map refers to boxes by name and
    // holds no offsets, so it does not depend on the length of the store.
    return jpeg_with(store_of({manifest(
        "urn:c2pa:boxes", {{"c2pa.actions.v2", {{"actions", json::array({{{"action", "c2pa.created"}, {"digitalSourceType", kCaptured}}})}}},
                           {"c2pa.hash.boxes", boxes(hashes)}},
        {}, by)}));
}

TEST(C2paValidate, BoxHashNamesEveryBoxInOrderAndHashesAllButTheStore) {
    using Hashes = std::map<std::string, std::string>;
    const auto entry = [](const std::vector<std::string>& names, const std::string& hash) {
        return json{{"names", names}, {"hash", bin(hash)}};
    };
    // The full map in file order, with the store second because it follows the start marker. Its
    // entry has an empty hash, since a manifest cannot contain a hash of itself. The cases below
    // alter entries by position: 2 is DQT, 3 is SOS and 4 is EOI.
    const auto all = [&](const Hashes& h) {
        return json::array({entry({"SOI"}, h.at("SOI")), entry({"C2PA"}, ""), entry({"DQT"}, h.at("DQT")),
                            entry({"SOS"}, h.at("SOS")), entry({"EOI"}, h.at("EOI"))});
    };
    // `map` builds the assertion's content from the right hashes, and `pixel_changed` alters the
    // image after signing. An empty `codes` means that the file must pass without any.
    struct Case {
        const char* what;
        std::function<json(const Hashes&)> map;
        bool pixel_changed;
        const char* codes;
    };
    const Case cases[] = {
        {"every box", [&](const Hashes& h) { return json{{"alg", "sha256"}, {"boxes", all(h)}}; }, false, ""},
        {"the claim's hash algorithm when the map names none",
         [&](const Hashes& h) { return json{{"boxes", all(h)}}; }, false, ""},
        {"two boxes under one hash",
         [&](const Hashes& h) {
             return json{{"boxes", json::array({entry({"SOI"}, h.at("SOI")), entry({"C2PA"}, ""),
                                                entry({"DQT", "SOS"}, h.at("DQT+SOS")),
                                                entry({"EOI"}, h.at("EOI"))})}};
         },
         false, ""},
        {"an image byte changed", [&](const Hashes& h) { return json{{"boxes", all(h)}}; }, true,
         "assertion.boxesHash.mismatch"},
        {"an excluded box may change",
         [&](const Hashes& h) {
             json b = all(h);
             // The changed byte is inside the SOS box, so marking that entry as excluded lets the
             // same change through that fails in the case before.
             b[3]["excluded"] = true;
             return json{{"boxes", b}};
         },
         true, ""},
        {"a box left unnamed",
         [&](const Hashes& h) {
             json b = all(h);
             // Leaves the end marker in the file without an entry. The remaining hashes are all
             // right, so what is reported is the box that no entry names.
             b.erase(4);
             return json{{"boxes", b}};
         },
         false, "assertion.boxesHash.unknownBox"},
        {"boxes out of order",
         [&](const Hashes& h) {
             json b = all(h);
             // Both entries keep their own right hashes; only their places in the map no longer
             // follow the file.
             std::swap(b[2], b[3]);
             return json{{"boxes", b}};
         },
         false, "assertion.boxesHash.mismatch"},
        {"an entry without names",
         [&](const Hashes& h) {
             json b = all(h);
             b[2].erase("names");
             return json{{"boxes", b}};
         },
         false, "assertion.boxesHash.malformed"},
        {"no boxes", [&](const Hashes&) { return json{{"alg", "sha256"}}; }, false, "assertion.boxesHash.malformed"},
        {"an algorithm not allowed", [&](const Hashes& h) { return json{{"alg", "md5"}, {"boxes", all(h)}}; },
         false, "algorithm.unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = jpeg_box_bound(c.map);
        // Fifty bytes from the end is still well inside the 300 scan bytes, so the change falls in
        // the SOS box and leaves the markers alone.
        if (c.pixel_changed) file[file.size() - 50] ^= 1;
        const auto r = validate_bytes(file, signer().anchors());
        EXPECT_EQ(join(r.codes), c.codes) << r.problem;
    }
}

TEST(C2paValidate, OneHardBindingOnly) {
    // Both kinds of binding are left empty. The test is about their number, so it looks for one
    // code among the rest and does not compare the full list.
    const std::string file = jpeg_with(store_of({manifest(
        "urn:c2pa:two", {{"c2pa.hash.boxes", {{"boxes", json::array()}}},
                         {"c2pa.hash.data", {{"exclusions", json::array()}, {"hash", bin("")}, {"pad", bin("")}}}})}));
    const auto r = validate_bytes(file, signer().anchors());
    EXPECT_EQ(r.state, c2pa::State::invalid);
    EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), "assertion.multipleHardBindings"), r.codes.end());
    // None at all.
    const auto none = validate_bytes(
        jpeg_with(store_of({manifest("urn:c2pa:none", {{"c2pa.actions.v2", {{"actions", json::array()}}}})})),
        signer().anchors());
    EXPECT_EQ(join(none.codes), "claim.hardBindings.missing");
}

TEST(C2paValidate, TheCertificateIsCheckedAtTheTimeStampedSigningTime) {
    // Two separate time-stamp authorities. Only the root of the first is added to the anchors
    // below, which makes the second the unlisted one.
    const Tsa tsa;
    const Tsa other_tsa(make_key("P-384"));
    // The signer's certificate ran out at the start of 2024, before "now".
    constexpr std::time_t expiry = 1704067200;
    // The store's entry has no hash at all here, where the box hash test gives it an empty one;
    // both forms are accepted.
    const auto boxes = [](const std::map<std::string, std::string>& h) {
        return json{{"boxes", json::array({{{"names", {"SOI"}}, {"hash", bin(h.at("SOI"))}},
                                           {{"names", {"C2PA"}}},
                                           {{"names", {"DQT", "SOS"}}, {"hash", bin(h.at("DQT+SOS"))}},
                                           {{"names", {"EOI"}}, {"hash", bin(h.at("EOI"))}}})}};
    };
    // `by` is the authority that stamps, null for no time-stamp. `signed_at` and `info` are
    // expected even where the state is invalid: a stamp can be sound and trusted and still show
    // that the certificate had run out.
    struct Case {
        const char* what;
        const Tsa* by;
        std::time_t stamped_at;
        c2pa::State state;
        const char* codes;
        const char* signed_at;
        const char* info;
    };
    // The rows turn on the order of the dates: expiry is 2024-01-01, the good stamps are of
    // 2023-06-01 and the late one of 2025-01-01. Without a stamp the date used is kNow, in 2026.
    // The third row shows that an unlisted authority changes only the informational code; its time
    // is still the one the certificate is checked at.
    const Case cases[] = {
        {"no time-stamp: checked now", nullptr, 0, c2pa::State::invalid, "signingCredential.expired", "", ""},
        {"stamped while valid by a listed authority", &tsa, 1685577600, c2pa::State::trusted, "",
         "2023-06-01T00:00:00Z", "timeStamp.trusted"},
        {"stamped while valid by an unlisted authority", &other_tsa, 1685577600, c2pa::State::trusted, "",
         "2023-06-01T00:00:00Z", "timeStamp.untrusted"},
        {"stamped after it ran out", &tsa, 1735689600, c2pa::State::invalid, "signingCredential.expired",
         "2025-01-01T00:00:00Z", "timeStamp.trusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A signer of its own for each case, with a certificate that has run out by kNow. The
        // shared signer() is const and in force, so it cannot serve here.
        Signer by(expiry);
        by.tsa = c.by;
        by.stamped_at = c.stamped_at;
        // Anchors are taken from this same signer, since its root is made anew each time. The
        // authority's root goes in as a time-stamp anchor, apart from the signer anchors.
        c2pa::TrustSettings trust = by.anchors();
        trust.add_tsa_anchors_pem(pem(tsa.root));
        const auto r = validate_bytes(jpeg_box_bound(boxes, by), trust);
        EXPECT_EQ(r.state, c.state) << r.problem;
        EXPECT_EQ(join(r.codes), c.codes);
        EXPECT_EQ(r.signed_at, c.signed_at);
        EXPECT_EQ(join(r.info_codes), c.info);
    }
}

// A chain of manifests, each one's parent ingredient the one before it; the last is active.
// `altered_at` is changed after its child hashed it (one action renamed, same length).
std::string chain_store(std::size_t length, std::size_t broken_at = SIZE_MAX, bool cycle = false,
                        std::size_t altered_at = SIZE_MAX) {
    std::vector<std::string> manifests;
    // Built from the oldest on, because each child hashes its parent's finished bytes. With a
    // length of 4, m3 is the active manifest and m2 its parent.
    for (std::size_t i = 0; i < length; ++i) {
        const std::string label = "urn:c2pa:m" + std::to_string(i);
        std::vector<Assertion> assertions = {{"c2pa.actions.v2", {{"actions", json::array({{{"action", "c2pa.created"}, {"digitalSourceType", kCaptured}}})}}}};
        if (i > 0 || cycle) {
            // Only a cycle gives the first manifest a parent, and it is then the last one: for a
            // length of 4, m0 names m3.
            const std::size_t parent = i > 0 ? i - 1 : length - 1;
            // In a cycle the first manifest names a parent that is not built yet, so there are no
            // contents to hash. A right hash could not be had in any order, as each manifest would
            // have to contain a hash that depends on itself.
            const std::string parent_contents = i > 0 ? manifests[parent].substr(8) : std::string();
            assertions.push_back({"c2pa.ingredient.v3",
                                  {{"dc:title", "m" + std::to_string(parent)},
                                   {"relationship", "parentOf"},
                                   {"validationResults", {{"activeManifest", {{"success", json::array()},
                                                                               {"failure", json::array()}}}}},
                                   {"activeManifest",
                                    {{"url", "self#jumbf=/c2pa/urn:c2pa:m" + std::to_string(parent)},
                                     {"hash", bin(sha256(parent_contents))}}}}});
        }
        std::function<std::string(const std::string&)> uri_hash;
        // Spoils every assertion hash in this manifest's claim before it is signed. Its signature
        // holds, and so does the child's hash of it, since the child is built afterwards; the
        // failure stays within this manifest, unlike with `altered_at`.
        if (i == broken_at) uri_hash = [](const std::string&) { return std::string(32, '\1'); };
        manifests.push_back(manifest(label, assertions, uri_hash));
    }
    // The default SIZE_MAX is never below the length, so it means that nothing is altered.
    if (altered_at < length) {
        std::string& m = manifests[altered_at];
        // Both names are 12 characters long, so no box length changes and the store still parses.
        // Two hashes no longer match: the manifest's own hash of its actions, and the hash its
        // child took of the whole manifest.
        m.replace(m.find("c2pa.created"), 12, "c2pa.removed");
    }
    return jpeg_with(store_of(manifests));
}

TEST(C2paValidate, IngredientChainsAreFollowedWithinTheirBounds) {
    const auto trust = signer().anchors();
    // A failure three ingredients down is reported for the active manifest.
    auto r = validate_bytes(chain_store(6, 2), trust);
    // Only the direct parent is listed, although the chain goes further down.
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.ingredients[0].title, "m4");
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::invalid);
    // The code belongs to m2, while the active manifest is m5. It is looked up and not compared as
    // a full list, so the test does not depend on what else is reported.
    EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), "assertion.hashedURI.mismatch"), r.codes.end());

    r = validate_bytes(chain_store(6), trust);
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::trusted);

    // The first manifest names the last as its parent: a cycle, not followed round.
    r = validate_bytes(chain_store(4, SIZE_MAX, true), trust);
    ASSERT_EQ(r.ingredients.size(), 1u);
    // The active m3 lists its parent m2 as usual. The test also has to end, which it could not do
    // if the cycle were followed without a limit.
    EXPECT_EQ(r.ingredients[0].title, "m2");

    // Far longer than any bound: it ends, the active manifest still read.
    r = validate_bytes(chain_store(300), trust);
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.actions, std::vector<std::string>{"c2pa.created"});
}

// An ingredient's manifest changed after it was taken in: the history was rewritten, so the
// active manifest fails however sound its own signature is, and the altered manifest keeps
// its own failure in its ingredient entry.
TEST(C2paValidate, AnAlteredIngredientManifestFailsTheActiveOne) {
    const auto trust = signer().anchors();
    // Looks for one code wherever it stands, for the built chains; the fixtures further down are
    // compared as full lists, order included.
    const auto has = [](const std::vector<std::string>& codes, const char* code) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    // The parent (m2) altered: the active manifest's binding to it fails.
    auto r = validate_bytes(chain_store(4, SIZE_MAX, false, 2), trust);
    EXPECT_EQ(r.state, c2pa::State::invalid);
    // Apart from the state: a change in the parent also counts against the integrity of the whole
    // report.
    EXPECT_FALSE(r.integrity_intact());
    EXPECT_TRUE(has(r.codes, "ingredient.manifest.mismatch"));
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::invalid);
    EXPECT_TRUE(has(r.ingredients[0].codes, "assertion.hashedURI.mismatch"));
    // Altered further down (m1): the parent's binding fails, and so the active manifest.
    r = validate_bytes(chain_store(4, SIZE_MAX, false, 1), trust);
    EXPECT_EQ(r.state, c2pa::State::invalid);
    EXPECT_TRUE(has(r.codes, "ingredient.manifest.mismatch"));
    ASSERT_EQ(r.ingredients.size(), 1u);
    EXPECT_EQ(r.ingredients[0].state, c2pa::State::invalid);
    // Here m2 itself is unchanged. Its entry fails because m2 holds the hash of m1, so the code
    // comes from one level lower than in the case above.
    EXPECT_TRUE(has(r.ingredients[0].codes, "ingredient.manifest.mismatch"));

    const auto roots = test_roots();
    // `codes` is the active manifest's view and `ingredient_codes` the parent's own. In the
    // failing rows the first list is the broken binding followed by the parent's codes.
    const struct {
        const char* file;
        c2pa::State state;
        const char* codes;             // of the whole report
        const char* ingredient_codes;  // of the parent's entry
    } cases[] = {
        {"made/capture-reedited-es256.png", c2pa::State::trusted, "", ""},
        // the parent's signature changed: its own claim signature fails
        {"differential/capture-reedited-es256__signature0__s1.png", c2pa::State::invalid,
         "ingredient.manifest.mismatch claimSignature.mismatch", "claimSignature.mismatch"},
        // a hash in the parent's claim changed
        {"differential/capture-reedited-ed25519__uri0-0__s1.jpg", c2pa::State::invalid,
         "ingredient.manifest.mismatch claimSignature.mismatch assertion.hashedURI.mismatch",
         "claimSignature.mismatch assertion.hashedURI.mismatch"},
        // the parent's data hash assertion changed
        {"differential/capture-reedited-es256__assertion0-1__s1.png", c2pa::State::invalid,
         "ingredient.manifest.mismatch assertion.hashedURI.mismatch", "assertion.hashedURI.mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        r = validate_file(kData / c.file, roots);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(join(r.codes), c.codes);
        ASSERT_EQ(r.ingredients.size(), 1u);
        EXPECT_EQ(join(r.ingredients[0].codes), c.ingredient_codes);
    }
}

// Older signers bound an ingredient by the hash of its claim; an update manifest names its
// parent's claim and hashes the whole parent manifest. Both bind as signed.
TEST(C2paValidate, OlderIngredientHashingStillBinds) {
    const auto roots = test_roots();
    // Only a mismatch or an invalid state would fail these files. Trusted is not demanded, so a
    // valid result is accepted as well.
    for (const char* file : {"public/adobe-20220124-CACA.jpg", "sdk/legacy_ingredient_hash.jpg", "sdk/update_manifest.jpg"}) {
        SCOPED_TRACE(file);
        const auto r = validate_file(kData / file, roots);
        EXPECT_EQ(std::find(r.codes.begin(), r.codes.end(), "ingredient.manifest.mismatch"), r.codes.end());
        EXPECT_NE(r.state, c2pa::State::invalid) << join(r.codes);
    }
}

// A store whose claims or known assertions do not decode exactly cannot be validated, in
// the active manifest or an ingredient's: it reads as unreadable, never as sound. Each copy
// has one byte changed.
TEST(C2paValidate, ClaimsAndAssertionsThatDoNotDecodeExactlyAreRefused) {
    const auto roots = test_roots();
    // The exact problem text is compared, so each row shows that its file is refused for the
    // reason meant and not for some other damage. A change of wording in the reader has to be made
    // here too.
    const struct {
        const char* file;
        const char* problem;
    } cases[] = {
        {"capture-edited-ed25519__claim0__s1.webp", "a claim holds text that is not UTF-8"},
        {"generated-ps256__claim0__s1.png", "a claim has bytes after its CBOR"},
        {"capture-reedited-ed25519__claim1__s1.jpg", "a claim does not name its claim generator"},
        {"capture-reedited-es256__claim1__s2.webp", "a claim names no signature"},
        {"generated-v1-es256__claim0__s1.jpg", "a first-version claim has a field it cannot have"},
        // the ingredient's claim, not the active one
        {"capture-reedited-es256__claim0__s1.webp", "a claim is of no version this reader knows"},
        {"capture-reedited-es256__assertion1-0__s2.jpg", "the assertion c2pa.ingredient.v3 holds text that is not UTF-8"},
        {"capture-reedited-es256__assertion0-1__s1.webp",
         "a box of the manifest store has a content type this reader does not know"},
        {"capture-reedited-es256__assertion1-1__s2.jpg", "a box of the manifest store is not the CBOR box it says it is"},
        {"capture-reedited-ed25519__assertion0-1__s1.jpg", "the manifest store holds a statement its claim does not name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each file is read with the test roots and with no anchors, for which the null pointer
        // stands. The result must be the same, since a store that does not decode is refused
        // whatever is trusted. The cast gives both list elements one type, without which the
        // loop's list could not be deduced.
        for (const auto* trust : {&roots, static_cast<const c2pa::TrustSettings*>(nullptr)}) {
            const auto r = validate_file(kData / "differential" / c.file, trust ? *trust : c2pa::TrustSettings{});
            EXPECT_EQ(r.state, c2pa::State::unreadable);
            EXPECT_EQ(r.problem, c.problem);
        }
    }
    // Their sources read as signed.
    for (const char* file : {"capture-edited-ed25519.webp", "generated-ps256.png", "capture-reedited-es256.webp",
                             "generated-v1-es256.jpg"})
        EXPECT_NE(validate_file(kData / "made" / file, roots).state, c2pa::State::unreadable) << file;
}

}  // namespace

