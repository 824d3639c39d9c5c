// The real main window, offscreen: its layout, the image panel, Select Image and load_image.

// glib (under libvips) uses "signals" as a name, which Qt defines as a macro: libvips first.
#include <vips/vips8>

#include <cstdio>
#include <string_view>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QStyle>
#include <QGuiApplication>
#include <QScreen>
#include <QTreeView>
#include <QHeaderView>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSettings>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/appearance.h"
#include "app/elided_label.h"
#include "app/image_loader.h"
#include "app/file_dialog.h"
#include "app/quellix_app.h"
#include "common/image_types.h"
#include "app/scroll_frame.h"
#include "common/build_config.h"
#include "common/palette.h"
#include "support/message_boxes.h"
#include "support/qt_wait.h"

namespace {

using quellix::testing::wait_until;
using vips::VImage;

using Box = quellix::testing::ShownBox;
using quellix::testing::closing_boxes;

// Checks the main window offscreen against real files. The fixture makes a temporary folder the
// working directory, tests write pictures into it with libvips or Qt, drive the window through its
// buttons, load_image() or a resize, and read the widgets back. A load error opens a modal box, so
// calls that may fail run inside closing_boxes(), which dismisses the boxes and returns what they
// said. Sizes depend on the layout, so tests of the preview's fit start from shown_window(), which
// waits for it. The last part calls the loader functions directly with damaged, high-density and
// transparent pictures.
QColor text_colour(QWidget* widget) {
    // A widget that was not shown yet may not have its style applied, and its palette would then
    // still be the default one.
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole());
}

// A picture with distinct halves (left red, right blue) so orientation can be checked.
VImage halves(int width, int height) {
    // The left half rounds down and the right half takes the rest, so an odd width stays whole: 25
    // becomes 12 + 13.
    VImage left = VImage::black(width / 2, height, VImage::option()->set("bands", 3)).new_from_image({255, 0, 0});
    VImage right = VImage::black(width - width / 2, height, VImage::option()->set("bands", 3))
                       .new_from_image({0, 0, 255});
    return left.join(right, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR);
}

// A file that cannot be opened gives an empty array, the same as an empty file, so callers that
// need content check the size themselves.
QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces whatever the file held. Writing an empty array succeeds and leaves a file of zero
// length, which the icon and failure tests rely on.
bool write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// halves() made by Qt, for the formats Qt writes and libvips does not.
QImage qt_halves(int width, int height) {
    // Filled blue first, then the left half is painted red, which matches the colours and sides of
    // halves().
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    return image;
}

// `image` written in the format of `suffix`, then renamed to `path`.
void saved_as(const VImage& image, const char* suffix, const QString& path) {
    // libvips picks the format from the file's suffix, so the picture is first written under a
    // matching one and only then moved to the name the test wants.
    const QString written = path + QString::fromLatin1(suffix);
    image.write_to_file(written.toUtf8().constData());
    // QFile::rename() refuses to replace an existing file, so the target has to go first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::rename(written, path));
}

// The members are public because the fixture tables further down hold lambdas that call save() and
// path() on a WindowTest from outside the class.
class WindowTest : public ::testing::Test {
public:
    // Runs once per suite and not per test. Derived fixtures are suites of their own, so it runs
    // again for them. The dark appearance is set on the application, so each window built later
    // inherits it.
    static void SetUpTestSuite() {
        ASSERT_EQ(VIPS_INIT("window_test"), 0);
        quellix::apply_dark_appearance(*qApp);
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Remembered before the change below, so TearDown() can go back.
        previous_cwd = QDir::currentPath();
        // No icon.png here unless a test writes one.
        QDir::setCurrent(dir.path());
    }
    // Leaves the temporary folder before its object deletes it; otherwise the process would stand
    // in a folder that no longer exists.
    void TearDown() override { QDir::setCurrent(previous_cwd); }

    QString path(const QString& name) const { return dir.filePath(name); }

    // The format follows from the suffix. libvips also reads a trailing part in square brackets as
    // saver options, as in "a.jpg[Q=90]"; the file on disk then lacks that part and the returned
    // string is not its name.
    QString save(const VImage& image, const QString& name, vips::VOption* options = nullptr) {
        image.write_to_file(path(name).toUtf8().constData(), options);
        return path(name);
    }

    // The window at its initial size, laid out as on screen.
    std::unique_ptr<QuellixApp> shown_window() {
        // Tests that compare against the well's size need this one. Before the layout has run,
        // image_frame has no useful width, and a preview loaded then is fitted to a default box
        // instead. The function returns a value, so its checks are EXPECTs and a failure does not
        // stop the test by itself.
        auto window = std::make_unique<QuellixApp>();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_TRUE(wait_until([&] { return window->image_frame->width() > 1; }));
        return window;
    }

    QTemporaryDir dir;
    QString previous_cwd;
};

// Null when no label has that object name, so callers assert on it before use.
QLabel* label(QWidget& window, const char* name) {
    return window.findChild<QLabel*>(QString::fromLatin1(name));
}

// ---------------------------------------------------------------- construction

TEST_F(WindowTest, TitleSizesAndInitialState) {
    QuellixApp window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quellix - AI Deepfake Detection"));
    EXPECT_EQ(window.size(), QSize(1200, 800));
    EXPECT_EQ(window.minimumSize(), QSize(1000, 700));
    EXPECT_TRUE(window.current_image_path.isEmpty());
    EXPECT_TRUE(window.current_image.isNull());
    EXPECT_FALSE(window.analyze_btn->isEnabled());
    EXPECT_TRUE(window.select_btn->isEnabled());
    EXPECT_EQ(window.analyze_btn->text(), QString::fromUtf8("🔍 Analyze Image"));
    EXPECT_EQ(window.select_btn->text(), QString::fromUtf8("📂 Select Image"));
    EXPECT_EQ(window.help_btn->text(), QString::fromUtf8("❓ Help"));
    EXPECT_EQ(window.about_btn->text(), QString::fromUtf8("ℹ️ About"));
    EXPECT_EQ(window.image_label->text(),
              QString::fromUtf8("🖼️\n\nNo Image Selected\n\nClick 'Select Image' to begin"));
    EXPECT_EQ(window.info_label->text(), QStringLiteral("Supported formats: JPG, PNG, BMP, GIF, WebP"));
}

TEST_F(WindowTest, TextsFontsAndColours) {
    QuellixApp window;
    const QColor gray(quellix::palette::gray);
    // One label and how it should look. A row without a colour leaves the colour unchecked.
    struct Row {
        const char* name;
        QString text;
        int pixel_size;
        bool bold;
        std::optional<QColor> colour;
    };
    // The texts of image_label and info_label come from the window itself, since the test above
    // compares them with literals; for these two rows it is the font and the colour that are
    // tested.
    const std::vector<Row> rows = {
        {"title_label", QStringLiteral("Quellix"), 28, true, {}},
        {"subtitle_label", QStringLiteral("Advanced AI Deepfake Detection"), 12, false, gray},
        {"upload_title", QString::fromUtf8("📁 Upload Image"), 18, true, {}},
        {"results_title", QString::fromUtf8("📊 Analysis Results"), 18, true, {}},
        {"image_label", window.image_label->text(), 16, false, gray},
        {"info_label", window.info_label->text(), 11, false, gray},
        {"idle_message",
         QString::fromUtf8("🔍\n\nReady to Analyze\n\nUpload an image and click 'Analyze' to "
                           "detect deepfakes"),
         16, false, gray},
        {"footer_label",
         QString::fromUtf8("Powered by Morvane AI  •  ") + QString::fromUtf8(quellix::config::maker_host),
         10, false, gray},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QLabel* l = label(window, row.name);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->text(), row.text);
        EXPECT_EQ(l->font().pixelSize(), row.pixel_size);
        EXPECT_EQ(l->font().bold(), row.bold);
        if (row.colour) {
            EXPECT_EQ(text_colour(l), *row.colour);
        }
    }
    for (QPushButton* button : {window.select_btn, window.analyze_btn}) {
        EXPECT_EQ(button->font().pixelSize(), 15);
        EXPECT_TRUE(button->font().bold());
        EXPECT_EQ(button->height(), 45);
    }
    EXPECT_EQ(window.help_btn->width(), 80);
    EXPECT_EQ(window.about_btn->width(), 80);
    // The dark appearance's accent is blue.
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    EXPECT_GT(highlight.blue(), highlight.red());
    // Lightness runs from 0 to 255, so below 60 is clearly a dark background.
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 60);
}

TEST_F(WindowTest, IdleMessageIsTheOnlyContentAtStart) {
    QuellixApp window;
    QVBoxLayout* content = window.results_frame->content_layout();
    ASSERT_EQ(content->count(), 1);
    EXPECT_EQ(content->itemAt(0)->widget(), label(window, "idle_message"));
}

