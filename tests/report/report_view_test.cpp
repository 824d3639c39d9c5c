// Whole reports drawn into a real window, read back as the user would see them: texts,
// fonts, colours, order and padding.

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QAbstractButton>
#include <QAccessible>
#include <QFrame>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextDocument>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "support/qt_wait.h"

namespace {

using quellix::testing::wait_until;

// Builds an HTTP 200 answer whose body has been parsed as JSON, so `success("{}")` is an object
// without members and `success("[]")` is an array. Tests rely on the difference: an empty object
// can be read, an array cannot.
EndpointResult success(const std::string& json) { return {true, 200, Payload::parse(json), std::nullopt}; }
// Skips the parsing: the whole body becomes one string value, as when a server answers 200 with an
// HTML page instead of JSON.
EndpointResult success_text(const std::string& body) { return {true, 200, Payload(body), std::nullopt}; }
// No status and no payload, just a raw message. The report turns this into a sentence naming the
// address and keeps the raw message for the tooltip.
EndpointResult failure() {
    return {false, std::nullopt, std::nullopt, "Connection failed. Please check if server is running."};
}

// Decodes as UTF-8, so the emoji in the literals compare equal to the labels' text.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// Expected texts shared by the tests. They are built before main() runs, which is fine for strings
// but would not be for widgets, as those need a QApplication first.
const QString verdict_title = q("🔍 Deepfake Detection");
const QString metadata_title = q("📋 Metadata Analysis");
const QString risk_title = q("🛡️ Risk Assessment");
const QString all_clear = q("✅ No major risk factors detected\nImage appears authentic");
// The leading line break belongs to the label's text, so a comparison without it fails.
const QString recommendation = q("\n💡 Recommendation: Manual verification advised");
const QString not_performed = q("⚠️ Deepfake analysis could not be performed");
const QString not_checked = q("⚠️ Metadata could not be checked");
const QString no_evidence = q("ℹ️ The deepfake analysis found no evidence either way");

// Every test gets its own window. A test passes a finished result to `draw`, which has the window
// build the report, then looks the widgets up by object name and checks text, font, colour or
// geometry. Object names are thus a contract with the drawing code: renaming a widget there makes
// `named` return null here.
class ReportView : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<QuellixApp>(QuellixAPI("http://127.0.0.1:9"));
        app->resize(1200, 800);
        app->show();
        ASSERT_NE(app->results_frame, nullptr);
        // Geometry and visibility mean little before the window is up. A fatal failure in SetUp
        // also keeps the test body from running on a half-made window.
        ASSERT_TRUE(wait_until([&] { return app->results_frame->isVisible(); }));
    }

    // Draws a report and waits until it is laid out on screen.
    QWidget* draw(const AnalysisResult& result) {
        // The checks in this method are EXPECT and not ASSERT because a fatal assertion returns
        // without a value, which does not compile in a function that returns a pointer. Callers
        // that use the pointer therefore check it themselves.
        app->_display_results(result);
        QWidget* shown = report();
        EXPECT_NE(shown, nullptr);
        if (!shown) return nullptr;
        // A widget can count as visible while it still has a small provisional size, so the width
        // is awaited too.
        EXPECT_TRUE(wait_until([&] { return shown->isVisible() && shown->width() > 100; }));
        // Runs a pending layout at once; otherwise positions read right after this call could be
        // those from before the last change.
        app->results_frame->content()->layout()->activate();
        return shown;
    }

    // Looked up afresh at each call because a new report replaces the old widget. Gives null when
    // no report is shown.
    QWidget* report() const { return app->results_frame->findChild<QWidget*>(QStringLiteral("report")); }

    // The visible labels under `root`, top to bottom, then left to right.
    std::vector<QLabel*> labels(QWidget* root) const {
        // `isVisibleTo(root)` asks whether the label would show if `root` did, so labels in a
        // folded part are left out even though they are children.
        std::vector<QLabel*> out;
        for (QLabel* label : root->findChildren<QLabel*>())
            if (label->isVisibleTo(root)) out.push_back(label);
        // Children come in the order of the widget tree, not of the screen. Tops must match
        // exactly to count as one row: a caption at (0, 10) precedes its value at (700, 10), but a
        // value at y 9 would come before both.
        std::stable_sort(out.begin(), out.end(), [root](QLabel* a, QLabel* b) {
            const QPoint pa = a->mapTo(root, QPoint(0, 0));
            const QPoint pb = b->mapTo(root, QPoint(0, 0));
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        return out;
    }

    // Returns copies of the texts, so a list stays usable after the next report has destroyed the
    // labels it came from.
    QStringList texts(QWidget* root) const {
        QStringList out;
        for (QLabel* label : labels(root)) out << label->text();
        return out;
    }

    // Searches the whole results area, not just the report, and returns the first match. A widget
    // with the right name but another type than `T` gives null as well.
    template <typename T = QWidget>
    T* named(const char* name) const {
        return app->results_frame->findChild<T*>(QString::fromLatin1(name));
    }

    // Searches in tree order, which need not be the order on screen. Where the vertical order
    // matters, sort by position.
    template <typename T = QWidget>
    QList<T*> all_named(const char* name) const {
        return app->results_frame->findChildren<T*>(QString::fromLatin1(name));
    }

    // The geometry of `w` in the report's coordinates.
    QRect in_report(QWidget* w) const { return QRect(w->mapTo(report(), QPoint(0, 0)), w->size()); }

    // Owns the window and with it all widgets the helpers return. A fresh one per test means that
    // state such as `details_open` does not leak from one test to the next.
    std::unique_ptr<QuellixApp> app;
};

// Style sheet colours reach the palette when the widget is polished. Without the first line, a
// label that has not been painted yet could still report its default colour.
QColor text_colour(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(label->foregroundRole());
}

// The fill of a frame, sampled away from its rounded corners and its text.
QColor fill_colour(QWidget* frame) {
    // Renders the frame with its children. Column 6 lies left of labels that are inset by 15
    // pixels, and the middle row avoids the corners. For a separator 2 pixels high the sample is
    // at (6, 1).
    const QImage image = frame->grab().toImage();
    return image.pixelColor(6, image.height() / 2);
}

// The null check leaves just this helper, not the calling test, which goes on. `pixelSize()` is -1
// for a font sized in points, so the comparison also proves that the size was set in pixels.
void expect_font(QLabel* label, int pixel_size, bool bold) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->font().pixelSize(), pixel_size) << label->text().toStdString();
    EXPECT_EQ(label->font().bold(), bold) << label->text().toStdString();
}

