#pragma once

// Content Credentials: finding a C2PA manifest store in an image file and validating its
// active manifest offline. Reads only the bytes it is given; every length in the file is
// checked against its buffer and nothing recurses deeper than a fixed cap. No network:
// revocation (OCSP) is not asked and remote manifests are not fetched.

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellix::server {
struct ContainerIndex;
}

namespace quellix::c2pa {

// Outcome of a validation, weakest first.
enum class State {
    absent,      // the file carries no manifest store
    unreadable,  // a store is there but cannot be read (damaged, unknown algorithm, ...)
    invalid,     // read, but a hash, a signature or the signing credential fails
    valid,       // integrity intact, signer not on a trust list
    trusted,     // integrity intact, signer chains to a trust anchor
};
// "absent", "unreadable", "invalid", "valid", "trusted".
std::string_view state_name(State state);

// The anchors a signer's chain and a time-stamp authority's chain must reach. Copies are
// cheap and share the parsed certificates; a built value is safe to use from many threads.
class TrustSettings {
public:
    TrustSettings();  // no anchors: every signer is untrusted
    ~TrustSettings();
    TrustSettings(const TrustSettings&);
    TrustSettings& operator=(const TrustSettings&);

    // Each adds every certificate of a PEM text or file. False, with a reason, when the
    // text holds no certificate or cannot be read; nothing is added then.
    bool add_signer_anchors_pem(std::string_view pem, std::string* error = nullptr);
    bool add_signer_anchors_file(const std::string& path, std::string* error = nullptr);
    bool add_tsa_anchors_pem(std::string_view pem, std::string* error = nullptr);
    bool add_tsa_anchors_file(const std::string& path, std::string* error = nullptr);

    std::size_t signer_anchor_count() const;
    std::size_t tsa_anchor_count() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// The folder of trust lists installed with the service: beside the executable in
// ../share/quellix/trust, else the copy in the source tree.
std::string installed_trust_dir();
// The official C2PA trust list and time-stamping authority list from `dir`, then each file
// of `extra_signer_anchors` (the service's --trust-anchors). False and a reason when a file
// cannot be read or holds no certificate.
bool load_trust(const std::string& dir, const std::vector<std::string>& extra_signer_anchors,
                TrustSettings& out, std::string* error);

// Where a store was found.
enum class Container { none, jpeg, png, webp };

struct LocatedStore {
    Container container = Container::none;
    std::string bytes;       // the store's JUMBF superbox, reassembled
    std::string problem;     // set when a store is there but its carrier is damaged
};
// The manifest store carried by a JPEG (APP11 segments), PNG (caBX chunk) or WebP (C2PA
// chunk). container == none when there is none.
LocatedStore locate_store(std::string_view file);

struct IngredientReport {
    std::string title;
    std::string relationship;           // parentOf, componentOf, inputTo
    State state = State::absent;        // of its own manifest; absent when it carries none
    std::vector<std::string> codes;     // failure codes of that manifest
};

struct Report {
    State state = State::absent;
    Container container = Container::none;
    // Failure status codes (claimSignature.mismatch, assertion.dataHash.mismatch,
    // signingCredential.untrusted, ...) of the active manifest and the ingredient manifests
    // it references, each once, in the order found.
    std::vector<std::string> codes;
    // Informational codes of the active manifest's time-stamp: timeStamp.trusted when its
    // authority chains to the time-stamping list, timeStamp.untrusted when it does not (its
    // time is still the signing time), timeStamp.mismatch or .malformed when it was ignored.
    std::vector<std::string> info_codes;
    std::string problem;          // why a store is unreadable, in plain words
    std::string signer;           // organisation, else common name, of the signing certificate
    std::string alg;              // ES256, PS256, Ed25519, ...
    std::string signed_at;        // from a verified time-stamp, ISO 8601 UTC; empty if none
    std::string claim_generator;
    std::string title;
    std::vector<std::string> source_types;  // digitalSourceType values of the actions
    std::vector<std::string> actions;       // action names (c2pa.created, c2pa.edited, ...)
    std::vector<IngredientReport> ingredients;

    // No claim signature, assertion hash, hashed URI or hard binding failure.
    bool integrity_intact() const;
};

struct Options {
    // The time a certificate without a time-stamp must be valid at; now when unset.
    std::optional<std::time_t> now;
};

// Finds the store in `file`, validates its active manifest (and reads its ingredients'),
// and reports. Never throws for anything in the file.
Report validate(std::string_view file, const TrustSettings& trust, const Options& options = {});
// The same over a file already read into its container index.
Report validate(const server::ContainerIndex& index, const TrustSettings& trust, const Options& options = {});

// Whether a code is an integrity failure (claimSignature.*, assertion.*Hash*,
// assertion.hashedURI.*, an ingredient's manifest or claim signature that does not match its
// hash), as opposed to a credential finding.
bool is_integrity_code(std::string_view code);

}  // namespace quellix::c2pa