TEST_F(WindowTest, HeaderAndFooterKeepTheirHeightAndPanelsShareTheWidth) {
    auto window = shown_window();
    for (QSize size : {QSize(1200, 800), QSize(1000, 700), QSize(1700, 1100)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        // Resizing is not instant, so the geometry is read only once the central widget has the
        // new size. The equality also means that no menu or status bar takes a share of the
        // window.
        ASSERT_TRUE(wait_until([&] { return window->centralWidget()->size() == size; }));
        auto* header = window->findChild<QFrame*>(QStringLiteral("header_frame"));
        auto* main = window->findChild<QFrame*>(QStringLiteral("main_frame"));
        auto* footer = window->findChild<QFrame*>(QStringLiteral("footer_frame"));
        auto* image_panel = window->findChild<QFrame*>(QStringLiteral("image_panel"));
        auto* results_panel = window->findChild<QFrame*>(QStringLiteral("results_panel"));
        // The header and footer keep 80 pixels each and the middle takes the rest: a height of 800
        // leaves 640.
        EXPECT_EQ(header->geometry(), QRect(0, 0, size.width(), 80));
        EXPECT_EQ(footer->geometry(), QRect(0, size.height() - 80, size.width(), 80));
        EXPECT_EQ(main->geometry(), QRect(0, 80, size.width(), size.height() - 160));
        // Panels: 10 outside, 5 between each and the middle; equal widths.
        EXPECT_EQ(image_panel->x(), 10);
        // QRect::right() is the last pixel inside, x + width - 1. A margin of 10 in a width of
        // 1200 therefore puts it at 1189, which is 1200 - 11.
        EXPECT_EQ(results_panel->geometry().right(), size.width() - 11);
        // An odd width cannot be halved evenly, so one pixel of difference is allowed.
        EXPECT_LE(std::abs(image_panel->width() - results_panel->width()), 1);
        // right() + 1 is the first pixel after the image panel. The gap of 10 is the two inner
        // margins of 5.
        EXPECT_EQ(results_panel->x() - image_panel->geometry().right() - 1, 10);
        // The middle part's height less 10 above and 10 below, so 620 in a window 800 high.
        EXPECT_EQ(image_panel->height(), size.height() - 160 - 20);
    }
    // A size below the minimum is raised to it.
    window->resize(400, 300);
    EXPECT_EQ(window->size(), QSize(1000, 700));
}

TEST_F(WindowTest, IconFromTheWorkingDirectory) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;  // writes icon.png, or nothing
        bool shown;
    };
    const std::vector<Case> cases = {
        {"missing", [](const QString&) {}, false},
        {"not an image", [](const QString& p) { write_all(p, "hello"); }, false},
        {"empty", [](const QString& p) { write_all(p, QByteArray()); }, false},
        {"non-square PNG", [](const QString& p) { halves(120, 40).write_to_file(p.toUtf8().constData()); },
         true},
        // Not one of the formats the window decodes itself: icon and logo still come from it.
        {"PPM under the PNG name", [](const QString& p) { ASSERT_TRUE(qt_halves(120, 40).save(p, "PPM")); }, true},
        // Told apart by their first bytes, whatever the name says.
        {"JPEG under the PNG name", [](const QString& p) { saved_as(halves(120, 40), ".jpg", p); }, true},
        {"GIF under the PNG name", [](const QString& p) { saved_as(halves(120, 40), ".gif", p); }, true},
        {"BMP under the PNG name", [](const QString& p) { ASSERT_TRUE(qt_halves(120, 40).save(p, "BMP")); }, true},
        {"PNG bytes after a BMP's first two", [](const QString& p) { write_all(p, "BM\x89PNG\r\n\x1a\n"); }, false},
        {"truncated PNG",
         [](const QString& p) {
             // The whole PNG goes to a file of its own, and its first 60 bytes become icon.png.
             // They hold the signature and the header chunk, 33 bytes together, so the file passes
             // for a PNG and states its size while its pixels are missing.
             const QString whole = p + QStringLiteral(".whole.png");
             halves(120, 40).write_to_file(whole.toUtf8().constData());
             QFile f(whole);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             write_all(p, f.read(60));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The icon of the previous case must not linger, above all for the "missing" case, which
        // writes nothing.
        QFile::remove(path(QStringLiteral("icon.png")));
        c.make(path(QStringLiteral("icon.png")));
        std::unique_ptr<QuellixApp> window;
        // The icon is read while the window is built, so the constructor itself runs inside
        // closing_boxes(). A bad icon must not open a box.
        const auto boxes = closing_boxes([&] { window = std::make_unique<QuellixApp>(); });
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(!window->windowIcon().isNull(), c.shown);
        ASSERT_EQ(window->logo_label != nullptr, c.shown);
        // The titles follow the bar's padding, and the logo with its own when there is one.
        window->show();
        const auto* title = window->findChild<QLabel*>(QStringLiteral("title_label"));
        ASSERT_NE(title, nullptr);
        const auto* header = window->findChild<QWidget*>(QStringLiteral("header_frame"));
        // With a logo the title starts at 85: 20 of padding, 50 of logo and 15 between them.
        // Without one it moves left to 20, so no empty gap remains.
        EXPECT_EQ(title->mapTo(header, QPoint(0, 0)).x(), c.shown ? 20 + 50 + 15 : 20);
        if (!c.shown) continue;
        EXPECT_EQ(window->logo_label->mapTo(header, QPoint(0, 0)).x(), 20);
        // The window icon keeps the picture's own 120 x 40; it is the logo that gets stretched.
        EXPECT_EQ(window->windowIcon().availableSizes(), QList<QSize>{QSize(120, 40)});
        // Stretched to exactly 50 x 50, aspect not kept: red on the left, blue on the right.
        const QImage logo = window->logo_label->pixmap().toImage();
        EXPECT_EQ(logo.size(), QSize(50, 50));
        EXPECT_TRUE(window->logo_label->text().isEmpty());
        // Sampled at x = 5 and x = 44, well away from the seam at 25 where the resize mixes the
        // two colours. The bounds leave room for the lossy and palette formats in the table.
        EXPECT_GT(logo.pixelColor(5, 25).red(), 200);
        EXPECT_GT(logo.pixelColor(44, 25).blue(), 200);
    }
}

TEST_F(WindowTest, SelectButtonAsksAndCancelChangesNothing) {
    QuellixApp window;
    // Select Image opens the file dialog; cancelling it changes nothing.
    int asked = 0;
    // Takes the place of the real dialog, which would block the test waiting for a user. Returning
    // an empty path is how the window learns of a cancel.
    window.open_file_dialog = [&](QWidget*, const QString&, const QString&) {
        ++asked;
        return QString();
    };
    window.select_btn->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window.current_image_path.isEmpty());
    EXPECT_FALSE(window.analyze_btn->isEnabled());
    EXPECT_EQ(window.image_load_count, 0u);
}

// ---------------------------------------------------------------- Select Image

TEST_F(WindowTest, SelectImageAsksWithTitleAndFiltersThenLoads) {
    QuellixApp window;
    const QString chosen = save(halves(40, 30), QStringLiteral("chosen.png"));
    QString title;
    QString filters;
    QWidget* owner = nullptr;
    // Records what the window asks for and then answers at once with an existing file, as a user
    // picking it would.
    window.open_file_dialog = [&](QWidget* parent, const QString& t, const QString& f) {
        owner = parent;
        title = t;
        filters = f;
        return chosen;
    };
    window.select_image();
    EXPECT_EQ(owner, &window);
    EXPECT_EQ(title, QStringLiteral("Select Image"));
    // Qt separates the entries of a filter string with two semicolons.
    const QStringList list = filters.split(QStringLiteral(";;"));
    ASSERT_EQ(list.size(), 2);
    // The first six as ever, then every other type the preview reads (see below).
    EXPECT_TRUE(list[0].startsWith(QStringLiteral("Image Files (*.jpg *.jpeg *.png *.bmp *.gif *.webp *.")))
        << list[0].toStdString();
    EXPECT_TRUE(list[1].startsWith(QStringLiteral("All Files (")));
    EXPECT_EQ(window.current_image_path, chosen);
    EXPECT_TRUE(window.analyze_btn->isEnabled());
}