TEST_F(ReportView, BothEndpointsFailed) {
    // The third member is the overall error. Left empty, it selects the normal report with its
    // sections; a text there selects the error block.
    QWidget* shown = draw(AnalysisResult{failure(), failure(), {}});
    ASSERT_NE(shown, nullptr);
    // Nothing was checked, so the card ends in the recommendation, never in the all-clear.
    const QString nobody = q("Nothing is listening at http://127.0.0.1:9.");
    // Compares the complete list, so an extra, missing or misplaced label fails too. The sentence
    // appears twice because each endpoint explains its own failure.
    EXPECT_EQ(texts(shown), (QStringList{verdict_title, q("❌ Deepfake analysis failed"), nobody, metadata_title,
                                         q("❌ Metadata extraction failed"), nobody, risk_title, not_performed,
                                         not_checked, recommendation}));
    EXPECT_EQ(named("risk_all_clear"), nullptr);

    for (const char* name : {"verdict_title", "metadata_title", "risk_title"}) expect_font(named<QLabel>(name), 16, true);
    for (const char* name : {"verdict_failed", "metadata_failed"}) {
        expect_font(named<QLabel>(name), 13, false);
        EXPECT_EQ(text_colour(named<QLabel>(name)), QColor("#e74c3c"));
    }
    for (QLabel* factor : all_named<QLabel>("risk_factor")) expect_font(factor, 12, false);

    // Separators sit between the sections, and above the Details.
    const auto separators = all_named<QFrame>("report_separator");
    // Three gaps: verdict to metadata, metadata to risk, risk to Details.
    ASSERT_EQ(separators.size(), 3);
    std::vector<int> ys;
    for (QFrame* s : separators) ys.push_back(in_report(s).y());
    // Sorting makes `ys[0]` the topmost separator, whatever order the lookup returned them in.
    std::sort(ys.begin(), ys.end());
    // `bottom()` is the last row inside the rectangle (y 10 and height 5 give 14), so a strict
    // comparison with the next widget's y means that they do not overlap.
    EXPECT_LT(in_report(named("verdict_failed")).bottom(), ys[0]);
    EXPECT_LT(ys[0], in_report(named("metadata_title")).y());
    EXPECT_LT(in_report(named("metadata_failed")).bottom(), ys[1]);
    EXPECT_LT(ys[1], in_report(named("risk_title")).y());
    EXPECT_LT(in_report(named("risk_card")).bottom(), ys[2]);
    EXPECT_LT(ys[2], in_report(named("details_toggle")).y());
    // A failed endpoint gets its failure line instead of a banner or card, not an empty one beside
    // it.
    EXPECT_EQ(named("verdict_banner"), nullptr);
    EXPECT_EQ(named("metadata_card"), nullptr);
}

