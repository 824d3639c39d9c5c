// The claim signature algorithms, the signing profile and validity of the signer's
// certificate, time-stamps and their authority, and where a COSE_Sign1 keeps its chain and
// time-stamps. Keys, certificates and a time-stamping authority are made here with OpenSSL.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c2pa.h"
#include "internal.h"
#include "test_pki.h"

namespace {

using namespace quellix::c2pa::test;
namespace c2pa = quellix::c2pa;
namespace detail = quellix::c2pa::detail;
using detail::SignatureCheck;

// ---- claim signature algorithms

struct AlgCase {
    // COSE algorithm number, as it stands in the protected header.
    std::int64_t alg;
    const char* key;
};

// One signature per algorithm is checked as made, against a longer message, and with its last byte
// changed. The key and certificate fit throughout, so both altered checks must report mismatch and
// not one of the bad_key or bad_certificate results.
TEST(C2paSignature, EveryAllowedAlgorithmVerifiesAndRefusesAChangedByte) {
    const std::string tbs = "the Sig_structure of a claim";
    // The RSA key serves three times because PS256, PS384 and PS512 differ in their hash, not in
    // the kind of key; each ECDSA algorithm is paired with its own curve.
    for (const AlgCase c : {AlgCase{-7, "P-256"}, AlgCase{-35, "P-384"}, AlgCase{-36, "P-521"},
                            AlgCase{-37, "RSA-2048"}, AlgCase{-38, "RSA-2048"},
                            AlgCase{-39, "RSA-2048"}, AlgCase{-8, "Ed25519"}}) {
        SCOPED_TRACE(std::string(detail::cose_alg_name(c.alg)));
        const Key key = key_for(c.key);
        const std::string cert = der(self_signed(key));
        std::string sig = cose_sign(c.alg, key, tbs, RSA_PSS_SALTLEN_DIGEST);
        EXPECT_EQ(detail::verify_cose_signature(c.alg, cert, tbs, sig), SignatureCheck::ok);
        EXPECT_EQ(detail::verify_cose_signature(c.alg, cert, tbs + "x", sig), SignatureCheck::mismatch);
        // XOR with 1 changes the byte whatever its value and keeps the length, so the refusal
        // comes from the signature's content and not its size.
        sig.back() = static_cast<char>(sig.back() ^ 1);
        EXPECT_EQ(detail::verify_cose_signature(c.alg, cert, tbs, sig), SignatureCheck::mismatch);
    }
}

TEST(C2paSignature, RefusesKeysThatDoNotFitTheAlgorithmAndUnknownAlgorithms) {
    const std::string tbs = "claim";
    const std::string ec = der(self_signed(key_for("P-256")));
    const std::string rsa = der(self_signed(key_for("RSA-2048")));
    const std::string ed = der(self_signed(key_for("Ed25519")));
    const std::string rsa_small = der(self_signed(key_for("RSA-1024")));
    // 64 bytes is the right length for ES256 (two 32-byte integers) and for Ed25519, so with -7
    // and -8 below it is the key that is refused, not the length.
    const std::string any_sig(64, '\1');
    EXPECT_EQ(detail::verify_cose_signature(-7, rsa, tbs, any_sig), SignatureCheck::bad_key);
    EXPECT_EQ(detail::verify_cose_signature(-8, ec, tbs, any_sig), SignatureCheck::bad_key);
    EXPECT_EQ(detail::verify_cose_signature(-37, ed, tbs, any_sig), SignatureCheck::bad_key);
    // RSA keys under 2048 bits are not allowed for claims.
    EXPECT_EQ(detail::verify_cose_signature(-37, rsa_small, tbs,
                                            cose_sign(-37, key_for("RSA-1024"), tbs, RSA_PSS_SALTLEN_DIGEST)),
              SignatureCheck::bad_key);
    // RS256 (-257) and unassigned numbers are not among the claim algorithms.
    EXPECT_EQ(detail::verify_cose_signature(-257, rsa, tbs, any_sig), SignatureCheck::bad_key);
    // An empty name is how an algorithm outside the allowed set shows itself.
    EXPECT_TRUE(detail::cose_alg_name(-257).empty());
    // Bytes that do not parse as a certificate have a result of their own, apart from a readable
    // certificate whose key does not fit.
    EXPECT_EQ(detail::verify_cose_signature(-7, "not a certificate", tbs, any_sig),
              SignatureCheck::bad_certificate);
    // An ECDSA signature of the wrong size for the curve.
    EXPECT_EQ(detail::verify_cose_signature(-7, ec, tbs, std::string(63, '\1')), SignatureCheck::mismatch);
}

// Both signatures use the same key, message and hash and differ only in salt length. PS384 hashes
// with SHA-384, so 48 bytes is accepted. The one with 20 is a well-formed PSS signature too, and a
// verifier that detects the salt length by itself would let it pass.
TEST(C2paSignature, PssSaltIsTheHashLength) {
    const Key key = key_for("RSA-2048");
    const std::string cert = der(self_signed(key));
    const std::string tbs = "claim";
    EXPECT_EQ(detail::verify_cose_signature(-38, cert, tbs, cose_sign(-38, key, tbs, 48)), SignatureCheck::ok);
    EXPECT_EQ(detail::verify_cose_signature(-38, cert, tbs, cose_sign(-38, key, tbs, 20)),
              SignatureCheck::mismatch);
}

// ---- the signing credential

struct Pki {
    // Signs the root itself and each leaf that chain() makes.
    Key root_key;
    Cert root;
    // The root is self-signed: no issuer is given, and root_key is both the subject's key and the
    // signing key. Passing another key gives a second root under the same name.
    explicit Pki(Key key = key_for("P-384")) : root_key(std::move(key)) {
        CertProfile profile;
        profile.cn = "Test Root";
        profile.ca = true;
        root = make_cert(profile, root_key, nullptr, root_key);
    }
    // Returns DER with the leaf first and its issuer after it, the order in which check_credential
    // is given chains here. The leaf key is P-256 whatever key the root has, so tests vary the
    // profile alone.
    std::vector<std::string> chain(const CertProfile& leaf) const {
        return {der(make_cert(leaf, key_for("P-256"), root, root_key)), der(root)};
    }
    // Trust settings with this root as the sole signer anchor; a default TrustSettings stands for
    // no anchors at all.
    c2pa::TrustSettings anchors() const {
        c2pa::TrustSettings t;
        t.add_signer_anchors_pem(pem(root));
        return t;
    }
};

// Joins the codes with single spaces in the order reported. An empty result means no code was
// raised, and comparing the whole string also catches an extra code: {"a", "b"} gives "a b", which
// is not equal to "a".
std::string codes_of(const detail::Credential& c) {
    std::string out;
    for (const auto& code : c.codes) out += (out.empty() ? "" : " ") + code;
    return out;
}

// Each leaf chains to an anchored root and is checked at the same time, so a code can only come
// from the usage extensions or the CA flag under test.
TEST(C2paCredential, SigningProfileKeyUsageAndExtendedKeyUsage) {
    const Pki pki;
    const auto trust = pki.anchors();
    constexpr std::time_t at = 1704067200;  // 2024-01-01
    struct Case {
        const char* what;
        // Extension values in OpenSSL's configuration syntax, where "critical," marks the
        // extension critical.
        std::string key_usage, ext_key_usage;
        bool ca;
        // Expected output of codes_of; empty means the profile is accepted.
        const char* codes;
    };
    // Three purposes are accepted by themselves. The anyExtendedKeyUsage row shows that an
    // accepted purpose does not make up for one that is refused, since emailProtection alone
    // passes in the first row.
    const Case cases[] = {
        {"email protection", "critical,digitalSignature", "emailProtection", false, ""},
        {"C2PA claim signing", "critical,digitalSignature", "1.3.6.1.4.1.62558.2.1", false, ""},
        {"document signing", "critical,digitalSignature", "1.3.6.1.5.5.7.3.36", false, ""},
        {"server authentication only", "critical,digitalSignature", "serverAuth", false,
         "signingCredential.invalid"},
        {"no extended key usage", "critical,digitalSignature", "", false, "signingCredential.invalid"},
        {"any extended key usage beside email", "critical,digitalSignature",
         "emailProtection,anyExtendedKeyUsage", false, "signingCredential.invalid"},
        {"no digital signature usage", "critical,keyEncipherment", "emailProtection", false,
         "signingCredential.invalid"},
        {"no key usage", "", "emailProtection", false, "signingCredential.invalid"},
        {"a CA certificate", "", "", true, "signingCredential.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CertProfile profile;
        profile.key_usage = c.key_usage;
        profile.ext_key_usage = c.ext_key_usage;
        profile.ca = c.ca;
        EXPECT_EQ(codes_of(detail::check_credential(pki.chain(profile), at, trust)), c.codes);
    }
}

// One chain is judged against its own root, against no anchors and against a different root, so
// only the trust settings change between the first three results.
TEST(C2paCredential, TrustNeedsTheAnchorAndTheSignerIsItsOrganisationElseCommonName) {
    const Pki pki;
    constexpr std::time_t at = 1704067200;
    CertProfile profile;
    profile.org = "Example Newsroom";
    const auto chain = pki.chain(profile);
    const auto trusted = detail::check_credential(chain, at, pki.anchors());
    EXPECT_TRUE(trusted.trusted);
    EXPECT_EQ(codes_of(trusted), "");
    EXPECT_EQ(trusted.signer, "Example Newsroom");

    // A sound certificate without an anchor is untrusted, not invalid; the two codes must stay
    // distinct.
    const auto untrusted = detail::check_credential(chain, at, c2pa::TrustSettings{});
    EXPECT_FALSE(untrusted.trusted);
    EXPECT_EQ(codes_of(untrusted), "signingCredential.untrusted");

    // Another root of the same name, with another key, is no anchor for it.
    const Pki other(make_key("P-384"));
    EXPECT_EQ(codes_of(detail::check_credential(chain, at, other.anchors())), "signingCredential.untrusted");

    // An empty chain and unreadable bytes both end in a code, even with anchors set, rather than
    // an exception.
    EXPECT_EQ(codes_of(detail::check_credential({}, at, pki.anchors())), "signingCredential.invalid");
    EXPECT_EQ(codes_of(detail::check_credential({"junk"}, at, pki.anchors())), "signingCredential.invalid");

    // The organisation is left at its default here, so the signer falls back to the common name.
    CertProfile plain;
    plain.cn = "Only A Common Name";
    EXPECT_EQ(detail::check_credential(pki.chain(plain), at, pki.anchors()).signer, "Only A Common Name");
}

// The time passed in decides, not the clock. With a certificate valid through 2020, May 2020
// passes, December 2021 is expired, and July 2017 is invalid: a certificate not yet valid gets a
// different code from one that has run out.
TEST(C2paCredential, ValidAtTheSigningTime) {
    const Pki pki;
    const auto trust = pki.anchors();
    CertProfile profile;
    profile.not_before = 1577836800;  // 2020-01-01
    profile.not_after = 1609459200;   // 2021-01-01
    const auto chain = pki.chain(profile);
    EXPECT_EQ(codes_of(detail::check_credential(chain, 1590000000, trust)), "");
    EXPECT_EQ(codes_of(detail::check_credential(chain, 1640000000, trust)), "signingCredential.expired");
    EXPECT_EQ(codes_of(detail::check_credential(chain, 1500000000, trust)), "signingCredential.invalid");
}

// ---- time-stamps

TEST(C2paTimeStamp, ImprintSignatureAndTheAuthorityList) {
    const Tsa tsa;
    const std::string message = "CounterSignature structure";
    constexpr std::time_t when = 1700000000;  // 2023-11-14
    const c2pa::TrustSettings listed = tsa.anchors();
    const c2pa::TrustSettings unlisted;
    // Both forms go through the same checks, so a fault in unwrapping one of them shows up under
    // its own trace.
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "sigTst (a whole response)" : "sigTst2 (a token)");
        // The last argument asks for a bare token, the opposite of v1, so the bytes made here
        // match the form that check_time_stamp is told to expect.
        const std::string token = tsa.stamp(message, when, !v1);
        auto ts = detail::check_time_stamp(token, v1, message, listed);
        EXPECT_TRUE(ts.verified);
        EXPECT_TRUE(ts.trusted);
        EXPECT_EQ(ts.time, when);
        // Being off the list clears trusted only; verified still says that the imprint and
        // signature hold.
        ts = detail::check_time_stamp(token, v1, message, unlisted);
        EXPECT_TRUE(ts.verified);
        EXPECT_FALSE(ts.trusted);
        // The token carries a hash of the message, so one added character breaks the imprint while
        // the token itself is intact.
        EXPECT_FALSE(detail::check_time_stamp(token, v1, message + ".", listed).verified);
        std::string broken = token;
        // Flips a single bit and keeps the size, unlike the halved token below, whose outer DER
        // length runs past the bytes that are left.
        broken[broken.size() - 5] = static_cast<char>(broken[broken.size() - 5] ^ 0x20);
        EXPECT_FALSE(detail::check_time_stamp(broken, v1, message, listed).verified);
        EXPECT_FALSE(detail::check_time_stamp(token.substr(0, token.size() / 2), v1, message, listed).verified);
    }
    EXPECT_FALSE(detail::check_time_stamp("", false, message, listed).verified);
}

