// The service's connection side, against the real quellix-service on a loopback port:
// its listen backlog, bursts of connections opened at once, 32 clients uploading a 1 MP
// JPEG over new and kept-alive connections, and a normal client's answer while 200
// clients trickle one byte a second. Prints figures; not a test.
//
//   quellix-bench-connections
//   quellix-bench-connections new|kept CLIENTS [health]
//                   only that one case, for 4 s, to profile (health: GET /health, no upload)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "analysis_service.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy, so sorting leaves the caller's list in order. With 20 values, p 0.5 gives
// index 10, the eleventh smallest; p 1.0 gives 20, which is clamped to 19, the maximum.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Returns a blocking socket that the caller must close, or -1 when no connection was made.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A silent service makes recv fail after 30 s, which read_answer reports as a broken
    // connection instead of hanging the bench.
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // On Linux a connection request dropped by a full accept queue is sent again after about a
    // second, so such a loss shows up in the counts of 1 s or more.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return rather than a SIGPIPE.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One answer off `fd`: its status, or 0 when the connection broke first.
int read_answer(int fd) {
    std::string in;
    char buf[16384];
    std::size_t head_end = std::string::npos, length = 0;
    while (true) {
        if (head_end == std::string::npos) {
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                // 16 is the length of "Content-Length: ", matched in exactly this spelling.
                // Without the header the answer is taken to end with its head.
                const auto at = in.find("Content-Length: ");
                length = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
            }
        }
        // The 4 is the blank line closing the head. Stopping by length, not at end of stream, is
        // what lets a kept-alive connection carry the next request.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        in.append(buf, static_cast<std::size_t>(n));
    }
    // The status digits follow the 9 characters of "HTTP/1.1 ".
    return in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

// "Host: 127.0.0.1:PORT\r\n": the service answers only requests that name it.
std::string host_line;
// Set by main at the fork, before the first CPU reading.
pid_t service_pid = 0;

