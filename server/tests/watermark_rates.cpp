// Prints how often the watermark check finds the mark in pictures marked by the test
// encoder and saved as PNG, lossless WebP and JPEG, and how often it claims one in the same
// pictures unmarked and in the files as they are. Carriers are the photographs given on the
// command line (Debian's wallpapers, for instance); each is cropped to the generators' sizes.
//
//   server_watermark_rates [--limit N] FILE...
//   server_watermark_rates --check FILE...     (the answer for each file as it is)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <vips/vips8>

#include "forensics/watermark.h"
#include "image_probe.h"
#include "watermark_encoder.h"

using namespace quellix::server;
using namespace quellix::server::testing;

namespace {

// A path that cannot be opened gives an empty string, not an error; main hands it to probe_image
// like any other content.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Scales the picture to cover a square of `size` and cuts out the centre, giving packed RGB. An
// empty picture comes back when the conversion does not end in three bands, and main skips that
// carrier.
RgbPicture cropped(const std::string& file, int size) {
    // With no free function the blob borrows the bytes of `file`, so the string must outlive the
    // decoding, which happens at the latest in write_to_memory.
    VipsBlob* blob = vips_blob_new(nullptr, file.data(), file.size());
    vips::VImage image = vips::VImage::thumbnail_buffer(
        blob, size,
        vips::VImage::option()->set("height", size)->set("crop", VIPS_INTERESTING_CENTRE)->set("size", VIPS_SIZE_BOTH));
    vips_area_unref(VIPS_AREA(blob));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.bands() != 3) return {};
    image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t bytes = 0;
    // The memory comes from glib's allocator and belongs to the caller, so it is copied into the
    // vector and released with g_free. Its rows are packed without padding, which is the layout
    // RgbPicture expects.
    auto* memory = static_cast<std::uint8_t*>(image.write_to_memory(&bytes));
    RgbPicture out{image.width(), image.height(), std::vector<std::uint8_t>(memory, memory + bytes)};
    g_free(memory);
    return out;
}

// A file libvips cannot open counts as having alpha, so that main leaves it out as a carrier.
bool has_alpha(const std::string& file) {
    try {
        return vips::VImage::new_from_buffer(file.data(), file.size(), "").has_alpha();
    } catch (const vips::VError&) {
        return true;
    }
}

// The weakest vote split among marks found, and the strongest among pictures without one.
struct Extremes {
    // The starting values lie far outside the expected range so that the first picture replaces
    // them. If no mark is found at all, the closing lines print them unchanged.
    double found_t = 1e9, found_contrast = 1e9, unmarked_t = -1e9, unmarked_contrast = -1e9;
    std::string t_where, contrast_where;
    // The two minima are kept apart, so the lowest t and the lowest contrast may come from
    // different pictures.
    void marked(const forensics::WatermarkFinding& f) {
        found_t = std::min(found_t, f.t), found_contrast = std::min(found_contrast, f.contrast);
    }
    // Each record is stored with the other measure of the same picture, which shows whether a high
    // t came with a high contrast or stood alone.
    void unmarked(const forensics::WatermarkFinding& f, const std::string& where) {
        if (f.t > unmarked_t) unmarked_t = f.t, t_where = where + " (contrast " + std::to_string(f.contrast) + ")";
        if (f.contrast > unmarked_contrast)
            unmarked_contrast = f.contrast, contrast_where = where + " (t " + std::to_string(f.t) + ")";
    }
};

// For marked pictures found and likely exclude each other, and what is left of tried is the
// misses.
struct Tally {
    int tried = 0, found = 0, likely = 0;
};