// Every type the dialog offers previews, and the dialog offers every one of them.
TEST_F(WindowTest, EveryTypeTheDialogListsPreviews) {
    QuellixApp window;
    QString filters;
    // Cancels at once; the test needs only the filter string that select_image() builds.
    window.open_file_dialog = [&](QWidget*, const QString&, const QString& f) {
        filters = f;
        return QString();
    };
    window.select_image();
    const QString images = filters.split(QStringLiteral(";;")).value(0);
    ASSERT_TRUE(images.startsWith(QStringLiteral("Image Files (*.jpg *.jpeg *.png *.bmp *.gif *.webp "))) << images.toStdString();
    // Takes the text after the opening bracket and drops the closing one, which leaves patterns
    // such as "*.jpg" separated by spaces.
    QStringList patterns = images.mid(images.indexOf(u'(') + 1).chopped(1).split(u' ');
    QStringList expected;
    for (std::string_view ext : quellix::preview_extensions)
        expected << QStringLiteral("*.") + QString::fromLatin1(ext.data(), qsizetype(ext.size()));
    // The order is compared too, so the dialog has to list the extensions as preview_extensions
    // does.
    EXPECT_EQ(patterns, expected);
    for (const char* named : {"*.tif", "*.tiff", "*.heic", "*.heif", "*.avif"})
        EXPECT_TRUE(patterns.contains(QString::fromLatin1(named))) << named;

    const VImage picture = halves(60, 40);
    for (const QString& pattern : patterns) {
        // Drops the "*." in front: "*.tiff" becomes "tiff".
        const QString ext = pattern.mid(2);
        SCOPED_TRACE(ext.toStdString());
        const QString file = path(QStringLiteral("picture.") + ext);
        static const QStringList by_libvips = {"jpg", "jpeg", "png", "gif", "webp", "tif", "tiff", "heic", "avif"};
        // These suffixes name a libvips saver directly, so the name picks the format.
        if (by_libvips.contains(ext)) {
            save(picture, QStringLiteral("picture.") + ext);
        } else if (ext == QLatin1String("jpe") || ext == QLatin1String("heif")) {
            // A jpe file is a JPEG and a heif file here is a HEIC under another name. They are
            // written under the suffix the saver is asked for and then renamed.
            saved_as(picture, ext == QLatin1String("jpe") ? ".jpg" : ".heic", file);
        } else {
            // Qt's own readers: written by Qt (a cursor is an icon file under its name).
            const QByteArray format = ext == QLatin1String("cur") ? QByteArray("ico") : ext.toLatin1();
            ASSERT_TRUE(qt_halves(32, 32).save(file, format.constData())) << "cannot write " << ext.toStdString();
        }
        // One window serves the whole loop. A failed load keeps the previous picture, so the path
        // check below tells whether this very file came in.
        const auto boxes = closing_boxes([&] { window.load_image(file); });
        EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? std::string() : boxes.front().text.toStdString());
        EXPECT_EQ(window.current_image_path, file);
        EXPECT_FALSE(window.current_image.isNull());
    }
}

TEST_F(WindowTest, AllFilesFilterShowsFilesWithoutADot) {
    QuellixApp window;
    QString filters;
    window.open_file_dialog = [&](QWidget*, const QString&, const QString& f) {
        filters = f;
        return QString();
    };
    window.select_image();
    const QStringList list = filters.split(QStringLiteral(";;"));
    ASSERT_EQ(list.size(), 2);

    QDir(dir.path()).mkdir(QStringLiteral("files"));
    const QString folder = path(QStringLiteral("files"));
    for (const char* name : {"README", "photo.jpg", "notes.txt"})
        ASSERT_TRUE(write_all(QDir(folder).filePath(QString::fromLatin1(name)), "x"));

    // The toolkit's own dialog, so the filter is applied by code we can observe.
    QFileDialog dialog(nullptr, QStringLiteral("Select Image"), folder);
    // A native dialog would be drawn by the desktop and have no QFileSystemModel to look into.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(list);
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    // Only the rows the dialog lists; asking the model for a path would add it.
    auto shown = [&](const char* name) {
        const QModelIndex parent = model->index(folder);
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            // The model may grey out a file that the filter rejects instead of dropping its row,
            // so a file counts as shown only when it is enabled.
            if (index.data().toString() == QLatin1String(name)) return bool(index.flags() & Qt::ItemIsEnabled);
        }
        return false;
    };
    dialog.selectNameFilter(list[0]);
    // The model fills in the background. Once photo.jpg is listed the folder has been read, so
    // README missing on the next line is the filter's doing and not a matter of timing.
    ASSERT_TRUE(wait_until([&] { return shown("photo.jpg"); }));
    EXPECT_FALSE(shown("README"));
    dialog.selectNameFilter(list[1]);
    EXPECT_TRUE(wait_until([&] { return shown("README") && shown("notes.txt"); }));
}

// ---------------------------------------------------------------- keyboard focus

// Each stop of the Tab chain looks different with the focus than without it, so a keyboard
// user always sees where they are.
TEST_F(WindowTest, EveryTabStopDrawsItsFocus) {
    auto window = shown_window();
    // A loaded image enables Analyze, and a disabled button is skipped by Tab.
    window->load_image(save(halves(64, 48), QStringLiteral("focus.png")));
    // Hand-made answers put a report on screen without a service, so the report's own controls
    // join the Tab chain.
    window->_display_results(AnalysisResult{
        EndpointResult{true, 200, Payload::parse(R"({"raw_score":0.2,"confidence":0.9,"signals":[{"says":"a marker"}]})"),
                       std::nullopt},
        EndpointResult{true, 200, Payload::parse(R"({"Make":"Canon"})"), std::nullopt}, {}});
    // The stops that come and go: Cancel during a run, Open folder after a save.
    window->cancel_btn->show();
    QWidget* saved_line = window->results_frame->findChild<QWidget*>(QStringLiteral("save_status_box"));
    ASSERT_NE(saved_line, nullptr);
    saved_line->show();
    window->activateWindow();
    // Until the window is active no widget in it holds the keyboard focus, and the first Tab would
    // go astray.
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == window.get(); }));
    QTest::qWait(50);

    // Once round the chain, by Tab, from the first stop back to it.
    std::vector<QPointer<QWidget>> stops;
    QWidget* first = nullptr;
    for (int presses = 0; presses < 60; ++presses) {
        // Nothing may have the focus before the first press, so that key goes to the window.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Tab);
        QTest::qWait(10);
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr) << "the focus left the window after " << presses << " presses";
        // Back at the first stop, the chain is complete. The limit of 60 presses ends the loop if
        // the chain does not return there.
        if (now == first) break;
        if (!first) first = now;
        stops.emplace_back(now);
    }
    QStringList names;
    for (const auto& stop : stops) names << stop->objectName();
    // These must be on the chain. Further stops are allowed, but they have to pass the same
    // picture comparison below.
    for (const char* expected : {"select_btn", "analyze_btn", "cancel_btn", "help_btn", "about_btn", "results_frame",
                                 "save_report_btn", "open_folder_btn"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(expected))) << expected << " is not a Tab stop: "
                                                                     << names.join(u' ').toStdString();
    // Each stop as it is with the focus, then with the focus taken away and nothing else
    // changed (a scroll area that followed the focus stays where it is).
    for (std::size_t i = 0; i < stops.size(); ++i) {
        ASSERT_TRUE(stops[i]);
        const QString name = stops[i]->objectName().isEmpty() ? QString::fromLatin1(stops[i]->metaObject()->className())
                                                              : stops[i]->objectName();
        SCOPED_TRACE(name.toStdString());
        // Focus given with the Tab reason, since a style may draw its ring for the keyboard and
        // not for the mouse.
        stops[i]->setFocus(Qt::TabFocusReason);
        QTest::qWait(10);
        ASSERT_TRUE(stops[i]->hasFocus());
        // Two pictures of the same widget, taken with and without the focus. If they are equal, a
        // keyboard user could not tell the stop apart.
        const QImage with = stops[i]->grab().toImage();
        stops[i]->clearFocus();
        QTest::qWait(10);
        const QImage without = stops[i]->grab().toImage();
        EXPECT_NE(with, without) << "looks the same with and without the focus";
    }
}

// ---------------------------------------------------------------- the file dialog's size

