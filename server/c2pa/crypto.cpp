// Hashes, COSE signatures, signing credentials, time-stamps and trust anchors, all through
// OpenSSL 3. Nothing here hand-rolls a hash or a signature check.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal.h"

namespace quellix::c2pa {

// Keeps two separate lists of trust anchors, one for claim signers and one for time-stamping
// authorities, and judges certificates, signatures and time-stamps. The lists sit behind a shared
// pointer that is replaced, not altered, when anchors are added, so settings can be copied
// cheaply. check_credential and check_time_stamp both build a path to their list with chains_to,
// and report failures as codes or flags. verify_cose_signature answers a narrower question,
// whether a certificate's key made a signature, and says nothing about trust. Clearing OpenSSL's
// per-thread error queue after failed parses keeps old errors out of later calls.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::shared_ptr<X509>;

// Each list sits beside the OpenSSL store built from it: the vector gives the counts and the input
// for the next rebuild, the store is what path building reads. Copies of an Impl share its stores,
// so a store is replaced whole and not added to.
struct TrustSettings::Impl {
    std::vector<X509Ptr> signer;
    std::vector<X509Ptr> tsa;
    std::shared_ptr<X509_STORE> signer_store;
    std::shared_ptr<X509_STORE> tsa_store;

    // An empty list gives null instead of an empty store, and chains_to takes null to mean that
    // nothing is trusted.
    static std::shared_ptr<X509_STORE> build(const std::vector<X509Ptr>& certs) {
        if (certs.empty()) return nullptr;
        std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
        // The store takes its own reference to the certificate, so the store and the vector can be
        // released in either order.
        for (const auto& c : certs) X509_STORE_add_cert(store.get(), c.get());
        return store;
    }
};

namespace {

// Reads certificates until a read fails, which is also how the end of the text shows itself. PEM
// blocks of other kinds are passed over by the PEM reader. Callers treat an empty result as an
// error.
std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    // The BIO reads the caller's bytes in place, without a copy, so `pem` must stay alive until
    // this function returns.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(cert, X509Free{});
    ERR_clear_error();  // the end of the text reads as an error
    return out;
}

// Writes `out` only once the file has opened. An empty file counts as read; the PEM step that
// follows then refuses it.
bool read_file(const std::string& path, std::string& out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

// impl_ starts as an empty Impl, not as null, so the counts and stores can be read before any
// anchor is added.
TrustSettings::TrustSettings() : impl_(std::make_shared<Impl>()) {}
TrustSettings::~TrustSettings() = default;
// A copy shares the Impl of its source. The two part ways when either adds anchors, because adding
// puts a new Impl in place for that object alone.
TrustSettings::TrustSettings(const TrustSettings&) = default;
TrustSettings& TrustSettings::operator=(const TrustSettings&) = default;

// Adds to the anchors already there. On failure the settings stay as they were. A certificate
// given twice is kept twice in the list and counted twice.
bool TrustSettings::add_signer_anchors_pem(std::string_view pem, std::string* error) {
    auto certs = read_pem_certificates(pem);
    if (certs.empty()) {
        if (error) *error = "no PEM certificate found";
        return false;
    }
    auto next = std::make_shared<Impl>(*impl_);  // copies in use keep what they had
    next->signer.insert(next->signer.end(), certs.begin(), certs.end());
    // The copied Impl goes on sharing the time-stamping store, whose list has not changed; just
    // this store needs a rebuild.
    next->signer_store = Impl::build(next->signer);
    // Swapped in last, when list and store agree, so an exception in the steps above leaves the
    // old settings whole.
    impl_ = std::move(next);
    return true;
}

// The same steps for the other list. An anchor added here does not make a claim signer trusted,
// and a signer anchor does not vouch for a time-stamp.
bool TrustSettings::add_tsa_anchors_pem(std::string_view pem, std::string* error) {
    auto certs = read_pem_certificates(pem);
    if (certs.empty()) {
        if (error) *error = "no PEM certificate found";
        return false;
    }
    auto next = std::make_shared<Impl>(*impl_);
    next->tsa.insert(next->tsa.end(), certs.begin(), certs.end());
    next->tsa_store = Impl::build(next->tsa);
    impl_ = std::move(next);
    return true;
}

bool TrustSettings::add_signer_anchors_file(const std::string& path, std::string* error) {
    std::string text;
    if (!read_file(path, text, error)) return false;
    if (!add_signer_anchors_pem(text, error)) {
        // A read error already names the path; a PEM error does not, so it is added here, as in
        // "anchors.pem: no PEM certificate found".
        if (error) *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool TrustSettings::add_tsa_anchors_file(const std::string& path, std::string* error) {
    std::string text;
    if (!read_file(path, text, error)) return false;
    if (!add_tsa_anchors_pem(text, error)) {
        if (error) *error = path + ": " + *error;
        return false;
    }
    return true;
}

std::size_t TrustSettings::signer_anchor_count() const { return impl_->signer.size(); }
std::size_t TrustSettings::tsa_anchor_count() const { return impl_->tsa.size(); }

}  // namespace quellix::c2pa

namespace quellix::c2pa::detail {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    // Drops a reference on each certificate and then frees the stack, so it suits stacks that own
    // their members. The signer stack in check_time_stamp merely borrows its members and must not
    // be given to this.
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using UniqueX509 = std::unique_ptr<X509, X509Deleter>;

// Null means the bytes did not parse as a certificate. d2i_X509 moves the pointer it is handed,
// hence the local `p`.
UniqueX509 parse_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) ERR_clear_error();
    return UniqueX509(cert);
}

// The one table of accepted hash names, shared by digest_name and the digest functions so that
// they agree. The match is exact: "SHA256" gives null.
const EVP_MD* md_for(std::string_view alg) {
    if (alg == "sha256") return EVP_sha256();
    if (alg == "sha384") return EVP_sha384();
    if (alg == "sha512") return EVP_sha512();
    return nullptr;
}

std::string name_entry(X509_NAME* name, int nid) {
    // The search starts after the index given, so -1 makes it begin with the first entry. Later
    // entries of the same kind are ignored.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return "";
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return "";
    // Built with the length, not up to a terminator, because the text may hold zero bytes.
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

// The last argument, 1, asks for the dotted number even where OpenSSL knows a name; the signing
// profile compares dotted numbers.
std::string oid_text(const ASN1_OBJECT* obj) {
    std::array<char, 128> buf{};
    const int n = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), obj, 1);
    // `n` is the length of the whole text, which can exceed the buffer, so the string is taken up
    // to the terminator instead.
    return n > 0 ? std::string(buf.data()) : std::string();
}

// The signing profile: an end-entity certificate allowed to sign claims.
bool meets_signing_profile(X509* leaf) {
    if (X509_get_version(leaf) != 2) return false;  // v3
    // OpenSSL has several nonzero answers for different kinds of CA certificate, so the test is
    // against 0 and not for 1.
    if (X509_check_ca(leaf) != 0) return false;
    const std::uint32_t usage = X509_get_key_usage(leaf);
    // UINT32_MAX is the answer for a certificate without a key usage extension. It has all bits
    // set, so without the first test such a certificate would pass the mask.
    if (usage == UINT32_MAX || (usage & KU_DIGITAL_SIGNATURE) == 0) return false;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
    if (!eku) return false;
    bool allowed = false;
    bool any = false;
    // Looks at the whole list instead of stopping at the first match, because a later entry can
    // still refuse the certificate: email protection followed by 2.5.29.37.0 gives allowed and any
    // both true, so the result is false.
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        const std::string oid = oid_text(sk_ASN1_OBJECT_value(eku, i));
        if (oid == "1.3.6.1.5.5.7.3.4"             // email protection
            || oid == "1.3.6.1.4.1.62558.2.1"      // C2PA claim signing
            || oid == "1.3.6.1.5.5.7.3.36")        // document signing
            allowed = true;
        if (oid == "2.5.29.37.0") any = true;
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return allowed && !any;
}

// Whether `leaf` chains, through `intermediates`, to an anchor in `store`.
bool chains_to(X509* leaf, STACK_OF(X509) * intermediates, X509_STORE* store, std::time_t at,
               bool check_time) {
    // No anchors were configured for this purpose, so no path can end in one.
    if (!store) return false;
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, intermediates) != 1) return false;
    // This is the context's own parameter object; it must not be freed here.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // A trust list may hold intermediates: reaching any listed certificate is enough.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    // With `check_time` false the path's dates are not looked at. check_credential uses that and
    // compares the signer's dates itself, so that an expired certificate gets its own code and is
    // not reported as untrusted.
    if (check_time) X509_VERIFY_PARAM_set_time(param, at);
    else flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_VERIFY_PARAM_set_flags(param, flags);
    // Only 1 means a verified path; 0 and negative results both count as failure.
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

