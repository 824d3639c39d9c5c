// The queue: several files or a folder dropped on the window, screened on quellix-scan's
// engine against a loopback service; rows, report from held answers, export, cancel,
// sorting, and thumbnails made only for rows that are drawn.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/queue_panel.h"
#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "app/window_history.h"
#include "cli/scan_record.h"
#include "history/history_store.h"
#include "service/analysis_json.h"
#include "support/http_server.h"
#include "support/qt_wait.h"

namespace {

using quellix::testing::wait_until;
namespace fs = std::filesystem;

// Screens batches of small one-colour PNGs through a real main window while a loopback HTTP server
// plays the service. The server turns an upload's red level into its raw_score, so the number
// given to picture() decides the verdict later read from rows, history and exports. Tests hand
// paths over as synthesized drop events or through open_queue(), then wait for all_finished()
// before they look, because the screening runs in the background. The upload counter is shared
// with the server's threads, and teardown lets the queue's work drain before the window goes.
class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The history lives at a fixed path that the tests share, so entries left by an earlier
        // test would break the exact count checked below. SQLite's -wal and -shm side files have
        // to go along with the database, since a leftover log belongs to the old one.
        for (const char* suffix : {"", "-wal", "-shm"})
            QFile::remove(quellix::history::default_path() + QLatin1String(suffix));
        // The score is the picture's red level: each file answers for itself.
        server.on("POST", "/apilinl/api/v1/deep_fake", [this](const httplib::Request& req, httplib::Response& res) {
            // Runs on a server thread, hence the atomic. Counting comes before answering, so a row
            // that holds a result has its upload in the count already.
            ++uploads;
            // The picture travels as the multipart field "image". A request without that part, or
            // with bytes Qt cannot decode, gives a null image and so a score of 0.
            const auto part = req.files.find("image");
            const QImage img = part == req.files.end()
                                   ? QImage()
                                   : QImage::fromData(QByteArray::fromStdString(part->second.content));
            // redF() maps 0..255 to 0..1: 230 gives about 0.90, 140 about 0.55 and 20 about 0.08,
            // on either side of the 0.5 threshold sent along.
            const double score = img.isNull() ? 0.0 : img.pixelColor(0, 0).redF();
            res.set_content(R"({"raw_score":)" + std::to_string(score) + R"(,"confidence":0.8,"threshold":0.5})",
                            "application/json");
        });
        server.on("POST", "/apilinl/api/v1/exif_data", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"exif_data":{"Make":"Cam"}})", "application/json");
        });
        // Built after the routes are registered and given the loopback address, so a request has
        // its handler from the start.
        window = std::make_unique<QuellixApp>(QuellixAPI(server.base_url()));
        window->show();
    }
    void TearDown() override {
        // The order matters: cancel first, so the wait is short; then let the in-flight count
        // reach zero; then destroy the window. The window may be gone already, because a test can
        // close it itself, and then there is nothing to cancel.
        if (window && window->queue_panel) window->queue_panel->cancel();
        EXPECT_TRUE(wait_until([] { return QueuePanel::work_in_flight() == 0; }, std::chrono::seconds(30)));
        window.reset();
    }

    // Writes a 32 x 24 picture, creating parent folders as needed, and returns its full path. PNG
    // is lossless, so the server reads back exactly the red level given here.
    QString picture(const QString& relative, int red) {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QImage img(32, 24, QImage::Format_RGB32);
        img.fill(QColor(red, 40, 40));
        EXPECT_TRUE(img.save(path, "PNG"));
        return path;
    }

    // Plays a drag as its two events, enter and then drop, at the middle of the window.
    // sendEvent() delivers at once, so the accepted flag can be read on return. A failed ASSERT
    // here leaves this helper, not the calling test.
    void drop(const QStringList& paths) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
        mime.setUrls(urls);
        const QPoint at = window->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &dropped);
        ASSERT_TRUE(dropped.isAccepted());
    }

    QueuePanel* panel() const { return window->queue_panel; }
    // True when nothing runs and each row is done or failed. The rowCount() > 0 condition keeps a
    // queue that has not listed its files yet from passing as finished. A failed row counts too,
    // so tests that need success check the done count as well.
    bool all_finished() const {
        QueuePanel* p = panel();
        return p && !p->running() && QueuePanel::work_in_flight() == 0 && p->model->rowCount() > 0 &&
               p->model->count(QueueRow::State::done) + p->model->count(QueueRow::State::failed) == p->model->rowCount();
    }
    // Reads through the sorting proxy, so the names come in the order the table shows and not in
    // the order the model holds them.
    QStringList names_in_view() const {
        QStringList names;
        for (int i = 0; i < panel()->sorted->rowCount(); ++i)
            names << panel()->sorted->index(i, QueueModel::name).data().toString();
        return names;
    }

    // Members are destroyed in reverse order, so the window goes before the counter, the server it
    // talks to and the folder its files are in.
    QTemporaryDir dir;
    quellix::testing::HttpServer server;
    std::atomic<int> uploads{0};
    std::unique_ptr<QuellixApp> window;
};

