// The real window against the real local service: an image goes in, the report comes out.

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "analysis_service.h"
#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "fixtures.h"
#include "provenance.h"
#include "service_process.h"
#include "support/qt_wait.h"

namespace quellix::server {
namespace {

using namespace quellix::server::testing;

// A scratch folder for the images, and a window that analyses one against the service on
// `port_` and hands back the report's texts.
class ReportFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // The QFile closes when this returns, so the path names a finished file. The check is EXPECT
    // because ASSERT needs a function returning void. Writing a name again in one test replaces
    // the earlier file.
    QString write(const QString& name, const std::string& bytes) {
        const QString path = QDir(dir_.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }

    // Loads the file into a window pointed at the service, runs an analysis and returns
    // every text of the report.
    QStringList report_for(const QString& path) {
        // port_ is read at this call, so a test that moves it must do so first. The window lives
        // for one report, which is why the texts are copied out of the labels before returning.
        QuellixApp window(QuellixAPI("http://127.0.0.1:" + std::to_string(port_)));
        window.load_image(path);
        // A failure comes back as a one-entry list. The caller's text checks then fail and print
        // this entry as the reason.
        if (!window.analyze_btn->isEnabled()) return {"the image did not load"};
        window.analyze_image();
        const QString idle = QString::fromUtf8("🔍 Analyze Image");
        // The run counts as over when the button shows its idle text and is enabled again. This
        // relies on analyze_image having changed the button by the time it returns; otherwise the
        // first check could pass before there is a report.
        const bool done = quellix::testing::wait_until([&] {
            return window.analyze_btn->text() == idle && window.analyze_btn->isEnabled();
        });
        if (!done) return {"the run did not finish"};
        QStringList texts;
        // One entry holds the whole text of one label, at whatever depth it sits in the frame. So
        // texts.contains(x) needs a label equal to x, while a search in the joined string also
        // matches part of a label.
        for (const QLabel* label : window.results_frame->findChildren<QLabel*>()) texts << label->text();
        return texts;
    }

    // Once the service has stopped, its port is free, and another program on a busy machine
    // may bind it and hold the window's requests. A socket bound there without listening
    // keeps it refusing connections; if the port was taken already, one that refuses is used.
    void keep_port_closed() {
        // The first pass tries the service's old port, the second passes 0 and lets the kernel
        // choose. If 40000 is taken, say, the second pass may get 41234, and port_ becomes 41234,
        // so the next window asks there. The list copies port_ before the loop starts.
        for (int port : {port_, 0}) {
            // On the second pass reset closes the socket whose bind failed before keeping the new
            // one.
            closed_port_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_GE(closed_port_.get(), 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            socklen_t length = sizeof address;
            // bind alone reserves the port; without listen, the kernel refuses connections to it.
            // getsockname then gives the real number, which the code can't know beforehand when it
            // asked for 0.
            if (bind(closed_port_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                getsockname(closed_port_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port_ = ntohs(address.sin_port);
                return;
            }
        }
        FAIL() << "no loopback port to keep closed";
    }

    // Owns one descriptor, with -1 meaning none, and closes it on destruction.
    struct Fd {
        int fd = -1;
        ~Fd() { reset(); }
        // Closes what is held before taking the new descriptor. Without an argument it leaves -1,
        // so a later reset or the destructor doesn't close the same number twice.
        void reset(int to = -1) {
            if (fd >= 0) close(fd);
            fd = to;
        }
        int get() const { return fd; }
    };

    int port_ = 0;
    // A member rather than a local of keep_port_closed, so that the port stays bound while the
    // test makes its report.
    Fd closed_port_;
    QTemporaryDir dir_;
};

// The service in this process, so that a test can set its trust anchors.
class EndToEnd : public ReportFixture {
protected:
    // bind runs on the test's own thread, so port_ is known before the test body starts; listen
    // then holds the second thread until stop is called. If the bind fails, the thread isn't
    // started and stop_service has nothing to do.
    void SetUp() override {
        ReportFixture::SetUp();
        service_ = std::make_unique<AnalysisService>([](const std::string&) {});
        port_ = service_->bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { service_->listen(); });
    }
    // Must run before the members are destroyed: destroying a std::thread that is still joinable
    // ends the whole program.
    void TearDown() override { stop_service(); }

    void stop_service() {
        // After a join the thread is no longer joinable, so a test may stop the service itself and
        // TearDown's second call does nothing.
        if (!thread_.joinable()) return;
        service_->stop();
        thread_.join();
    }

    std::unique_ptr<AnalysisService> service_;
    std::thread thread_;
};

TEST_F(EndToEnd, AGeneratedImageIsReportedAsADeepfake) {
    // The empty list leaves out EXIF; the one mark that the image was generated is the XMP source
    // type.
    const std::string png = with_metadata(
        make_image(".png", 48, 32), {},
        {{"Xmp.iptcExt.DigitalSourceType",
          "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"}});
    const QStringList texts = report_for(write("generated.png", png));
    const QString all = texts.join("\n");
    // Searched in the joined text, so the banner may be part of a longer label. The checks below
    // need a label of exactly that text.
    EXPECT_TRUE(all.contains(QString::fromUtf8("❌ DEEPFAKE DETECTED"))) << all.toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("⚠️ High deepfake probability detected"))) << all.toStdString();
    EXPECT_TRUE(texts.contains("90.0%")) << all.toStdString();
    EXPECT_TRUE(texts.contains("0.950")) << all.toStdString();
    EXPECT_TRUE(texts.contains("48 x 32")) << all.toStdString();
}

TEST_F(EndToEnd, AGeneratorPngIsRedAndListsItsSignal) {
    // The length is given because the text holds a NUL, where a plain C string would end: 10 for
    // "parameters", 1 for the NUL and 19 for "a castle, Steps: 20" make 30. Change it with the
    // text.
    const std::string png = png_with_chunks(make_image(".png", 24, 24),
                                            png_chunk("tEXt", std::string("parameters\0a castle, Steps: 20", 30)));
    const QStringList texts = report_for(write("castle.png", png));
    const QString all = texts.join("\n");
    EXPECT_TRUE(texts.contains(QString::fromUtf8("❌ DEEPFAKE DETECTED"))) << all.toStdString();
    // The text after the NUL is quoted as the finding, and the keyword before it appears in the
    // brackets.
    EXPECT_TRUE(texts.contains(QString::fromUtf8(
        "• generation data written by an image generator: a castle, Steps: 20 (PNG tEXt chunk \"parameters\")")))
        << all.toStdString();
}

TEST_F(EndToEnd, ACameraPhotoShowsItsCameraDateAndSize) {
    const std::string jpeg = with_metadata(make_image(".jpg", 40, 30),
                                           {{"Exif.Image.Make", "TestCam"},
                                            {"Exif.Image.Model", "T-100"},
                                            {"Exif.Photo.DateTimeOriginal", "2024:05:01 10:30:00"}});
    const QStringList texts = report_for(write("camera.jpg", jpeg));
    const QString all = texts.join("\n");
    // Make and model are two EXIF fields but are expected in one label, joined by a space.
    EXPECT_TRUE(texts.contains("TestCam T-100")) << all.toStdString();
    EXPECT_TRUE(texts.contains("2024:05:01 10:30:00")) << all.toStdString();
    EXPECT_TRUE(texts.contains("40 x 30")) << all.toStdString();
    // No provenance marker: the service finds no evidence either way, and the report says so.
    EXPECT_TRUE(texts.contains(QString::fromUtf8("❔ INCONCLUSIVE"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QString::fromUtf8("failed"))) << all.toStdString();
}

// Compared with a whole label, line break included. It is used in checks that it is absent, which
// would pass unnoticed if the window's wording changed, so keep the two in step.
const QString all_clear = QString::fromUtf8("✅ No major risk factors detected\nImage appears authentic");

TEST_F(EndToEnd, APlainPngIsInconclusiveNotAuthentic) {
    const QStringList texts = report_for(write("plain.png", without_metadata(make_image(".png", 32, 32))));
    const QString all = texts.join("\n");
    EXPECT_TRUE(texts.contains(QString::fromUtf8("❔ INCONCLUSIVE"))) << all.toStdString();
    EXPECT_FALSE(texts.contains(QString::fromUtf8("✅ AUTHENTIC"))) << all.toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("ℹ️ The deepfake analysis found no evidence either way")))
        << all.toStdString();
    EXPECT_FALSE(texts.contains(all_clear)) << all.toStdString();
}

TEST_F(EndToEnd, WithTheServiceDownTheReportHasNoAllClear) {
    const QString path = write("any.png", make_image(".png", 16, 16));
    // The order matters: the service must let go of the port before it can be bound here, and
    // keep_port_closed may change port_, which report_for reads.
    stop_service();
    keep_port_closed();
    const QStringList texts = report_for(path);
    const QString all = texts.join("\n");
    EXPECT_TRUE(texts.contains(QString::fromUtf8("❌ Deepfake analysis failed"))) << all.toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("⚠️ Deepfake analysis could not be performed"))) << all.toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("⚠️ Metadata could not be checked"))) << all.toStdString();
    EXPECT_FALSE(texts.contains(all_clear)) << all.toStdString();
}

