#include "compression.h"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "double_jpeg.h"
#include "image_probe.h"
#include "jpeg_coefficients.h"
#include "jpeg_tables.h"
#include "metadata.h"
#include "thumbnail.h"

namespace quellix::server {
namespace {

using nlohmann::json;
using forensics::QuantTable;

// How long the coefficients wait for memory that other decodes hold.
constexpr auto kCoefficientPatience = std::chrono::seconds(10);

std::string_view label_of(ImageFormat format) {
    static constexpr std::array<std::string_view, 7> labels = {"JPEG", "PNG", "WEBP", "GIF", "TIFF", "HEIF", "BMP"};
    return labels[static_cast<std::size_t>(format)];
}

// The tables the file defines in slots 0 and 1, as stored (zigzag order), first definition
// of each slot before the first scan.
std::array<std::optional<QuantTable>, 4> stored_tables(const ContainerIndex& index) {
    std::array<std::optional<QuantTable>, 4> tables;
    for (const Piece& p : index.pieces) {
        if (p.marker == 0xDA) break;
        if (p.marker != 0xDB) continue;
        const std::string_view seg = p.payload;
        std::size_t i = 0;
        while (i < seg.size()) {
            const unsigned pq = static_cast<unsigned char>(seg[i]) >> 4, tq = static_cast<unsigned char>(seg[i]) & 15;
            const std::size_t size = 1 + 64 * (pq ? 2 : 1);
            if (pq > 1 || tq > 3 || size > seg.size() - i) break;
            QuantTable t{};
            for (std::size_t k = 0; k < 64; ++k)
                t[k] = pq ? static_cast<std::uint16_t>((static_cast<unsigned char>(seg[i + 1 + 2 * k]) << 8) |
                                                       static_cast<unsigned char>(seg[i + 2 + 2 * k]))
                          : static_cast<unsigned char>(seg[i + 1 + k]);
            if (!tables[tq]) tables[tq] = t;
            i += size;
        }
    }
    return tables;
}

std::string subsampling_of(const JpegFrame& frame) {
    if (frame.components.size() == 1) return "gray";
    if (frame.components.size() != 3) return "other";
    const auto& y = frame.components[0];
    const auto& cb = frame.components[1];
    const auto& cr = frame.components[2];
    if (cb.h != cr.h || cb.v != cr.v || y.h % cb.h != 0 || y.v % cb.v != 0) return "other";
    const auto h = y.h / cb.h, v = y.v / cb.v;
    if (h == 1 && v == 1) return "4:4:4";
    if (h == 2 && v == 1) return "4:2:2";
    if (h == 2 && v == 2) return "4:2:0";
    if (h == 4 && v == 1) return "4:1:1";
    return "other";
}

// The histograms need a few megapixels, not all of them. Without a preview to compare, the
// file is read as a frame shortened to the block rows that about 2 MB of its image data
// hold: each scan keeps that share of its data, the frame header the rows in it, and
// libjpeg allocates and decodes only those. A preview needs every block's DC.
constexpr std::size_t kSampleScanBytes = 2u << 20;

// Whether a scan codes the frame's first component, the luma: the only one the analysers
// read. The chroma is not kept, so scans of chroma alone need not be decoded (and a
// progressive file's chroma refinements could not be, without the chroma they refine).
bool scans_luma(const Piece& scan, const JpegFrame& frame) {
    const std::string_view header = scan.payload;
    if (frame.components.empty() || header.empty()) return true;
    const std::size_t n = static_cast<unsigned char>(header[0]);
    if (header.size() < 1 + 2 * n) return true;  // libjpeg says what is wrong with it
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(header[1 + 2 * i]) == frame.components[0].id) return true;
    return false;
}

bool is_scan(const Piece& p) { return p.marker == 0xDA && p.type.empty(); }

}  // namespace

std::vector<std::string_view> without_chroma_scans(const ContainerIndex& index) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (const Piece& p : index.pieces) {
        if (p.marker == 0xD9) break;
        if (!is_scan(p) || scans_luma(p, index.jpeg) || p.offset < from) continue;
        parts.push_back(index.file.substr(from, p.offset - from));
        from = p.data_end;
    }
    parts.push_back(index.file.substr(std::min(from, index.file.size())));
    return parts;
}

