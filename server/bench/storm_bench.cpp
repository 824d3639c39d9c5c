// The service under every hostile client at once, against the real quellix-service on a
// loopback port: 200 clients sending Content-Length with Transfer-Encoding, 10 uploads
// that state 50.5 MiB and trickle at 80 KB/s, 32 clients posting XMP and ICC bombs, 256
// idle connections kept open (reopened when cut), and one legitimate client posting a 1 MB
// JPEG on a new connection each time. Prints the service's peak memory and the legitimate
// client's answers; stops by itself.
//
//   quellix-bench-storm [SECONDS]      (default 20)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "analysis_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts any clock interval to fractional milliseconds, the unit in which the client latencies
// are kept and compared.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Opens a new loopback connection and returns its descriptor, which the caller must close, or -1
// when the connect fails. The 10 s receive and send limits keep a client thread from blocking
// forever on a silent peer, so the joins at the end of main can finish.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without Nagle's algorithm small writes leave at once, so the pace of the slow senders is set
    // by their own loop and not by the kernel.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take just part of the data; what was taken is cut from the front of the
// view. False means an error or the 10 s send limit, and part of the data may already be out.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return
        // instead of a SIGPIPE.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The status of the first answer on `fd`; 0 when none came.
int read_status(int fd) {
    // Reads until the blank line that ends the headers, since the status line may arrive in
    // pieces. A close, an error or the 10 s receive limit ends the loop early, and whatever came
    // by then is still examined.
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is 9 characters, so the code starts at index 9 and "HTTP/1.1 200" fills 12.
    // Anything shorter, or with another prefix, counts as no answer.
    return in.size() > 12 && in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
}

const std::string kBoundary = "quellixstormboundary";
// Set once in main when the port is known. It must be filled before the first upload() call, which
// copies it into the request, and before the client threads start, since they read it without a
// lock.
std::string host_line;

// Builds a whole request around one form part named "image". The body is assembled first because
// Content-Length must count the part headers and both boundary lines as well as the file.
std::string upload(const std::string& file, std::string_view path) {
    const std::string body = "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a\"\r\n\r\n" + file +
                             "\r\n--" + kBoundary + "--\r\n";
    return "POST " + std::string(path) + " HTTP/1.1\r\n" + host_line +
           "Content-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Most significant byte first, as PNG and ICC store their numbers: 13 becomes 00 00 00 0D.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, while the CRC covers type and data together. Mixing the
// two up would make a decoder reject the chunk before it reached the payload.
std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                      static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

std::string encode(const vips::VImage& image, const char* suffix) {
    void* buf = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    // libvips hands over a buffer allocated with GLib, so it goes back through g_free once its
    // bytes are copied.
    g_free(buf);
    return out;
}

// A 1.1 MB PNG whose XMP packet has 80,000 attributes.
std::string xmp_bomb(const std::string& png) {
    std::string packet = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
                         "22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" xmlns:a=\"http://a/\"";
    for (int i = 0; i < 80'000; ++i) packet += " a:n" + std::to_string(i) + "=\"v\"";
    packet += "/></rdf:RDF></x:xmpmeta>";
    // The explicit length of 22 keeps the zero bytes: 17 characters of keyword, its terminator,
    // two zero compression bytes, then an empty language tag and an empty translated keyword.
    // Without it the string would stop at the first zero.
    const std::string chunk = png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet);
    // 33 is the 8-byte signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4 CRC).
    // IHDR has to stay first, so the new chunk goes right behind it.
    return png.substr(0, 33) + chunk + png.substr(33);
}

// A JPEG with a 15 MB ICC profile over 255 APP2 segments.
std::string icc_bomb(const std::string& jpeg) {
    // The segment number and the segment count are one byte each, so 255 is the most a profile can
    // be split into. At 60,000 bytes each that makes 15,300,000 bytes.
    constexpr int kSegments = 255;
    constexpr std::size_t kPer = 60'000;
    std::string segments;
    for (int i = 0; i < kSegments; ++i) {
        std::string payload = std::string("ICC_PROFILE\0", 12) + static_cast<char>(i + 1) + static_cast<char>(kSegments);
        std::string part(kPer, '\0');
        if (i == 0) {
            // The first part opens with the ICC header: the profile's total size at offset 0 and
            // the "acsp" signature at offset 36. The size has to agree with the sum of the parts
            // for the profile to look whole.
            part.replace(0, 4, be32(static_cast<std::uint32_t>(kSegments * kPer)));
            part.replace(36, 4, "acsp");
        }
        payload += part;
        // A JPEG segment length includes its own two bytes: 14 + 60,000 + 2 = 60,016, which fits
        // the 16-bit field. Raising kPer much further would overflow it.
        const std::size_t length = payload.size() + 2;
        segments += std::string("\xFF\xE2", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + payload;
    }
    // The segments go right after the two-byte SOI marker, ahead of everything else in the file.
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// A 1 MB PNG whose iCCP profile inflates to 1 GiB of zeros.
std::string png_icc_bomb(const std::string& png) {
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    // One MiB of zeros is fed to deflate 1024 times, so the full 1 GiB is never held in memory.
    const std::string zeros(1 << 20, '\0');
    std::string deflated, out(1 << 16, '\0');
    for (int mib = 1024; mib > 0; --mib) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        // A completely filled output buffer may mean that more output is pending, so deflate is
        // called again until it leaves room. Z_FINISH goes with the last MiB alone, to close the
        // stream.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, mib == 1 ? Z_FINISH : Z_NO_FLUSH);
            deflated.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const std::string chunk = png_chunk("iCCP", std::string("icc\0\0", 5) + deflated);
    return png.substr(0, 33) + chunk + png.substr(33);
}

// Returns a field of /proc/<pid>/status in kB, or -1 when the process or the field is not there.
// The field is matched as a whole word, so it must be passed with its colon, as in "VmRSS:".
long status_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == field) {
            in >> value;
            break;
        }
        in.ignore(1 << 12, '\n');
    }
    return value;
}