// Run on a desktop-sized screen at 100% and at 200% (see CMakeLists.txt).
TEST_F(WindowTest, FileDialogOpensWideEnoughForItsColumns) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    if (screen.width() < 1000) GTEST_SKIP() << "needs a desktop-sized screen; file_dialog_at_* give it one";
    QDir(dir.path()).mkdir(QStringLiteral("pictures"));
    QDir(dir.path()).mkdir(QStringLiteral("pictures/an older folder"));
    const QString folder = path(QStringLiteral("pictures"));
    // Sizes from hundreds of bytes to ten megabytes, so the size column has to hold different
    // units and lengths: 192700 bytes is about 188 KiB and 1572864 is 1.5 MiB.
    const struct {
        const char* name;
        qsizetype bytes;
    } files[] = {{"holiday photo from the lake.jpg", 192'700}, {"scan of the letter.tiff", 1'572'864},
                 {"portrait.heic", 2'300}, {"screenshot.png", 10'485'760}, {"favicon.ico", 900}};
    for (const auto& f : files)
        ASSERT_TRUE(write_all(QDir(folder).filePath(QString::fromLatin1(f.name)), QByteArray(f.bytes, 'x')));

    QuellixApp window;
    QString filters;
    window.open_file_dialog = [&](QWidget*, const QString&, const QString& f) {
        filters = f;
        return QString();
    };
    window.select_image();

    QFileDialog dialog(&window, QStringLiteral("Select Image"), folder, filters);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Fitted before it is shown, so the first layout already uses the new size.
    quellix::fit_file_dialog(dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    // Five files and the one folder. The model lists them in the background.
    ASSERT_TRUE(wait_until([&] { return model->rowCount(view->rootIndex()) == 6; }));
    QTest::qWait(100);  // sizes and types are filled in after the names

    // Either the frame lies wholly on the screen, or the dialog is at least no larger than it:
    // expandedTo() takes the larger of each side, and the result stays the screen's size only if
    // neither side sticks out.
    EXPECT_TRUE(screen.contains(dialog.frameGeometry()) || screen.size().expandedTo(dialog.size()) == screen.size())
        << dialog.width() << " x " << dialog.height() << " on " << screen.width() << " x " << screen.height();
    QHeaderView* header = view->header();
    // Every column in view without scrolling sideways...
    EXPECT_LE(header->length(), view->viewport()->width());
    // ...and each cell's text whole in its column: no "188...KiB", no "PN...ge".
    const QFontMetrics metrics(view->font());
    // The room an item view leaves beside its text, which is the style's focus margin plus one
    // pixel, on both sides.
    const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
        for (int column = 0; column < 4; ++column) {
            const QModelIndex cell = model->index(row, column, view->rootIndex());
            const QString text = cell.data().toString();
            // The first column also draws the file's icon before the name, with a small gap.
            const int icon = column == 0 ? view->iconSize().width() + 4 : 0;
            EXPECT_LE(metrics.horizontalAdvance(text) + margin + icon, header->sectionSize(column))
                << "column " << column << ": " << text.toStdString();
        }
    }
    // Saved outside the temporary folder, which is deleted with the fixture. The scale in the name
    // keeps the runs at 100% and 200% from overwriting each other.
    dialog.grab().save(QDir(previous_cwd).filePath(QStringLiteral("file_dialog_at_%1x.png").arg(dialog.devicePixelRatioF())));
}

// ---------------------------------------------------------------- load_image: successes

struct Fixture {
    const char* name;
    // Creates the file inside the running test's folder and returns its path, which is why it is
    // handed the fixture.
    std::function<QString(WindowTest&)> make;
    QSize preview;  // in the not-yet-laid-out window: within 480 x 380
};

TEST_F(WindowTest, LoadsEveryFormatAtItsPreviewSize) {
    // The expected sizes come from fitting into 480 x 380 without enlarging. 1000 x 1000 is bound
    // by the height and gives 380 x 380; 960 x 100 is bound by the width and halves to 480 x 50;
    // 64 x 48 fits as it is.
    const std::vector<Fixture> fixtures = {
        {"small JPEG keeps its size",
         [](WindowTest& t) { return t.save(halves(64, 48), QStringLiteral("small.jpg")); }, {64, 48}},
        {"JPEG whose name ends in brackets, without an extension",
         [](WindowTest& t) {
             // Saved under a plain name and copied, because libvips would take "[2]" in the
             // target's name for saver options.
             t.save(halves(64, 48), QStringLiteral("seed.jpg"));
             QFile::copy(t.path(QStringLiteral("seed.jpg")), t.path(QStringLiteral("scan [2]")));
             return t.path(QStringLiteral("scan [2]"));
         },
         {64, 48}},
        {"large JPEG shrinks to the height",
         [](WindowTest& t) { return t.save(halves(1000, 1000), QStringLiteral("large.jpeg")); }, {380, 380}},
        {"wide PNG shrinks to the width",
         [](WindowTest& t) { return t.save(halves(960, 100), QStringLiteral("wide.png")); }, {480, 50}},
        {"BMP through the toolkit's reader",
         [](WindowTest& t) {
             QImage image(1200, 600, QImage::Format_RGB32);
             image.fill(Qt::darkCyan);
             image.save(t.path(QStringLiteral("picture.bmp")), "BMP");
             return t.path(QStringLiteral("picture.bmp"));
         },
         {480, 240}},
        {"WebP", [](WindowTest& t) { return t.save(halves(500, 250), QStringLiteral("photo.webp")); },
         {480, 240}},
        {"GIF, first frame",
         [](WindowTest& t) {
             // An animation is a tall strip to libvips: two frames of 40 x 30 make one image of 40
             // x 60, and "page-height" tells the saver where to cut. The copy gives an image whose
             // metadata can be changed.
             VImage frames = halves(40, 30).join(halves(40, 30).invert(), VIPS_DIRECTION_VERTICAL).copy();
             frames.set("page-height", 30);
             return t.save(frames, QStringLiteral("anim.gif"));
         },
         {40, 30}},
        {"EXIF orientation 6 turns it upright",
         [](WindowTest& t) {
             VImage image = halves(60, 40).copy();
             // Orientation 6 means the stored picture needs a quarter turn to stand upright, so 60
             // x 40 is expected as 40 x 60.
             image.set(VIPS_META_ORIENTATION, 6);
             return t.save(image, QStringLiteral("rotated.jpg"));
         },
         {40, 60}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        // A new window per fixture, not laid out, so the box is the default one and the load count
        // has to end at exactly 1.
        QuellixApp window;
        const QString file = f.make(*this);
        const auto boxes = closing_boxes([&] { window.load_image(file); });
        ASSERT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        EXPECT_EQ(window.current_image_path, file);
        EXPECT_EQ(window.current_image.deviceIndependentSize().toSize(), f.preview);
        // Equal cache keys mean that the label shows the very pixmap the window holds, and not
        // merely one of the same size.
        EXPECT_EQ(window.image_label->pixmap().cacheKey(), window.current_image.cacheKey());
        EXPECT_TRUE(window.image_label->text().isEmpty());
        EXPECT_TRUE(window.analyze_btn->isEnabled());
        EXPECT_EQ(window.analyze_btn->text(), QString::fromUtf8("🔍 Analyze Image"));
        EXPECT_EQ(window.image_load_count, 1u);
    }
}

TEST_F(WindowTest, PreviewContentIsTheRightWayUpAndTheFirstFrame) {
    VImage rotated = halves(60, 40).copy();
    rotated.set(VIPS_META_ORIENTATION, 6);
    QuellixApp window;
    window.load_image(save(rotated, QStringLiteral("rotated.jpg")));
    // Turned 90 degrees clockwise: the left (red) half is now on top.
    QImage shown = window.current_image.toImage();
    // The upright picture is 40 wide and 60 high, so y = 5 lies near the top and y = 54 near the
    // bottom, both far from the seam at 30.
    EXPECT_GT(shown.pixelColor(20, 5).red(), 200);
    EXPECT_GT(shown.pixelColor(20, 54).blue(), 200);

    VImage frames = halves(40, 30).join(VImage::black(40, 30, VImage::option()->set("bands", 3))
                                            .new_from_image({0, 255, 0})
                                            .cast(VIPS_FORMAT_UCHAR),
                                        VIPS_DIRECTION_VERTICAL)
                        .copy();
    frames.set("page-height", 30);
    window.load_image(save(frames, QStringLiteral("two_frames.gif")));
    shown = window.current_image.toImage();
    // The second frame is plain green. Red with little green at this point can come only from the
    // first; limits are used instead of exact colours because a GIF reduces the picture to a
    // palette.
    EXPECT_GT(shown.pixelColor(5, 15).red(), 200);
    EXPECT_LT(shown.pixelColor(5, 15).green(), 60);
}

TEST_F(WindowTest, PreviewFitsTheLaidOutWellLessTwenty) {
    auto window = shown_window();
    // The picture keeps clear of the well's edge by 20 pixels in each direction.
    const QSize box = window->image_frame->size() - QSize(20, 20);
    struct Case {
        QSize image;
        bool width_bound;
    };
    for (Case c : {Case{{3000, 1000}, true}, Case{{1000, 3000}, false}, Case{{200, 100}, true}}) {
        SCOPED_TRACE(c.image.width());
        // The same name is overwritten for each size, so a load has to read the file anew and may
        // not go by its path.
        window->load_image(save(halves(c.image.width(), c.image.height()), QStringLiteral("fit.png")));
        const QSize shown = window->current_image.deviceIndependentSize().toSize();
        EXPECT_LE(shown.width(), box.width());
        EXPECT_LE(shown.height(), box.height());
        if (c.image.width() <= box.width() && c.image.height() <= box.height()) {
            EXPECT_EQ(shown, c.image);  // never enlarged
        } else if (c.width_bound) {
            EXPECT_EQ(shown.width(), box.width());
        } else {
            EXPECT_EQ(shown.height(), box.height());
        }
        // Aspect kept to the pixel.
        EXPECT_NEAR(double(shown.width()) / shown.height(), double(c.image.width()) / c.image.height(),
                    2.0 / std::min(shown.width(), shown.height()));
    }
}

// ---------------------------------------------------------------- the preview follows the window

struct ResizeCase {
    const char* name;
    QSize image;
    QSize window;
    quint64 decodes;  // after the drag: only a well grown past the kept decode needs one
};

// Found by GoogleTest when it prints a parameter; without it a failing case would be shown as raw
// bytes.
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

// WindowTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class PreviewFollows : public WindowTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(PreviewFollows, TheWellAfterAResize) {
    const ResizeCase& c = GetParam();
    auto window = shown_window();
    window->load_image(save(halves(c.image.width(), c.image.height()), QStringLiteral("follow.png")));
    // Taken after the load, so the counts below cover the resize alone.
    const quint64 decodes = window->preview_decodes;
    // Settling takes longer than any step of the drag, even under the sanitizers.
    window->preview_refit_timer->setInterval(1000);

    // A drag of the window's edge: many sizes in a row, each laid out at once.
    const QSize from = window->size();
    // Goes from the start to the target in twelve even steps, and step 12 lands exactly on the
    // target. From 1200 x 800 to 1000 x 700, step 6 is 1100 x 750.
    for (int step = 1; step <= 12; ++step) {
        window->resize(from + (c.window - from) * step / 12);
        // Lets the resize and layout events run, but not the refit timer, whose second has not
        // passed.
        QCoreApplication::processEvents();
        // Between the events the preview already fits the well it is in.
        const QSize box = window->image_frame->size() - QSize(20, 20);
        const QSize shown = window->current_image.deviceIndependentSize().toSize();
        EXPECT_LE(shown.width(), box.width());
        EXPECT_LE(shown.height(), box.height());
    }
    // In between, the preview may only be rescaled from the decode the window keeps. Reading the
    // file at each step would make the drag stutter.
    EXPECT_LE(window->preview_decodes, decodes) << "decoded during the drag";
    ASSERT_EQ(window->size(), c.window);

    // Once the size has settled: the exact fit, from at most one new decode.
    const QSize box = window->image_frame->size() - QSize(20, 20);
    const QSize expected = quellix::preview_size(c.image, box);
    // The timer going idle marks the end of the refit, so the sizes and counts are final from here
    // on.
    ASSERT_TRUE(wait_until([&] { return !window->preview_refit_timer->isActive(); }));
    EXPECT_EQ(window->preview_decodes, decodes + c.decodes);
    EXPECT_EQ(window->current_image.deviceIndependentSize().toSize(), expected);
    EXPECT_EQ(window->image_label->pixmap().cacheKey(), window->current_image.cacheKey());
    if (c.image.width() <= box.width() && c.image.height() <= box.height()) {
        EXPECT_EQ(expected, c.image);  // never enlarged
        EXPECT_EQ(window->preview_decodes, decodes);
    } else {
        // An exact fit touches the box on at least one side; a preview smaller on both would waste
        // room.
        EXPECT_TRUE(expected.width() == box.width() || expected.height() == box.height());
    }
    // Sharp: one image pixel per screen pixel, and the colours of the file, not a blur.
    const QImage shown = window->current_image.toImage();
    EXPECT_EQ(shown.size(), expected * window->image_frame->devicePixelRatioF());
    // Sampled near the outer edges, where a PNG of flat halves must give its exact colours even
    // after shrinking.
    EXPECT_EQ(shown.pixelColor(2, shown.height() / 2), QColor(255, 0, 0));
    EXPECT_EQ(shown.pixelColor(shown.width() - 3, shown.height() / 2), QColor(0, 0, 255));
}

// The last number is the decodes expected. Shrinking reuses the larger picture already held,
// growing a big image past it needs one new read, and a small image is held at its full size from
// the start. The empty prefix keeps the test names short.
INSTANTIATE_TEST_SUITE_P(, PreviewFollows,
                         ::testing::Values(ResizeCase{"ShrinkToTheMinimum", {3000, 2000}, {1000, 700}, 0},
                                           ResizeCase{"EnlargeAWideImage", {3000, 1000}, {1800, 1100}, 1},
                                           ResizeCase{"EnlargeATallImage", {1000, 3000}, {1600, 1200}, 1},
                                           ResizeCase{"SmallImageKeepsItsSize", {200, 100}, {1000, 700}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, WellThatShrinksAndComesBackCostsNoDecode) {
    // As when Cancel shows under Analyze for a run and goes again.
    auto window = shown_window();
    window->load_image(save(halves(3000, 2000), QStringLiteral("run.png")));
    // Kept as a plain image, so the return to the first size can be compared pixel by pixel.
    const QImage loaded = window->current_image.toImage();
    const quint64 decodes = window->preview_decodes;
    // The button takes height from the column that holds the well, so the preview has to shrink
    // with it.
    window->cancel_btn->show();
    ASSERT_TRUE(wait_until([&] { return window->current_image.toImage().size() != loaded.size(); }));
    const QSize box = window->image_frame->size() - QSize(20, 20);
    EXPECT_EQ(window->current_image.deviceIndependentSize().toSize(),
              quellix::preview_size(QSize(3000, 2000), box));
    // The smaller picture comes from the decode at hand, so no delayed refit may be waiting.
    EXPECT_FALSE(window->preview_refit_timer->isActive());
    window->cancel_btn->hide();
    ASSERT_TRUE(wait_until([&] { return window->current_image.toImage().size() == loaded.size(); }));
    EXPECT_FALSE(window->preview_refit_timer->isActive());
    // The picture is identical to the first one, which a copy enlarged from the shrunken preview
    // would not be.
    EXPECT_EQ(window->current_image.toImage(), loaded);
    EXPECT_EQ(window->preview_decodes, decodes);
}

TEST_F(WindowTest, PreviewOfAVanishedFileIsKeptOnResize) {
    auto window = shown_window();
    const QString file = save(halves(3000, 2000), QStringLiteral("gone.png"));
    window->load_image(file);
    // From here on the window has only its kept decode to draw from.
    ASSERT_TRUE(QFile::remove(file));
    // An attempt to read the missing file must not raise a box in the middle of a resize, so the
    // whole resize is watched for one.
    const auto boxes = closing_boxes([&] {
        window->resize(1000, 700);
        ASSERT_TRUE(wait_until([&] { return window->size() == QSize(1000, 700) &&
                                            !window->preview_refit_timer->isActive(); }));
    });
    EXPECT_TRUE(boxes.empty());
    const QSize box = window->image_frame->size() - QSize(20, 20);
    EXPECT_EQ(window->current_image.deviceIndependentSize().toSize(),
              quellix::preview_size(QSize(3000, 2000), box));
    EXPECT_EQ(window->current_image_path, file);
}

TEST_F(WindowTest, CaptionRoundsKilobytesToOneDecimalHalfToEven) {
    // A JPEG padded after its end marker to an exact length.
    const QByteArray jpeg = [&] {
        save(halves(16, 16), QStringLiteral("seed.jpg"));
        return read_all(path(QStringLiteral("seed.jpg")));
    }();
    // The seed has to be shorter than the smallest case, 1280 bytes, because padding can only add.
    // A JPEG decoder stops at the end marker, so the zeros behind it do no harm.
    ASSERT_GT(jpeg.size(), 0);
    ASSERT_LT(jpeg.size(), 1000);
    struct Case {
        qint64 bytes;
        const char* kilobytes;
    };
    // Kilobytes are bytes / 1024. 1280 is exactly 1.25 and goes to the even digit, 1.2; 1000000 is
    // 976.5625 and gives 976.6; 1331 is about 1.2998 and gives 1.3. 2048 shows that a whole number
    // keeps its ".0".
    for (Case c : {Case{1536, "1.5"}, Case{1280, "1.2"}, Case{1000000, "976.6"}, Case{2048, "2.0"},
                   Case{1331, "1.3"}}) {
        SCOPED_TRACE(c.bytes);
        const QString file = path(QStringLiteral("sized %1.jpg").arg(c.bytes));
        ASSERT_TRUE(write_all(file, jpeg + QByteArray(c.bytes - jpeg.size(), '\0')));
        QuellixApp window;
        const auto boxes = closing_boxes([&] { window.load_image(file); });
        ASSERT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        EXPECT_EQ(window.info_label->text(), QString::fromUtf8("📁 sized %1.jpg (%2 KB)")
                                                 .arg(c.bytes)
                                                 .arg(QLatin1String(c.kilobytes)));
        EXPECT_EQ(window.info_label->font().pixelSize(), 11);
        EXPECT_EQ(text_colour(window.info_label), QColor(quellix::palette::gray));
    }
}

TEST_F(WindowTest, CaptionShowsAFileNameThatLooksLikeMarkupAsItIs) {
    // Laid out as plain text, the caption is exactly as wide as the literal name makes it;
    // read as markup, the tags vanish or the entity turns into one character.
    for (const char* name : {"<b>bold.png", "<font color=red>x.png", "a&lt;b.png"}) {
        SCOPED_TRACE(name);
        QuellixApp window;
        window.load_image(save(halves(8, 8), QString::fromUtf8(name)));
        const QString caption = window.info_label->text();
        ASSERT_TRUE(caption.contains(QString::fromUtf8(name)));
        QLabel literal;
        literal.setTextFormat(Qt::PlainText);
        literal.setFont(window.info_label->font());
        literal.setText(caption);
        EXPECT_EQ(window.info_label->sizeHint().width(), literal.sizeHint().width());
    }
}

TEST_F(WindowTest, LongFileNameIsElidedInTheMiddleAndWholeInItsTooltipAndName) {
    auto window = shown_window();
    // 186 characters in all: far too wide for the well, yet within the 255 bytes that common file
    // systems allow for a name.
    const QString name = QStringLiteral("a_very_long_name_") + QString(150, QLatin1Char('x')) +
                         QStringLiteral("_that_ends_here.jpg");
    window->load_image(save(halves(40, 30), name));
    // text() keeps the whole caption; shown_text() is the shortened form that gets painted.
    const QString caption = window->info_label->text();
    ASSERT_TRUE(caption.startsWith(QString::fromUtf8("📁 ") + name + QStringLiteral(" (")));
    auto* label = qobject_cast<ElidedLabel*>(window->info_label);
    ASSERT_TRUE(label);

    const QString shown = label->shown_text();
    const QString ellipsis(QChar(0x2026));
    // Exactly one cut, so the text can be split into a head and a tail that are checked separately
    // against the full caption.
    ASSERT_EQ(shown.count(ellipsis), 1) << shown.toStdString();
    const QString head = shown.left(shown.indexOf(ellipsis));
    const QString tail = shown.mid(shown.indexOf(ellipsis) + 1);
    // Both ends of the caption stay: the start of the name, and its end with the size.
    EXPECT_TRUE(head.startsWith(QString::fromUtf8("📁 a_very"))) << head.toStdString();
    EXPECT_TRUE(caption.startsWith(head));
    // section() with -1 takes what follows the last bracket, the size and its unit, so the file's
    // size must survive the shortening.
    EXPECT_TRUE(tail.endsWith(QStringLiteral("_that_ends_here.jpg (") + caption.section(QLatin1Char('('), -1)))
        << tail.toStdString();
    EXPECT_TRUE(caption.endsWith(tail));
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    // As wide as the well, and the panels keep their equal halves.
    EXPECT_LE(label->width(), window->image_frame->width());
    const auto* image_panel = window->findChild<QWidget*>(QStringLiteral("image_panel"));
    const auto* results_panel = window->findChild<QWidget*>(QStringLiteral("results_panel"));
    ASSERT_TRUE(image_panel && results_panel);
    EXPECT_NEAR(image_panel->width(), results_panel->width(), 5);

    EXPECT_EQ(label->toolTip(), caption);
    EXPECT_EQ(label->accessibleName(), caption);

    // A short name after a long one: the shortened text and the old tooltip must not stay behind.
    window->load_image(save(halves(40, 30), QStringLiteral("short.png")));
    EXPECT_EQ(label->shown_text(), label->text());
    EXPECT_EQ(label->toolTip(), label->text());
    EXPECT_EQ(label->accessibleName(), label->text());
}

// Settings live in the test's own folder (the test main sets XDG_CONFIG_HOME), where a
// user-dirs file can name the Pictures folder too.
class DialogFolder : public WindowTest {
protected:
    void SetUp() override {
        // The base comes first, because path() below needs its temporary folder.
        WindowTest::SetUp();
        config = qEnvironmentVariable("XDG_CONFIG_HOME");
        ASSERT_FALSE(config.isEmpty());
        // Loads in other tests store their folder in the same settings, and this test has to start
        // with none remembered.
        forget();
        pictures = path(QStringLiteral("My Pictures"));
        ASSERT_TRUE(QDir().mkpath(pictures));
        // Qt looks up the Pictures folder in this file under the configuration folder. Pointing it
        // into the test's own folder keeps the result apart from the machine's real one.
        ASSERT_TRUE(write_all(config + QStringLiteral("/user-dirs.dirs"),
                              "XDG_PICTURES_DIR=\"" + QFile::encodeName(pictures) + "\"\n"));
    }
    // The configuration folder outlives the test, so the file and the stored value are both
    // removed before the base steps out of the temporary folder.
    void TearDown() override {
        QFile::remove(config + QStringLiteral("/user-dirs.dirs"));
        forget();
        WindowTest::TearDown();
    }
    // Removes the one stored value. The temporary settings object writes the change out when it is
    // destroyed, at the end of the statement.
    static void forget() {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quellix"),
                  QStringLiteral("Quellix"))
            .remove(QStringLiteral("window/last_image_folder"));
    }
    QString config;
    QString pictures;
};

TEST_F(DialogFolder, IsTheLastImagesFolderAcrossRunsElsePicturesElseHome) {
    const QString holiday = path(QStringLiteral("holiday"));
    ASSERT_TRUE(QDir().mkpath(holiday));
    // Lies outside the holiday folder, so remembering a failed load would show as a different
    // folder.
    ASSERT_TRUE(write_all(path(QStringLiteral("notes.png")), "not an image"));
    {
        QuellixApp window;
        EXPECT_EQ(window._file_dialog_folder(), pictures);  // nothing loaded yet
        save(halves(40, 30), QStringLiteral("holiday/beach.png"));
        window.load_image(path(QStringLiteral("holiday/beach.png")));
        EXPECT_EQ(window._file_dialog_folder(), holiday);
        // A file that fails to load is not remembered.
        closing_boxes([&] { window.load_image(path(QStringLiteral("notes.png"))); });
        EXPECT_EQ(window._file_dialog_folder(), holiday);
    }
    // The next run starts there too.
    EXPECT_EQ(QuellixApp()._file_dialog_folder(), holiday);

    // The stored value still names the deleted folder, so the window has to notice that it is gone
    // and fall back, first to Pictures and then to the home folder.
    ASSERT_TRUE(QDir(holiday).removeRecursively());
    EXPECT_EQ(QuellixApp()._file_dialog_folder(), pictures);
    ASSERT_TRUE(QDir(pictures).removeRecursively());
    EXPECT_EQ(QuellixApp()._file_dialog_folder(), QDir::homePath());
}

TEST_F(DialogFolder, SelectImageOpensTheDialogThere) {
    QuellixApp window;
    // Loading this file makes its folder, the test's own, the one the dialog should open in.
    window.load_image(save(halves(40, 30), QStringLiteral("first.png")));
    // The dialog itself, as select_image opens it; closed as soon as it shows.
    QString opened_in;
    // select_image() does not return while the dialog is open, but the dialog runs an event loop
    // of its own, and the timer fires inside it.
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            // Other top-level widgets, such as the main window, are passed over, and so is a
            // dialog that is not on screen yet; the next tick finds it.
            if (!dialog || !dialog->isVisible()) continue;
            opened_in = dialog->directory().absolutePath();
            dialog->reject();
        }
    });
    closer.start();
    window.select_image();
    closer.stop();
    // Compared as QDir, so two spellings of the same folder count as equal.
    EXPECT_EQ(QDir(opened_in), QDir(dir.path()));
    EXPECT_EQ(window.current_image_path, path(QStringLiteral("first.png")));  // cancelled
}