// Takes the intermediates as DER. One that does not parse is skipped: if the path needs it,
// verification fails, and if not, it makes no difference.
bool chains_to(X509* leaf, const std::vector<std::string>& intermediates, X509_STORE* store,
               std::time_t at, bool check_time) {
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (const auto& der : intermediates)
        if (UniqueX509 c = parse_der(der)) sk_X509_push(untrusted.get(), c.release());
    return chains_to(leaf, untrusted.get(), store, at, check_time);
}

// A time-stamping authority's certificate: its extended key usage names time-stamping.
bool has_time_stamping_usage(X509* cert) {
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!eku) return false;
    bool found = false;
    // Other usages beside time-stamping are tolerated here, unlike in meets_signing_profile, where
    // one of them refuses the certificate.
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i)
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_time_stamp) found = true;
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return found;
}

std::time_t to_time_t(const ASN1_TIME* t) {
    std::tm tm{};
    // Null has to be caught first, because ASN1_TIME_to_tm would fill in the current time for it.
    // The 0 returned on failure is the same value as the start of 1970.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
    return timegm(&tm);
}

}  // namespace

// Returns the name in the spelling it came in, once md_for knows it.
std::optional<std::string> digest_name(std::string_view c2pa_alg) {
    if (md_for(c2pa_alg)) return std::string(c2pa_alg);
    return std::nullopt;
}

