// Validation of the active manifest of a store and of the ingredient manifests it names.

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

#include "internal.h"

#ifndef QUELLIX_C2PA_SOURCE_TRUST_DIR
#define QUELLIX_C2PA_SOURCE_TRUST_DIR ""
#endif

namespace quellix::c2pa {
namespace detail {
namespace {

using nlohmann::json;

// Ingredients of ingredients are followed this deep, and no more manifests than this are
// validated for one file: a fixed bound, whatever the file nests or repeats.
constexpr int kMaxIngredientDepth = 16;
constexpr int kMaxManifests = 64;
constexpr std::size_t kMaxAssertions = 2000;
constexpr std::size_t kMaxListed = 32;  // actions, source types, ingredients kept per manifest

void add_code(std::vector<std::string>& codes, std::string code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
}

std::string text_of(const json& j, const char* key) {
    if (!j.is_object()) return "";
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<std::string> binary_of(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_binary()) return std::nullopt;
    const auto& bin = it->get_binary();
    return std::string(bin.begin(), bin.end());
}

// The assertion label without an instance suffix (c2pa.ingredient__2 -> c2pa.ingredient).
std::string base_label(std::string_view label) {
    const auto at = label.find("__");
    return std::string(label.substr(0, at));
}

std::string sig_structure(std::string_view context, std::string_view protected_bytes,
                          std::string_view payload) {
    std::string out = "\x84";
    out += cbor_head(3, context.size());
    out += context;
    out += cbor_head(2, protected_bytes.size());
    out += protected_bytes;
    out += '\x40';  // external_aad: an empty byte string
    out += cbor_head(2, payload.size());
    out += payload;
    return out;
}

struct ManifestOutcome {
    bool readable = true;
    std::string problem;
    std::vector<std::string> codes;
    std::vector<std::string> info_codes;
    std::string signer, alg, signed_at, claim_generator, title;
    std::vector<std::string> source_types, actions;
    std::vector<IngredientReport> ingredients;
};

struct Context {
    std::string_view file;
    const server::ContainerIndex& index;
    const Located& located;
    const Superbox& store;
    const TrustSettings& trust;
    std::time_t now;
    int manifests = 0;
    std::vector<const Superbox*> path;  // manifests being validated, to refuse a cycle
    // Each box is hashed once per algorithm, however often the claims name it: the work
    // then grows with the store's size, not with what the file repeats.
    std::map<std::pair<const Superbox*, std::string>, std::string> digests;
    // An ingredient manifest named many times is validated once for each way it is checked.
    std::map<std::tuple<const Superbox*, bool, bool>, ManifestOutcome> outcomes;

    // A claim's own bytes, hashed once however many ingredients name its manifest.
    std::map<std::pair<const char*, std::string>, std::string> claim_digests;
    const std::string& claim_digest_of(std::string_view claim, const std::string& alg) {
        const auto key = std::make_pair(claim.data(), alg);
        auto it = claim_digests.find(key);
        if (it == claim_digests.end()) it = claim_digests.emplace(key, digest(alg, claim)).first;
        return it->second;
    }

