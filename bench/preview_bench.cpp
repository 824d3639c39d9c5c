// How long the interface thread is blocked while a preview is made, and how much memory
// the preview adds, for large files. Prints figures; not a test.
//
//   quellix-bench-preview [WORK_DIR]      (default: a temporary folder, removed afterwards)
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
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include "app/appearance.h"
#include "app/quellix_app.h"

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

    QTemporaryDir temporary;
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();
    QDir().mkpath(work);
    auto file = [&](const char* name) { return QDir(work).filePath(QString::fromLatin1(name)); };

    struct Input {
        const char* name;
        const char* file;
        int width, height;
        const char* saver_options;
    };
    const std::vector<Input> inputs = {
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
    std::printf("\nmessage boxes: %d (a failed load)\n", closer.closed);
    return closer.closed == 0 ? 0 : 1;
}
