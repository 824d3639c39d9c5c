// What the Details list, read from plain payloads: flattened members, signals in full, the
// Content Credentials and their codes in plain words, and what a failed call left.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_details.h"

namespace {

namespace rules = quellix::report;
using rules::DetailRow;

// Checks the functions that turn raw answers into rows and structures for the Details list,
// without any window. Hand-written JSON goes in and the rows, signals, credentials or code
// meanings are compared with what comes out, including members of the wrong type, which are
// dropped or left empty rather than failing. The size limits are tested through the constants in
// the header, and long inputs are made by repeating a short piece.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Rows come out in name order, not in the order of the JSON. Null and true read as "None" and
// "True", and 4.0 keeps its decimal. An array or an empty object is one row in JSON form, while a
// top-level value that is not an object gives no rows at all.
TEST(FlattenMembers, NestedObjectsByDottedNamesOthersInTheirTextForm) {
    struct Case {
        const char* json;
        std::vector<DetailRow> rows;
    } cases[] = {
        {R"({"Make":"Canon","ISO":400,"FNumber":4.0,"Flash":null,"Mirror":true})",
         {{"FNumber", "4.0"}, {"Flash", "None"}, {"ISO", "400"}, {"Make", "Canon"}, {"Mirror", "True"}}},
        {R"({"GPS":{"Latitude":46.02,"Ref":{"Lat":"N"}},"Z":1})",
         {{"GPS.Latitude", "46.02"}, {"GPS.Ref.Lat", "N"}, {"Z", "1"}}},
        {R"({"Empty":{},"List":[1,"a",{"b":2}],"Text":""})", {{"Empty", "{}"}, {"List", R"([1,"a",{"b":2}])"}, {"Text", ""}}},
        {R"({"<b>x</b>":"<i>y</i>"})", {{"<b>x</b>", "<i>y</i>"}}},
        {"[1,2]", {}},
        {R"("text")", {}},
        {"{}", {}},
    };
    for (const auto& c : cases) {
        const rules::FlatMembers flat = rules::flatten_members(Payload::parse(c.json));
        EXPECT_EQ(flat.rows, c.rows) << c.json;
        EXPECT_EQ(flat.left_out, 0u) << c.json;
    }
}

TEST(FlattenMembers, DeepNestingStopsAtTheCapAsOneRow) {
    std::string json = "1";
    // Each turn wraps the text in one more object, giving 20 levels. The row's name uses up 8 of
    // them, and the remaining 12 stay together as its value, which is why that begins with a
    // brace.
    for (int i = 0; i < 20; ++i) json = R"({"a":)" + json + "}";
    const rules::FlatMembers flat = rules::flatten_members(Payload::parse(json));
    ASSERT_EQ(flat.rows.size(), 1u);
    EXPECT_EQ(flat.rows[0].name, "a.a.a.a.a.a.a.a");  // details_max_depth names deep
    EXPECT_EQ(flat.rows[0].value.front(), '{');
}

TEST(FlattenMembers, RowsPastTheCapAreCountedNotListed) {
    Payload many = Payload::object();
    // Starting at 100000 keeps the keys equally long. Seven members more than the cap must give a
    // full list and a count of exactly 7.
    for (std::size_t i = 0; i < rules::details_max_rows + 7; ++i) many["k" + std::to_string(100000 + i)] = i;
    const rules::FlatMembers flat = rules::flatten_members(many);
    EXPECT_EQ(flat.rows.size(), rules::details_max_rows);
    EXPECT_EQ(flat.left_out, 7u);
}

TEST(DetailsText, CutTextsEndInAnEllipsisAndBadBytesAreReplaced) {
    EXPECT_EQ(rules::details_text("short"), "short");
    // The letter é takes two bytes in UTF-8, so this text has twice as many bytes as the limit and
    // still passes uncut: the limit counts characters. One more character causes a cut, and the
    // ellipsis is added on top of the limit, as "abc…" for a limit of 3 shows.
    const std::string whole = repeat("é", rules::details_text_cut);
    EXPECT_EQ(rules::details_text(whole), whole);
    EXPECT_EQ(rules::details_text(whole + "x"), whole + "…");
    // The byte 0xFF can never occur in UTF-8; it is replaced by U+FFFD, whose encoding is the
    // three bytes expected here.
    EXPECT_EQ(rules::details_text("ab\xff"), "ab\xEF\xBF\xBD");
    EXPECT_EQ(rules::details_text("abcdef", 3), "abc…");
}

TEST(Signals, EveryObjectInFullWithWhetherItIsSigned) {
    const auto signals = rules::signals_of(Payload::parse(R"({"signals":[
        {"found_in":"C2PA","says":"signed by X","evidence":"capture","signed":true,"signature_validated":false},
        {"found_in":"C2PA","says":"changed","signature_validated":true},
        {"found_in":"XMP","says":"a marker","signed":false,"weight":{"a":1}},
        {"says":"neither"},
        {"says":7,"found_in":["x"],"signed":"yes"},
        "text", 3, null]})"));
    // Eight elements go in. The string, the number and the null are skipped, while an object stays
    // even when its members are missing or of the wrong type.
    ASSERT_EQ(signals.size(), 5u);
    EXPECT_EQ(signals[0].says, "signed by X");
    EXPECT_EQ(signals[0].evidence, "capture");
    EXPECT_EQ(signals[0].is_signed, true);  // `signed` wins over the credential's own flag
    // The flag that was not used to decide `is_signed` is not lost: it appears among the other
    // rows.
    EXPECT_EQ(signals[0].other, (std::vector<DetailRow>{{"signature_validated", "False"}}));
    // Without a `signed` member, `signature_validated` decides.
    EXPECT_EQ(signals[1].is_signed, true);
    EXPECT_EQ(signals[2].is_signed, false);
    EXPECT_EQ(signals[2].other, (std::vector<DetailRow>{{"weight.a", "1"}}));
    EXPECT_EQ(signals[3].is_signed, std::nullopt);
    EXPECT_EQ(signals[4].says, "");
    EXPECT_EQ(signals[4].found_in, "");
    // "yes" is not a boolean, so the answer is unknown rather than signed or unsigned.
    EXPECT_EQ(signals[4].is_signed, std::nullopt);

