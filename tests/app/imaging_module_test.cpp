// libvips on first use: the window opens, logo and all, without the imaging module; the
// first picture loads it. Its own program, so that nothing else has loaded it before.
// Also the logos' Lanczos3 resize.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QDir>
#include <QLoggingCategory>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/loaded_library.h"

#include "app/image_loader.h"
#include "app/logo_image.h"
#include "app/quellix_app.h"

namespace {

using quellix::testing::library_loaded;

// A fresh folder, made the working directory (where the window finds icon.png) for as long
// as the object lives.
struct WorkingFolder {
    QTemporaryDir dir;
    const QString before = QDir::currentPath();
    bool entered = dir.isValid() && QDir::setCurrent(dir.path());
    ~WorkingFolder() { QDir::setCurrent(before); }
    QString file(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
};

QImage filled(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// First in this program: saving an image, as the tests below do, loads Qt's image plugins.
TEST(ImagingModuleTest, TheWindowsOwnIconLoadsNoImagePlugin) {
    const WorkingFolder folder;
    ASSERT_TRUE(folder.entered);
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUELLIX_ICON), folder.file("icon.png")));
    ASSERT_FALSE(library_loaded("imageformats/"));
    QuellixApp window;
    window.show();
    ASSERT_NE(window.logo_label, nullptr);
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_FALSE(library_loaded("imageformats/")) << "the first frame waited for Qt's image plugins";
}

TEST(ImagingModuleTest, TheWindowOpensWithoutLibvipsAndTheFirstPictureLoadsIt) {
    const WorkingFolder folder;
    ASSERT_TRUE(folder.entered);
    ASSERT_TRUE(filled({64, 64}, Qt::red).save(folder.file("icon.png")));
    ASSERT_TRUE(filled({300, 200}, Qt::blue).save(folder.file("picture.png")));

    ASSERT_FALSE(library_loaded("libvips"));
    QuellixApp window;
    window.show();
    ASSERT_NE(window.logo_label, nullptr);
    EXPECT_EQ(window.logo_label->pixmap().toImage().size(), QSize(50, 50));
    EXPECT_FALSE(library_loaded("quellix-imaging")) << "the first frame waited for libvips";
    EXPECT_FALSE(library_loaded("libvips"));

    const quellix::ImageLoadResult preview = quellix::load_preview(folder.file("picture.png"), {150, 150});
    ASSERT_TRUE(preview.ok()) << preview.error.toStdString();
    EXPECT_EQ(preview.image.size(), QSize(150, 100));
    EXPECT_TRUE(library_loaded("quellix-imaging"));
    EXPECT_TRUE(library_loaded("libvips"));
}

TEST(ImagingModuleTest, LogoFallsBackToLibvipsOnlyForWhatQtDoesNotRead) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const quellix::ImageLoadResult missing = quellix::load_logo(dir.filePath("icon.png"), {50, 50});
    EXPECT_FALSE(missing.ok());
    const QString ppm = dir.filePath("icon.png");  // a PPM under a PNG name: libvips reads it
    ASSERT_TRUE(filled({20, 10}, Qt::green).save(ppm, "PPM"));
    const quellix::ImageLoadResult logo = quellix::load_logo(ppm, {50, 50}, 2.0);
    ASSERT_TRUE(logo.ok()) << logo.error.toStdString();
    EXPECT_EQ(logo.image.size(), QSize(100, 100));
    EXPECT_EQ(logo.image.devicePixelRatio(), 2.0);
    EXPECT_GT(logo.image.pixelColor(50, 50).green(), 200);
}

// A JPEG whose scan data was damaged mid-way: libjpeg warns about it while decoding.
QByteArray damaged_jpeg() {
    QImage noise(256, 256, QImage::Format_RGB32);
    quint32 seed = 1;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, seed = seed * 1664525u + 1013904223u);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!noise.save(&buffer, "JPEG", 90)) return {};
    const qsizetype scan = bytes.indexOf("\xff\xda");
    if (scan < 0 || bytes.size() < scan + 300) return {};
    for (qsizetype i = scan + 200; i < scan + 260; ++i)
        bytes[i] = i % 7 == 0 ? char(0xff) : char(bytes[i] ^ 0x5a);
    return bytes;
}

