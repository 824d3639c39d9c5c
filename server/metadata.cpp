#include "metadata.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <zlib.h>

#include "analysis_deadline.h"
#include "container_walk.h"
#include "image_probe.h"

namespace quellix::server {
namespace {

using nlohmann::json;

// Arrays longer than this are tables (transfer functions, strip offsets), not values.
constexpr long kMaxArray = 64;
constexpr std::size_t kMaxText = 4096;

bool is_kept_group(const std::string& group) {
    return group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop";
}

bool is_structural(const std::string& tag) {
    static constexpr std::array<std::string_view, 16> tags = {
        "ExifTag", "GPSTag", "InteroperabilityTag", "JPEGInterchangeFormat",
        "JPEGInterchangeFormatLength", "StripOffsets", "StripByteCounts", "TileOffsets",
        "TileByteCounts", "SubIFDs", "MakerNote", "PrintImageMatching", "XMLPacket",
        "IPTCNAA", "ImageResources", "InterColorProfile"};
    for (auto t : tags)
        if (t == tag) return true;
    return tag.rfind("XP", 0) == 0 || tag.rfind("0x", 0) == 0;  // UCS-2 blobs, unknown tags
}

std::string clean_text(std::string text) {
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (text.size() > kMaxText) text.resize(kMaxText);
    return text;
}

bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return !text.empty();
}

json rational(std::pair<long, long> r) {
    if (r.second == 0) return nullptr;  // no number to give
    return static_cast<double>(r.first) / static_cast<double>(r.second);
}

// One EXIF value as JSON, or null when it is a blob to leave out.
json exif_value(const Exiv2::Exifdatum& datum) {
    const Exiv2::Value& value = datum.value();
    const long count = value.count();
    auto many = [&](auto one) -> json {
        if (count <= 0 || count > kMaxArray) return nullptr;
        if (count == 1) return one(0);
        json list = json::array();
        for (long i = 0; i < count; ++i) list.push_back(one(i));
        return list;
    };
    if (const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&value)) {
        std::string text = clean_text(comment->comment());  // without its charset prefix
        return text.empty() ? json(nullptr) : json(text);
    }
    switch (value.typeId()) {
    case Exiv2::asciiString: {
        std::string text = clean_text(value.toString());
        return text.empty() ? json(nullptr) : json(text);
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
        return many([&](long i) { return json(static_cast<std::int64_t>(value.toLong(i))); });
    case Exiv2::unsignedRational:
    case Exiv2::signedRational:
        return many([&](long i) { return rational(value.toRational(i)); });
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
        return many([&](long i) {
            const double d = value.toFloat(i);
            return std::isfinite(d) ? json(d) : json(nullptr);
        });
    case Exiv2::undefined: {
        // Version strings ("0232") and one-byte codes are values; the rest are blobs.
        if (value.size() <= 0 || value.size() > 64) return nullptr;
        std::string bytes(static_cast<std::size_t>(value.size()), '\0');
        value.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::invalidByteOrder);
        std::string text = clean_text(bytes);
        if (printable(text)) return text;
        if (value.size() == 1) return static_cast<int>(static_cast<unsigned char>(bytes[0]));
        return nullptr;
    }
    default:
        return nullptr;
    }
}