// The first string is the label and the key of the tallies, the second the options for encode. The
// label matters to the code as well: main makes the extra RGB comparison for labels that contain
// "4:2:0".
const std::vector<std::pair<std::string, std::string>> kSaves = {
    {"png", ".png"},
    {"webp lossless", ".webp[lossless]"},
    {"jpeg 95 4:4:4", ".jpg[Q=95,subsample_mode=off]"},
    {"jpeg 95 4:2:0", ".jpg[Q=95,subsample_mode=on]"},
    {"jpeg 90 4:4:4", ".jpg[Q=90,subsample_mode=off]"},
    {"jpeg 90 4:2:0", ".jpg[Q=90,subsample_mode=on]"},
    {"jpeg 80 4:4:4", ".jpg[Q=80,subsample_mode=off]"},
    {"jpeg 80 4:2:0", ".jpg[Q=80,subsample_mode=on]"},
};

// Files made by encode are not probed, so the format that find_watermark wants is derived from the
// saver string.
std::string format_of(const std::string& save) { return save.rfind(".jpg", 0) == 0 ? "JPEG" : "other"; }

}  // namespace

int main(int argc, char** argv) {
    init_image_libraries();
    std::size_t limit = 1000000;
    bool check = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The test on i + 1 keeps argv[++i] inside the arguments, and the increment steps over the
        // number so that it is not taken for a file.
        if (arg == "--limit" && i + 1 < argc) limit = std::stoul(argv[++i]);
        else if (arg == "--check") check = true;
        else files.push_back(arg);
    }
    if (check) {
        for (const auto& path : files) {
            const std::string file = read_file(path);
            const ImageProbe probe = probe_image(file);
            if (!probe.ok) {
                std::printf("%s: %s\n", path.c_str(), probe.error.c_str());
                continue;
            }
            // The clock covers find_watermark alone; reading and probing the file are already
            // done.
            const auto started = std::chrono::steady_clock::now();
            const auto f = forensics::find_watermark(file, probe.format, probe.width, probe.height);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            std::printf("%s: %s order %s t %.1f, %.1f ms\n", path.c_str(), forensics::watermark_json(f).dump().c_str(),
                        f.order == forensics::ChannelOrder::bgr ? "bgr" : "rgb", f.t, ms);
        }
        return 0;
    }
    // Cuts the list down but never extends it, since a larger resize would append empty paths.
    if (files.size() > limit) files.resize(limit);
    // Each message at the size its generator makes.
    const std::map<std::string, int> size_of = {{"sdxl", 1024}, {"sd1", 512}, {"sd2", 768}};
    // Ordered maps, so in the table a save's total comes just before its rows per message, as
    // "png" before "png sd1".
    std::map<std::string, Tally> marked, unmarked;
    Tally originals;
    Extremes extremes;
    for (const auto& path : files) {
        const std::string file = read_file(path);
        const ImageProbe probe = probe_image(file);
        if (!probe.ok) continue;
        // The given files are assumed to carry no mark, which is why a hit here is printed as
        // FALSE. A carrier that really is marked would spoil these figures.
        const auto f = forensics::find_watermark(file, probe.format, probe.width, probe.height);
        ++originals.tried;
        if (f.found) ++originals.found, std::printf("FALSE found %s in %s\n", f.found->c_str(), path.c_str());
        if (f.likely) ++originals.likely, std::printf("FALSE likely %s in %s\n", f.likely->c_str(), path.c_str());
        // With bits at 0 the picture was not read, and its t and contrast say nothing.
        if (f.bits) extremes.unmarked(f, path);
        for (const auto& message : forensics::watermark_messages()) {
            // Generators make opaque pictures at their own size: icons and logos are not
            // blown up to carry a mark (their transparent black clips it away).
            if (std::min(probe.width, probe.height) < size_of.at(message.name) || has_alpha(file)) continue;
            const RgbPicture carrier = cropped(file, size_of.at(message.name));
            if (carrier.rgb.empty()) continue;
            for (int o = 0; o < 2; ++o) {
                // Relies on the two channel orders having the values 0 and 1.
                const auto order = static_cast<forensics::ChannelOrder>(o);
                const RgbPicture mark = with_watermark(carrier, message.bits, order);
                for (const auto& [name, save] : kSaves) {
                    const std::string saved = encode(mark, save);
                    const auto got = forensics::find_watermark(saved, format_of(save), mark.width, mark.height);
                    // Each try counts twice, under the save and under the save with the message.
                    // Pointers into a std::map stay valid when the second lookup inserts a new
                    // entry.
                    for (Tally* t : {&marked[name], &marked[name + " " + message.name]}) {
                        ++t->tried;
                        // The right message in the wrong channel order is not a find. The extremes
                        // are updated once per tally, which does no harm to a minimum.
                        if (got.found == message.name && got.order == order) ++t->found, extremes.marked(got);
                        else if (got.likely == message.name) ++t->likely;
                    }
                    // Beside it, what a reader of the decoded, smoothly upsampled RGB gets.
                    if (name.find("4:2:0") != std::string::npos) {
                        // Takes the decoded pixels straight to the matcher, to be compared with
                        // the row for the same save above it. The channel order is not checked
                        // here.
                        const RgbPicture decoded = decode_rgb(saved);
                        const auto seen = forensics::match_watermark(forensics::block_bits_from_rgb(
                            decoded.rgb.data(), decoded.width, decoded.height, std::size_t(decoded.width) * 3, 3));
                        Tally& t = marked[name + " via RGB"];
                        ++t.tried;
                        if (seen.found == message.name) ++t.found;
                        else if (seen.likely == message.name) ++t.likely;
                    }
                    // Any value of WM_VERBOSE turns this on, even an empty one.
                    if (got.found != message.name && std::getenv("WM_VERBOSE"))
                        std::printf("missed %s %s order %d: %d/%d contrast %.3f t %.1f\n", message.name.c_str(), name.c_str(), o,
                                    got.bits_matched, got.bits, got.contrast, got.t);
                }
            }
            // The control: the same carrier and the same saves without the mark, so a difference
            // from the marked rows comes from the mark. There is no loop over channel orders, as
            // nothing was written.
            for (const auto& [name, save] : kSaves) {
                const std::string saved = encode(carrier, save);
                const auto got = forensics::find_watermark(saved, format_of(save), carrier.width, carrier.height);
                Tally& t = unmarked[name];
                ++t.tried;
                if (got.found) ++t.found, std::printf("FALSE found %s in %s (%s)\n", got.found->c_str(), path.c_str(), name.c_str());
                if (got.likely) ++t.likely, std::printf("FALSE likely %s in %s (%s)\n", got.likely->c_str(), path.c_str(), name.c_str());
                extremes.unmarked(got, path + " " + name);
            }
        }
        // Output to a pipe is buffered, so flushing after each file lets hits show up while a long
        // run goes on.
        std::fflush(stdout);
    }
    std::printf("\n%-16s %8s %8s %8s   (marked: each message at its size, both channel orders)\n", "saved as",
                "tried", "found%", "likely%");
    for (const auto& [name, t] : marked) {
        std::printf("%-16s %8d %8.1f %8.1f\n", name.c_str(), t.tried, t.tried ? 100.0 * t.found / t.tried : 0.0,
                    t.tried ? 100.0 * t.likely / t.tried : 0.0);
    }
    std::printf("\n%-16s %8s %8s %8s   (unmarked)\n", "saved as", "tried", "found", "likely");
    std::printf("%-16s %8d %8d %8d\n", "file as it is", originals.tried, originals.found, originals.likely);
    // Goes through kSaves to keep its order. A save that was never tried gets an empty tally from
    // the lookup and prints zeros.
    for (const auto& [name, save] : kSaves) {
        const Tally& t = unmarked[name];
        std::printf("%-16s %8d %8d %8d\n", name.c_str(), t.tried, t.found, t.likely);
    }
    std::printf("\nmarks found: lowest t %.2f, lowest contrast %.3f\n", extremes.found_t, extremes.found_contrast);
    std::printf("without a mark: highest t %.2f in %s\n", extremes.unmarked_t, extremes.t_where.c_str());
    std::printf("without a mark: highest contrast %.3f in %s\n", extremes.unmarked_contrast,
                extremes.contrast_where.c_str());
    return 0;
}