namespace {

std::vector<std::string_view> source_for_coefficients(const ContainerIndex& index, const Metadata& metadata,
                                                      std::string& sample) {
    const std::string_view file = index.file;
    const JpegFrame& frame = index.jpeg;
    if (!metadata.thumbnail.empty()) return without_chroma_scans(index);
    const Piece* scan = index.first(std::uint8_t{0xDA});
    const Piece* sof = index.first(frame.marker);
    if (scan == nullptr || sof == nullptr || sof->offset > scan->offset || index.capped)
        return without_chroma_scans(index);
    std::size_t scan_bytes = 0;
    for (const Piece& p : index.pieces)
        if (p.marker == 0xDA && p.type.empty()) scan_bytes += p.data_end - (p.offset + p.size);
    if (scan_bytes <= kSampleScanBytes) return without_chroma_scans(index);
    std::uint32_t vmax = 1;
    for (const auto& c : frame.components) vmax = std::max(vmax, c.v);
    const std::uint32_t unit_rows = (frame.height + 8 * vmax - 1) / (8 * vmax);
    const double share = double(kSampleScanBytes) / double(scan_bytes);
    // The rows kept are fewer than the share of bytes would cover (images are often busier
    // in one part), so the bytes kept surely hold them.
    const auto keep = static_cast<std::uint32_t>(double(unit_rows) * share * 0.6);
    if (keep < 1) return without_chroma_scans(index);
    // Every segment whole, and of each scan its first share of data.
    sample.reserve(kSampleScanBytes + (file.size() - scan_bytes) + 64);
    std::size_t last = 0, sof_at = 0;
    for (const Piece& p : index.pieces) {
        if (p.offset < last) continue;
        if (&p == sof) sof_at = sample.size();
        if (is_scan(p) && !scans_luma(p, frame)) {
            last = p.data_end;
            continue;
        }
        const std::size_t header_end = p.offset + p.size;
        sample.append(file.substr(p.offset, header_end - p.offset));
        if (p.marker == 0xDA && p.type.empty()) {
            std::size_t keep_bytes = std::min(p.data_end - header_end,
                                              static_cast<std::size_t>(double(p.data_end - header_end) * share) + 64);
            while (keep_bytes > 0 && static_cast<unsigned char>(file[header_end + keep_bytes - 1]) == 0xFF)
                --keep_bytes;  // not inside FF 00
            sample.append(file.substr(header_end, keep_bytes));
        }
        last = p.data_end;
        if (p.marker == 0xD9) break;
    }
    if (sample.size() < 2 || sample.substr(sample.size() - 2) != "\xFF\xD9") sample += "\xFF\xD9";
    const std::uint32_t height = keep * 8 * vmax;
    sample[sof_at + 5] = static_cast<char>(height >> 8);
    sample[sof_at + 6] = static_cast<char>(height & 0xFF);
    return {sample};
}

}  // namespace

std::uint64_t coefficient_bytes(const JpegFrame& frame, std::uint64_t scan_bytes) {
    forensics::FrameShape shape;
    shape.width = frame.width;
    shape.height = frame.height;
    shape.progressive = frame.progressive;
    for (const auto& c : frame.components) shape.components.push_back({c.h, c.v});
    shape.scan_bytes = scan_bytes;
    return forensics::luma_read_bytes(shape);
}

namespace {

// The coded bytes of the scans a whole read decodes: the fast decoder copies them.
std::uint64_t luma_scan_bytes(const ContainerIndex& index) {
    std::uint64_t bytes = 0;
    for (const Piece& p : index.pieces)
        if (is_scan(p) && scans_luma(p, index.jpeg) && p.data_end > p.offset + p.size)
            bytes += p.data_end - (p.offset + p.size);
    return bytes;
}

struct ReadPlan {
    std::vector<std::string_view> source;
    std::uint64_t bytes = 0;
    forensics::LumaDecoder decoder = forensics::LumaDecoder::any;
};

// A sample is shortened, so never clean: libjpeg's to read. A whole file may go to the fast
// decoder, whose copy of the scan the lease covers.
ReadPlan plan_read(const ContainerIndex& index, const Metadata& metadata, std::string& sample) {
    ReadPlan plan;
    plan.source = source_for_coefficients(index, metadata, sample);
    const bool whole = sample.empty();
    plan.bytes = coefficient_bytes(index.jpeg, whole ? luma_scan_bytes(index) : 0);
    plan.decoder = whole ? forensics::LumaDecoder::any : forensics::LumaDecoder::libjpeg;
    return plan;
}

}  // namespace