void read_exif(const Exiv2::ExifData& data, Metadata& out) {
    for (const auto& datum : data) {
        if (analysis_time_up()) {
            note_out_of_time("EXIF");
            break;
        }
        const std::string group = datum.groupName();
        const std::string tag = datum.tagName();
        if (!is_kept_group(group) || is_structural(tag) || out.exif.contains(tag)) continue;
        json value = exif_value(datum);
        if (value.is_null()) continue;
        out.exif[tag] = std::move(value);
    }
    auto text_of = [&](const char* tag) {
        const auto it = out.exif.find(tag);
        return it != out.exif.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (const std::string make = text_of("Make"), model = text_of("Model"); !make.empty() || !model.empty())
        out.signals.push_back(camera_signal(make, model, "EXIF Make and Model"));
    out.camera_make = text_of("Make");
    // Previews are small; a large blob in their place is not kept.
    constexpr std::size_t kMaxThumbnail = 1u << 20;
    const Exiv2::ExifThumbC thumb(data);
    if (std::string(thumb.mimeType()) == "image/jpeg") {
        const Exiv2::DataBuf buf = thumb.copy();
        if (buf.size_ > 0 && static_cast<std::size_t>(buf.size_) <= kMaxThumbnail)
            out.thumbnail.assign(reinterpret_cast<const char*>(buf.pData_), static_cast<std::size_t>(buf.size_));
    }
    for (const char* tag : {"Software", "ProcessingSoftware"}) {
        const auto it = out.exif.find(tag);
        if (it == out.exif.end() || !it->is_string()) continue;
        if (auto signal = software_signal(it->get<std::string>(), std::string("EXIF ") + tag))
            out.signals.push_back(std::move(*signal));
    }
}

void read_xmp(const Exiv2::XmpData& data, Metadata& out) {
    for (const auto& datum : data) {
        if (analysis_time_up()) {
            note_out_of_time("XMP packet");
            break;
        }
        const std::string tag = datum.tagName();
        if (tag == "DigitalSourceType") {
            out.signals.push_back(source_type_signal(
                datum.toString(), "XMP Iptc4xmpExt:DigitalSourceType"));
        } else if (tag == "CreatorTool") {
            if (auto signal = software_signal(datum.toString(), "XMP xmp:CreatorTool"))
                out.signals.push_back(std::move(*signal));
        }
    }
}

// Whether an XMP packet may go to the parser now; notes why not when it may not.
bool may_parse_xmp(std::string_view packet) {
    if (analysis_time_up()) {
        note_out_of_time("XMP packet");
        return false;
    }
    if (auto refusal = xmp_refusal(packet)) {
        note_unread("XMP packet", *refusal);
        return false;
    }
    return true;
}

// Whether an EXIF block (a TIFF structure) may go to exiv2 now; notes why not when it may
// not. exiv2 copies each tag's value on its own, so tags pointing at the same bytes would
// cost their number times the block.
bool may_parse_exif(std::string_view tiff) {
    if (analysis_time_up()) {
        note_out_of_time("EXIF");
        return false;
    }
    if (const std::uint64_t held = tiff_value_bytes(tiff); held > tiff.size() + kTiffValueSlack) {
        note_unread("EXIF", "not read: its tags point at " + std::to_string(held) + " bytes, more than the " +
                                std::to_string(tiff.size()) + " it holds");
        return false;
    }
    return true;
}

// exiv2 0.27 cannot open HEIF: libheif hands over the primary image's Exif and XMP items,
// and exiv2 parses them from memory.
Metadata read_heif_metadata(std::string_view file) {
    Metadata out;
    const std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(),
                                                                         heif_context_free);
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr).code !=
            heif_error_Ok ||
        heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok)
        return out;
    const std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> owned(
        raw_handle, heif_image_handle_release);
    const heif_image_handle* handle = raw_handle;
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    for (const heif_item_id id : ids) {
        auto text = [](const char* t) { return std::string(t ? t : ""); };
        const std::string type = text(heif_image_handle_get_metadata_type(handle, id));
        const std::string content_type = text(heif_image_handle_get_metadata_content_type(handle, id));
        std::string data(heif_image_handle_get_metadata_size(handle, id), '\0');
        if (heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok) continue;
        if (type == "Exif" && exif.empty() && data.size() >= 4) {
            // Four bytes give the offset of the TIFF header after them.
            const std::uint64_t offset = (std::uint64_t(std::uint8_t(data[0])) << 24) |
                                         (std::uint32_t(std::uint8_t(data[1])) << 16) |
                                         (std::uint32_t(std::uint8_t(data[2])) << 8) |
                                         std::uint8_t(data[3]);
            if (offset > data.size() - 4) continue;
            const std::string_view tiff = std::string_view(data).substr(4 + offset);
            if (!may_parse_exif(tiff)) continue;
            Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                                      static_cast<std::uint32_t>(tiff.size()));
        } else if (type == "mime" && content_type == "application/rdf+xml" && xmp.empty() && may_parse_xmp(data)) {
            Exiv2::XmpParser::decode(xmp, data);
        }
    }
    read_exif(exif, out);
    read_xmp(xmp, out);
    return out;
}

