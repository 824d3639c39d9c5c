#pragma once

// What the answers hold in full, for the report's Details and for the saved records: every
// metadata member, the Content Credentials, the compression history, the watermark and
// every signal. Plain functions over the payload, no widgets.
//
// Everything here reads an answer from outside, so every text is made valid UTF-8 and cut,
// and every list and nesting is capped: a hostile answer cannot make the window lay out
// megabytes or recurse without end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/payload.h"
#include "service/quellix_api.h"

namespace quellix::report {

inline constexpr std::size_t details_text_cut = 10000;  // code points of one value or text
inline constexpr std::size_t details_max_rows = 500;    // rows of one group
inline constexpr std::size_t details_max_depth = 8;     // nesting flattened or drawn as a tree

// ---- flattened members

struct DetailRow {
    std::string name;   // as sent; a nested member as "GPS.Latitude"
    std::string value;  // the text form, cut at details_text_cut with "…"
    bool operator==(const DetailRow&) const = default;
};

struct FlatMembers {
    std::vector<DetailRow> rows;
    std::size_t left_out = 0;  // rows past details_max_rows
};

// Every member of `object`, in the payload's order (by name, as parsed); nested objects are flattened with "." (an
// empty object is one row, "{}"), arrays and anything deeper than details_max_depth are
// one row in their text form. Nothing for a value that is not an object.
FlatMembers flatten_members(const Payload& object);

// `text` made valid UTF-8 and cut at `limit` code points; a cut text ends in "…".
std::string details_text(std::string_view text, std::size_t limit = details_text_cut);

// ---- signals

struct SignalEntry {
    std::string found_in;  // empty when not sent as a text
    std::string says;      // whole (up to details_text_cut); empty when not sent as a text
    std::string evidence;  // empty when not sent as a text
    // `signed` when the answer says it; otherwise a credential's `signature_validated`
    // (what a validated signature covers); nothing when the answer says neither.
    std::optional<bool> is_signed;
    std::vector<DetailRow> other;  // any further members, flattened
};

// Every element of `signals` that is an object, in order, at most details_max_rows.
std::vector<SignalEntry> signals_of(const Payload& deepfake_data);

// ---- Content Credentials

struct IngredientNode {
    std::string title;
    std::string relationship;
    std::string state;
    std::vector<std::string> codes;
    std::vector<IngredientNode> ingredients;  // an ingredient's own, when the answer nests them
};

struct Credentials {
    std::string state;  // "absent", "unreadable", "invalid", "valid", "trusted", or as sent
    std::vector<std::string> codes;
    std::vector<std::string> info_codes;
    std::optional<std::string> signer, signed_at, alg, claim_generator, problem;
    std::vector<std::string> source_types;
    std::vector<std::string> actions;
    std::vector<IngredientNode> ingredients;
};

// The answer's `content_credentials` when it is an object; texts that are not texts count
// as not sent.
std::optional<Credentials> credentials_of(const Payload& deepfake_data);

// The plain meaning of a Content Credentials status code ("claimSignature.mismatch": "the
// signature does not match what was signed"), or of a state ("trusted"). A code we do not
// know is read by its last part (mismatch, missing, malformed, ...), or has no meaning.
std::string code_meaning(std::string_view code);
std::string state_meaning(std::string_view state);

// ---- failures

// What a failed call left: its HTTP status ("500", or "none" when no answer arrived) and
// its body or message, whole (up to details_text_cut). Nothing for a success or no record.
std::vector<DetailRow> failure_details(const std::optional<EndpointResult>& record);

}  // namespace quellix::report