TEST_F(WindowTest, LoadReplacesAShownReportWithTheIdleMessage) {
    QuellixApp window;
    window.load_image(save(halves(40, 30), QStringLiteral("first.png")));
    // The QPointer turns null when the label is deleted. It is checked right after the load, so
    // the old report has to be gone by the time load_image() returns.
    QPointer<QLabel> report = new QLabel(QStringLiteral("an earlier report"));
    window.results_frame->content_layout()->addWidget(report);
    window.load_image(save(halves(50, 30), QStringLiteral("second.png")));
    EXPECT_TRUE(report.isNull());
    QVBoxLayout* content = window.results_frame->content_layout();
    ASSERT_EQ(content->count(), 1);
    EXPECT_EQ(content->itemAt(0)->widget()->objectName(), QStringLiteral("idle_message"));
    EXPECT_EQ(window.image_load_count, 2u);
}

TEST_F(WindowTest, AFileFromTheCommandLineOpensAsSelectImageWouldErrorsIncluded) {
    const QString good = save(halves(40, 30), QStringLiteral("given.png"));
    QFile text(path(QStringLiteral("notes.jpg")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a picture at all");
    text.close();
    const struct {
        const char* name;
        QString file;
        bool loads;
        const char* says;  // a part of the Error box's text, when it does not load
    } cases[] = {
        {"an image", good, true, ""},
        {"text under an image name", path(QStringLiteral("notes.jpg")), false, "notes.jpg"},
        {"no such file", path(QStringLiteral("gone.jpg")), false, "gone.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuellixApp window;
        window.show();
        // Only schedules the load. The count right after it must be 0, and the picture comes in
        // once the wait below runs the event loop.
        window.open_on_start(c.file);
        // Nothing before the event loop runs: the window shows first.
        EXPECT_EQ(window.image_load_count, 0u);
        // A failed load does not raise the count, so those cases use the full half second, and the
        // box appears and is closed within it.
        const auto boxes = closing_boxes([&] { wait_until([&] { return window.image_load_count > 0; }, std::chrono::milliseconds(500)); });
        if (c.loads) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(window.current_image_path, c.file);
            EXPECT_TRUE(window.analyze_btn->isEnabled());
            EXPECT_TRUE(window.info_label->text().contains(QStringLiteral("given.png")));
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
            EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Failed to load image:\n"))) << boxes[0].text.toStdString();
            EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(c.says))) << boxes[0].text.toStdString();
            EXPECT_TRUE(window.current_image_path.isEmpty());
            EXPECT_FALSE(window.analyze_btn->isEnabled());
        }
    }
}