// Gives raw bytes, not hex: 32 for "sha256".
std::string digest(std::string_view alg, std::string_view data) {
    return digest_excluding(alg, data, {});
}

// Hashes the gaps between the exclusions in one pass. They must be sorted by offset and start
// inside the file. An empty result means an unknown algorithm or a failed hash, and cannot be
// mistaken for a digest, which has at least 32 bytes.
std::string digest_excluding(std::string_view alg, std::string_view file,
                             const std::vector<Span>& exclusions) {
    const EVP_MD* md = md_for(alg);
    if (!md) return "";
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return "";
    std::uint64_t pos = 0;
    // `pos` is the first byte not yet dealt with. For a 100-byte file without 10 to 19 and 50 to
    // 59, the loop hashes 0 to 9 and 20 to 49 and leaves `pos` at 60; the step after it hashes 60
    // to 99.
    for (const Span& ex : exclusions) {
        if (ex.offset > pos)
            EVP_DigestUpdate(ctx.get(), file.data() + pos, static_cast<std::size_t>(ex.offset - pos));
        // The maximum keeps `pos` from moving back when a range ends inside an earlier one, which
        // would hash excluded bytes.
        pos = std::max(pos, ex.end());
    }
    if (pos < file.size()) EVP_DigestUpdate(ctx.get(), file.data() + pos, file.size() - pos);
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return "";
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

// Knows the same seven numbers as the switch in verify_cose_signature; a new algorithm has to go
// into both.
std::string_view cose_alg_name(std::int64_t alg) {
    switch (alg) {
    case -7: return "ES256";
    case -35: return "ES384";
    case -36: return "ES512";
    case -37: return "PS256";
    case -38: return "PS384";
    case -39: return "PS512";
    case -8: return "Ed25519";
    default: return "";
    }
}

// Picks hash and padding from `alg`, then requires a key of the matching type, so that the header
// cannot select a scheme the key was not made for. bad_key covers an unknown algorithm, an
// unsuitable key and a failed setup; mismatch means the signature itself did not hold.
SignatureCheck verify_cose_signature(std::int64_t alg, const std::string& der_certificate,
                                     std::string_view to_be_signed, std::string_view signature) {
    UniqueX509 cert = parse_der(der_certificate);
    if (!cert) return SignatureCheck::bad_certificate;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(cert.get()));
    if (!key) {
        ERR_clear_error();
        return SignatureCheck::bad_certificate;
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    const EVP_MD* md = nullptr;
    // A copy, because the elliptic-curve branch replaces it with the DER form.
    std::string sig(signature);
    bool pss = false;
    switch (alg) {
    case -7: md = EVP_sha256(); break;
    case -35: md = EVP_sha384(); break;
    case -36: md = EVP_sha512(); break;
    case -37: md = EVP_sha256(); pss = true; break;
    case -38: md = EVP_sha384(); pss = true; break;
    case -39: md = EVP_sha512(); pss = true; break;
    case -8: break;
    default: return SignatureCheck::bad_key;
    }
    // Ed25519 does its own hashing, so `md` stays null, as EVP_DigestVerifyInit requires for it.
    if (alg == -8) {
        if (type != EVP_PKEY_ED25519) return SignatureCheck::bad_key;
    } else if (pss) {
        if ((type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) || EVP_PKEY_get_bits(key.get()) < 2048)
            return SignatureCheck::bad_key;
    } else {
        if (type != EVP_PKEY_EC) return SignatureCheck::bad_key;
        std::array<char, 64> group{};
        std::size_t len = 0;
        if (EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), &len) != 1)
            return SignatureCheck::bad_key;
        const std::string_view g(group.data(), len);
        if (g != "prime256v1" && g != "secp384r1" && g != "secp521r1") return SignatureCheck::bad_key;
        // COSE carries r and s side by side; OpenSSL takes them DER-encoded.
        const std::size_t half = static_cast<std::size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
        if (signature.size() != 2 * half) return SignatureCheck::mismatch;
        ECDSA_SIG* ecdsa = ECDSA_SIG_new();
        const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
        BIGNUM* r = BN_bin2bn(raw, static_cast<int>(half), nullptr);
        BIGNUM* s = BN_bin2bn(raw + half, static_cast<int>(half), nullptr);
        // On success the signature object owns `r` and `s`, and freeing it frees them too. On
        // failure they still belong to this function and are freed one by one; the free functions
        // accept null.
        if (!ecdsa || !r || !s || ECDSA_SIG_set0(ecdsa, r, s) != 1) {
            BN_free(r);
            BN_free(s);
            ECDSA_SIG_free(ecdsa);
            return SignatureCheck::mismatch;
        }
        unsigned char* der = nullptr;
        // With `der` null, OpenSSL allocates the output, which is copied into `sig` and then
        // released.
        const int n = i2d_ECDSA_SIG(ecdsa, &der);
        ECDSA_SIG_free(ecdsa);
        if (n <= 0) return SignatureCheck::mismatch;
        sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
        OPENSSL_free(der);
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return SignatureCheck::bad_key;
    }
    // `pctx` belongs to `ctx` and exists only after the init call. Without these settings an RSA
    // key would be checked with the older PKCS #1 v1.5 padding. The salt must be as long as the
    // digest, 32 bytes for PS256.
    if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
        ERR_clear_error();
        return SignatureCheck::bad_key;
    }
    // The one-shot call is needed because Ed25519 has no update and final steps in OpenSSL.
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                                    sig.size(),
                                    reinterpret_cast<const unsigned char*>(to_be_signed.data()),
                                    to_be_signed.size());
    ERR_clear_error();
    return ok == 1 ? SignatureCheck::ok : SignatureCheck::mismatch;
}

