// The analysis run end to end: the real window, pointed at a real loopback server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "holding_server.h"
#include "support/qt_wait.h"

using quellix::testing::HoldingServer;
using quellix::testing::wait_until;

namespace {

const QString idle_caption = QString::fromUtf8("🔍 Analyze Image");
const QString busy_caption = QString::fromUtf8("🔄 Analyzing...");
const QRegularExpression cancel_caption(QString::fromUtf8("^✖ Cancel \\((\\d+) s\\)$"));

const std::string fake_verdict =
    R"({"is_deepfake": true, "confidence": 0.87, "raw_score": 0.82, "threshold": 0.5})";
const std::string clean_verdict =
    R"({"is_deepfake": false, "confidence": 0.95, "raw_score": 0.05, "threshold": 0.5})";
const std::string camera_metadata = R"({"exif_data": {
    "Make": "Canon", "Model": "EOS 5D", "DateTimeOriginal": "2024:01:01 10:00:00",
    "ImageWidth": 640, "ImageHeight": 480, "Software": "GIMP 2.10"}})";

// Records and dismisses every message box that opens while it lives.
class BoxCatcher {
public:
    struct Box {
        QString title;
        QString text;
    };
    BoxCatcher() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                boxes.push_back({box->windowTitle(), box->text()});
                box->done(QMessageBox::Ok);
            }
        });
        timer_.start();
    }
    std::vector<Box> boxes;

private:
    QTimer timer_;
};

// Delivers everything already queued for the interface thread.
void drain() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Waits without running the event loop, so queued calls stay queued.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A loopback port that was free a moment ago and has nobody listening on it.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

class AnalysisRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char* name : {"a.png", "b.png"}) {
            QImage img(64, 48, QImage::Format_RGB32);
            img.fill(Qt::darkCyan);
            ASSERT_TRUE(img.save(dir.filePath(QString::fromLatin1(name)), "PNG"));
        }
        server.answer(HoldingServer::deepfake_path, {200, fake_verdict});
        server.answer(HoldingServer::exif_path, {200, camera_metadata});
        window = std::make_unique<QuellixApp>(server.client());
        window->show();
    }

    void TearDown() override {
        server.release_all();
        EXPECT_TRUE(wait_until([] { return QuellixApp::analyses_in_flight() == 0; }));
        drain();
        window.reset();
        drain();
    }

    QString image(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    void load(const char* name) {
        const quint64 before = window->image_load_count;
        window->load_image(image(name));
        ASSERT_EQ(window->image_load_count, before + 1) << "load_image failed for " << name;
    }

    bool idle() const {
        return window->analyze_btn->isEnabled() && window->analyze_btn->text() == idle_caption &&
               window->cancel_btn->isHidden();
    }
    bool busy() const {
        return !window->analyze_btn->isEnabled() && window->analyze_btn->text() == busy_caption &&
               !window->cancel_btn->isHidden() &&
               cancel_caption.match(window->cancel_btn->text()).hasMatch();
    }

    bool arrived(const std::string& file_name, std::size_t count = 1) const {
        std::size_t n = 0;
        for (const auto& up : server.uploads()) n += up.file_name == file_name;
        return n >= count;
    }

    // The texts of the results area, top to bottom.
    QStringList results() const {
        QStringList texts;
        for (QLabel* label : window->results_frame->content()->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }
    bool shows_idle_message() const {
        return results().join(u'\n').contains(QStringLiteral("Ready to Analyze"));
    }
    // Only what the results area draws now, top to bottom.
    QStringList shown_results() const {
        QStringList texts;
        for (QLabel* label : window->results_frame->content()->findChildren<QLabel*>())
            if (label->isVisibleTo(window->results_frame->content())) texts << label->text();
        return texts;
    }
    // "🔍 Analyzing {name}…" and the seconds Cancel shows, as the one thing drawn.
    bool shows_analyzing(const char* name) const {
        const QString seconds = QRegularExpression(QStringLiteral("\\((\\d+) s\\)"))
                                    .match(window->cancel_btn->text())
                                    .captured(1);
        return shown_results() ==
               QStringList{QString::fromUtf8("🔍 Analyzing %1…\n\n%2 s").arg(QString::fromUtf8(name), seconds)};
    }

    QTemporaryDir dir;
    HoldingServer server;
    std::unique_ptr<QuellixApp> window;
};

// `expected` must appear in the results area in this order.
void expect_in_order(const QStringList& texts, const QStringList& expected) {
    qsizetype from = 0;
    for (const QString& want : expected) {
        const qsizetype at = texts.indexOf(want, from);
        EXPECT_NE(at, -1) << "missing or out of order: " << want.toStdString()
                          << "\nresults area:\n" << texts.join(u'\n').toStdString();
        if (at != -1) from = at + 1;
    }
}

const QStringList fake_report = {
    QString::fromUtf8("🔍 Deepfake Detection"),
    QString::fromUtf8("❌ DEEPFAKE DETECTED"),
    QStringLiteral("87.0%"),
    QStringLiteral("0.820"),
    QString::fromUtf8("📋 Metadata Analysis"),
    QString::fromUtf8("📊 Found 6 metadata fields"),
    QStringLiteral("Canon EOS 5D"),
    QStringLiteral("2024:01:01 10:00:00"),
    QStringLiteral("640 x 480"),
    QStringLiteral("GIMP 2.10"),
    QString::fromUtf8("🛡️ Risk Assessment"),
    QString::fromUtf8("⚠️ High deepfake probability detected"),
    QString::fromUtf8("ℹ️ Image editing software detected"),
    QString::fromUtf8("\n💡 Recommendation: Manual verification advised"),
};

const QStringList both_failed_report = {
    QString::fromUtf8("🔍 Deepfake Detection"),
    QString::fromUtf8("❌ Deepfake analysis failed"),
    QString::fromUtf8("📋 Metadata Analysis"),
    QString::fromUtf8("❌ Metadata extraction failed"),
    QString::fromUtf8("🛡️ Risk Assessment"),
    QString::fromUtf8("⚠️ Deepfake analysis could not be performed"),
    QString::fromUtf8("⚠️ Metadata could not be checked"),
    QString::fromUtf8("\n💡 Recommendation: Manual verification advised"),
};

TEST_F(AnalysisRun, NormalRunUploadsThePreviewedFileAndDrawsTheWholeReport) {
    BoxCatcher boxes;
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));

    expect_in_order(results(), fake_report);
    EXPECT_FALSE(shows_idle_message());
    EXPECT_TRUE(boxes.boxes.empty());

    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].path, HoldingServer::deepfake_path);
    EXPECT_EQ(uploads[1].path, HoldingServer::exif_path);
    for (const auto& up : uploads) {
        EXPECT_EQ(up.file_name, "a.png");
        EXPECT_EQ(qint64(up.size), QFile(image("a.png")).size());
    }
}