// ---------------------------------------------------------------- load_image: failures

TEST_F(WindowTest, FailuresShowTheErrorBoxAndKeepThePreviousImage) {
    save(halves(64, 48), QStringLiteral("good.jpg"));
    const QByteArray good_jpeg = read_all(path(QStringLiteral("good.jpg")));

    // A JPEG whose frame header claims 20000 x 20000 pixels.
    QByteArray bomb_jpeg = good_jpeg;
    // 0xFF 0xC0 starts the frame header of a baseline JPEG. Two bytes of length and one of
    // precision follow, so the height is at offset 5 and the width at offset 7.
    const int sof = bomb_jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    for (int i : {5, 7}) {
        // Both are stored high byte first: 0x4E20 is 20000. The file stays small, so it is the
        // claimed size that must stop the load.
        bomb_jpeg[sof + i] = char(0x4E);
        bomb_jpeg[sof + i + 1] = char(0x20);
    }
    // A one-bit BMP whose header claims 16000 x 16000 pixels, with only a little data.
    QByteArray bomb_bmp;
    {
        // BMP fields are little-endian, low byte first; a 32-bit field is written as two 16-bit
        // halves, low half first.
        auto put16 = [&](quint16 v) { bomb_bmp.append(char(v & 0xff)).append(char(v >> 8)); };
        auto put32 = [&](quint32 v) { put16(quint16(v & 0xffff)); put16(quint16(v >> 16)); };
        // At one bit per pixel a row of 16000 takes 2000 bytes, which is already a multiple of
        // four and needs no padding. The pixels start at 62: 14 bytes of file header, 40 of
        // picture header and two palette entries of 4.
        const quint32 row = 2000, side = 16000, offset = 14 + 40 + 8;
        bomb_bmp.append("BM");
        put32(offset + row * side);
        put32(0);
        put32(offset);
        put32(40);
        put32(side);
        put32(side);
        put16(1);
        put16(1);
        put32(0);
        put32(row * side);
        put32(2835);
        put32(2835);
        put32(2);
        put32(2);
        put32(0x00000000);
        put32(0x00ffffff);
        // 4096 bytes stand against the 32000000 the header promises. The refusal has to name the
        // size and not the missing data, so the size must be checked first.
        bomb_bmp.append(QByteArray(4096, char(0x55)));
    }

    struct Case {
        const char* name;
        QString file;
        QByteArray bytes;   // written to `file` unless null
        const char* reason; // part of the readable reason, when it is ours
    };
    const std::vector<Case> cases = {
        {"text with a .jpg name", path(QStringLiteral("notes.jpg")), "just some words\n", "not an image"},
        {"truncated JPEG", path(QStringLiteral("cut.jpg")), good_jpeg.left(good_jpeg.size() / 2), ""},
        {"empty file", path(QStringLiteral("empty.png")), QByteArray(""), "empty"},
        {"vanished file", path(QStringLiteral("gone.png")), QByteArray(), "does not exist"},
        {"SVG stays blocked", path(QStringLiteral("drawing.svg")),
         "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' "
         "height='10'/></svg>",
         "not an image"},
        {"JPEG of 400 megapixels", path(QStringLiteral("bomb.jpg")), bomb_jpeg, "too large"},
        {"BMP of 256 megapixels", path(QStringLiteral("bomb.bmp")), bomb_bmp, "too large"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null array means that no file is written, as for the vanished file. An empty array is
        // not null and does create a file.
        if (!c.bytes.isNull()) {
            ASSERT_TRUE(write_all(c.file, c.bytes));
        }
        QuellixApp window;
        const QString good = path(QStringLiteral("good.jpg"));
        window.load_image(good);
        // The key and the caption are noted before the failing load, to show afterwards that the
        // good picture was left alone and not merely reloaded.
        const qint64 key = window.current_image.cacheKey();
        const QString caption = window.info_label->text();
        QPointer<QLabel> report = new QLabel(QStringLiteral("report"));
        window.results_frame->content_layout()->addWidget(report);

        const auto boxes = closing_boxes([&] { window.load_image(c.file); });
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
        EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Failed to load image:\n")));
        // "Failed to load image:" and its line break are 22 characters; what follows is the
        // reason.
        const QString reason = boxes[0].text.mid(22);
        EXPECT_FALSE(reason.trimmed().isEmpty());
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason), Qt::CaseInsensitive)) << reason.toStdString();

        EXPECT_EQ(window.current_image_path, good);
        EXPECT_EQ(window.current_image.cacheKey(), key);
        EXPECT_EQ(window.image_label->pixmap().cacheKey(), key);
        EXPECT_EQ(window.info_label->text(), caption);
        EXPECT_TRUE(window.analyze_btn->isEnabled());
        EXPECT_FALSE(report.isNull());  // the results area is untouched
        // The good image counted once, and a failed load does not count.
        EXPECT_EQ(window.image_load_count, 1u);
    }
}