TEST_F(EndToEnd, ContentCredentialsSetTheBannerAndSayWhy) {
    c2pa::TrustSettings roots;
    ASSERT_TRUE(roots.add_signer_anchors_file(c2pa_data_dir() + "/certs/test_cert_root_bundle.pem"));
    // A row pairs a signed sample and a trust choice with the report expected. The capture sample
    // appears twice, so those two rows differ in trust alone: AUTHENTIC at 90.0% with the test
    // roots, INCONCLUSIVE at 0.0% without.
    const struct {
        const char* file;
        bool trusted;  // the test roots are anchors
        const char* banner;
        const char* confidence;
        // Part of one evidence line; the loop looks for it inside a label that starts with a
        // bullet.
        const char* evidence;
        bool high_risk;  // the risk list says "High deepfake probability" (evidence of generation)
    } cases[] = {
        // Changed after signing, whoever signed it.
        {"made/pixel-es256.jpg", false, "⚠️ SUSPICIOUS", "70.0%",
         "• Content Credentials signed with a certificate naming 'C2PA Test Signing Cert' that is not on the "
         "trust list (anyone can make such a certificate): the image was changed after it was signed (JPEG "
         "APP11 C2PA manifest store)", false},
        {"made/claim-ed25519.webp", true, "⚠️ SUSPICIOUS", "70.0%",
         "the signature does not match: the credentials were altered after signing (WebP C2PA manifest store)", false},
        {"made/generated-es256.png", true, "❌ DEEPFAKE DETECTED", "95.0%",
         "• Content Credentials signed by C2PA Test Signing Cert (on the trust list): declared generated by "
         "an algorithm (trainedAlgorithmicMedia) (PNG caBX C2PA manifest store)", true},
        {"made/capture-es256.jpg", true, "✅ AUTHENTIC", "90.0%", "declared a camera capture, not edited since", false},
        // The same capture from a signer nobody vouches for is anyone's claim: no evidence.
        {"made/capture-es256.jpg", false, "❔ INCONCLUSIVE", "0.0%",
         "naming 'C2PA Test Signing Cert' that is not on the trust list (anyone can make such a certificate)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.trusted ? " trusted" : " untrusted"));
        // Set before the report is made, as the service runs in this process and analyses with the
        // anchors in force. An empty TrustSettings takes the test roots away again after a trusted
        // row.
        set_content_credentials_trust(c.trusted ? roots : c2pa::TrustSettings{});
        const std::string name = c.file;
        // Keeps the part after the last slash, so "made/capture-es256.jpg" is written as
        // "capture-es256.jpg": the scratch folder has no "made" folder inside it.
        const QStringList texts = report_for(write(QString::fromStdString(name.substr(name.rfind('/') + 1)),
                                                   c2pa_sample(c.file)));
        const QString all = texts.join("\n");
        EXPECT_TRUE(texts.contains(QString::fromUtf8(c.banner))) << all.toStdString();
        EXPECT_TRUE(texts.contains(QString::fromUtf8(c.confidence))) << all.toStdString();
        // One line of the evidence list under the banner.
        const QString evidence = QString::fromUtf8(c.evidence);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& t) {
            return t.startsWith(QString::fromUtf8("• ")) && t.contains(evidence);
        })) << all.toStdString();
        // Comparing with the flag tests both ways: the warning must be there for the generated
        // image and missing for the other rows.
        EXPECT_EQ(texts.contains(QString::fromUtf8("⚠️ High deepfake probability detected")), c.high_risk)
            << all.toStdString();
    }
    // The setting belongs to the process, not to this fixture's service, so it is emptied for the
    // tests that run after this one.
    set_content_credentials_trust({});
}