// `score` is pasted into the JSON as a bare number, while `score_text` is how the report should
// print it, with three decimals: 0.1 becomes "0.100".
struct BandCase {
    const char* score;
    const char* text;
    const char* colour;
    const char* score_text;
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// `BandCase`. Without it a failing case would be printed as raw bytes.
void PrintTo(const BandCase& c, std::ostream* os) { *os << "raw_score " << c.score; }

// Adds `GetParam()` to the fixture; SetUp still runs for each band, so every case has its own
// window.
class ReportBands : public ReportView, public ::testing::WithParamInterface<BandCase> {};

TEST_P(ReportBands, BannerAndDetails) {
    const BandCase& c = GetParam();
    // For the first case the body is {"confidence":0.875,"threshold":0.65,"raw_score":0.1}. Just
    // the score varies, so a difference in the banner comes from the score alone.
    draw(AnalysisResult{success(std::string(R"({"confidence":0.875,"threshold":0.65,"raw_score":)") + c.score + "}"),
                        failure(), {}});
    QLabel* label = named<QLabel>("verdict_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), q(c.text));
    expect_font(label, 18, true);
    EXPECT_EQ(text_colour(label), QColor(Qt::white));
    EXPECT_EQ(fill_colour(named("verdict_banner")), QColor(c.colour));

    QWidget* details = named("verdict_details");
    ASSERT_NE(details, nullptr);
    // A caption and its value share a top edge, so they alternate in the list. Confidence is a
    // fraction shown as a percentage with one decimal (0.875 gives 87.5%), while the threshold
    // keeps its two decimals instead of being padded to three like the score.
    EXPECT_EQ(texts(details), (QStringList{q("Confidence:"), q("87.5%"), q("Deepfake Score:"), q(c.score_text),
                                           q("Threshold:"), q("0.65")}));
    for (QLabel* caption : {named<QLabel>("confidence_caption"), named<QLabel>("score_caption"),
                            named<QLabel>("threshold_caption")}) {
        expect_font(caption, 12, false);
        EXPECT_EQ(text_colour(caption), QColor("#bebebe"));
    }
    for (QLabel* value : {named<QLabel>("confidence_value"), named<QLabel>("score_value"),
                          named<QLabel>("threshold_value")}) {
        expect_font(value, 12, true);
    }
}

// One sample from each of the four bands. Text and colour change together, except that the two
// middle bands share the same warning sign.
INSTANTIATE_TEST_SUITE_P(Bands, ReportBands,
                         ::testing::Values(BandCase{"0.1", "✅ AUTHENTIC", "#2ecc71", "0.100"},
                                           BandCase{"0.3", "⚠️ LIKELY AUTHENTIC", "#f39c12", "0.300"},
                                           BandCase{"0.5", "⚠️ SUSPICIOUS", "#e67e22", "0.500"},
                                           BandCase{"0.7", "❌ DEEPFAKE DETECTED", "#e74c3c", "0.700"}));

TEST_F(ReportView, InconclusiveAnswerHasAGreyBannerAndKeepsItsDetails) {
    // A high score with conclusive false: the banner says so, the factor rule still fires.
    draw(AnalysisResult{success(R"({"conclusive":false,"is_deepfake":false,"raw_score":0.95,"confidence":0.25})"),
                        success(R"({"Make":"A","DateTime":"d"})"), {}});
    QLabel* label = named<QLabel>("verdict_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), q("❔ INCONCLUSIVE"));
    EXPECT_EQ(text_colour(label), QColor(Qt::white));
    EXPECT_EQ(fill_colour(named("verdict_banner")), QColor("#7f8c8d"));
    // The spoken name leaves out the symbol and says what the word refers to, unlike the drawn
    // text.
    EXPECT_EQ(named("verdict_banner")->accessibleName(), q("Verdict: INCONCLUSIVE"));
    // The payload has no threshold, and the row shows 0.5 in its place.
    EXPECT_EQ(texts(named("verdict_details")), (QStringList{q("Confidence:"), q("25.0%"), q("Deepfake Score:"),
                                                            q("0.950"), q("Threshold:"), q("0.5")}));
    // Two factors from one answer: the score of 0.95 is high, and `conclusive` is false. The order
    // is part of the expectation.
    EXPECT_EQ(texts(named("risk_section")),
              (QStringList{risk_title, q("⚠️ High deepfake probability detected"), no_evidence, recommendation}));
}

TEST_F(ReportView, FullReportInOrder) {
    // `is_deepfake` is false but the score is 0.82, and the banner is expected to follow the
    // score. `DateTimeOriginal` is null while `DateTime` is set, which separates the Date row from
    // the rule about missing dates.
    QWidget* shown = draw(AnalysisResult{
        success(R"({"is_deepfake":false,"confidence":0.93,"raw_score":0.82,"threshold":0.5})"),
        success(R"({"exif_data":{"Make":"Canon","Model":"EOS R5","DateTimeOriginal":null,"DateTime":"2024:01:02",
                    "ImageWidth":640,"ImageHeight":480,"Software":"Adobe Photoshop CC 2024 with a very long name",
                    "Flash":0,"ISO":200}})"),
        {}});
    ASSERT_NE(shown, nullptr);
    // Nine members go in and 7 are counted: the null date and the zero Flash drop out. No Date row
    // appears, as `DateTime` does not stand in for `DateTimeOriginal`. The software name is cut
    // after 40 characters, without an ellipsis, which removes " name".
    EXPECT_EQ(texts(shown),
              (QStringList{verdict_title, q("❌ DEEPFAKE DETECTED"), q("Confidence:"), q("93.0%"),
                           q("Deepfake Score:"), q("0.820"), q("Threshold:"), q("0.5"), metadata_title,
                           q("📊 Found 7 metadata fields"), q("📷 Camera"), q("Canon EOS R5"), q("🖼️ Dimensions"),
                           q("640 x 480"), q("💾 Software"), q("Adobe Photoshop CC 2024 with a very long"),
                           risk_title, q("⚠️ High deepfake probability detected"),
                           q("ℹ️ Image editing software detected"), recommendation}));

    QLabel* count = named<QLabel>("metadata_count");
    expect_font(count, 12, false);
    EXPECT_EQ(text_colour(count), QColor("#bebebe"));
    // These loops would pass on an empty list; the text comparison above has already shown that
    // the captions, values and factors exist.
    for (QLabel* caption : all_named<QLabel>("metadata_caption")) {
        expect_font(caption, 11, false);
        EXPECT_EQ(text_colour(caption), QColor("#bebebe"));
    }
    for (QLabel* value : all_named<QLabel>("metadata_value")) expect_font(value, 11, false);
    for (QLabel* factor : all_named<QLabel>("risk_factor")) expect_font(factor, 12, false);
    expect_font(named<QLabel>("risk_recommendation"), 12, false);
    EXPECT_EQ(text_colour(named<QLabel>("risk_recommendation")), QColor("#f39c12"));
    EXPECT_EQ(fill_colour(named("metadata_card")), QColor("#1e1e1e"));
    EXPECT_EQ(fill_colour(named("risk_card")), QColor("#1e1e1e"));
    // The separators carry no text, so any column would do for the sample; the fixed one is
    // reused.
    EXPECT_EQ(fill_colour(all_named("report_separator").front()), QColor("#4d4d4d"));
}

TEST_F(ReportView, PaddingAndPlacement) {
    QWidget* shown = draw(AnalysisResult{success(R"({"raw_score":0.4})"), success(R"({"Make":"Canon"})"), {}});
    ASSERT_NE(shown, nullptr);
    // Widths are checked relative to the report, because a scroll bar or the platform's style may
    // change the absolute number. At a width of 1100, the banner has to be 1020 wide.
    const int width = shown->width();

    EXPECT_EQ(in_report(named("verdict_title")).x(), 20);
    const QRect banner = in_report(named("verdict_banner"));
    EXPECT_EQ(banner.x(), 40);
    // An indent of 40 on both sides, hence 80.
    EXPECT_EQ(banner.width(), width - 80);
    const QRect banner_label = in_report(named("verdict_label"));
    EXPECT_EQ(banner_label.y() - banner.y(), 15);
    // Centres are whole pixels, so an odd and an even width can differ by one even when the label
    // is centred.
    EXPECT_NEAR(banner_label.center().x(), banner.center().x(), 1);

    // Captions at the left side, values at the right side of the details.
    const QRect details = in_report(named("verdict_details"));
    EXPECT_EQ(details.x(), 40);
    EXPECT_EQ(in_report(named("confidence_caption")).x(), details.x());
    // Both sides are inclusive right edges, so equality means flush, with no correction of one
    // pixel.
    EXPECT_EQ(in_report(named("confidence_value")).right(), details.right());

    // Separators are indented by 20, half as much as the cards, so they reach further out than the
    // content on both sides.
    for (QWidget* separator : all_named("report_separator")) {
        const QRect r = in_report(separator);
        EXPECT_EQ(r.height(), 2);
        EXPECT_EQ(r.x(), 20);
        EXPECT_EQ(r.width(), width - 40);
    }

    EXPECT_EQ(in_report(named("metadata_count")).x(), 40);
    const QRect card = in_report(named("metadata_card"));
    EXPECT_EQ(card.x(), 40);
    EXPECT_EQ(card.width(), width - 80);
    QWidget* first_row = all_named("metadata_row").front();
    // Rows have 15 pixels of padding at the sides but 5 at the top, unlike the risk card, which
    // has 15 below its last line.
    EXPECT_EQ(in_report(first_row).x(), card.x() + 15);
    EXPECT_EQ(in_report(first_row).y(), card.y() + 5);
    EXPECT_EQ(in_report(first_row).right(), card.right() - 15);

    const QRect risk_card = in_report(named("risk_card"));
    EXPECT_EQ(risk_card.x(), 40);
    for (QWidget* factor : all_named("risk_factor")) EXPECT_EQ(in_report(factor).x(), risk_card.x() + 15);
    EXPECT_EQ(in_report(named("risk_recommendation")).x(), risk_card.x() + 15);
    // The difference of two inclusive bottoms is exactly the free space below the text.
    EXPECT_EQ(risk_card.bottom() - in_report(named("risk_recommendation")).bottom(), 15);
}

TEST_F(ReportView, AllClearIsCentredInItsCard) {
    // A low score and metadata with both a make and a date leave no risk factor, which is what
    // brings up the all-clear. The date need not be a real one: "d" is enough.
    QWidget* shown =
        draw(AnalysisResult{success(R"({"raw_score":0.1})"), success(R"({"Make":"A","DateTime":"d"})"), {}});
    ASSERT_NE(shown, nullptr);
    const QRect card = in_report(named("risk_card"));
    QLabel* line = named<QLabel>("risk_all_clear");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), all_clear);
    expect_font(line, 13, false);
    EXPECT_EQ(text_colour(line), QColor("#2ecc71"));
    // The label as a block is centred in the card, while its two lines start at the same left edge
    // inside it. That is why the position and the alignment are checked separately.
    const QRect r = in_report(line);
    EXPECT_NEAR(r.center().x(), card.center().x(), 1);
    EXPECT_EQ(r.y() - card.y(), 15);
    EXPECT_TRUE(line->alignment() & Qt::AlignLeft);
}

