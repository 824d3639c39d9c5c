// Renders the main window offscreen into PNG files, one per named state, so that a change
// to the look can be checked without a display.
//
//   quellix-screenshot OUT_DIR [STATE...]     (no STATE: every state; "--list" lists them)
//
// Each state gets a fresh window, already shown and laid out at its initial size, and
// returns the widget to capture (the window itself when it returns nullptr). A state that
// shows a modal dialog can capture it from a timer with ctx.save() before closing it.
// To add a state, add a row to states().

#include <cstdio>
#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "app/appearance.h"
#include "app/history_dialog.h"
#include "app/interface_thread.h"
#include "app/evidence_views.h"
#include "app/zoom_view.h"
#include "app/quellix_app.h"
#include "app/queue_panel.h"
#include "cli/scan_record.h"
#include "app/scroll_frame.h"
#include "app/window_history.h"
#include "common/build_config.h"
#include "common/file_digest.h"
#include "report/report_rules.h"
#include "service/analysis_json.h"

namespace {

// One context serves the whole run: main() fills it in and hands it by reference to the setup of
// each state it runs. The samples folder is not emptied between states, so a picture written by
// one state is still there for the next, and a state that writes the same name replaces it.
struct ShotContext {
    QDir out;       // where the PNGs go
    QDir samples;   // sample images made for this run
    // Saves `widget` as OUT_DIR/<name>.png.
    std::function<bool(QWidget*, const QString&)> save;
    // Gives the path and does not create the file. main() writes mountain_lake.jpg up front; a
    // state that wants another picture has to make it before loading it.
    QString sample(const QString& name) const { return samples.filePath(name); }
};

// The name does three jobs: --list prints it, the command line is matched against it and it
// becomes the PNG's file name. Two rows with one name would therefore write over each other's
// picture.
struct State {
    const char* name;
    std::function<QWidget*(QuellixApp&, ShotContext&)> setup;
};

// Five passes let events that give rise to further events, such as a layout followed by a repaint,
// work themselves out. A pass ends early when nothing is pending, so this does not wait for timers
// or other threads; states that depend on those run a timed loop of their own.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A landscape-like picture, so the preview shows something photographic.
bool make_sample_photo(const QString& path, QSize size) {
    // The pixels start out undefined, which is harmless here because the sky fill below covers the
    // whole rectangle before anything else is drawn.
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0.0, QColor(0x2c, 0x5d, 0x9e));
    sky.setColorAt(0.6, QColor(0xf2, 0xa6, 0x5a));
    sky.setColorAt(1.0, QColor(0x4a, 0x2c, 0x2a));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xe0, 0x8a));
    // Drawn before the hills, so the farthest ridge hides part of it. At 1600 x 1067 the centre is
    // near (1120, 480) and the radius is about 96.
    p.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.45), size.height() * 0.09,
                  size.height() * 0.09);
    const QColor hills[] = {QColor(0x3b, 0x3f, 0x5c), QColor(0x26, 0x2a, 0x40), QColor(0x14, 0x17, 0x24)};
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath ridge;
        // The ridge lines start at 0.55, 0.68 and 0.81 of the height. Each layer is lower than the
        // one before and painted over it, so the list of colours runs from the farthest hill to
        // the nearest.
        const double base = size.height() * (0.55 + 0.13 * layer);
        ridge.moveTo(0, size.height());
        ridge.lineTo(0, base);
        // The step is a whole-number division, so the picture must be at least 8 pixels wide. A
        // width of 1600 gives a step of 200 and nine points, from 0 to 1600.
        for (int x = 0; x <= size.width(); x += size.width() / 8) {
            // Peaks rise by 0, 8 or 16 percent of the height in turn. Layer 0 starts 0, 8, 16, 0
            // and layer 1 starts 8, 16, 0, 8; adding the layer number keeps the peaks of
            // neighbouring hills from lining up.
            const double peak = base - size.height() * 0.08 * ((x / (size.width() / 8) + layer) % 3);
            ridge.lineTo(x, peak);
        }
        ridge.lineTo(size.width(), size.height());
        ridge.closeSubpath();
        p.fillPath(ridge, hills[layer]);
    }
    p.end();
    // The format is named outright, so the data is JPEG whatever the extension of the path says.
    return image.save(path, "JPEG", 90);
}