    // A lone object in place of the array is not taken as a single signal.
    EXPECT_TRUE(rules::signals_of(Payload::parse(R"({"signals":{"says":"x"}})")).empty());
    EXPECT_TRUE(rules::signals_of(Payload("body text")).empty());
}

TEST(Signals, ALongSaysIsKeptWhole) {
    // 400 times 5 characters makes 2000, and none may be cut at this stage.
    const std::string says = repeat("word ", 400);
    const auto signals = rules::signals_of(Payload{{"signals", {{{"says", says}}}}});
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].says, says);
}

TEST(Credentials, EveryMemberAndTheIngredientTree) {
    const auto cc = rules::credentials_of(Payload::parse(R"({"content_credentials":{
        "state":"invalid","codes":["assertion.dataHash.mismatch", 5],"info_codes":["timeStamp.trusted"],
        "signer":"Example News","alg":"ES256","signed_at":"2024-05-01T10:02:11Z","claim_generator":"App/1",
        "source_types":["http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture"],
        "actions":["c2pa.created","c2pa.edited"],"problem":null,
        "ingredients":[{"title":"a.jpg","relationship":"parentOf","state":"trusted","codes":[],
                        "ingredients":[{"title":"b.png","relationship":"componentOf","state":"invalid",
                                        "codes":["claimSignature.mismatch"]}]},
                       "not an ingredient"]}})"));
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->state, "invalid");
    // The number 5 among the codes is skipped and the text beside it kept.
    EXPECT_EQ(cc->codes, std::vector<std::string>{"assertion.dataHash.mismatch"});
    EXPECT_EQ(cc->info_codes, std::vector<std::string>{"timeStamp.trusted"});
    EXPECT_EQ(cc->signer, "Example News");
    EXPECT_EQ(cc->alg, "ES256");
    EXPECT_EQ(cc->signed_at, "2024-05-01T10:02:11Z");
    EXPECT_EQ(cc->claim_generator, "App/1");
    EXPECT_EQ(cc->problem, std::nullopt);
    EXPECT_EQ(cc->actions, (std::vector<std::string>{"c2pa.created", "c2pa.edited"}));
    // The string in the ingredient list is skipped, so one node remains. The size is asserted
    // before indexing, because reading past the end of a vector is undefined.
    ASSERT_EQ(cc->ingredients.size(), 1u);
    EXPECT_EQ(cc->ingredients[0].title, "a.jpg");
    ASSERT_EQ(cc->ingredients[0].ingredients.size(), 1u);
    EXPECT_EQ(cc->ingredients[0].ingredients[0].codes, std::vector<std::string>{"claimSignature.mismatch"});

    // What the service sends for a file without credentials: the same shape, empty.
    const auto absent = rules::credentials_of(Payload::parse(
        R"({"content_credentials":{"state":"absent","codes":[],"signer":null,"ingredients":[]}})"));
    // An "absent" state still gives a value, with a null signer left unset; only a missing member
    // or one that is not an object gives none, as the last two checks show.
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->state, "absent");
    EXPECT_EQ(absent->signer, std::nullopt);

    EXPECT_FALSE(rules::credentials_of(Payload::parse(R"({"content_credentials":"none"})")));
    EXPECT_FALSE(rules::credentials_of(Payload::parse("{}")));
}

