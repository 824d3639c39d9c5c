// Saving the report (PDF and JSON sidecar) and copying it, from a real window.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QUrl>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "report/report_document.h"
#include "report/report_export.h"
#include "support/child_process.h"
#include "support/message_boxes.h"
#include "support/qt_wait.h"

namespace {

using quellix::testing::wait_until;
namespace report = quellix::report;

// Decodes the literal as UTF-8, so that expected texts holding emoji, "×" or "•" compare equal to
// what widgets and the PDF give back.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// A good answer with status 200 and no error text. The tables below call this while the program's
// globals are being set up, before any test runs, so their JSON has to be well formed.
EndpointResult success(const std::string& json) { return {true, 200, Payload::parse(json), std::nullopt}; }

// One endpoint succeeds and the other fails, so a single report shows both a score section and a
// failure reason. The empty last member means there is no general error. Several tests spell out
// texts that come from these values, such as "Deepfake Score: 0.930" from 0.93, so a change here
// has to be carried over to them.
const AnalysisResult deepfake_result{
    success(R"({"is_deepfake":true,"raw_score":0.93,"confidence":0.9,"threshold":0.5,
                "signals":[{"says":"written by an image generator","found_in":"PNG tEXt chunk"}]})"),
    EndpointResult{false, 500, std::nullopt, "metadata reader crashed"},
    {}};

using Box = quellix::testing::ShownBox;
using quellix::testing::closing_boxes;

// Hidden entries and subfolders are listed too, so a leftover temporary file shows up even when
// its name starts with a dot. Sorting by name lets a listing taken before an action be compared
// directly with one taken after it.
QStringList file_names(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Runs a program found on PATH to its end; its standard output, or nullopt when it cannot
// start, does not end within a minute or does not exit with 0.
std::optional<QByteArray> run_tool(const QStringList& command) {
    const QString program = QStandardPaths::findExecutable(command.value(0));
    QTemporaryDir dir;
    if (program.isEmpty() || !dir.isValid()) return std::nullopt;
    // Output goes to files in a folder of its own. `child` is declared after `dir` and so is
    // destroyed before it, which means the folder outlasts the process object on every way out.
    const QString out = dir.filePath(QStringLiteral("out")), err = dir.filePath(QStringLiteral("err"));
    quellix::testing::ChildProcess child;
    // The order of the conditions matters: the exit code is read only once the program has started
    // and ended. command.mid(1) is the argument list without the program's name.
    if (!child.start(program, command.mid(1), out, err) || !child.wait_for_exit(std::chrono::minutes(1)) ||
        child.exit_code() != 0)
        return std::nullopt;
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The bytes are in memory by the time `dir` goes out of scope and takes the file with it.
    return file.readAll();
}

// The last argument, "-", makes pdftotext write to standard output, where run_tool picks the text
// up. A tool that is missing or fails gives an empty string, so callers ask have() first.
QString pdf_text(const QString& path) {
    const auto out = run_tool({QStringLiteral("pdftotext"), QStringLiteral("-layout"), path, QStringLiteral("-")});
    if (!out) return {};
    // Compatibility forms: a ligature such as "ﬁ" reads as the letters it joins.
    return QString::fromUtf8(*out).normalized(QString::NormalizationForm_KC);
}

bool have(const char* program) { return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(); }

// Gives each test its own folder with one image in it and a shown window that has loaded that
// image. Tests then call draw() to put a prepared result on screen, and save through the shortcut,
// the button or the window's own method. A fatal failure in SetUp keeps the test body from
// running.
class ReportExport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The space and the inner dot are deliberate: only the last suffix may be dropped when the
        // report's name is made, giving "holiday photo.v2-quellix-report.pdf".
        image_path = dir.filePath(QStringLiteral("holiday photo.v2.png"));
        // The sidecar and the PDF are later expected to give this size, 64 by 48.
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        ASSERT_TRUE(picture.save(image_path));

        // Results are handed to _display_results ready made, so no test waits for an answer from
        // this address. It still matters as text, because the sidecar and the PDF must repeat it.
        app = std::make_unique<QuellixApp>(QuellixAPI("http://127.0.0.1:9"));
        app->resize(1200, 800);
        app->show();
        ASSERT_TRUE(wait_until([&] { return app->results_frame->isVisible(); }));
        app->load_image(image_path);
        // Checked without waiting: load_image has to have set the path by the time it returns,
        // since the tests that follow build on it.
        ASSERT_EQ(app->current_image_path, image_path);
    }

    // Draws a report as if a run had just ended. Noting the start first matters for the saved
    // times, as run_started must not come after run_finished. An ASSERT in here returns from
    // draw() only; the calling test goes on, with the failure recorded.
    void draw(const AnalysisResult& result) {
        app->_note_run_started();
        app->_display_results(result);
        QWidget* shown = app->results_frame->findChild<QWidget*>(QStringLiteral("report"));
        ASSERT_NE(shown, nullptr);
        // Being visible is not enough, because a widget may be shown before it has been given its
        // real size. A width above 100 means the layout has reached it.
        ASSERT_TRUE(wait_until([&] { return shown->isVisible() && shown->width() > 100; }));
        // Carries out a layout pass that may still be pending, so that positions the tests read
        // straight afterwards are current.
        app->results_frame->content()->layout()->activate();
    }

    // Presses a shortcut as the user would, on the active window.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
        // Activation is only a request to the window system and takes effect later. Shortcuts are
        // matched against the active window, so the key is sent only after the window is known to
        // have become active.
        app->activateWindow();
        ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == app.get(); }));
        QTest::keyClick(app.get(), key, modifiers);
    }

    // Declared before `app`, so the window is destroyed first and the folder with its image is
    // removed after it.
    QTemporaryDir dir;
    QString image_path;
    std::unique_ptr<QuellixApp> app;
};