TEST(C2paTimeStamp, TheAuthorityMustBeValidWhenItAttests) {
    const Tsa tsa;
    const std::string message = "m";
    // The TSA certificate runs 2020 to 2030; a time before that is outside it.
    const auto ts = detail::check_time_stamp(tsa.stamp(message, 1500000000, true), false, message, tsa.anchors());
    // The imprint and signature are sound and the authority is listed, so trusted can only fail on
    // the certificate's validity at the attested time, July 2017.
    EXPECT_TRUE(ts.verified);
    EXPECT_FALSE(ts.trusted);
}

// ---- COSE_Sign1 headers

std::string bstr(const std::string& s) { return detail::cbor_head(2, s.size()) + s; }
// Major type 3 is text, and the length counts bytes: "val" becomes 0x63 and three characters.
std::string tstr(const std::string& s) { return detail::cbor_head(3, s.size()) + s; }
// Writes the head alone. n counts pairs, so the caller must append exactly n keys, each followed
// by its value; map_of(1) is 0xA1.
std::string map_of(std::size_t n) { return detail::cbor_head(5, n); }
// Also a head alone, with n counting items: array_of(2) is 0x82 and needs two items after it.
std::string array_of(std::size_t n) { return detail::cbor_head(4, n); }
// 0x26 is major type 1 with argument 6, which CBOR reads as -1 - 6 = -7.
const std::string kAlgEs256 = std::string("\x01\x26", 2);  // 1: -7
// 0x18 announces a one-byte unsigned integer and 0x21 is 33. The result is a key with its value,
// so it counts as one entry in map_of.
std::string x5chain_int(const std::string& value) { return std::string("\x18\x21", 2) + value; }  // 33
// The value of a sigTst or sigTst2 header: {"tstTokens": [{"val": token}]}, with the token as a
// byte string.
std::string tokens(const std::string& token) {
    return map_of(1) + tstr("tstTokens") + array_of(1) + map_of(1) + tstr("val") + bstr(token);
}