// Until every history job given so far has run and what it handed back has been applied.
void settle_history(QuellixApp& window) {
    // Set and read on the interface thread alone: the worker's job does not touch it but posts a
    // second function that does. That is why a plain bool is enough.
    bool done = false;
    // A marker sent behind the earlier jobs, whose answer comes back behind theirs. When it
    // arrives, the earlier results have been handed over too. This relies on both the worker and
    // the interface thread taking their work in the order it was posted.
    window.history->worker.post([&done](quellix::history::Store&) {
        quellix::post_to_interface_thread([&done] { done = true; });
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Applying the results may have queued layout and paint events, which still have to run before
    // a capture.
    settle();
}

// A few checks of the kind a fact-checker makes in a week; the last one is `newest`, made
// an hour ago, with `answers`.
qint64 fill_history(const QString& newest, const AnalysisResult& answers) {
    // The path follows XDG_DATA_HOME, which main() points at a temporary folder, so the entries
    // land in the store the window uses and not in the user's. This store is closed when the
    // function returns.
    quellix::history::Store store(quellix::history::default_path());
    const char* const past[][3] = {
        {"/home/ana/Pictures/inbox/flood-bridge.jpg", "authentic", "http://127.0.0.1:8000"},
        {"/home/ana/Pictures/inbox/summit-handshake.png", "deepfake", "http://127.0.0.1:8000"},
        {"/home/ana/Downloads/IMG_4471.jpg", "likely_authentic", "https://analysis.example"},
        {"/home/ana/Downloads/protest-crowd.webp", "suspicious", "http://127.0.0.1:8000"},
        {"/home/ana/Downloads/screenshot-2026-12-18.png", "inconclusive", "http://127.0.0.1:8000"},
        {"/home/ana/Pictures/inbox/harbour-fire.jpg", "unavailable", "http://127.0.0.1:8000"},
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    int n = 0;
    for (const auto& row : past) {
        quellix::history::Entry e;
        // The rows go from oldest to newest, 23 hours apart: the first is 150 hours old and the
        // sixth 150 - 23 * 5 = 35. The entry added after the loop is one hour old and so stays the
        // latest.
        e.checked_at = now.addSecs(-3600 * (150 - 23 * n));
        e.path = QString::fromLatin1(row[0]);
        // The increment sits here, so the lines below see a count that starts at 1. The first row
        // gets size 200000 and a digest of 64 times '1', the second 273211 and '2'. The digests
        // differ from row to row, and they remain decimal digits for up to nine rows.
        e.size = 200000 + 73211 * n++;
        e.sha256 = QString(64, QLatin1Char('0' + char(n)));
        e.verdict = QString::fromLatin1(row[1]);
        e.service = QString::fromLatin1(row[2]);
        e.answers = quellix::analysis_to_json(AnalysisResult{}).dump();
        // With n already raised, 2 means the second row, the one whose picture the PDF is named
        // after. Moving the increment or reordering the table would attach the report to another
        // picture.
        if (n == 2) e.report_pdf = QStringLiteral("/home/ana/Pictures/inbox/summit-handshake-quellix-report.pdf");
        store.add(e);
    }
    // Size and digest come from the file itself, unlike those of the rows above, so this entry
    // describes the very picture that a state then loads. The file must therefore exist before
    // this function is called.
    const quellix::FileDigest digest = quellix::digest_file(QFile::encodeName(newest).toStdString());
    quellix::history::Entry e;
    e.checked_at = now.addSecs(-3600);
    e.path = newest;
    e.size = qint64(digest.size);
    e.sha256 = QString::fromStdString(digest.sha256);
    // Worked out from the answers by the report's own rules instead of being written by hand, so
    // the stored verdict cannot disagree with the stored answers.
    e.verdict = QString::fromLatin1(quellix::report::verdict_kind_name(quellix::report::verdict_kind(answers)));
    e.service = QStringLiteral("http://127.0.0.1:8000");
    e.answers = quellix::analysis_to_json(answers).dump();
    // Returns the new entry's id, which report_from_history uses to open it, or 0 when the store
    // gave none back.
    return store.add(e).value_or(0);
}

// The landscape with a patch pasted from a file saved at a lower quality, saved again: the
// forensic views have something to find.
bool make_spliced_photo(const QString& path, QSize size) {
    // The background makes a round trip through a JPEG file of quality 90 before the patch goes
    // in. Background and patch thus carry different compression histories into the final save. The
    // file can go as soon as the image is decoded into memory.
    const QString base = path + QStringLiteral(".base.jpg");
    if (!make_sample_photo(base, size)) return false;
    QImage image(base);
    QFile::remove(base);
    QImage patch(size.width() / 5, size.height() / 5, QImage::Format_RGB32);
    for (int y = 0; y < patch.height(); ++y)
        for (int x = 0; x < patch.width(); ++x) {
            // A fine ripple of 0 to 36 over a checkerboard of 6-pixel squares that adds 0 or 40,
            // so v stays within 90 to 166 and the three channels cannot leave 0 to 255. At x = 6,
            // y = 0 it is 90 + 5 + 40 = 135.
            const int v = 90 + ((x * 7 + y * 13) % 37) + ((x / 6 + y / 6) % 2) * 40;
            patch.setPixel(x, y, qRgb(v, v - 20, v - 50));
        }
    QBuffer low;
    low.open(QIODevice::WriteOnly);
    // Saving at quality 40 and decoding the result back into the same image leaves the coarse
    // losses in the patch's pixels. The later save at 92 covers the whole picture but does not
    // bring that detail back.
    patch.save(&low, "JPEG", 40);
    patch.loadFromData(low.data(), "JPEG");
    QPainter p(&image);
    // At 1600 x 1067 the patch is 320 x 213 and lands at (320, 640). It spans 0.2 to 0.4 of the
    // width and about 0.6 to 0.8 of the height, which is where the zoomed view state aims.
    p.drawImage(QPoint(size.width() / 5, size.height() * 3 / 5), patch);
    p.end();
    return image.save(path, "JPEG", 92);
}

void wait_for_views() {
    QElapsedTimer waited;
    waited.start();
    // The count of jobs may still be zero just after a view is chosen, so the loop runs for at
    // least 100 ms before it believes a zero. It stops after 20 seconds in any case, and the
    // capture then shows whatever has been drawn by that time.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } while ((EvidenceViews::jobs_in_flight() > 0 || waited.elapsed() < 100) && waited.elapsed() < 20000);
    settle();
}

// The spliced landscape in one of the forensic views, fitted or zoomed about a point.
State view_state(const char* name, quellix::ForensicView view, double zoom = 0.0) {
    // The view and the zoom are captured by value because the setup runs long after this function
    // has returned. The name is kept as a bare pointer, so callers must pass a string that lives
    // as long as the table, such as a literal.
    return {name, [view, zoom](QuellixApp& window, ShotContext& ctx) -> QWidget* {
                const QString spliced = ctx.sample(QStringLiteral("harbour.jpg"));
                make_spliced_photo(spliced, QSize(1600, 1067));
                window.load_image(spliced);
                settle();
                window.evidence_views->choose(view);
                wait_for_views();
                // A zoom of 0 leaves the picture fitted. Otherwise the point given is a share of
                // the widget's size, 0.3 across and 0.75 down, and the views are waited for again
                // so that work started by the zoom is in the picture.
                if (zoom > 0.0) {
                    ZoomView* z = window.evidence_views->zoom_view();
                    z->zoom_to(zoom, QPointF(z->width() * 0.3, z->height() * 0.75));
                    wait_for_views();
                }
                return nullptr;
            }};
}

// A report drawn over a loaded image, as after an analysis.
State report_state(const char* name, AnalysisResult result) {
    // The result is copied into the setup, which outlives this call. It is put straight into the
    // window after the image is loaded, so the picture does not depend on a running service.
    return {name, [result](QuellixApp& window, ShotContext& ctx) -> QWidget* {
                window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
                window._display_results(result);
                return nullptr;
            }};
}

// An endpoint that replied with HTTP 200 and this JSON as its payload, and therefore has no error
// text.
EndpointResult answer(const char* json) { return {true, 200, Payload::parse(json), std::nullopt}; }
// An endpoint that was never reached: neither a status nor a payload, just the error text. A
// refusal differs in that it carries a status, as the 413 of report_refused does.
EndpointResult no_answer() {
    return {false, std::nullopt, std::nullopt, "Connection failed. Please check if server is running."};
}

// What the local service says of a file without provenance markers: no signal, so no
// evidence list, but the note under the inconclusive verdict.
const char* const no_marker_verdict =
    R"({"is_deepfake":false,"conclusive":false,"raw_score":0.0,"confidence":0.0,"threshold":0.5,
        "method":"provenance","signals":[],
        "note":"A provenance check: it reads the markers that generators and platforms write into the file, and validates Content Credentials (C2PA) offline: their hashes, signature, certificate and trust list. Revocation (OCSP) is not checked and remote manifests are not fetched. It does not examine the pixels. No marker is no evidence either way, not a proof of authenticity."})";

// Shared by several states. The values are not read from the sample picture, which is 1600 x 1067,
// so the size shown in those reports differs from that of the image beside them.
const char* const camera_exif =
    R"({"exif_data":{"Make":"Canon","Model":"EOS R5","DateTimeOriginal":"2024:05:01 10:00:00",
        "ImageWidth":8192,"ImageHeight":5464,"Software":"Firmware Version 1.8.1","ISO":400}})";

