// How long the interface thread is blocked while a preview is made, and how much memory
// the preview adds, for large files. Prints figures; not a test.
//
//   quellix-bench-preview [--views] [WORK_DIR]   (default: a temporary folder, removed afterwards;
//                                                 --views: only the forensic views)
//
// It writes its own noise-rich images (so they do not compress to nothing), then times the
// whole QuellixApp::load_image path in a shown window at its default size, side by side
// with `djpeg -scale 1/N` (libjpeg-turbo's reduced decode) on the same JPEG, where N is the
// shrink-on-load factor libvips reports it used for that file in that window.

// glib (under libvips) uses "signals" as a name, which Qt defines as a macro: libvips first.
#include <vips/vips8>

#include "noisy_picture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QPushButton>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include "app/appearance.h"
#include "app/evidence_views.h"
#include "app/quellix_app.h"
#include "app/zoom_view.h"

namespace {

using vips::VImage;

using quellix::bench::noisy_picture;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Resets the kernel's peak-RSS mark to the current RSS.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear);
}

// Closes any message box a failed load would open, so the benchmark never hangs.
struct BoxCloser {
    QTimer timer;
    int closed = 0;
    BoxCloser() {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                std::fprintf(stderr, "load failed: %s\n", qPrintable(box->text()));
                ++closed;
                box->done(QMessageBox::Ok);
            }
        });
        timer.start();
    }
};

double time_load(QuellixApp& window, const QString& file) {
    QElapsedTimer clock;
    clock.start();
    window.load_image(file);
    return clock.nsecsElapsed() / 1e6;
}

// The JPEG shrink-on-load factor of the last thumbnail, from libvips' own info message
// ("loading with factor 8 pre-shrink"); 0 until one is seen.
std::atomic<int> last_jpeg_shrink{0};

void note_shrink(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    int factor = 0;
    if (message != nullptr && std::sscanf(message, "loading with factor %d pre-shrink", &factor) == 1)
        last_jpeg_shrink = factor;
}

double time_djpeg(const QString& djpeg, const QString& file, int shrink) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(djpeg, {QStringLiteral("-scale"), QStringLiteral("1/%1").arg(shrink), file});
    process.waitForFinished(-1);
    const double ms = clock.nsecsElapsed() / 1e6;
    return process.exitCode() == 0 ? ms : -1;
}

// Prints the memory one load_image of `path` adds, after a small warm-up load has brought
// in the loaders, the fonts and the window.
int peak_mode(const QString& path, const QString& warmup) {
    QuellixApp window;
    window.show();
    for (int i = 0; i < 20 && window.image_frame->width() <= 1; ++i) QApplication::processEvents();
    BoxCloser closer;
    window.load_image(warmup);
    QApplication::processEvents();
    const long before = status_kib("VmRSS");
    if (!reset_peak()) {
        std::printf("cannot reset the peak RSS mark\n");
        return 1;
    }
    window.load_image(path);
    const long peak = status_kib("VmHWM");
    std::printf("%8.1f MiB%s\n", (peak - before) / 1024.0, closer.closed ? " (load failed)" : "");
    return 0;
}

