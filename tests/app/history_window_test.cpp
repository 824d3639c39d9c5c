// The history from the window: every analysis recorded, "checked before" on loading the
// same picture again, an entry's report drawn again without the service, the History
// dialog's search and deletes, recording turned off, and a damaged file set aside.

#include <atomic>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/history_dialog.h"
#include "app/interface_thread.h"
#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "app/window_history.h"
#include "history/history_store.h"
#include "service/analysis_json.h"
#include "support/http_server.h"
#include "support/qt_wait.h"

namespace {

using quellix::history::Entry;
using quellix::history::Store;
using quellix::testing::wait_until;

// A verdict of true that is also conclusive, with the score 0.93 above the threshold 0.5. The
// tests expect it to be stored as "deepfake" and drawn as "DEEPFAKE DETECTED", so changing a value
// here can change both.
constexpr const char* verdict_json =
    R"({"is_deepfake":true,"raw_score":0.93,"confidence":0.9,"threshold":0.5,"conclusive":true})";
constexpr const char* exif_json = R"({"exif_data":{"Make":"Cam","Model":"One","ImageWidth":64}})";

// The digest is worked out here from the file's bytes, apart from the code under test. toHex gives
// lower case, so the comparison with Entry::sha256 also pins the letter case.
QByteArray sha256_of(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// SQLite keeps its write-ahead log and shared memory beside the database under these suffixes, so
// all three go together and no test inherits another's rows. A file that does not exist is simply
// not removed.
void remove_history_files() {
    const QString path = quellix::history::default_path();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QLatin1String(suffix));
}

class HistoryWindow : public ::testing::Test {
protected:
    // The old history has to be gone and recording on before the window is built, and the handlers
    // must be in place before it can send anything.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        remove_history_files();
        quellix::set_history_recording(true);
        // Two colours give two different files and so two digests. With the same fill, b.png would
        // count as a picture already checked once a.png was analyzed.
        for (auto [name, colour] : {std::pair{"a.png", Qt::darkCyan}, std::pair{"b.png", Qt::darkRed}}) {
            QImage img(64, 48, QImage::Format_RGB32);
            img.fill(colour);
            ASSERT_TRUE(img.save(image(name), "PNG"));
        }
        // httplib runs handlers on its own threads while the tests read the counter from theirs,
        // hence the atomic.
        server.on("POST", "/apilinl/api/v1/deep_fake", [this](const httplib::Request&, httplib::Response& res) {
            ++uploads;
            res.set_content(verdict_json, "application/json");
        });
        server.on("POST", "/apilinl/api/v1/exif_data", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(exif_json, "application/json");
        });
        window = std::make_unique<QuellixApp>(QuellixAPI(server.base_url()));
        window->show();
    }

    // Runs still in flight finish before the window goes, and the window goes before its history
    // files are deleted. The wait is an EXPECT, so a timeout fails the test but the cleanup still
    // happens. Recording is turned back on because the setting outlives the window.
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return QuellixApp::analyses_in_flight() == 0; }));
        window.reset();
        remove_history_files();
        quellix::set_history_recording(true);
    }

    QString image(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // Every history job given so far has run, and what it handed back has been applied.
    void settle() {
        // Shared rather than local: if the wait below times out, the posted jobs may still run
        // after this function has returned, and they need a flag that is still alive.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The marker takes the same route as a real job, through the worker's queue and then the
        // interface thread's. When it arrives, what was queued ahead of it on both has been dealt
        // with.
        window->history->worker.post([done](Store&) {
            quellix::post_to_interface_thread([done] { done->store(true); });
        });
        ASSERT_TRUE(wait_until([&] { return done->load(); }));
    }

    void analyze(const char* name) {
        window->load_image(image(name));
        ASSERT_EQ(window->current_image_path, image(name));
        // Taken before the run, so that an upload from an earlier analysis in the same test cannot
        // satisfy the wait.
        const int before = uploads.load();
        window->analyze_image();
        ASSERT_TRUE(wait_until([&] {
            // The count rises while the server is still answering, so it is not enough alone. The
            // enabled button and the banner show that the answer has reached the window.
            return uploads.load() > before && window->analyze_btn->isEnabled() &&
                   window->results_frame->findChild<QWidget*>(QStringLiteral("verdict_banner"));
        }));
        settle();
    }

    // Opens its own connection to the file, so it sees what has really been written and not what
    // the window holds. Call settle() first, or a pending write may be missed. The empty query
    // matches every entry.
    std::vector<Entry> entries() {
        Store store(quellix::history::default_path());
        return store.search({});
    }

    QLabel* note() const { return window->findChild<QLabel*>(QStringLiteral("history_note")); }

    QTemporaryDir dir;
    quellix::testing::HttpServer server;
    std::atomic<int> uploads{0};
    std::unique_ptr<QuellixApp> window;
};