// What reaches stderr (fd 2) while `work` runs.
template <typename Work>
std::string stderr_during(Work work) {
    std::fflush(stderr);
    char name[] = "/tmp/quellix-stderr-XXXXXX";
    const int capture = mkstemp(name);
    if (capture < 0) return "cannot capture stderr";
    unlink(name);
    const int saved = dup(2);
    dup2(capture, 2);
    work();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char chunk[4096];
    lseek(capture, 0, SEEK_SET);
    for (ssize_t n; (n = read(capture, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(capture);
    return text;
}

std::vector<std::pair<std::string, std::string>> g_logged;  // category, message
void remember_message(QtMsgType, const QMessageLogContext& context, const QString& message) {
    g_logged.emplace_back(context.category ? context.category : "", message.toStdString());
}

TEST(ImagingModuleTest, LibvipsWarningsGoToTheImagingLogNotToTheTerminal) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray bytes = damaged_jpeg();
    ASSERT_FALSE(bytes.isEmpty());
    QFile file(dir.filePath("damaged.jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    // By default: nothing on the terminal, however the load ends.
    const std::string terminal =
        stderr_during([&] { quellix::load_preview(file.fileName(), {100, 100}); });
    EXPECT_EQ(terminal.find("VIPS"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("JPEG"), std::string::npos) << terminal;

    // Turned on, the same load's warnings arrive in the imaging category.
    QLoggingCategory::setFilterRules(QStringLiteral("quellix.imaging.warning=true"));
    g_logged.clear();
    const QtMessageHandler before = qInstallMessageHandler(remember_message);
    quellix::load_preview(file.fileName(), {100, 100});
    qInstallMessageHandler(before);
    QLoggingCategory::setFilterRules(QString());
    ASSERT_FALSE(g_logged.empty());
    EXPECT_TRUE(std::all_of(g_logged.begin(), g_logged.end(),
                            [](const auto& m) { return m.first == "quellix.imaging"; }));
    EXPECT_TRUE(std::any_of(g_logged.begin(), g_logged.end(),
                            [](const auto& m) { return m.second.find("JPEG") != std::string::npos; }));
}

struct Resize {
    const char* name;
    QSize from, to;
};

class LanczosTest : public ::testing::TestWithParam<Resize> {};

TEST_P(LanczosTest, ExactSizeFlatStaysFlatAndTransparencyLendsNoColour) {
    const Resize& r = GetParam();
    // A flat, half-transparent colour comes out the same everywhere, edges included.
    const QImage flat = quellix::lanczos3_resized(filled(r.from, QColor(200, 100, 50, 128)), r.to);
    ASSERT_EQ(flat.size(), r.to);
    for (const QPoint p : {QPoint(0, 0), QPoint(r.to.width() - 1, r.to.height() - 1),
                           QPoint(r.to.width() / 2, r.to.height() / 2)}) {
        const QColor c = flat.pixelColor(p);
        EXPECT_NEAR(c.alpha(), 128, 1);
        EXPECT_NEAR(c.red(), 200, 3);
        EXPECT_NEAR(c.green(), 100, 3);
        EXPECT_NEAR(c.blue(), 50, 3);
    }

    // Opaque blue on the left, fully transparent red on the right: no red may bleed in,
    // and the two halves stay what they were away from the seam.
    QImage halves = filled(r.from, QColor(255, 0, 0, 0));
    for (int y = 0; y < halves.height(); ++y)
        for (int x = 0; x < halves.width() / 2; ++x) halves.setPixelColor(x, y, Qt::blue);
    const QImage out = quellix::lanczos3_resized(halves, r.to);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) ASSERT_LE(qRed(out.pixel(x, y)), 3) << x << "," << y;
    if (r.to.width() == 1) {  // one column holds both halves
        EXPECT_NEAR(out.pixelColor(0, r.to.height() / 2).alpha(), 128, 3);
        return;
    }
    EXPECT_GT(out.pixelColor(0, r.to.height() / 2).blue(), 250);
    EXPECT_LT(out.pixelColor(r.to.width() - 1, r.to.height() / 2).alpha(), 5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LanczosTest,
                         ::testing::Values(Resize{"Shrink", {256, 256}, {50, 50}},
                                           Resize{"Stretch", {120, 40}, {50, 50}},
                                           Resize{"Grow", {10, 10}, {100, 100}},
                                           Resize{"ToOnePixelWide", {30, 30}, {1, 30}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