TEST_F(ReportExport, SaveButtonEndsTheReportAtTheRight) {
    draw(deepfake_result);
    QPushButton* button = app->save_report_btn.data();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), q("💾 Save Report…"));
    EXPECT_TRUE(button->isVisible());
    QWidget* shown = app->results_frame->findChild<QWidget*>(QStringLiteral("report"));
    QWidget* card = app->results_frame->findChild<QWidget*>(QStringLiteral("risk_card"));
    ASSERT_NE(card, nullptr);
    // Both rectangles are put into the report widget's coordinates, as positions relative to
    // different parents could not be compared.
    const QRect button_box(button->mapTo(shown, QPoint(0, 0)), button->size());
    const QRect card_box(card->mapTo(shown, QPoint(0, 0)), card->size());
    EXPECT_GT(button_box.top(), card_box.bottom());
    EXPECT_EQ(button_box.right(), card_box.right());
    // Starting right of the card's middle shows that the button keeps to the right side and is not
    // stretched across the report.
    EXPECT_GT(button_box.left(), card_box.center().x());
    // Secondary: no fill of its own, unlike Analyze.
    const QImage look = button->grab().toImage();
    EXPECT_NE(look.pixelColor(look.width() / 2, 4), QColor(0x2e, 0xcc, 0x71));
    // These two pictures are for looking at. The results of save() are not checked, so a picture
    // that cannot be written does not fail the test.
    look.save(QDir(QStringLiteral(QUELLIX_TEST_OUTPUT)).filePath(QStringLiteral("save_button.png")));
    app->grab().save(QDir(QStringLiteral(QUELLIX_TEST_OUTPUT)).filePath(QStringLiteral("report_with_save.png")));
}

