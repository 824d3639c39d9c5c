#pragma once

// Pieces shared by the readers and the validator; not part of the public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "byte_reader.h"
#include "c2pa.h"
#include "container_walk.h"

namespace quellix::c2pa::detail {

using bytes::be16;
using bytes::be32;
using bytes::be64;
using bytes::byte_at;
using bytes::le32;

// ---- containers

// A byte range of the file: [offset, offset + length).
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return offset + length; }
};

// A JPEG segment (or the scan data after it) as the box hash names it.
struct JpegBox {
    std::string name;  // SOI, APP1, DQT, SOS, C2PA, ...
    Span span;
};

struct Located {
    LocatedStore store;
    std::vector<Span> carrier;  // where the store's bytes and their wrappers sit in the file
};
Located locate(const server::ContainerIndex& index);

// The file cut into named boxes for the box hash, the C2PA segments joined into one; empty
// when the file is no JPEG (PNG) or its structure is broken.
std::vector<JpegBox> jpeg_boxes(const server::ContainerIndex& index);
std::vector<JpegBox> png_boxes(const server::ContainerIndex& index);

// ---- JUMBF

struct Superbox {
    std::string label;
    std::string type;            // the first four bytes of the content type (c2pa, c2ma, ...)
    std::string uuid;            // the whole content type
    bool description_complete = true;  // the optional fields its toggles announce are all there
    bool c2pa_type = false;      // the content type ends with the C2PA/JUMBF suffix
    std::string_view contents;   // everything after the superbox header (hashed by URIs)
    std::vector<Superbox> children;
    // Content boxes that are not superboxes: their type and payload.
    std::vector<std::pair<std::string, std::string_view>> boxes;

    const Superbox* child(std::string_view wanted_label) const;
    std::optional<std::string_view> payload(std::string_view box_type) const;
};

// Parses a superbox spanning exactly `box`; nullopt when it is not one or lies.
std::optional<Superbox> parse_superbox(std::string_view box, std::string* problem);

// Why the store must be refused before any validation (a claim or a known assertion of any
// of its manifests that does not decode exactly, a box of an unknown or wrong kind, a
// statement a claim names that is not there); empty when it can be read.
std::string refused_store(const Superbox& store);

// Whether a payload is exactly one CBOR item with text keys and UTF-8 texts.
bool decodes_exactly(std::string_view payload);

// Resolves a self#jumbf URI from `manifest` (relative) or the store root (absolute).
const Superbox* resolve_uri(const Superbox& store, const Superbox& manifest, std::string_view uri);

// ---- CBOR

// Whether `data` starts with one well-formed CBOR item nested at most `max_depth` deep;
// its length in `length`.
bool cbor_well_formed(std::string_view data, std::size_t max_depth, std::size_t* length);
// Claims and assertions: CBOR with text keys, into JSON (byte strings become binary).
std::optional<nlohmann::json> cbor_to_json(std::string_view data);

// ---- COSE

struct CoseSign1 {
    std::string protected_bytes;  // the serialized protected header map
    std::string signature;        // raw signature bytes
    std::string signature_item;   // the signature bstr as serialized (head + bytes)
    std::optional<std::int64_t> alg;
    std::vector<std::string> chain;  // DER certificates, signer first
    std::vector<std::string> tst_v1;  // sigTst token values
    std::vector<std::string> tst_v2;  // sigTst2 token values
};
// nullopt, with a reason, when the bytes are no COSE_Sign1.
std::optional<CoseSign1> parse_cose_sign1(std::string_view data, std::string* problem);

// The CBOR head for a byte or text string of `length` bytes.
std::string cbor_head(std::uint8_t major, std::uint64_t length);

// ---- cryptography (OpenSSL)

// "sha256", "sha384", "sha512" -> the EVP digest name; nullopt for others.
std::optional<std::string> digest_name(std::string_view c2pa_alg);
std::string digest(std::string_view alg, std::string_view data);
// Digest over `file` minus the sorted, disjoint `exclusions`.
std::string digest_excluding(std::string_view alg, std::string_view file,
                             const std::vector<Span>& exclusions);

std::string_view cose_alg_name(std::int64_t alg);  // "" when not allowed

enum class SignatureCheck { ok, mismatch, bad_key, bad_certificate };
SignatureCheck verify_cose_signature(std::int64_t alg, const std::string& der_certificate,
                                     std::string_view to_be_signed, std::string_view signature);

struct Credential {
    std::string signer;        // organisation, else common name
    std::vector<std::string> codes;  // signingCredential.* failures
    bool trusted = false;
};
Credential check_credential(const std::vector<std::string>& chain, std::time_t at,
                            const TrustSettings& trust);

struct TimeStamp {
    bool verified = false;  // signature and imprint hold
    bool trusted = false;   // its signer chains to a time-stamping authority anchor
    std::time_t time = 0;
};
TimeStamp check_time_stamp(std::string_view token, bool is_response, std::string_view to_be_signed,
                           const TrustSettings& trust);

std::string iso_time(std::time_t t);

}  // namespace quellix::c2pa::detail
