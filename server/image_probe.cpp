#include "image_probe.h"

#include <array>
#include <mutex>
#include <utility>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

namespace quellix::server {
namespace {

// Loaders for the formats we answer for, and the names we give them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLoaders = {{
    {"VipsForeignLoadJpegBuffer", "JPEG"},
    {"VipsForeignLoadPngBuffer", "PNG"},
    {"VipsForeignLoadWebpBuffer", "WEBP"},
    {"VipsForeignLoadNsgifBuffer", "GIF"},
    {"VipsForeignLoadTiffBuffer", "TIFF"},
    {"VipsForeignLoadHeifBuffer", "HEIF"},
    {"VipsForeignLoadMagickBuffer", "BMP"},
}};

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool is_bmp(std::string_view file) {
    return file.size() >= 26 && file.substr(0, 2) == "BM";
}

}  // namespace

void init_image_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quellix-service") != 0) vips_error_exit("cannot start libvips");
        // The operation cache knows a buffer by its address: a later upload landing at the
        // same address could be answered from an earlier file's decode.
        vips_cache_set_max(0);
        // With several workers a decode error in one of them was sometimes lost, and a
        // damaged file passed; requests already run in parallel on the server's threads.
        vips_concurrency_set(1);
        vips_block_untrusted_set(TRUE);
        // BMP has no native decoder; ImageMagick's buffer loader is let through for it
        // alone, and probe_image only hands it buffers that carry the BMP signature.
        vips_operation_block_set("VipsForeignLoadMagickBuffer", FALSE);
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING |
                                                              G_LOG_LEVEL_MESSAGE),
                          ignore_log, nullptr);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // The XMP toolkit must be set up before threads use it.
        Exiv2::XmpParser::initialize();
    });
}

ImageProbe probe_image(std::string_view file) {
    init_image_libraries();
    ImageProbe probe;
    if (file.empty()) {
        probe.error = "the file is empty";
        return probe;
    }
    const char* loader = vips_foreign_find_load_buffer(file.data(), file.size());
    vips_error_clear();
    std::string_view format;
    if (loader != nullptr) {
        for (const auto& [name, label] : kLoaders)
            if (name == loader) format = label;
    }
    if (format.empty() || (format == "BMP" && !is_bmp(file))) {
        probe.error = "the file is not an image in a supported format";
        return probe;
    }
    try {
        // The buffer outlives the image: it is only used inside this call.
        vips::VImage image = vips::VImage::new_from_buffer(
            file.data(), file.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on",
                                                                               VIPS_FAIL_ON_ERROR));
        const auto pixels = std::uint64_t(image.width()) * std::uint64_t(image.height());
        if (pixels > kMaxPixels) {
            probe.error = "the image is too large to decode (" + std::to_string(image.width()) +
                          " x " + std::to_string(image.height()) + " pixels)";
            return probe;
        }
        (void)image.avg();  // decodes every pixel: damage shows here
        probe.ok = true;
        probe.width = image.width();
        probe.height = image.height();
        probe.format = std::string(format);
    } catch (const vips::VError&) {
        probe.error = "the image is damaged or cannot be decoded";
    }
    vips_error_clear();
    return probe;
}

}  // namespace quellix::server