TEST_F(ReportExport, AnErrorBlockHasNoSaveButtonAndCtrlSDoesNothing) {
    // With neither endpoint present and only a general error, the window draws an error block in
    // place of a report.
    draw(AnalysisResult{std::nullopt, std::nullopt, "Cannot start the HTTP client"});
    EXPECT_TRUE(app->save_report_btn.isNull());
    EXPECT_EQ(app->results_frame->findChild<QPushButton*>(QStringLiteral("save_report_btn")), nullptr);
    bool asked = false;
    // Stands in for the file dialog and records that it was asked for. The empty path it returns
    // means cancelled, so even an unwanted call would have nothing to write to.
    app->save_file_dialog = [&](QWidget*, const QString&, const QString&, const QString&) {
        asked = true;
        return QString();
    };
    press(Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(asked);
}

TEST_F(ReportExport, CtrlSSavesThePdfAndItsSidecarUnderTheProposedName) {
    // Taken before draw(), which notes the start of the run. The millisecond of slack here and in
    // `after` keeps the rounding of times written with milliseconds from pushing them outside the
    // bounds.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    draw(deepfake_result);
    QString proposed;
    // Accepts the proposed path unchanged, as a user would by just confirming, and keeps it for
    // comparison.
    app->save_file_dialog = [&](QWidget*, const QString&, const QString& path, const QString&) {
        proposed = path;
        return path;
    };
    press(Qt::Key_S, Qt::ControlModifier);
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    const QString pdf_path = dir.filePath(QStringLiteral("holiday photo.v2-quellix-report.pdf"));
    const QString json_path = dir.filePath(QStringLiteral("holiday photo.v2-quellix-report.json"));
    EXPECT_EQ(proposed, pdf_path);
    ASSERT_TRUE(QFile::exists(pdf_path));
    ASSERT_TRUE(QFile::exists(json_path));
    EXPECT_EQ(file_names(dir.path()).size(), 3);  // the image and the two files, no temporaries

    QFile image(image_path);
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    const QByteArray image_bytes = image.readAll();
    // Worked out here from the file on disk, independently of the program, so the sidecar's hash
    // is checked against the real bytes.
    const std::string sha256 = QCryptographicHash::hash(image_bytes, QCryptographicHash::Sha256).toHex().toStdString();

    QFile json_file(json_path);
    ASSERT_TRUE(json_file.open(QIODevice::ReadOnly));
    const nlohmann::json json = nlohmann::json::parse(json_file.readAll().toStdString());
    EXPECT_EQ(json.at("quellix_version"), "1.0.0");
    EXPECT_EQ(json.at("service_url"), "http://127.0.0.1:9");
    EXPECT_EQ(json.at("image_file_name"), "holiday photo.v2.png");
    EXPECT_EQ(json.at("image_size"), image_bytes.size());
    EXPECT_EQ(json.at("image_sha256"), sha256);
    EXPECT_EQ(json.at("image_width"), 64);
    EXPECT_EQ(json.at("image_height"), 48);
    const QDateTime started = QDateTime::fromString(QString::fromStdString(json.at("run_started")), Qt::ISODateWithMs);
    const QDateTime finished = QDateTime::fromString(QString::fromStdString(json.at("run_finished")), Qt::ISODateWithMs);
    ASSERT_TRUE(started.isValid() && finished.isValid());
    // QDateTime compares moments in time, so the UTC bounds hold whatever offset the sidecar's
    // times are written with. Together the three checks order before, start, finish and after.
    EXPECT_LE(before, started);
    EXPECT_LE(started, finished);
    EXPECT_LE(finished, after);
    const nlohmann::json& analysis = json.at("analysis");
    EXPECT_EQ(analysis.at("error"), "");
    EXPECT_EQ(analysis.at("deepfake_analysis").at("success"), true);
    EXPECT_EQ(analysis.at("deepfake_analysis").at("status_code"), 200);
    EXPECT_EQ(analysis.at("deepfake_analysis").at("data"), *deepfake_result.deepfake_analysis->data);
    // For an endpoint that answered, the key for the error is left out altogether, not written as
    // null or empty. The failed endpoint below leaves out "data" in the same way.
    EXPECT_FALSE(analysis.at("deepfake_analysis").contains("error"));
    EXPECT_EQ(analysis.at("exif_analysis").at("success"), false);
    EXPECT_EQ(analysis.at("exif_analysis").at("status_code"), 500);
    EXPECT_EQ(analysis.at("exif_analysis").at("error"), "metadata reader crashed");
    EXPECT_FALSE(analysis.at("exif_analysis").contains("data"));
    // The whole object is compared, so an additional key or a different order of the risk factors
    // fails as surely as a wrong text.
    EXPECT_EQ(json.at("quellix"), nlohmann::json::parse(R"({
        "verdict": "deepfake", "banner": "❌ DEEPFAKE DETECTED", "colour": "#e74c3c",
        "risk_factors": [{"text": "High deepfake probability detected", "emoji": "⚠️"},
                         {"text": "Metadata could not be checked", "emoji": "⚠️"}],
        "recommendation": "💡 Recommendation: Manual verification advised"})"));

    // Kept beside the test program for a look (pdftoppm -png saved_report.pdf page).
    const QString kept = QDir(QStringLiteral(QUELLIX_TEST_OUTPUT)).filePath(QStringLiteral("saved_report.pdf"));
    // QFile::copy does not overwrite, so the copy from an earlier run has to go first.
    QFile::remove(kept);
    QFile::copy(pdf_path, kept);

    QFile pdf(pdf_path);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray pdf_bytes = pdf.readAll();
    EXPECT_TRUE(pdf_bytes.startsWith("%PDF-"));
    // Trimmed because a line break may follow the end marker.
    EXPECT_TRUE(pdf_bytes.trimmed().endsWith("%%EOF"));
    // Comes after the checks on the files and the sidecar, so those have run, and their failures
    // count, even on a machine without the tool.
    if (!have("pdftotext")) GTEST_SKIP() << "pdftotext is not installed; the PDF's text was not read";
    // simplified() turns line breaks and runs of spaces from the page layout into single spaces,
    // so a sentence that wraps in the PDF still matches. The 64-digit hash holds no space and
    // therefore has to stand unbroken on one line.
    const QString text = pdf_text(pdf_path).simplified();
    for (const QString& expected :
         {q("Quellix 1.0.0"), q("holiday photo.v2.png"), QString::fromStdString(sha256), q("http://127.0.0.1:9"),
          q("64 × 48"), q("Deepfake Detection"), q("DEEPFAKE DETECTED"), q("Deepfake Score: 0.930"),
          q("• written by an image generator (PNG tEXt chunk)"), q("Metadata extraction failed"),
          q("Reason: HTTP 500: metadata reader crashed"), q("High deepfake probability detected"),
          q("Recommendation: Manual verification advised"),
          // The error-level view goes with its caveat.
          q("Error level, re-saved as JPEG at quality 90: bright areas were compressed differently. Edges and fine "
            "texture are bright in any image")})
        EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << "\nin: " << text.toStdString();
}

// Whether `w` is inside the results area's visible part.
bool in_view(QuellixApp& app, QWidget* w) {
    // The viewport's own rectangle starts at 0,0, and the widget's position is taken relative to
    // it. A widget scrolled off the top gets a negative y, and contains() needs the whole box
    // inside, so one cut off at an edge does not count as in view.
    const QRect viewport = app.results_frame->viewport()->rect();
    const QRect box(w->mapTo(app.results_frame->viewport(), QPoint(0, 0)), w->size());
    return viewport.contains(box);
}

TEST_F(ReportExport, SavingSaysWhereUnderTheButtonAndOffersTheFolder) {
    app->resize(1000, 700);
    draw(deepfake_result);
    // The box, its label and its button are part of the report from the moment it is drawn, only
    // hidden. The same three pointers are used before and after the save.
    QWidget* box = app->results_frame->findChild<QWidget*>(QStringLiteral("save_status_box"));
    QLabel* status = app->results_frame->findChild<QLabel*>(QStringLiteral("save_status"));
    QPushButton* open_folder = app->results_frame->findChild<QPushButton*>(QStringLiteral("open_folder_btn"));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(open_folder, nullptr);
    EXPECT_FALSE(box->isVisible()) << "nothing is said before a save";
    // Scrolls to the top first, so that the in_view checks further down depend on where saving
    // leaves the area.
    app->results_frame->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();

    // A name that looks like markup is shown as it is.
    const QString chosen = dir.filePath(QStringLiteral("case <i>7 &amp; co.pdf"));
    app->save_file_dialog = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
    // A save that works must bring up no message box. If one does appear, its text becomes the
    // failure message.
    const auto boxes = closing_boxes([&] { press(Qt::Key_S, Qt::ControlModifier); });
    for (const auto& shown : boxes) ADD_FAILURE() << shown.text.toStdString();
    ASSERT_TRUE(QFile::exists(chosen));
    ASSERT_TRUE(wait_until([&] { return box->isVisible(); }));
    // By default a QLabel guesses whether its text is markup, and would then draw "<i>" as italics
    // and "&amp;" as "&". Plain text rules that out.
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    // The message gives the folder once and then both file names, the sidecar's being the chosen
    // one with .json in place of .pdf.
    EXPECT_EQ(status->text(), QStringLiteral("Saved to %1: case <i>7 &amp; co.pdf and case <i>7 &amp; co.json")
                                  .arg(QDir::toNativeSeparators(dir.path())));
    EXPECT_TRUE(open_folder->isVisible());
    EXPECT_EQ(open_folder->text(), q("Open folder"));
    EXPECT_EQ(app->save_report_btn->text(), q("💾 Save Report…"));
    // Under the button, and both in view however the area was scrolled.
    QPushButton* button = app->save_report_btn.data();
    // A button's y plus its height is the first row below it, so the box may touch the button but
    // not overlap it. Both positions are taken in the window's coordinates.
    EXPECT_GE(box->mapTo(app.get(), QPoint(0, 0)).y(), button->mapTo(app.get(), QPoint(0, 0)).y() + button->height());
    EXPECT_TRUE(in_view(*app, button));
    EXPECT_TRUE(in_view(*app, box));

    // The link opens the folder the files are in.
    QUrl opened;
    // Takes the place of the real opener, so no file manager starts during the test. Returning
    // true reports that the folder was opened.
    app->open_url = [&](const QUrl& url) {
        opened = url;
        return true;
    };
    open_folder->click();
    EXPECT_EQ(opened, QUrl::fromLocalFile(dir.path()));

    // It stays until the next report.
    QTest::qWait(3000);
    // qWait keeps the event loop running, so a timer set to hide the message within those three
    // seconds would have fired by now.
    EXPECT_TRUE(box->isVisible());
    // A QPointer turns null when its object is deleted. Drawing again must delete the old report
    // and not merely hide it, after which the raw pointers taken above are no longer usable.
    QPointer<QWidget> old = box;
    draw(deepfake_result);
    EXPECT_TRUE(old.isNull());
    QWidget* fresh = app->results_frame->findChild<QWidget*>(QStringLiteral("save_status_box"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->isVisible());
}

TEST_F(ReportExport, CancellingTheDialogWritesNothing) {
    draw(deepfake_result);
    // An empty path is how a file dialog says that the user cancelled.
    app->save_file_dialog = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
    const QStringList before = file_names(dir.path());
    app->save_report_btn->click();
    EXPECT_EQ(file_names(dir.path()), before);
}

TEST_F(ReportExport, AReportReplacedWhileTheDialogIsOpenLeavesTheAskedOneSaved) {
    draw(deepfake_result);
    // Differs from the first result in both halves: the score is 0.05 against 0.93, and the
    // metadata succeeds where it failed before. The checks on the sidecar can therefore tell which
    // of the two was saved.
    const AnalysisResult later{success(R"({"raw_score":0.05,"confidence":0.99,"threshold":0.5})"),
                               success(R"({"Make":"Nikon","Model":"Z6","DateTime":"2024:01:02 03:04:05"})"), {}};
    const QString chosen = dir.filePath(QStringLiteral("asked.pdf"));
    app->save_file_dialog = [&](QWidget*, const QString&, const QString&, const QString&) {
        // A run that ends while the user picks a name draws its own report.
        app->_display_results(later);
        return chosen;
    };
    // The report that owns the clicked button is replaced while the click is still being handled.
    // What gets saved must therefore be settled before the dialog opens and not read from the
    // window afterwards.
    app->save_report_btn->click();
    QFile json_file(dir.filePath(QStringLiteral("asked.json")));
    ASSERT_TRUE(json_file.open(QIODevice::ReadOnly));
    const nlohmann::json json = nlohmann::json::parse(json_file.readAll().toStdString());
    EXPECT_EQ(json.at("analysis").at("deepfake_analysis").at("data"), *deepfake_result.deepfake_analysis->data);
    EXPECT_EQ(json.at("analysis").at("exif_analysis").at("success"), false);
    // The new report's button did not save anything, so it does not say it did.
    ASSERT_FALSE(app->save_report_btn.isNull());
    EXPECT_EQ(app->save_report_btn->text(), q("💾 Save Report…"));
}

TEST_F(ReportExport, ChosenNameWithoutExtensionGetsPdfAndTheSidecarFollowsIt) {
    draw(deepfake_result);
    // Without a suffix the chosen name gains one: "case 17" becomes "case 17.pdf", with "case
    // 17.json" beside it.
    const QString chosen = dir.filePath(QStringLiteral("case 17"));
    app->save_file_dialog = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };
    app->save_report_btn->click();
    EXPECT_TRUE(QFile::exists(chosen + QStringLiteral(".pdf")));
    EXPECT_TRUE(QFile::exists(chosen + QStringLiteral(".json")));
}

// One result to draw and compare. The name becomes part of the test's name, so it has to be unique
// in the table and made of letters, digits and underscores.
struct DrawnCase {
    const char* name;
    AnalysisResult result;
};

// The rows differ in shape as well as in values: metadata comes both flat and under "exif_data",
// one signal lacks "found_in", and one failed endpoint has no status code at all. The last row is
// the error block.
const DrawnCase drawn_cases[] = {
    {"evidence_and_note",
     {success(R"({"raw_score":0.93,"confidence":0.9,"threshold":0.5,
                  "signals":[{"says":"written by an image generator","found_in":"PNG tEXt chunk"},
                             {"says":"no camera named"}],
                  "note":"Markers can be stripped."})"),
      success(R"({"Make":"Canon","Model":"R5"})"), {}}},
    {"deepfake_and_failed_metadata",
     {success(R"({"is_deepfake":true,"raw_score":0.93,"confidence":0.9,"threshold":0.5})"),
      EndpointResult{false, 500, std::nullopt, "metadata reader crashed"}, {}}},
    {"all_clear_with_metadata",
     {success(R"({"raw_score":0.12,"confidence":0.97,"threshold":0.5})"),
      success(R"({"exif_data":{"Make":"Nikon","Model":"Z6","DateTime":"2024:01:02 03:04:05","Software":"Lightroom"}})"),
      {}}},
    {"both_failed",
     {EndpointResult{false, 503, std::nullopt, "busy"}, EndpointResult{false, std::nullopt, std::nullopt, "refused"},
      {}}},
    {"error_block", {std::nullopt, std::nullopt, "Cannot start the HTTP client"}},
};