TEST_F(Queue, AFolderDroppedIsWalkedScreenedAndRecorded) {
    picture(QStringLiteral("in/red.png"), 230);     // 0.90: deepfake
    picture(QStringLiteral("in/sub/mid.png"), 140);  // 0.55: suspicious
    picture(QStringLiteral("elsewhere/linked-away.png"), 10);
    // The link leads out of the dropped folder to a fourth picture. Exactly three names and three
    // uploads are expected below, so a walk that followed the link would fail the test.
    fs::create_directory_symlink(fs::path(dir.filePath(QStringLiteral("elsewhere")).toStdString()),
                                 fs::path(dir.filePath(QStringLiteral("in/link")).toStdString()));
    QFile notes(dir.filePath(QStringLiteral("in/notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();
    const QString loose = picture(QStringLiteral("loose.png"), 20);  // 0.08: authentic

    const quint64 loads = window->image_load_count;
    drop({dir.filePath(QStringLiteral("in")), loose});
    ASSERT_TRUE(wait_until([&] { return all_finished(); }));
    EXPECT_EQ(window->image_load_count, loads);  // nothing loaded into the window

    // Sorted here because the order in which the rows arrived is not what is being tested.
    QStringList names = names_in_view();
    names.sort();
    EXPECT_EQ(names, QStringList({QStringLiteral("loose.png"), QStringLiteral("mid.png"), QStringLiteral("red.png")}));
    EXPECT_EQ(uploads.load(), 3);
    EXPECT_EQ(panel()->model->count(QueueRow::State::done), 3);
    for (int i = 0; i < panel()->model->rowCount(); ++i) {
        const QueueRow& r = panel()->model->row(i);
        ASSERT_TRUE(r.record);
        const auto want = r.name == QLatin1String("red.png")   ? quellix::report::VerdictKind::deepfake
                          : r.name == QLatin1String("mid.png") ? quellix::report::VerdictKind::suspicious
                                                               : quellix::report::VerdictKind::authentic;
        EXPECT_EQ(r.record->verdict, want) << r.name.toStdString();
        EXPECT_EQ(r.record->sha256.size(), 64u);
    }
    EXPECT_EQ(panel()->progress->value(), 3);
    EXPECT_TRUE(panel()->status_label->text().startsWith(QStringLiteral("3 of 3 screened")));

    // Each one is a check in the history too, once, with what its row holds; closing the
    // window at once loses none of the rows already shown as done.
    std::map<QString, quellix::scan::ScanRecord> shown;
    // The records are copied into the map, since closing the window below destroys the model that
    // owns them. The key is the absolute path, the form in which the history lists a file.
    for (int i = 0; i < panel()->model->rowCount(); ++i)
        shown.emplace(QFileInfo(QString::fromStdString(panel()->model->row(i).path)).absoluteFilePath(),
                      *panel()->model->row(i).record);
    // Closed before the store is opened, so what the test reads is what survived the closing.
    window.reset();
    quellix::history::Store store(quellix::history::default_path());
    ASSERT_TRUE(store.ok()) << store.error().toStdString();
    const std::vector<quellix::history::Entry> entries = store.search({});
    ASSERT_EQ(entries.size(), 3u);
    for (const quellix::history::Entry& listed : entries) {
        const auto row = shown.find(listed.path);
        ASSERT_NE(row, shown.end()) << listed.path.toStdString();
        const quellix::scan::ScanRecord& record = row->second;
        EXPECT_EQ(listed.sha256.toStdString(), record.sha256);
        EXPECT_EQ(listed.size, qint64(record.size.value_or(0)));
        EXPECT_EQ(listed.service.toStdString(), server.base_url());
        EXPECT_EQ(listed.verdict, QString::fromLatin1(quellix::scan::verdict_name(record)));
        // The held answers are read by fetching the entry again by its id. They must parse back
        // into an analysis with the same raw score as the row.
        const std::optional<quellix::history::Entry> whole = store.entry(listed.id);
        ASSERT_TRUE(whole);
        const std::optional<Payload> json = quellix::parse_json(whole->answers);
        ASSERT_TRUE(json);
        const std::optional<AnalysisResult> answers = quellix::analysis_from_json(*json);
        ASSERT_TRUE(answers && answers->deepfake_analysis && answers->deepfake_analysis->data);
        // The fallback of -1.0 lies outside the 0..1 range of scores, so a missing raw_score
        // cannot match by accident.
        EXPECT_EQ(answers->deepfake_analysis->data->value("raw_score", -1.0), record.raw_score.get<double>());
        // Taking the match out makes a second entry for the same path fail the lookup. Together
        // with the count of three, this pairs rows and entries one to one.
        shown.erase(row);
    }
}

TEST_F(Queue, ChoosingARowShowsItsReportWithoutUploadingAgain) {
    picture(QStringLiteral("a/one.png"), 230);
    picture(QStringLiteral("a/two.png"), 20);
    window->open_queue({dir.filePath(QStringLiteral("a"))});
    ASSERT_TRUE(wait_until([&] { return all_finished(); }));
    const int uploaded = uploads.load();

    // Sorting by name fixes which file is row 0, whichever upload finished first.
    panel()->table->sortByColumn(QueueModel::name, Qt::AscendingOrder);
    panel()->table->selectRow(0);  // one.png
    EXPECT_EQ(window->current_image_path, dir.filePath(QStringLiteral("a/one.png")));
    auto* banner = window->results_frame->findChild<QLabel*>(QStringLiteral("verdict_label"));
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->text().contains(QStringLiteral("DEEPFAKE DETECTED")));
    auto* origin = window->results_frame->findChild<QLabel*>(QStringLiteral("history_origin"));
    ASSERT_TRUE(origin);
    EXPECT_TRUE(origin->text().contains(QStringLiteral("From the queue")));
    panel()->table->selectRow(1);
    // Looked up again, because a new report may replace the label of the previous one.
    banner = window->results_frame->findChild<QLabel*>(QStringLiteral("verdict_label"));
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->text().contains(QStringLiteral("AUTHENTIC")));
    EXPECT_EQ(uploads.load(), uploaded);
}

TEST_F(Queue, SortsByAnyColumnAndExportsTheScanRecordsInThatOrder) {
    picture(QStringLiteral("s/b-low.png"), 20);
    picture(QStringLiteral("s/a-high.png"), 230);
    picture(QStringLiteral("s/c-mid.png"), 140);
    window->open_queue({dir.filePath(QStringLiteral("s"))});
    ASSERT_TRUE(wait_until([&] { return all_finished(); }));

    // The names are chosen so that the two orders differ: by falling score a, c, b (0.90, 0.55,
    // 0.08), by name a, b, c.
    panel()->table->sortByColumn(QueueModel::score, Qt::DescendingOrder);
    EXPECT_EQ(names_in_view(), QStringList({QStringLiteral("a-high.png"), QStringLiteral("c-mid.png"), QStringLiteral("b-low.png")}));
    panel()->table->sortByColumn(QueueModel::name, Qt::AscendingOrder);
    EXPECT_EQ(names_in_view(), QStringList({QStringLiteral("a-high.png"), QStringLiteral("b-low.png"), QStringLiteral("c-mid.png")}));
    panel()->table->sortByColumn(QueueModel::verdict, Qt::AscendingOrder);
    EXPECT_EQ(names_in_view().front(), QStringLiteral("b-low.png"));  // authentic before the rest

    const QString jsonl = dir.filePath(QStringLiteral("out.jsonl")), csv = dir.filePath(QStringLiteral("out.csv"));
    // The second argument picks CSV over JSON lines, and an empty string back means success. The
    // table is still sorted by verdict, so b-low.png has to be the first record in both files.
    ASSERT_EQ(panel()->export_to(jsonl, false), QString());
    ASSERT_EQ(panel()->export_to(csv, true), QString());
    QFile j(jsonl), c(csv);
    ASSERT_TRUE(j.open(QIODevice::ReadOnly) && c.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = j.readAll().split('\n');
    ASSERT_EQ(lines.size(), 4);  // three records and the end of the last line
    const Payload first = Payload::parse(lines[0].toStdString());
    EXPECT_EQ(first["path"], dir.filePath(QStringLiteral("s/b-low.png")).toStdString());
    EXPECT_EQ(first["verdict"], "authentic");
    EXPECT_EQ(first["sha256"].get<std::string>().size(), 64u);
    const QList<QByteArray> rows = c.readAll().split('\n');
    // The header, three records and the empty piece after the last newline make five. split()
    // removed the newline, so it is put back before the header is compared.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0].toStdString() + "\n", quellix::scan::csv_header());
    EXPECT_TRUE(rows[1].contains("b-low.png"));
}

TEST_F(Queue, CancelStopsAndLeavesTheRestWaiting) {
    constexpr int files = 12;
    for (int i = 0; i < files; ++i) picture(QStringLiteral("c/%1.png").arg(i), 20);
    // No upload is answered before the cancel: once each worker's upload has reached the
    // service, none is between two files, so any later arrival was started after the cancel.
    server.on("POST", "/apilinl/api/v1/deep_fake",
              [this, hang = server.hang()](const httplib::Request& req, httplib::Response& res) {
                  // Counted before the answer is held back, so the test can see the upload arrive
                  // although no reply follows.
                  ++uploads;
                  hang(req, res);
              });
    window->open_queue({dir.filePath(QStringLiteral("c"))});
    // Needs no more workers than the 12 files, or the count would not reach the number of jobs.
    ASSERT_TRUE(wait_until([&] { return panel() && uploads.load() == panel()->jobs; }));
    ASSERT_TRUE(wait_until([&] { return panel()->model->count(QueueRow::State::screening) == panel()->jobs; }));
    EXPECT_TRUE(panel()->cancel_btn->isEnabled());
    panel()->cancel_btn->click();
    ASSERT_TRUE(wait_until([&] { return !panel()->running(); }, std::chrono::seconds(10)));
    EXPECT_EQ(panel()->model->count(QueueRow::State::screening), 0);
    // The files cut short have no record and wait with the rest.
    EXPECT_EQ(panel()->model->count(QueueRow::State::waiting), files);
    EXPECT_TRUE(panel()->status_label->text().contains(QStringLiteral("waiting")));
    // Leaves time for an upload started late to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(uploads.load(), panel()->jobs);  // nothing more was started
}

TEST_F(Queue, FilesDroppedOnTheQueueJoinIt) {
    picture(QStringLiteral("first/a.png"), 20);
    window->open_queue({dir.filePath(QStringLiteral("first"))});
    ASSERT_TRUE(wait_until([&] { return all_finished(); }));
    const QString more = picture(QStringLiteral("more.png"), 230);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(more), QUrl(QStringLiteral("https://example.com/x.png"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Sent to the panel itself and not to the window, so the drop() helper does not fit here.
    QCoreApplication::sendEvent(panel(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(panel(), &dropped);
    // The row count is part of the wait because all_finished() still holds from the first run
    // until the new row is added. The web address in the same drop adds no row and no upload.
    ASSERT_TRUE(wait_until([&] { return all_finished() && panel()->model->rowCount() == 2; }));
    EXPECT_EQ(uploads.load(), 2);
}

TEST_F(Queue, OneDroppedFileStillLoadsIntoTheWindow) {
    const QString one = picture(QStringLiteral("single.png"), 20);
    drop({one, one});  // the same file twice is one file
    ASSERT_TRUE(wait_until([&] { return window->current_image_path == one; }));
    EXPECT_FALSE(window->queue_panel);
}

TEST_F(Queue, ThumbnailsAreMadeOnlyForDrawnRowsWithinTheirBudget) {
    QueuePanel queue(window.get());
    std::vector<QueueRow> rows;
    const QString pic = picture(QStringLiteral("t/pic.png"), 100);
    for (int i = 0; i < 10000; ++i) {
        QueueRow r;
        // Distinct paths for one picture: links would do, the name is all the model keys on.
        r.path = (QStringLiteral("%1/../t/pic.png?%2").arg(dir.path()).arg(i)).toStdString();
        // Padded to five digits, so the last row is pic-09999.png. Its size of 10999 is the
        // largest, which puts it on top when sorted by falling size.
        r.name = QStringLiteral("pic-%1.png").arg(i, 5, 10, QLatin1Char('0'));
        r.size = 1000 + i;
        r.state = QueueRow::State::done;
        rows.push_back(std::move(r));
    }
    rows[0].path = pic.toStdString();
    EXPECT_EQ(queue.model->add(std::move(rows)), 10000);
    queue.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&queue));
    QTest::qWait(300);
    // Full rows in the viewport plus one cut off at the top and one at the bottom; 600 pixels of
    // 30-pixel rows would give 22.
    const int visible = queue.table->viewport()->height() / queue.table->verticalHeader()->defaultSectionSize() + 2;
    // The first row's picture exists and is drawn; the rest are asked for only when seen.
    ASSERT_TRUE(wait_until([&] { return queue.model->thumbnails_made >= 1; }));
    EXPECT_LE(queue.model->thumbnails_made, quint64(visible));
    queue.table->scrollToBottom();
    QTest::qWait(300);
    // The first screenful and the last make two; the third is slack for rows painted in between.
    // The bound stays far below the 10000 rows.
    EXPECT_LE(queue.model->thumbnails_made, quint64(3 * visible));
    EXPECT_LE(queue.model->thumbnail_cache_cost(), QueueModel::thumbnail_budget);
    queue.table->sortByColumn(QueueModel::size, Qt::DescendingOrder);
    EXPECT_EQ(queue.sorted->index(0, QueueModel::name).data().toString(), QStringLiteral("pic-09999.png"));
}

}  // namespace
