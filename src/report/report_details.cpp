/*
 * Reads the loosely typed payload of the service into plain structures and rows, and puts
 * validation codes and states into words. Each read goes through member_or_null, so a member that
 * is absent or of the wrong type gives an empty result instead of an exception. Texts pass through
 * details_text, and lists and nesting stop at details_max_rows and details_max_depth, which keeps
 * an oversized answer from producing an endless report.
 */
#include "report/report_details.h"

#include <utility>

#include "report/report_rules.h"

namespace quellix::report {

namespace {

// Returns a reference into the object, or to one shared null value, so look-ups can follow each
// other without checks between them. The object must outlive the reference; do not pass a
// temporary.
const Payload& member_or_null(const Payload& object, std::string_view key) {
    static const Payload none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it != object.end() ? *it : none;
}

// Absent, not a text and empty all give an empty string; use optional_text where the caller needs
// to see that there was nothing.
std::string text_member(const Payload& object, std::string_view key) {
    const Payload& value = member_or_null(object, key);
    return value.is_string() ? details_text(value.get_ref<const std::string&>()) : std::string();
}

// An empty text counts as not sent, so a value that is present is never blank.
std::optional<std::string> optional_text(const Payload& object, std::string_view key) {
    const Payload& value = member_or_null(object, key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return details_text(value.get_ref<const std::string&>());
}

// The texts of an array member; elements that are not texts are left out.
std::vector<std::string> text_list(const Payload& object, std::string_view key) {
    std::vector<std::string> out;
    const Payload& list = member_or_null(object, key);
    if (!list.is_array()) return out;
    for (const Payload& item : list) {
        // The limit counts the texts kept, not the elements looked at: ["a", 3, "b"] gives two
        // rows, and the 3 uses up none of the limit.
        if (out.size() == details_max_rows) break;
        if (item.is_string()) out.push_back(details_text(item.get_ref<const std::string&>()));
    }
    return out;
}

// Walks depth first and joins the names with dots: {"a": {"b": 1, "c": {}}, "d": [1, 2]} gives the
// rows a.b, a.c and d. The caller makes sure that the first value is an object.
void flatten_into(const Payload& object, const std::string& prefix, std::size_t depth, FlatMembers& out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string name = prefix + valid_utf8(it.key());
        const Payload& value = it.value();
        // Only objects with members are opened. An empty object, an array, or an object at the
        // depth limit becomes a single row holding its text form, so nothing disappears without a
        // trace. The depth test also bounds the recursion.
        if (value.is_object() && !value.empty() && depth + 1 < details_max_depth) {
            flatten_into(value, name + ".", depth + 1, out);
            continue;
        }
        // The walk goes on after the limit only to count, so rows plus left_out is the number of
        // rows an unlimited walk would give.
        if (out.rows.size() == details_max_rows) {
            ++out.left_out;
            continue;
        }
        // Name and value are shortened separately, so a long dotted name does not eat into the
        // value.
        out.rows.push_back({details_text(name), details_text(text_form(value))});
    }
}

// Follows ingredients of ingredients. A list at depth details_max_depth comes back empty, which
// ends the recursion; the row limit holds for each list by itself, not for the whole tree.
std::vector<IngredientNode> ingredients_of(const Payload& list, std::size_t depth) {
    std::vector<IngredientNode> out;
    if (!list.is_array() || depth >= details_max_depth) return out;
    for (const Payload& item : list) {
        if (out.size() == details_max_rows) break;
        // Skipped elements do not count towards the limit, since it is checked against the nodes
        // kept.
        if (!item.is_object()) continue;
        IngredientNode node;
        node.title = text_member(item, "title");
        node.relationship = text_member(item, "relationship");
        node.state = text_member(item, "state");
        node.codes = text_list(item, "codes");
        node.ingredients = ingredients_of(member_or_null(item, "ingredients"), depth + 1);
        out.push_back(std::move(node));
    }
    return out;
}

// Both members are views and must point at string literals, as in the tables below; that lets the
// tables be constexpr.
struct Meaning {
    std::string_view code;
    std::string_view meaning;
};

// The status codes of C2PA validation, in plain words.
constexpr Meaning code_meanings[] = {
    {"claimSignature.validated", "the signature is valid"},
    {"claimSignature.insideValidity", "signed while the signer's certificate was valid"},
    {"claimSignature.outsideValidity", "signed when the signer's certificate was not valid"},
    {"claimSignature.mismatch", "the signature does not match: the credentials were changed after signing"},
    {"claimSignature.missing", "the credentials carry no signature"},
    {"signingCredential.trusted", "the signer's certificate leads to a trusted authority"},
    {"signingCredential.untrusted", "the signer is not on a trust list"},
    {"signingCredential.invalid", "the signer's certificate is not valid for signing"},
    {"signingCredential.expired", "the signer's certificate had expired when it signed"},
    {"signingCredential.revoked", "the signer's certificate was revoked"},
    {"signingCredential.ocsp.skipped", "whether the certificate was revoked was not checked"},
    {"timeStamp.trusted", "the signing time comes from a trusted time-stamp authority"},
    {"timeStamp.untrusted", "the signing time comes from a time-stamp authority not on a trust list"},
    {"timeStamp.mismatch", "the time-stamp does not belong to this signature and was ignored"},
    {"timeStamp.malformed", "the time-stamp cannot be read and was ignored"},
    {"timeStamp.outsideValidity", "the time-stamp authority's certificate was not valid"},
    {"assertion.hashedURI.match", "a signed statement is unchanged"},
    {"assertion.hashedURI.mismatch", "a signed statement was changed after signing"},
    {"assertion.missing", "a signed statement is missing"},
    {"assertion.multipleHardBindings", "the credentials bind to the image more than once"},
    {"assertion.dataHash.match", "the image's bytes are unchanged since signing"},
    {"assertion.dataHash.mismatch", "the image's bytes were changed after signing"},
    {"assertion.dataHash.malformed", "the hash over the image's bytes cannot be read"},
    {"assertion.boxesHash.match", "the image's parts are unchanged since signing"},
    {"assertion.boxesHash.mismatch", "a part of the image was changed after signing"},
    {"assertion.boxesHash.malformed", "the hash over the image's parts cannot be read"},
    {"assertion.boxesHash.unknownBox", "the image holds a part the signature does not cover"},
    {"assertion.bmffHash.mismatch", "the image's contents were changed after signing"},
    {"assertion.cbor.invalid", "a signed statement cannot be read"},
    {"assertion.required.missing", "a statement the credentials must carry is missing"},
    {"assertion.action.malformed", "the list of what was done to the image is malformed"},
    {"assertion.action.ingredientMismatch", "an action names an ingredient the credentials do not hold"},
    {"assertion.ingredient.malformed", "an ingredient's statement is malformed"},
    {"claim.missing", "the credentials hold no claim"},
    {"claim.multiple", "the credentials hold more than one claim"},
    {"claim.hardBindings.missing", "the credentials are not bound to the image's contents"},
    {"manifest.missing", "the credentials named are not in the file"},
    {"manifest.multipleParents", "the credentials name more than one parent"},
    {"ingredient.manifest.missing", "an ingredient's credentials are not in the file"},
    {"ingredient.hashedURI.mismatch", "an ingredient's credentials were changed after signing"},
    {"ingredient.manifest.mismatch", "an ingredient's credentials do not match what was signed"},
    {"ingredient.claimSignature.mismatch", "an ingredient's signature does not match its credentials"},
    {"algorithm.unsupported", "signed with an algorithm that cannot be checked"},
    {"general.error", "the credentials could not be checked"},
};

// A code we do not list, read by its last part.
constexpr Meaning ending_meanings[] = {
    {"mismatch", "does not match what was signed"},
    {"missing", "is missing"},
    {"malformed", "cannot be read"},
    {"untrusted", "is not on a trust list"},
    {"trusted", "is on a trust list"},
    {"invalid", "is not valid"},
    {"expired", "had expired"},
    {"revoked", "was revoked"},
    {"unsupported", "cannot be checked"},
    {"match", "matches what was signed"},
    {"validated", "is valid"},
};

// Looked up by exact, case-sensitive comparison, so a state spelled "Valid" would find nothing.
constexpr Meaning state_meanings[] = {
    {"absent", "the file carries no Content Credentials"},
    {"unreadable", "Content Credentials are there but cannot be read"},
    {"invalid", "a hash, the signature or the signer's certificate fails"},
    {"valid", "intact, but the signer is not on a trust list"},
    {"trusted", "intact, and the signer is on a trust list"},
};

}  // namespace

// The text is made valid UTF-8 before the cut, so the cut works on whole characters and the size
// comparison sees only what the cut removed. The ellipsis comes on top of the limit: if "abc" is
// kept of "abcdef", the result is "abc…".
std::string details_text(std::string_view text, std::size_t limit) {
    const std::string valid = valid_utf8(text);
    std::string cut = cut_code_points(valid, limit);
    if (cut.size() < valid.size()) cut += "…";
    return cut;
}

// Anything but an object gives no rows, which also meets the precondition of flatten_into.
FlatMembers flatten_members(const Payload& object) {
    FlatMembers out;
    if (object.is_object()) flatten_into(object, {}, 0, out);
    return out;
}

// Keeps the order in which the signals were sent. An element that is not an object is skipped; an
// object with none of the known members still gives an entry, with empty texts.
std::vector<SignalEntry> signals_of(const Payload& deepfake_data) {
    std::vector<SignalEntry> out;
    const Payload& signals = member_or_null(deepfake_data, "signals");
    if (!signals.is_array()) return out;
    for (const Payload& signal : signals) {
        if (out.size() == details_max_rows) break;
        if (!signal.is_object()) continue;
        SignalEntry entry;
        entry.found_in = text_member(signal, "found_in");
        entry.says = text_member(signal, "says");
        entry.evidence = text_member(signal, "evidence");
        // A boolean "signed" wins, and "signature_validated" is asked only when there is none.
        // With signed "yes" and signature_validated false the result is false; with neither a
        // boolean, is_signed stays unset, which means unknown and not unsigned.
        const Payload& is_signed = member_or_null(signal, "signed");
        const Payload& validated = member_or_null(signal, "signature_validated");
        if (is_signed.is_boolean()) entry.is_signed = is_signed.get<bool>();
        else if (validated.is_boolean()) entry.is_signed = validated.get<bool>();
        // Collects the members without a field of their own, so that new ones from the service
        // still show up as rows. signature_validated is among them, even when it has just decided
        // is_signed.
        Payload rest = Payload::object();
        for (auto it = signal.begin(); it != signal.end(); ++it) {
            const std::string& key = it.key();
            if (key == "found_in" || key == "says" || key == "evidence" || key == "signed") continue;
            rest[key] = it.value();
        }
        // Nested members get dotted names here too: {"found_in": "XMP", "tool": {"name": "x"}}
        // leaves one row, named tool.name.
        entry.other = flatten_members(rest).rows;
        out.push_back(std::move(entry));
    }
    return out;
}

// nullopt means that there was no content_credentials object. An object without usable members
// still gives a value, with empty texts and lists, so callers can tell the two apart.
std::optional<Credentials> credentials_of(const Payload& deepfake_data) {
    const Payload& cc = member_or_null(deepfake_data, "content_credentials");
    if (!cc.is_object()) return std::nullopt;
    Credentials out;
    out.state = text_member(cc, "state");
    out.codes = text_list(cc, "codes");
    out.info_codes = text_list(cc, "info_codes");
    out.signer = optional_text(cc, "signer");
    out.signed_at = optional_text(cc, "signed_at");
    out.alg = optional_text(cc, "alg");
    out.claim_generator = optional_text(cc, "claim_generator");
    out.problem = optional_text(cc, "problem");
    out.source_types = text_list(cc, "source_types");
    out.actions = text_list(cc, "actions");
    out.ingredients = ingredients_of(member_or_null(cc, "ingredients"), 0);
    return out;
}

// The exact code is tried first, because its wording is more precise than that of its ending.
// Example: "assertion.example.mismatch" is not in the first table, so its last part "mismatch"
// gives "does not match what was signed". An unknown ending gives an empty text.
std::string code_meaning(std::string_view code) {
    for (const Meaning& m : code_meanings) {
        if (m.code == code) return std::string(m.meaning);
    }
    const std::size_t dot = code.rfind('.');
    // A code without a dot has no last part to read, so a bare "mismatch" gives an empty text even
    // though the word is in the table.
    if (dot == std::string_view::npos) return {};
    const std::string_view ending = code.substr(dot + 1);
    // The whole ending is compared, so "untrusted" cannot be taken for "trusted", and the order of
    // the table does not matter.
    for (const Meaning& m : ending_meanings) {
        if (m.code == ending) return std::string(m.meaning);
    }
    return {};
}

// An unknown state gives an empty text; the caller decides what to show instead.
std::string state_meaning(std::string_view state) {
    for (const Meaning& m : state_meanings) {
        if (m.code == state) return std::string(m.meaning);
    }
    return {};
}

// No rows both for a call that succeeded and for one that has no record.
std::vector<DetailRow> failure_details(const std::optional<EndpointResult>& record) {
    if (!record || record->success) return {};
    // With a status the error text is labelled as the service's answer: 503 gives "HTTP status:
    // 503" and "Answer". Without one the rows are "none" and "Message". The second row stays, with
    // an empty text, when no error was recorded.
    return {{"HTTP status", record->status_code ? std::to_string(*record->status_code) : "none"},
            {record->status_code ? "Answer" : "Message", details_text(record->error.value_or(std::string()))}};
}

}  // namespace quellix::report