// GoogleTest finds this through the type's namespace, so it has to stay beside the struct. Without
// it, failure output would show the struct's raw bytes.
void PrintTo(const DrawnCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the window fixture. WithParamInterface is used because ReportExport
// already derives from ::testing::Test, which TestWithParam would bring in a second time.
class Copied : public ReportExport, public ::testing::WithParamInterface<DrawnCase> {};

TEST_P(Copied, TextIsWhatTheWindowDrawsInItsOrder) {
    const AnalysisResult& result = GetParam().result;
    draw(result);
    // Emptied first, so that text left by an earlier case cannot pass for this one's.
    QApplication::clipboard()->clear();
    press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    const report::ReportDocument document = report::report_document(result);
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(report::report_text(document)));

    // The labels on screen, top to bottom, are the document's lines in its order.
    QWidget* shown = app->results_frame->findChild<QWidget*>(QStringLiteral("report"));
    std::vector<QLabel*> labels;
    // isVisibleTo asks whether a label would show if the report itself did. That leaves out labels
    // inside hidden parts, such as the save message before a save.
    for (QLabel* label : shown->findChildren<QLabel*>())
        if (label->isVisibleTo(shown)) labels.push_back(label);
    // Top to bottom, then left to right, so a value standing beside its text comes after it. Two
    // labels belong to one row only if their top edges are exactly equal.
    std::stable_sort(labels.begin(), labels.end(), [shown](QLabel* a, QLabel* b) {
        const QPoint pa = a->mapTo(shown, QPoint(0, 0)), pb = b->mapTo(shown, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    QStringList drawn;
    for (QLabel* label : labels) drawn << label->text();
    QStringList documented;
    // The error block is a single label: heading, blank line, message. It therefore counts as one
    // entry here.
    if (document.error)
        documented << QString::fromUtf8(report::error_heading_text) + QStringLiteral("\n\n") +
                          QString::fromStdString(*document.error);
    // Follows the order expected on screen: a section's title, then each line's text and, when
    // there is one, its value. The Details are not added, so a drawn label of theirs would make
    // the comparison fail.
    for (const report::ReportSection& section : document.sections) {
        documented << QString::fromStdString(section.title);
        for (const report::ReportLine& line : section.lines) {
            documented << QString::fromStdString(line.text);
            if (!line.value.empty()) documented << QString::fromStdString(line.value);
        }
    }
    // Joining the entries checks their order, number and wording at once, and a failure prints
    // both lists side by side.
    EXPECT_EQ(drawn.join(QLatin1Char('|')).toStdString(), documented.join(QLatin1Char('|')).toStdString());
}

// The row's name ends the test's name, as in
// Table/Copied.TextIsWhatTheWindowDrawsInItsOrder/both_failed.
INSTANTIATE_TEST_SUITE_P(Table, Copied, ::testing::ValuesIn(drawn_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportExport, AFailedSaveSaysWhyAndLeavesNothing) {
    draw(deepfake_result);
    // An ordinary file stands where the path needs a folder. Unlike missing permissions, this
    // stops the superuser too.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QStringList before = file_names(dir.path());
    // Starts as true, so that false afterwards can only have come from the call.
    bool saved = true;
    const auto boxes = closing_boxes(
        [&] { saved = app->_save_report_to(dir.filePath(QStringLiteral("not-a-folder/report.pdf"))); });
    EXPECT_FALSE(saved);
    // An ASSERT, because the lines below read the first box and would go out of range if there
    // were none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("not-a-folder/report.pdf"))) << boxes[0].text.toStdString();
    EXPECT_EQ(file_names(dir.path()), before);
}

// `change` is a plain function pointer, so its lambdas cannot capture anything and get the image's
// path as an argument. They return void, as ASSERT needs. `said` is a piece of the message the
// user must be shown.
struct ChangeCase {
    const char* name;
    void (*change)(const QString& image_path);
    const char* said;
};

// The rewritten image has another size and colour under the same path, so it can be told apart
// only by looking at the file again.
const ChangeCase change_cases[] = {
    {"rewritten",
     [](const QString& path) {
         QImage other(80, 20, QImage::Format_RGB32);
         other.fill(Qt::red);
         ASSERT_TRUE(other.save(path));
     },
     "changed"},
    {"deleted", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }, "no longer there"},
};

class ImageSinceTheAnalysis : public ReportExport, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ImageSinceTheAnalysis, ChangedOrGoneIsNotSaved) {
    draw(deepfake_result);
    GetParam().change(image_path);
    // Listed after the change, so that the deleted image is not mistaken for something the failed
    // save removed.
    const QStringList before = file_names(dir.path());
    bool saved = true;
    const auto boxes = closing_boxes([&] { saved = app->_save_report_to(dir.filePath(QStringLiteral("r.pdf"))); });
    EXPECT_FALSE(saved);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QString::fromLatin1(GetParam().said))) << boxes[0].text.toStdString();
    EXPECT_EQ(file_names(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageSinceTheAnalysis, ::testing::ValuesIn(change_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the files themselves, without a window

report::SavedReport sample_report(const QString& image_path) {
    // Filled in by hand, with no window and no analysis. The image need not exist: callers pass
    // the path of an "x.png" that they do not create, and the size and hash below are simply taken
    // as given. The thumbnail and the state of the details keep their defaults unless a test sets
    // them.
    report::SavedReport saved;
    saved.result = deepfake_result;
    saved.image_path = image_path;
    saved.image_size = 1234;
    // 32 times two characters makes 64 hex digits, the length of a SHA-256.
    saved.sha256 = QStringLiteral("ab").repeated(32);
    saved.pixel_size = QSize(64, 48);
    saved.service_url = "https://svc.example";
    saved.run_started = saved.run_finished = saved.saved_at = QDateTime::currentDateTime();
    return saved;
}

TEST(ReportFiles, UnwritablePlacesFailWithTheReasonAndLeaveNothing) {
    QTemporaryDir dir;
    // Opening for writing creates the file, and the temporary object closes it at the end of the
    // statement. An empty file is left behind.
    QFile(dir.filePath(QStringLiteral("file"))).open(QIODevice::WriteOnly);
    // A folder that already has the target's name, which a file cannot simply replace.
    QDir(dir.path()).mkdir(QStringLiteral("taken.pdf"));
    QDir(dir.path()).mkdir(QStringLiteral("locked"));
    const QStringList before = file_names(dir.path());
    // Three obstacles that hold for every user: parent folders that do not exist, a file used as a
    // folder, and a folder in the target's place.
    std::vector<QString> targets = {dir.filePath(QStringLiteral("missing/folder/r.pdf")),
                                    dir.filePath(QStringLiteral("file/r.pdf")),
                                    dir.filePath(QStringLiteral("taken.pdf"))};
    // Permissions do not hold back the superuser.
    if (geteuid() != 0) {
        // Mode 0555 lets the folder be listed and entered, but nothing can be created in it.
        chmod(QFile::encodeName(dir.filePath(QStringLiteral("locked"))).constData(), 0555);
        targets.push_back(dir.filePath(QStringLiteral("locked/r.pdf")));
    }
    for (const QString& target : targets) {
        const QString error = report::write_report(sample_report(dir.filePath(QStringLiteral("x.png"))), target);
        EXPECT_FALSE(error.isEmpty()) << target.toStdString();
        // The reason has to name the file, so the user can tell which save went wrong.
        EXPECT_TRUE(error.contains(QFileInfo(target).fileName())) << error.toStdString();
        EXPECT_EQ(file_names(dir.path()), before) << target.toStdString();
        // file_names looks at one level only, so the two folders that could have received a stray
        // file are looked into separately.
        EXPECT_TRUE(file_names(dir.filePath(QStringLiteral("locked"))).isEmpty());
        EXPECT_TRUE(file_names(dir.filePath(QStringLiteral("taken.pdf"))).isEmpty());
    }
    // Removing entries from a folder needs write permission on it, so that is given back before
    // QTemporaryDir clears up.
    chmod(QFile::encodeName(dir.filePath(QStringLiteral("locked"))).constData(), 0755);
}

TEST(ReportFiles, ASecondSaveReplacesBothFilesWhole) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("r.pdf"));
    report::SavedReport saved = sample_report(dir.filePath(QStringLiteral("x.png")));
    // write_report returns the reason for a failure; an empty string means that both files were
    // written.
    ASSERT_EQ(report::write_report(saved, target), QString());
    saved.service_url = "https://second.example";
    // The second report shares neither address nor result with the first, so anything left over
    // from the first save would be noticed.
    saved.result = AnalysisResult{std::nullopt, std::nullopt, "Cannot start the HTTP client"};
    ASSERT_EQ(report::write_report(saved, target), QString());
    QFile json(dir.filePath(QStringLiteral("r.json")));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const nlohmann::json read = nlohmann::json::parse(json.readAll().toStdString());
    EXPECT_EQ(read.at("service_url"), "https://second.example");
    // An endpoint with no result at all keeps its key and gets null. That differs from one that
    // failed, which is an object with "success" false.
    EXPECT_EQ(read.at("analysis").at("deepfake_analysis"), nullptr);
    EXPECT_EQ(read.at("analysis").at("error"), "Cannot start the HTTP client");
    // The exact list shows that replacing leaves neither a backup nor a temporary file.
    EXPECT_EQ(file_names(dir.path()), (QStringList{QStringLiteral("r.json"), QStringLiteral("r.pdf")}));
    if (have("pdftotext")) {
        const QString text = pdf_text(target);
        // This check also proves that text was read at all; without it, the one below would hold
        // for an empty string too.
        EXPECT_TRUE(text.contains(QStringLiteral("Cannot start the HTTP client"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("DEEPFAKE DETECTED")));
    }
}

// What the PDF's text must hold of a line: its words, without the marks a PDF may draw
// otherwise (emoji become plain symbols or go).
QString words(const QString& text) {
    QString out;
    // Works on whole code points, as an emoji beyond U+FFFF takes two QChars and would otherwise
    // be cut in half. Code points from U+2190 up go: "⚠️" is U+26A0 followed by U+FE0F, and both
    // vanish, while "×" at U+00D7 stays.
    for (const uint c : text.normalized(QString::NormalizationForm_KC).toUcs4()) {
        if (c >= 0x2190 && c != 0x2022 && c != 0x2026) continue;  // bullets and ellipses stay
        const char32_t code = c;
        out += QString::fromUcs4(&code, 1);
    }
    // Closes the gaps that dropped symbols leave, so "💡 Recommendation" becomes "Recommendation"
    // without a leading space.
    return out.simplified();
}

struct PdfCase {
    const char* name;
    AnalysisResult result;
};

// prose(3) gives "word0 word1 word2". The numbers make each word different, so one that is lost or
// out of place shows up in a comparison. Zero gives an empty string.
std::string prose(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += i ? " word" + std::to_string(i) : "word0";
    return out;
}

// Writes a JSON array as text, with a comma before each signal but the first. The pieces hold no
// quotes or backslashes, so they need no escaping. Each signal says its own number and then word0
// to word24.
std::string evidence_signals(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += std::string(i ? "," : "") + R"({"says":"signal )" + std::to_string(i) + " " + prose(25) +
               R"(","found_in":"XMP"})";
    return out + "]";
}

