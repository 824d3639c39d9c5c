#include "image_probe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <libheif/heif.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "container_walk.h"
#include "decode_budget.h"

namespace quellix::server {
namespace {

struct Kind {
    ImageFormat format;
    std::string_view label;
};

std::optional<Kind> kind_of(std::string_view file) {
    static constexpr std::array<std::string_view, 7> labels = {"JPEG", "PNG",  "WEBP", "GIF",
                                                               "TIFF", "HEIF", "BMP"};
    const auto format = sniff_format(file);
    if (!format) return std::nullopt;
    return Kind{*format, labels[static_cast<std::size_t>(*format)]};
}

// How long a decode waits for memory held by others before the request is turned away.
constexpr auto kDecodePatience = std::chrono::seconds(10);

DecodeBudget& decode_budget() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    static DecodeBudget budget(kMaxDecodeBytes, std::clamp(cores, 2, 8));
    return budget;
}

// The primary image's size from the HEIF item properties, and what decoding it takes: the
// decoded planes, their conversion to interleaved pixels and libvips's copy.
void heif_header(std::string_view file, ContainerCheck& header) {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    const bool read =
        heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code ==
            heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok;
    if (read) {
        header.width = heif_image_handle_get_width(handle);
        header.height = heif_image_handle_get_height(handle);
        const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
        header.decode_bytes = std::uint64_t(std::max(header.width, 0)) *
                              std::uint64_t(std::max(header.height, 0)) * (bits > 8 ? 16 : 8);
    }
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
    if (!read || header.width <= 0 || header.height <= 0) {
        header.ok = false;
        header.error = "the image is damaged: its primary image cannot be read";
    }
}

// Decodes every pixel on this thread with the loader of the format that was walked;
// damage shows as an error.
bool decodes(std::string_view file, ImageFormat format) {
    bool ok = false;
    // The buffer outlives the blob and the image: both are only used inside this call.
    VipsBlob* blob = vips_blob_new(nullptr, file.data(), file.size());
    try {
        auto options = [] {
            return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on",
                                                                                   VIPS_FAIL_ON_ERROR);
        };
        vips::VImage image;
        switch (format) {
        case ImageFormat::gif: image = vips::VImage::gifload_buffer(blob, options()); break;
        case ImageFormat::webp: image = vips::VImage::webpload_buffer(blob, options()); break;
        case ImageFormat::tiff: image = vips::VImage::tiffload_buffer(blob, options()); break;
        case ImageFormat::heif: image = vips::VImage::heifload_buffer(blob, options()); break;
        case ImageFormat::bmp: image = vips::VImage::magickload_buffer(blob, options()); break;
        case ImageFormat::jpeg: image = vips::VImage::jpegload_buffer(blob, options()); break;
        case ImageFormat::png: image = vips::VImage::pngload_buffer(blob, options()); break;
        }
        (void)image.avg();
        ok = true;
    } catch (const vips::VError&) {
    }
    vips_area_unref(VIPS_AREA(blob));
    vips_error_clear();
    return ok;
}

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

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
    const std::optional<Kind> kind = kind_of(file);
    if (!kind) {
        probe.error = "the file is not an image in a supported format";
        return probe;
    }
    ContainerCheck header = check_container(file, kind->format);
    if (header.ok && kind->format == ImageFormat::heif) heif_header(file, header);
    if (!header.ok) {
        probe.error = header.error;
        return probe;
    }
    const auto pixels = std::uint64_t(header.width) * std::uint64_t(header.height);
    if (pixels > kMaxPixels || header.decode_bytes > kMaxDecodeBytes) {
        probe.error = "the image is too large to decode (" + std::to_string(header.width) + " x " +
                      std::to_string(header.height) + " pixels)";
        return probe;
    }
    if (kind->format == ImageFormat::png) {
        if (auto damage = check_png_data(file)) {
            probe.error = std::move(*damage);
            return probe;
        }
    } else if (header.decode_bytes > 0) {
        auto lease = decode_budget().acquire(header.decode_bytes, kDecodePatience);
        if (!lease) {
            probe.busy = true;
            probe.error = "the service is busy decoding other images; try again";
            return probe;
        }
        if (!decodes(file, kind->format)) {
            probe.error = "the image is damaged or cannot be decoded";
            return probe;
        }
    }
    probe.ok = true;
    probe.width = header.width;
    probe.height = header.height;
    probe.format = std::string(kind->label);
    return probe;
}

}  // namespace quellix::server
