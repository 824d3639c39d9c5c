// Uploads a 200 MB file through the real window to a loopback service and prints how long
// the interface thread's event loop went without a timer tick, and how much the process's
// resident memory grew over the run.
//
//   bench_upload [size in MiB, default 200]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <httplib.h>

#include "app/quellix_app.h"

namespace {

using Clock = std::chrono::steady_clock;

double mib(long bytes) { return double(bytes) / (1024.0 * 1024.0); }

long resident_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return 0;
    char buf[128] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    long size = 0, resident = 0;
    if (std::sscanf(buf, "%ld %ld", &size, &resident) != 2) return 0;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The service runs in a child process so that what it receives does not count towards the
// window's memory. It reads every upload to the end and discards it.
[[noreturn]] void serve(int port_pipe) {
    httplib::Server server;
    auto sink = [](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
        std::size_t received = 0;
        if (req.is_multipart_form_data()) {
            reader([](const httplib::MultipartFormData&) { return true; },
                   [&](const char*, std::size_t n) { received += n; return true; });
        } else {
            reader([&](const char*, std::size_t n) { received += n; return true; });
        }
        res.set_content("{\"received\": " + std::to_string(received) + "}", "application/json");
    };
    server.Post("/apilinl/api/v1/deep_fake", sink);
    server.Post("/apilinl/api/v1/exif_data", sink);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(port_pipe);
    server.listen_after_bind();
    std::_Exit(0);
}

bool write_file(const QString& path, qint64 bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 24);
    for (qint64 left = bytes; left > 0; left -= qint64(block.size()))
        if (f.write(block.data(), std::min<qint64>(left, qint64(block.size()))) < 0) return false;
    return f.flush();
}

}  // namespace

int main(int argc, char** argv) {
    const long size_mib = argc > 1 ? std::atol(argv[1]) : 200;
    const qint64 size_bytes = qint64(size_mib) * 1024 * 1024;

    // Fork before any thread exists.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(fds[0]);
        serve(fds[1]);
    }
    ::close(fds[1]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port || port <= 0) {
        std::fprintf(stderr, "the loopback service did not start\n");
        return 1;
    }
    ::close(fds[0]);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.jpg"));
    if (!dir.isValid() || !write_file(path, size_bytes)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ::kill(child, SIGTERM);
        return 1;
    }

    QuellixApp window(QuellixAPI("http://127.0.0.1:" + std::to_string(port)));
    window.show();
    // The file is no picture, so it is handed to the run directly rather than through the
    // preview.
    window.current_image_path = path;
    window.analyze_btn->setEnabled(true);
    QCoreApplication::processEvents();

    std::vector<double> gaps_ms;
    gaps_ms.reserve(1 << 20);
    long peak = 0;
    bool done = false;
    Clock::time_point last;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const auto now = Clock::now();
        gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        peak = std::max(peak, resident_bytes());
        // The report and the reset arrive as two queued calls; the run is over after both.
        if (!done && window.analyze_btn->isEnabled()) {
            done = true;
            loop.quit();
        }
    });
    QTimer::singleShot(std::chrono::minutes(3), &loop, [&] { loop.quit(); });

    const long before = resident_bytes();
    QElapsedTimer elapsed;
    elapsed.start();
    last = Clock::now();
    tick.start();
    window.analyze_btn->click();
    loop.exec();
    tick.stop();
    const double seconds = double(elapsed.elapsed()) / 1000.0;

    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (!done) {
        std::fprintf(stderr, "the run did not finish within 3 minutes\n");
        return 1;
    }

    // The last gap holds the drawing of the report, which is interface work of its own.
    const double draw_gap = gaps_ms.empty() ? 0 : gaps_ms.back();
    if (!gaps_ms.empty()) gaps_ms.pop_back();
    const double max_gap = gaps_ms.empty() ? 0 : *std::max_element(gaps_ms.begin(), gaps_ms.end());
    std::vector<double> sorted = gaps_ms;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[sorted.size() * 99 / 100];

    std::printf("upload                 %ld MiB to both endpoints in %.2f s (%.0f MiB/s)\n",
                size_mib, seconds, seconds > 0 ? 2.0 * double(size_mib) / seconds : 0.0);
    std::printf("timer ticks            %zu (1 ms interval)\n", gaps_ms.size());
    std::printf("largest tick gap       %.2f ms during the upload (99th percentile %.2f ms)\n",
                max_gap, p99);
    std::printf("report drawing gap     %.2f ms\n", draw_gap);
    std::printf("resident memory        %.1f MiB before, %.1f MiB peak, growth %.1f MiB\n",
                mib(before), mib(peak), mib(peak - before));
    std::printf("targets                gap < 20 ms: %s, growth < 20 MiB: %s\n",
                max_gap < 20 ? "met" : "MISSED", mib(peak - before) < 20 ? "met" : "MISSED");
    std::fflush(stdout);
    return 0;
}