TEST_F(AnalysisRun, ButtonIsBusyWhileTheServiceHoldsItsAnswers) {
    load("a.png");
    ASSERT_TRUE(idle());
    server.hold("a.png");
    window->analyze_btn->click();
    EXPECT_TRUE(busy());

    // The interface thread keeps running while the worker waits on the server.
    ASSERT_TRUE(wait_until([&] { return arrived("a.png"); }));
    EXPECT_TRUE(busy());
    EXPECT_TRUE(window->select_btn->isEnabled());
    // The results area says what is going on, with the seconds Cancel counts (drawn by
    // the event loop, which on a loaded machine may not have come round yet).
    EXPECT_TRUE(wait_until([&] { return shows_analyzing("a.png"); }, std::chrono::seconds(5)))
        << shown_results().join(u'|').toStdString();
    EXPECT_FALSE(shown_results().join(u'\n').contains(QStringLiteral("Ready to Analyze")));
    // A second on (or more, where the wait above was long), Cancel counts it.
    ASSERT_TRUE(wait_until([&] {
        const auto m = QRegularExpression(QString::fromUtf8("^✖ Cancel \\((\\d+) s\\)$")).match(window->cancel_btn->text());
        return m.hasMatch() && m.captured(1).toInt() >= 1;
    }));
    // Still the one thing drawn a second on, with Cancel's seconds (given the event loop a
    // moment: on a loaded machine a relayout may be pending).
    EXPECT_TRUE(wait_until([&] { return shows_analyzing("a.png"); }, std::chrono::seconds(5)))
        << shown_results().join(u'|').toStdString();
    EXPECT_EQ(server.answered(), 0u);

    server.release("a.png");
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(server.answered(), 2u);
    expect_in_order(results(), fake_report);

    // A second run from the same image starts and ends like the first.
    window->analyze_btn->click();
    EXPECT_TRUE(busy());
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(server.answered(), 4u);
    expect_in_order(results(), fake_report);
}