std::uint64_t coefficient_lease(const ContainerIndex& index, const Metadata& metadata) {
    std::string sample;
    return plan_read(index, metadata, sample).bytes;
}

Findings analyse_compression(const ContainerIndex& index, const Metadata& metadata, bool read_coefficients) {
    Findings out;
    json compression = {{"format", index.format ? json(label_of(*index.format)) : json(nullptr)}};
    if (index.format != ImageFormat::jpeg || !index.jpeg.present) {
        out.members["compression"] = std::move(compression);
        return out;
    }
    const JpegFrame& frame = index.jpeg;
    const auto tables = stored_tables(index);
    std::optional<forensics::QualityEstimate> estimate;
    if (tables[0]) {
        estimate = forensics::estimate_quality(*tables[0], frame.components.size() > 1 ? tables[1] : std::nullopt);
        compression["quality"] = estimate->quality;
        compression["standard_tables"] = estimate->standard_tables;
    } else {
        compression["quality"] = nullptr;
        compression["standard_tables"] = false;
    }
    compression["subsampling"] = subsampling_of(frame);
    compression["progressive"] = frame.progressive;

    std::optional<forensics::LumaCoefficients> coefficients;
    std::string why;
    std::string sample;
    if (!read_coefficients) {
        why = "not read within the analysis time";
    } else if (frame.arithmetic) {
        why = "arithmetic-coded JPEG is not read";
    } else if (const ReadPlan plan = plan_read(index, metadata, sample);
               auto lease = lease_decode_memory(plan.bytes, kCoefficientPatience)) {
        coefficients = forensics::read_luma(plan.source, plan.bytes, &why, forensics::LumaStorage::automatic, plan.decoder);
        if (coefficients) {
            const auto dc = forensics::detect_double_compression(*coefficients);
            if (dc.detected.has_value()) {
                compression["double_compressed"] = {{"detected", *dc.detected}};
                if (*dc.detected) {
                    compression["double_compressed"]["earlier_quality"] = dc.earlier_quality;
                    out.signals.push_back({"JPEG DCT coefficients",
                                           "saved as JPEG at least twice; earlier at about quality " +
                                               std::to_string(dc.earlier_quality),
                                           Evidence::informational, false});
                }
            } else {
                compression["double_compressed"] = {{"detected", nullptr}, {"why", dc.why}};
            }
            const auto thumb = forensics::check_thumbnail(metadata.thumbnail, *coefficients,
                                                          static_cast<int>(frame.width), static_cast<int>(frame.height));
            json t = {{"present", thumb.present}};
            if (thumb.present) {
                t["matches"] = thumb.matches ? json(*thumb.matches) : json(nullptr);
                if (thumb.matches) t["difference"] = thumb.difference;
                else t["why"] = thumb.why;
                if (thumb.matches == false)
                    out.signals.push_back({"EXIF thumbnail",
                                           "the embedded preview shows different content: the image was changed after "
                                           "the preview was made",
                                           Evidence::tampered, false, Score{0.6, 0.6}});
            }
            compression["thumbnail"] = std::move(t);
        }
    } else {
        why = "the service is busy decoding other images";
    }
    if (!coefficients) {
        compression["double_compressed"] = {{"detected", nullptr}, {"why", why}};
        compression["thumbnail"] = metadata.thumbnail.empty() ? json{{"present", false}}
                                                              : json{{"present", true}, {"matches", nullptr}, {"why", why}};
    }
    if (estimate && estimate->standard_tables && !metadata.camera_make.empty())
        out.signals.push_back({"JPEG quantisation tables",
                               "compressed with standard library tables, as software does; many phones do too",
                               Evidence::informational, false});
    out.members["compression"] = std::move(compression);
    return out;
}

}  // namespace quellix::server