// From choosing a view to its first frame in the well; for the Image view, from 1 to the
// full-resolution picture.
double time_view(QuellixApp& window, const QString& path, quellix::ForensicView view) {
    window.load_image(path);
    QApplication::processEvents();
    EvidenceViews* views = window.evidence_views;
    QElapsedTimer clock;
    clock.start();
    if (view == quellix::ForensicView::image) {
        // As a user would: 1 with the Image button focused.
        QKeyEvent one(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
        QApplication::sendEvent(views->button(quellix::ForensicView::image), &one);
    } else
        views->choose(view);
    auto done = [&] {
        return EvidenceViews::jobs_in_flight() == 0 && views->zoom_view()->isVisible() &&
               (view != quellix::ForensicView::image || views->zoom_view()->has_full());
    };
    while (!done() && clock.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 1);
    return done() ? clock.nsecsElapsed() / 1e6 : -1;
}

double time_vipsthumbnail(const QString& tool, const QString& file, QSize box, const QString& out) {
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(tool, {file, QStringLiteral("-s"), QStringLiteral("%1x%2").arg(box.width()).arg(box.height()),
                         QStringLiteral("-o"), out});
    process.waitForFinished(-1);
    const double ms = clock.nsecsElapsed() / 1e6;
    return process.exitCode() == 0 ? ms : -1;
}

// The memory one view adds to a loaded preview (fresh process), beside the file's size.
int view_peak_mode(const QString& path, int view, const QString& warmup) {
    QuellixApp window;
    window.show();
    for (int i = 0; i < 20 && window.image_frame->width() <= 1; ++i) QApplication::processEvents();
    BoxCloser closer;
    window.load_image(warmup);
    window.load_image(path);
    QApplication::processEvents();
    const long before = status_kib("VmRSS");
    if (!reset_peak()) return 1;
    time_view(window, path, quellix::ForensicView(view));
    const long peak = status_kib("VmHWM");
    const long after = status_kib("VmRSS");
    std::printf("%8.1f MiB peak, %8.1f MiB kept\n", (peak - before) / 1024.0, (after - before) / 1024.0);
    return 0;
}

QString mib(qint64 bytes) { return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MiB"); }

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quellix::apply_dark_appearance(app);
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "libvips did not start\n");
        return 1;
    }

    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--peak")) return peak_mode(args[2], args[3]);
    if (args.size() == 5 && args[1] == QLatin1String("--view-peak"))
        return view_peak_mode(args[2], args[3].toInt(), args[4]);

    // --views: only the forensic views' figures.
    const bool views_only = args.value(1) == QLatin1String("--views");
    const QStringList rest = args.mid(views_only ? 2 : 1);
    QTemporaryDir temporary;
    const QString work = !rest.isEmpty() ? rest[0] : temporary.path();
    QDir().mkpath(work);
    auto file = [&](const char* name) { return QDir(work).filePath(QString::fromLatin1(name)); };

    struct Input {
        const char* name;
        const char* file;
        int width, height;
        const char* saver_options;
    };
    const std::vector<Input> inputs = {
        {"JPEG 1 MP baseline", "b1.jpg", 1224, 816, "[Q=90,strip]"},
        {"JPEG 24 MP baseline", "b24.jpg", 6000, 4000, "[Q=90,strip]"},
        {"JPEG 24 MP progressive", "p24.jpg", 6000, 4000, "[Q=90,interlace,strip]"},
        {"JPEG 100 MP baseline", "b100.jpg", 12500, 8000, "[Q=90,strip]"},
        {"PNG 12 MP", "n12.png", 4000, 3000, "[compression=6]"},
        {"WebP 12 MP", "w12.webp", 4000, 3000, "[Q=90]"},
    };
    std::printf("writing test images into %s\n", qPrintable(work));
    if (!QFileInfo::exists(file("warmup.jpg")))
        noisy_picture(640, 480).write_to_file(file("warmup.jpg").toUtf8().constData());
    for (const Input& input : inputs) {
        const QString path = file(input.file);
        if (!QFileInfo::exists(path))
            noisy_picture(input.width, input.height)
                .write_to_file((path + QString::fromLatin1(input.saver_options)).toUtf8().constData());
        std::printf("  %-24s %5d x %-5d %s\n", input.name, input.width, input.height,
                    qPrintable(mib(QFileInfo(path).size())));
    }

    QuellixApp window;
    window.show();
    for (int i = 0; i < 20 && window.image_frame->width() <= 1; ++i) QApplication::processEvents();
    QApplication::processEvents();
    BoxCloser closer;
    const QSize well = window.image_frame->size();
    std::printf("window %dx%d, preview well %dx%d (box %dx%d)\n\n", window.width(), window.height(),
                well.width(), well.height(), well.width() - 20, well.height() - 20);

    const QString djpeg = QStandardPaths::findExecutable(QStringLiteral("djpeg"));
    if (!views_only) {
    g_log_set_handler("VIPS", G_LOG_LEVEL_INFO, note_shrink, nullptr);
    constexpr int rounds = 9;
    std::printf("%-24s %12s %12s %14s %8s\n", "input", "load_image", "(min)", "djpeg 1/N", "ratio");
    for (const Input& input : inputs) {
        const QString path = file(input.file);
        const bool jpeg = path.endsWith(QLatin1String(".jpg"));
        const int n = input.width * input.height > 50'000'000 ? 5 : rounds;
        last_jpeg_shrink = 0;
        time_load(window, path);  // warm the page cache and the loaders
        const int shrink = std::max(1, last_jpeg_shrink.load());
        if (jpeg && !djpeg.isEmpty()) time_djpeg(djpeg, path, shrink);
        std::vector<double> ours, theirs;
        for (int i = 0; i < n; ++i) {
            ours.push_back(time_load(window, path));
            if (jpeg && !djpeg.isEmpty()) theirs.push_back(time_djpeg(djpeg, path, shrink));
        }
        const double mine = median(ours);
        if (theirs.empty()) {
            std::printf("%-24s %9.1f ms %9.1f ms %14s %8s\n", input.name, mine,
                        *std::min_element(ours.begin(), ours.end()), "-", "-");
        } else {
            const double reference = median(theirs);
            std::printf("%-24s %9.1f ms %9.1f ms %7.1f ms 1/%d %7.2fx\n", input.name, mine,
                        *std::min_element(ours.begin(), ours.end()), reference, shrink, mine / reference);
        }
    }
    if (djpeg.isEmpty()) std::printf("(djpeg not found: install libjpeg-turbo-progs for the reference)\n");

    // Each file in a fresh process: memory an earlier load freed stays resident and would
    // hide the peak.
    std::printf("\npeak memory added by one preview (VmHWM after - VmRSS before, fresh process):\n");
    for (const Input& input : inputs) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--peak"), file(input.file), file("warmup.jpg")});
        child.waitForFinished(-1);
        std::printf("  %-24s %s\n", input.name, child.readAllStandardOutput().trimmed().constData());
    }
    }  // the preview's figures

    // The forensic views: first frame after choosing one, beside vipsthumbnail making a
    // preview of the same file at the well's size (a decode, not a view).
    const QString thumbnailer = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    const QSize box = window.image_frame->size() - QSize(20, 20);
    std::printf("\nforensic views, first frame after choosing one (median of 5; Image: 1:1 at full resolution):\n");
    std::printf("%-24s %11s %11s %11s %11s %14s\n", "input", "image 1:1", "error level", "noise", "ghost", "vipsthumbnail");
    const quellix::ForensicView all[] = {quellix::ForensicView::image, quellix::ForensicView::error_level,
                                         quellix::ForensicView::noise, quellix::ForensicView::jpeg_ghost};
    for (const char* name : {"b1.jpg", "b24.jpg"}) {
        const QString path = file(name);
        std::printf("%-24s", name);
        for (quellix::ForensicView view : all) {
            std::vector<double> times;
            for (int i = 0; i < 5; ++i) times.push_back(time_view(window, path, view));
            std::printf(" %8.1f ms", median(times));
        }
        std::vector<double> reference;
        for (int i = 0; i < 5 && !thumbnailer.isEmpty(); ++i)
            reference.push_back(time_vipsthumbnail(thumbnailer, path, box, file("thumb.jpg")));
        if (reference.empty())
            std::printf(" %14s\n", "-");
        else
            std::printf(" %11.1f ms\n", median(reference));
    }
    std::printf("\nmemory a view adds to the loaded preview (fresh process; the 24 MP file is 6000 x 4000,\n"
                "so one full-resolution RGB picture is 68.7 MiB):\n");
    for (quellix::ForensicView view : all) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--view-peak"), file("b24.jpg"), QString::number(int(view)), file("warmup.jpg")});
        child.waitForFinished(-1);
        std::printf("  %-12s %s\n", qPrintable(quellix::view_caption(view)), child.readAllStandardOutput().trimmed().constData());
    }
    std::printf("\nmessage boxes: %d (a failed load)\n", closer.closed);
    return closer.closed == 0 ? 0 : 1;
}