TEST_F(AnalysisRun, WindowStaysResponsiveDuringARun) {
    server.hold("a.png");
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return arrived("a.png"); }));

    window->resize(1300, 900);
    window->move(40, 30);
    ASSERT_TRUE(wait_until([&] { return window->size() == QSize(1300, 900); }));
    window->help_btn->click();
    auto* help = window->findChild<QWidget*>(QStringLiteral("help_dialog"));
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(wait_until([&] { return help->isVisible(); }));
    EXPECT_TRUE(busy());
    help->close();

    server.release("a.png");
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    expect_in_order(results(), fake_report);
}

TEST_F(AnalysisRun, ServiceDownGivesTwoFailedSectionsAndNoAllClear) {
    const int port = closed_port();
    ASSERT_GT(port, 0);
    window = std::make_unique<QuellixApp>(QuellixAPI("http://127.0.0.1:" + std::to_string(port)));
    BoxCatcher boxes;
    load("a.png");
    window->analyze_btn->click();
    EXPECT_TRUE(busy());
    ASSERT_TRUE(wait_until([&] { return idle(); }));

    expect_in_order(results(), both_failed_report);
    EXPECT_FALSE(results().contains(QString::fromUtf8("✅ No major risk factors detected\nImage appears authentic")));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(AnalysisRun, DeletedFileFailsBothSectionsWithoutAnErrorBox) {
    BoxCatcher boxes;
    load("a.png");
    ASSERT_TRUE(QFile::remove(image("a.png")));
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));

    expect_in_order(results(), both_failed_report);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(server.uploads().empty());
}

TEST_F(AnalysisRun, NoImageChosenWarnsAndStartsNothing) {
    BoxCatcher boxes;
    ASSERT_TRUE(window->current_image_path.isEmpty());
    window->analyze_image();

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("No Image"));
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Please select an image first."));
    EXPECT_EQ(QuellixApp::analyses_in_flight(), 0);
    EXPECT_EQ(window->analyze_btn->text(), idle_caption);
    EXPECT_FALSE(window->analyze_btn->isEnabled());
    EXPECT_TRUE(shows_idle_message());
}

TEST_F(AnalysisRun, ErrorBoxCarriesTheFailureMessage) {
    BoxCatcher boxes;
    window->_show_error(QStringLiteral("disk on fire"));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Analysis Error"));
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Failed to analyze image:\ndisk on fire"));
}