// The verdict is conclusive although is_deepfake is false, with a score of 0.6 above the threshold
// of 0.5. The history states store this same result, so the list and the reopened report speak of
// one check.
AnalysisResult suspicious_result() {
    return {answer(R"({"is_deepfake":false,"conclusive":true,"raw_score":0.6,"confidence":0.7,"threshold":0.5,
                       "signals":[{"says":"Content Credentials no longer match the image: it was changed after it was signed","found_in":"JPEG APP11"}]})"),
            answer(camera_exif), {}};
}

// A signed photo edited after signing, with everything the Details can list.
const char* const detailed_verdict =
    R"({"is_deepfake":false,"conclusive":true,"raw_score":0.6,"confidence":0.7,"threshold":0.5,
        "method":"provenance",
        "signals":[{"found_in":"JPEG APP11 C2PA manifest store",
                    "says":"Content Credentials signed by Example News Agency: the image was changed after it was signed, so what it shows now is not what was signed; the signature itself is intact and the signer is on the trust list",
                    "evidence":"tampered","signed":true},
                   {"found_in":"XMP Iptc4xmpExt:DigitalSourceType",
                    "says":"digital source type \"digitalCapture\": unsigned marker: anyone can write it",
                    "evidence":"informational","signed":false}],
        "content_credentials":{"state":"invalid","codes":["assertion.dataHash.mismatch"],
                               "info_codes":["timeStamp.trusted"],"signer":"Example News Agency","alg":"ES256",
                               "signed_at":"2024-05-01T10:02:11Z","claim_generator":"Example Camera App/2.1",
                               "source_types":["http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture"],
                               "actions":["c2pa.created","c2pa.color_adjustments"],
                               "ingredients":[{"title":"IMG_0412.jpg","relationship":"parentOf","state":"trusted",
                                               "codes":[]},
                                              {"title":"logo.png","relationship":"componentOf","state":"invalid",
                                               "codes":["claimSignature.mismatch"]}]},
        "compression":{"format":"jpeg","quality":92,"standard_tables":true,"subsampling":"4:2:0",
                       "progressive":false,"double_compressed":{"detected":true,"earlier_quality":75}}})";