TEST_F(ReportView, ErrorShowsOnlyTheErrorBlock) {
    // The verdict is usable here, with a high score, and must still not be drawn: the error text
    // takes precedence over whatever results came with it.
    QWidget* shown = draw(AnalysisResult{success(R"({"raw_score":0.9})"), std::nullopt, "worker failed: boom"});
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(texts(shown), QStringList{q("❌ Error\n\nworker failed: boom")});
    QLabel* error = named<QLabel>("report_error");
    expect_font(error, 14, false);
    EXPECT_EQ(text_colour(error), QColor("#e74c3c"));
    EXPECT_TRUE(error->alignment() & Qt::AlignHCenter);
    // Without wrapping, the label is as wide as its longest line and breaks just where the text
    // does.
    EXPECT_FALSE(error->wordWrap());
    EXPECT_EQ(in_report(error).y(), 20);
    EXPECT_NEAR(in_report(error).center().x(), shown->width() / 2, 1);
    // Separators are in the list too, since an error block has no sections to part.
    for (const char* section : {"verdict_section", "metadata_section", "risk_section", "report_separator"})
        EXPECT_EQ(named(section), nullptr) << section;
}

TEST_F(ReportView, SecondReportReplacesTheFirst) {
    // A QPointer turns null when its object is destroyed. A plain pointer would dangle, and the
    // test could not tell a deleted widget from one that is merely hidden.
    QPointer<QWidget> idle;
    // Remembers a label from the window as it looks before the first report, to check that drawing
    // removes that content as well.
    for (QLabel* label : app->results_frame->findChildren<QLabel*>()) idle = label;

    draw(AnalysisResult{success(R"({"raw_score":0.95})"), success("{}"), {}});
    QPointer<QWidget> first = report();
    QPointer<QWidget> first_banner = named("verdict_banner");
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(idle.isNull());
    // A score of 0.95 gives one factor and the empty metadata object gives the other two.
    ASSERT_EQ(all_named("risk_factor").size(), 3);

    QWidget* second = draw(AnalysisResult{success(R"({"raw_score":0.1})"), success(R"({"Make":"A","DateTime":"d"})"), {}});
    EXPECT_TRUE(first.isNull());
    // The banner is a descendant of the report, so it has to go along with it.
    EXPECT_TRUE(first_banner.isNull());
    EXPECT_EQ(all_named("report").size(), 1);
    // One item in the layout shows that the new report took the old one's place instead of being
    // added below it, and that no empty item was left behind.
    EXPECT_EQ(app->results_frame->content_layout()->count(), 1);
    EXPECT_EQ(all_named("verdict_banner").size(), 1);
    EXPECT_TRUE(all_named("risk_factor").isEmpty());
    EXPECT_EQ(named<QLabel>("verdict_label")->text(), q("✅ AUTHENTIC"));
    EXPECT_TRUE(texts(second).contains(all_clear));

    // An error block after a report removes the report too.
    draw(AnalysisResult{std::nullopt, std::nullopt, "later failure"});
    // The error block is again the single item of the layout.
    EXPECT_EQ(named("verdict_section"), nullptr);
    EXPECT_EQ(app->results_frame->content_layout()->count(), 1);
}

