// The report's rules over plain payloads, without widgets.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_rules.h"

namespace {

using quellix::report::Band;
using quellix::report::MetadataSummary;
using quellix::report::Verdict;
namespace rules = quellix::report;

// Builds the record of a call that worked: the aggregate order is success flag, HTTP status, data,
// error. The JSON is parsed first, so success("0.9") carries the number 0.9 and success("null")
// carries a JSON null, which is not the same as having no data.
EndpointResult success(const char* json) { return {true, 200, Payload::parse(json), std::nullopt}; }
// Keeps the body as one JSON text value instead of parsing it. A body that looks like JSON
// therefore still reaches the rules as text, not as an object or a number.
EndpointResult success_text(const char* body) { return {true, 200, Payload(body), std::nullopt}; }
// A call that got no HTTP answer has neither status nor data, only a message. The rules tell this
// case from an HTTP refusal by the missing status.
EndpointResult failure() { return {false, std::nullopt, std::nullopt, "Connection failed."}; }

// Repeats whole pieces, so a piece of several UTF-8 bytes is never split, and the count is a
// number of code points when the piece is one code point. Zero or a negative count gives an empty
// string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- bands

struct BandCase {
    double score;
    Band band;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// struct. Without it a failing case would be reported as raw bytes.
void PrintTo(const BandCase& c, std::ostream* os) { *os << "score " << c.score; }

class BandEdges : public ::testing::TestWithParam<BandCase> {};

// Each band includes its lower edge and excludes its upper one: 0.3 is already likely_authentic,
// while 0.29999999 is still authentic.
TEST_P(BandEdges, StrictEdges) { EXPECT_EQ(rules::band_for_score(GetParam().score), GetParam().band); }

// Every edge is tested from both sides. The values -5.0 and 1e300 show that scores outside 0 to 1
// are not rejected but fall into the first and the last band.
INSTANTIATE_TEST_SUITE_P(Scores, BandEdges,
                         ::testing::Values(BandCase{-5.0, Band::authentic}, BandCase{0.0, Band::authentic},
                                           BandCase{0.29999999, Band::authentic},
                                           BandCase{0.3, Band::likely_authentic},
                                           BandCase{0.49999999, Band::likely_authentic},
                                           BandCase{0.5, Band::suspicious},
                                           BandCase{0.69999999, Band::suspicious},
                                           BandCase{0.7, Band::deepfake}, BandCase{1.0, Band::deepfake},
                                           BandCase{1e300, Band::deepfake}));

TEST(BandStyle, ColoursGlyphsAndTexts) {
    // The expectations are std::string so that the comparisons below look at the characters; two
    // plain char pointers would be compared by address.
    struct Expected {
        Band band;
        std::string colour, glyph, text;
    };
    const std::vector<Expected> table = {
        {Band::authentic, "#2ecc71", "\u2705", "AUTHENTIC"},
        {Band::likely_authentic, "#f39c12", "\u26a0\ufe0f", "LIKELY AUTHENTIC"},
        {Band::suspicious, "#e67e22", "\u26a0\ufe0f", "SUSPICIOUS"},
        {Band::deepfake, "#e74c3c", "\u274c", "DEEPFAKE DETECTED"},
    };
    for (const auto& e : table) {
        const rules::BandStyle style = rules::band_style(e.band);
        EXPECT_EQ(style.colour, e.colour) << e.text;
        EXPECT_EQ(style.glyph, e.glyph) << e.text;
        EXPECT_EQ(style.text, e.text);
    }
}

// ---- verdict details

struct VerdictCase {
    // Becomes the suffix of the generated test name, so it must be unique within the table and
    // made of letters, digits and underscores.
    const char* name;
    const char* payload;
    Band band;
    // A percentage with one decimal. Exact ties go to the even digit: 0.0025 is 0.25 percent and
    // gives 0.2%, 0.0075 is 0.75 percent and gives 0.8%. A value that is present but not a number
    // gives N/A, and a boolean counts as not a number.
    const char* confidence;
    // Three decimals with the same tie rule: 0.0625 gives 0.062 and 0.1875 gives 0.188. The band
    // comes from the raw score and not from this text.
    const char* score;
    // The threshold is shown in its own text form, not as a formatted number: 1 stays 1, 1.0 stays
    // 1.0, null becomes None and a text is taken as it is. It is only displayed; a threshold of 1
    // does not stop a score of 1 from being banded as deepfake.
    const char* threshold;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.payload; }

class VerdictDetails : public ::testing::TestWithParam<VerdictCase> {};

// One call to verdict_for fills the band and all three display texts, so each row checks them
// together and a change in one text cannot slip by unnoticed.
TEST_P(VerdictDetails, FromPayload) {
    const VerdictCase& c = GetParam();
    const Verdict v = rules::verdict_for(success(c.payload));
    // Stops here on another kind, because the band and the texts below describe a banded verdict.
    ASSERT_EQ(v.kind, Verdict::Kind::banded);
    EXPECT_EQ(v.band, c.band);
    EXPECT_EQ(v.confidence, c.confidence);
    EXPECT_EQ(v.score, c.score);
    EXPECT_EQ(v.threshold, c.threshold);
}

// An absent member takes its default: score 0, confidence 0, threshold 0.5. A confidence that
// cannot be read spoils only its own text, and the verdict stays banded. An integer beyond 64 bits
// is read as the nearest double, which is why its printed digits differ from the payload after the
// first seventeen or so. The long threshold is cut after 40 characters, without an ellipsis. The
// is_deepfake flag has no say in the band.
INSTANTIATE_TEST_SUITE_P(
    Payloads, VerdictDetails,
    ::testing::Values(
        VerdictCase{"defaults", "{}", Band::authentic, "0.0%", "0.000", "0.5"},
        VerdictCase{"typical", R"({"raw_score":0.25,"confidence":0.5,"threshold":0.65})", Band::authentic,
                    "50.0%", "0.250", "0.65"},
        VerdictCase{"score_tie_down", R"({"raw_score":0.0625})", Band::authentic, "0.0%", "0.062", "0.5"},
        VerdictCase{"score_tie_up", R"({"raw_score":0.1875})", Band::authentic, "0.0%", "0.188", "0.5"},
        VerdictCase{"confidence_tie_down", R"({"confidence":0.0025})", Band::authentic, "0.2%", "0.000",
                    "0.5"},
        VerdictCase{"confidence_tie_up", R"({"confidence":0.0075})", Band::authentic, "0.8%", "0.000", "0.5"},
        VerdictCase{"confidence_rounds_to_100", R"({"confidence":0.9995,"raw_score":0.9995})", Band::deepfake,
                    "100.0%", "1.000", "0.5"},
        VerdictCase{"integer_values", R"({"confidence":1,"raw_score":1,"threshold":1})", Band::deepfake,
                    "100.0%", "1.000", "1"},
        VerdictCase{"threshold_float_whole", R"({"threshold":1.0})", Band::authentic, "0.0%", "0.000", "1.0"},
        VerdictCase{"threshold_null", R"({"threshold":null})", Band::authentic, "0.0%", "0.000", "None"},
        VerdictCase{"threshold_text", R"({"threshold":"high"})", Band::authentic, "0.0%", "0.000", "high"},
        VerdictCase{"long_threshold_cut", R"({"threshold":"0123456789012345678901234567890123456789extra"})",
                    Band::authentic, "0.0%", "0.000", "0123456789012345678901234567890123456789"},
        VerdictCase{"edge_0_3", R"({"raw_score":0.3})", Band::likely_authentic, "0.0%", "0.300", "0.5"},
        VerdictCase{"edge_0_5", R"({"raw_score":0.5})", Band::suspicious, "0.0%", "0.500", "0.5"},
        VerdictCase{"edge_0_7", R"({"raw_score":0.7})", Band::deepfake, "0.0%", "0.700", "0.5"},
        VerdictCase{"banner_ignores_is_deepfake", R"({"is_deepfake":true,"raw_score":0.1})", Band::authentic,
                    "0.0%", "0.100", "0.5"},
        VerdictCase{"confidence_not_a_number", R"({"confidence":"high","raw_score":0.6})", Band::suspicious,
                    "N/A", "0.600", "0.5"},
        VerdictCase{"confidence_bool", R"({"confidence":true})", Band::authentic, "N/A", "0.000", "0.5"},
        VerdictCase{"score_beyond_64_bits", R"({"raw_score":123456789012345678901234567890})", Band::deepfake,
                    "0.0%", "123456789012345677877719597056.000", "0.5"},
        VerdictCase{"negative_score", R"({"raw_score":-0.5})", Band::authentic, "0.0%", "-0.500", "0.5"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing record, a call without an answer and an HTTP refusal all end in the same kind; the
// details of what went wrong are left to the failure functions tested further down.
TEST(Verdict, FailedOrMissingRecord) {
    EXPECT_EQ(rules::verdict_for(std::nullopt).kind, Verdict::Kind::failed);
    EXPECT_EQ(rules::verdict_for(failure()).kind, Verdict::Kind::failed);
    EndpointResult not_found{false, 404, std::nullopt, "Not Found"};
    EXPECT_EQ(rules::verdict_for(not_found).kind, Verdict::Kind::failed);
}

// A successful record without data is treated like an empty object, so the defaults apply and the
// score of 0 lands in the authentic band. A parsed JSON null is different: it is data, and it is
// unexpected.
TEST(Verdict, SuccessWithoutDataUsesDefaults) {
    const Verdict v = rules::verdict_for(EndpointResult{true, 200, std::nullopt, std::nullopt});
    ASSERT_EQ(v.kind, Verdict::Kind::banded);
    EXPECT_EQ(v.band, Band::authentic);
    EXPECT_EQ(v.confidence, "0.0%");
}

// These calls succeeded, but no score can be read from them: either the answer is not an object,
// or raw_score is present with a value that is not a number. A null raw_score belongs here too,
// because the default of 0 stands in for an absent member and not for a null one.
TEST(Verdict, UnbandableAnswers) {
    for (const EndpointResult& record :
         {success_text("<html>oops</html>"), success_text(""), success("[0.9]"), success("0.9"),
          success("null"), success(R"({"raw_score":"0.9"})"), success(R"({"raw_score":true})"),
          success(R"({"raw_score":false})"), success(R"({"raw_score":null})"),
          success(R"({"raw_score":[0.9]})")}) {
        // Reading data without a check is fine here because each record in the list was built with
        // a payload.
        EXPECT_EQ(rules::verdict_for(record).kind, Verdict::Kind::unexpected) << record.data->dump();
    }
}

// The comparison is with the JSON value false, not with falsiness: 0, null, the text "false" and
// an empty array all leave the verdict banded.
TEST(Verdict, OnlyAnExactFalseConclusiveIsInconclusive) {
    // The second row matters most: a score of 0.95 keeps its deepfake band and its score text
    // although the kind is inconclusive, so code that reads the band must look at the kind first.
    const struct {
        const char* payload;
        Verdict::Kind kind;
        Band band;  // the score's band, kept either way
        const char* score;
    } table[] = {
        {R"({"conclusive":false})", Verdict::Kind::inconclusive, Band::authentic, "0.000"},
        {R"({"conclusive":false,"raw_score":0.95,"confidence":0.9})", Verdict::Kind::inconclusive, Band::deepfake,
         "0.950"},
        {R"({"conclusive":true,"raw_score":0.05})", Verdict::Kind::banded, Band::authentic, "0.050"},
        {R"({"conclusive":0})", Verdict::Kind::banded, Band::authentic, "0.000"},
        {R"({"conclusive":null})", Verdict::Kind::banded, Band::authentic, "0.000"},
        {R"({"conclusive":"false"})", Verdict::Kind::banded, Band::authentic, "0.000"},
        {R"({"conclusive":[]})", Verdict::Kind::banded, Band::authentic, "0.000"},
        {R"({"raw_score":0.6})", Verdict::Kind::banded, Band::suspicious, "0.600"},
    };
    for (const auto& c : table) {
        const Verdict v = rules::verdict_for(success(c.payload));
        EXPECT_EQ(v.kind, c.kind) << c.payload;
        EXPECT_EQ(v.band, c.band) << c.payload;
        EXPECT_EQ(v.score, c.score) << c.payload;
        EXPECT_EQ(v.threshold, "0.5") << c.payload;
    }
    // An answer that cannot be banded stays that, whatever it says about itself.
    EXPECT_EQ(rules::verdict_for(success(R"({"conclusive":false,"raw_score":"x"})")).kind,
              Verdict::Kind::unexpected);
}

// The kind is decided before the band: the same score of 0.9 gives the grey inconclusive banner
// with conclusive set to false, and the red deepfake banner without it.
TEST(Verdict, BannerStyleFollowsTheKind) {
    const auto inconclusive = rules::banner_style(rules::verdict_for(success(R"({"conclusive":false,"raw_score":0.9})")));
    // The result is optional, so it is asserted before the lines below dereference it.
    ASSERT_TRUE(inconclusive);
    EXPECT_STREQ(inconclusive->colour, "#7f8c8d");
    // banner_text joins the glyph and the text with a single space.
    EXPECT_EQ(rules::banner_text(*inconclusive), "\u2754 INCONCLUSIVE");

    const auto banded = rules::banner_style(rules::verdict_for(success(R"({"raw_score":0.9})")));
    ASSERT_TRUE(banded);
    EXPECT_STREQ(banded->colour, "#e74c3c");
    EXPECT_EQ(rules::banner_text(*banded), "\u274c DEEPFAKE DETECTED");

    // A failed call and an unexpected answer have no banner style at all, so callers must test the
    // result before using it.
    EXPECT_FALSE(rules::banner_style(rules::verdict_for(failure())));
    EXPECT_FALSE(rules::banner_style(rules::verdict_for(success_text("oops"))));
}

// ---- verdict kind

TEST(VerdictKind, OneWordForEveryAnswer) {
    using rules::VerdictKind;
    // verdict_kind flattens the verdict to one value: a banded answer gives its band, an
    // inconclusive one hides its band, and both failed and unexpected answers become unavailable.
    // With a score of 0.9, conclusive false gives inconclusive while conclusive 0 gives deepfake.
    const std::vector<std::pair<std::optional<EndpointResult>, VerdictKind>> table = {
        {success(R"({"raw_score":0.0})"), VerdictKind::authentic},
        {success("{}"), VerdictKind::authentic},
        {success(R"({"raw_score":0.3})"), VerdictKind::likely_authentic},
        {success(R"({"raw_score":0.5})"), VerdictKind::suspicious},
        {success(R"({"raw_score":0.7})"), VerdictKind::deepfake},
        {success(R"({"raw_score":0.9,"conclusive":false})"), VerdictKind::inconclusive},
        {success(R"({"raw_score":0.9,"conclusive":0})"), VerdictKind::deepfake},
        {success(R"({"raw_score":"high"})"), VerdictKind::unavailable},
        {success_text("<html>"), VerdictKind::unavailable},
        {failure(), VerdictKind::unavailable},
        {std::nullopt, VerdictKind::unavailable},
    };
    for (const auto& [record, kind] : table) {
        // The message checks both levels, because one row has no record and another has a record
        // without data.
        EXPECT_EQ(rules::verdict_kind(record), kind) << (record && record->data ? record->data->dump() : "none");
    }
}

// A non-empty error on the whole result outranks its records, even when both are usable.
TEST(VerdictKind, EscapedFailureIsUnavailableWhateverTheRecords) {
    AnalysisResult result{success(R"({"raw_score":0.1})"), success("{}"), "worker died"};
    EXPECT_EQ(rules::verdict_kind(result), rules::VerdictKind::unavailable);
    // Clearing the error on the same object shows that nothing else held the verdict back: the
    // first record, with its score of 0.1, now decides and gives authentic.
    result.error.clear();
    EXPECT_EQ(rules::verdict_kind(result), rules::VerdictKind::authentic);
}

// The names have to survive a round trip, so a new kind needs an entry in both directions and a
// row here.
TEST(VerdictKind, NamesReadBack) {
    using rules::VerdictKind;
    const std::vector<std::pair<VerdictKind, std::string>> names = {
        {VerdictKind::authentic, "authentic"},       {VerdictKind::likely_authentic, "likely_authentic"},
        {VerdictKind::suspicious, "suspicious"},     {VerdictKind::deepfake, "deepfake"},
        {VerdictKind::inconclusive, "inconclusive"}, {VerdictKind::unavailable, "unavailable"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(rules::verdict_kind_name(kind), name);
        EXPECT_EQ(rules::verdict_kind_from_name(name), kind);
    }
    // Reading back is exact. The banner's wording, another letter case and an empty string all
    // give no value instead of falling back to some kind.
    EXPECT_FALSE(rules::verdict_kind_from_name("DEEPFAKE DETECTED"));
    EXPECT_FALSE(rules::verdict_kind_from_name("Authentic"));
    EXPECT_FALSE(rules::verdict_kind_from_name(""));
}

TEST(RiskFactor, EmojiApartFromTheWords) {
    // The split happens at the space after a leading emoji, and that space belongs to neither
    // part. When there is no emoji, or an emoji with no words after it, the whole input goes into
    // the words and the emoji part stays empty, so no text is lost. Plain first words such as "No"
    // and a leading space are not mistaken for an emoji.
    const std::vector<std::pair<std::string, rules::RiskFactor>> table = {
        {rules::factor_no_camera, {"\u26a0\ufe0f", "No camera information in metadata"}},
        {rules::factor_editing, {"\u2139\ufe0f", "Image editing software detected"}},
        {"\u2705 done", {"\u2705", "done"}},
        {"No emoji here", {"", "No emoji here"}},
        {"\u26a0\ufe0f", {"", "\u26a0\ufe0f"}},
        {" leading space", {"", " leading space"}},
        {"", {"", ""}},
    };
    // The two parts are compared as one value, so a split at the wrong place fails even if one
    // part happens to match.
    for (const auto& [factor, split] : table) EXPECT_EQ(rules::split_factor(factor), split) << factor;
}

// ---- evidence list

struct EvidenceCase {
    const char* name;
    // A std::string and not a char pointer, since several payloads are built by concatenation and
    // a pointer into such a temporary would dangle once the table is built.
    std::string payload;
    // Each item is a bullet, a space, the says text and, if found_in is a non-empty text, that
    // place in parentheses. Entries that are not objects, or whose says is missing, empty or not a
    // text, are skipped.
    std::vector<std::string> items;
    // Counts the listable signals beyond the tenth, not the array's entries: thirteen entries of
    // which two are unusable leave eleven, so ten are shown and the line says 1 more.
    std::string more;
    // For a banded verdict the note is shown when signals is a non-empty array, even if none of
    // its entries can be listed: [7] is enough, while an empty array or an object is not.
    std::string note;
};

// Prints the name and not the payload, which runs to hundreds of characters in some cases.
void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }

// Builds a payload whose signals say s0, s1 and so on. A count of 2 gives
// {"signals":[{"says":"s0"},{"says":"s1"}]}.
std::string signals_of(int count) {
    std::string out = R"({"signals":[)";
    // The comma goes before each entry but the first. The std::string in the middle is needed
    // because two char pointers cannot be added.
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string(R"({"says":"s)") + std::to_string(i) + "\"}";
    return out + "]}";
}

// The items expected from signals_of, numbered from 0 in the same way; the two must change
// together.
std::vector<std::string> bullets(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("\u2022 s" + std::to_string(i));
    return out;
}

// The first 150 characters take two bytes each, so a cut that counted bytes would end at another
// place and fail the test.
const std::string long_says = repeat("\u00e9", 150) + repeat("x", 250);  // 400 code points

class Evidence : public ::testing::TestWithParam<EvidenceCase> {};

TEST_P(Evidence, ListsWhatTheSignalsSay) {
    const EvidenceCase& c = GetParam();
    // The payload goes through verdict_for and not through a separate evidence function, so the
    // list is tested as part of the verdict it belongs to.
    const Verdict v = rules::verdict_for(success(c.payload.c_str()));
    ASSERT_EQ(v.kind, Verdict::Kind::banded);
    EXPECT_EQ(v.evidence.items, c.items);
    EXPECT_EQ(v.evidence.more, c.more);
    EXPECT_EQ(v.evidence.note, c.note);
}

// The limit of 320 code points covers the whole item with its bullet and ellipsis: 2 for the
// bullet and space, 150 and 167 of the text, 1 for the ellipsis. The place is appended before the
// cut, so it is lost here. A text of 318 fits exactly and gets no ellipsis. The note works alike
// with a limit of 400: 450 emoji become 399 and an ellipsis. Markup characters pass through
// unchanged, so whoever displays these texts must treat them as plain text.
INSTANTIATE_TEST_SUITE_P(
    Signals, Evidence,
    ::testing::Values(
        EvidenceCase{"none", "{}", {}, "", ""},
        EvidenceCase{"with_and_without_place",
                     R"({"signals":[{"says":"generation data","found_in":"PNG tEXt chunk \"parameters\""},
                                    {"says":"no place"}]})",
                     {"\u2022 generation data (PNG tEXt chunk \"parameters\")", "\u2022 no place"}, "", ""},
        EvidenceCase{"not_an_array", R"({"signals":{"says":"x"}})", {}, "", ""},
        EvidenceCase{"a_text", R"({"signals":"says a lot"})", {}, "", ""},
        EvidenceCase{"items_not_objects", R"({"signals":[1,"x",null,true,["says"],{"says":"kept"}]})",
                     {"\u2022 kept"}, "", ""},
        EvidenceCase{"says_not_a_text",
                     R"({"signals":[{"says":5},{"says":null},{"says":["x"]},{"says":{}},{"says":""},
                                    {"found_in":"XMP"}]})",
                     {}, "", ""},
        EvidenceCase{"found_in_not_a_text", R"({"signals":[{"says":"a","found_in":3},{"says":"b","found_in":""}]})",
                     {"\u2022 a", "\u2022 b"}, "", ""},
        EvidenceCase{"ten_fit", signals_of(10), bullets(10), "", ""},
        EvidenceCase{"eleven", signals_of(11), bullets(10), "\u2026 and 1 more", ""},
        EvidenceCase{"twenty_five", signals_of(25), bullets(10), "\u2026 and 15 more", ""},
        EvidenceCase{"skipped_items_not_counted_as_more",
                     R"({"signals":[{"says":"s0"},{"says":"s1"},{"says":"s2"},{"says":"s3"},{"says":"s4"},
                                    {"says":"s5"},{"says":"s6"},{"says":"s7"},{"says":"s8"},{"says":"s9"},
                                    1,{"says":2},{"says":"s10"}]})",
                     bullets(10), "\u2026 and 1 more", ""},
        EvidenceCase{"item_cut_at_320_code_points", R"({"signals":[{"says":")" + long_says + R"(","found_in":"XMP"}]})",
                     {"\u2022 " + repeat("\u00e9", 150) + repeat("x", 167) + "\u2026"}, "", ""},
        EvidenceCase{"item_of_exactly_320_code_points_is_whole",
                     R"({"signals":[{"says":")" + repeat("y", 318) + R"("}]})", {"\u2022 " + repeat("y", 318)}, "",
                     ""},
        EvidenceCase{"markup_kept_as_text", R"({"signals":[{"says":"<b>bold</b> &amp; <img src=x>","found_in":"<i>"}]})",
                     {"\u2022 <b>bold</b> &amp; <img src=x> (<i>)"}, "", ""},
        EvidenceCase{"note_under_the_list", R"({"signals":[{"says":"a"}],"note":"No marker is no evidence."})",
                     {"\u2022 a"}, "", "No marker is no evidence."},
        EvidenceCase{"note_when_no_signal_is_listable", R"({"signals":[7],"note":"n"})", {}, "", "n"},
        EvidenceCase{"note_without_signals", R"({"note":"n"})", {}, "", ""},
        EvidenceCase{"note_with_empty_signals", R"({"signals":[],"note":"n"})", {}, "", ""},
        EvidenceCase{"note_with_signals_not_an_array", R"({"signals":{"says":"x"},"note":"n"})", {}, "", ""},
        EvidenceCase{"note_cut_at_400", R"({"signals":[1],"note":")" + repeat("\U0001F600", 450) + R"("})", {}, "",
                     repeat("\U0001F600", 399) + "\u2026"},
        EvidenceCase{"note_not_a_text", R"({"note":["x"],"signals":[{"says":"a"}]})", {"\u2022 a"}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An inconclusive verdict drops the condition on signals, since its note may be the sole
// explanation a reader gets. The last two rows show that conclusive must again be exactly false,
// and a note that is not a text still counts as none.
TEST(Evidence, AnInconclusiveVerdictShowsItsNoteEvenWithoutSignals) {
    struct Case {
        const char* payload;
        const char* note;
    } cases[] = {
        {R"({"conclusive":false,"note":"No marker is no evidence."})", "No marker is no evidence."},
        {R"({"conclusive":false,"signals":[],"note":"n"})", "n"},
        {R"({"conclusive":false,"signals":"x","note":"n"})", "n"},
        {R"({"conclusive":false,"note":7})", ""},
        {R"({"conclusive":false})", ""},
        {R"({"conclusive":true,"note":"n"})", ""},
        {R"({"conclusive":0,"note":"n"})", ""},
    };
    for (const auto& c : cases) {
        const Verdict v = rules::verdict_for(success(c.payload));
        EXPECT_EQ(v.evidence.note, c.note) << c.payload;
        // The note does not bring in items: the signals here are absent, empty or not an array, so
        // the list stays empty.
        EXPECT_TRUE(v.evidence.items.empty()) << c.payload;
    }
}

// Evidence goes with a banner. A failed call, a text body and an answer with an unreadable score
// give none, even when the body holds well-formed signals and a note.
TEST(Evidence, NothingForAnswersWithoutABanner) {
    for (const EndpointResult& record : {failure(), success_text(R"({"signals":[{"says":"x"}]})"),
                                         success(R"({"raw_score":"x","signals":[{"says":"x"}],"note":"n"})")}) {
        EXPECT_TRUE(rules::verdict_for(record).evidence.empty());
    }
    // Inconclusive answers do have a banner, so their signals are listed like those of a banded
    // verdict.
    const Verdict inconclusive =
        rules::verdict_for(success(R"({"conclusive":false,"signals":[{"says":"a C2PA store"}],"note":"n"})"));
    EXPECT_EQ(inconclusive.evidence.items, std::vector<std::string>{"\u2022 a C2PA store"});
    EXPECT_EQ(inconclusive.evidence.note, "n");
}

// ---- failure reason

TEST(FailureReason, StatusAndFirstLineOrTheMessage) {
    // With a status, the reason is the status followed by the first line of the error; without
    // one, it is the message alone. A carriage return at the line's end is dropped. If the first
    // line is empty the status stands alone, and the second line is not used in its place.
    const struct {
        std::optional<EndpointResult> record;
        // At most 200 code points including the prefix: "HTTP 500: " takes 10, which leaves 190 of
        // the body. The row of 250 three-byte characters shows that characters are counted and not
        // bytes. An invalid byte becomes U+FFFD, and a success or a missing record gives an empty
        // string.
        std::string reason;
    } table[] = {
        {EndpointResult{false, 500, std::nullopt, "Internal error\nat line 2\n"}, "HTTP 500: Internal error"},
        {EndpointResult{false, 404, std::nullopt, "Not Found"}, "HTTP 404: Not Found"},
        {EndpointResult{false, 400, std::nullopt, "{\"error\": \"not an image\"}\r\nx"},
         "HTTP 400: {\"error\": \"not an image\"}"},
        {EndpointResult{false, 503, std::nullopt, ""}, "HTTP 503"},
        {EndpointResult{false, 502, std::nullopt, std::nullopt}, "HTTP 502"},
        {EndpointResult{false, 500, std::nullopt, "\nsecond"}, "HTTP 500"},
        {EndpointResult{false, 500, std::nullopt, repeat("a", 300)}, "HTTP 500: " + repeat("a", 190)},
        {EndpointResult{false, std::nullopt, std::nullopt, "Connection failed. Please check if server is running."},
         "Connection failed. Please check if server is running."},
        {EndpointResult{false, std::nullopt, std::nullopt, "Request timed out after 30 seconds"},
         "Request timed out after 30 seconds"},
        {EndpointResult{false, std::nullopt, std::nullopt, repeat("\u6f22", 250)}, repeat("\u6f22", 200)},
        {EndpointResult{false, 500, std::nullopt, "bad \xff byte"}, "HTTP 500: bad \uFFFD byte"},
        {success("{}"), ""},
        {std::nullopt, ""},
    };
    for (const auto& c : table) EXPECT_EQ(rules::failure_reason(c.record), c.reason) << c.reason;
}

// ---- failure sentence and detail

EndpointResult answered(int status, std::optional<std::string> body) {
    // An HTTP answer that is no success: the body travels in the same error field as a transport
    // message, and the status is what marks it as a body.
    return {false, status, std::nullopt, std::move(body)};
}
// The other kind of failure, with a message and no status. Its wording matters, because
// failure_sentence recognises the cause by this text.
EndpointResult message(std::string text) { return {false, std::nullopt, std::nullopt, std::move(text)}; }

TEST(FailureSentence, OnePlainSentencePerWayACallFails) {
    const std::string url = "http://127.0.0.1:8000";
    // With a status, the sentence depends on the code, and the service's own reason comes from the
    // error member of a JSON body. Other bodies, such as HTML, are not quoted. Without a status,
    // the sentence depends on how the message begins; text that matches no known form is quoted
    // after "The call failed".
    const struct {
        const char* name;
        std::optional<EndpointResult> record;
        // The ending is normalised: a full stop is added unless the reason has one, as in "try
        // again shortly." The limit of 50 MiB and the number of seconds are lifted from the
        // messages as text, so 0.5 stays 0.5. In the row for a file that is gone, the quoted path
        // itself contains a colon and a space, so the reason has to be taken from after the
        // closing quote and not from the first colon.
        std::string sentence;
    } table[] = {
        {"too_large_with_the_limit", answered(413, R"({"error":"the upload is larger than 50 MiB"})"),
         "The service refused the file: it is larger than the 50 MiB the service accepts."},
        {"too_large_without_a_reason", answered(413, "<html>Request Entity Too Large</html>"),
         "The service refused the file: it is larger than the service accepts."},
        {"damaged_with_the_services_reason", answered(400, R"({"error":"the image is damaged or cannot be decoded"})"),
         "The service refused the file: the image is damaged or cannot be decoded."},
        {"bad_request_without_a_reason", answered(400, ""), "The service refused the file (HTTP 400)."},
        {"token", answered(401, R"({"error":"the request needs the service's access token"})"),
         "The service wants an access token, and none was accepted (HTTP 401)."},
        {"not_an_analysis_service", answered(404, "Not Found"),
         "http://127.0.0.1:8000 answered, but not as an analysis service (HTTP 404)."},
        {"busy", answered(503, R"({"error":"the service is busy; try again shortly."})"),
         "The service is not available at the moment (HTTP 503): the service is busy; try again shortly."},
        {"server_error_body_not_shown", answered(500, "<b>boom</b>\ntrace"),
         "The service failed while analysing the file (HTTP 500)."},
        {"reason_first_line_only", answered(500, R"({"error":"out of memory\nat decode.cpp:12"})"),
         "The service failed while analysing the file (HTTP 500): out of memory."},
        {"other_refusal", answered(418, std::nullopt), "The service refused the request (HTTP 418)."},
        {"not_a_result", answered(204, ""), "The service answered HTTP 204 instead of a result."},
        {"nothing_listening", message("Connection failed. Please check if server is running."),
         "Nothing is listening at http://127.0.0.1:8000."},
        {"idle_time_out", message("Request timed out after 30 seconds"), "No answer came within 30 s."},
        {"whole_answer_deadline", message("Request timed out after 60 seconds"), "No answer came within 60 s."},
        {"fraction_of_a_second", message("Request timed out after 0.5 seconds"), "No answer came within 0.5 s."},
        {"cancelled", message("Analysis cancelled"), "The analysis was cancelled."},
        {"file_gone", message("Cannot open \"/tmp/a: b.jpg\": No such file or directory"),
         "The image file could not be opened: No such file or directory."},
        {"file_unreadable", message("Cannot read \"/tmp/a.jpg\": Input/output error"),
         "The image file could not be read: Input/output error."},
        {"answer_too_large", message("Response too large"), "The service's answer was too large to read."},
        {"anything_else", message("SSL connect error: certificate has expired."),
         "The call failed: SSL connect error: certificate has expired."},
        {"success", success("{}"), ""},
        {"no_record", std::nullopt, ""},
    };
    // The address is passed to every row, although only the sentences about an unreachable or a
    // wrong service mention it.
    for (const auto& c : table) EXPECT_EQ(rules::failure_sentence(c.record, url), c.sentence) << c.name;

    // Without the address, the sentence still reads.
    EXPECT_EQ(rules::failure_sentence(message("Connection failed. Please check if server is running.")),
              "Nothing is listening at the service's address.");
    EXPECT_EQ(rules::failure_sentence(answered(404, "")), "The address answered, but not as an analysis service (HTTP 404).");
}

TEST(FailureSentence, TheServicesReasonIsCutAndNeverMarkup) {
    // The reason is cut to 160 characters and the full stop is added afterwards, so the end of the
    // sentence survives the cut.
    const std::string reason = rules::failure_sentence(answered(500, R"({"error":")" + repeat("x", 400) + R"("})"));
    EXPECT_EQ(reason, "The service failed while analysing the file (HTTP 500): " + repeat("x", 160) + ".");
    // A body that is not an object with a text reason gives the status alone.
    for (const char* body : {R"(["error"])", R"({"error":5})", R"({"error":"  "})", "error: x"})
        EXPECT_EQ(rules::failure_sentence(answered(403, body)), "The service refused access (HTTP 403).") << body;
}

// The detail is the long counterpart of failure_reason: it keeps the JSON body as it came and all
// of its lines, where the reason stops at the first line break.
TEST(FailureDetail, TheStatusAndTheWholeBody) {
    EXPECT_EQ(rules::failure_detail(answered(413, R"({"error":"the upload is larger than 50 MiB"})")),
              R"(HTTP 413: {"error":"the upload is larger than 50 MiB"})");
    EXPECT_EQ(rules::failure_detail(answered(500, "line 1\nline 2")), "HTTP 500: line 1\nline 2");
    EXPECT_EQ(rules::failure_detail(answered(502, std::nullopt)), "HTTP 502");
    EXPECT_EQ(rules::failure_detail(message("Request timed out after 30 seconds")), "Request timed out after 30 seconds");
    // The limit is 4000 including the prefix: 10 characters for "HTTP 500: " and 3990 of the body.
    EXPECT_EQ(rules::failure_detail(answered(500, repeat("a", 5000))), "HTTP 500: " + repeat("a", 3990));
    // Invalid UTF-8 is replaced here as well, so the text can be handed to code that expects valid
    // UTF-8.
    EXPECT_EQ(rules::failure_detail(answered(500, "bad \xff byte")), "HTTP 500: bad \uFFFD byte");
    EXPECT_EQ(rules::failure_detail(success("{}")), "");
    EXPECT_EQ(rules::failure_detail(std::nullopt), "");
}

// ---- code point cut

TEST(CutCodePoints, NeverSplitsACharacter) {
    // Characters of two, three and four bytes are used so that a limit counted in bytes would
    // fail: 50 of the three-byte ones are 150 bytes and must shrink to 120, not to 40.
    const std::string e_acute = "\u00e9";        // 2 bytes
    const std::string cjk = "\u6f22";            // 3 bytes
    const std::string emoji = "\U0001F600";      // 4 bytes
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // A text at or below the limit comes back unchanged, and no ellipsis marks a cut. The unit is
    // the code point and not the visible character: with 39 letters in front, the e is the
    // fortieth and its combining accent is dropped. A limit of 0 gives an empty text.
    const std::vector<Case> table = {
        {"", 40, ""},
        {repeat("a", 40), 40, repeat("a", 40)},
        {repeat("a", 60), 40, repeat("a", 40)},
        {repeat(e_acute, 41), 40, repeat(e_acute, 40)},
        {repeat(cjk, 50), 40, repeat(cjk, 40)},
        {repeat(emoji, 45), 40, repeat(emoji, 40)},
        {repeat("a", 39) + emoji + "b", 40, repeat("a", 39) + emoji},
        {repeat("a", 39) + "e\u0301", 40, repeat("a", 39) + "e"},  // a combining mark is its own code point
        {emoji + emoji, 0, ""},
    };
    for (const auto& c : table) EXPECT_EQ(rules::cut_code_points(c.text, c.limit), c.expected) << c.text;
}

// ---- metadata

using Rows = std::vector<std::pair<std::string, std::string>>;

// Turns the rows into plain pairs, so that a whole table can be compared and printed by GoogleTest
// in one step, order included.
Rows rows_of(const char* exif_json) {
    Rows out;
    for (const auto& row : rules::key_rows(Payload::parse(exif_json))) out.emplace_back(row.caption, row.value);
    return out;
}

// The captions as key_rows gives them, emoji included. They are spelled out here and not taken
// from the header, so a change of caption shows up as a failure.
const std::string camera = "\U0001F4F7 Camera";
const std::string date = "\U0001F4C5 Date";
const std::string dimensions = "\U0001F5BC\uFE0F Dimensions";
const std::string software = "\U0001F4BE Software";

struct RowCase {
    const char* name;
    const char* exif;
    // The rows expected to be visible. A hidden row is left out altogether instead of being listed
    // with an empty value.
    Rows rows;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.exif; }

class KeyRows : public ::testing::TestWithParam<RowCase> {};

// Comparing the lists also fixes the order: camera, date, dimensions, software, with hidden rows
// closing the gap.
TEST_P(KeyRows, VisibleRowsInOrder) { EXPECT_EQ(rows_of(GetParam().exif), GetParam().rows); }

// A row is hidden when its value is empty or falsy, when its text contains None, or when it is
// exactly "N/A N/A". A null part turns into None and so hides its row. With Make and Model both
// absent the camera reads "N/A N/A" and goes, but "N/A x N/A" is a different text and stays, as
// does a camera of two empty parts, which is a single space. DateTimeOriginal is used whenever its
// key is present, so a null or empty one hides the date even beside a good DateTime.
INSTANTIATE_TEST_SUITE_P(
    Metadata, KeyRows,
    ::testing::Values(
        RowCase{"empty", "{}", {{date, "N/A"}, {dimensions, "N/A x N/A"}, {software, "N/A"}}},
        RowCase{"full",
                R"({"Make":"Canon","Model":"EOS R5","DateTimeOriginal":"2024:05:01 10:00:00",
                    "ImageWidth":640,"ImageHeight":480,"Software":"Firmware 1.1"})",
                {{camera, "Canon EOS R5"},
                 {date, "2024:05:01 10:00:00"},
                 {dimensions, "640 x 480"},
                 {software, "Firmware 1.1"}}},
        RowCase{"make_only", R"({"Make":"Canon"})",
                {{camera, "Canon N/A"}, {date, "N/A"}, {dimensions, "N/A x N/A"}, {software, "N/A"}}},
        RowCase{"model_only", R"({"Model":"X100"})",
                {{camera, "N/A X100"}, {date, "N/A"}, {dimensions, "N/A x N/A"}, {software, "N/A"}}},
        RowCase{"make_empty", R"({"Make":"","Software":""})",
                {{camera, " N/A"}, {date, "N/A"}, {dimensions, "N/A x N/A"}}},
        RowCase{"make_and_model_empty", R"({"Make":"","Model":"","Software":""})",
                {{camera, " "}, {date, "N/A"}, {dimensions, "N/A x N/A"}}},
        RowCase{"null_parts_hide", R"({"Make":null,"Model":"X","ImageWidth":null,"ImageHeight":10,
                                       "DateTime":"2024"})",
                {{date, "2024"}, {software, "N/A"}}},
        RowCase{"original_date_null_hides_even_with_date", R"({"DateTimeOriginal":null,"DateTime":"2024"})",
                {{dimensions, "N/A x N/A"}, {software, "N/A"}}},
        RowCase{"original_date_empty_hides", R"({"DateTimeOriginal":"","DateTime":"2024"})",
                {{dimensions, "N/A x N/A"}, {software, "N/A"}}},
        RowCase{"file_date_used", R"({"DateTime":"2023:01:02"})",
                {{date, "2023:01:02"}, {dimensions, "N/A x N/A"}, {software, "N/A"}}},
        RowCase{"contains_none_hides", R"({"Software":"NoneSuch Editor","DateTime":"x None y"})",
                {{dimensions, "N/A x N/A"}}},
        RowCase{"none_is_case_sensitive", R"({"Software":"none","DateTime":"NONE"})",
                {{date, "NONE"}, {dimensions, "N/A x N/A"}, {software, "none"}}},
        RowCase{"exact_na_na_hides_any_row", R"({"Software":"N/A N/A","DateTime":"N/A  N/A"})",
                {{date, "N/A  N/A"}, {dimensions, "N/A x N/A"}}},
        RowCase{"falsy_values_hide", R"({"Software":0,"DateTime":false})", {{dimensions, "N/A x N/A"}}},
        RowCase{"numbers_in_text_form", R"({"Software":2.5,"DateTime":20240101,"ImageWidth":1e20,
                                            "ImageHeight":0.0001})",
                {{date, "20240101"}, {dimensions, "1e+20 x 0.0001"}, {software, "2.5"}}},
        RowCase{"true_value", R"({"Software":true})",
                {{date, "N/A"}, {dimensions, "N/A x N/A"}, {software, "True"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyRows, LongValuesCutAtFortyCodePoints) {
    const std::string long_software = repeat("abcdefghij", 6);
    const std::string emoji_camera = repeat("\U0001F600", 45);
    // The inner pairs make this a JSON object with two members. Date and dimensions are absent and
    // fall back to their N/A texts.
    Payload exif = {{"Software", long_software}, {"Make", emoji_camera}};
    const auto rows = rules::key_rows(exif);
    // With Make set, all four rows are visible, so front is the camera and back is the software;
    // the size is asserted before relying on that.
    ASSERT_EQ(rows.size(), 4u);
    // The camera text is 45 emoji followed by " N/A", and the cut comes after the joining, so the
    // 40 kept code points are all emoji and the missing model is not seen.
    EXPECT_EQ(rows.front().value, repeat("\U0001F600", 40));
    // substr counts bytes, which matches code points here because the text is plain ASCII.
    EXPECT_EQ(rows.back().value, long_software.substr(0, 40));
}

TEST(MetadataCount, CountsEveryTruthyMember) {
    // The four that count are a, h, i and k. Containers count when they are non-empty, whatever
    // they hold, so [0] and {"x":0} are truthy, and so is a text of one space. Zero in either
    // number form, false, null and empty values are not.
    EXPECT_EQ(rules::truthy_member_count(Payload::parse(
                  R"({"a":1,"b":0,"c":"","d":null,"e":[],"f":{},"g":false,"h":[0],"i":" ","j":0.0,"k":{"x":0}})")),
              4u);
    EXPECT_EQ(rules::truthy_member_count(Payload::object()), 0u);
}

// The result is a pointer to an object or null. Callers have to test it, since an answer of any
// JSON type can arrive here.
TEST(MetadataObject, UnwrapsExifDataWhenPresent) {
    const Payload wrapped = Payload::parse(R"({"exif_data":{"Make":"A"},"Model":"B"})");
    const Payload* exif = rules::metadata_object(wrapped);
    ASSERT_NE(exif, nullptr);
    EXPECT_EQ(*exif, Payload::parse(R"({"Make":"A"})"));

    const Payload direct = Payload::parse(R"({"Make":"A"})");
    // Comparing addresses shows that the payload itself is returned and not a copy, so the pointer
    // is valid no longer than the payload it was taken from.
    EXPECT_EQ(rules::metadata_object(direct), &direct);

    // When exif_data is present but not an object, the outer object is not used in its place,
    // although it is an object itself. Null therefore means that there is no metadata to read.
    for (const char* not_object : {R"({"exif_data":null})", R"({"exif_data":"x"})", R"({"exif_data":[1]})",
                                   R"({"exif_data":3})", "[1]", "\"text\"", "null"}) {
        // The parsed payload is a temporary, which is enough because the pointer is compared
        // within the same expression and never followed.
        EXPECT_EQ(rules::metadata_object(Payload::parse(not_object)), nullptr) << not_object;
    }
}

TEST(MetadataSummary, WrapperAndDirectFormsAgree) {
    const char* members = R"({"Make":"Nikon","Model":"Z6","DateTime":"2022","Flash":0,"ISO":100})";
    // The members beside the wrapper are traps: if they were read, the count would grow and the
    // software row would say GIMP instead of N/A.
    const std::string wrapped = std::string(R"({"exif_data":)") + members + R"(,"ignored":"yes","Software":"GIMP"})";
    const MetadataSummary direct = rules::metadata_for(success(members));
    const MetadataSummary unwrapped = rules::metadata_for(success(wrapped.c_str()));
    ASSERT_EQ(direct.kind, MetadataSummary::Kind::summary);
    ASSERT_EQ(unwrapped.kind, MetadataSummary::Kind::summary);
    // Make, Model, DateTime and ISO count; Flash is 0 and does not.
    EXPECT_EQ(direct.count, 4u);
    EXPECT_EQ(unwrapped.count, direct.count);
    // The sizes have to match before the loop uses one index for both lists.
    ASSERT_EQ(unwrapped.rows.size(), direct.rows.size());
    for (std::size_t i = 0; i < direct.rows.size(); ++i) {
        EXPECT_EQ(unwrapped.rows[i].caption, direct.rows[i].caption);
        EXPECT_EQ(unwrapped.rows[i].value, direct.rows[i].value);
    }
}

TEST(MetadataSummary, Kinds) {
    EXPECT_EQ(rules::metadata_for(std::nullopt).kind, MetadataSummary::Kind::failed);
    EXPECT_EQ(rules::metadata_for(failure()).kind, MetadataSummary::Kind::failed);
    // An answer that came but holds no metadata object is title_only, which keeps it apart from a
    // call that failed.
    for (const EndpointResult& record : {success_text("not json"), success("[1,2]"), success("null"),
                                         success(R"({"exif_data":null})"), success(R"({"exif_data":[]})")}) {
        EXPECT_EQ(rules::metadata_for(record).kind, MetadataSummary::Kind::title_only) << record.data->dump();
    }
    // Success without data counts as an empty object, as it does for the verdict. That leaves
    // three rows, date, dimensions and software with their N/A texts, because the camera row is
    // hidden when both of its parts are missing.
    const MetadataSummary no_data = rules::metadata_for(EndpointResult{true, 200, std::nullopt, std::nullopt});
    EXPECT_EQ(no_data.kind, MetadataSummary::Kind::summary);
    EXPECT_EQ(no_data.count, 0u);
    EXPECT_EQ(no_data.rows.size(), 3u);
}

// ---- risk factors

const std::string deepfake = rules::factor_deepfake;
// The expected texts are the header's own constants, so the table below checks which factors fire
// and in what order, not how they are worded.
const std::string no_camera = rules::factor_no_camera;
const std::string no_date = rules::factor_no_date;
const std::string editing = rules::factor_editing;

const std::string not_performed = rules::factor_deepfake_not_performed;
const std::string no_evidence = rules::factor_no_evidence;
const std::string not_checked = rules::factor_metadata_not_checked;

// Metadata that fires no rule: it names a camera, has a date and carries no software. Cases about
// the verdict use it so that any factor they see comes from the verdict.
const char* const camera_and_date = R"({"Make":"Canon","DateTime":"2024"})";
// A banded verdict that fires nothing, for the cases about the metadata rules.
const EndpointResult clean = success(R"({"raw_score":0.1})");

struct RiskCase {
    const char* name;
    // Both records are optional because either call may have left none. A missing record gives the
    // same factors as a failed one.
    std::optional<EndpointResult> deepfake_record;
    std::optional<EndpointResult> exif_record;
    // The order is fixed: the deepfake factor, then the state of the verdict, then the metadata.
    // An empty list means that no rule fired.
    std::vector<std::string> factors;
};

void PrintTo(const RiskCase& c, std::ostream* os) { *os << c.name; }

class RiskFactors : public ::testing::TestWithParam<RiskCase> {};

TEST_P(RiskFactors, FireInOrder) {
    // The empty third member is the error of the whole result, so these cases depend on the two
    // records alone.
    AnalysisResult result{GetParam().deepfake_record, GetParam().exif_record, {}};
    EXPECT_EQ(rules::risk_factors(result), GetParam().factors);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RiskFactors,
    ::testing::Values(
        RiskCase{"both_failed", failure(), failure(), {not_performed, not_checked}},
        RiskCase{"records_missing", std::nullopt, std::nullopt, {not_performed, not_checked}},
        RiskCase{"verdict_failed_only", failure(), success(camera_and_date), {not_performed}},
        RiskCase{"metadata_failed_only", success(R"({"raw_score":0.2})"), failure(), {not_checked}},
        RiskCase{"metadata_missing_only", success(R"({"raw_score":0.2})"), std::nullopt, {not_checked}},
        RiskCase{"clean", success(R"({"raw_score":0.2})"), success(camera_and_date), {}},
        RiskCase{"is_deepfake_wins_over_low_score", success(R"({"is_deepfake":true,"raw_score":0.2})"),
                 success(camera_and_date), {deepfake}},
        RiskCase{"score_exactly_0_7_is_no_factor", success(R"({"raw_score":0.7})"), success(camera_and_date), {}},
        RiskCase{"score_above_0_7", success(R"({"raw_score":0.70001})"), success(camera_and_date), {deepfake}},
        RiskCase{"integer_score", success(R"({"raw_score":1})"), success(camera_and_date), {deepfake}},
        RiskCase{"truthy_is_deepfake_text", success(R"({"is_deepfake":"yes"})"), success(camera_and_date),
                 {deepfake}},
        RiskCase{"score_as_text_cannot_be_banded", success(R"({"raw_score":"0.9"})"), success(camera_and_date),
                 {not_performed}},
        RiskCase{"score_as_text_with_is_deepfake", success(R"({"raw_score":"0.9","is_deepfake":1})"),
                 success(camera_and_date), {deepfake, not_performed}},
        RiskCase{"deepfake_body_text", success_text("0.9"), success(camera_and_date), {not_performed}},
        RiskCase{"deepfake_array", success("[0.9]"), success(camera_and_date), {not_performed}},
        RiskCase{"empty_metadata", clean, success("{}"), {no_camera, no_date}},
        RiskCase{"make_empty_model_absent", clean, success(R"({"Make":"","DateTime":"2024"})"), {no_camera}},
        RiskCase{"null_original_date_with_file_date", clean,
                 success(R"({"Make":null,"Model":"X","DateTimeOriginal":null,"DateTime":"2024"})"), {}},
        RiskCase{"photoshop", clean,
                 success(R"({"Make":"A","DateTime":"d","Software":"Adobe Photoshop CC"})"), {editing}},
        RiskCase{"gimp", clean, success(R"({"Make":"A","DateTime":"d","Software":"GIMP 2.10"})"), {editing}},
        RiskCase{"edited", clean, success(R"({"Make":"A","DateTime":"d","Software":"Edited with X"})"),
                 {editing}},
        RiskCase{"plain_substring", clean, success(R"({"Make":"A","DateTime":"d","Software":"Unedited"})"),
                 {editing}},
        RiskCase{"all_three_marks_once", clean,
                 success(R"({"Make":"A","DateTime":"d","Software":"photoshop gimp edited"})"), {editing}},
        RiskCase{"null_software", clean, success(R"({"Make":"A","DateTime":"d","Software":null})"), {}},
        RiskCase{"non_ascii_around_mark", clean,
                 success(R"({"Make":"A","DateTime":"d","Software":"\u00c9dition GIMP \u00e9"})"), {editing}},
        RiskCase{"every_factor_in_order", success(R"({"raw_score":0.95})"), success(R"({"Software":"GIMP"})"),
                 {deepfake, no_camera, no_date, editing}},
        RiskCase{"metadata_body_text", clean, success_text("no exif here"), {not_checked}},
        RiskCase{"metadata_array", clean, success("[]"), {not_checked}},
        RiskCase{"exif_data_text", clean, success(R"({"exif_data":"none"})"), {not_checked}},
        RiskCase{"exif_data_null", clean, success(R"({"exif_data":null})"), {not_checked}},
        RiskCase{"conclusive_false", success(R"({"conclusive":false,"raw_score":0.0})"),
                 success(camera_and_date), {no_evidence}},
        RiskCase{"conclusive_zero_is_not_inconclusive", success(R"({"conclusive":0,"raw_score":0.0})"),
                 success(camera_and_date), {}},
        RiskCase{"conclusive_text_false_is_not_inconclusive", success(R"({"conclusive":"false"})"),
                 success(camera_and_date), {}},
        RiskCase{"conclusive_null_is_not_inconclusive", success(R"({"conclusive":null})"),
                 success(camera_and_date), {}},
        RiskCase{"conclusive_true", success(R"({"conclusive":true,"raw_score":0.05})"), success(camera_and_date),
                 {}},
        RiskCase{"conclusive_false_high_score", success(R"({"conclusive":false,"raw_score":0.95})"),
                 success(camera_and_date), {deepfake, no_evidence}},
        RiskCase{"conclusive_false_is_deepfake", success(R"({"conclusive":false,"is_deepfake":true})"),
                 success(camera_and_date), {deepfake, no_evidence}},
        RiskCase{"inconclusive_then_metadata_failed", success(R"({"conclusive":false,"raw_score":0.95})"),
                 failure(), {deepfake, no_evidence, not_checked}},
        RiskCase{"verdict_failed_then_metadata_rules", failure(), success(R"({"Software":"GIMP"})"),
                 {not_performed, no_camera, no_date, editing}},
        RiskCase{"unbandable_then_metadata_text", success(R"({"raw_score":null,"is_deepfake":true})"),
                 success_text("x"), {deepfake, not_performed, not_checked}},
        RiskCase{"members_beside_wrapper_ignored", clean,
                 success(R"({"exif_data":{"Make":"A","DateTime":"d"},"Software":"gimp"})"), {}},
        RiskCase{"wrapper_unwrapped", clean, success(R"({"exif_data":{},"Make":"A","DateTime":"d"})"),
                 {no_camera, no_date}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