TEST_F(HistoryWindow, RecordsEachAnalysisWithTheFileAndTheAnswers) {
    analyze("a.png");
    const std::vector<Entry> list = entries();
    ASSERT_EQ(list.size(), 1u);
    const Entry& e = list.front();
    EXPECT_EQ(e.path, image("a.png"));
    EXPECT_EQ(e.size, QFileInfo(image("a.png")).size());
    EXPECT_EQ(e.sha256.toLatin1(), sha256_of(image("a.png")));
    EXPECT_EQ(e.service, QString::fromStdString(server.base_url()));
    EXPECT_EQ(e.verdict, QStringLiteral("deepfake"));
    // The difference is taken without its sign, so the stored time may lie up to a minute on
    // either side of now.
    EXPECT_LE(qAbs(e.checked_at.secsTo(QDateTime::currentDateTimeUtc())), 60);

    Store store(quellix::history::default_path());
    const auto full = store.entry(e.id);
    ASSERT_TRUE(full);
    const auto answers = quellix::analysis_from_json(Payload::parse(full->answers));
    ASSERT_TRUE(answers && answers->deepfake_analysis && answers->deepfake_analysis->data);
    // Parsed values are compared, not text, so spacing in the stored answers does not matter.
    EXPECT_EQ(*answers->deepfake_analysis->data, Payload::parse(verdict_json));
    EXPECT_EQ(*answers->exif_analysis->data, Payload::parse(exif_json));

    analyze("b.png");
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(HistoryWindow, ThePictureCheckedBeforeSaysSoAndShowsThatReportWithoutUploading) {
    analyze("a.png");
    const qint64 id = entries().front().id;

    window->load_image(image("b.png"));
    settle();
    // isHidden() reads the label's own state, whether or not its parents are on screen.
    EXPECT_TRUE(note()->isHidden());

    // The same bytes under another name are the same picture.
    ASSERT_TRUE(QFile::copy(image("a.png"), image("copy of a.png")));
    window->load_image(image("copy of a.png"));
    settle();
    ASSERT_FALSE(note()->isHidden());
    EXPECT_TRUE(note()->text().contains(QStringLiteral("Checked before on ")));
    EXPECT_TRUE(note()->text().contains(QStringLiteral("DEEPFAKE DETECTED")));
    EXPECT_TRUE(note()->text().contains(QStringLiteral("<a href=\"entry:%1\"").arg(id)));
    EXPECT_TRUE(note()->text().contains(QStringLiteral(">show</a>")));

    const int uploaded = uploads.load();
    // Emitting the signal stands in for a click on the link, with the same address the note's text
    // was just seen to carry.
    emit note()->linkActivated(QStringLiteral("entry:%1").arg(id));
    settle();
    EXPECT_EQ(uploads.load(), uploaded);
    // The entry's own picture and its report, with where it came from.
    EXPECT_EQ(window->current_image_path, image("a.png"));
    auto* origin = window->results_frame->findChild<QLabel*>(QStringLiteral("history_origin"));
    ASSERT_TRUE(origin);
    EXPECT_TRUE(origin->text().startsWith(QStringLiteral("🕘 Checked on ")));
    EXPECT_TRUE(origin->text().contains(QString::fromStdString(server.base_url())));
    EXPECT_TRUE(origin->text().endsWith(QStringLiteral("from the history, not sent again")));
    auto* banner = window->results_frame->findChild<QLabel*>(QStringLiteral("verdict_label"));
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->text().contains(QStringLiteral("DEEPFAKE DETECTED")));
    EXPECT_TRUE(note()->isHidden());
    // A stored answer cannot vouch for the file as it is now.
    EXPECT_FALSE(window->save_report_btn);
    EXPECT_EQ(entries().size(), 1u);  // drawing it again is not a new check

    // Analyzed afresh, the report is the run's own again, and saving works.
    const int before = uploads.load();
    // The button pointer is null while a stored report is shown, so its return marks the fresh
    // report as drawn. The upload count goes from 1 to 2.
    window->analyze_image();
    ASSERT_TRUE(wait_until([&] { return uploads.load() > before && window->save_report_btn; }));
    const QString pdf = dir.filePath(QStringLiteral("again.pdf"));
    // Replaces the file dialog, which would otherwise wait for a person.
    window->save_file_dialog = [&](QWidget*, const QString&, const QString&, const QString&) { return pdf; };
    window->save_report();
    EXPECT_TRUE(QFileInfo::exists(pdf));
    settle();
    // The same picture now has two entries: the history keeps one for each run, not one for each
    // digest.
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(HistoryWindow, AnEntryWhosePictureIsGoneStillShowsItsReport) {
    analyze("a.png");
    const qint64 id = entries().front().id;
    ASSERT_TRUE(QFile::remove(image("a.png")));
    // The report is drawn from the stored answers, so only the picture is missing. With no current
    // path there is nothing to send, and analyzing stays disabled.
    window->show_history_entry(id);
    settle();
    EXPECT_TRUE(window->current_image_path.isEmpty());
    EXPECT_FALSE(window->analyze_btn->isEnabled());
    EXPECT_TRUE(window->image_label->text().contains(QStringLiteral("a.png")));
    EXPECT_TRUE(window->image_label->text().contains(QStringLiteral("is no longer at")));
    EXPECT_TRUE(window->results_frame->findChild<QLabel*>(QStringLiteral("history_origin")));
}

TEST_F(HistoryWindow, SavingTheReportAddsItsFilesToTheEntry) {
    analyze("a.png");
    const QString pdf = dir.filePath(QStringLiteral("a-report.pdf"));
    // Only the PDF's path is given. The JSON goes beside it under the same base name, a-report.pdf
    // giving a-report.json, and both paths are added to the entry already recorded.
    ASSERT_TRUE(window->_save_report_to(pdf));
    settle();
    const Entry e = entries().front();
    EXPECT_EQ(e.report_pdf, pdf);
    EXPECT_EQ(e.report_json, dir.filePath(QStringLiteral("a-report.json")));
}

// The setting is switched under an open window and takes effect on the next run: two analyses
// leave one entry, that of b.png.
TEST_F(HistoryWindow, NothingIsRecordedWhileRecordingIsOff) {
    quellix::set_history_recording(false);
    analyze("a.png");
    EXPECT_TRUE(entries().empty());
    quellix::set_history_recording(true);
    analyze("b.png");
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(HistoryWindow, TheDialogSearchesOpensAndDeletes) {
    {
        Store store(quellix::history::default_path());
        // The rows differ in path and verdict but share one service, which is why the service list
        // later holds just two choices.
        for (auto [path, verdict] : {std::pair{"/in/beach.jpg", "authentic"}, std::pair{"/in/harbour.png", "deepfake"},
                                     std::pair{"/in/beach-night.jpg", "suspicious"}}) {
            Entry e;
            e.path = QString::fromLatin1(path);
            e.size = 2048;
            e.sha256 = QString(64, QLatin1Char('d'));
            e.service = QStringLiteral("http://127.0.0.1:8000");
            e.verdict = QString::fromLatin1(verdict);
            e.answers = quellix::analysis_to_json(AnalysisResult{}).dump();
            ASSERT_TRUE(store.add(e));
        }
    }
    window->show_history();
    HistoryDialog* dialog = window->history->dialog;
    ASSERT_TRUE(dialog);
    // Searches are answered later, from the worker. Equal counts mean the latest one asked has
    // come back, so rows read after this wait belong to the current filters.
    auto answered = [&] { return dialog->searches_answered == dialog->searches_asked; };
    ASSERT_TRUE(wait_until(answered));
    EXPECT_EQ(dialog->sorted->rowCount(), 3);
    EXPECT_EQ(dialog->service_combo->count(), 2);  // any, and the one service
    dialog->grab().save(dir.filePath(QStringLiteral("history.png")));

    // Capitals check that case is ignored: "BEACH" finds beach.jpg and beach-night.jpg. Calling
    // refresh() directly keeps the test from depending on when typing alone starts a search.
    dialog->search_edit->setText(QStringLiteral("BEACH"));
    dialog->refresh();
    ASSERT_TRUE(wait_until(answered));
    EXPECT_EQ(dialog->sorted->rowCount(), 2);
    // Both filters apply together, so the two beach pictures come down to the one marked
    // suspicious. The choice is found by its stored value, not by the text shown.
    dialog->verdict_combo->setCurrentIndex(dialog->verdict_combo->findData(QStringLiteral("suspicious")));
    ASSERT_TRUE(wait_until(answered));
    ASSERT_EQ(dialog->sorted->rowCount(), 1);
    EXPECT_EQ(dialog->sorted->index(0, HistoryModel::file).data().toString(), QStringLiteral("beach-night.jpg"));
    EXPECT_EQ(dialog->sorted->index(0, HistoryModel::verdict).data().toString(), QStringLiteral("SUSPICIOUS"));

    dialog->table->selectRow(0);
    EXPECT_TRUE(dialog->open_btn->isEnabled());
    // The filters are still set, so the table becomes empty while the store keeps the other two
    // entries.
    dialog->delete_selected();
    ASSERT_TRUE(wait_until(answered));
    EXPECT_EQ(dialog->sorted->rowCount(), 0);
    EXPECT_EQ(entries().size(), 2u);

    dialog->search_edit->clear();
    dialog->verdict_combo->setCurrentIndex(0);
    ASSERT_TRUE(wait_until(answered));
    bool asked = false;
    // Stands in for the question put to the user. Answering no must leave both entries, and
    // settle() gives a delete posted by mistake the time to show.
    dialog->confirm_delete_all = [&](QWidget*) {
        asked = true;
        return false;
    };
    dialog->delete_all();
    EXPECT_TRUE(asked);
    settle();
    EXPECT_EQ(entries().size(), 2u);
    dialog->confirm_delete_all = [](QWidget*) { return true; };
    dialog->delete_all();
    ASSERT_TRUE(wait_until(answered));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(dialog->sorted->rowCount(), 0);
    EXPECT_TRUE(dialog->status_label->text().startsWith(QStringLiteral("No checks yet")));

    // The setting, from the dialog.
    dialog->record_check->setChecked(false);
    EXPECT_FALSE(quellix::history_recording());
    dialog->record_check->setChecked(true);
    EXPECT_TRUE(quellix::history_recording());
}

TEST_F(HistoryWindow, ADamagedHistoryIsSetAsideWithAMessage) {
    // The window is closed first so that it does not have the history open while the file is
    // overwritten.
    window.reset();
    const QString path = quellix::history::default_path();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 1400 bytes of plain text, which lack the header SQLite looks for, so opening the file as
        // a database fails.
        f.write(QByteArray("not a history\n").repeated(100));
    }
    window = std::make_unique<QuellixApp>(QuellixAPI(server.base_url()));
    window->show();
    analyze("a.png");
    QMessageBox* box = nullptr;
    // The box is looked up again on each pass, because it may not exist yet when the analysis is
    // done.
    ASSERT_TRUE(wait_until([&] {
        box = window->findChild<QMessageBox*>(QStringLiteral("history_message"));
        return box && box->isVisible();
    }));
    EXPECT_TRUE(box->text().contains(QStringLiteral("It was kept as ")));
    box->close();
    // The run was recorded in a new history, so damage to the old one does not stop recording.
    EXPECT_EQ(entries().size(), 1u);
    const QStringList aside = QFileInfo(path).dir().entryList({QStringLiteral("history.sqlite.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(path).dir().filePath(aside.front()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("not a history\n").repeated(100));
    // The usual cleanup knows only the history's own three names. Left behind, this file would
    // make the count of one above fail on the next run.
    kept.remove();
}

}  // namespace