// The same failure with nothing loaded before: there is no picture to keep, so the placeholder and
// the hint about formats have to stay and Analyze remains off.
TEST_F(WindowTest, FailureBeforeAnyImageLeavesTheIdlePanel) {
    QuellixApp window;
    ASSERT_TRUE(write_all(path(QStringLiteral("fake.png")), "not a png"));
    const auto boxes = closing_boxes([&] { window.load_image(path(QStringLiteral("fake.png"))); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(window.current_image_path.isEmpty());
    EXPECT_TRUE(window.current_image.isNull());
    EXPECT_FALSE(window.analyze_btn->isEnabled());
    EXPECT_FALSE(window.image_label->text().isEmpty());
    EXPECT_EQ(window.info_label->text(), QStringLiteral("Supported formats: JPG, PNG, BMP, GIF, WebP"));
}

// ---------------------------------------------------------------- the loader on its own

// Noise, so that pixel data makes up nearly all of each file.
VImage noise(int width, int height) {
    // One grey noise image gives three different bands: itself, half of it and its inverse. Noise
    // hardly compresses, so the pixel data outweighs the headers in each format. The cast brings
    // values outside 0..255 back into range.
    VImage grey = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 40.0)->set("mean", 128.0));
    VImage rgb = grey.bandjoin({grey * 0.5, 255 - grey});
    // Marks the joined bands as sRGB, so the savers treat them as colour.
    return rgb.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A baseline TIFF with its directory before the pixels (uncompressed RGB, one strip), so
// that a cut past the directory lands in pixel data.
QByteArray tiff_directory_first(int width, int height) {
    QByteArray out;
    auto put16 = [&](quint16 v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    auto put32 = [&](quint32 v) { put16(quint16(v & 0xffff)); put16(quint16(v >> 16)); };
    const quint16 entries = 10;
    // The directory starts at 8 and takes 2 + 10 * 12 + 4 bytes, so the bit depths lie at 134 and,
    // 6 bytes later, the pixels at 140.
    const quint32 ifd = 8, bits = ifd + 2 + entries * 12 + 4, pixels = bits + 6;
    const quint32 bytes = quint32(width) * quint32(height) * 3;
    // "II" declares little-endian order, which put16 and put32 follow; 42 is the format's fixed
    // number.
    out.append("II");
    put16(42);
    put32(ifd);
    put16(entries);
    // An entry is 12 bytes. A single 16-bit value (type 3) sits in the low half of the last field,
    // so in little-endian order it can be written as a 32-bit number. Tags have to come in rising
    // order.
    auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    };
    entry(256, 4, 1, quint32(width));   // ImageWidth
    entry(257, 4, 1, quint32(height));  // ImageLength
    // Three 16-bit values need 6 bytes and do not fit the 4-byte field, so the entry holds their
    // offset instead.
    entry(258, 3, 3, bits);             // BitsPerSample: 8, 8, 8 at `bits`
    entry(259, 3, 1, 1);                // no compression
    entry(262, 3, 1, 2);                // RGB
    entry(273, 4, 1, pixels);           // StripOffsets
    entry(277, 3, 1, 3);                // SamplesPerPixel
    entry(278, 4, 1, quint32(height));  // RowsPerStrip
    entry(279, 4, 1, bytes);            // StripByteCounts
    entry(284, 3, 1, 1);                // chunky
    put32(0);                           // no next directory
    put16(8);
    put16(8);
    put16(8);
    // Pixels of a short repeating run: quick to make, and nothing like a blank strip.
    QByteArray run(251, '\0');
    // 251 is prime and does not divide 7919, so the run goes through the 251 byte values 0 to 250
    // once each, in a scattered order.
    for (int i = 0; i < run.size(); ++i) run[i] = char((i * 7919) % 251);
    // One repeat more than the division gives, then cut to length. 400 x 300 needs 360000 bytes:
    // 1434 runs give 359934, so 1435 are made and the rest is trimmed.
    return out + run.repeated(qsizetype(bytes) / run.size() + 1).left(qsizetype(bytes));
}

// How to write one format and where to find its pixels, so that a single test can damage them all
// in the same way.
struct DamagedFormat {
    const char* name;
    const char* file;
    const char* saver_options;  // libvips saver options; empty for the hand-made TIFF
    QByteArray pixels_follow;   // the marker after which pixel data starts
    bool shrinks_on_load;       // JPEG: the loader itself decodes at 1/2, 1/4 or 1/8
};

// The markers are the start of scan for JPEG, the chunk names for PNG and WebP and the image
// descriptor at position 0,0 for GIF. In the hand-made TIFF it is the three bit depths, which
// stand directly before the pixels.
const DamagedFormat damaged_formats[] = {
    {"JpegBaseline", "a.jpg", "[Q=90]", QByteArray("\xFF\xDA", 2), true},
    {"JpegProgressive", "p.jpg", "[Q=90,interlace]", QByteArray("\xFF\xDA", 2), true},
    {"Png", "a.png", "[compression=1]", QByteArray("IDAT"), false},
    {"WebP", "a.webp", "[Q=90]", QByteArray("VP8"), false},
    {"Gif", "a.gif", "[dither=0]", QByteArray("\x2C\0\0\0\0", 5), false},
    {"Tiff", "a.tif", "", QByteArray("\x08\0\x08\0\x08\0", 6), false},
};

struct DamagedSize {
    const char* name;
    QSize image;
    // The loader can pick a different shrink factor for each box, and a cut file has to be caught
    // on each of those paths.
    std::vector<QSize> boxes;  // the preview boxes it is shown in
};

const DamagedSize damaged_sizes[] = {
    // Smaller than the well: shown at its own size.
    {"Small", {400, 300}, {{480, 380}}},
    // Shrunk on load by 1 (then reduced by 2), 2, 4 and 8, and by 8 then reduced further.
    {"Large", {1600, 1200}, {{800, 600}, {320, 240}, {160, 120}, {80, 60}, {40, 30}}},
};

// The shrink factors libvips reports while `action` runs (it logs them as info).
std::set<double> shrink_factors_during(const std::function<void()>& action) {
    std::set<double> factors;
    // The handler is set for the whole process and writes into the local set above, so it must be
    // removed before this function returns. The action has to finish its loads before it ends.
    const guint handler = g_log_set_handler(
        "VIPS", G_LOG_LEVEL_INFO,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer seen) {
            double factor = 0;
            // Messages of another form do not match and are skipped. The set keeps one copy of a
            // factor, however often it is reported.
            if (std::sscanf(message, "loading with factor %lf pre-shrink", &factor) == 1)
                static_cast<std::set<double>*>(seen)->insert(factor);
        },
        &factors);
    action();
    g_log_remove_handler("VIPS", handler);
    return factors;
}

