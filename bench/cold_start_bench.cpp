// Time from exec to the first frame on screen: Quellix beside a minimal Qt 6 window, each
// started many times, alternately, on a private Xvfb. Prints figures; not a test.
//
//   quellix-bench-cold-start [RUNS]      (default 20 runs of each)
//
// "First frame" is the moment the program's top-level window is mapped and its centre is
// no longer the black the server gave it (Xvfb runs with -br, and a Qt window has no
// background of its own until it paints). The clock starts just before fork.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Xvfb {
    pid_t pid = -1;
    std::string display;
};

// Xvfb on the first free display it finds; it writes the number to our pipe.
Xvfb start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    Xvfb x;
    x.pid = fork();
    if (x.pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-br",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
        const ssize_t n = read(fds[0], buffer + got, sizeof buffer - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (std::memchr(buffer, '\n', got)) break;
    }
    close(fds[0]);
    if (got == 0) return {};
    x.display = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
    return x;
}

std::vector<Window> top_levels(Display* d) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}

// Whether any of the new, mapped top-level windows shows something other than black at
// its centre.
bool painted(Display* d, const std::vector<Window>& before) {
    for (const Window w : top_levels(d)) {
        if (std::find(before.begin(), before.end(), w) != before.end()) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 16 || a.height < 16)
            continue;
        XImage* image = XGetImage(d, w, a.width / 2 - 4, a.height / 2 - 4, 8, 8, AllPlanes, ZPixmap);
        if (!image) continue;
        bool lit = false;
        for (int y = 0; y < 8 && !lit; ++y)
            for (int x = 0; x < 8 && !lit; ++x) lit = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
        XDestroyImage(image);
        if (lit) return true;
    }
    return false;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a window may vanish mid-query

// Milliseconds from fork to the first frame of `program`; negative when none came in 20 s.
double first_frame_ms(Display* d, const std::string& display, const std::string& home,
                      const std::vector<std::string>& argv) {
    // The windows of the run before must be gone: the next client may be given their ids.
    static const std::vector<Window> before = top_levels(d);
    for (int i = 0; i < 400 && top_levels(d) != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Where the launchers start Quellix: beside its icon.png.
        if (chdir(QUELLIX_DATA_DIR) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        const int err = open((home + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(20)) {
        if (painted(d, before)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "cold start: %s ended before its first frame (status %d)\n", argv[0].c_str(), status);
            if (std::system(("tail -n 5 '" + home + "/stderr' >&2").c_str()) != 0) {}
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (ms < 0) std::fprintf(stderr, "cold start: no frame from %s in 20 s\n", argv[0].c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XSync(d, False);
    return ms;
}

struct Figures {
    double median = 0, min = 0, p90 = 0;
};

Figures summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v[(n * 9) / 10 < n ? (n * 9) / 10 : n - 1]};
}

int count_libraries(const std::string& program) {
    const std::string command = "ldd '" + program + "' 2>/dev/null | wc -l";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    const Xvfb x = start_xvfb();
    if (x.pid <= 0 || x.display.empty()) {
        std::fprintf(stderr, "cold start: cannot start Xvfb\n");
        return 1;
    }
    Display* d = nullptr;
    for (int i = 0; i < 100 && !d; ++i) {
        d = XOpenDisplay(x.display.c_str());
        if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!d) {
        std::fprintf(stderr, "cold start: cannot open %s\n", x.display.c_str());
        kill(x.pid, SIGTERM);
        return 1;
    }
    XSetErrorHandler(ignore_errors);

    char home_template[] = "/tmp/quellix-cold-start-XXXXXX";
    const std::string home = mkdtemp(home_template);
    const std::vector<std::string> minimal = {QUELLIX_MINIMAL_WINDOW};
    const std::vector<std::string> labelled = {QUELLIX_MINIMAL_WINDOW, "--label"};
    const std::vector<std::string> emoji = {QUELLIX_MINIMAL_WINDOW, "--emoji"};
    // A service address where nothing listens: the first frame must not wait for one.
    const std::vector<std::string> quellix = {QUELLIX_BINARY, "--service", "http://127.0.0.1:9"};

    // One of each first, so both start from a warm file cache.
    first_frame_ms(d, x.display, home, minimal);
    first_frame_ms(d, x.display, home, labelled);
    first_frame_ms(d, x.display, home, emoji);
    first_frame_ms(d, x.display, home, quellix);
    std::vector<double> a, l, e, b;
    for (int i = 0; i < runs; ++i) {
        const double m = first_frame_ms(d, x.display, home, minimal);
        const double t = first_frame_ms(d, x.display, home, labelled);
        const double g = first_frame_ms(d, x.display, home, emoji);
        const double q = first_frame_ms(d, x.display, home, quellix);
        if (m < 0 || t < 0 || g < 0 || q < 0) continue;  // said why above
        a.push_back(m);
        l.push_back(t);
        e.push_back(g);
        b.push_back(q);
    }
    XCloseDisplay(d);
    kill(x.pid, SIGTERM);
    waitpid(x.pid, nullptr, 0);
    std::string cleanup = "rm -rf '" + home + "'";
    if (std::system(cleanup.c_str()) != 0) {}
    if (a.empty()) return 1;

    const Figures fm = summarise(a), fl = summarise(l), fe = summarise(e), fq = summarise(b);
    std::printf("first frame under Xvfb, %zu runs each (ms)       median     min     p90   libraries\n", a.size());
    std::printf("  minimal Qt 6 window (QWidget)            %8.1f %7.1f %7.1f   %5d\n", fm.median, fm.min, fm.p90,
                count_libraries(QUELLIX_MINIMAL_WINDOW));
    std::printf("  minimal Qt 6 window with a label         %8.1f %7.1f %7.1f   %5d\n", fl.median, fl.min, fl.p90,
                count_libraries(QUELLIX_MINIMAL_WINDOW));
    std::printf("  minimal Qt 6 window, a label with emoji  %8.1f %7.1f %7.1f   %5d\n", fe.median, fe.min, fe.p90,
                count_libraries(QUELLIX_MINIMAL_WINDOW));
    std::printf("  quellix (icon.png in its folder)         %8.1f %7.1f %7.1f   %5d\n", fq.median, fq.min, fq.p90,
                count_libraries(QUELLIX_BINARY));
    std::printf("  quellix / bare window (median)           %8.2fx\n", fq.median / fm.median);
    std::printf("  quellix / window with a label (median)   %8.2fx   (goal: at most 1.30x)\n", fq.median / fl.median);
    std::printf("  quellix / label with emoji (median)      %8.2fx\n", fq.median / fe.median);
    return 0;
}
