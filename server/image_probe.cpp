#include "image_probe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <libheif/heif.h>
#include <webp/decode.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "analysis_deadline.h"
#include "container_walk.h"
#include "decode_budget.h"

namespace quellix::server {
namespace {

std::string_view label_of(ImageFormat format) {
    static constexpr std::array<std::string_view, 7> labels = {"JPEG", "PNG",  "WEBP", "GIF",
                                                               "TIFF", "HEIF", "BMP"};
    return labels[static_cast<std::size_t>(format)];
}

// How long a decode waits for memory held by others before the request is turned away.
constexpr auto kDecodePatience = std::chrono::seconds(10);

DecodeBudget& decode_budget() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    static DecodeBudget budget(kMaxDecodeBytes, std::clamp(cores, 2, 8));
    return budget;
}

// The primary image of a HEIF file, opened by libheif from the upload without a copy.
class HeifPrimary {
public:
    explicit HeifPrimary(std::string_view file) : context_(heif_context_alloc()) {
        if (heif_context_read_from_memory_without_copy(context_, file.data(), file.size(), nullptr).code !=
                heif_error_Ok ||
            heif_context_get_primary_image_handle(context_, &handle_).code != heif_error_Ok)
            handle_ = nullptr;
    }
    ~HeifPrimary() {
        if (handle_) heif_image_handle_release(handle_);
        heif_context_free(context_);
    }
    HeifPrimary(const HeifPrimary&) = delete;
    HeifPrimary& operator=(const HeifPrimary&) = delete;

    heif_image_handle* handle() const { return handle_; }

private:
    heif_context* context_;
    heif_image_handle* handle_ = nullptr;
};

// The primary image's size from the HEIF item properties, and what decoding it takes: the
// decoded planes, the decoder's reference pictures and its working buffers.
void heif_header(const HeifPrimary& heif, ContainerCheck& header) {
    if (heif.handle() != nullptr) {
        header.width = heif_image_handle_get_width(heif.handle());
        header.height = heif_image_handle_get_height(heif.handle());
        const int bits = heif_image_handle_get_luma_bits_per_pixel(heif.handle());
        header.decode_bytes = std::uint64_t(std::max(header.width, 0)) *
                              std::uint64_t(std::max(header.height, 0)) * (bits > 8 ? 16 : 8);
    }
    if (heif.handle() == nullptr || header.width <= 0 || header.height <= 0) {
        header.ok = false;
        header.error = "the image is damaged: its primary image cannot be read";
    }
}

// Decodes the primary image (and its alpha) into the codec's own planes: every coded
// picture is read, nothing is converted to RGB, rotated or cropped.
bool heif_decodes(const HeifPrimary& heif) {
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->ignore_transformations = 1;
    heif_image* image = nullptr;
    const heif_error error = heif_decode_image(heif.handle(), &image, heif_colorspace_undefined,
                                               heif_chroma_undefined, options);
    heif_decoding_options_free(options);
    if (image) heif_image_release(image);
    return error.code == heif_error_Ok;
}

// A still WebP decoded by libwebp into its native YUV planes (and alpha): the whole
// bitstream is read, nothing is converted. Nothing when it is animated, which libvips reads.
std::optional<bool> webp_decodes(std::string_view file) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
    if (WebPGetFeatures(data, file.size(), &config.input) != VP8_STATUS_OK) return false;
    if (config.input.has_animation) return std::nullopt;
    config.output.colorspace = config.input.has_alpha ? MODE_YUVA : MODE_YUV;
    const bool ok = WebPDecode(data, file.size(), &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
    return ok;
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

std::optional<DecodeBudget::Lease> lease_decode_memory(std::uint64_t bytes,
                                                       std::chrono::steady_clock::duration patience) {
    return decode_budget().acquire(bytes, patience);
}

ImageProbe probe_image(std::string_view file) { return probe_image(index_container(file)); }

ImageProbe probe_image(const ContainerIndex& index) {
    init_image_libraries();
    const std::string_view file = index.file;
    ImageProbe probe;
    if (file.empty()) {
        probe.error = "the file is empty";
        return probe;
    }
    if (!index.format) {
        probe.error = "the file is not an image in a supported format";
        return probe;
    }
    const ImageFormat format = *index.format;
    ContainerCheck header = index.check;
    std::optional<HeifPrimary> heif;
    if (header.ok && format == ImageFormat::heif) heif_header(heif.emplace(file), header);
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
    if (format == ImageFormat::png) {
        if (auto damage = check_png_data(index)) {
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
        std::optional<bool> sound;
        if (heif) sound = heif_decodes(*heif);
        else if (format == ImageFormat::webp) sound = webp_decodes(file);
        if (!sound) {
            // libtiff copies an ICC profile whole however large; the pixels need none of it.
            std::optional<LargeIcc> without_icc;
            if (format == ImageFormat::tiff) without_icc = tiff_without_large_icc(file, kMaxIccBytes);
            sound = decodes(without_icc ? std::string_view(without_icc->file) : file, format);
        }
        if (!*sound) {
            probe.error = "the image is damaged or cannot be decoded";
            return probe;
        }
    }
    probe.ok = true;
    probe.width = header.width;
    probe.height = header.height;
    probe.format = std::string(label_of(format));
    return probe;
}

}  // namespace quellix::server
