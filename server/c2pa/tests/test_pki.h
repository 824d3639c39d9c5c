/*
 * Builds keys, X.509 certificates, COSE signatures and RFC 3161 time-stamps in memory, so a test
 * can choose every property of a credential. Data runs from keys to certificates, which also take
 * the issuer's certificate and key, and then to signatures or time-stamps made with the same keys.
 * Keys and certificates are shared pointers whose deleters free the OpenSSL object with its last
 * holder, while the calls inside borrow raw pointers from them. The key cache and the serial
 * counter live for the whole process and link otherwise separate calls.
 */
#pragma once

// Keys, certificates and COSE signatures made with OpenSSL for the C2PA tests.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "c2pa.h"

namespace quellix::c2pa::test {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// An unknown kind leaves the pointer null and so ends in the same exception as a failed
// generation.
inline Key make_key(const char* kind) {
    EVP_PKEY* key = nullptr;
    const std::string k = kind;
    if (k == "P-256") key = EVP_EC_gen("P-256");
    else if (k == "P-384") key = EVP_EC_gen("P-384");
    else if (k == "P-521") key = EVP_EC_gen("P-521");
    else if (k == "RSA-2048") key = EVP_RSA_gen(2048);
    else if (k == "RSA-1024") key = EVP_RSA_gen(1024);
    else if (k == "Ed25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) throw std::runtime_error(std::string("cannot make a key ") + kind);
    return Key(key, EVP_PKEY_free);
}

// The cached keys: RSA generation is slow, and every test may share them.
inline Key key_for(const char* kind) {
    static std::map<std::string, Key> keys;
    // The first request for a kind inserts an empty pointer, which is then filled. If make_key
    // throws, the empty entry stays and the next call tries again. Equal kinds give the same key,
    // so a test that needs two distinct P-256 keys must call make_key.
    auto& k = keys[kind];
    if (!k) k = make_key(kind);
    return k;
}

// The defaults describe an end-entity signer. With ca set, make_cert uses its own key usage and
// leaves the extended key usage out, whatever these fields say.
struct CertProfile {
    std::string cn = "Test Signer";
    std::string org;
    bool ca = false;
    // extensions in openssl's config words; empty leaves the extension out
    std::string key_usage = "critical,digitalSignature";
    std::string ext_key_usage = "emailProtection";
    std::time_t not_before = 1577836800;  // 2020-01-01
    std::time_t not_after = 1893456000;   // 2030-01-01
};

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    if (value.empty()) return;
    X509V3_CTX ctx;
    // The context starts uninitialised and X509V3_set_ctx does not touch its config database, so
    // that is cleared first.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // The certificate stores a copy, placed after the extensions already there, so the original is
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
inline Cert make_cert(const CertProfile& profile, const Key& key, const Cert& issuer, const Key& issuer_key) {
    X509* cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert, 2);
    // Counts across all issuers, so certificates with the same names and key still differ in
    // serial number.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_NAME* name = X509_get_subject_name(cert);
    if (!profile.org.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.org.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.cn.c_str()), -1, -1, 0);
    // The subject must be complete by now, because a self-signed certificate copies it as its
    // issuer name.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer.get()) : name);
    ASN1_TIME_set(X509_getm_notBefore(cert), profile.not_before);
    ASN1_TIME_set(X509_getm_notAfter(cert), profile.not_after);
    X509_set_pubkey(cert, key.get());
    X509* signer = issuer ? issuer.get() : cert;
    add_ext(cert, signer, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, profile.ca ? "critical,keyCertSign,cRLSign" : profile.key_usage);
    if (!profile.ca) add_ext(cert, signer, NID_ext_key_usage, profile.ext_key_usage);
    // "hash" derives the identifier from the certificate's public key, so X509_set_pubkey has to
    // come earlier.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    const int type = EVP_PKEY_get_base_id(issuer_key.get());
    // The digest follows the issuer's key, not the subject's: a P-256 leaf under an Ed25519 root
    // gets a null digest, since Ed25519 does its own hashing. Signing comes last because the
    // signature covers all fields and extensions.
    const EVP_MD* md = type == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    if (X509_sign(cert, issuer_key.get(), md) <= 0) throw std::runtime_error("cannot sign a certificate");
    return Cert(cert, X509_free);
}

inline std::string der(const Cert& cert) {
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    const int n = i2d_X509(cert.get(), &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return s;
}

inline std::string pem(const Cert& cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The data pointer refers to the BIO's own memory, so the string is copied before the BIO
    // goes.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The signature COSE carries: raw r || s for ECDSA, the plain bytes otherwise.
inline std::string cose_sign(std::int64_t alg, const Key& key, const std::string& data, int pss_salt = -1) {
    // The algorithm selects only digest and padding; the key type is not compared with it. Values
    // outside the switch leave the digest null, as an Ed25519 key needs.
    const EVP_MD* md = nullptr;
    bool pss = false;
    switch (alg) {
    case -7: md = EVP_sha256(); break;
    case -35: md = EVP_sha384(); break;
    case -36: md = EVP_sha512(); break;
    case -37: md = EVP_sha256(); pss = true; break;
    case -38: md = EVP_sha384(); pss = true; break;
    case -39: md = EVP_sha512(); pss = true; break;
    default: break;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1)
        throw std::runtime_error("cannot start signing");
    // Padding is set before the salt length, which OpenSSL accepts only for PSS. The default salt
    // of -1 means as long as the digest, 32 bytes for -37.
    if (pss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt);
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = 0;
    // This call reports only the largest possible size. The second one sets the real length, which
    // can be shorter for DER-coded ECDSA, hence the resize.
    EVP_DigestSign(ctx.get(), nullptr, &n, in, data.size());
    std::vector<unsigned char> sig(n);
    if (EVP_DigestSign(ctx.get(), sig.data(), &n, in, data.size()) != 1)
        throw std::runtime_error("cannot sign");
    sig.resize(n);
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
        return std::string(sig.begin(), sig.end());
    const unsigned char* p = sig.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)), ECDSA_SIG_free);
    // Rounds the curve size up to bytes: P-256 gives 32 and a 64-byte result, P-521 gives (521 +
    // 7) / 8 = 66 and 132 bytes. BN_bn2binpad fills short numbers with leading zeros, so s starts
    // at the halfway point.
    const int half = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
    std::string raw(static_cast<std::size_t>(2 * half), '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa.get()), out, half);
    BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa.get()), out + half, half);
    return raw;
}

