// quellix-scan against the local service on noise-rich 1 MP JPEGs, with --jobs 1, 4 and 16,
// beside a shell loop of curl making the same two uploads per file. Prints files per second,
// the ratio to curl, the gain over --jobs 1 and the scan's peak memory. Not a test.
//
//   quellix-bench-scan [FILES (default 500)] [WORK_DIR (default: a temporary folder)]
//   quellix-bench-scan --many [FILES (default 100000)] [WORK_DIR]
//
// The images are made here, once per work folder, each from its own noise seed. --many
// instead fills folders of 1,000, 10,000 and FILES tiny files and prints the scan's peak
// memory over each, to show that it stays flat as the folder grows.

#include <vips/vips8>

#include "noisy_picture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using vips::VImage;
using Clock = std::chrono::steady_clock;

constexpr const char* deepfake_endpoint = "/apilinl/api/v1/deep_fake";
constexpr const char* exif_endpoint = "/apilinl/api/v1/exif_data";

void write_picture(const std::string& path, int seed) {
    quellix::bench::noisy_picture(1000, 1000, seed).jpegsave(path.c_str(), VImage::option()->set("Q", 90));
}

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

pid_t spawn(std::vector<std::string> args, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = 0;
};

long peak_kib_of(pid_t pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// The peak is read from /proc while the program runs: the rusage of a child started with
// posix_spawn also counts this process's memory, which the child shared until its exec.
Run timed(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    const pid_t pid = spawn(args, false);
    Run run;
    int status = 0;
    for (;;) {
        const long kib = peak_kib_of(pid);  // a zombie has no memory left to show
        if (kib > run.peak_kib) run.peak_kib = kib;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The local service on a free port, up and answering; the benchmark ends if it does not start.
struct Service {
    pid_t pid = -1;
    std::string url;
};

Service start_service() {
    const int port = free_port();
    Service service{spawn({QUELLIX_SERVICE, "--port", std::to_string(port)}, true),
                    "http://127.0.0.1:" + std::to_string(port)};
    for (int i = 0; i < 200 && !answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!answers(port)) {
        std::fprintf(stderr, "the service did not start on %s\n", service.url.c_str());
        std::exit(1);
    }
    return service;
}

void stop_service(const Service& service) {
    ::kill(service.pid, SIGTERM);
    ::waitpid(service.pid, nullptr, 0);
}

// Peak memory over ever larger folders of tiny files (which the service turns away
// quickly, so the walk and the records dominate), flat and then walked recursively.
int many_files(int files, const fs::path& work, bool own_dir) {
    std::vector<int> sizes{1000, 10000};
    if (files > sizes.back()) sizes.push_back(files);
    std::printf("making folders of");
    for (int size : sizes) std::printf(" %d", size);
    std::printf(" tiny files in %s ...\n", work.c_str());
    std::fflush(stdout);
    for (int size : sizes) {
        const fs::path folder = work / ("files-" + std::to_string(size));
        fs::create_directories(folder);
        for (int i = 0; i < size; ++i) {
            const fs::path path = folder / ("tiny-" + std::to_string(i) + ".jpg");
            if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << "not a picture " << i;
        }
    }

    const Service service = start_service();
    std::printf("\n%-34s %9s %10s %11s\n", "run (-j 16)", "seconds", "files/s", "peak RSS");
    auto row = [&](const std::string& name, const std::vector<std::string>& paths, bool recursive, int count) {
        std::vector<std::string> args{QUELLIX_SCAN, "--service", service.url, "--jobs", "16", "--output", "/dev/null"};
        if (recursive) args.push_back("--recursive");
        args.insert(args.end(), paths.begin(), paths.end());
        const Run run = timed(args);
        // Every file is turned away, so each one fails: status 3 is the expected end.
        std::printf("%-34s %9.2f %10.0f %7.1f MiB%s\n", name.c_str(), run.seconds, count / run.seconds,
                    static_cast<double>(run.peak_kib) / 1024,
                    run.status == 3 ? "" : ("  (exit status " + std::to_string(run.status) + ")").c_str());
    };
    int total = 0;
    for (int size : sizes) {
        row("a folder of " + std::to_string(size), {(work / ("files-" + std::to_string(size))).string()}, false, size);
        total += size;
    }
    row("--recursive over all " + std::to_string(total), {work.string()}, true, total);
    stop_service(service);
    if (own_dir) fs::remove_all(work);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0])) return 1;
    const bool many = argc > 1 && std::string(argv[1]) == "--many";
    if (many) {
        --argc;
        ++argv;
    }
    const int files = argc > 1 ? std::atoi(argv[1]) : many ? 100000 : 500;
    if (files < 1) {
        std::fprintf(stderr, "usage: quellix-bench-scan [--many] [FILES] [WORK_DIR]\n");
        return 2;
    }
    const bool own_dir = argc <= 2;
    const fs::path work = own_dir ? fs::temp_directory_path() / ("quellix-bench-scan-" + std::to_string(::getpid()))
                                  : fs::path(argv[2]);
    if (many) return many_files(files, work, own_dir);
    const fs::path images = work / "images";
    const fs::path few = work / "few";
    fs::create_directories(images);
    fs::create_directories(few);

    std::printf("making %d noise-rich 1000x1000 JPEGs in %s ...\n", files, images.c_str());
    std::fflush(stdout);
    std::uintmax_t bytes = 0;
    for (int i = 0; i < files; ++i) {
        const fs::path path = images / ("noise-" + std::to_string(i) + ".jpg");
        if (!fs::exists(path)) write_picture(path.string(), i + 1);
        bytes += fs::file_size(path);
        if (i < 50 && !fs::exists(few / path.filename())) fs::create_symlink(path, few / path.filename());
    }
    std::printf("%d files, %.1f MB\n", files, static_cast<double>(bytes) / 1e6);

    const Service service = start_service();
    const std::string& url = service.url;

    // The same two uploads per file as the client makes; "Expect:" off, as the client has it.
    const std::string loop = "for f in '" + images.string() +
                             "'/*.jpg; do "
                             "curl -sS -o /dev/null -H 'Expect:' -F \"image=@$f\" '" + url + deepfake_endpoint + "' && "
                             "curl -sS -o /dev/null -H 'Expect:' -F \"image=@$f\" '" + url + exif_endpoint + "' || exit 1; "
                             "done";
    const Run curl = timed({"bash", "-c", loop});

    struct Row {
        int jobs;
        Run run;
    };
    std::vector<Row> rows;
    for (int jobs : {1, 4, 16}) {
        rows.push_back({jobs, timed({QUELLIX_SCAN, "--service", url, "--jobs", std::to_string(jobs), "--output",
                                     "/dev/null", images.string()})});
    }
    const Run small = timed({QUELLIX_SCAN, "--service", url, "--jobs", "4", "--output", "/dev/null", few.string()});

    stop_service(service);

    const double n = files;
    const double curl_rate = n / curl.seconds;
    std::printf("\nhardware threads: %u; the service serves up to max(8, threads - 1) requests at once\n\n",
                std::thread::hardware_concurrency());
    std::printf("%-22s %9s %10s %9s %9s %11s\n", "runner", "seconds", "files/s", "vs curl", "vs -j1", "peak RSS");
    std::printf("%-22s %9.2f %10.1f %9s %9s %11s%s\n", "curl loop (2 per file)", curl.seconds, curl_rate, "1.00x",
                "", "", curl.status == 0 ? "" : "  (curl failed)");
    const double one = n / rows[0].run.seconds;
    for (const auto& row : rows) {
        const double rate = n / row.run.seconds;
        char name[32];
        std::snprintf(name, sizeof name, "quellix-scan -j %d", row.jobs);
        std::printf("%-22s %9.2f %10.1f %8.2fx %8.2fx %8.1f MiB%s\n", name, row.run.seconds, rate, rate / curl_rate,
                    rate / one, static_cast<double>(row.run.peak_kib) / 1024,
                    row.run.status == 0 ? "" : ("  (exit status " + std::to_string(row.run.status) + ")").c_str());
    }
    std::printf("\ngoal: -j 1 at least 0.9x curl: %.2fx -> %s\n", one / curl_rate, one / curl_rate >= 0.9 ? "met" : "NOT met");
    std::printf("scaling: -j 4 %.2fx, -j 16 %.2fx of -j 1\n", (n / rows[1].run.seconds) / one,
                (n / rows[2].run.seconds) / one);
    std::printf("memory vs file count at -j 4: 50 files %.1f MiB, %d files %.1f MiB\n",
                static_cast<double>(small.peak_kib) / 1024, files, static_cast<double>(rows[1].run.peak_kib) / 1024);

    if (own_dir) fs::remove_all(work);
    vips_shutdown();
    return 0;
}