    const std::string& digest_of(const Superbox& box, const std::string& alg) {
        const auto key = std::make_pair(&box, alg);
        auto it = digests.find(key);
        if (it == digests.end()) it = digests.emplace(key, digest(alg, box.contents)).first;
        return it->second;
    }
};


State state_from(const ManifestOutcome& m) {
    if (!m.readable) return State::unreadable;
    bool untrusted = false;
    for (const auto& code : m.codes) {
        if (code == "signingCredential.untrusted") untrusted = true;
        else return State::invalid;
    }
    return untrusted ? State::valid : State::trusted;
}

std::optional<Span> span_of(const json& exclusion) {
    if (!exclusion.is_object()) return std::nullopt;
    const auto start = exclusion.find("start");
    const auto length = exclusion.find("length");
    if (start == exclusion.end() || length == exclusion.end() || !start->is_number_unsigned() ||
        !length->is_number_unsigned())
        return std::nullopt;
    const auto s = start->get<std::uint64_t>();
    const auto l = length->get<std::uint64_t>();
    if (l > UINT64_MAX - s) return std::nullopt;
    return Span{s, l};
}

// The hard binding over byte ranges: exclusions sorted, disjoint, inside the file, and
// covering nothing but the store and its wrappers.
void check_data_hash(const Context& ctx, const json& a, const std::string& claim_alg,
                     bool after_update, std::vector<std::string>& codes) {
    // Carrier spans merged into runs, so an exclusion may cover consecutive segments.
    std::vector<Span> runs;
    for (const Span& s : ctx.located.carrier) {
        if (!runs.empty() && runs.back().end() == s.offset) runs.back().length += s.length;
        else runs.push_back(s);
    }
    std::vector<Span> exclusions;
    if (a.contains("exclusions")) {
        const json& list = a["exclusions"];
        if (!list.is_array()) {
            add_code(codes, "assertion.dataHash.malformed");
            return;
        }
        for (const auto& e : list) {
            const auto span = span_of(e);
            if (!span || (!exclusions.empty() && span->offset < exclusions.back().end())) {
                add_code(codes, "assertion.dataHash.malformed");
                return;
            }
            exclusions.push_back(*span);
        }
    }
    std::string alg = text_of(a, "alg");
    if (alg.empty()) alg = claim_alg;
    // A hash by an algorithm that is not allowed cannot match, as the reference reads it.
    const auto expected = binary_of(a, "hash");
    if (!digest_name(alg) || !expected) {
        add_code(codes, "assertion.dataHash.mismatch");
        return;
    }
    // Carrier spans merged into runs, so an exclusion may cover consecutive segments.
    // An update manifest grows the store after the parent signed: the exclusion that starts
    // at the store then spans the store as it is now.
    if (after_update && !runs.empty())
        for (Span& ex : exclusions)
            if (ex.offset == runs.front().offset) ex.length = runs.front().length;
    // In a JPEG the exclusion of the store must span exactly its APP11 segments, so that a
    // segment length cannot be altered inside the exclusion.
    if (ctx.located.store.container == Container::jpeg && !runs.empty()) {
        std::uint64_t total = 0;
        for (const Span& s : ctx.located.carrier) total += s.length;
        for (const Span& ex : exclusions)
            if (ex.offset == runs.front().offset && ex.length != total) {
                add_code(codes, "assertion.dataHash.mismatch");
                return;
            }
    }
    for (const Span& ex : exclusions) {
        if (ex.end() > ctx.file.size()) {
            add_code(codes, "assertion.dataHash.mismatch");
            return;
        }
        if (ex.length == 0) continue;
        const bool inside = std::any_of(runs.begin(), runs.end(), [&](const Span& r) {
            return ex.offset >= r.offset && ex.end() <= r.end();
        });
        if (!inside) {
            add_code(codes, "assertion.dataHash.mismatch");
            return;
        }
    }
    if (digest_excluding(alg, ctx.file, exclusions) != *expected)
        add_code(codes, "assertion.dataHash.mismatch");
}

void check_box_hash(const Context& ctx, const json& a, const std::string& claim_alg,
                    std::vector<std::string>& codes) {
    const auto list = a.find("boxes");
    if (list == a.end() || !list->is_array()) {
        add_code(codes, "assertion.boxesHash.malformed");
        return;
    }
    std::vector<JpegBox> boxes;
    if (ctx.located.store.container == Container::jpeg) boxes = jpeg_boxes(ctx.index);
    else if (ctx.located.store.container == Container::png) boxes = png_boxes(ctx.index);
    if (boxes.empty()) {
        add_code(codes, "assertion.boxesHash.mismatch");
        return;
    }
    std::string default_alg = text_of(a, "alg");
    if (default_alg.empty()) default_alg = claim_alg;
    std::size_t at = 0;
    for (const auto& entry : *list) {
        const auto names = entry.is_object() ? entry.find("names") : entry.end();
        if (!entry.is_object() || names == entry.end() || !names->is_array() || names->empty()) {
            add_code(codes, "assertion.boxesHash.malformed");
            return;
        }
        const std::size_t first = at;
        for (const auto& name : *names) {
            if (at >= boxes.size() || !name.is_string() || name.get<std::string>() != boxes[at].name) {
                add_code(codes, "assertion.boxesHash.mismatch");
                return;
            }
            ++at;
        }
        const auto excluded = entry.find("excluded");
        if (excluded != entry.end() && excluded->is_boolean() && excluded->get<bool>()) continue;
        if (names->size() == 1 && (*names)[0] == "C2PA") continue;
        std::string alg = text_of(entry, "alg");
        if (alg.empty()) alg = default_alg;
        if (!digest_name(alg)) {
            add_code(codes, "algorithm.unsupported");
            return;
        }
        const auto expected = binary_of(entry, "hash");
        const Span range{boxes[first].span.offset, boxes[at - 1].span.end() - boxes[first].span.offset};
        if (!expected || digest(alg, ctx.file.substr(range.offset, range.length)) != *expected) {
            add_code(codes, "assertion.boxesHash.mismatch");
            return;
        }
    }
    if (at < boxes.size()) add_code(codes, "assertion.boxesHash.unknownBox");
}

void read_actions(const json& a, ManifestOutcome& out) {
    const auto list = a.find("actions");
    if (list == a.end() || !list->is_array()) return;
    for (const auto& action : *list) {
        const std::string name = text_of(action, "action");
        if (!name.empty() && out.actions.size() < kMaxListed &&
            std::find(out.actions.begin(), out.actions.end(), name) == out.actions.end())
            out.actions.push_back(name);
        std::string type = text_of(action, "digitalSourceType");
        if (type.empty() && action.is_object() && action.contains("parameters"))
            type = text_of(action["parameters"], "digitalSourceType");
        if (!type.empty() && out.source_types.size() < kMaxListed &&
            std::find(out.source_types.begin(), out.source_types.end(), type) == out.source_types.end())
            out.source_types.push_back(type);
    }
}

// A reference as the reference implementation follows it: the path after the scheme's
// length, whatever the scheme spells.
const Superbox* resolve_after_scheme(const Superbox& store, const Superbox& manifest, const std::string& url) {
    constexpr std::size_t kScheme = std::string_view("self#jumbf=").size();
    if (url.size() <= kScheme) return nullptr;
    return resolve_uri(store, manifest, "self#jumbf=" + url.substr(kScheme));
}

// The first action opens or creates the asset, and a creation says what made it.
bool actions_well_formed(const json& a) {
    const auto list = a.find("actions");
    if (list == a.end() || !list->is_array() || list->empty()) return true;
    const std::string first = text_of((*list)[0], "action");
    if (first != "c2pa.created" && first != "c2pa.opened") return false;
    for (const auto& action : *list)
        if (text_of(action, "action") == "c2pa.created" && text_of(action, "digitalSourceType").empty())
            return false;
    return true;
}

// A hashed URI that names a box of the store: resolved, then its hash compared.
enum class UriCheck { ok, missing, mismatch };
UriCheck check_hashed_uri(Context& ctx, const Superbox& manifest, const json& ref,
                          const std::string& claim_alg, const Superbox** target, bool by_label = false) {
    *target = nullptr;
    const std::string url = text_of(ref, "url");
    const Superbox* box = url.empty() ? nullptr : resolve_uri(ctx.store, manifest, url);
    // The reference finds a claim's assertion by its label when the path does not lead there.
    if (!box && by_label && !url.empty())
        if (const Superbox* store = manifest.child("c2pa.assertions"))
            box = store->child(std::string_view(url).substr(url.find_last_of('/') + 1));
    if (!box) return UriCheck::missing;
    *target = box;
    std::string alg = text_of(ref, "alg");
    if (alg.empty()) alg = claim_alg;
    const auto expected = binary_of(ref, "hash");
    if (!expected || !digest_name(alg) || ctx.digest_of(*box, alg) != *expected)
        return UriCheck::mismatch;
    return UriCheck::ok;
}

ManifestOutcome validate_manifest(Context& ctx, const Superbox& manifest, int depth,
                                  bool check_binding, bool verify_signature);

// The manifest an absolute URI points into (its second path segment).
const Superbox* manifest_named_in(const Superbox& store, std::string_view uri) {
    constexpr std::string_view prefix = "self#jumbf=/";
    if (uri.substr(0, prefix.size()) != prefix) return nullptr;
    uri.remove_prefix(prefix.size());
    const auto first = uri.find('/');
    if (first == std::string_view::npos) return nullptr;
    uri.remove_prefix(first + 1);
    const Superbox* m = store.child(uri.substr(0, uri.find('/')));
    return m && (m->type == "c2ma" || m->type == "c2um") ? m : nullptr;
}

// Whether a hashed URI's hash is that of the manifest's claim bytes.
bool claim_hash_matches(Context& ctx, const Superbox& manifest, const json& ref, const std::string& claim_alg) {
    const Superbox* claim_box = manifest.child("c2pa.claim.v2");
    if (!claim_box) claim_box = manifest.child("c2pa.claim");
    const auto claim_bytes = claim_box ? claim_box->payload("cbor") : std::nullopt;
    std::string alg = text_of(ref, "alg");
    if (alg.empty()) alg = claim_alg;
    const auto expected = binary_of(ref, "hash");
    return claim_bytes && expected && digest_name(alg) && ctx.claim_digest_of(*claim_bytes, alg) == *expected;
}

bool box_hash_matches(Context& ctx, const Superbox& box, const json& ref, const std::string& claim_alg) {
    std::string alg = text_of(ref, "alg");
    if (alg.empty()) alg = claim_alg;
    const auto expected = binary_of(ref, "hash");
    return expected && digest_name(alg) && ctx.digest_of(box, alg) == *expected;
}

void read_ingredient(Context& ctx, const Superbox& manifest, const json& a, int depth,
                     bool is_parent_of_update, const std::string& claim_alg, ManifestOutcome& out) {
    IngredientReport ingredient;
    ingredient.title = text_of(a, "dc:title");
    if (ingredient.title.empty()) ingredient.title = text_of(a, "title");
    ingredient.relationship = text_of(a, "relationship");
    // The ingredient's manifest is bound by a hashed URI: activeManifest from version 2 on,
    // c2pa_manifest before.
    const char* key = a.contains("activeManifest") ? "activeManifest" : "c2pa_manifest";
    const auto ref = a.find(key);
    if (ref == a.end()) {
        if (out.ingredients.size() < kMaxListed) out.ingredients.push_back(std::move(ingredient));
        return;
    }
    const Superbox* target = nullptr;
    const UriCheck check = check_hashed_uri(ctx, manifest, *ref, claim_alg, &target);
    if (check == UriCheck::missing) {
        add_code(out.codes, "ingredient.manifest.missing");
        ingredient.state = State::invalid;
        ingredient.codes.push_back("ingredient.manifest.missing");
    } else {
        // The reference may name the manifest or a box inside it (an update's claim).
        if (target->type != "c2ma" && target->type != "c2um")
            target = manifest_named_in(ctx.store, text_of(*ref, "url"));
        // The manifest's bytes are not the ones its user signed: the history was rewritten.
        // Older signers hashed the ingredient's claim rather than its whole manifest.
        bool altered = check == UriCheck::mismatch;
        // A reference that names a box inside the manifest (an update's claim) hashes the manifest.
        if (altered && target) altered = !claim_hash_matches(ctx, *target, *ref, claim_alg) &&
                                         !box_hash_matches(ctx, *target, *ref, claim_alg);
        if (altered) add_code(out.codes, "ingredient.manifest.mismatch");
        if (!target || depth >= kMaxIngredientDepth || ctx.manifests >= kMaxManifests ||
            std::find(ctx.path.begin(), ctx.path.end(), target) != ctx.path.end()) {
            ingredient.state = altered ? State::invalid : State::unreadable;  // past the bounds: not followed
        } else {
            // A manifest whose hash the signed ingredient confirms was validated when it was
            // taken in; an altered one is validated in full, its signature included.
            const bool binding = is_parent_of_update && ingredient.relationship == "parentOf";
            const auto key = std::make_tuple(target, binding, altered);
            auto known = ctx.outcomes.find(key);
            if (known == ctx.outcomes.end())
                known = ctx.outcomes
                            .emplace(key, validate_manifest(ctx, *target, depth + 1, binding, altered))
                            .first;
            const ManifestOutcome& inner = known->second;
            ingredient.state = altered && state_from(inner) > State::invalid ? State::invalid
                                                                             : state_from(inner);
            ingredient.codes = inner.codes;
            if (altered && ingredient.codes.empty()) ingredient.codes.push_back("ingredient.manifest.mismatch");
            // A confirmed manifest's claim signature was checked by the signer who took it in
            // and stays in its own report; an altered one's failures all count here.
            for (const auto& code : inner.codes)
                if (altered || code.rfind("claimSignature.", 0) != 0) add_code(out.codes, code);
        }
    }
    if (out.ingredients.size() < kMaxListed) out.ingredients.push_back(std::move(ingredient));
}

ManifestOutcome validate_manifest(Context& ctx, const Superbox& manifest, int depth,
                                  bool check_binding, bool verify_signature) {
    ManifestOutcome out;
    ++ctx.manifests;
    ctx.path.push_back(&manifest);
    struct PopPath {
        Context& c;
        ~PopPath() { c.path.pop_back(); }
    } pop{ctx};
    auto unreadable = [&](std::string why) {
        out.readable = false;
        out.problem = std::move(why);
        return out;
    };

    const Superbox* claim_box = manifest.child("c2pa.claim.v2");
    if (!claim_box) claim_box = manifest.child("c2pa.claim");
    const auto claim_bytes = claim_box ? claim_box->payload("cbor") : std::nullopt;
    if (!claim_bytes) return unreadable("the manifest has no claim");
    const auto claim = cbor_to_json(*claim_bytes);
    if (!claim || !claim->is_object()) return unreadable("the claim is not readable CBOR");

    out.title = text_of(*claim, "dc:title");
    if (out.title.empty()) out.title = text_of(*claim, "title");
    out.claim_generator = text_of(*claim, "claim_generator");
    if (out.claim_generator.empty() && claim->contains("claim_generator_info")) {
        const json& info = (*claim)["claim_generator_info"];
        out.claim_generator = text_of(info.is_array() && !info.empty() ? info[0] : info, "name");
    }
    // No default: a claim must name the hash its references use.
    const std::string claim_alg = text_of(*claim, "alg");
    if (claim_alg.empty()) return unreadable("the claim names no hash algorithm");

    // The signature.
    const std::string signature_url = text_of(*claim, "signature");
    // The reference finds the signature by its manifest's label and the box's name.
    // Pre-release signers wrote the store's path without its leading slash.
    if (signature_url.rfind("self#jumbf=c2pa/", 0) == 0)
        return unreadable("the claim was written by a pre-release signer");
    const Superbox* signature_box = resolve_uri(ctx.store, manifest, signature_url);
    if (!signature_box && !manifest.label.empty() && signature_url.find(manifest.label) != std::string::npos &&
        signature_url.size() >= 15 && signature_url.compare(signature_url.size() - 15, 15, "/c2pa.signature") == 0)
        signature_box = manifest.child("c2pa.signature");
    // A claim that names no signature box it has is refused, and its manifest's own
    // signature box is still checked, as the reference does.
    if (!signature_box) {
        if (!signature_url.empty()) add_code(out.codes, "claimSignature.missing");
        signature_box = manifest.child("c2pa.signature");
    }
    const auto signature_bytes = signature_box ? signature_box->payload("cbor") : std::nullopt;
    std::time_t at = ctx.now;
    if (!signature_bytes) {
        return unreadable("the claim has no signature");
    } else {
        std::string why;
        const auto cose = parse_cose_sign1(*signature_bytes, &why);
        if (!cose) return unreadable(why);
        if (!cose->alg || cose_alg_name(*cose->alg).empty())
            return unreadable("the claim is signed with an algorithm that is not allowed");
        out.alg = std::string(cose_alg_name(*cose->alg));
        if (cose->chain.empty()) {
            add_code(out.codes, "signingCredential.invalid");
        } else {
            // Time-stamps: the v2 one countersigns the signature, the older one the claim.
            // One whose signature and imprint hold gives the signing time, as the reference
            // reads it; whether its authority is on the time-stamping list is reported beside.
            // A header with more than one token is ignored.
            const auto use = [&](const std::vector<std::string>& tokens, bool v1) {
                if (tokens.empty() || !out.signed_at.empty()) return;
                if (tokens.size() != 1) {
                    add_code(out.info_codes, "timeStamp.malformed");
                    return;
                }
                const auto ts = check_time_stamp(
                    tokens.front(), v1,
                    sig_structure("CounterSignature", cose->protected_bytes,
                                  v1 ? std::string_view(*claim_bytes) : cose->signature_item),
                    ctx.trust);
                if (!ts.verified) {
                    add_code(out.info_codes, "timeStamp.mismatch");
                    return;
                }
                at = ts.time;
                out.signed_at = iso_time(ts.time);
                add_code(out.info_codes, ts.trusted ? "timeStamp.trusted" : "timeStamp.untrusted");
            };
            use(cose->tst_v2, false);
            use(cose->tst_v1, true);
            const Credential credential = check_credential(cose->chain, at, ctx.trust);
            out.signer = credential.signer;
            const SignatureCheck sig =
                verify_signature
                    ? verify_cose_signature(*cose->alg, cose->chain.front(),
                                            sig_structure("Signature1", cose->protected_bytes, *claim_bytes),
                                            cose->signature)
                    : SignatureCheck::ok;
            for (const auto& code : credential.codes) add_code(out.codes, code);
            if (sig == SignatureCheck::mismatch) add_code(out.codes, "claimSignature.mismatch");
            else if (sig != SignatureCheck::ok) add_code(out.codes, "signingCredential.invalid");
        }
    }

    // The assertions the claim names, each by a hashed URI.
    std::vector<const json*> refs;
    for (const char* key : {"assertions", "created_assertions", "gathered_assertions"}) {
        const auto list = claim->find(key);
        if (list == claim->end() || !list->is_array()) continue;
        for (const auto& r : *list)
            if (refs.size() < kMaxAssertions) refs.push_back(&r);
    }
    const bool update_manifest = manifest.type == "c2um";
    std::optional<json> data_hash;
    std::optional<json> box_hash;
    std::vector<json> ingredients;
    int hard_bindings = 0;
    std::set<const Superbox*> seen;  // an assertion named twice is read once
    for (const json* ref : refs) {
        const Superbox* box = nullptr;
        const UriCheck check = check_hashed_uri(ctx, manifest, *ref, claim_alg, &box, true);
        if (check == UriCheck::missing) {
            add_code(out.codes, "assertion.missing");
            continue;
        }
        if (check == UriCheck::mismatch) add_code(out.codes, "assertion.hashedURI.mismatch");
        if (!seen.insert(box).second) continue;
        const std::string label = base_label(box->label);
        const bool actions = label == "c2pa.actions" || label == "c2pa.actions.v2";
        const bool ingredient = label == "c2pa.ingredient" || label == "c2pa.ingredient.v2" ||
                                label == "c2pa.ingredient.v3";
        if (label == "c2pa.hash.data" || label == "c2pa.hash.boxes" ||
            label == "c2pa.hash.collection.data" || label == "c2pa.hash.bmff.v2" ||
            label == "c2pa.hash.bmff.v3")
            ++hard_bindings;
        if (!actions && !ingredient && label != "c2pa.hash.data" && label != "c2pa.hash.boxes")
            continue;
        const auto payload = box->payload("cbor");
        // A first-version claim's actions that do not decode are findings (the strict reading
        // refuses them only under a second-version claim).
        if (actions && !(payload && decodes_exactly(*payload))) {
            add_code(out.codes, "assertion.cbor.invalid");
            add_code(out.codes, "assertion.required.missing");
            continue;
        }
        auto content = payload ? cbor_to_json(*payload) : std::nullopt;
        // An ingredient's data hash is not used, but it must still decode.
        if (label == "c2pa.hash.data" && !(payload && decodes_exactly(*payload))) {
            add_code(out.codes, "assertion.cbor.invalid");
            continue;
        }
        if (ingredient && (!content || !content->is_object())) {
            add_code(out.codes, "assertion.ingredient.malformed");
            continue;
        }
        if (!content || !content->is_object()) continue;
        if (actions) {
            read_actions(*content, out);
            if (label == "c2pa.actions.v2" && !actions_well_formed(*content))
                add_code(out.codes, "assertion.action.malformed");
            // An action's ingredients must be ingredient assertions of this manifest, and an
            // opening names the one it opened.
            for (const auto& action : (*content)["actions"].is_array() ? (*content)["actions"] : json::array()) {
                const bool opened = label == "c2pa.actions.v2" && text_of(action, "action") == "c2pa.opened";
                const json* p = action.is_object() && action.contains("parameters") && action["parameters"].is_object()
                                    ? &action["parameters"]
                                    : nullptr;
                if (!p || !p->contains("ingredients") || !(*p)["ingredients"].is_array()) {
                    if (opened) add_code(out.codes, "assertion.action.ingredientMismatch");
                    continue;
                }
                const json& params = *p;
                for (const auto& r : params["ingredients"]) {
                    const Superbox* to = resolve_after_scheme(ctx.store, manifest, text_of(r, "url"));
                    const std::string to_label = to ? base_label(to->label) : "";
                    if (to_label.rfind("c2pa.ingredient", 0) != 0)
                        add_code(out.codes, "assertion.action.ingredientMismatch");
                }
            }
        } else if (ingredient) {
            // A third-version ingredient with a manifest must say how it validated then.
            if (label == "c2pa.ingredient.v3" && content->contains("activeManifest") &&
                !content->contains("validationResults"))
                add_code(out.codes, "assertion.ingredient.malformed");
            ingredients.push_back(std::move(*content));
        }
        else if (label == "c2pa.hash.data" && !data_hash) data_hash = std::move(content);
        else if (label == "c2pa.hash.boxes" && !box_hash) box_hash = std::move(content);
    }

    // The hard binding: this manifest's own, or for an update manifest its parent's.
    // A manifest binds its content once: a second binding could vouch for other bytes.
    if (hard_bindings > 1 && !update_manifest) add_code(out.codes, "assertion.multipleHardBindings");
    if (check_binding && !update_manifest) {
        if (data_hash) check_data_hash(ctx, *data_hash, claim_alg, depth > 0, out.codes);
        else if (box_hash) check_box_hash(ctx, *box_hash, claim_alg, out.codes);
        else add_code(out.codes, "claim.hardBindings.missing");
    }
    for (const auto& ingredient : ingredients)
        read_ingredient(ctx, manifest, ingredient, depth, check_binding && update_manifest,
                        claim_alg, out);
    return out;
}

}  // namespace
}  // namespace detail
}  // namespace quellix::c2pa