// Image A is analysed, image B is loaded and analysed while A's run is still held. A's
// report must never land under B's preview, and only B's run may reset the button.
struct StaleCase {
    const char* name;
    bool first_run_finishes_first;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleRun : public AnalysisRun, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleRun, ReportOfAnEarlierImageIsDroppedAndOnlyTheNewestRunResetsTheButton) {
    BoxCatcher boxes;
    server.hold("a.png");
    server.hold("b.png");
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return arrived("a.png"); }));

    load("b.png");
    EXPECT_TRUE(window->analyze_btn->isEnabled());
    EXPECT_EQ(window->analyze_btn->text(), busy_caption);
    EXPECT_TRUE(shows_idle_message());
    window->analyze_btn->click();
    EXPECT_TRUE(busy());
    ASSERT_TRUE(wait_until([&] { return arrived("b.png"); }));

    // Each run's answers differ, so the report tells whose it is.
    auto finish = [&](const char* file, const std::string& verdict, int left) {
        server.answer(HoldingServer::deepfake_path, {200, verdict});
        server.release(file);
        ASSERT_TRUE(wait_until([&] { return QuellixApp::analyses_in_flight() == left; }));
        drain();
    };

    if (GetParam().first_run_finishes_first) {
        finish("a.png", clean_verdict, 1);
        EXPECT_TRUE(shows_idle_message()) << results().join(u'\n').toStdString();
        EXPECT_TRUE(busy());
        finish("b.png", fake_verdict, 0);
    } else {
        finish("b.png", fake_verdict, 1);
        EXPECT_TRUE(idle());
        finish("a.png", clean_verdict, 0);
    }

    EXPECT_TRUE(idle());
    expect_in_order(results(), fake_report);
    EXPECT_FALSE(results().contains(QString::fromUtf8("✅ AUTHENTIC")));
    EXPECT_TRUE(window->info_label->text().contains(QStringLiteral("b.png")));
    EXPECT_TRUE(boxes.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(, StaleRun,
                         ::testing::Values(StaleCase{"FirstRunFinishesFirst", true},
                                           StaleCase{"SecondRunFinishesFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window goes while its run is out; the worker and its queued calls must not touch it.
struct DestroyCase {
    const char* name;
    bool calls_already_queued;  // the worker finished before the window went
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class WindowDestroyed : public AnalysisRun, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(WindowDestroyed, MidRunNothingTouchesTheDeadWindow) {
    server.hold("a.png");
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return arrived("a.png"); }));

    if (GetParam().calls_already_queued) {
        server.release("a.png");
        ASSERT_TRUE(spin_until([] { return QuellixApp::analyses_in_flight() == 0; }));
        window.reset();
    } else {
        window.reset();
        server.release("a.png");
        ASSERT_TRUE(wait_until([] { return QuellixApp::analyses_in_flight() == 0; }));
    }
    drain();
    EXPECT_EQ(server.answered(), 2u);

    // The program carries on: a new window runs normally.
    window = std::make_unique<QuellixApp>(server.client());
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    expect_in_order(results(), fake_report);
}

INSTANTIATE_TEST_SUITE_P(, WindowDestroyed,
                         ::testing::Values(DestroyCase{"WhileTheWorkerWaits", false},
                                           DestroyCase{"WithItsCallsQueued", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether this process still holds a descriptor on `path`.
bool holds_open(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target) return true;
    return false;
}

// How the run is cancelled: the button, or Escape anywhere in the window.
enum class CancelBy { button, escape };

struct CancelCase {
    const char* name;
    CancelBy by;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelWhileWaiting : public AnalysisRun, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelWhileWaiting, StopsTheRunKeepsTheReportAndShowsNoBox) {
    BoxCatcher boxes;
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const QStringList report = results();
    QCoreApplication::processEvents();  // the report's widgets are shown by their layouts
    const QStringList drawn_report = shown_results();
    ASSERT_FALSE(drawn_report.isEmpty());
    expect_in_order(report, fake_report);

    server.hold("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(busy());
    EXPECT_EQ(window->cancel_btn->text(), QString::fromUtf8("✖ Cancel (0 s)"));
    // Under Analyze, as wide as it.
    EXPECT_EQ(window->cancel_btn->width(), window->analyze_btn->width());
    EXPECT_EQ(window->cancel_btn->x(), window->analyze_btn->x());
    EXPECT_GT(window->cancel_btn->y(), window->analyze_btn->y());
    ASSERT_TRUE(wait_until([&] { return arrived("a.png", 3); }));
    // The caption counts the seconds of the run.
    // A second on (or more, where the wait above was long), Cancel counts it.
    ASSERT_TRUE(wait_until([&] {
        const auto m = QRegularExpression(QString::fromUtf8("^✖ Cancel \\((\\d+) s\\)$")).match(window->cancel_btn->text());
        return m.hasMatch() && m.captured(1).toInt() >= 1;
    }));
    // Still the one thing drawn a second on, with Cancel's seconds (given the event loop a
    // moment: on a loaded machine a relayout may be pending).
    EXPECT_TRUE(wait_until([&] { return shows_analyzing("a.png"); }, std::chrono::seconds(5)))
        << shown_results().join(u'|').toStdString();

    if (GetParam().by == CancelBy::button)
        window->cancel_btn->click();
    else
        QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(idle());
    // The report shown before the run is back, whole and drawn.
    EXPECT_EQ(results(), report);
    EXPECT_EQ(shown_results(), drawn_report);
    EXPECT_FALSE(window->cancel_btn->isVisible());

    // The worker lets go of the connection and the file at once, and the metadata upload
    // is never sent.
    ASSERT_TRUE(spin_until([] { return QuellixApp::analyses_in_flight() == 0; },
                           std::chrono::seconds(1)));
    EXPECT_FALSE(holds_open(image("a.png")));
    server.release_all();
    drain();
    EXPECT_EQ(server.uploads().size(), 3u);
    EXPECT_TRUE(idle());
    EXPECT_EQ(results(), report);
    EXPECT_TRUE(boxes.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(, CancelWhileWaiting,
                         ::testing::Values(CancelCase{"ByTheButton", CancelBy::button},
                                           CancelCase{"ByEscape", CancelBy::escape}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnalysisRun, CancelDuringTheUploadClosesTheFileAtOnce) {
    // A service that takes the request's headers and then reads none of the upload.
    quellix::testing::HttpServer slow;
    std::atomic<bool> upload_started{false};
    slow.on_stream("POST", HoldingServer::deepfake_path,
                   [&](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader&) {
                       upload_started = true;
                       slow.hang()(req, res);
                   });
    window = std::make_unique<QuellixApp>(QuellixAPI(slow.base_url()));
    window->show();
    BoxCatcher boxes;
    load("a.png");
    // Far more than the socket buffers hold, sent in place of the previewed file.
    {
        QFile big(image("a.png"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray block(1 << 20, 'x');
        for (int i = 0; i < 48; ++i) ASSERT_EQ(big.write(block), block.size());
    }
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return upload_started.load(); }));
    QThread::msleep(200);  // the socket buffers fill up
    EXPECT_EQ(QuellixApp::analyses_in_flight(), 1);

    window->cancel_btn->click();
    EXPECT_TRUE(idle());
    ASSERT_TRUE(spin_until([] { return QuellixApp::analyses_in_flight() == 0; },
                           std::chrono::seconds(1)));
    EXPECT_FALSE(holds_open(image("a.png")));
    drain();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(shows_idle_message());
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(slow.request_count(), 1u);
    window.reset();  // before `slow`, whose handler still waits
}

TEST_F(AnalysisRun, LateResultOfACancelledRunIsDropped) {
    BoxCatcher boxes;
    load("a.png");
    window->analyze_btn->click();
    // The worker is done and its report is queued, but not yet delivered.
    ASSERT_TRUE(spin_until([] { return QuellixApp::analyses_in_flight() == 0; }));
    window->cancel_btn->click();
    drain();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(shows_idle_message()) << results().join(u'\n').toStdString();
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(AnalysisRun, CancelThenAnalyzeAgainAtOnce) {
    BoxCatcher boxes;
    server.hold("a.png");
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return arrived("a.png"); }));
    window->cancel_btn->click();
    window->analyze_btn->click();
    EXPECT_TRUE(busy());
    EXPECT_EQ(window->cancel_btn->text(), QString::fromUtf8("✖ Cancel (0 s)"));

    // The cancelled worker ends on its own while the new run is still held.
    ASSERT_TRUE(wait_until([&] { return arrived("a.png", 2); }));
    ASSERT_TRUE(wait_until([] { return QuellixApp::analyses_in_flight() == 1; }));
    drain();
    EXPECT_TRUE(busy());
    EXPECT_TRUE(shows_idle_message());

    server.release("a.png");
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    expect_in_order(results(), fake_report);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(server.uploads().size(), 3u);
}

TEST_F(AnalysisRun, WindowClosedAfterACancel) {
    server.hold("a.png");
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return arrived("a.png"); }));
    window->cancel_btn->click();
    window.reset();
    ASSERT_TRUE(spin_until([] { return QuellixApp::analyses_in_flight() == 0; },
                           std::chrono::seconds(1)));
    drain();

    window = std::make_unique<QuellixApp>(server.client());
    server.release_all();
    load("a.png");
    window->analyze_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    expect_in_order(results(), fake_report);
}

TEST_F(AnalysisRun, CancelIsHiddenWhenNoRunIsInFlight) {
    EXPECT_TRUE(window->cancel_btn->isHidden());
    load("a.png");
    EXPECT_TRUE(window->cancel_btn->isHidden());
    QTest::keyClick(window.get(), Qt::Key_Escape);  // nothing to cancel
    EXPECT_TRUE(idle());
    window->analyze_btn->click();
    EXPECT_TRUE(window->cancel_btn->isVisible());
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(window->cancel_btn->isHidden());
    expect_in_order(results(), fake_report);
}

}  // namespace