// In each row both endpoints have an answer and the general error is empty. A row added here must
// also produce lines under Details, because the first test below asserts that there are some.
const PdfCase pdf_cases[] = {
    {"all_clear_with_metadata",
     {success(R"({"raw_score":0.12,"confidence":0.97,"threshold":0.5})"),
      success(R"({"exif_data":{"Make":"Nikon","Model":"Z6","DateTime":"2024:01:02 03:04:05",
                               "ExifImageWidth":6048,"ExifImageHeight":4024}})"),
      {}}},
    {"inconclusive",
     {success(R"({"raw_score":0.0,"confidence":0.0,"threshold":0.5,"conclusive":false,
                  "note":"No marker says how this image was made."})"),
      success(R"({"exif_data":{"Software":"GIMP 2.10"}})"), {}}},
    {"both_failed",
     {EndpointResult{false, 503, std::nullopt, "service busy"},
      EndpointResult{false, std::nullopt, std::nullopt, "Request timed out after 30 seconds"}, {}}},
    {"credentials_and_metadata_in_detail",
     {success(R"({"raw_score":0.6,"confidence":0.7,"threshold":0.5,
                  "signals":[{"found_in":"JPEG APP11 C2PA manifest store","says":"changed after it was signed",
                              "evidence":"tampered","signed":true}],
                  "content_credentials":{"state":"invalid","codes":["assertion.dataHash.mismatch"],
                     "signer":"Example News","alg":"ES256","signed_at":"2024-05-01T10:02:11Z",
                     "ingredients":[{"title":"a.jpg","relationship":"parentOf","state":"valid",
                                     "codes":["claimSignature.mismatch"]}]},
                  "compression":{"format":"jpeg","quality":92}})"),
      success(R"({"exif_data":{"Make":"Canon","GPS":{"Latitude":46.0207,"Longitude":7.7491},
                               "Artist":"Ana Lima"}})"),
      {}}},
    {"long_evidence_over_pages",
     {success(R"({"raw_score":0.81,"confidence":0.7,"threshold":0.5,"signals":)" + evidence_signals(14) +
              R"(,"note":")" + prose(60) + R"("})"),
      success(R"({"Make":"Canon","Model":"EOS R5","Software":"Adobe Photoshop 25.0"})"), {}}},
};