void PrintTo(const DamagedFormat& f, std::ostream* os) { *os << f.name; }
void PrintTo(const DamagedSize& s, std::ostream* os) { *os << s.name; }

using DamagedCase = std::tuple<DamagedFormat, DamagedSize>;

// Each format, cut in the middle of its pixel data, small and large.
class DamagedFile : public WindowTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedFile, IsRefusedAtEveryShrinkFactor) {
    const auto& [format, size] = GetParam();
    const QString whole = path(QStringLiteral("whole_") + QLatin1String(format.file));
    const QString cut = path(QStringLiteral("cut_") + QLatin1String(format.file));
    // A format with saver options is written by libvips, which strips them from the name, so the
    // file ends up at `whole`. The TIFF has none and is built by hand.
    if (*format.saver_options)
        save(noise(size.image.width(), size.image.height()),
             QStringLiteral("whole_") + QLatin1String(format.file) + QLatin1String(format.saver_options));
    else
        ASSERT_TRUE(write_all(whole, tiff_directory_first(size.image.width(), size.image.height())));
    const QByteArray bytes = read_all(whole);
    const qsizetype start = bytes.indexOf(format.pixels_follow);
    ASSERT_GT(start, 0) << "no pixel data marker";
    // With the headers below a tenth of the file, the cut is certain to fall among the pixels and
    // not in the headers.
    ASSERT_LT(start, bytes.size() / 10) << "the headers are not small beside the pixels";
    // Cuts halfway between the marker and the end: with the marker at 600 in a file of 100600
    // bytes, 50600 remain.
    ASSERT_TRUE(write_all(cut, bytes.left((start + bytes.size()) / 2)));

    const std::set<double> factors = shrink_factors_during([&] {
        for (const QSize box : size.boxes) {
            SCOPED_TRACE(box.width());
            const QSize expected = quellix::preview_size(size.image, box);
            // The whole file is loaded first in the same box, so the refusal of the cut one can
            // come only from the missing data.
            const quellix::ImageLoadResult good = quellix::load_preview(whole, box);
            ASSERT_TRUE(good.ok()) << good.error.toStdString();
            EXPECT_EQ(good.image.size(), expected);
            const quellix::ImageLoadResult bad = quellix::load_preview(cut, box);
            EXPECT_FALSE(bad.ok());
            EXPECT_TRUE(bad.error.contains(QStringLiteral("damaged or incomplete"))) << bad.error.toStdString();
        }
    });
    // The table reaches every factor the JPEG loader has.
    if (format.shrinks_on_load && size.boxes.size() > 1) {
        // If a factor were missing, the boxes in the table would no longer reach that path and the
        // refusals above would prove less than they seem to.
        EXPECT_EQ(factors, (std::set<double>{1, 2, 4, 8}));
    }
}

// Six formats by two sizes make twelve tests, with names such as JpegBaselineSmall.
INSTANTIATE_TEST_SUITE_P(, DamagedFile,
                         ::testing::Combine(::testing::ValuesIn(damaged_formats),
                                            ::testing::ValuesIn(damaged_sizes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST_F(WindowTest, LargeCutJpegShowsTheDamagedBoxAndKeepsThePreviousImage) {
    // Large enough that the window's own well makes libvips shrink it on load.
    auto window = shown_window();
    const QString good = save(halves(64, 48), QStringLiteral("good.jpg"));
    window->load_image(good);
    const qint64 key = window->current_image.cacheKey();
    save(noise(5000, 3400), QStringLiteral("large.jpg"));
    const QByteArray bytes = read_all(path(QStringLiteral("large.jpg")));
    // The first two thirds of the file: its header and the upper part of the picture are intact,
    // so a lenient decoder could still show something.
    ASSERT_TRUE(write_all(path(QStringLiteral("cut.jpg")), bytes.left(bytes.size() * 2 / 3)));

    const auto boxes = closing_boxes([&] { window->load_image(path(QStringLiteral("cut.jpg"))); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Failed to load image:\n\"cut.jpg\" is damaged or incomplete.")))
        << boxes[0].text.toStdString();
    EXPECT_EQ(window->current_image_path, good);
    EXPECT_EQ(window->current_image.cacheKey(), key);
}


TEST_F(WindowTest, PreviewUsesTheScreensPixelsUpToTheFilesOwn) {
    const QString large = save(halves(2000, 1000), QStringLiteral("large.png"));
    const QString small = save(halves(100, 50), QStringLiteral("small.png"));
    struct Case {
        QString file;
        qreal dpr;
        QSize pixels;
        QSize logical;
    };
    // At a ratio of 2 the 480-wide box holds 960 real pixels, which the large file can fill. The
    // small one has just 100, so it is not enlarged, and its logical size stays 100 x 50 instead
    // of halving.
    for (const Case& c : {Case{large, 1.0, {480, 240}, {480, 240}}, Case{large, 2.0, {960, 480}, {480, 240}},
                          Case{small, 2.0, {100, 50}, {100, 50}}}) {
        SCOPED_TRACE(c.dpr);
        const quellix::ImageLoadResult result = quellix::load_preview(c.file, QSize(480, 380), c.dpr);
        ASSERT_TRUE(result.ok()) << result.error.toStdString();
        EXPECT_EQ(result.image.size(), c.pixels);
        EXPECT_EQ(result.image.deviceIndependentSize().toSize(), c.logical);
    }
}

TEST_F(WindowTest, ExactResizeStretchesToTheRequestedSize) {
    const QString wide = save(halves(300, 60), QStringLiteral("wide.png"));
    const QString tiny = save(halves(20, 10), QStringLiteral("tiny.webp"));
    QImage bmp(90, 30, QImage::Format_RGB32);
    bmp.fill(Qt::yellow);
    ASSERT_TRUE(bmp.save(path(QStringLiteral("logo.bmp")), "BMP"));
    // 50 x 50 at a ratio of 2 is 100 x 100 pixels. A wide picture, one that must grow and one read
    // by Qt all end there, whatever their own shape.
    for (const QString& file : {wide, tiny, path(QStringLiteral("logo.bmp"))}) {
        const quellix::ImageLoadResult result = quellix::load_exact(file, QSize(50, 50), 2.0);
        ASSERT_TRUE(result.ok()) << result.error.toStdString();
        EXPECT_EQ(result.image.size(), QSize(100, 100));
        EXPECT_EQ(result.image.deviceIndependentSize().toSize(), QSize(50, 50));
    }
    EXPECT_FALSE(quellix::load_exact(path(QStringLiteral("missing.png")), QSize(50, 50)).ok());
}

TEST_F(WindowTest, TransparencySurvivesTheToolkitPath) {
    // An icon file goes through the toolkit's reader and libvips' resize.
    QImage image(256, 128, QImage::Format_ARGB32);
    // The transparent half is red underneath, so the alpha has to be carried through to tell it
    // from a visible colour.
    image.fill(QColor(255, 0, 0, 0));
    for (int y = 0; y < 128; ++y)
        for (int x = 128; x < 256; ++x) image.setPixelColor(x, y, QColor(0, 0, 255, 255));
    ASSERT_TRUE(image.save(path(QStringLiteral("alpha.ico")), "ICO"));
    const quellix::ImageLoadResult result =
        quellix::load_preview(path(QStringLiteral("alpha.ico")), QSize(100, 100));
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    // 256 x 128 in a box of 100 x 100 is bound by the width and gives 100 x 50.
    ASSERT_EQ(result.image.size(), QSize(100, 50));
    ASSERT_TRUE(result.image.hasAlphaChannel());
    // Points at x = 10 and x = 90 lie far from the seam at 50, so each must still be fully
    // transparent or fully opaque.
    EXPECT_EQ(result.image.pixelColor(10, 25).alpha(), 0);
    EXPECT_EQ(result.image.pixelColor(90, 25), QColor(0, 0, 255, 255));
}

}  // namespace