// CPU time, user and system, the service has used so far.
double service_cpu_seconds() {
    std::ifstream in("/proc/" + std::to_string(service_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is sought because the name may hold parentheses as well.
    const auto end = stat.rfind(')');  // the command name may hold spaces
    if (end == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    // After the name: state, then 10 fields before utime and stime.
    if (std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return 0;
    // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time this process (the clients) has used so far.
double client_cpu_seconds() {
    // Covers all threads of this process, finished ones included, but not the service, which is a
    // child process.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

// One case's result. The CPU figures stay 0 when no request was answered 200.
struct Figures {
    double rate = 0;
    double service_us = 0;  // CPU per answered request
    double client_us = 0;
};

// Builds the whole request once, so the clients spend their time on sending and not on assembling
// it.
std::string upload(const std::string& jpeg, bool keep_alive) {
    const std::string boundary = "quellixbenchboundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n"
                             "Content-Type: image/jpeg\r\n\r\n" +
                             jpeg + "\r\n--" + boundary + "--\r\n";
    // Content-Length covers the multipart framing as well as the JPEG. HTTP/1.1 keeps a connection
    // open by default, so only the closing case needs a header.
    return "POST " + std::string(quellix::server::kExifPath) +
           " HTTP/1.1\r\n" + host_line + "Content-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
}


// `n` connections opened together, each asking /health: how long each waited for its answer.
void burst(int port, int n) {
    // Sized before the threads start: each client writes only its own slot, so no lock is needed.
    std::vector<double> times(static_cast<std::size_t>(n));
    std::vector<int> status(static_cast<std::size_t>(n));
    std::vector<std::thread> clients;
    // Clients spin on this until all are created; otherwise the early ones would be done before
    // the late ones exist and there would be no burst.
    std::atomic<bool> go{false};
    for (int i = 0; i < n; ++i) {
        clients.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            const auto start = Clock::now();
            const int fd = connect_to(port);
            int s = 0;
            if (fd >= 0) {
                if (send_all(fd, "GET /health HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n"))
                    s = read_answer(fd);
                close(fd);
            }
            times[static_cast<std::size_t>(i)] = ms(Clock::now() - start);
            status[static_cast<std::size_t>(i)] = s;
        });
    }
    go = true;
    for (auto& t : clients) t.join();
    // Status 0 stands for a connection that failed or broke before a full answer.
    const auto count = [&](int s) { return std::count(status.begin(), status.end(), s); };
    std::printf("  %4d at once: %4ld answered 200, %4ld 503 (over the cap), %ld broken; p50 %6.1f ms, max %7.1f ms, "
                "%ld waited 1 s or more\n",
                n, count(200), count(503), count(0), pct(times, 0.5), pct(times, 1.0),
                std::count_if(times.begin(), times.end(), [](double t) { return t >= 1000; }));
}

// Runs clients_n threads for about 4 s, each sending its next request as soon as the last is
// answered, so the load follows the service's speed.
Figures uploads(int port, const std::string& jpeg, int clients_n, bool keep_alive, bool health = false) {
    const std::string request =
        health ? "GET /health HTTP/1.1\r\n" + host_line + (keep_alive ? "" : "Connection: close\r\n") + "\r\n"
               : upload(jpeg, keep_alive);
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients_n));
    std::atomic<int> ok{0}, bad{0};
    // Both CPU counters are read before the threads start and again after they are joined; the
    // difference is this case's share.
    const double service_cpu = service_cpu_seconds(), client_cpu = client_cpu_seconds();
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(4);
    std::vector<std::thread> clients;
    for (int c = 0; c < clients_n; ++c) {
        clients.emplace_back([&, c] {
            int fd = -1;
            // Checked only between requests, so one under way at the end is still finished and
            // counted.
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                // For a new connection the time includes connecting; a kept one pays that only on
                // its first request or after a break.
                if (fd < 0) fd = connect_to(port);
                const int s = fd >= 0 && send_all(fd, request) ? read_answer(fd) : 0;
                times[static_cast<std::size_t>(c)].push_back(ms(Clock::now() - t0));
                (s == 200 ? ok : bad)++;
                // A kept connection survives any complete answer, even one that is not 200, and is
                // replaced only after a break.
                if (!keep_alive || s == 0) {
                    if (fd >= 0) close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
        });
    }
    for (auto& t : clients) t.join();
    // The time really taken, since the last answers may come after the 4 s: 8,400 answers in 4.2 s
    // are 2,000 a second.
    const double seconds = ms(Clock::now() - start) / 1000;
    Figures f;
    f.rate = ok / seconds;
    if (ok > 0) {
        // All CPU time spent, failed requests included, is divided by the 200 answers alone.
        f.service_us = (service_cpu_seconds() - service_cpu) * 1e6 / ok;
        f.client_us = (client_cpu_seconds() - client_cpu) * 1e6 / ok;
    }
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::printf("  %2d clients, %-15s %6.0f requests/s, p50 %6.1f ms, p99 %6.1f ms, max %7.1f ms, %d not 200, "
                "%ld took 1 s or more; CPU per request: service %4.0f us, clients %4.0f us\n",
                clients_n, keep_alive ? "kept alive:" : "new each time:", f.rate, pct(all, 0.5),
                pct(all, 0.99), pct(all, 1.0), bad.load(),
                std::count_if(all.begin(), all.end(), [](double t) { return t >= 1000; }), f.service_us,
                f.client_us);
    return f;
}

// Measures 20 uploads, one after another, while slow clients hold connections open with request
// heads they never complete.
void trickling(int port, const std::string& jpeg) {
    std::atomic<bool> stop{false};
    // Filled before the trickling thread starts and unchanged until it is joined, so both threads
    // can use it without a lock.
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i)
        if (const int fd = connect_to(port); fd >= 0) slow.push_back(fd);
    std::thread trickle([&] {
        const std::string head = "POST /apilinl/api/v1/exif_data HTTP/1.1\r\n" + host_line;
        // The text lacks the blank line that ends a head, so the service keeps waiting for more.
        // With a five-digit port it is 64 bytes, about a minute's worth.
        for (std::size_t i = 0; !stop && i < head.size(); ++i) {
            for (const int fd : slow) send(fd, head.data() + i, 1, MSG_NOSIGNAL);
            // The one-second pause is cut into tenths so that stop is noticed quickly.
            for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Gives the slow clients time to connect and send their first bytes before the measuring
    // begins.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string request = upload(jpeg, false);
    std::vector<double> times;
    int not_ok = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        const int fd = connect_to(port);
        const int s = fd >= 0 && send_all(fd, request) ? read_answer(fd) : 0;
        if (fd >= 0) close(fd);
        times.push_back(ms(Clock::now() - t0));
        if (s != 200) ++not_ok;
    }
    stop = true;
    // Joined before the sockets are closed, or the thread could send to a descriptor number
    // already closed or reused.
    trickle.join();
    for (const int fd : slow) close(fd);
    std::printf("  a normal client beside %zu trickling ones: p50 %.1f ms, max %.1f ms, %d not 200 "
                "(goal: within 1 s)\n",
                slow.size(), pct(times, 0.5), pct(times, 1.0), not_ok);
}

}  // namespace

int main(int argc, char** argv) {
    // An ignored signal stays ignored across exec, so the service starts with SIGPIPE ignored too.
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int only_clients = argc > 2 ? std::atoi(argv[2]) : 0;
    // atoi gives 0 for a missing or non-numeric count, which lands here as well.
    if (argc > 1 && ((mode != "new" && mode != "kept") || only_clients <= 0 ||
                     (argc > 3 && std::string(argv[3]) != "health") || argc > 4)) {
        std::fprintf(stderr, "usage: quellix-bench-connections [new|kept CLIENTS [health]]\n");
        return 2;
    }
    if (VIPS_INIT("quellix-bench-connections") != 0) return 1;
    // Carries the service's standard output back, where its first line tells which port it picked.
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t service = service_pid = fork();
    if (service == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);  // the request log
        execl(QUELLIX_SERVICE_BINARY, QUELLIX_SERVICE_BINARY, "--port", "0", static_cast<char*>(nullptr));
        // Reached only when exec fails. The exit closes the child's end of the pipe, so the parent
        // reads end of file and reports the failed start.
        _exit(127);
    }
    // The parent's own write end must go, or the read below would never see end of file if the
    // child died.
    close(out[1]);
    std::string first;
    // Reads single bytes so as to stop right at the newline. The read end stays open afterwards,
    // since closing it would break the service's later writes to its output.
    for (char c; read(out[0], &c, 1) == 1 && c != '\n';) first += c;
    const auto colon = first.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(first.c_str() + colon + 1);
    if (port <= 0) {
        std::fprintf(stderr, "connections: the service did not start: %s\n", first.c_str());
        return 1;
    }
    // Must be set before the first request is built, as burst, uploads and trickling all put it in
    // their heads.
    host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    // A noisy 1000 x 1000 picture, photo-sized as a JPEG.
    const vips::VImage noise = vips::VImage::gaussnoise(1000, 1000, vips::VImage::option()->set("sigma", 40.0));
    // The same noise band is used three times, so the picture is grey but stored as colour; the
    // cast clips values to 0..255.
    const vips::VImage picture = noise.bandjoin({noise, noise}).cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    std::size_t size = 0;
    picture.write_to_buffer(".jpg[Q=85]", &buf, &size);
    const std::string jpeg(static_cast<const char*>(buf), size);
    // libvips allocated the buffer with GLib, so it is freed the same way, after the copy into
    // jpeg.
    g_free(buf);

    // The arguments were checked above, so a fourth one can only be "health".
    if (only_clients > 0) {
        uploads(port, jpeg, only_clients, mode == "kept", argc > 3);
        kill(service, SIGTERM);
        waitpid(service, nullptr, 0);
        return 0;
    }
    std::printf("quellix-service on port %d; 1 MP JPEG of %.0f KB\n", port, static_cast<double>(jpeg.size()) / 1024);
    // For a listening socket the third column of ss, Send-Q, is the backlog limit. If ss gives no
    // number, the line is left out.
    const std::string ss = "ss -Hltn 'sport = :" + std::to_string(port) + "' | awk '{print $3}'";
    if (FILE* p = popen(ss.c_str(), "r")) {
        int backlog = 0;
        if (std::fscanf(p, "%d", &backlog) == 1)
            std::printf("listen backlog: %d (goal: at least 512)\n", backlog);
        pclose(p);
    }
    std::printf("connections opened together, each GET /health:\n");
    // Below, at and above the default cap of 256 open connections, so the last burst can draw 503
    // answers.
    for (const int n : {64, 256, 1000}) burst(port, n);
    std::printf("exif_data uploads of the 1 MP JPEG for 4 s (goal: at least 1000 requests/s at 32 "
                "clients, no 1 s stalls):\n");
    // First index: 0 for new connections, 1 for kept alive; second: the position in kClients.
    Figures f[2][3];
    constexpr int kClients[3] = {1, 8, 32};
    for (const bool keep : {false, true})
        for (int i = 0; i < 3; ++i) f[keep][i] = uploads(port, jpeg, kClients[i], keep);
    // Gives 0 instead of dividing by zero when a case had no answers. 1,400 requests/s over new
    // connections against 2,000 kept alive gives 0.70, just at the goal.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  new connection per request against kept alive: %.2f x at 1 client, %.2f x at 8, %.2f x at 32 "
                "(goal: at least 0.7 x)\n",
                ratio(f[0][0].rate, f[1][0].rate), ratio(f[0][1].rate, f[1][1].rate),
                ratio(f[0][2].rate, f[1][2].rate));
    // Where the clients share the cores, what a new connection costs them counts as much as
    // what it costs the service.
    std::printf("  the service's CPU per request, kept alive against new: %.2f x at 1 client, %.2f x at 8, "
                "%.2f x at 32\n",
                ratio(f[1][0].service_us, f[0][0].service_us), ratio(f[1][1].service_us, f[0][1].service_us),
                ratio(f[1][2].service_us, f[0][2].service_us));
    trickling(port, jpeg);

    kill(service, SIGTERM);
    // Waits for the service to end, so no child process is left behind.
    waitpid(service, nullptr, 0);
    return 0;
}
