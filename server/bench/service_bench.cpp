// Figures for the local service, run against the real quellix-service on a loopback port:
// latency per endpoint and file size with the upload included, the same answers without
// HTTP, throughput at 1, 8 and 32 clients, the worst hostile files under 32 clients, peak
// and idle memory of the service; beside them `exiv2 -pa` on the same files.
//
//   quellix-bench-service [--quick]      (--quick: fewer samples, no 10 s idle wait)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <httplib.h>
#include <vips/vips8>

#include "analysis_service.h"
#include "c2pa.h"
#include "container_walk.h"
#include "forensics/compression.h"
#include "forensics/watermark.h"
#include "metadata.h"
#include "image_probe.h"

// Builds a set of ordinary and malformed images in memory, writes the ordinary ones to a temporary
// directory, starts the service as a child process and posts the images to it from client threads,
// printing a table or summary line after each stage. Timings are collected as plain vectors of
// milliseconds and reduced by one percentile helper. Some stages call the same answer and analyser
// functions directly in this process, to separate their cost from that of HTTP. The order of
// stages matters, because peak memory is read from a counter that never falls: the malformed
// inputs run first, the heavy ones last. The child is stopped only after its last memory reading.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quellix::server::kDeepfakePath;
using quellix::server::kExifPath;

// The steady clock never jumps when the system time is adjusted, so a span can't come out
// negative.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One input under its printed name, which also serves as its lookup key. The path stays empty for
// the malformed inputs, which are only ever posted from memory.
struct Sample {
    std::string name;
    std::string bytes;
    std::string path;  // on disk, for exiv2
};

// The suffix selects the format and carries the encoder's options in brackets. libvips allocates
// the buffer and hands it over, so it is copied into the string and then released with g_free. A
// failed encode throws, and nothing here catches it.
std::string encode(const vips::VImage& image, const char* suffix) {
    void* buf = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

// Grain softened by a blur, in two bands (grey and alpha: a braced list given to bandjoin
// joins one image). The PNG, HEIF and WebP rows and the 1 MP JPEG keep it, so their
// figures stay comparable with earlier runs.
vips::VImage grain(int width, int height) {
    // Evaluation in libvips is lazy: these lines only describe a pipeline, and the pixels are
    // computed by copy_memory at the end. Without that step each later encode or crop would
    // generate its input again.
    const vips::VImage noise = vips::VImage::gaussnoise(width, height,
                                                        vips::VImage::option()->set("sigma", 40.0)->set("mean", 128.0));
    const vips::VImage soft = noise.gaussblur(1.2).cast(VIPS_FORMAT_UCHAR);
    const vips::VImage xy = vips::VImage::xyz(width, height);
    // A left-to-right ramp built from the x coordinate: at width 1224, column 0 gives 0 and column
    // 1223 gives 254 after the cast. Averaged with the noise, it gives the grey band a slow
    // gradient.
    const vips::VImage tint = ((xy[0] * 255 / width)).cast(VIPS_FORMAT_UCHAR);
    return soft.bandjoin({(soft + tint) / 2, soft}).cast(VIPS_FORMAT_UCHAR).copy_memory();
}

// Fractal noise: Perlin octaves from `cell` pixels down to 2, each `falloff` times the last.
vips::VImage fractal(int width, int height, int cell, int seed, double falloff) {
    // The sum starts as float because Perlin values are signed and fractional; an 8-bit
    // accumulator would lose them. A cell of 1024 gives ten octaves, 1024 down to 2, and with a
    // falloff of 0.7 the last has a weight of about 0.04. Adding the cell size to the seed gives
    // each octave its own pattern.
    vips::VImage sum = vips::VImage::black(width, height).cast(VIPS_FORMAT_FLOAT);
    double amplitude = 1;
    for (int c = cell; c >= 2; c /= 2, amplitude *= falloff)
        sum = sum + vips::VImage::perlin(width, height, vips::VImage::option()->set("cell_size", c)->set("seed", seed + c)) *
                        amplitude;
    return sum;
}

// The 24 MP JPEG rows: photograph-like content in colour: detail at every scale, sharp outlines, sensor grain
// and smoother colour, so a 24 MP JPEG of it at quality 92 is the size a camera's is
// (about 6 MB) and its chroma is real work for the decoder.
vips::VImage photo(int width, int height) {
    const vips::VImage detail = fractal(width, height, 1024, 1, 0.7);
    const vips::VImage black = vips::VImage::black(width, height);
    // Thresholding smooth noise at zero turns it into a mask of 0 and 1 with hard borders. The
    // same mask feeds luma and one chroma plane, so brightness and colour change along the same
    // outlines.
    const vips::VImage outlines = (fractal(width, height, 512, 8, 0.5) > 0).ifthenelse(black + 1, black).cast(VIPS_FORMAT_FLOAT);
    // Luma is centred near 100, and crossing an outline moves it by 50. The sensor grain has mean
    // 0, so it adds texture without shifting the brightness.
    const vips::VImage y = detail * 180 + outlines * 50 + 100 +
                           vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 2.5)->set("mean", 0.0));
    // Both chroma planes are kept around zero, without the offset of 128 used in stored YCbCr, so
    // the conversion to RGB below needs no subtraction. A cr of 10, for example, adds about 14 to
    // red and takes about 7 from green.
    const vips::VImage cb = fractal(width, height, 1024, 12, 0.45) * 90 + outlines * 15;
    const vips::VImage cr = fractal(width, height, 1024, 14, 0.45) * 90 - 10;
    // bandjoin of a braced list would join one image: the vector is spelt out.
    const vips::VImage rgb = vips::VImage::bandjoin(
        std::vector<vips::VImage>{y + cr * 1.402, y - cb * 0.344 - cr * 0.714, y + cb * 1.772});
    // The cast clips values outside 0 to 255 instead of wrapping them. The copy then labels the
    // three bands as sRGB without touching the pixels, and copy_memory renders once what several
    // encodes and thumbnails will read.
    return rgb.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// As a camera writes it: Make and Model, and a 160-pixel preview of the picture in IFD1.