// Uses the default profile, so the result is an end-entity certificate, not a CA.
inline Cert self_signed(const Key& key) {
    CertProfile profile;
    return make_cert(profile, key, nullptr, key);
}

// A time-stamping authority under its own root (another root key makes another authority).
struct Tsa {
    Key root_key;
    // Comes from the cache, so separate authorities share this signing key; only the root key
    // passed in tells them apart.
    Key key = key_for("P-256");
    Cert root, cert;
    explicit Tsa(Key root_signing_key = key_for("P-384"), std::string ext_key_usage = "critical,timeStamping")
        : root_key(std::move(root_signing_key)) {
        CertProfile r;
        r.cn = "Test TSA Root";
        r.ca = true;
        root = make_cert(r, root_key, nullptr, root_key);
        CertProfile leaf;
        leaf.cn = "Test TSA";
        leaf.ext_key_usage = std::move(ext_key_usage);
        cert = make_cert(leaf, key, root, root_key);
    }
    TrustSettings anchors() const {
        TrustSettings t;
        // Only the root is an anchor; the signing certificate has to come with the token.
        t.add_tsa_anchors_pem(pem(root));
        return t;
    }
    // An RFC 3161 response over `message`, attesting `when`; its token alone when asked.
    std::string stamp(const std::string& message, std::time_t when, bool token_only) const {
        unsigned char hash[32];
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), hash);
        TS_REQ* req = TS_REQ_new();
        TS_REQ_set_version(req, 1);
        TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
        X509_ALGOR* algo = X509_ALGOR_new();
        X509_ALGOR_set0(algo, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
        TS_MSG_IMPRINT_set_algo(imprint, algo);
        TS_MSG_IMPRINT_set_msg(imprint, hash, sizeof hash);
        TS_REQ_set_msg_imprint(req, imprint);
        // Asks for the signer's certificates to be put in the token, which would otherwise omit
        // them.
        TS_REQ_set_cert_req(req, 1);
        TS_MSG_IMPRINT_free(imprint);
        X509_ALGOR_free(algo);
        unsigned char* req_der = nullptr;
        const int req_n = i2d_TS_REQ(req, &req_der);
        TS_REQ_free(req);
        // The BIO reads req_der in place, so that buffer is freed only after the response is made.
        BIO* req_bio = BIO_new_mem_buf(req_der, req_n);

        TS_RESP_CTX* ctx = TS_RESP_CTX_new();
        TS_RESP_CTX_set_signer_cert(ctx, cert.get());
        TS_RESP_CTX_set_signer_key(ctx, key.get());
        STACK_OF(X509)* certs = sk_X509_new_null();
        sk_X509_push(certs, root.get());
        TS_RESP_CTX_set_certs(ctx, certs);
        // Frees just the stack: the context keeps its own references, and root still belongs to
        // this object.
        sk_X509_free(certs);
        ASN1_OBJECT* policy = OBJ_txt2obj("1.2.3.4", 1);
        TS_RESP_CTX_set_def_policy(ctx, policy);
        ASN1_OBJECT_free(policy);
        // Lists SHA-256 as an accepted imprint digest; without it the request would be rejected.
        TS_RESP_CTX_add_md(ctx, EVP_sha256());
        TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
        struct When {
            static int cb(TS_RESP_CTX*, void* data, long* sec, long* usec) {
                *sec = static_cast<long>(*static_cast<std::time_t*>(data));
                *usec = 0;
                return 1;
            }
        };
        // The callback reads this local in place of the clock, so it must live until the response
        // has been created.
        std::time_t t = when;
        TS_RESP_CTX_set_time_cb(ctx, When::cb, &t);
        TS_RESP* resp = TS_RESP_create_response(ctx, req_bio);
        BIO_free(req_bio);
        OPENSSL_free(req_der);
        TS_RESP_CTX_free(ctx);
        if (!resp) throw std::runtime_error("no time-stamp response");
        unsigned char* out = nullptr;
        int n = 0;
        // The token belongs to the response and is written out before that is freed.
        if (token_only) n = i2d_PKCS7(TS_RESP_get_token(resp), &out);
        else n = i2d_TS_RESP(resp, &out);
        TS_RESP_free(resp);
        if (n <= 0) throw std::runtime_error("cannot write the time-stamp");
        std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
        OPENSSL_free(out);
        return s;
    }
};

}  // namespace quellix::c2pa::test