namespace quellix::c2pa {

std::string_view state_name(State state) {
    switch (state) {
    case State::absent: return "absent";
    case State::unreadable: return "unreadable";
    case State::invalid: return "invalid";
    case State::valid: return "valid";
    case State::trusted: return "trusted";
    }
    return "absent";
}

bool is_integrity_code(std::string_view code) {
    const auto starts = [&](std::string_view p) { return code.substr(0, p.size()) == p; };
    if (starts("claimSignature.")) return code != "claimSignature.validated" &&
                                          code != "claimSignature.insideValidity";
    if (starts("assertion.hashedURI.")) return code != "assertion.hashedURI.match";
    // An ingredient's manifest that is not the one signed for: the history was altered.
    if (code == "ingredient.manifest.mismatch" || code == "ingredient.claimSignature.mismatch") return true;
    if (starts("assertion.") && code.find("Hash") != std::string_view::npos)
        return code.find(".match") == std::string_view::npos &&
               code.find("additionalExclusionsPresent") == std::string_view::npos;
    return false;
}

bool Report::integrity_intact() const {
    return std::none_of(codes.begin(), codes.end(),
                        [](const std::string& c) { return is_integrity_code(c); });
}

Report validate(std::string_view file, const TrustSettings& trust, const Options& options) {
    return validate(server::index_container(file), trust, options);
}

Report validate(const server::ContainerIndex& index, const TrustSettings& trust, const Options& options) {
    Report report;
    const std::string_view file = index.file;
    const detail::Located located = detail::locate(index);
    report.container = located.store.container;
    if (located.store.container == Container::none) return report;
    if (!located.store.problem.empty()) {
        report.state = State::unreadable;
        report.problem = located.store.problem;
        return report;
    }
    // A JPEG or PNG whose structure breaks after its store: the reference refuses the file
    // before it reads the store, so its hard binding is never compared.
    if ((index.format == server::ImageFormat::jpeg || index.format == server::ImageFormat::png) &&
        !index.complete) {
        report.state = State::unreadable;
        report.problem = "the file's structure is broken after its manifest store";
        return report;
    }
    std::string problem;
    const auto store = detail::parse_superbox(located.store.bytes, &problem);
    if (!store) {
        report.state = State::unreadable;
        report.problem = problem;
        return report;
    }
    problem = detail::refused_store(*store);
    if (!problem.empty()) {
        report.state = State::unreadable;
        report.problem = problem;
        return report;
    }
    // The active manifest is the last one in the store.
    const detail::Superbox* active = nullptr;
    for (const auto& child : store->children)
        if (child.type == "c2ma" || child.type == "c2um") active = &child;
    if (!active) {
        report.state = State::unreadable;
        report.problem = "the manifest store holds no manifest";
        return report;
    }
    detail::Context ctx{file, index, located, *store, trust,
                        options.now ? *options.now : std::time(nullptr), 0, {}, {}, {}, {}};
    auto outcome = detail::validate_manifest(ctx, *active, 0, true, true);
    report.state = detail::state_from(outcome);
    report.problem = std::move(outcome.problem);
    report.codes = std::move(outcome.codes);
    report.info_codes = std::move(outcome.info_codes);
    report.signer = std::move(outcome.signer);
    report.alg = std::move(outcome.alg);
    report.signed_at = std::move(outcome.signed_at);
    report.claim_generator = std::move(outcome.claim_generator);
    report.title = std::move(outcome.title);
    report.source_types = std::move(outcome.source_types);
    report.actions = std::move(outcome.actions);
    report.ingredients = std::move(outcome.ingredients);
    return report;
}

std::string installed_trust_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto dir = exe.parent_path().parent_path() / "share" / "quellix" / "trust";
        if (std::filesystem::exists(dir / "C2PA-TRUST-LIST.pem", ec)) return dir.string();
    }
    return QUELLIX_C2PA_SOURCE_TRUST_DIR;
}

bool load_trust(const std::string& dir, const std::vector<std::string>& extra_signer_anchors,
                TrustSettings& out, std::string* error) {
    TrustSettings trust;
    if (!trust.add_signer_anchors_file(dir + "/C2PA-TRUST-LIST.pem", error)) return false;
    if (!trust.add_tsa_anchors_file(dir + "/C2PA-TSA-TRUST-LIST.pem", error)) return false;
    for (const auto& file : extra_signer_anchors)
        if (!trust.add_signer_anchors_file(file, error)) return false;
    out = std::move(trust);
    return true;
}

}  // namespace quellix::c2pa