TEST_F(ReportView, NewReportIsShownFromItsTop) {
    // A smaller window than the fixture's, so that the report is taller than the area and can be
    // scrolled.
    app->resize(1000, 700);
    const AnalysisResult tall{success(R"({"raw_score":0.9})"), success(R"({"Software":"GIMP"})"), {}};
    draw(tall);
    QScrollBar* bar = app->results_frame->verticalScrollBar();
    // With a maximum of 0, the scroll to the end would do nothing and the final check would pass
    // without proving a thing.
    ASSERT_TRUE(wait_until([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum());
    // The same report again: the position is reset even though the height does not change.
    draw(tall);
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(ReportView, WrapperAndDirectMetadataDrawTheSameSection) {
    // The bare members serve twice: as the whole body, and as the value of `exif_data` in the
    // second answer.
    const std::string members =
        R"({"Make":"Nikon","Model":"Z6","DateTimeOriginal":"2022:02:02","ImageWidth":6000,"ImageHeight":4000,"Software":"Ver.1.00"})";
    draw(AnalysisResult{failure(), success(members), {}});
    const QStringList direct = texts(named("metadata_section"));
    // The body becomes {"exif_data":{...},"Extra":"not counted"}. Once the wrapper is present, its
    // siblings are ignored, so the count stays at 6 and not 7.
    draw(AnalysisResult{failure(), success(R"({"exif_data":)" + members + R"(,"Extra":"not counted"})"), {}});
    const QStringList wrapped = texts(named("metadata_section"));
    EXPECT_EQ(direct, wrapped);
    // Make and Model share one row and so do width and height, so six fields give four rows.
    EXPECT_EQ(wrapped, (QStringList{metadata_title, q("📊 Found 6 metadata fields"), q("📷 Camera"), q("Nikon Z6"),
                                    q("📅 Date"), q("2022:02:02"), q("🖼️ Dimensions"), q("6000 x 4000"),
                                    q("💾 Software"), q("Ver.1.00")}));
}

TEST_F(ReportView, EmptyMetadataKeepsItsCard) {
    // Null members count as absent. The object itself was readable, so the count line says 0 and
    // the card stays; compare the unreadable answers in the next test, which leave just the title.
    draw(AnalysisResult{failure(), success(R"({"Make":null,"DateTime":null,"ImageWidth":null,"Software":null})"), {}});
    EXPECT_EQ(texts(named("metadata_section")), (QStringList{metadata_title, q("📊 Found 0 metadata fields")}));
    EXPECT_NE(named("metadata_card"), nullptr);
}

// Covers answers that arrived with status 200 but have the wrong shape. They are treated
// differently from failures: the verdict section says the answer was unexpected, and the metadata
// section shows its title alone.
TEST_F(ReportView, AnswersThatCannotBeRead) {
    struct Case {
        const char* name;
        EndpointResult deepfake;
        EndpointResult exif;
        QStringList verdict;
        QStringList metadata;
        QStringList risk;
    };
    const QString unexpected = q("❌ Deepfake analysis returned an unexpected answer");
    // In `score_not_a_number` the score is text, so no band can be chosen, yet `is_deepfake` still
    // raises the high-probability factor beside "not performed". In `exif_data_text` the verdict
    // is readable and its missing confidence shows as 0.0%. In `bool_score`, true must not pass as
    // the number 1.
    const std::vector<Case> table = {
        {"body_texts", success_text("<b>Internal</b> error"), success_text("<html>no exif</html>"),
         {verdict_title, unexpected}, {metadata_title}, {risk_title, not_performed, not_checked, recommendation}},
        {"score_not_a_number", success(R"({"raw_score":"0.9","is_deepfake":true})"), success(R"({"exif_data":[1,2]})"),
         {verdict_title, unexpected}, {metadata_title},
         {risk_title, q("⚠️ High deepfake probability detected"), not_performed, not_checked, recommendation}},
        {"exif_data_text", success(R"({"raw_score":0.1})"), success(R"({"exif_data":"none"})"),
         {verdict_title, q("✅ AUTHENTIC"), q("Confidence:"), q("0.0%"), q("Deepfake Score:"), q("0.100"),
          q("Threshold:"), q("0.5")},
         {metadata_title}, {risk_title, not_checked, recommendation}},
        {"bool_score", success(R"({"raw_score":true})"), success("[]"),
         {verdict_title, unexpected}, {metadata_title}, {risk_title, not_performed, not_checked, recommendation}},
    };
    // Each round replaces the previous report, so the lookups by name find the current case's
    // widgets.
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        draw(AnalysisResult{c.deepfake, c.exif, {}});
        EXPECT_EQ(texts(named("verdict_section")), c.verdict);
        EXPECT_EQ(texts(named("metadata_section")), c.metadata);
        EXPECT_EQ(texts(named("risk_section")), c.risk);
    }
    // The last case above cannot be banded.
    ASSERT_NE(named<QLabel>("verdict_unexpected"), nullptr);
    // Same colour and size as the line for a failed request.
    EXPECT_EQ(text_colour(named<QLabel>("verdict_unexpected")), QColor("#e74c3c"));
    expect_font(named<QLabel>("verdict_unexpected"), 13, false);
}

TEST_F(ReportView, MarkupInPayloadIsShownAsText) {
    // The threshold is text instead of a number, which does not make the verdict unreadable; it is
    // shown as it came.
    draw(AnalysisResult{success(R"({"threshold":"<b>bold</b>"})"), success(R"({"Software":"<i>x</i>","Make":"A"})"), {}});
    EXPECT_EQ(named<QLabel>("threshold_value")->text(), q("<b>bold</b>"));
    // QLabel guesses the format by default and would render the tags. Setting plain text on every
    // label keeps payload text literal, so a new label needs it too.
    for (QLabel* label : app->results_frame->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(ReportView, HostilePayloadsAreDrawnWhole) {
    // The client accepts answers nested up to 256 deep.
    const std::string deep = std::string(250, '[') + std::string(250, ']');
    // Two million characters in one value: drawing must neither throw nor stretch the window.
    const std::string huge(2'000'000, 'x');
    // First row: numbers at the edge of double's range (-1e308 as a percentage lies beyond it) and
    // integers too large for 64 bits. Second: arrays where text is expected, nested 250 deep.
    // Third: the huge text. Fourth: the bytes EF BF BD, which are U+FFFD, the replacement
    // character.
    const std::vector<AnalysisResult> table = {
        {success(R"({"raw_score":1e308,"confidence":-1e308,"threshold":1.7976931348623157e308})"),
         success(R"({"ImageWidth":123456789012345678901234567890,"ImageHeight":-99999999999999999999})"), {}},
        {success(R"({"raw_score":0.2,"threshold":)" + deep + "}"), success(R"({"Software":)" + deep + "}"), {}},
        {success(R"({"raw_score":0.2,"threshold":")" + huge + "\"}"), success(R"({"Make":")" + huge + "\"}"), {}},
        {success("{\"threshold\":\"bad \xEF\xBF\xBD text\"}"), success("{\"Make\":\"\xEF\xBF\xBD\"}"), {}},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        // Calls the window directly instead of `draw`, so that an exception is reported for its
        // row and the loop can go on to the next.
        EXPECT_NO_THROW(app->_display_results(table[i]));
        QWidget* shown = report();
        ASSERT_NE(shown, nullptr);
        // The risk card comes after the verdict and the metadata, so its presence shows that
        // drawing did not stop at the odd value.
        EXPECT_NE(named("risk_card"), nullptr);
        ASSERT_TRUE(wait_until([&] { return shown->isVisible(); }));
        // An overlong value never widens the results area.
        app->results_frame->content()->layout()->activate();
        // Widening would bring a horizontal scroll bar and push the right-aligned values out of
        // view.
        EXPECT_LE(app->results_frame->content()->width(), app->results_frame->viewport()->width());
    }
}

TEST_F(ReportView, EvidenceListSitsUnderTheDetails) {
    // Each marker ends in a comma, so the list can be followed directly by the next array element.
    std::string markers;
    for (int i = 0; i < 12; ++i) markers += R"({"says":"marker )" + std::to_string(i) + R"(","found_in":"XMP"},)";
    const std::string unbroken(300, 'w');  // no place to wrap: cut, and never wider than the area
    // The array has 15 elements: the first marker, twelve numbered ones, the bare number 7 and the
    // long text. The 7 is not an object and is skipped without being counted, which leaves 14.
    draw(AnalysisResult{success(R"({"raw_score":0.9,"signals":[{"says":"<b>generated</b> &amp;","found_in":"PNG <i>"},)" +
                                markers + R"(7,{"says":")" + unbroken + R"("}],"note":"A provenance check."})"),
                        success(R"({"Make":"A","DateTime":"d"})"), {}});
    QWidget* evidence = named("verdict_evidence");
    ASSERT_NE(evidence, nullptr);
    // Tags and the entity stay as typed. The place where a marker was found follows in brackets.
    QStringList expected{q("• <b>generated</b> &amp; (PNG <i>)")};
    // Ten items are drawn: the first one and markers 0 to 8. The remaining 4 of the 14 are markers
    // 9 to 11 and the long text. The note comes last, after the line with the remainder.
    for (int i = 0; i < 9; ++i) expected << q("• marker ") + QString::number(i) + q(" (XMP)");
    expected << q("… and 4 more") << q("A provenance check.");
    EXPECT_EQ(texts(evidence), expected);

    // The remainder line and the note are labels in the same container, so they are held to the
    // same look as the items.
    for (QLabel* label : evidence->findChildren<QLabel*>()) {
        expect_font(label, 11, false);
        EXPECT_EQ(text_colour(label), QColor("#bebebe"));
        EXPECT_TRUE(label->wordWrap());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // Under the detail rows, indented like the rest of the section.
    EXPECT_GT(in_report(evidence).y(), in_report(named("verdict_details")).bottom());
    EXPECT_EQ(in_report(evidence).x(), 40);
    // Adding 1 lets the section's last row touch the separator's first one, but not pass it.
    EXPECT_LT(in_report(named("verdict_section")).bottom(), in_report(all_named("report_separator").front()).y() + 1);
    app->results_frame->content()->layout()->activate();
    EXPECT_LE(app->results_frame->content()->width(), app->results_frame->viewport()->width());
}

TEST_F(ReportView, ALongEvidenceItemWrapsToTheWidth) {
    // 150 characters with a space after every word, so there are places to break, unlike the
    // unbroken text of the previous test.
    const std::string words = [] {
        std::string out;
        for (int i = 0; i < 30; ++i) out += "word ";
        return out;
    }();
    draw(AnalysisResult{success(R"({"raw_score":0.9,"signals":[{"says":")" + words + R"("}]})"), success("{}"), {}});
    QLabel* item = named<QLabel>("evidence_item");
    ASSERT_NE(item, nullptr);
    // The right edge of the detail rows is the limit: a long item has to grow downwards, not
    // sideways.
    EXPECT_LE(in_report(item).right(), in_report(named("verdict_details")).right());
    // Two lines or more, once the report has settled at the width its scroll bar leaves.
    EXPECT_TRUE(wait_until([&] { return item->height() >= 2 * item->fontMetrics().height(); })) << item->height();
}

TEST_F(ReportView, NoEvidenceListWithoutSignalsOrNote) {
    // Wrong types count as absent: `signals` is text and `note` is a number, so not even an empty
    // container is made.
    draw(AnalysisResult{success(R"({"raw_score":0.9,"signals":"none","note":7})"), success("{}"), {}});
    EXPECT_EQ(named("verdict_evidence"), nullptr);
    // The signals are well formed here, but the score cannot be read. The section then shows the
    // unexpected answer and leaves the evidence out.
    draw(AnalysisResult{success(R"({"raw_score":"x","signals":[{"says":"hidden"}]})"), success("{}"), {}});
    EXPECT_EQ(named("verdict_evidence"), nullptr);
}

// Reads the tooltip as the user would, by rendering it as rich text. A raw answer that was put in
// unescaped would lose its tags here and fail the comparison.
QString tooltip_text(QWidget* w) {
    QTextDocument doc;
    doc.setHtml(w->toolTip());
    return doc.toPlainText();
}

// Each failure is told in two ways: a readable sentence under the line, also given to screen
// readers, and the raw answer in the tooltip.
TEST_F(ReportView, FailureLinesSayWhyInPlainWordsAndKeepTheRawAnswerInTheTooltip) {
    // The raw text gets the prefix "HTTP 500: " when a status arrived and stands alone when none
    // did. The cases cover no connection, a server error, a refused upload and a timeout; the
    // server's HTML or JSON must not show up in the sentence.
    const struct {
        EndpointResult deepfake, exif;
        QString deepfake_raw, exif_raw, deepfake_sentence, exif_sentence;
    } table[] = {
        {failure(), EndpointResult{false, 500, std::nullopt, "<html><b>Internal</b> error</html>\nstack trace"},
         q("Connection failed. Please check if server is running."),
         q("HTTP 500: <html><b>Internal</b> error</html>\nstack trace"), q("Nothing is listening at http://127.0.0.1:9."),
         q("The service failed while analysing the file (HTTP 500).")},
        {EndpointResult{false, 413, std::nullopt, R"({"error":"the upload is larger than 50 MiB"})"},
         EndpointResult{false, std::nullopt, std::nullopt, "Request timed out after 60 seconds"},
         q(R"(HTTP 413: {"error":"the upload is larger than 50 MiB"})"), q("Request timed out after 60 seconds"),
         q("The service refused the file: it is larger than the 50 MiB the service accepts."),
         q("No answer came within 60 s.")},
    };
    for (const auto& c : table) {
        QWidget* shown = draw(AnalysisResult{c.deepfake, c.exif, {}});
        ASSERT_NE(shown, nullptr);
        QLabel* verdict_failed = named<QLabel>("verdict_failed");
        QLabel* metadata_failed = named<QLabel>("metadata_failed");
        // Index 0 is the verdict's sentence and index 1 the metadata's, the order in which the
        // sections are made. The size is checked before either is used.
        const QList<QLabel*> sentences = all_named<QLabel>("failure_sentence");
        ASSERT_NE(verdict_failed, nullptr);
        ASSERT_NE(metadata_failed, nullptr);
        ASSERT_EQ(sentences.size(), 2);
        EXPECT_EQ(tooltip_text(verdict_failed), c.deepfake_raw);
        // The tooltip is on both the failure line and its sentence, so it appears wherever the
        // pointer rests.
        EXPECT_EQ(tooltip_text(sentences[0]), c.deepfake_raw);
        EXPECT_EQ(verdict_failed->accessibleDescription(), c.deepfake_sentence);
        EXPECT_EQ(tooltip_text(metadata_failed), c.exif_raw);
        EXPECT_EQ(metadata_failed->accessibleDescription(), c.exif_sentence);
        // Under each failure line, the sentence in the evidence list's small grey text.
        EXPECT_EQ(texts(shown).mid(0, 6), (QStringList{verdict_title, q("❌ Deepfake analysis failed"), c.deepfake_sentence,
                                                       metadata_title, q("❌ Metadata extraction failed"),
                                                       c.exif_sentence}));
        // Wrapping matters as the sentence can be long, and plain text because it may carry words
        // from the answer.
        for (QLabel* sentence : sentences) {
            expect_font(sentence, 11, false);
            EXPECT_EQ(text_colour(sentence), QColor("#bebebe"));
            EXPECT_TRUE(sentence->wordWrap());
            EXPECT_EQ(sentence->textFormat(), Qt::PlainText);
        }
        EXPECT_GT(in_report(sentences[0]).y(), in_report(verdict_failed).bottom());
        // The same left edge as the failure line it explains, with no further indent.
        EXPECT_EQ(in_report(sentences[0]).x(), in_report(verdict_failed).x());
    }
}

TEST_F(ReportView, ReportTextIsSelectableAndCopies) {
    QWidget* shown = draw(AnalysisResult{success(R"({"raw_score":0.9,"signals":[{"says":"a marker"}]})"),
                                         success(R"({"Make":"Canon","DateTime":"d"})"), {}});
    ASSERT_NE(shown, nullptr);
    // Taken before the mouse and keyboard work, to show at the end that selecting and copying
    // leave the report as it was.
    const QStringList before = texts(shown);
    for (QLabel* label : shown->findChildren<QLabel*>()) {
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse) << label->objectName().toStdString();
        // A click focuses it for Ctrl+C; Tab still moves between the buttons only.
        EXPECT_EQ(label->focusPolicy(), Qt::ClickFocus) << label->objectName().toStdString();
    }

    // Drag across a value with the mouse, then copy it.
    QLabel* value = nullptr;
    // The model is missing from the payload, and the Camera row fills the gap with "N/A".
    for (QLabel* label : all_named<QLabel>("metadata_value"))
        if (label->text() == QStringLiteral("Canon N/A")) value = label;
    ASSERT_NE(value, nullptr);
    // Starts one pixel inside the left edge and ends one before the right, at mid height, so that
    // the drag crosses the whole line.
    const QPointF start(1, value->height() / 2.0);
    const QPointF end(value->width() - 1, value->height() / 2.0);
    // The events go straight to the label and are handled before sendEvent returns, so no waiting
    // is needed between the steps.
    QMouseEvent press(QEvent::MouseButtonPress, start, value->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(value, &press);
    // A move names no button as its cause but lists the left one as held. Without the held button
    // it would be a hover, and nothing would be selected.
    QMouseEvent move(QEvent::MouseMove, end, value->mapToGlobal(end), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(value, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, end, value->mapToGlobal(end), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(value, &release);
    EXPECT_EQ(value->selectedText(), QStringLiteral("Canon N/A"));

    // Cleared first, so that text left by an earlier copy cannot make the check pass.
    QApplication::clipboard()->clear();
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QApplication::sendEvent(value, &copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Canon N/A"));

    EXPECT_EQ(texts(shown), before);
    // Still the same widget: the interaction did not cause a redraw.
    EXPECT_EQ(report(), shown);
}

// ---- Details

const AnalysisResult detailed{
    success(R"({"raw_score":0.6,"signals":[{"found_in":"C2PA","says":"changed after it was signed","signed":true}],
                "content_credentials":{"state":"invalid","codes":["assertion.dataHash.mismatch"],"signer":"Example News",
                                       "ingredients":[{"title":"a.jpg","relationship":"parentOf","state":"valid",
                                                       "codes":["claimSignature.mismatch"]}]}})"),
    success(R"({"exif_data":{"Make":"Canon","GPS":{"Latitude":46.02},"Artist":"Ana Lima"}})"), {}};

// Follows one full cycle: folded and empty, opened by a click, then folded again with its labels
// kept.
TEST_F(ReportView, DetailsAreFoldedUntilClickedAndBuiltOnlyThen) {
    draw(detailed);
    auto* toggle = named<QAbstractButton>("details_toggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), q("🔎 Details"));
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Details"));
    EXPECT_FALSE(toggle->isChecked());
    QWidget* body = named("details_body");
    ASSERT_NE(body, nullptr);
    EXPECT_FALSE(body->isVisible());
    // The body exists from the start but holds no labels; they are made at the first opening, so a
    // report whose Details stay closed does not pay for them.
    EXPECT_TRUE(body->findChildren<QLabel*>().isEmpty());
    EXPECT_GT(in_report(toggle).y(), in_report(named("risk_card")).bottom());

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return body->isVisible(); }));
    // The window, not the report's widget, remembers the fold, which lets it outlive the report.
    EXPECT_TRUE(app->details_open);
    EXPECT_TRUE(toggle->accessibleDescription().startsWith(QStringLiteral("Expanded")));
    // Each label's plain text (its drawn text may hold break opportunities).
    QStringList shown;
    for (QLabel* label : labels(body))
        shown << (label->accessibleName().isEmpty() ? label->text() : label->accessibleName());
    // Metadata counts top-level members, so Make, GPS and Artist give 3 although GPS is drawn as
    // the path "GPS.Latitude". Known codes are followed by an explanation, and booleans read
    // "yes".
    for (const QString& expected :
         {q("Metadata (3 members)"), q("GPS.Latitude"), q("46.02"), q("Artist"), q("Ana Lima"), q("Content Credentials"),
          q("Signer"), q("Example News"), q("assertion.dataHash.mismatch: the image's bytes were changed after signing"),
          q("• a.jpg (parentOf): valid"), q("Signals (1)"), q("• changed after it was signed"), q("Signed"), q("yes")})
        EXPECT_TRUE(shown.contains(expected)) << expected.toStdString() << " in " << shown.join(u'|').toStdString();

    // Names and values side by side: a name's value starts on its line, to its right.
    QLabel* name = nullptr;
    for (QLabel* label : all_named<QLabel>("details_name"))
        if (label->text() == QStringLiteral("GPS.Latitude")) name = label;
    ASSERT_NE(name, nullptr);
    QLabel* value = nullptr;
    for (QLabel* label : all_named<QLabel>("details_value"))
        if (label->text() == QStringLiteral("46.02")) value = label;
    ASSERT_NE(value, nullptr);
    // Equal tops and a strictly larger x together mean one row with two columns.
    EXPECT_EQ(in_report(name).y(), in_report(value).y());
    EXPECT_GT(in_report(value).x(), in_report(name).right());
    // A screen reader reaches the open Details, and not the folded ones.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(value);
    ASSERT_NE(spoken, nullptr);
    EXPECT_FALSE(spoken->state().invisible);
    // The spoken name is the plain value, without the invisible break characters that the drawn
    // text may contain.
    EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("46.02"));

    // An ingredient's code sits one step deeper than the ingredient.
    QLabel* ingredient = nullptr;
    QLabel* code = nullptr;
    // Matched by accessible name and by beginning, since the drawn text may contain break
    // characters and the code's line goes on with an explanation.
    for (QLabel* label : all_named<QLabel>("details_line")) {
        if (label->accessibleName().startsWith(q("• a.jpg"))) ingredient = label;
        if (label->accessibleName().startsWith(q("claimSignature.mismatch"))) code = label;
    }
    ASSERT_TRUE(ingredient && code);
    // Depth is expressed by the label's left margin, not by its position, so comparing x would not
    // show it.
    EXPECT_GT(code->contentsMargins().left(), ingredient->contentsMargins().left());

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(body->isVisible());
    EXPECT_FALSE(app->details_open);
    // The interface belongs to the value label found earlier. That it can still be asked shows
    // that folding hides the labels and does not destroy them.
    EXPECT_TRUE(spoken->state().invisible);
}

TEST_F(ReportView, EnterOrSpaceOnTheHeaderOpensTheDetails) {
    // Return is the main key and Enter the one on the keypad; Qt reports them as different keys,
    // and a plain button reacts to Space by itself.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        // The previous round left the Details open, and the new report would start that way. The
        // key would then fold them instead.
        app->details_open = false;
        draw(detailed);
        auto* toggle = named<QAbstractButton>("details_toggle");
        ASSERT_NE(toggle, nullptr);
        toggle->setFocus();
        // Focus arrives once the window is active, which may take a moment after the call.
        ASSERT_TRUE(wait_until([&] { return toggle->hasFocus(); }));
        QTest::keyClick(toggle, key);
        EXPECT_TRUE(wait_until([&] { return named("details_body")->isVisible(); })) << key;
        EXPECT_TRUE(toggle->isChecked());
    }
}

TEST_F(ReportView, TheFoldIsKeptForTheNextReport) {
    draw(detailed);
    EXPECT_FALSE(named("details_body")->isVisible());
    // `click()` toggles the button without a mouse event. The button is looked up again for each
    // use because every new report brings its own.
    named<QAbstractButton>("details_toggle")->click();
    draw(AnalysisResult{success(R"({"raw_score":0.1})"), success(R"({"Model":"X"})"), {}});
    // The null check comes first, as the lookup runs on each poll.
    ASSERT_TRUE(wait_until([&] { return named("details_body") && named("details_body")->isVisible(); }));
    EXPECT_TRUE(named<QAbstractButton>("details_toggle")->isChecked());
    // A report drawn while the fold is open fills its Details at once, from its own answer and not
    // the former one.
    EXPECT_TRUE(texts(named("details_body")).contains(QStringLiteral("Model")));

    named<QAbstractButton>("details_toggle")->click();
    // The folded state is carried over in the same way as the open one.
    draw(detailed);
    EXPECT_FALSE(named("details_body")->isVisible());
}

// The copied text follows what the window shows, so the fold decides whether the Details are part
// of it.
TEST_F(ReportView, CopyHoldsTheDetailsOnlyWhenOpen) {
    draw(detailed);
    QApplication::clipboard()->clear();
    app->copy_report();
    const QString folded = QApplication::clipboard()->text();
    EXPECT_TRUE(folded.contains(q("🛡️ Risk Assessment")));
    EXPECT_FALSE(folded.contains(q("🔎 Details")));
    named<QAbstractButton>("details_toggle")->click();
    app->copy_report();
    const QString open = QApplication::clipboard()->text();
    // Opening adds text at the end and changes nothing before it.
    EXPECT_TRUE(open.startsWith(folded));
    // Rows are indented by two spaces. Artist comes first although Make leads in the payload, so
    // the rows follow the order of the keys.
    EXPECT_TRUE(open.contains(q("\n🔎 Details\nMetadata (3 members)\n  Artist: Ana Lima\n")));
}

TEST_F(ReportView, LongDetailsNamesAndValuesWrapInsideTheCard) {
    // 120 characters without a space: the label cannot wrap them unless break opportunities are
    // put in.
    const std::string hash(120, 'f');
    draw(AnalysisResult{success(R"({"raw_score":0.1,"compression":{"double_compressed":{"earlier_quality":75},
                                      "digest":")" + hash + R"("}})"),
                        success("{}"), {}});
    named<QAbstractButton>("details_toggle")->click();
    QWidget* card = nullptr;
    QLabel* name = nullptr;
    QLabel* value = nullptr;
    // The drawn text contains such break characters, so both searches compare the accessible name,
    // which holds the plain text.
    for (QLabel* label : all_named<QLabel>("details_name"))
        if (label->accessibleName() == QStringLiteral("double_compressed.earlier_quality")) name = label;
    for (QLabel* label : all_named<QLabel>("details_value"))
        if (label->accessibleName() == QString::fromStdString(hash)) value = label;
    ASSERT_TRUE(name && value);
    card = name->parentWidget();
    // Waits until the value takes more than one line; before that, the sizes below would come from
    // an unfinished layout.
    ASSERT_TRUE(wait_until([&] { return card->isVisible() && value->height() > value->fontMetrics().height(); }));
    // The line check works on whole pixels: text 500 wide in a label 200 wide needs 500 / 200 + 1
    // = 3 lines, so the height must have room for at least 3.
    for (QLabel* label : {name, value}) {
        SCOPED_TRACE(label->accessibleName().toStdString());
        // Wrapped onto more lines rather than cut at the card's edge.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->accessibleName()) / label->width() + 1,
                  label->height() / label->fontMetrics().lineSpacing());
        // Maps the label's right edge into the card to show that it does not stick out.
        EXPECT_LE(label->mapTo(card, QPoint(label->width(), 0)).x(), card->width());
        // U+200B is the zero-width space used as a break opportunity. Removing it must give back
        // the exact text, so nothing else was altered.
        EXPECT_EQ(QString(label->text()).remove(QChar(0x200B)), label->accessibleName());
    }
}