// Collects codes instead of stopping at the first failure, so a certificate can be both untrusted
// and expired. Only an absent or unparsable first certificate ends the check early. The signer's
// name is filled in whether or not the certificate is trusted.
Credential check_credential(const std::vector<std::string>& chain, std::time_t at,
                            const TrustSettings& trust) {
    Credential out;
    UniqueX509 leaf = chain.empty() ? nullptr : parse_der(chain.front());
    if (!leaf) {
        out.codes.push_back("signingCredential.invalid");
        return out;
    }
    X509_NAME* subject = X509_get_subject_name(leaf.get());
    out.signer = name_entry(subject, NID_organizationName);
    if (out.signer.empty()) out.signer = name_entry(subject, NID_commonName);

    const std::vector<std::string> intermediates(chain.begin() + 1, chain.end());
    out.trusted = chains_to(leaf.get(), intermediates, trust.impl().signer_store.get(), at, false);
    if (!out.trusted) out.codes.push_back("signingCredential.untrusted");
    if (!meets_signing_profile(leaf.get())) out.codes.push_back("signingCredential.invalid");
    // X509_cmp_time gives -1 for an earlier or equal time, so a certificate counts as expired from
    // the very second of its notAfter, and as valid from the very second of its notBefore.
    if (X509_cmp_time(X509_get0_notAfter(leaf.get()), &at) < 0)
        out.codes.push_back("signingCredential.expired");
    else if (X509_cmp_time(X509_get0_notBefore(leaf.get()), &at) > 0)
        out.codes.push_back("signingCredential.invalid");
    ERR_clear_error();
    return out;
}

