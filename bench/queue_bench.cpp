// The window's queue against the local service, beside quellix-scan with the same number of
// jobs on the same files: files per second of both, the longest gap of the interface
// thread's event loop while the queue runs (a 5 ms timer's worst lateness, the table
// scrolled along as rows fill in), and the window's memory as the queue grows to 10,000
// and 100,000 rows, scrolled end to end so that every row's thumbnail is made once.
// quellix-scan and the queue take turns for a few rounds; both clients' CPU per file is
// shown beside their rates. Not a test.
//
//   quellix-bench-queue [FILES (default 1000)] [WORK_DIR (default: a temporary folder)] [--queue-only]
//                       [--rounds=N (default 3)]

#include <vips/vips8>

#include "noisy_picture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include "app/queue_panel.h"
#include "app/quellix_app.h"
#include "app/window_history.h"
#include "cli/scan_record.h"
#include "common/format.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

bool answers(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

pid_t spawn(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double cpu_seconds(int who) {
    rusage use{};
    ::getrusage(who, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}
// This process (the window, with the benchmark's own loop), and the children waited for
// (the scans; the service is waited for only at the end).
double self_cpu_seconds() { return cpu_seconds(RUSAGE_SELF); }
double child_cpu_seconds() { return cpu_seconds(RUSAGE_CHILDREN); }

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool finished(const QueuePanel& panel) {
    const QueueModel& m = *panel.model;
    return !panel.running() && m.rowCount() > 0 &&
           m.count(QueueRow::State::done) + m.count(QueueRow::State::failed) == m.rowCount();
}

// How late a 5 ms timer came: the worst, and how often more than 16 ms and 50 ms.
struct Gaps {
    double worst = 0;
    double worst_at = 0;  // ms from the start
    int over_16 = 0, over_50 = 0, ticks = 0;
};

// Processes events until `done`, measuring the lateness of a 5 ms timer.
Gaps run_measuring(const std::function<bool()>& done, const std::function<void()>& each_tick = {}) {
    QTimer tick;
    tick.setInterval(5);
    QElapsedTimer since, clock;
    clock.start();
    Gaps gaps;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        if (since.isValid()) {
            const double late = since.nsecsElapsed() / 1e6 - 5.0;
            if (late > gaps.worst) {
                gaps.worst = late;
                gaps.worst_at = clock.elapsed();
            }
            gaps.over_16 += late > 16;
            gaps.over_50 += late > 50;
            ++gaps.ticks;
        }
        since.restart();
        if (each_tick) each_tick();
    });
    // A loop that sleeps between events, as the window's own does: a loop that spins on
    // processEvents() would take a core from the service and the workers while it waits.
    QEventLoop loop;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    tick.start();
    if (!done()) loop.exec();
    return gaps;
}

double run_measuring_gaps(const std::function<bool()>& done, const std::function<void()>& each_tick = {}) {
    return run_measuring(done, each_tick).worst;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    // The window's history and settings here are the benchmark's own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    if (VIPS_INIT(argv[0])) return 1;
    QApplication app(argc, argv);
    std::vector<std::string> positional;
    bool queue_only = false;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--queue-only")
            queue_only = true;
        else if (arg.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else
            positional.push_back(arg);
    }
    const int files = positional.size() > 0 ? std::max(1, std::atoi(positional[0].c_str())) : 1000;
    QTemporaryDir scratch;
    const fs::path work = positional.size() > 1 ? fs::path(positional[1]) : fs::path(scratch.path().toStdString());
    const fs::path pictures = work / ("queue-" + std::to_string(files));
    if (!fs::exists(pictures / ("p" + std::to_string(files - 1) + ".jpg"))) {
        fs::create_directories(pictures);
        std::printf("making %d noisy 640 x 480 JPEGs in %s...\n", files, pictures.c_str());
        for (int i = 0; i < files; ++i)
            quellix::bench::noisy_picture(640, 480, i + 1)
                .jpegsave((pictures / ("p" + std::to_string(i) + ".jpg")).c_str(), vips::VImage::option()->set("Q", 90));
    }

    const int port = free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const pid_t service = spawn({QUELLIX_SERVICE, "--port", std::to_string(port)});
    for (int i = 0; i < 200 && !answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!answers(port)) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    constexpr int jobs = 4;

    // One quellix-scan run over `paths`: files per second, and its CPU seconds per file.
    struct Rate {
        double files_per_s = 0, cpu_ms_per_file = 0;
    };
    auto scan_run = [&](const std::vector<std::string>& paths, int count) {
        std::vector<std::string> args{QUELLIX_SCAN, "--service", url, "--jobs", std::to_string(jobs)};
        args.insert(args.end(), paths.begin(), paths.end());
        const double cpu_before = child_cpu_seconds();
        const auto start = Clock::now();
        const pid_t scan = spawn(args);
        ::waitpid(scan, nullptr, 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return Rate{count / seconds, 1000 * (child_cpu_seconds() - cpu_before) / count};
    };
    // A few files first, timed by no one, so that neither client meets a service just started.
    {
        std::vector<std::string> some;
        for (int i = 0; i < std::min(files, 50); ++i) some.push_back((pictures / ("p" + std::to_string(i) + ".jpg")).string());
        scan_run(some, int(some.size()));
    }

    // quellix-scan and the queue take turns, scan first and last, each queue between two
    // scans and compared with their mean: the machine's load drifts, and helpers share it.
    std::vector<Rate> scans{scan_run({pictures.string()}, files)}, queues;
    Gaps gaps, idle;
    double memory_growth = 0, memory_before = 0;
    for (int round = 0; round < rounds; ++round) {
        QuellixApp window{QuellixAPI(url)};
        window.show();
        QCoreApplication::processEvents();
        const long rss_before = rss_kib();
        if (round == 0) {
            // What the machine alone does to the loop: an idle window, as long as a short run.
            QElapsedTimer idle_clock;
            idle_clock.start();
            idle = run_measuring([&] { return idle_clock.elapsed() > 3000; });
            memory_before = rss_before / 1024.0;
        }
        const double cpu_before = self_cpu_seconds();
        const auto start = Clock::now();
        window.open_queue({QString::fromStdString(pictures.string())});
        QueuePanel* panel = window.queue_panel;
        panel->jobs = jobs;
        // Follow the rows as they fill in, as someone watching would.
        QElapsedTimer followed;
        followed.start();
        const Gaps these = run_measuring([&] { return finished(*panel); }, [&] {
            if (followed.elapsed() < 100) return;  // as often as an eye follows
            followed.restart();
            panel->table->scrollToBottom();
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        queues.push_back(Rate{files / seconds, 1000 * (self_cpu_seconds() - cpu_before) / files});
        memory_growth = std::max(memory_growth, (rss_kib() - rss_before) / 1024.0);
        if (these.worst >= gaps.worst) {
            gaps.worst = these.worst;
            gaps.worst_at = these.worst_at;
        }
        gaps.over_16 += these.over_16;
        gaps.over_50 += these.over_50;
        gaps.ticks += these.ticks;
        scans.push_back(scan_run({pictures.string()}, files));
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);

    const auto mean = [](const std::vector<Rate>& rates, double Rate::*field) {
        double sum = 0;
        for (const Rate& r : rates) sum += r.*field;
        return sum / double(rates.size());
    };
    const double scan_mean = mean(scans, &Rate::files_per_s), queue_mean = mean(queues, &Rate::files_per_s);
    std::printf("%d files, %d jobs, against quellix-service on loopback, %d rounds\n", files, jobs, rounds);
    std::string each_scan, each_queue;
    for (const Rate& r : scans) each_scan += (each_scan.empty() ? "" : ", ") + quellix::fixed_decimals(r.files_per_s, 1);
    for (std::size_t i = 0; i < queues.size(); ++i) {
        const double beside = (scans[i].files_per_s + scans[i + 1].files_per_s) / 2;
        each_queue += (each_queue.empty() ? "" : ", ") + quellix::fixed_decimals(queues[i].files_per_s, 1) + " (" +
                      quellix::fixed_decimals(100 * queues[i].files_per_s / beside, 0) + "%)";
    }
    std::printf("  quellix-scan -j %d      %7.1f files/s (each: %s); %.2f ms of CPU per file\n", jobs, scan_mean,
                each_scan.c_str(), mean(scans, &Rate::cpu_ms_per_file));
    std::printf("  the window's queue      %7.1f files/s  (%.0f%% of quellix-scan; goal: within 10%%)\n", queue_mean,
                100 * queue_mean / scan_mean);
    std::printf("                                  (each, beside the scans before and after it: %s); %.2f ms of CPU per file\n",
                each_queue.c_str(), mean(queues, &Rate::cpu_ms_per_file));
    std::printf("  longest event-loop gap  %7.1f ms while screening, %.1f s into a run (goal: under 50 ms); %d of %d ticks over 16 ms, %d over 50 ms\n",
                gaps.worst, gaps.worst_at / 1000, gaps.over_16, gaps.ticks, gaps.over_50);
    std::printf("  the same, idle window   %7.1f ms; %d of %d ticks over 16 ms, %d over 50 ms (the machine's own load)\n",
                idle.worst, idle.over_16, idle.ticks, idle.over_50);
    std::printf("  window memory           %+7.1f MiB over a run at most (%.1f MiB before)\n", memory_growth, memory_before);

    if (queue_only) return 0;
    // Rows alone: finished rows with real answers, scrolled end to end so every thumbnail
    // is made once and the cache keeps only its budget.
    std::printf("rows held by the queue, scrolled end to end:\n");
    for (const int rows : {1000, 10000, 100000}) {
        QuellixApp window{QuellixAPI(url)};
        window.show();
        window.open_queue({});
        QueuePanel* panel = window.queue_panel;
        QCoreApplication::processEvents();
        const long before = rss_kib();
        AnalysisResult answers;
        answers.deepfake_analysis = EndpointResult{
            true, 200,
            Payload::parse(R"({"raw_score":0.0,"confidence":0.0,"threshold":0.5,"conclusive":false,"method":"provenance",
                               "note":"A provenance check: it reads the markers that generators and platforms write into the file.",
                               "signals":[],"content_credentials":{"state":"absent"}})"),
            {}};
        answers.exif_analysis = EndpointResult{true, 200, Payload::parse(R"({"exif_data":{"ImageWidth":640,"ImageHeight":480,"Format":"JPEG"}})"), {}};
        std::vector<QueueRow> made;
        made.reserve(std::size_t(rows));
        for (int i = 0; i < rows; ++i) {
            QueueRow r;
            // Every row its own key; the pictures repeat under distinct links.
            const fs::path link = work / "links" / (std::to_string(i) + ".jpg");
            if (!fs::exists(link)) {
                fs::create_directories(link.parent_path());
                fs::create_symlink(pictures / ("p" + std::to_string(i % files) + ".jpg"), link);
            }
            r.path = link.string();
            r.name = QString::fromStdString(link.filename().string());
            r.size = 100000;
            made.push_back(std::move(r));
        }
        panel->model->add(std::move(made));
        for (int i = 0; i < rows; ++i) {
            quellix::scan::ScanRecord record =
                quellix::scan::analysed_record(panel->model->row(i).path, 100000, std::string(64, 'e'), answers);
            record.answers = std::make_shared<const AnalysisResult>(answers);
            panel->model->finish(i, std::move(record));
        }
        const long filled = rss_kib();
        // A page at a time, each page drawn and its thumbnails made before the next.
        QScrollBar* bar = panel->table->verticalScrollBar();
        const quint64 made_before = panel->model->thumbnails_made;
        double worst = 0;
        const int pages = 200;
        for (int page = 0; page <= pages; ++page) {
            bar->setValue(bar->maximum() * page / std::max(1, pages));
            const quint64 want = panel->model->thumbnails_made + 8;
            QElapsedTimer wait;
            wait.start();
            const double gap = run_measuring_gaps([&] { return panel->model->thumbnails_made >= want || wait.elapsed() > 300; });
            worst = std::max(worst, gap);
        }
        const long scrolled = rss_kib();
        std::printf("  %6d rows: %+7.1f MiB for the rows (%.2f KiB each), %+6.1f MiB after scrolling (%llu thumbnails made,"
                    " cache %.1f of %.1f MiB), longest gap %.1f ms\n",
                    rows, (filled - before) / 1024.0, double(filled - before) / rows, (scrolled - filled) / 1024.0,
                    static_cast<unsigned long long>(panel->model->thumbnails_made - made_before),
                    panel->model->thumbnail_cache_cost() / 1048576.0, QueueModel::thumbnail_budget / 1048576.0, worst);
    }
    return 0;
}