// The built quellix-service, started as a user's `make run` starts it, on a free loopback
// port it picks itself.
class AgainstTheBuiltService : public ReportFixture {
protected:
    // Port 0 lets the service choose, so the number has to be read from what it prints on its
    // output.
    void SetUp() override {
        ReportFixture::SetUp();
        service_ = spawn_service({"--host", "127.0.0.1", "--port", "0"});
        ASSERT_GT(service_.pid, 0);
        ASSERT_NE(service_.out, nullptr);
        port_ = listening_port(service_.out);
        ASSERT_GT(port_, 0);
    }
    // The process is stopped before its streams are closed, so it isn't left writing to a pipe
    // without a reader. Streams that were not opened are null, which fclose doesn't accept.
    void TearDown() override {
        stop_service();
        for (FILE* f : {service_.out, service_.err})
            if (f != nullptr) std::fclose(f);
    }

    // Returns its exit status; 0 is a clean stop.
    int stop_service() {
        // A second call, such as TearDown's, returns the stored status. The check also keeps 0 and
        // -1 away from kill, where they would signal a whole process group or every process this
        // one may signal.
        if (service_.pid <= 0) return exit_status_;
        kill(service_.pid, SIGTERM);
        exit_status_ = wait_for_exit(service_.pid);
        // Once the process has been waited for, its number may go to another one, so it is
        // forgotten here.
        service_.pid = -1;
        return exit_status_;
    }