// Works in stages: unwrap the token, check its signature, compare its hash with `to_be_signed`,
// then judge the authority. A failure before `verified` is set returns the default result; after
// that, a failure merely leaves `trusted` false.
TimeStamp check_time_stamp(std::string_view token, bool is_response, std::string_view to_be_signed,
                           const TrustSettings& trust) {
    TimeStamp out;
    std::string content_info(token);
    if (is_response) {
        // A v1 time-stamp keeps the whole response; its token is inside, if it was granted.
        const auto* p = reinterpret_cast<const unsigned char*>(token.data());
        TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(token.size()));
        if (resp) {
            const ASN1_INTEGER* status = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp));
            // 0 and 1 are the two statuses with which a token is granted, without and with
            // modifications.
            const long granted = status ? ASN1_INTEGER_get(status) : -1;
            PKCS7* pkcs7 = granted == 0 || granted == 1 ? TS_RESP_get_token(resp) : nullptr;
            unsigned char* der = nullptr;
            const int n = pkcs7 ? i2d_PKCS7(pkcs7, &der) : -1;
            // A response without a granted token leaves this empty, and the parse below fails.
            // Bytes that are no response at all never get here and are tried as a bare token.
            content_info.assign(n > 0 ? reinterpret_cast<char*>(der) : "", n > 0 ? static_cast<std::size_t>(n) : 0);
            OPENSSL_free(der);
            TS_RESP_free(resp);
        }
        ERR_clear_error();
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(content_info.data(), static_cast<int>(content_info.size())), BIO_free);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        in ? d2i_CMS_bio(in.get(), nullptr) : nullptr, CMS_ContentInfo_free);
    if (!cms) {
        ERR_clear_error();
        return out;
    }
    // The signature over the token first; whom it comes from is checked below.
    std::unique_ptr<BIO, decltype(&BIO_free)> tst(BIO_new(BIO_s_mem()), BIO_free);
    // Checks the signature without a certificate path. CMS_BINARY keeps the content from being
    // treated as text, and the signed content lands in `tst`.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, tst.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        return out;
    }
    char* data = nullptr;
    // `data` points into the BIO, which must outlive the parse below.
    const long size = BIO_get_mem_data(tst.get(), &data);
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> info(
        size > 0 ? d2i_TS_TST_INFO(nullptr, &p, size) : nullptr, TS_TST_INFO_free);
    if (!info) {
        ERR_clear_error();
        return out;
    }
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
    const X509_ALGOR* algor = TS_MSG_IMPRINT_get_algo(imprint);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, algor);
    const int md_nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    const EVP_MD* md = md_nid == NID_sha256 ? EVP_sha256()
                       : md_nid == NID_sha384 ? EVP_sha384()
                       : md_nid == NID_sha512 ? EVP_sha512()
                                              : nullptr;
    const ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int n = 0;
    // The token names the hash it was made with, so the signed bytes are hashed with that one. The
    // lengths are compared before the contents, so the comparison does not run past a shorter
    // imprint.
    if (!md || EVP_Digest(to_be_signed.data(), to_be_signed.size(), hash.data(), &n, md, nullptr) != 1 ||
        static_cast<int>(n) != ASN1_STRING_length(expected) ||
        !std::equal(hash.begin(), hash.begin() + n, ASN1_STRING_get0_data(expected))) {
        ERR_clear_error();
        return out;
    }
    out.verified = true;
    out.time = to_time_t(TS_TST_INFO_get_time(info.get()));

    // The authority: one signer, a time-stamping certificate that chains to the time-stamping
    // authority list and is valid at the time it attests.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    // With two signers it would be unclear whose statement the time is, so anything but one leaves
    // the time-stamp untrusted.
    X509* authority = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    if (authority && has_time_stamping_usage(authority)) {
        // These certificates carry their own references, so StackFree fits. They serve as
        // intermediates alone and do not become anchors.
        std::unique_ptr<STACK_OF(X509), StackFree> certs(CMS_get1_certs(cms.get()));
        out.trusted = chains_to(authority, certs.get(), trust.impl().tsa_store.get(), out.time, true);
    }
    // Frees the stack but not its certificates, which belong to `cms`.
    sk_X509_free(signers);
    ERR_clear_error();
    return out;
}

// Always UTC: 0 gives "1970-01-01T00:00:00Z". That is 20 characters, well within the buffer; text
// that did not fit would give an empty string.
std::string iso_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 32> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf.data(), n);
}

}  // namespace quellix::c2pa::detail