void PrintTo(const PdfCase& c, std::ostream* os) { *os << c.name; }

// Needs no window: the results go straight to write_report, and the finished file is read back
// with outside tools.
class PdfText : public ::testing::TestWithParam<PdfCase> {};

TEST_P(PdfText, HoldsEveryLineOfTheReportInOrder) {
    if (!have("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
    // Folded, the PDF ends with the risk assessment; open, the Details follow it.
    for (const bool details_open : {false, true}) {
        SCOPED_TRACE(details_open ? "details open" : "details folded");
        // A new folder for each pass, so the second cannot read the first one's PDF by mistake.
        QTemporaryDir dir;
        report::SavedReport saved = sample_report(dir.filePath(QStringLiteral("x.png")));
        saved.result = GetParam().result;
        saved.details_open = details_open;
        QImage thumbnail(300, 200, QImage::Format_RGB32);
        thumbnail.fill(QColor(200, 80, 40));
        saved.thumbnail = thumbnail;
        const QString target = dir.filePath(QStringLiteral("r.pdf"));
        ASSERT_EQ(report::write_report(saved, target), QString());
        // Kept for a look, one file for each row and state, such as report_both_failed.pdf and
        // report_both_failed_details.pdf.
        const QString kept =
            QDir(QStringLiteral(QUELLIX_TEST_OUTPUT))
                .filePath(QStringLiteral("report_%1%2.pdf")
                              .arg(QString::fromLatin1(GetParam().name), details_open ? QStringLiteral("_details")
                                                                                      : QString()));
        QFile::remove(kept);
        QFile::copy(target, kept);

        // The PDF's text and the wanted pieces go through the same words(), so symbols dropped on
        // one side are missing on the other as well.
        const QString text = words(pdf_text(target));
        qsizetype at = 0;
        // Looks for a piece only after the end of the one before, which is what checks the order:
        // a piece of 10 characters found at 120 moves `at` to 130. A text that occurs twice in the
        // report must therefore occur twice in the PDF. Pieces with nothing left after words() are
        // passed over, and a miss leaves `at` alone so that the following pieces are still looked
        // for.
        auto expect_next = [&](const std::string& piece) {
            const QString wanted = words(QString::fromStdString(piece));
            if (wanted.isEmpty()) return;
            const qsizetype found = text.indexOf(wanted, at);
            EXPECT_GE(found, 0) << wanted.toStdString() << "\nafter offset " << at << " of: " << text.toStdString();
            if (found >= 0) at = found + wanted.size();
        };
        const report::ReportDocument document = report::report_document(saved.result);
        for (const report::ReportSection& section : document.sections) {
            expect_next(section.title);
            for (const report::ReportLine& line : section.lines) {
                expect_next(line.text);
                expect_next(line.value);
                // A note is stored without its label; the PDF prints "Reason: " in front of it.
                if (!line.note.empty()) expect_next("Reason: " + line.note);
            }
        }
        // Without this, a report with no details would pass the open case without anything having
        // been compared.
        ASSERT_FALSE(document.details.lines.empty());
        if (!details_open) {
            // Searches the whole text, so no row of the table may use the word "Details" in its
            // own data.
            EXPECT_FALSE(text.contains(QStringLiteral("Details"))) << text.toStdString();
            continue;
        }
        expect_next(document.details.title);
        for (const report::ReportLine& line : document.details.lines) {
            expect_next(line.text);
            expect_next(line.value);
        }
    }
}

// The first page drawn at `dpi`, or a null image when pdftoppm is missing or fails.
QImage first_page(const QString& pdf_path, int dpi) {
    if (!have("pdftoppm")) return {};
    QTemporaryDir out;
    const QString stem = out.filePath(QStringLiteral("page"));
    // With -singlefile the output is named exactly stem plus ".png", without a page number, and
    // that is the name loaded below.
    if (!run_tool({QStringLiteral("pdftoppm"), QStringLiteral("-png"), QStringLiteral("-r"), QString::number(dpi),
                   QStringLiteral("-singlefile"), QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-l"),
                   QStringLiteral("1"), pdf_path, stem}))
        return {};
    // QImage reads and decodes the file here, before the temporary folder is removed.
    return QImage(stem + QStringLiteral(".png"));
}

// Counts pixels whose red, green and blue differences add up to at most 12, which allows for small
// shifts in drawing. For (231, 76, 60), the pixel (235, 80, 64) is off by 4 + 4 + 4 = 12 and still
// counts; one step more does not.
qsizetype pixels_near(const QImage& image, const QColor& colour) {
    qsizetype count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <= 12)
                ++count;
        }
    return count;
}