    Child service_;
    // Stays -1 until a stop has been waited for, so a service that was not started can't look like
    // a clean stop.
    int exit_status_ = -1;
};

TEST_F(AgainstTheBuiltService, ReportsSayWhatTheServiceFound) {
    // As in the castle test, the PNG text needs its length: 10 for the keyword, 1 for the NUL and
    // 29 for the rest make 40.
    const struct {
        const char* name;
        std::string file;
        std::vector<const char*> shown;
        // Labels that would contradict the finding, so a report showing both verdicts fails too.
        std::vector<const char*> absent;
    } cases[] = {
        {"plain.png", without_metadata(make_image(".png", 32, 32)),
         {"❔ INCONCLUSIVE", "ℹ️ The deepfake analysis found no evidence either way"},
         {"✅ AUTHENTIC", "✅ No major risk factors detected\nImage appears authentic"}},
        {"generated.png",
         png_with_chunks(make_image(".png", 24, 24),
                         png_chunk("tEXt", std::string("parameters\0a harbour at night, Steps: 25", 40))),
         {"❌ DEEPFAKE DETECTED", "⚠️ High deepfake probability detected",
          "• generation data written by an image generator: a harbour at night, Steps: 25 "
          "(PNG tEXt chunk \"parameters\")"},
         {"❔ INCONCLUSIVE", "✅ No major risk factors detected\nImage appears authentic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList texts = report_for(write(QString::fromLatin1(c.name), c.file));
        const std::string all = texts.join("\n").toStdString();
        for (const char* text : c.shown) EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text << "\n" << all;
        for (const char* text : c.absent) EXPECT_FALSE(texts.contains(QString::fromUtf8(text))) << text << "\n" << all;
    }
}

TEST_F(AgainstTheBuiltService, WhenItHasStoppedTheReportHasNoAllClear) {
    const QString path = write("any.png", make_image(".png", 16, 16));
    // First a report while it runs, so the port is known to be the service's.
    ASSERT_TRUE(report_for(path).contains(QString::fromUtf8("❔ INCONCLUSIVE")));
    // Also checks that SIGTERM ends the service with status 0. TearDown's later call then finds no
    // process to signal.
    ASSERT_EQ(stop_service(), 0);
    keep_port_closed();
    const QStringList texts = report_for(path);
    const std::string all = texts.join("\n").toStdString();
    // The line break that opens the last text is part of its label, and the match is exact, so it
    // has to stay.
    for (const char* text : {"❌ Deepfake analysis failed", "❌ Metadata extraction failed",
                             "⚠️ Deepfake analysis could not be performed", "⚠️ Metadata could not be checked",
                             "\n💡 Recommendation: Manual verification advised"}) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text << "\n" << all;
    }
    EXPECT_FALSE(texts.contains(QString::fromUtf8("✅ No major risk factors detected\nImage appears authentic"))) << all;
}

}  // namespace
}  // namespace quellix::server
