// The forensic views (error level, noise, JPEG ghost): what the imaging module makes of a
// file, the zoom and pan of the well, and the row of views in the real window.
// glib (under libvips) uses "signals" as a name, which Qt defines as a macro: libvips first.
#include <vips/vips8>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/evidence_views.h"
#include "app/forensic_views.h"
#include "app/quellix_app.h"
#include "app/zoom_view.h"
#include "support/qt_wait.h"

namespace {

using quellix::ForensicImage;
using quellix::ForensicView;
using quellix::testing::wait_until;
using vips::VImage;

// Grey noise, the same for every run.
VImage texture(int width, int height) {
    // The fixed seed is what makes the noise repeat. With a mean of 128 and a sigma of 40, nearly
    // all values fall inside 0 to 255, and the cast below clips the few that do not.
    const VImage noise =
        VImage::gaussnoise(width, height, VImage::option()->set("sigma", 40.0)->set("mean", 128.0)->set("seed", 7));
    // Three equal bands give a colour image whose red, green and blue agree. The copy changes only
    // the header: it marks the bands as sRGB, so that savers treat them as a picture.
    return VImage::bandjoin({noise, noise, noise})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Saves to JPEG in memory and decodes again. copy_memory forces the decode while the blob is still
// held: libvips reads lazily from the buffer it was given, and releasing the blob first would
// leave it reading freed memory.
VImage jpeg_round_trip(const VImage& image, int quality) {
    VipsBlob* blob = image.jpegsave_buffer(VImage::option()->set("Q", quality));
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    VImage back = VImage::new_from_buffer(data, length, "").copy_memory();
    vips_area_unref(VIPS_AREA(blob));
    return back;
}

// The area must be non-empty and lie inside the image. QRect::bottom() and right() name the last
// row and column, hence the <=: QRect(16, 16, 224, 224) covers 16 to 239 both ways.
double mean_of(const QImage& image, QRect area) {
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) sum += qGray(image.pixel(x, y));
    return sum / (double(area.width()) * area.height());
}

class ForensicViewsTest : public ::testing::Test {
protected:
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Calls the computation directly, with no window or job around it. The QSize is the box that
    // the smaller `fit` picture must stay within; `full` keeps the file's size.
    static ForensicImage view_of(const QString& path, ForensicView view, int quality = 75) {
        return quellix::compute_forensic_view(path, view, quality, QSize(400, 300));
    }
    QTemporaryDir dir;
};

// The idea of the view: pixels already saved at the re-save's quality barely change, fresh
// ones change a lot. The left half was saved at 90 before the whole went lossless.
TEST_F(ForensicViewsTest, ErrorLevelIsDarkWhereTheFileWasSavedAtThatQualityBefore) {
    const VImage fresh = texture(512, 256);
    const VImage saved = jpeg_round_trip(fresh, quellix::error_level_quality);
    // Both halves come from the same noise and differ only in having been saved before. The cut at
    // 256 is a multiple of 16, so the JPEG block grid of the saved half still lines up when the
    // view saves it again. PNG adds no loss of its own.
    const VImage spliced = saved.crop(0, 0, 256, 256).join(fresh.crop(256, 0, 256, 256), VIPS_DIRECTION_HORIZONTAL);
    spliced.pngsave(file("spliced.png").toUtf8().constData());

    const ForensicImage made = view_of(file("spliced.png"), ForensicView::error_level);
    ASSERT_TRUE(made.ok()) << made.error.toStdString();
    ASSERT_EQ(made.full.size(), QSize(512, 256));
    // The two areas end 16 pixels short of the seam and the borders, columns 16 to 239 and 272 to
    // 495, so blocks that mix old and fresh pixels do not count.
    const double before = mean_of(made.full, QRect(16, 16, 224, 224));
    const double fresh_area = mean_of(made.full, QRect(272, 16, 224, 224));
    // A factor of two is asked for rather than a plain "less than", so that chance differences in
    // the noise cannot pass the test.
    EXPECT_LT(before * 2, fresh_area) << before << " vs " << fresh_area;
    EXPECT_LE(made.fit.width(), 400);
    EXPECT_LE(made.fit.height(), 300);
}

// The view is made in stripes on several threads; it must equal one re-save of the whole.
TEST_F(ForensicViewsTest, ErrorLevelInStripesEqualsOneReSaveOfTheWhole) {
    // Very tall and narrow: many rows for the stripes to divide, with few pixels to compute.
    const VImage tall = texture(48, 3000);
    tall.pngsave(file("tall.png").toUtf8().constData());
    // The reference is the absolute difference times 20, clipped by the cast: a change of 12 gives
    // 240, and a change of 13 would give 260 and becomes 255. The factor has to match the view's
    // own, or nearly every row differs.
    const VImage whole = ((tall.cast(VIPS_FORMAT_FLOAT) -
                           jpeg_round_trip(tall, quellix::error_level_quality).cast(VIPS_FORMAT_FLOAT))
                              .abs() * 20.0)
                             .cast(VIPS_FORMAT_UCHAR);
    std::size_t length = 0;
    // write_to_memory hands over a buffer that the caller releases with g_free. Its rows are
    // packed with no padding, which the length check confirms: 48 x 3000 x 3 = 432000 bytes.
    auto* bytes = static_cast<unsigned char*>(whole.write_to_memory(&length));
    ASSERT_EQ(length, std::size_t(48) * 3000 * 3);
    const ForensicImage made = view_of(file("tall.png"), ForensicView::error_level);
    ASSERT_TRUE(made.ok()) << made.error.toStdString();
    ASSERT_EQ(made.full.size(), QSize(48, 3000));
    // Converted to three bytes per pixel so that rows can be compared with the reference directly.
    // The comparison goes through constScanLine because QImage may pad its rows.
    const QImage got = made.full.convertToFormat(QImage::Format_RGB888);
    // Rows are counted instead of checked one by one, so a mistake at the stripe borders gives one
    // readable number rather than up to 3000 messages.
    int differing_rows = 0;
    for (int y = 0; y < 3000; ++y)
        differing_rows += std::memcmp(got.constScanLine(y), bytes + std::size_t(y) * 48 * 3, 48 * 3) != 0;
    g_free(bytes);
    EXPECT_EQ(differing_rows, 0);
}

// A noise view of a flat picture is the legend's "smooth" end everywhere; grain is brighter.
TEST_F(ForensicViewsTest, NoiseViewUsesTheLegendsRamp) {
    VImage::black(300, 200, VImage::option()->set("bands", 3)).new_from_image({90, 120, 160})
        .cast(VIPS_FORMAT_UCHAR).pngsave(file("flat.png").toUtf8().constData());
    texture(300, 200).pngsave(file("grain.png").toUtf8().constData());

    const ForensicImage flat = view_of(file("flat.png"), ForensicView::noise);
    ASSERT_TRUE(flat.ok()) << flat.error.toStdString();
    // QImage::pixel puts the alpha in the top byte, so the loop masks it off. noise_colour(0) is
    // compared as it is and so must come with that byte at zero.
    const QRgb smooth = QRgb(quellix::noise_colour(0));
    // Two opposite corners and the middle: a filter that treats the picture's border differently
    // would show up in the corners.
    for (QPoint p : {QPoint(0, 0), QPoint(150, 100), QPoint(299, 199)})
        EXPECT_EQ(flat.full.pixel(p) & 0xffffff, smooth);

    const ForensicImage grain = view_of(file("grain.png"), ForensicView::noise);
    ASSERT_TRUE(grain.ok());
    // The border is left out on both sides, and the grain must be brighter by 60 grey levels, far
    // more than rounding could produce.
    EXPECT_GT(mean_of(grain.full, QRect(20, 20, 260, 160)), mean_of(flat.full, QRect(20, 20, 260, 160)) + 60);
}

// The ghost dips at the quality the file was last saved at (it falls towards 100 anyway,
// so the dip is against the qualities on either side).
TEST_F(ForensicViewsTest, JpegGhostIsDarkestAtTheQualityTheFileWasSavedAt) {
    // This file was saved once, at 60, and the test then asks for the ghost at 50, 60 and 70. Only
    // the two neighbours are compared, because a higher quality loses less and so darkens the
    // picture by itself.
    texture(320, 240).jpegsave(file("q60.jpg").toUtf8().constData(), VImage::option()->set("Q", 60));
    double at[3] = {};
    const int qualities[3] = {50, 60, 70};
    for (int i = 0; i < 3; ++i) {
        const ForensicImage ghost = view_of(file("q60.jpg"), ForensicView::jpeg_ghost, qualities[i]);
        ASSERT_TRUE(ghost.ok()) << ghost.error.toStdString();
        at[i] = mean_of(ghost.full, QRect(16, 16, 288, 208));
    }
    EXPECT_LT(at[1], at[0]);
    EXPECT_LT(at[1], at[2]);
}

// Views are drawn as the preview shows the file: turned by its EXIF orientation.
TEST_F(ForensicViewsTest, ViewsAreTurnedAsThePreviewIs) {
    // The copy gives the image a header of its own, so setting the orientation does not touch a
    // header that other images may share.
    VImage turned = texture(320, 160).copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    turned.jpegsave(file("turned.jpg").toUtf8().constData(), VImage::option()->set("Q", 90));
    // Makes sure the tag survived the save. Without it the size checks below would fail for a
    // reason that has nothing to do with the views.
    ASSERT_EQ(VImage::new_from_file(file("turned.jpg").toUtf8().constData()).get_int(VIPS_META_ORIENTATION), 6);
    // Orientation 6 means a quarter turn clockwise for display, so 320 x 160 must come out as 160
    // x 320. source_size has to be turned as well, since positions in the view are counted in that
    // size.
    for (ForensicView view : {ForensicView::image, ForensicView::error_level, ForensicView::noise, ForensicView::jpeg_ghost}) {
        const ForensicImage made = view_of(file("turned.jpg"), view);
        ASSERT_TRUE(made.ok()) << int(view);
        EXPECT_EQ(made.full.size(), QSize(160, 320)) << int(view);
        EXPECT_EQ(made.source_size, QSize(160, 320));
    }
    // Turned the way libvips turns the preview, pixel for pixel.
    const VImage shown = VImage::new_from_file(file("turned.jpg").toUtf8().constData()).autorot();
    const ForensicImage image = view_of(file("turned.jpg"), ForensicView::image);
    // Sizes alone cannot tell a clockwise turn from an anticlockwise one or from a mirrored
    // picture, so corners and an inner point are compared. Red is enough because the picture is
    // grey.
    for (QPoint p : {QPoint(0, 0), QPoint(159, 0), QPoint(0, 319), QPoint(80, 200)}) {
        const std::vector<double> want = shown.getpoint(p.x(), p.y());
        EXPECT_EQ(qRed(image.full.pixel(p)), int(want[0])) << p.x() << "," << p.y();
    }
}

// A file the views cannot read gets a reason, never a crash or an empty success.
TEST_F(ForensicViewsTest, UnreadableFilesGetAReason) {
    texture(200, 200).jpegsave(file("whole.jpg").toUtf8().constData());
    QFile whole(file("whole.jpg"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QByteArray bytes = whole.readAll();
    whole.close();
    // Writes raw bytes under the given name, so the content can contradict the .jpg ending.
    auto write = [&](const char* name, const QByteArray& content) {
        QFile out(file(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    };
    // Half a file keeps a valid header and loses the end of its pixel data, so it fails during
    // decoding rather than on opening.
    write("cut.jpg", bytes.left(bytes.size() / 2));
    write("empty.jpg", QByteArray());
    write("text.jpg", QByteArray("not a picture at all\n"));
    // The frame header claims 20000 x 20000: refused from the header, before any decode.
    QByteArray huge = bytes;
    // FF C0 starts the baseline frame header: two marker bytes, two for the length, one for the
    // precision, then height and width with two bytes each. They sit at offsets 5 and 7, high byte
    // first, and 0x4E20 is 20000.
    const qsizetype sof = huge.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    huge[sof + 5] = char(0x4E), huge[sof + 6] = char(0x20), huge[sof + 7] = char(0x4E), huge[sof + 8] = char(0x20);
    write("huge.jpg", huge);
    // missing.jpg is never written, so the list also covers a path with no file behind it. A
    // failure must not be marked as cancelled, since the two are told apart by that flag.
    for (const char* name : {"cut.jpg", "empty.jpg", "text.jpg", "huge.jpg", "missing.jpg"}) {
        for (ForensicView view : {ForensicView::image, ForensicView::error_level, ForensicView::noise}) {
            const ForensicImage made = view_of(file(name), view);
            EXPECT_FALSE(made.ok()) << name;
            EXPECT_FALSE(made.error.isEmpty()) << name;
            EXPECT_FALSE(made.cancelled);
        }
    }
    EXPECT_TRUE(view_of(file("huge.jpg"), ForensicView::noise).error.contains(QStringLiteral("too large")));
}

TEST_F(ForensicViewsTest, ACancelledViewStopsWithoutAPicture) {
    texture(400, 400).pngsave(file("grain.png").toUtf8().constData());
    // The flag is set before the call, so the result does not depend on timing: the computation
    // must notice it and return no picture, even though the file is readable.
    std::atomic<bool> cancel{true};
    const ForensicImage made = quellix::compute_forensic_view(file("grain.png"), ForensicView::error_level, 75, QSize(100, 100), &cancel);
    EXPECT_TRUE(made.cancelled);
    EXPECT_TRUE(made.full.isNull());
}

TEST(ReportedEarlierQuality, ReadsOnlyADetectedDoubleSave) {
    struct Case {
        const char* answer;
        std::optional<int> quality;
    };
    // Only the first row is a usable answer. The others are a save not detected, a fractional
    // quality, 0 and 101 just outside the range of 1 to 100, a text where a boolean belongs, and
    // answers of another shape, which must give nullopt instead of throwing.
    const Case cases[] = {
        {R"({"compression":{"double_compressed":{"detected":true,"earlier_quality":82}}})", 82},
        {R"({"compression":{"double_compressed":{"detected":false}}})", std::nullopt},
        {R"({"compression":{"double_compressed":{"detected":null,"why":"too small"}}})", std::nullopt},
        {R"({"compression":{"double_compressed":{"detected":true,"earlier_quality":82.5}}})", std::nullopt},
        {R"({"compression":{"double_compressed":{"detected":true,"earlier_quality":0}}})", std::nullopt},
        {R"({"compression":{"double_compressed":{"detected":true,"earlier_quality":101}}})", std::nullopt},
        {R"({"compression":{"double_compressed":{"detected":"yes","earlier_quality":80}}})", std::nullopt},
        {R"({"compression":"jpeg"})", std::nullopt},
        {R"({"raw_score":0.0})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quellix::reported_earlier_quality(nlohmann::json::parse(c.answer)), c.quality) << c.answer;
}

// ---------------------------------------------------------------- zoom and pan

class ZoomViewTest : public ::testing::Test {
protected:
    // The widget's middle is (210, 160), which the tests use in their sums. The null second
    // picture means that no full-resolution version is there yet, and the last size is that of the
    // file, in whose pixels centre() is counted.
    void SetUp() override {
        view.resize(420, 320);
        view.show();
        // A 4000 x 2000 file whose small picture is 400 x 200.
        QImage small(400, 200, QImage::Format_RGB888);
        small.fill(Qt::darkGreen);
        view.set_pictures(small, QImage(), QSize(4000, 2000));
    }
    ZoomView view;
};

TEST_F(ZoomViewTest, TheWheelZoomsAboutThePointer) {
    ASSERT_TRUE(view.fitted());
    const QPointF pointer(300, 100);
    const double before = view.zoom();
    // A wheel notch is 120 units, so 240 is two notches, each a factor of 1.25; together they zoom
    // by 1.5625.
    QWheelEvent wheel(pointer, view.mapToGlobal(pointer), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &wheel);
    EXPECT_FALSE(view.fitted());
    EXPECT_NEAR(view.zoom(), before * 1.25 * 1.25, 1e-9);
    // The file pixel that was under the pointer still is.
    const double fit = before;
    // The file pixel under a point is the centre plus the point's distance from the widget's
    // middle divided by the zoom. The pointer is (90, -60) from the middle, and a fitted picture
    // is centred on (2000, 1000), half of the file's size.
    const QPointF was = QPointF(2000, 1000) + (pointer - QPointF(210, 160)) / fit;
    const QPointF now = view.centre() + (pointer - QPointF(210, 160)) / view.zoom();
    EXPECT_NEAR(was.x(), now.x(), 1e-6);
    EXPECT_NEAR(was.y(), now.y(), 1e-6);
}

TEST_F(ZoomViewTest, KeysShowOneToOneAndFitAndPanningStaysOnThePicture) {
    // The spy is connected before the key press, or the first request would be missed.
    QSignalSpy wanted(&view, &ZoomView::full_resolution_wanted);
    QTest::keyClick(&view, Qt::Key_1);
    EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
    EXPECT_EQ(wanted.count(), 1);  // 1:1 needs more than the small picture has
    // Positive amounts move the picture right and down, so the centre runs towards the top left.
    // The distances are far too large on purpose: the centre must stop at the corners of the file,
    // (0, 0) and (4000, 2000).
    view.pan_by(QPointF(100000, 100000));
    EXPECT_EQ(view.centre(), QPointF(0, 0));
    view.pan_by(QPointF(-1e7, -1e7));
    EXPECT_EQ(view.centre(), QPointF(4000, 2000));
    QTest::keyClick(&view, Qt::Key_Left);  // the arrows pan too
    EXPECT_LT(view.centre().x(), 4000);
    QTest::keyClick(&view, Qt::Key_0);
    EXPECT_TRUE(view.fitted());
    EXPECT_EQ(wanted.count(), 1);  // asked once per picture
    // Zooming out past the fit snaps back to it.
    view.zoom_to(view.zoom() * 2, QPointF(50, 50));
    // Twice the fit divided by 100 is 0.02 of the fit. The view must return to the fitted state
    // rather than show a tiny picture.
    view.zoom_to(view.zoom() / 100, QPointF(50, 50));
    EXPECT_TRUE(view.fitted());
}

TEST_F(ZoomViewTest, ZoomAndPositionStayWhenAnotherPictureOfTheSameFileComes) {
    view.zoom_to(0.5, QPointF(100, 100));
    const double zoom = view.zoom();
    const QPointF centre = view.centre();
    QImage other(400, 200, QImage::Format_RGB888);
    other.fill(Qt::red);
    view.set_pictures(other, QImage(), QSize(4000, 2000));
    EXPECT_EQ(view.zoom(), zoom);
    EXPECT_EQ(view.centre(), centre);
    // The picture passed is the same as before and only the file size differs, so the size is what
    // makes the view drop its zoom and position.
    view.set_pictures(other, QImage(), QSize(800, 400));  // another file
    EXPECT_TRUE(view.fitted());
}

// ---------------------------------------------------------------- the row of views in the window

class EvidenceWindowTest : public ::testing::Test {
protected:
    // The events are processed once so that the window is shown and laid out before a test asks
    // what is visible. `views` belongs to the window and must not be used after window.reset().
    void SetUp() override {
        window = std::make_unique<QuellixApp>();
        window->show();
        QCoreApplication::processEvents();
        views = window->evidence_views;
    }
    // The window goes first and the jobs are waited for afterwards, because they can outlive it.
    // The job count is static and shared by all tests, so a leftover job would disturb the next
    // one, and jobs may still be reading files in `dir`.
    void TearDown() override {
        window.reset();
        wait_until([] { return EvidenceViews::jobs_in_flight() == 0; });
    }
    // The format argument decides what is written, not the name, so a PNG can be stored under a
    // .jpg name.
    QString photo(const char* name, int width = 1200, int height = 800, const char* format = "jpg") {
        const QString path = dir.filePath(QString::fromLatin1(name));
        if (QString::fromLatin1(format) == QLatin1String("jpg"))
            texture(width, height).jpegsave(path.toUtf8().constData(), VImage::option()->set("Q", 88));
        else
            texture(width, height).pngsave(path.toUtf8().constData());
        return path;
    }
    // Waits until no job is left, then runs the event loop once more so that events still queued
    // reach the window before the test looks at it. It returns false when the jobs take longer
    // than the limit.
    bool settled() {
        // Generous: a sanitizer build on a busy machine makes a view in tens of seconds.
        return wait_until([] { return EvidenceViews::jobs_in_flight() == 0; }, std::chrono::seconds(120)) &&
               wait_until([] { QCoreApplication::processEvents(); return true; });
    }
    QTemporaryDir dir;
    std::unique_ptr<QuellixApp> window;
    EvidenceViews* views = nullptr;
};

// The states are checked right after load_image, without waiting, so loading must set the buttons
// before it returns. isHidden is asked instead of isVisible because it speaks of the button itself
// and not of its parents.
TEST_F(EvidenceWindowTest, ViewsWaitForAnImageAndTheGhostIsOfferedOnlyForJpeg) {
    for (ForensicView view : {ForensicView::image, ForensicView::error_level, ForensicView::noise})
        EXPECT_FALSE(views->button(view)->isEnabled());
    // A PNG under a JPEG's name is no JPEG.
    const QString disguised = photo("png-really.jpg", 300, 200, "png");
    window->load_image(disguised);
    EXPECT_TRUE(views->button(ForensicView::noise)->isEnabled());
    EXPECT_TRUE(views->button(ForensicView::jpeg_ghost)->isHidden());
    window->load_image(photo("real.jpg", 300, 200));
    EXPECT_FALSE(views->button(ForensicView::jpeg_ghost)->isHidden());
}

TEST_F(EvidenceWindowTest, AViewReplacesThePreviewAndImageBringsItBack) {
    window->load_image(photo("a.jpg"));
    views->button(ForensicView::error_level)->click();
    // No events run between the click and this check, so the notice must be set by the click
    // itself, before the job is done.
    EXPECT_TRUE(views->explanation_label()->text().startsWith(QStringLiteral("Making the error level view")));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(views->zoom_view()->isVisible());
    EXPECT_FALSE(window->image_label->isVisible());
    // This is the size of the file, not of the smaller picture made to fit the well.
    EXPECT_EQ(views->zoom_view()->source_size(), QSize(1200, 800));
    EXPECT_TRUE(views->explanation_label()->text().startsWith(QStringLiteral("Error level: bright areas")));
    EXPECT_EQ(views->zoom_view()->accessibleDescription(), quellix::view_description(ForensicView::error_level));

    views->button(ForensicView::noise)->click();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(views->explanation_label()->text().startsWith(QStringLiteral("Noise:")));
    views->button(ForensicView::image)->click();
    // There is no wait after the click on Image: at the fitted zoom the preview is already there
    // and must return at once.
    EXPECT_FALSE(views->zoom_view()->isVisible());
    EXPECT_TRUE(window->image_label->isVisible());
}

TEST_F(EvidenceWindowTest, ViewsKeepZoomAndPositionAndDrawFullResolutionAtOneToOne) {
    window->load_image(photo("a.jpg", 1600, 1000));
    views->button(ForensicView::error_level)->click();
    ASSERT_TRUE(settled());
    ZoomView* zoom = views->zoom_view();
    // At 1:1 the fitted picture has too few pixels, so this call starts another job; the wait that
    // follows is for the full-resolution version.
    zoom->zoom_to(1.0, QPointF(40, 40));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(zoom->has_full());
    const QPointF centre = zoom->centre();
    views->button(ForensicView::noise)->click();
    ASSERT_TRUE(settled());
    // Compared exactly, because changing the view must keep the stored zoom and centre and not
    // compute them anew.
    EXPECT_EQ(zoom->zoom(), 1.0);
    EXPECT_EQ(zoom->centre(), centre);
    EXPECT_TRUE(zoom->has_full());
    // The Image view at 1:1 is drawn from a full-resolution decode, not the preview.
    views->button(ForensicView::image)->click();
    ASSERT_TRUE(settled());
    // Here the Image view stays in the zoom view, unlike at the fitted zoom, where the preview
    // label takes over again.
    EXPECT_TRUE(zoom->isVisible());
    EXPECT_TRUE(zoom->has_full());
    EXPECT_EQ(zoom->centre(), centre);
}

TEST_F(EvidenceWindowTest, OneOnAViewButtonZoomsTheFittedPreview) {
    window->load_image(photo("a.jpg", 1600, 1000));
    // The key goes to the button and not to the zoom view, which is not shown while the preview is
    // fitted. The 0 key sent to the zoom view afterwards must bring the preview label back.
    QTest::keyClick(views->button(ForensicView::image), Qt::Key_1);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(views->zoom_view()->isVisible());
    EXPECT_EQ(views->zoom_view()->zoom(), 1.0);
    EXPECT_TRUE(views->zoom_view()->has_full());
    QTest::keyClick(views->zoom_view(), Qt::Key_0);
    EXPECT_TRUE(window->image_label->isVisible());
}

TEST_F(EvidenceWindowTest, AnotherImageDropsTheViewBeingMade) {
    window->load_image(photo("a.jpg", 1600, 1000));
    views->button(ForensicView::noise)->click();
    // The second image is loaded while the first one's view may still be in work. Waiting for the
    // old job to end gives a late result every chance to appear, and it must not.
    window->load_image(photo("b.png", 300, 200, "png"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(views->current(), ForensicView::image);
    EXPECT_FALSE(views->zoom_view()->isVisible());
    EXPECT_TRUE(window->image_label->isVisible());
    views->button(ForensicView::noise)->click();
    ASSERT_TRUE(settled());
    // The size proves that the new view was made from b.png, since a.jpg is 1600 x 1000.
    EXPECT_EQ(views->zoom_view()->source_size(), QSize(300, 200));
}

TEST_F(EvidenceWindowTest, ClosingTheWindowWhileAViewIsMadeIsSafe) {
    window->load_image(photo("a.jpg", 1600, 1000));
    views->button(ForensicView::error_level)->click();
    // Destroys the window with the job just started; from here on `views` points to nothing
    // usable. Processing events at the end delivers whatever the job may have queued, and that
    // must not reach the destroyed objects. The reset in TearDown then does nothing.
    window.reset();
    EXPECT_TRUE(wait_until([] { return EvidenceViews::jobs_in_flight() == 0; }));
    QCoreApplication::processEvents();
}

TEST_F(EvidenceWindowTest, TheGhostFollowsTheQualityTheAnalysisReports) {
    window->load_image(photo("a.jpg", 600, 400));
    views->button(ForensicView::jpeg_ghost)->click();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(views->explanation_label()->text().contains(QStringLiteral("quality 75 (none was reported)")));
    // Nobody clicks here: a new quality must remake the ghost on display by itself, and the text
    // must change from the fallback of 75 to the reported value.
    views->set_ghost_quality(85);
    ASSERT_TRUE(settled());
    EXPECT_EQ(views->ghost_quality(), 85);
    EXPECT_TRUE(views->explanation_label()->text().contains(QStringLiteral("quality 85 (the earlier quality reported)")));
    EXPECT_TRUE(views->zoom_view()->isVisible());
}

TEST_F(EvidenceWindowTest, AFileGoneSinceItWasLoadedSaysWhy) {
    const QString path = photo("a.jpg", 600, 400);
    window->load_image(path);
    // Removed after loading, so the preview exists and the failure happens only when the view
    // reads the file again. The explanation must give the reason while the preview label stays in
    // place.
    ASSERT_TRUE(QFile::remove(path));
    views->button(ForensicView::error_level)->click();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(views->explanation_label()->text().startsWith(QStringLiteral("The error level view could not be made")));
    EXPECT_TRUE(window->image_label->isVisible());  // the preview stays
}

}  // namespace