// Besides plain strings and whole numbers this has fractions, such as an exposure of 0.004, and a
// nested GPS group, so the Details have to lay out each of these kinds.
const char* const detailed_exif =
    R"({"exif_data":{"Make":"Canon","Model":"EOS R5","DateTimeOriginal":"2024:05:01 10:00:00",
        "ImageWidth":8192,"ImageHeight":5464,"Software":"Firmware Version 1.8.1","ISO":400,
        "LensModel":"RF24-70mm F2.8 L IS USM","Artist":"Ana Lima","FNumber":4.0,"ExposureTime":0.004,
        "GPS":{"Latitude":46.0207,"Longitude":7.7491,"Altitude":1620.5}}})";

// The table of states. Keep each row small: one window state, one picture.
std::vector<State> states() {
    // Rows are captured in this order. The JSON handed to report_state() is parsed while the table
    // is built, even for --list, whereas the body of a lambda runs only when its state is drawn.
    return {
        {"idle", [](QuellixApp&, ShotContext&) -> QWidget* { return nullptr; }},
        {"image_loaded",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             return nullptr;
         }},
        // The picture was checked before: the line above the report links to that check.
        {"checked_before",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             // The check has to be in the store before the picture is loaded, since loading is
             // what makes the window look for earlier ones. settle_history() then waits for that
             // answer to arrive.
             fill_history(ctx.sample(QStringLiteral("mountain_lake.jpg")), suspicious_result());
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             settle_history(window);
             return nullptr;
         }},
        {"history",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             fill_history(ctx.sample(QStringLiteral("mountain_lake.jpg")), suspicious_result());
             window.show_history();
             settle_history(window);
             // Found by object name. If there is no such dialog the result is null, and main()
             // captures the window instead, so renaming the dialog changes the picture without an
             // error.
             return window.findChild<QDialog*>(QStringLiteral("history_dialog"));
         }},
        {"report_from_history",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             const qint64 id = fill_history(ctx.sample(QStringLiteral("mountain_lake.jpg")), suspicious_result());
             window.show_history_entry(id);
             settle_history(window);
             return nullptr;
         }},
        // A stopped run over a folder: finished rows with their verdicts, one failed, the rest
        // waiting. (A row shows "screening" only while a run is on, which needs a service.)
        {"queue",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             // The score and credentials matter for done rows alone; the -1 and 0.0 of the others
             // are not read. The array is walked twice, first to add the rows and then to finish
             // them, so its order must match the model's.
             const struct {
                 const char* name;
                 double score;
                 const char* credentials;
                 QueueRow::State state;
             } rows[] = {
                 {"flood-bridge.jpg", 0.05, "", QueueRow::State::done},
                 {"summit-handshake.png", 0.95, "trusted", QueueRow::State::done},
                 {"protest-crowd.jpg", 0.6, "changed", QueueRow::State::done},
                 {"IMG_4471.jpg", 0.35, "", QueueRow::State::done},
                 {"harbour-fire.jpg", -1, "", QueueRow::State::failed},
                 {"market-stall.jpg", 0.0, "", QueueRow::State::waiting},
                 {"street-parade.jpg", 0.0, "", QueueRow::State::waiting},
                 {"beach-storm.jpg", 0.0, "", QueueRow::State::waiting},
             };
             window.open_queue({});
             QueuePanel* panel = window.queue_panel;
             std::vector<QueueRow> made;
             int n = 0;
             for (const auto& row : rows) {
                 const QString path = ctx.sample(QString::fromLatin1(row.name));
                 // Sizes vary with the row: 320 x 213, 360 x 243, 400 x 273, then 440 x 213 as the
                 // height starts over. The files are real, and the size given to each row is read
                 // from disk.
                 make_sample_photo(path, QSize(320 + 40 * n, 213 + 30 * (n % 3)));
                 QueueRow r;
                 r.path = QFile::encodeName(path).toStdString();
                 r.name = QString::fromLatin1(row.name);
                 r.size = QFileInfo(path).size();
                 // Rows that end up done or failed start as waiting too. They reach their final
                 // state through the model's own calls below, once they have been added.
                 r.state = QueueRow::State::waiting;
                 made.push_back(std::move(r));
                 ++n;
             }
             panel->model->add(std::move(made));
             n = 0;
             for (const auto& row : rows) {
                 const int i = n++;
                 if (row.state == QueueRow::State::done) {
                     // arg() writes a number with a decimal point whatever the system's locale,
                     // which JSON needs: 0.05 becomes "0.05". The temporary bytes live until the
                     // end of the full expression, long enough for answer() to parse them.
                     AnalysisResult result{answer(QStringLiteral(R"({"raw_score":%1,"confidence":0.8,"threshold":0.5,"content_credentials":{"state":"%2"}})")
                                                      .arg(row.score)
                                                      .arg(QLatin1String(row.credentials))
                                                      .toUtf8()
                                                      .constData()),
                                           answer(camera_exif), {}};
                     quellix::scan::ScanRecord record = quellix::scan::analysed_record(
                         panel->model->row(i).path, std::uintmax_t(panel->model->row(i).size), std::string(64, 'a'), result);
                     // Held through a shared pointer to a constant, so copies of the record share
                     // one result instead of duplicating the parsed answers.
                     record.answers = std::make_shared<const AnalysisResult>(result);
                     // The JSON above always has a content_credentials object, with an empty state
                     // for rows that name none. It is cleared before the record goes to the model,
                     // so that such a row counts as having no credentials.
                     if (!*row.credentials) record.content_credentials = nullptr;
                     panel->model->finish(i, std::move(record));
                 } else if (row.state == QueueRow::State::failed) {
                     panel->model->finish(i, quellix::scan::failed_record(panel->model->row(i).path, "HTTP 500: the service failed"));
                 } else {
                     panel->model->set_state(i, row.state);
                 }
             }
             // The rows were changed directly in the model, without a run, so the panel is asked
             // to bring its status up to date before the capture.
             panel->update_status();
             QElapsedTimer clock;
             clock.start();
             while (clock.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
             return panel;
         }},
        // The dialogs open without blocking, so they are captured directly.
        {"help",
         [](QuellixApp& window, ShotContext&) -> QWidget* {
             window.show_help();
             return window.findChild<QDialog*>(QStringLiteral("help_dialog"));
         }},
        {"about",
         [](QuellixApp& window, ShotContext&) -> QWidget* {
             window.show_about();
             return window.findChild<QDialog*>(QStringLiteral("about_dialog"));
         }},
        // No browser takes the website's address: it is shown to be copied by hand.
        {"website_failed",
         [](QuellixApp& window, ShotContext&) -> QWidget* {
             // Replaced before the website is opened: returning false plays a system where nothing
             // takes the address, and no real browser is started.
             window.open_url = [](const QUrl&) { return false; };
             window.show_about();
             window._open_website(QStringLiteral("https://") + QString::fromUtf8(quellix::config::maker_host));
             // This line is reached while the box is still open, which holds only as long as the
             // box is shown without blocking.
             return QApplication::activeModalWidget();
         }},
        report_state("report_authentic",
                     {answer(R"({"is_deepfake":false,"confidence":0.912,"raw_score":0.088,"threshold":0.5})"),
                      answer(camera_exif), {}}),
        report_state("report_likely_authentic",
                     {answer(R"({"is_deepfake":false,"confidence":0.64,"raw_score":0.36,"threshold":0.5})"),
                      answer(camera_exif), {}}),
        report_state("report_suspicious",
                     {answer(R"({"is_deepfake":true,"confidence":0.58,"raw_score":0.58,"threshold":0.5})"),
                      answer(R"({"ImageWidth":1024,"ImageHeight":1024})"), {}}),
        // What the local service answers for a signed JPEG whose pixels changed after signing.
        report_state("report_credentials_changed",
                     {answer(R"({"is_deepfake":true,"conclusive":true,"raw_score":0.6,"confidence":0.7,"threshold":0.5,
                                 "method":"provenance",
                                 "signals":[{"found_in":"JPEG APP11 C2PA manifest store",
                                             "says":"Content Credentials signed with a certificate naming 'C2PA Test Signing Cert' that is not on the trust list (anyone can make such a certificate): the image was changed after it was signed"}]})"),
                      answer(R"({"exif_data":{"Format":"JPEG","ImageHeight":1080,"ImageWidth":1620}})"), {}}),
        report_state("report_deepfake",
                     {answer(R"({"is_deepfake":true,"confidence":0.97,"raw_score":0.97,"threshold":0.5,
                                 "signals":[{"found_in":"PNG tEXt chunk \"parameters\"",
                                             "says":"generation data written by an image generator: a lake at dawn, mountains, Steps: 30, Sampler: Euler a"},
                                            {"found_in":"XMP Iptc4xmpExt:DigitalSourceType",
                                             "says":"digital source type \"trainedAlgorithmicMedia\": declared fully generated by an algorithm"}]})"),
                      answer(R"({"ImageWidth":512,"ImageHeight":512,"Software":"GIMP 2.10"})"), {}}),
        report_state("report_inconclusive", {answer(no_marker_verdict), answer(camera_exif), {}}),
        report_state("report_error", {std::nullopt, std::nullopt, "Worker thread could not be started"}),
        report_state("report_service_down", {no_answer(), no_answer(), {}}),
        // The results area reached by Tab: outlined like the buttons.
        {"results_focused",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             window._display_results({no_answer(), no_answer(), {}});
             // A widget gets the keyboard focus only in an active window, so the window is
             // activated first. The reason passed to setFocus() tells the frame that the focus
             // came by Tab and not by a click.
             window.activateWindow();
             window.results_frame->setFocus(Qt::TabFocusReason);
             settle();
             return nullptr;
         }},
        // A file over the service's limit, refused by both endpoints: why, in plain words.
        report_state("report_refused",
                     {EndpointResult{false, 413, std::nullopt, R"({"error":"the upload is larger than 50 MiB"})"},
                      EndpointResult{false, 413, std::nullopt, R"({"error":"the upload is larger than 50 MiB"})"}, {}}),
        report_state("report_long_metadata",
                     {answer(R"({"confidence":0.8,"raw_score":0.2,"threshold":1})"),
                      answer(R"({"Make":"Hasselblad Photographic Instruments Corporation","Model":"X2D 100C",
                                 "DateTime":"2023:11:30 18:42:07","ImageWidth":11656,"ImageHeight":8742,
                                 "Software":"Adobe Photoshop Lightroom Classic 13.0.1 (Macintosh) \ud83d\udcf8\ud83d\udcf8"})"),
                      {}}),
        {"report_saved",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             window._note_run_started();
             window._display_results({answer(R"({"is_deepfake":true,"confidence":0.97,"raw_score":0.97,"threshold":0.5,
                                                  "signals":[{"found_in":"PNG tEXt chunk \"parameters\"",
                                                              "says":"generation data written by an image generator"}]})"),
                                      answer(R"({"ImageWidth":512,"ImageHeight":512,"Software":"GIMP 2.10"})"), {}});
             settle();
             // The PDF beside the PNG; its first page can be drawn with pdftoppm.
             // Saving brings its button and the line under it into view.
             window._save_report_to(ctx.out.filePath(QStringLiteral("report_saved.pdf")));
             settle();
             return nullptr;
         }},
        // The Details opened by the user, and the report scrolled down to them.
        {"report_details_open",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             window._display_results({answer(detailed_verdict), answer(detailed_exif), {}});
             settle();
             if (auto* toggle = window.findChild<QAbstractButton*>(QStringLiteral("details_toggle"))) toggle->click();
             // Opening the Details changes the height of the report. Until the layout has caught
             // up, the body has no final position and the scroll bar still has its old range.
             settle();
             auto* bar = window.results_frame->verticalScrollBar();
             if (auto* body = window.findChild<QWidget*>(QStringLiteral("details_body")))
                 bar->setValue(body->mapTo(window.results_frame->widget(), QPoint(0, 0)).y() - 60);
             settle();
             return nullptr;
         }},
        {"report_details_folded",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             window._display_results({answer(detailed_verdict), answer(detailed_exif), {}});
             settle();
             auto* bar = window.results_frame->verticalScrollBar();
             // The maximum is right only after the layout, hence the settle() above. None is
             // needed afterwards because ctx.save() settles before it grabs.
             bar->setValue(bar->maximum());
             return nullptr;
         }},
        // A run in flight, drawn as its buttons show it twelve seconds in; no request is sent.
        {"analyzing_cancel",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             window.analyze_btn->setEnabled(false);
             window.analyze_btn->setText(QString::fromUtf8("🔄 Analyzing..."));
             window.cancel_btn->setText(QString::fromUtf8("✖ Cancel (12 s)"));
             window.cancel_btn->show();
             window._show_analyzing_status(QStringLiteral("mountain_lake.jpg"));
             // Comes after _show_analyzing_status(), so this text is the one that stays. Its 12
             // seconds must agree with the count on the cancel button.
             window.analyzing_label->setText(QString::fromUtf8("🔍 Analyzing mountain_lake.jpg…\n\n12 s"));
             settle();
             return nullptr;
         }},
        // A name far wider than the well: elided in the middle, both ends kept.
        {"long_name",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             const QString file = ctx.sample(QStringLiteral(
                 "a_very_long_name_from_the_holiday_camera_export_folder_2024_07_15_IMG_4711_final_v2.jpg"));
             make_sample_photo(file, QSize(1600, 1067));
             window.load_image(file);
             return nullptr;
         }},
        // Loaded at the initial size, then the window enlarged: the preview follows the well.
        {"resized_larger",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             window.load_image(ctx.sample(QStringLiteral("mountain_lake.jpg")));
             // Lets the first fit happen at the initial size. Without it the load and the resize
             // could be handled together, and the picture would not show a preview that had to
             // follow the window.
             settle();
             window.resize(1600, 1000);
             settle();
             // Past the settling delay, when the sharp preview replaces the quick one.
             QElapsedTimer waited;
             waited.start();
             // The delay is read from the window's own timer, so the wait follows if it is
             // changed; the extra 100 ms leaves time for the refit itself.
             while (waited.elapsed() < window.preview_refit_timer->interval() + 100)
                 QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
             return nullptr;
         }},
        // A file dragged over the window: the well is outlined.
        {"drag_over",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             // The event stores a pointer to this data and does not own it. Being static, the data
             // outlives the window, so a pointer kept past the event stays valid.
             static QMimeData mime;
             mime.setUrls({QUrl::fromLocalFile(ctx.sample(QStringLiteral("mountain_lake.jpg")))});
             QDragEnterEvent enter(window.rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
             // sendEvent() delivers at once and does not take ownership, so the event can live on
             // the stack. No leave or drop follows, which keeps the outline in place for the
             // capture.
             QCoreApplication::sendEvent(&window, &enter);
             settle();
             return nullptr;
         }},
        {view_state("view_error_level", quellix::ForensicView::error_level)},
        {view_state("view_noise", quellix::ForensicView::noise)},
        {view_state("view_jpeg_ghost", quellix::ForensicView::jpeg_ghost)},
        {view_state("view_zoomed", quellix::ForensicView::error_level, 2.0)},
        {"portrait_min_size",
         [](QuellixApp& window, ShotContext& ctx) -> QWidget* {
             // The reverse order of resized_larger: the window shrinks before the picture is
             // loaded, so the first fit is already made for the small well.
             window.resize(1000, 700);
             settle();
             const QString tall = ctx.sample(QStringLiteral("a rather long file name for a tall portrait.jpg"));
             make_sample_photo(tall, QSize(900, 1600));
             window.load_image(tall);
             return nullptr;
         }},
    };
}

}  // namespace