// Counts answers by status code under a lock, because many client threads add to the same tally.
// Two keys are not HTTP codes: 0 stands for no answer, and a negative one for a client still
// sending when the run ended.
struct Tally {
    std::mutex mutex;
    std::map<int, int> statuses;
    void add(int status) {
        std::lock_guard lock(mutex);
        ++statuses[status];
    }
    std::string text() {
        std::lock_guard lock(mutex);
        std::string out;
        // The map is sorted by key, so the special entries come first, as in "3 x still sending at
        // the end, 5 x no answer, 190 x 400".
        for (const auto& [status, n] : statuses)
            out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " +
                   (status > 0 ? std::to_string(status) : status == 0 ? "no answer" : "still sending at the end");
        return out.empty() ? "none" : out;
    }
};

}  // namespace

// Starts the service as a child process, learns its port from its first output line, prepares the
// payloads, and then runs the client threads beside a memory sampler. The main thread itself plays
// the legitimate client. Afterwards it sets the shared stop flag, joins the threads, prints the
// tallies and ends the service. The tallies and flags live on this stack frame and the threads
// hold references to them, so the joins must come before it returns.
int main(int argc, char** argv) {
    // An ignored signal stays ignored across exec, so the service starts with SIGPIPE ignored too.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // At least 5 s, because the first 2 s go to building up the storm. Text that is not a number
    // reads as 0 and so gives 5.
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    if (VIPS_INIT("quellix-bench-storm") != 0) return 1;
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t service = fork();
    if (service == 0) {
        // The child's standard output becomes the pipe, through which the parent reads the port.
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);  // the request log
        execl(QUELLIX_SERVICE_BINARY, QUELLIX_SERVICE_BINARY, "--port", "0", static_cast<char*>(nullptr));
        // Reached only when execl fails. The child's end of the pipe then closes, and the parent
        // reads end of file instead of a port.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file if the
    // service died before printing a line.
    close(out[1]);
    std::string first;
    for (char c; read(out[0], &c, 1) == 1 && c != '\n';) first += c;
    const auto colon = first.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(first.c_str() + colon + 1);
    if (port <= 0) {
        std::fprintf(stderr, "storm: the service did not start: %s\n", first.c_str());
        return 1;
    }
    host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    // Noise compresses badly, which keeps the JPEG large for its dimensions. The same band is
    // joined three times to make an RGB image.
    const vips::VImage noise = vips::VImage::gaussnoise(1400, 1000, vips::VImage::option()->set("sigma", 40.0));
    const vips::VImage picture = noise.bandjoin({noise, noise}).cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string legit_jpeg = encode(picture, ".jpg[Q=92]");
    const std::string small_png = encode(picture.crop(0, 0, 8, 8), ".png[strip]");
    const std::string small_jpeg = encode(picture.crop(0, 0, 64, 64), ".jpg");
    // The requests are built once, before the storm, so that the client threads spend their time
    // sending. They are shared by reference and not changed afterwards.
    const std::string bombs[] = {upload(xmp_bomb(small_png), quellix::server::kDeepfakePath),
                                 upload(icc_bomb(small_jpeg), quellix::server::kExifPath),
                                 upload(png_icc_bomb(small_png), quellix::server::kExifPath)};
    const std::string legit = upload(legit_jpeg, quellix::server::kExifPath);
    std::printf("quellix-service pid %d on port %d, %ld MB at start; legitimate file %.2f MB, XMP bomb %.2f MB, "
                "ICC bombs %.2f MB (JPEG) and %.2f MB (PNG); storm of %d s\n",
                service, port, status_kb(service, "VmRSS:") / 1024, static_cast<double>(legit_jpeg.size()) / 1e6,
                static_cast<double>(bombs[0].size()) / 1e6, static_cast<double>(bombs[1].size()) / 1e6,
                static_cast<double>(bombs[2].size()) / 1e6, seconds);
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    Tally smuggling, trickling, bombing;
    std::atomic<int> idle_reopened{0};

    // 200 clients: Content-Length 1 with chunked, then a chunk of 1 MiB.
    const std::string framing = "POST " + std::string(quellix::server::kDeepfakePath) + " HTTP/1.1\r\n" + host_line +
                                "Content-Type: multipart/form-data; boundary=" + kBoundary +
                                "\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                                std::string(1 << 20, 'c') + "\r\n0\r\n\r\n";
    for (int i = 0; i < 200; ++i)
        threads.emplace_back([&] {
            // The chunk size 100000 in the request is hexadecimal, 1,048,576, and matches the 1
            // MiB of data that follows it.
            while (!stop) {
                const int fd = connect_to(port);
                if (fd < 0) {
                    smuggling.add(0);
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                // The result is ignored on purpose: the service may answer and close before the
                // body is out, and that answer can still be read.
                send_all(fd, framing);
                smuggling.add(read_status(fd));
                close(fd);
                std::this_thread::sleep_for(50ms);
            }
        });
    // 10 uploads stating 50.5 MiB, at 80 KB/s each.
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            const std::string head = "POST " + std::string(quellix::server::kExifPath) + " HTTP/1.1\r\n" + host_line +
                                     "Content-Type: multipart/form-data; boundary=" + kBoundary +
                                     "\r\nContent-Length: " + std::to_string(50 * 1024 * 1024 + 512 * 1024) + "\r\n\r\n";
            const std::string piece(8000, 't');
            while (!stop) {
                const int fd = connect_to(port);
                if (fd < 0) break;
                bool sending = send_all(fd, head + "--" + kBoundary + "\r\n");
                while (!stop && sending) {
                    // The poll is both the pacing and the watch for an answer: it waits up to 100
                    // ms, then 8000 bytes go out, which makes 80 KB/s.
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 100) > 0) break;  // answered or cut
                    sending = send_all(fd, piece);
                }
                // Once the run is over nothing is read, and -1 records the upload as unfinished.
                // Otherwise the service has answered or cut the connection, and its status is
                // read, 0 if there was none.
                trickling.add(stop ? -1 : read_status(fd));
                close(fd);
            }
        });
    // 32 clients posting the bombs in turn.
    for (int i = 0; i < 32; ++i)
        threads.emplace_back([&, i] {
            // Starting at the client's own index spreads the payloads from the first round: client
            // 0 begins with the XMP packet, 1 with the JPEG profile, 2 with the PNG one, 3 with
            // XMP again.
            for (std::size_t n = static_cast<std::size_t>(i); !stop; ++n) {
                const int fd = connect_to(port);
                if (fd < 0) {
                    bombing.add(0);
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                send_all(fd, bombs[n % std::size(bombs)]);
                bombing.add(read_status(fd));
                close(fd);
            }
        });
    // 256 idle connections, reopened when the service closes one.
    threads.emplace_back([&] {
        std::vector<pollfd> idle;
        for (int i = 0; i < 256; ++i)
            if (const int fd = connect_to(port); fd >= 0) idle.push_back({fd, POLLIN, 0});
        while (!stop) {
            // The 100 ms limit lets the loop notice the stop flag even when no connection has
            // anything to report.
            if (poll(idle.data(), idle.size(), 100) <= 0) continue;
            for (auto& p : idle) {
                if (p.revents == 0) continue;
                char sink[512];
                // Received bytes mean the connection still delivers data, so it is kept. Zero or
                // an error means it is gone and has to be replaced.
                if (recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
                close(p.fd);
                p.fd = connect_to(port);
                p.revents = 0;
                ++idle_reopened;
            }
        }
        for (const auto& p : idle)
            if (p.fd >= 0) close(p.fd);
    });

    // Memory, sampled while the storm lasts.
    long peak_rss = 0;
    // Kept apart from the other threads and joined on its own. peak_rss is a plain long, so it may
    // be read only after that join.
    std::thread sampler([&] {
        while (!stop) {
            peak_rss = std::max(peak_rss, status_kb(service, "VmRSS:"));
            std::this_thread::sleep_for(50ms);
        }
    });

    // The legitimate client, once the storm is up.
    std::this_thread::sleep_for(2s);
    std::vector<double> times;
    Tally legit_statuses;
    // The 2 s already slept are taken off, so the default run of 20 s leaves 18 s of legitimate
    // uploads.
    const auto until = Clock::now() + std::chrono::seconds(seconds - 2);
    while (Clock::now() < until) {
        const auto t0 = Clock::now();
        const int fd = connect_to(port);
        int status = 0;
        if (fd >= 0) {
            if (send_all(fd, legit)) status = read_status(fd);
            close(fd);
        }
        // Failed attempts are timed as well and recorded with status 0, so a refused connection is
        // not left out of the figures.
        times.push_back(ms(Clock::now() - t0));
        legit_statuses.add(status);
        std::this_thread::sleep_for(100ms);
    }
    // The flag must be set before the joins, since the client loops end on it. A thread inside a
    // blocking call sees it only when that call returns.
    stop = true;
    for (auto& t : threads) t.join();
    sampler.join();
    // Both the median, taken at the middle index, and the maximum, taken from the back, rely on
    // this order.
    std::sort(times.begin(), times.end());
    const auto late = std::count_if(times.begin(), times.end(), [](double t) { return t > 2000; });
    std::printf("CL+TE clients: %s\n", smuggling.text().c_str());
    std::printf("tricklers stating 50.5 MiB: %s (cut at 10 s + 50.5 s, or for room)\n", trickling.text().c_str());
    std::printf("XMP and ICC bombs: %s\n", bombing.text().c_str());
    std::printf("idle connections reopened after being closed: %d\n", idle_reopened.load());
    std::printf("legitimate 1 MB uploads: %zu sent, %s; p50 %.1f ms, max %.1f ms, %ld over 2 s (goal: every one "
                "200 within 2 s)\n",
                times.size(), legit_statuses.text().c_str(), times.empty() ? 0 : times[times.size() / 2],
                times.empty() ? 0 : times.back(), static_cast<long>(late));
    // Sampling every 50 ms can miss a short spike, so the kernel's own high-water mark is printed
    // beside it. It has to be read while the service is still running, hence before the signal.
    std::printf("service peak memory: %ld MB sampled RSS, %ld MB high-water mark (goal: < 1 GB)\n", peak_rss / 1024,
                status_kb(service, "VmHWM:") / 1024);
    kill(service, SIGTERM);
    int status = 0;
    waitpid(service, &status, 0);
    // Clean means a normal exit with code 0; a service killed by the signal itself does not count.
    std::printf("service stopped: %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "cleanly" : "NOT cleanly");
    return 0;
}
