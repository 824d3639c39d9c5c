// The reading the reference implementation insists on before it validates anything: every
// manifest of the store, ingredients included, must decode. A claim or a known assertion
// that does not (bytes left over or missing, a text that is not UTF-8, a field the claim's
// version does not have or lacks, a box of the wrong kind) makes the whole store unreadable.

#include <algorithm>
#include <array>

#include "internal.h"

namespace quellix::c2pa::detail {
namespace {

using nlohmann::json;

// Decides whether a parsed manifest store can be read at all, answering with an empty string for
// yes or a phrase that says why not. refused_store drives it: the shape of the box tree comes
// first, then, manifest by manifest, the claim, the references the claim lists and the contents of
// certain assertions. The first reason found ends the work. Claims and assertions are decoded
// through decode_exactly, so their fields are looked at only once the bytes are known to be one
// complete CBOR item with valid texts. Nothing is kept between calls.
constexpr std::string_view kTypeSuffix{"\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 12};
// The embedded file type, the one known type without the common suffix.
constexpr std::string_view kEmbeddedFile{"\x40\xCB\x0C\x32\xBB\x8A\x48\x9D\xA7\x0B\x2A\xD6\xF4\x7F\x43\x69", 16};
// Compared with the first four bytes of a box's 16-byte type, so each entry must be exactly four
// characters; "xml " needs its trailing space.
constexpr std::array<std::string_view, 16> kKnownTypes = {
    "c2pa", "c2ma", "c2cm", "c2um", "c2md", "c2tm", "c2as", "c2cl",
    "c2cs", "c2db", "c2vc", "cbor", "json", "uuid", "xml ", "c2ar"};

// Doubles as a signal: check_assertion compares the reason with this constant to let such an
// ingredient pass, so both places must go on using it.
constexpr const char* kNotTextKeys = "is not CBOR with text keys";

// Decodes each sequence to its code point, then checks the value. E2 82 AC gives n = 2 and cp = 2,
// then 0x82, then 0x20AC, which is in range for three bytes. An empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's high bits give the number of continuation bytes. A continuation byte in
        // lead position (0x80 to 0xBF) or a byte from 0xF8 up matches no pattern and is refused.
        if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
        else return false;
        // The remaining size counts the lead byte, so n + 1 bytes are needed. A text ending in a
        // lone C3 has 1 left with n = 1 and is refused before the loop could read past the end.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Checks keys as well as values, at each level. Numbers, booleans, nulls and byte strings hold no
// text and pass; nesting deeper than 64 counts as invalid.
bool texts_valid(const json& j, int depth = 0) {
    if (depth > 64) return false;
    if (j.is_string()) return valid_utf8(j.get_ref<const std::string&>());
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            if (!valid_utf8(it.key()) || !texts_valid(*it, depth + 1)) return false;
    } else if (j.is_array()) {
        for (const auto& v : j)
            if (!texts_valid(v, depth + 1)) return false;
    }
    return true;
}

// The whole payload is one CBOR item whose texts are UTF-8, or why not.
std::optional<json> decode_exactly(std::string_view payload, std::string& why) {
    std::size_t length = 0;
    if (!cbor_well_formed(payload, 32, &length)) {
        why = "is not well-formed CBOR";
        return std::nullopt;
    }
    // An item that ends at byte 9 of a 10-byte payload is well formed but still refused, because
    // the payload must be used up entirely.
    if (length != payload.size()) {
        why = "has bytes after its CBOR";
        return std::nullopt;
    }
    auto j = cbor_to_json(payload);
    if (!j) {
        why = kNotTextKeys;
        return std::nullopt;
    }
    if (!texts_valid(*j)) {
        why = "holds text that is not UTF-8";
        return std::nullopt;
    }
    return j;
}

// contains is false for anything but an object, so this can be called on any value. It must come
// before the subscript, which on a const object requires the key to exist.
bool is_text(const json& j, const char* key) { return j.contains(key) && j[key].is_string(); }

// The hash must be a CBOR byte string; one written as text fails. Its length is not looked at
// here.
bool hashed_uri_complete(const json& j) {
    return j.is_object() && is_text(j, "url") && j.contains("hash") && j["hash"].is_binary();
}

// The caller derives v2 from the claim's label, not from its contents. An empty result means no
// objection, and the reasons are worded to follow "a claim".
std::string check_claim(const Superbox& claim_box, bool v2) {
    const auto payload = claim_box.payload("cbor");
    if (!payload) return "";  // no claim at all is the validator's own finding
    std::string why;
    const auto claim = decode_exactly(*payload, why);
    if (!claim) return "a claim " + why;
    if (!claim->is_object()) return "a claim is not a map";
    // A second-version claim is held to the fields it must have, and extra fields pass. A
    // first-version claim is held to the fields it may have, and missing ones pass.
    if (v2) {
        if (!claim->contains("created_assertions") || !(*claim)["created_assertions"].is_array())
            return "a claim is of no version this reader knows";
        if (!is_text(*claim, "instanceID")) return "a claim has no instance identifier";
        if (!claim->contains("claim_generator_info") || !(*claim)["claim_generator_info"].is_object() ||
            !is_text((*claim)["claim_generator_info"], "name"))
            return "a claim does not name its claim generator";
        if (!is_text(*claim, "signature")) return "a claim names no signature";
    } else {
        static constexpr std::array<std::string_view, 12> kFields = {
            "claim_generator", "claim_generator_info", "signature", "assertions", "dc:format", "instanceID",
            "dc:title", "redacted_assertions", "alg", "alg_soft", "metadata", "claim_generator_hints"};
        // Names must match exactly, so a first-version claim that carries "created_assertions" is
        // refused here.
        for (auto it = claim->begin(); it != claim->end(); ++it)
            if (std::find(kFields.begin(), kFields.end(), it.key()) == kFields.end())
                return "a first-version claim has a field it cannot have";
    }
    return "";
}

// The assertions whose contents the reference decodes: the actions and ingredients of a
// second-version claim, and the active manifest's data hash.
std::string check_assertion(const Superbox& assertion, bool v2_claim, bool active) {
    // Repeated assertions carry a numbered ending: "c2pa.ingredient.v3__2" is treated as
    // "c2pa.ingredient.v3". Without "__", find gives npos and the whole label is kept. The view
    // points into assertion.label.
    const std::string_view label = std::string_view(assertion.label).substr(0, assertion.label.find("__"));
    const bool actions = label == "c2pa.actions" || label == "c2pa.actions.v2";
    const bool ingredient =
        label == "c2pa.ingredient" || label == "c2pa.ingredient.v2" || label == "c2pa.ingredient.v3";
    const bool data_hash = label == "c2pa.hash.data";
    // Actions and ingredients depend on the claim's version, the data hash only on the manifest
    // being the active one. Anything else passes undecoded.
    if (!(v2_claim && (actions || ingredient)) && !(active && data_hash)) return "";
    const auto payload = assertion.payload("cbor");
    if (!payload) return "";
    std::string why;
    const auto j = decode_exactly(*payload, why);
    // An ingredient with keys that are not texts is malformed, not unreadable.
    if (!j && !(ingredient && why == kNotTextKeys)) return "the assertion " + std::string(label) + " " + why;
    // Only an ingredient whose keys are not texts gets this far without a value, and it is not a
    // reason to refuse the store.
    if (!j) return "";
    const std::string malformed = "the assertion " + std::string(label) + " is malformed";
    if (!j->is_object()) return malformed;
    if (data_hash) {
        if (!j->contains("hash") || !(*j)["hash"].is_binary()) return malformed;
        if (!j->contains("pad") || !(*j)["pad"].is_binary()) return malformed;
        // Exclusions may be absent, but if present each needs an unsigned start and length, so a
        // negative number is malformed. Order and overlap are not judged here.
        if (j->contains("exclusions")) {
            if (!(*j)["exclusions"].is_array()) return malformed;
            for (const auto& e : (*j)["exclusions"])
                if (!e.is_object() || !e.contains("start") || !e["start"].is_number_unsigned() ||
                    !e.contains("length") || !e["length"].is_number_unsigned())
                    return malformed;
        }
    } else if (actions) {
        if (!j->contains("actions") || !(*j)["actions"].is_array()) return malformed;
        for (const auto& a : (*j)["actions"]) {
            if (!a.is_object() || !is_text(a, "action")) return malformed;
            // Parameters that are missing or not a map are passed over; inside a map, only the
            // "ingredients" list is checked.
            if (!a.contains("parameters") || !a["parameters"].is_object()) continue;
            const json& p = a["parameters"];
            if (p.contains("ingredients")) {
                if (!p["ingredients"].is_array()) return malformed;
                for (const auto& ref : p["ingredients"])
                    if (!hashed_uri_complete(ref)) return malformed;
            }
        }
    } else {
        // None of these references is required, but one that is present must have both its url and
        // its hash.
        for (const char* key : {"activeManifest", "c2pa_manifest", "claimSignature", "thumbnail"})
            if (j->contains(key) && !hashed_uri_complete((*j)[key])) return malformed;
    }
    return "";
}

// The boxes the reference reads only as they are defined: a known content type, the
// description's optional fields complete, and content boxes of the superbox's own kind.
std::string check_boxes(const Superbox& box, int depth) {
    if (depth > 16) return "";
    // The size test has to come before substr(4), which throws on a shorter string. A type passes
    // as one of the four-character codes followed by the common suffix, or as the embedded file
    // type in full.
    const bool known = box.uuid == kEmbeddedFile ||
                       (box.uuid.size() == 16 && box.uuid.substr(4) == kTypeSuffix &&
                        std::find(kKnownTypes.begin(), kKnownTypes.end(), box.uuid.substr(0, 4)) != kKnownTypes.end());
    if (!known) return "a box of the manifest store has a content type this reader does not know";
    if (!box.description_complete) return "a box description of the manifest store is cut short";
    const std::string_view t = box.type;
    // These kinds may contain only further superboxes, so a plain content box directly inside one
    // is refused.
    const bool holds_boxes = t == "c2pa" || t == "c2ma" || t == "c2cm" || t == "c2um" || t == "c2as";
    if (holds_boxes && !box.boxes.empty()) return "a box of the manifest store holds what it cannot hold";
    // Exactly one content box, of type "cbor", and no nested superbox: an empty box or a second
    // content box is refused too.
    if (t == "c2cl" || t == "c2cs" || t == "cbor") {
        if (!box.children.empty() || box.boxes.size() != 1 || box.boxes.front().first != "cbor")
            return "a box of the manifest store is not the CBOR box it says it is";
    }
    if (t == "json" && (!box.children.empty() || box.boxes.size() != 1 || box.boxes.front().first != "json"))
        return "a box of the manifest store is not the JSON box it says it is";
    for (const auto& child : box.children)
        if (auto why = check_boxes(child, depth + 1); !why.empty()) return why;
    return "";
}

}  // namespace

// The same test for callers outside this file that need only yes or no; the reason is dropped.
bool decodes_exactly(std::string_view payload) {
    std::string why;
    return decode_exactly(payload, why).has_value();
}

std::string refused_store(const Superbox& store) {
    if (auto why = check_boxes(store, 0); !why.empty()) return why;
    // The last child of type c2ma or c2um is the active manifest. A c2cm is examined below but
    // can't be the active one.
    const Superbox* active = nullptr;
    for (const auto& child : store.children)
        if (child.type == "c2ma" || child.type == "c2um") active = &child;
    for (const auto& manifest : store.children) {
        if (manifest.type != "c2ma" && manifest.type != "c2um" && manifest.type != "c2cm") continue;
        // The second-version label is looked up first, so where a manifest has both claims only
        // that one is read.
        const Superbox* claim = manifest.child("c2pa.claim.v2");
        const bool v2 = claim != nullptr;
        if (!claim) claim = manifest.child("c2pa.claim");
        // Stays null when there is no claim or no payload, and the loop over the reference lists
        // then finds nothing.
        json claim_json;
        if (claim) {
            if (auto why = check_claim(*claim, v2); !why.empty()) return why;
            if (auto payload = claim->payload("cbor"))
                if (auto j = cbor_to_json(*payload)) claim_json = std::move(*j);
        }
        // Every assertion box must be one the claim names (the reference finds an assertion
        // by its label, the last part of the reference).
        std::vector<std::string> named;
        for (const char* key : {"assertions", "created_assertions", "gathered_assertions"}) {
            if (!claim_json.is_object() || !claim_json.contains(key) || !claim_json[key].is_array()) continue;
            for (const auto& ref : claim_json[key]) {
                if (!hashed_uri_complete(ref)) return "a claim names a statement without its hash";
                const std::string url = ref["url"].get<std::string>();
                // "self#jumbf=c2pa.assertions/c2pa.hash.data" yields "c2pa.hash.data". Without a
                // slash, npos + 1 wraps to 0 and the whole text is taken.
                named.push_back(url.substr(url.find_last_of('/') + 1));
            }
        }
        // Labels are compared whole here, "__2" ending included. The check runs one way: a named
        // assertion that has no box is not refused here.
        if (const Superbox* assertions = manifest.child("c2pa.assertions"); assertions && claim)
            for (const auto& a : assertions->children)
                if (std::find(named.begin(), named.end(), a.label) == named.end())
                    return "the manifest store holds a statement its claim does not name";
        // Runs after the naming check, so an unnamed statement is reported ahead of one that
        // doesn't decode. Comparing addresses works because both loops refer to the elements of
        // store.children themselves.
        if (const Superbox* assertions = manifest.child("c2pa.assertions"))
            for (const auto& a : assertions->children)
                if (auto why = check_assertion(a, v2, &manifest == active); !why.empty()) return why;
    }
    return "";
}

}  // namespace quellix::c2pa::detail