TEST_F(ReportView, AHugeAnswerDrawsItsFirstLinesAndSaysWhereTheRestIs) {
    Payload exif = Payload::object();
    // Names run from Tag1000 to Tag1449. Four digits throughout make the alphabetical order match
    // the numeric one, so it is known which rows are cut.
    for (int i = 0; i < 450; ++i) exif["Tag" + std::to_string(1000 + i)] = i;
    draw(AnalysisResult{success(R"({"raw_score":0.1})"), EndpointResult{true, 200, exif, std::nullopt}, {}});
    named<QAbstractButton>("details_toggle")->click();
    // The group heading and 399 of the 450 rows fit the 400 lines the window draws.
    EXPECT_EQ(all_named<QLabel>("details_name").size(), 399);
    // 450 rows minus the 399 drawn leave the 51 in the text below.
    QLabel* more = named<QLabel>("details_more");
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->accessibleName(),
              q("… and 51 more lines: the copied report (Ctrl+Shift+C) and the saved PDF hold them all"));
    app->copy_report();
    // The last member, far beyond what the window draws, is in the copy: the limit applies to the
    // widgets, not to the text.
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("\n  Tag1449: 449\n")));
}

TEST_F(ReportView, TheErrorBlockHasNoDetails) {
    // Both answers are absent, so there would be nothing to list in the Details.
    draw(AnalysisResult{{}, {}, "Worker thread could not be started"});
    EXPECT_EQ(named("details_toggle"), nullptr);
}