// The first Exif and the first XMP segment, as exiv2's own JPEG reader takes them.
Metadata read_jpeg_metadata(const ContainerIndex& index) {
    Metadata out;
    constexpr std::string_view exif_id("Exif\0\0", 6);
    constexpr std::string_view xmp_id("http://ns.adobe.com/xap/1.0/\0", 29);
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    bool have_exif = false, have_xmp = false;
    for (const Piece& p : index.pieces) {
        if (p.marker == 0xDA || p.marker == 0xD9) break;  // metadata ends at the scan
        if (p.marker != 0xE1) continue;
        if (!have_exif && p.payload.substr(0, exif_id.size()) == exif_id) {
            have_exif = true;
            const std::string_view tiff = p.payload.substr(exif_id.size());
            if (!may_parse_exif(tiff)) continue;
            Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                                      static_cast<std::uint32_t>(tiff.size()));
        } else if (!have_xmp && p.payload.substr(0, xmp_id.size()) == xmp_id) {
            have_xmp = true;
            const std::string_view packet = p.payload.substr(xmp_id.size());
            // A packet that does not parse leaves what was read of it, as exiv2 does.
            if (may_parse_xmp(packet)) (void)Exiv2::XmpParser::decode(xmp, std::string(packet));
        }
    }
    read_exif(exif, out);
    read_xmp(xmp, out);
    return out;
}