std::string with_camera_preview(const std::string& jpeg, const vips::VImage& picture) {
    const std::string preview = encode(picture.thumbnail_image(160), ".jpg[Q=85,strip]");
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                           static_cast<long>(jpeg.size()));
    // Existing metadata has to be read before tags are added, since writeMetadata stores the image
    // object's whole current set.
    image->readMetadata();
    image->exifData()["Exif.Image.Make"] = "Canon";
    image->exifData()["Exif.Image.Model"] = "EOS 90D";
    Exiv2::ExifThumb(image->exifData())
        .setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(preview.data()), static_cast<long>(preview.size()));
    image->writeMetadata();
    // The image was opened from memory, so writeMetadata updates the object's own IO and leaves
    // the input string as it was. The finished JPEG therefore has to be read back from that IO,
    // from its start, and copied out before the buffer is freed.
    Exiv2::BasicIo& io = image->io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    io.close();
    return {reinterpret_cast<const char*>(buf.pData_), static_cast<std::size_t>(buf.size_)};
}

// Most significant byte first, as PNG lengths are stored: 0x80000000 becomes 80 00 00 00. The
// braced list builds the string from four characters, so zero bytes are kept.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Rewrites only the dimensions in the frame header, leaving the compressed data as small as it
// was. Counted from the FF byte, the header has its length at 2, precision at 4, height at 5 and
// width at 7, both big-endian, so 16384 is written as 40 00. The scan stops at the first baseline
// (C0) or progressive (C2) marker; without one the JPEG comes back unchanged.
std::string claim_jpeg_size(std::string jpeg, int width, int height) {
    // Starts after the two-byte start marker. The bound keeps the furthest byte written, i + 8,
    // inside the string.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto m = static_cast<unsigned char>(jpeg[i + 1]);
        if (jpeg[i] == '\xFF' && (m == 0xC0 || m == 0xC2)) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width);
            break;
        }
    }
    return jpeg;
}