TEST_F(ReportView, AnInconclusiveVerdictShowsTheNoteWithoutSignals) {
    // An empty list of signals does not suppress the note, which is then the one line explaining
    // why there is no verdict.
    draw(AnalysisResult{success(R"({"conclusive":false,"raw_score":0.0,"signals":[],"note":"No marker is no evidence."})"),
                        success("{}"), {}});
    QLabel* note = named<QLabel>("evidence_note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("No marker is no evidence."));
    EXPECT_TRUE(all_named<QLabel>("evidence_item").isEmpty());
}

TEST_F(ReportView, SectionOperationsAppendInCallOrder) {
    // Removes what the window shows at first, so that the count below covers just the three
    // sections.
    app->results_frame->clear();
    app->_display_deepfake_results(failure());
    app->_display_exif_results(success(R"({"Make":"A"})"));
    // Takes the full result as its argument and does not look at the sections already drawn, so it
    // may differ from them, as it does here for the metadata.
    app->_display_risk_assessment(AnalysisResult{failure(), failure(), {}});
    QVBoxLayout* layout = app->results_frame->content_layout();
    // Called on their own, the section methods add directly to the results area, one widget per
    // call and without separators between them.
    ASSERT_EQ(layout->count(), 3);
    EXPECT_EQ(layout->itemAt(0)->widget()->objectName(), QStringLiteral("verdict_section"));
    EXPECT_EQ(layout->itemAt(1)->widget()->objectName(), QStringLiteral("metadata_section"));
    EXPECT_EQ(layout->itemAt(2)->widget()->objectName(), QStringLiteral("risk_section"));
}

}  // namespace