// Builds the four parts in order. 0xD2 is tag 18, COSE_Sign1, and may be left out. The protected
// map is wrapped in a byte string while the unprotected one stands as a plain map, and 0xF6 is
// null, for a payload kept elsewhere. The signature is filler, since these tests only parse.
std::string sign1(const std::string& protected_map, const std::string& unprotected_map, bool tag = true) {
    return (tag ? std::string("\xD2", 1) : std::string()) + array_of(4) + bstr(protected_map) +
           unprotected_map + std::string("\xF6", 1) + bstr(std::string(64, '\7'));
}

TEST(C2paCose, ChainFromEitherHeaderUnderEitherLabel) {
    const std::string a = "certificate A", b = "certificate B";
    // The leaf-first array form; a chain of one may also be a plain byte string, which the cases
    // cover as well.
    const std::string two = array_of(2) + bstr(a) + bstr(b);
    struct Case {
        const char* what;
        std::string protected_map, unprotected_map;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"protected, label 33, array", map_of(2) + kAlgEs256 + x5chain_int(two), map_of(0), {a, b}},
        {"protected, label 33, one bstr", map_of(2) + kAlgEs256 + x5chain_int(bstr(a)), map_of(0), {a}},
        {"protected, text label", map_of(2) + kAlgEs256 + tstr("x5chain") + two, map_of(0), {a, b}},
        {"unprotected, label 33", map_of(1) + kAlgEs256, map_of(1) + x5chain_int(two), {a, b}},
        {"unprotected, text label", map_of(1) + kAlgEs256, map_of(1) + tstr("x5chain") + bstr(b), {b}},
        {"protected wins over unprotected", map_of(2) + kAlgEs256 + x5chain_int(bstr(a)),
         map_of(1) + x5chain_int(bstr(b)), {a}},
        {"none", map_of(1) + kAlgEs256, map_of(0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tag is optional, so each case must parse alike with and without it.
        for (const bool tag : {true, false}) {
            std::string problem;
            const auto cose = detail::parse_cose_sign1(sign1(c.protected_map, c.unprotected_map, tag), &problem);
            // Stops here on failure, because the lines below dereference the result.
            ASSERT_TRUE(cose) << problem;
            EXPECT_EQ(cose->alg, -7);
            EXPECT_EQ(cose->chain, c.chain);
        }
    }
}

TEST(C2paCose, TimeStampTokensOfBothVersions) {
    // The map count is 2 for the algorithm and the chain; a count that disagrees with the entries
    // would shift everything read after it.
    const std::string prot = map_of(2) + kAlgEs256 + x5chain_int(bstr("c"));
    // Passing a null problem pointer is allowed when the caller needs no reason.
    const auto cose = detail::parse_cose_sign1(
        sign1(prot, map_of(2) + tstr("sigTst") + tokens("v1 response") + tstr("sigTst2") + tokens("v2 token")),
        nullptr);
    ASSERT_TRUE(cose);
    EXPECT_EQ(cose->tst_v1, std::vector<std::string>{"v1 response"});
    EXPECT_EQ(cose->tst_v2, std::vector<std::string>{"v2 token"});
    EXPECT_EQ(cose->signature, std::string(64, '\7'));
    // The item keeps its CBOR head, 0x58 0x40 before the 64 bytes, so it is 66 bytes long, while
    // signature holds the content alone.
    EXPECT_EQ(cose->signature_item, bstr(std::string(64, '\7')));
    // These are the bytes inside the byte string, without its head and exactly as encoded, because
    // the signature covers that encoding.
    EXPECT_EQ(cose->protected_bytes, prot);
}

TEST(C2paCose, RefusesWhatIsNoSign1) {
    const std::string prot = map_of(1) + kAlgEs256;
    // The second entry is a tag with nothing after it. In the sixth, the protected byte string
    // holds the integer 1, and the last announces four parts but ends after three.
    const std::string cases[] = {
        "",
        std::string("\xD2", 1),
        array_of(3) + bstr(prot) + map_of(0) + bstr("s"),                      // three parts
        array_of(4) + tstr("p") + map_of(0) + std::string("\xF6", 1) + bstr("s"),  // protected not bstr
        array_of(4) + bstr(prot) + array_of(0) + std::string("\xF6", 1) + bstr("s"),  // unprotected not map
        array_of(4) + bstr("\x01") + map_of(0) + std::string("\xF6", 1) + bstr("s"),  // protected not a map
        array_of(4) + bstr(prot) + map_of(0) + std::string("\xF6", 1),          // cut short
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(detail::parse_cose_sign1(c, &problem));
        // A refusal must also give a reason, which the caller can report.
        EXPECT_FALSE(problem.empty());
    }
}

}  // namespace