// A file that can't be opened yields an empty string and no error. In with_store_of an empty
// carrier means no segments are found, and the JPEG is returned as it was.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `jpeg` with the APP11 (C2PA) segments of `carrier` put right after its start marker. The
// store's hashes and signature were made for the carrier, so validation runs every check
// (data hash over the whole file, claim signature, chain) and reports a mismatch.
std::string with_store_of(const std::string& jpeg, const std::string& carrier) {
    std::string segments;
    // Walks the carrier segment by segment, and ends at the first byte that isn't FF or at the
    // start of scan (DA), after which compressed data follows.
    for (std::size_t i = 2; i + 4 <= carrier.size() && carrier[i] == '\xFF';) {
        const auto marker = static_cast<unsigned char>(carrier[i + 1]);
        if (marker == 0xDA) break;
        // The stored length counts its own two bytes but not the marker, hence the extra 2: a
        // length field of 16 means 18 bytes to copy and to step over.
        const std::size_t length = (static_cast<unsigned char>(carrier[i + 2]) << 8) |
                                   static_cast<unsigned char>(carrier[i + 3]);
        if (marker == 0xEB) segments += carrier.substr(i, 2 + length);
        i += 2 + length;
    }
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// The service as a child process, so its memory is its own.
struct Service {
    pid_t pid = -1;
    int port = 0;

    // Asks for port 0, so the kernel picks a free one, and learns which from the first line the
    // child prints. Returning true means that line was read and ended in a port number, so
    // requests can be sent.
    bool start(const char* binary) {
        int out[2];
        if (pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, and it closes the read
        // end, which belongs to the parent.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // request log
        char* argv[] = {const_cast<char*>(binary), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
        const int rc = posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of the write end before reading. Otherwise a child that
        // exits without printing would never produce end of file, and the read loop would wait
        // forever.
        close(out[1]);
        if (rc != 0) return false;
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) return false;
        port = std::atoi(line.c_str() + colon + 1);
        return port > 0;
    }
    // Looks up one line of the child's /proc status; the field name must include its colon, as in
    // "VmRSS:" for current or "VmHWM:" for peak resident memory. The result is in kB, or -1 when
    // the field or the process is gone, which integer division by 1024 prints as 0 MB.
    long status_kb(const char* field) const {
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
    // Must be called explicitly, as there is no destructor. The guard matters because kill with -1
    // would signal every process the user may signal. Waiting reaps the child, and resetting the
    // pid makes a second call do nothing.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A status of 0 means no HTTP answer arrived, for instance after a refused connection or a
// timeout.
struct Reply {
    int status = 0;
    double ms = 0;
};

// Opens a new client for each request, so the figure includes connecting as well as uploading and
// waiting for the answer. The file is copied into the form items before the clock starts;
// assembling the multipart body inside Post is counted.
Reply post(int port, std::string_view path, const std::string& file) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    const httplib::MultipartFormDataItems items = {{"image", file, "upload.bin", "application/octet-stream"}};
    const auto start = Clock::now();
    const auto result = client.Post(std::string(path).c_str(), items);
    return {result ? result->status : 0, ms_since(start)};
}

// Measures the whole command, shell and interpreter start included. The exit status is ignored, so
// the figure means something only where the tool is installed.
double exiftool_quality_ms(const std::string& path) {
    const std::string command = "exiftool -JPEGQualityEstimate '" + path + "' > /dev/null 2>&1";
    const auto start = Clock::now();
    (void)std::system(command.c_str());
    return ms_since(start);
}

// Also a full process launch, which is what a caller shelling out to the tool would pay per file.
double exiv2_ms(const std::string& path) {
    const std::string command = "exiv2 -pa '" + path + "' > /dev/null 2>&1";
    const auto start = Clock::now();
    (void)std::system(command.c_str());
    return ms_since(start);
}

// curl's own time_total for one upload, in ms; negative when curl failed.
double curl_ms(int port, std::string_view path, const std::string& file) {
    const std::string command = "curl -s -o /dev/null -w '%{time_total}' -F 'image=@" + file + "' http://127.0.0.1:" +
                                std::to_string(port) + std::string(path);
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    pclose(p);
    return seconds * 1000;
}

// The service in this process, with its own limits (the body kept in memory or spooled).
struct InProcess {
    quellix::server::AnalysisService service;
    int port;
    std::thread thread;
    explicit InProcess(quellix::server::ServiceLimits limits)
        : service([](const std::string&) {}, std::move(limits)), port(service.bind("127.0.0.1", 0)),
          thread([this] { service.listen(); }) {}
    // Stopping comes first, since the join waits for listen to return.
    ~InProcess() {
        service.stop();
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (VIPS_INIT(argv[0]) != 0) return 1;
    quellix::server::init_image_libraries();
    // A peer closing a connection in mid-upload then causes a failed write, counted as a bad
    // reply, instead of ending the benchmark. Ignored signals stay ignored across exec, so the
    // child starts with the same setting.
    std::signal(SIGPIPE, SIG_IGN);

    // mkdtemp fills in the X characters in place, so this has to be a writable array, and dir
    // points into it.
    char dir_template[] = "/tmp/quellix-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;

    std::printf("making files...\n");
    // Generating the 24 MP images takes a while, and output sent to a pipe or file would otherwise
    // sit in the buffer meanwhile.
    std::fflush(stdout);
    const vips::VImage mp1 = grain(1224, 816), mp24 = grain(6000, 4000), photo24 = photo(6000, 4000);
    // libvips leaves chroma whole at quality 90 and above unless told.
    const std::string jpeg24 = encode(photo24, ".jpg[Q=92,subsample-mode=on,strip]");
    const std::string jpeg24_444 = encode(photo24, ".jpg[Q=92,subsample-mode=off,strip]");
    // Names are looked up below and matched by the prefix "JPEG 24 MP", so renaming a row can
    // change which stages use it. The first entry must stay the 1 MP JPEG, as the last throughput
    // table takes it by position.
    std::vector<Sample> files = {
        {"JPEG 1 MP", encode(mp1, ".jpg[Q=90]"), ""},
        {"JPEG 24 MP", jpeg24, ""},
        {"JPEG 24 MP 4:4:4", jpeg24_444, ""},
        {"JPEG 24 MP progressive", encode(photo24, ".jpg[Q=92,subsample-mode=on,interlace,strip]"), ""},
        {"JPEG 24 MP + EXIF preview", with_camera_preview(jpeg24, photo24), ""},
        {"JPEG 24 MP 4:4:4 + EXIF", with_camera_preview(jpeg24_444, photo24), ""},
        // Restart markers every 4 MCUs, as many cameras write them.
        {"JPEG 24 MP + EXIF, RST", with_camera_preview(encode(photo24, ".jpg[Q=92,subsample-mode=on,strip,restart-interval=4]"), photo24), ""},
        {"JPEG 24 MP + C2PA", with_store_of(jpeg24, read_file(QUELLIX_C2PA_MADE_DIR "/generated-es256.jpg")), ""},
        {"PNG 1 MP", encode(mp1, ".png"), ""},
        {"HEIF 1 MP", encode(mp1, ".heic"), ""},
        {"WebP 1 MP", encode(mp1, ".webp"), ""},
        {"PNG 24 MP", encode(mp24, ".png"), ""},
        {"HEIF 24 MP", encode(mp24, ".heic"), ""},
        {"WebP 24 MP", encode(mp24, ".webp"), ""},
    };
    // The name must be in the list, because the search result is dereferenced unchecked.
    // References and the pointers in heavy refer to elements of files, so the vector must not grow
    // or be reordered from here on.
    auto named = [&](std::string_view name) -> const Sample& {
        return *std::find_if(files.begin(), files.end(), [&](const Sample& f) { return f.name == name; });
    };
    // The files whose check decodes or inflates every pixel: the service's heaviest traffic.
    const std::vector<const Sample*> heavy = {&named("PNG 24 MP"), &named("HEIF 24 MP"), &named("WebP 24 MP")};
    // Its first 33 bytes are the 8-byte signature and the complete 25-byte IHDR chunk: length,
    // type, 13 bytes of data and checksum. The malformed PNG keeps just those and adds a text
    // chunk whose claimed length is followed by only two bytes.
    const std::string small_png = encode(mp1.crop(0, 0, 8, 8), ".png[strip]");
    // Each of these is tiny but announces far more data or pixels than it holds, and the expected
    // answer is 400.
    const std::vector<Sample> hostile = {
        {"PNG tEXt claiming 2 GiB", small_png.substr(0, 33) + be32(0x80000000u) + "tEXt" + "k" + std::string(1, '\0'), ""},
        {"JPEG frame 16384^2 over 32^2 data", claim_jpeg_size(encode(mp1.crop(0, 0, 32, 32), ".jpg"), 16384, 16384), ""},
        {"progressive JPEG header 16384^2",
         claim_jpeg_size(encode(mp1.crop(0, 0, 32, 32), ".jpg[interlace]"), 16384, 16384), ""},
        {"GIF screen 8240 x 16416", [&] {
             std::string gif = encode(mp1.crop(0, 0, 16, 16), ".gif");
             // A GIF stores its screen size from byte 6, width then height, low byte first: 8240
             // is 0x2030, written 30 20, and 16416 is 0x4020, written 20 40.
             gif[6] = static_cast<char>(8240 & 255);
             gif[7] = static_cast<char>(8240 >> 8);
             gif[8] = static_cast<char>(16416 & 255);
             gif[9] = static_cast<char>(16416 >> 8);
             return gif;
         }(), ""},
    };
    for (auto& f : files) {
        // The element's offset in the vector numbers the file, which needs the loop to run by
        // reference. The temporary stream closes at the end of its statement, so the data is on
        // disk before a tool opens it.
        f.path = std::string(dir) + "/" + std::to_string(&f - files.data()) + ".img";
        std::ofstream(f.path, std::ios::binary) << f.bytes;
    }

    {
        const Sample& signed_file = named("JPEG 24 MP + C2PA");
        // Printed so that a reader can see what state the transplanted store leads to, and so
        // which validation work the timings of that row contain.
        const quellix::c2pa::Report credentials =
            quellix::c2pa::validate(signed_file.bytes, quellix::c2pa::TrustSettings{});
        std::string codes;
        for (const auto& code : credentials.codes) codes += " " + code;
        std::printf("%s: Content Credentials %s, codes:%s\n", signed_file.name.c_str(),
                    std::string(quellix::c2pa::state_name(credentials.state)).c_str(), codes.c_str());
    }

    Service service;
    if (!service.start(QUELLIX_SERVICE_BINARY)) {
        std::fprintf(stderr, "cannot start %s\n", QUELLIX_SERVICE_BINARY);
        return 1;
    }
    std::printf("service pid %d on 127.0.0.1:%d, idle at start %ld MB\n\n", service.pid, service.port,
                service.status_kb("VmRSS:") / 1024);

    // The worst files first, so the service's peak so far is theirs alone.
    {
        constexpr int kClients = 32;
        const auto run_for = std::chrono::seconds(quick ? 2 : 5);
        std::atomic<int> requests{0}, wrong{0};
        // One slot per client, sized before the threads start and written only by its owner, so no
        // lock is needed. The maximum is taken after the joins.
        std::vector<double> worst(kClients, 0);
        std::vector<std::thread> clients;
        const auto until = Clock::now() + run_for;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                // Counting from the client's own number spreads the 32 clients over the four
                // files, eight starting on each. The deadline is checked only before a request, so
                // one already under way is completed and counted.
                for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < until; ++i) {
                    const Sample& s = hostile[i % hostile.size()];
                    const Reply r = post(service.port, i % 2 ? kExifPath : kDeepfakePath, s.bytes);
                    ++requests;
                    // A missing answer has status 0 and so counts as wrong too, which makes a
                    // crash or a timeout visible here.
                    if (r.status != 400) ++wrong;
                    worst[static_cast<std::size_t>(c)] = std::max(worst[static_cast<std::size_t>(c)], r.ms);
                }
            });
        }
        for (auto& t : clients) t.join();
        std::printf("hostile files, %d clients for %lld s: %d requests, %d not answered 400, slowest %.1f ms, "
                    "service peak %ld MB (goal: < 1 GB, each 400 within 1 s)\n\n",
                    kClients, static_cast<long long>(run_for.count()), requests.load(), wrong.load(),
                    *std::max_element(worst.begin(), worst.end()), service.status_kb("VmHWM:") / 1024);
    }

    std::vector<std::pair<std::string, double>> deepfake_in_process;
    std::printf("%-25s %10s | %-9s %8s %8s %8s | %9s | %9s\n", "file", "size", "endpoint", "p50 ms",
                "p90 ms", "max ms", "no HTTP", "exiv2 -pa");
    for (const auto& f : files) {
        // Compares addresses, not contents, so f has to be a reference into the same vector that
        // heavy points into.
        const bool slow = std::find(heavy.begin(), heavy.end(), &f) != heavy.end();
        // Quick mode and the heavy files get 5 samples, other files above 4 MB get 15 and the rest
        // 40. The external tool runs a third as often but at least three times: 3, 5 or 13 runs.
        const int n = quick || slow ? 5 : (f.bytes.size() > 4'000'000 ? 15 : 40);
        std::vector<double> tool;
        for (int i = 0; i < std::max(3, n / 3); ++i) tool.push_back(exiv2_ms(f.path));
        for (const auto& [label, path, answer] :
             {std::tuple{"exif_data", kExifPath, &quellix::server::answer_exif},
              std::tuple{"deep_fake", kDeepfakePath, &quellix::server::answer_deepfake}}) {
            std::vector<double> http, direct;
            int status = 0;
            (void)post(service.port, path, f.bytes);  // warm
            // HTTP and direct calls take turns within one loop, so a change in machine load or
            // clock speed affects both columns alike.
            for (int i = 0; i < n; ++i) {
                const Reply r = post(service.port, path, f.bytes);
                status = r.status;
                http.push_back(r.ms);
                const auto start = Clock::now();
                (void)answer(f.bytes);
                direct.push_back(ms_since(start));
            }
            // A search anchored at position 0 is a prefix test, so every 24 MP JPEG variant is
            // collected for the goal list printed after the table.
            if (path == kDeepfakePath && f.name.rfind("JPEG 24 MP", 0) == 0)
                deepfake_in_process.emplace_back(f.name, percentile(direct, 0.5));
            std::printf("%-25s %8.1f MB | %-9s %8.1f %8.1f %8.1f | %6.1f ms | %6.1f ms%s\n", f.name.c_str(),
                        static_cast<double>(f.bytes.size()) / 1e6, label, percentile(http, 0.5),
                        percentile(http, 0.9), percentile(http, 1.0), percentile(direct, 0.5),
                        percentile(tool, 0.5), status == 200 ? "" : "  (not 200!)");
        }
    }
    std::printf("goals, 24 MP JPEG at p50: exif_data <= 60 ms, deep_fake <= 100 ms\n");
    std::printf("goal: deep_fake of a 24 MP JPEG with everything (compression history, double compression, EXIF "
                "preview, watermark) at most 60 ms in-process, p50 without HTTP:\n");
    for (const auto& [name, ms] : deepfake_in_process)
        std::printf("  %-25s %6.1f ms%s\n", name.c_str(), ms, ms <= 60 ? "" : "  (over the goal)");
    std::printf("\n");

    // The watermark analyser's share of deep_fake, on the index the request builds anyway.
    std::printf("%-25s | %-22s\n", "file", "watermark check p50 ms");
    for (const auto& f : files) {
        // Index and probe are made once, outside the timed loop, so the figure is the analyser's
        // cost alone. Files the probe rejects get no row.
        const auto index = quellix::server::index_container(f.bytes);
        const auto probe = quellix::server::probe_image(index);
        if (!probe.ok) continue;
        std::vector<double> spent;
        for (int i = 0; i < (quick ? 3 : 11); ++i) {
            const auto start = Clock::now();
            (void)quellix::server::forensics::watermark_findings(index, probe);
            spent.push_back(ms_since(start));
        }
        std::printf("%-25s | %8.1f\n", f.name.c_str(), percentile(spent, 0.5));
    }
    std::printf("\n");

    // The compression analyser's share of deep_fake (tables, coefficients, double
    // compression, preview), the memory it leases, and two tools on the same files.
    std::printf("%-25s | %-19s | %-17s | %-10s | %-14s\n", "file", "compression p50 ms", "lease MB",
                "exiv2 -pa", "exiftool -JPEGQualityEstimate");
    for (const auto& f : files) {
        const auto index = quellix::server::index_container(f.bytes);
        // Only JPEGs that passed the container check go on; the other formats are left out of this
        // table.
        if (index.format != quellix::server::ImageFormat::jpeg || !index.check.ok) continue;
        const auto metadata = quellix::server::read_metadata(index);
        std::vector<double> spent, exiv2, exiftool;
        for (int i = 0; i < (quick ? 3 : 11); ++i) {
            const auto start = Clock::now();
            (void)quellix::server::analyse_compression(index, metadata);
            spent.push_back(ms_since(start));
        }
        for (int i = 0; i < 3; ++i) {
            exiv2.push_back(exiv2_ms(f.path));
            exiftool.push_back(exiftool_quality_ms(f.path));
        }
        std::printf("%-25s | %8.1f            | %8.1f          | %6.1f ms  | %6.1f ms\n", f.name.c_str(),
                    percentile(spent, 0.5), static_cast<double>(quellix::server::coefficient_lease(index, metadata)) / 1e6,
                    percentile(exiv2, 0.5), percentile(exiftool, 0.5));
    }
    std::printf("lease: what the coefficient read takes from the decode budget, the most it holds\n\n");

    {
        const Sample& jpeg = named("JPEG 24 MP");
        const int n = quick ? 7 : 31;
        // Runs the given measurement n times and returns the median, index 3 of 7 or 15 of 31. A
        // failed curl run is negative and sorts to the front, so with 7 runs a negative figure
        // means at least four failed.
        auto p50_of = [&](auto&& one) {
            std::vector<double> v;
            for (int i = 0; i < n; ++i) v.push_back(one());
            return percentile(v, 0.5);
        };
        std::printf("%s (%.1f MB) exif_data, curl time_total, p50 of %d:\n", jpeg.name.c_str(),
                    static_cast<double>(jpeg.bytes.size()) / 1e6, n);
        (void)curl_ms(service.port, kExifPath, jpeg.path);
        std::printf("  quellix-service as installed:       %6.1f ms\n",
                    p50_of([&] { return curl_ms(service.port, kExifPath, jpeg.path); }));
        for (const bool spool : {false, true}) {
            quellix::server::ServiceLimits limits;
            // A threshold of 0 spools any body that isn't empty, while 2^40 bytes is far beyond
            // any upload made here, so everything stays in memory. Each variant's server is
            // destroyed at the end of its pass, before the next one starts.
            limits.spool_above = spool ? 0 : std::uint64_t{1} << 40;
            InProcess in(limits);
            (void)curl_ms(in.port, kExifPath, jpeg.path);
            std::printf("  in this process, every body %-8s %6.1f ms\n", spool ? "spooled:" : "in memory:",
                        p50_of([&] { return curl_ms(in.port, kExifPath, jpeg.path); }));
        }
        const double tool = p50_of([&] { return exiv2_ms(jpeg.path); });
        std::printf("  exiv2 -pa, the whole process:       %6.1f ms\n", tool);
        std::printf("goal: <= 10 ms, about 2 x exiv2 -pa\n\n");

        std::printf("throughput on %s (exif_data and deep_fake alternating):\n", jpeg.name.c_str());
        double at16 = 0, at32 = 0;
        for (const int clients_n : {16, 32}) {
            const auto run_for = std::chrono::seconds(quick ? 2 : 4);
            std::atomic<int> done{0}, failed{0};
            // An inner vector for each client, all created before the threads start, lets clients
            // append without locking. Only the counters are shared, and they are atomic.
            std::vector<std::vector<double>> times(static_cast<std::size_t>(clients_n));
            std::vector<std::thread> clients;
            const auto start = Clock::now();
            const auto until = start + run_for;
            for (int c = 0; c < clients_n; ++c) {
                clients.emplace_back([&, c] {
                    for (int i = 0; Clock::now() < until; ++i) {
                        const Reply r = post(service.port, i % 2 ? kExifPath : kDeepfakePath, jpeg.bytes);
                        times[static_cast<std::size_t>(c)].push_back(r.ms);
                        if (r.status == 200) ++done; else ++failed;
                    }
                });
            }
            for (auto& t : clients) t.join();
            std::vector<double> all;
            for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
            // Divides by the time that really passed, not the planned duration, because requests
            // begun before the deadline still finish and count. Failed requests are left out of
            // the rate, but their times remain in the percentiles.
            const double rate = done / (ms_since(start) / 1000);
            (clients_n == 16 ? at16 : at32) = rate;
            std::printf("  %2d clients: %7.0f requests/s, p50 %6.1f ms, p99 %6.1f ms, %d failed\n", clients_n, rate,
                        percentile(all, 0.5), percentile(all, 0.99), failed.load());
        }
        std::printf("goal: 32 clients at least the 16-client figure (%.2f x)\n\n", at16 > 0 ? at32 / at16 : 0.0);
    }

    const Sample& one_mp = files[0];
    std::printf("throughput on %s (exif_data and deep_fake alternating):\n", one_mp.name.c_str());
    for (const int clients_n : {1, 8, 32}) {
        const auto run_for = std::chrono::seconds(quick ? 2 : 4);
        std::atomic<int> done{0}, failed{0};
        std::vector<std::vector<double>> times(static_cast<std::size_t>(clients_n));
        std::vector<std::thread> clients;
        const auto start = Clock::now();
        const auto until = start + run_for;
        for (int c = 0; c < clients_n; ++c) {
            clients.emplace_back([&, c] {
                for (int i = 0; Clock::now() < until; ++i) {
                    const Reply r = post(service.port, i % 2 ? kExifPath : kDeepfakePath, one_mp.bytes);
                    times[static_cast<std::size_t>(c)].push_back(r.ms);
                    if (r.status == 200) ++done; else ++failed;
                }
            });
        }
        for (auto& t : clients) t.join();
        std::vector<double> all;
        for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
        const double seconds = ms_since(start) / 1000;
        std::printf("  %2d clients: %7.0f requests/s, p50 %6.1f ms, p99 %6.1f ms, max %7.1f ms, %d failed\n",
                    clients_n, done / seconds, percentile(all, 0.5), percentile(all, 0.99),
                    percentile(all, 1.0), failed.load());
    }
    std::printf("goal: >= 1000 requests/s at 32 clients, no 1 s stalls\n\n");

    {
        constexpr int kClients = 16;
        const auto run_for = std::chrono::seconds(quick ? 2 : 5);
        std::atomic<int> ok{0}, busy{0}, other{0};
        std::vector<std::thread> clients;
        const auto until = Clock::now() + run_for;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < until; ++i) {
                    // With three files and two endpoints, six consecutive values of i cover every
                    // pairing: 0 sends the PNG to deep_fake, 1 the HEIF to exif_data, and 3 the
                    // PNG to exif_data.
                    const Reply r = post(service.port, i % 2 ? kExifPath : kDeepfakePath, heavy[i % heavy.size()]->bytes);
                    // The conditional selects one of the three counters itself, and the increment
                    // then applies to it. Refusals with 503 are kept apart from other failures, so
                    // shedding load under pressure isn't mistaken for an error.
                    ++(r.status == 200 ? ok : r.status == 503 ? busy : other);
                }
            });
        }
        for (auto& t : clients) t.join();
        std::printf("24 MP PNG, HEIF and WebP, %d clients for %lld s: %d answered, %d busy (503), %d other\n\n",
                    kClients, static_cast<long long>(run_for.count()), ok.load(), busy.load(), other.load());
    }

    std::printf("service peak %ld MB over the whole run\n", service.status_kb("VmHWM:") / 1024);
    if (!quick) {
        // Gives the service time to release memory after the load. Current size is read
        // afterwards, since the peak counter could not show a drop.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::printf("service idle 10 s after the last request: %ld MB (goal: < 150 MB)\n",
                    service.status_kb("VmRSS:") / 1024);
    }
    service.stop();
    // The files go first because rmdir removes only an empty directory.
    for (const auto& f : files) std::remove(f.path.c_str());
    rmdir(dir);
    return 0;
}