// Prepares private folders and a sample picture, then draws the wanted states one after another.
// Exit codes are 0 when everything was written, 1 when a folder or picture could not be made or a
// state is unknown, and 2 when no arguments are given. A PNG that fails to save is counted and the
// run goes on.
int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform while being constructed. A value set
    // by the user is overridden, so the pictures do not depend on the desktop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The states' history and settings are their own, never the user's.
    QTemporaryDir home;
    // Set before anything asks for these paths. The folder is declared ahead of the application,
    // so it is deleted after the application and the windows are gone.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    QApplication app(argc, argv);
    quellix::apply_dark_appearance(app);

    const QStringList args = app.arguments().mid(1);
    const std::vector<State> table = states();
    // value(0) gives an empty string when there are no arguments, so this test can come before the
    // check for an empty list.
    if (args.value(0) == QLatin1String("--list")) {
        for (const State& state : table) std::printf("%s\n", state.name);
        return 0;
    }
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: quellix-screenshot OUT_DIR [STATE...] | --list\n");
        return 2;
    }

    ShotContext ctx;
    // Made absolute now because the working directory changes further down, before the first PNG
    // is written. A relative "shots" still means the folder the user was in.
    ctx.out = QDir(QDir::current().absoluteFilePath(args[0]));
    // Creates the folder itself with any missing parents, and also succeeds when it is already
    // there.
    if (!ctx.out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(ctx.out.path()));
        return 1;
    }
    QTemporaryDir samples;
    ctx.samples = QDir(samples.path());
    // Made once ahead of the loop, so a state can load it even when it is the only one asked for.
    // Without it those states would have nothing to show, so the run ends here.
    if (!make_sample_photo(ctx.sample(QStringLiteral("mountain_lake.jpg")), QSize(1600, 1067))) {
        std::fprintf(stderr, "cannot write the sample image\n");
        return 1;
    }
    int failures = 0;
    // Refers to ctx and failures in this function, which is why setups get the context by
    // reference. Settling first lets a state return straight after its last change.
    ctx.save = [&](QWidget* widget, const QString& name) {
        settle();
        const QString path = ctx.out.filePath(name + QStringLiteral(".png"));
        const bool ok = widget->grab().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
        if (!ok) ++failures;
        return ok;
    };

    // The window reads icon.png from the working directory: use the repository's.
    QDir::setCurrent(QStringLiteral(QUELLIX_SOURCE_DIR));

    // No names means all states. Otherwise the names act as a filter: pictures come in table
    // order, whatever the order on the command line, and a name given twice is drawn once.
    const QStringList wanted = args.mid(1);
    for (const State& state : table) {
        const QString name = QString::fromLatin1(state.name);
        if (!wanted.isEmpty() && !wanted.contains(name)) continue;
        // Each state starts with an empty history. The -wal and -shm files belong to the SQLite
        // database and have to go with it, and all this happens before the window opens the store.
        // Settings are not reset here, so they can carry over from one state to the next.
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(quellix::history::default_path() + QLatin1String(suffix));
        QuellixApp window;
        window.show();
        settle();
        QWidget* target = state.setup(window, ctx);
        // A dialog or panel returned by a state belongs to the window, so it must be captured
        // here, before the window is destroyed at the end of this round.
        ctx.save(target ? target : &window, name);
    }
    // Checked after the drawing, so a misspelt name does not cost the others their pictures: "idle
    // idel" writes idle.png, reports idel and exits with 1.
    for (const QString& name : wanted) {
        bool known = false;
        for (const State& state : table) known = known || name == QLatin1String(state.name);
        if (!known) {
            std::fprintf(stderr, "unknown state: %s\n", qPrintable(name));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