TEST(Credentials, AnIngredientTreeDeeperThanTheCapIsCut) {
    Payload node = {{"title", "leaf"}};
    // The tree is built from the leaf outwards, each node holding the previous one as its only
    // ingredient, so 50 wrappers and the leaf make 51 levels.
    for (int i = 0; i < 50; ++i) node = {{"title", "n" + std::to_string(i)}, {"ingredients", {node}}};
    const auto cc = rules::credentials_of(Payload{{"content_credentials", {{"ingredients", {node}}}}});
    ASSERT_TRUE(cc);
    std::size_t depth = 0;
    // Follows the first ingredient down until a node has none, counting the top node as 1. The
    // result has to equal the cap exactly, so cutting one level early or late fails.
    for (const rules::IngredientNode* at = &cc->ingredients.at(0);; at = &at->ingredients.at(0)) {
        ++depth;
        if (at->ingredients.empty()) break;
    }
    EXPECT_EQ(depth, rules::details_max_depth);
}

// A code with its own wording gets that; otherwise its last part decides, so
// "assertion.somethingNew.mismatch" gets the general text for a mismatch. An unknown ending, a
// code without a dot and an empty code all give an empty string, which means there is nothing to
// explain.
TEST(CodeMeaning, PlainWordsForKnownCodesAndByTheirEnding) {
    struct Case {
        const char* code;
        const char* meaning;
    } cases[] = {
        {"assertion.dataHash.mismatch", "the image's bytes were changed after signing"},
        {"claimSignature.mismatch", "the signature does not match: the credentials were changed after signing"},
        {"signingCredential.untrusted", "the signer is not on a trust list"},
        {"timeStamp.trusted", "the signing time comes from a trusted time-stamp authority"},
        {"ingredient.manifest.missing", "an ingredient's credentials are not in the file"},
        {"assertion.action.malformed", "the list of what was done to the image is malformed"},
        {"assertion.somethingNew.mismatch", "does not match what was signed"},
        {"future.thing.malformed", "cannot be read"},
        {"future.thing.unheardOf", ""},
        {"nodot", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::code_meaning(c.code), c.meaning) << c.code;
    EXPECT_EQ(rules::state_meaning("trusted"), "intact, and the signer is on a trust list");
    EXPECT_EQ(rules::state_meaning("absent"), "the file carries no Content Credentials");
    EXPECT_EQ(rules::state_meaning("odd"), "");
}

TEST(FailureDetails, TheStatusAndTheWholeBodyOrMessage) {
    // More than 5000 characters and a line break, to show that the body is neither shortened nor
    // reduced to its first line.
    const std::string body = "<html>" + repeat("x", 5000) + "</html>\nline two";
    EXPECT_EQ(rules::failure_details(EndpointResult{false, 503, std::nullopt, body}),
              (std::vector<DetailRow>{{"HTTP status", "503"}, {"Answer", body}}));
    // Without a status the text is labelled "Message" rather than "Answer", since no HTTP answer
    // came back.
    EXPECT_EQ(rules::failure_details(EndpointResult{false, std::nullopt, std::nullopt, "Connection failed."}),
              (std::vector<DetailRow>{{"HTTP status", "none"}, {"Message", "Connection failed."}}));
    // Neither a successful call nor a missing result leaves any failure rows.
    EXPECT_TRUE(rules::failure_details(EndpointResult{true, 200, Payload::object(), std::nullopt}).empty());
    EXPECT_TRUE(rules::failure_details(std::nullopt).empty());
}

}  // namespace