TEST_P(PdfText, PaintsTheBannerInItsColour) {
    const report::ReportDocument document = report::report_document(GetParam().result);
    // A result without a banner has nothing to measure, so its case ends here as passed.
    if (!document.banner) return;
    QTemporaryDir dir;
    report::SavedReport saved = sample_report(dir.filePath(QStringLiteral("x.png")));
    saved.result = GetParam().result;
    const QString target = dir.filePath(QStringLiteral("r.pdf"));
    ASSERT_EQ(report::write_report(saved, target), QString());
    const QImage page = first_page(target, 50);
    if (page.isNull()) GTEST_SKIP() << "pdftoppm is not installed";
    // A banner some 350 by 20 pixels at this resolution; text of that colour is far less.
    EXPECT_GT(pixels_near(page, QColor(QString::fromLatin1(document.banner->colour))), 3000)
        << document.banner->colour;
}

INSTANTIATE_TEST_SUITE_P(Table, PdfText, ::testing::ValuesIn(pdf_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A locale, the paper it should lead to, and the word pdfinfo prints for that paper.
struct PaperCase {
    const char* locale;
    QPageSize::PageSizeId page;
    const char* pdfinfo;  // how pdfinfo names it
};

// Letter goes with the territory and not with the language: en_US and en_GB share a language but
// not a paper size, while fr_CA and es_MX get Letter too.
const PaperCase paper_cases[] = {
    {"en_US", QPageSize::Letter, "letter"}, {"fr_CA", QPageSize::Letter, "letter"},
    {"es_MX", QPageSize::Letter, "letter"}, {"en_GB", QPageSize::A4, "A4"},
    {"de_DE", QPageSize::A4, "A4"},         {"ja_JP", QPageSize::A4, "A4"},
};

class Paper : public ::testing::TestWithParam<PaperCase> {};

TEST_P(Paper, FollowsTheLocale) {
    const auto& c = GetParam();
    const QPageSize::PageSizeId page = report::page_size_for(QLocale(QString::fromLatin1(c.locale)));
    EXPECT_EQ(page, c.page);
    // The choice of paper has been checked by now; only the look into a real PDF needs the tool.
    if (!have("pdfinfo")) return;
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("r.pdf"));
    // The page size is passed explicitly, so the result does not depend on the locale of the
    // machine running the tests.
    ASSERT_EQ(report::write_report(sample_report(dir.filePath(QStringLiteral("x.png"))), target, page), QString());
    const auto info = run_tool({QStringLiteral("pdfinfo"), target});
    ASSERT_TRUE(info);
    const QString out = QString::fromUtf8(*info);
    // pdfinfo puts the paper's name in brackets after the measurements. Searching with the
    // brackets keeps the same letters elsewhere in its output from matching.
    EXPECT_TRUE(out.contains(QStringLiteral("(%1)").arg(QString::fromLatin1(c.pdfinfo)))) << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, Paper, ::testing::ValuesIn(paper_cases),
                         [](const auto& info) { return std::string(info.param.locale); });

TEST(ReportFiles, NamesFollowTheImage) {
    // The paths are only worked on as text; none of them has to exist. The suffix goes whatever
    // its case, and the report lands in the image's own folder.
    EXPECT_EQ(report::default_report_path(QStringLiteral("/data/in/IMG_0042.JPG")),
              QStringLiteral("/data/in/IMG_0042-quellix-report.pdf"));
    // Only the last suffix is dropped, and a name without one is kept whole.
    EXPECT_EQ(report::default_report_path(QStringLiteral("/data/a.b.c.png")), QStringLiteral("/data/a.b.c-quellix-report.pdf"));
    EXPECT_EQ(report::default_report_path(QStringLiteral("/data/noext")), QStringLiteral("/data/noext-quellix-report.pdf"));
    // The sidecar replaces the suffix whatever its case, or adds .json when there is none, so the
    // two files share a base name.
    EXPECT_EQ(report::sidecar_path(QStringLiteral("/x/r.PDF")), QStringLiteral("/x/r.json"));
    EXPECT_EQ(report::sidecar_path(QStringLiteral("/x/r")), QStringLiteral("/x/r.json"));
}

}  // namespace