// A PNG iTXt chunk's XMP, inflated when compressed; nothing when it is no XMP chunk. Held
// to one byte past the XMP limit, so a compressed bomb costs no more than that.
std::optional<std::string> png_xmp_text(const Piece& p) {
    constexpr std::string_view keyword("XML:com.adobe.xmp\0", 18);
    if (p.type != "iTXt" || p.payload.substr(0, keyword.size()) != keyword) return std::nullopt;
    std::string_view rest = p.payload.substr(keyword.size());
    if (rest.size() < 2) return std::string();
    const bool compressed = rest[0] != 0;
    rest.remove_prefix(2);
    for (int skip = 0; skip < 2; ++skip) {  // language tag, translated keyword
        const auto nul = rest.find('\0');
        if (nul == std::string_view::npos) return std::string();
        rest.remove_prefix(nul + 1);
    }
    if (!compressed) return std::string(rest);
    std::string out(1024 * 1024 + 1, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::string();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z.avail_in = static_cast<uInt>(rest.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    (void)inflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

// Where `packet` begins in the file: the XMP an exiv2 reader would find there.
std::vector<std::pair<std::size_t, std::string_view>> raw_xmp_packets(std::string_view file) {
    std::vector<std::pair<std::size_t, std::string_view>> found;
    for (std::size_t at = 0;;) {
        const std::size_t start = std::min(file.find("<x:xmpmeta", at), file.find("<rdf:RDF", at));
        if (start == std::string_view::npos) break;
        std::size_t end = file.find("</x:xmpmeta>", start);
        if (end == std::string_view::npos) end = file.find("</rdf:RDF>", start);
        end = end == std::string_view::npos ? file.size() : end + 1;
        found.emplace_back(start, file.substr(start, end - start));
        at = end;
    }
    return found;
}

// How many bytes a PNG iCCP chunk's profile inflates to, counted through a small window
// and only just past `limit`; 0 when the chunk is not one exiv2 would inflate.
std::uint64_t png_icc_size(const Piece& p, std::uint64_t limit) {
    const auto nul = p.payload.substr(0, 80).find('\0');
    if (nul == std::string_view::npos || p.payload.size() < nul + 2) return 0;
    const std::string_view data = p.payload.substr(nul + 2);  // after the name and the method
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    std::array<unsigned char, 1 << 16> window{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::uint64_t total = 0;
    for (int rc = Z_OK; rc == Z_OK && total <= limit;) {
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        rc = inflate(&z, Z_NO_FLUSH);
        total += window.size() - z.avail_out;
    }
    inflateEnd(&z);
    return total;
}

// The file without some pieces, for exiv2 to read the rest; a RIFF size is kept right.
std::string without_pieces(const ContainerIndex& index, std::vector<const Piece*> pieces) {
    std::sort(pieces.begin(), pieces.end(), [](const Piece* a, const Piece* b) { return a->offset < b->offset; });
    std::string copy;
    copy.reserve(index.file.size());
    std::size_t from = 0;
    for (const Piece* p : pieces) {
        if (p->offset < from) continue;
        copy.append(index.file.substr(from, p->offset - from));
        from = p->offset + p->size;
    }
    copy.append(index.file.substr(std::min(from, index.file.size())));
    if (index.format == ImageFormat::webp && copy.size() >= 8) {
        const auto size = static_cast<std::uint32_t>(copy.size() - 8);
        for (int i = 0; i < 4; ++i) copy[4 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    }
    return copy;
}

// exiv2 opens the other formats itself, and parses any XMP in them: packets it may not
// parse are taken out first (a PNG or WebP chunk), or the file is not given to it at all.
// It also takes the ICC profile whole, so one over the limit is taken out (a PNG chunk) or
// emptied (a TIFF tag) in the copy it is given.
Metadata read_with_exiv2(const ContainerIndex& index) {
    Metadata out;
    std::string_view file = index.file;
    std::string stripped;
    std::optional<std::string> refusal;
    const Piece* refused = nullptr;
    for (const Piece& p : index.pieces) {
        const auto text = png_xmp_text(p);
        if (text && (refusal = xmp_refusal(*text))) {
            refused = &p;
            break;
        }
    }
    if (!refusal) {
        for (const auto& [offset, packet] : raw_xmp_packets(file)) {
            if (!(refusal = xmp_refusal(packet))) continue;
            for (const Piece& p : index.pieces)
                if (p.offset <= offset && offset < p.offset + p.size && p.depth == 0) refused = &p;
            break;
        }
    }
    std::vector<const Piece*> left_out;
    if (refusal) {
        note_unread("XMP packet", *refusal);
        if (refused == nullptr) {
            note_unread("EXIF", "not read: it lies in a file whose XMP packet was not read");
            return out;
        }
        left_out.push_back(refused);
    }
    if (index.format == ImageFormat::png) {
        // exiv2 inflates every iCCP chunk it meets, so the limit holds for them together.
        std::vector<const Piece*> profiles;
        std::uint64_t total = 0;
        for (const Piece& p : index.pieces) {
            if (p.type != "iCCP") continue;
            profiles.push_back(&p);
            if (total <= kMaxIccBytes) total += png_icc_size(p, kMaxIccBytes - total);
        }
        if (auto too_large = icc_refusal(total, true)) {
            note_unread("ICC profile", *too_large);
            left_out.insert(left_out.end(), profiles.begin(), profiles.end());
        }
    }
    // A PNG eXIf or WebP EXIF chunk whose tags overlap is taken out, so the rest is read.
    for (const Piece& p : index.pieces) {
        if (p.depth != 0 || (p.type != "eXIf" && p.type != "EXIF")) continue;
        std::string_view tiff = p.payload;
        if (tiff.substr(0, 6) == std::string_view("Exif\0\0", 6)) tiff.remove_prefix(6);
        if (!analysis_time_up() && !may_parse_exif(tiff)) left_out.push_back(&p);
    }
    if (index.format == ImageFormat::tiff && !analysis_time_up() && !may_parse_exif(file)) return out;
    if (!left_out.empty()) {
        stripped = without_pieces(index, std::move(left_out));
        file = stripped;
    } else if (index.format == ImageFormat::tiff) {
        if (auto emptied = tiff_without_large_icc(file, kMaxIccBytes)) {
            note_unread("ICC profile", *icc_refusal(emptied->bytes));
            stripped = std::move(emptied->file);
            file = stripped;
        }
    }
    if (analysis_time_up()) {
        note_out_of_time("EXIF");
        return out;
    }
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.data()),
                                           static_cast<long>(file.size()));
    if (!image.get()) return out;
    image->readMetadata();
    read_exif(image->exifData(), out);
    read_xmp(image->xmpData(), out);
    return out;
}

}  // namespace

Metadata read_metadata(std::string_view file) { return read_metadata(index_container(file)); }

Metadata read_metadata(const ContainerIndex& index) {
    init_image_libraries();
    const std::string_view file = index.file;
    Metadata out;
    if (file.empty()) return out;
    try {
        if (index.format == ImageFormat::heif) return read_heif_metadata(file);
        if (index.format == ImageFormat::jpeg) return read_jpeg_metadata(index);
        return read_with_exiv2(index);
    } catch (const std::exception&) {
        // Unreadable metadata is no metadata; the image itself was checked elsewhere.
        return Metadata{};
    }
    return out;
}

}  // namespace quellix::server
