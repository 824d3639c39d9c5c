/*
 * Builds image files as byte strings, so calls chain: the output of one function can be the input
 * of the next. Pixels come from pattern() through libvips, or from raw samples through libjpeg.
 * Functions that edit metadata load the file with open_bytes(), change the exiv2 image in memory,
 * write it and take the result with read_back(). Boxes and chunks are built from the inside out,
 * because an outer length or CRC needs the finished inner bytes.
 */
#include "fixtures.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <exiv2/exiv2.hpp>
#include <jpeglib.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "image_probe.h"

namespace quellix::server::testing {
namespace {

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// Works bit by bit, low bit first. `0u - (crc & 1u)` is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch. PNG readers that check CRCs also
// expect the all-ones start and the final inversion.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Must follow writeMetadata(), which is what puts the changes into the image's io. The seek makes
// the read start at the first byte wherever earlier work left the position.
std::string read_back(Exiv2::Image& image) {
    Exiv2::BasicIo& io = image.io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    io.close();
    return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<std::size_t>(buf.size_));
}

// exiv2 may read straight from `file` without copying it, so the string has to outlive the
// returned image. The metadata is read before any edit because writeMetadata() writes the sets
// held in memory: tags added by an earlier call in a chain would otherwise be lost.
std::unique_ptr<Exiv2::Image> open_bytes(const std::string& file) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.data()),
                                           static_cast<long>(file.size()));
    image->readMetadata();
    return image;
}

// A fixed busy pattern: the same bytes every run, and little for a codec to squeeze.
vips::VImage pattern(int width, int height) {
    init_image_libraries();
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy[0], y = xy[1];
    // Each modulus is below 256, so the cast to 8 bits loses nothing. At x = 2, y = 3 the bands
    // are (28 + 39 + 18) % 251 = 85, (62 + 153) % 241 = 215 and (66 + 97) % 239 = 163.
    const vips::VImage r = (x * x * 7 + y * 13 + x * y * 3) % 251;
    const vips::VImage g = (x * 31 + y * y * 17) % 241;
    const vips::VImage b = (x * y * 11 + 97) % 239;
    return r.bandjoin({g, b}).cast(VIPS_FORMAT_UCHAR);
}

}  // namespace

std::string make_image(const std::string& suffix, int width, int height) {
    vips::VImage image = pattern(width, height);
    void* buf = nullptr;
    std::size_t size = 0;
    // The suffix picks the encoder. libvips allocates the output itself, so the bytes are copied
    // into a string and the buffer is released with g_free().
    image.write_to_buffer(suffix.c_str(), &buf, &size,
                          vips::VImage::option()->set("strip", true));
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

std::string make_heif(int width, int height, const std::map<std::string, std::string>& exif,
                      const std::map<std::string, std::string>& xmp) {
    // Metadata is attached to a copy, since libvips may share the result of an operation through
    // its cache.
    vips::VImage image = pattern(width, height).copy();
    Exiv2::ExifData exif_data;
    for (const auto& [key, value] : exif) exif_data[key] = value;
    Exiv2::Blob tiff;
    Exiv2::ExifParser::encode(tiff, Exiv2::littleEndian, exif_data);
    // The explicit length keeps the two zero bytes that end the prefix; a plain C string would
    // stop before them.
    std::string exif_blob = std::string("Exif\0\0", 6) + std::string(tiff.begin(), tiff.end());
    Exiv2::XmpData xmp_data;
    for (const auto& [key, value] : xmp) xmp_data[key] = value;
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp_data);
    auto set_blob = [&](const char* name, const std::string& bytes) {
        vips_image_set_blob_copy(image.get_image(), name, bytes.data(), bytes.size());
    };
    // An empty map attaches no blob, so that kind of metadata is then absent rather than present
    // and empty. The save below passes no `strip`, which would drop both blobs again.
    if (!exif.empty()) set_blob("exif-data", exif_blob);
    if (!xmp.empty()) set_blob("xmp-data", packet);
    void* buf = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".heic", &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

std::string make_bmp(int width, int height) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
        return out;
    };
    // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 and takes 16, so a
    // height of 7 gives 112 bytes of pixels.
    const auto row = static_cast<std::uint32_t>((width * 3 + 3) / 4 * 4);
    const std::uint32_t pixels = row * static_cast<std::uint32_t>(height);
    // The pixels start at 54, after the 14-byte file header and the 40-byte info header, and the
    // file size counts all three.
    std::string bmp = "BM" + le(54 + pixels, 4) + le(0, 4) + le(54, 4);
    bmp += le(40, 4) + le(static_cast<std::uint32_t>(width), 4) + le(static_cast<std::uint32_t>(height), 4) +
           le(1, 2) + le(24, 2) + le(0, 4) + le(pixels, 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4);
    for (std::uint32_t i = 0; i < pixels; ++i) bmp += static_cast<char>(i * 37);
    return bmp;
}

std::string without_metadata(const std::string& file) {
    auto image = open_bytes(file);
    image->clearMetadata();
    image->writeMetadata();
    return read_back(*image);
}

std::string with_metadata(const std::string& file, const std::map<std::string, std::string>& exif,
                          const std::map<std::string, std::string>& xmp) {
    auto image = open_bytes(file);
    // Indexing by key reuses a tag the file already has, so its value is replaced, and creates the
    // tag otherwise.
    for (const auto& [key, value] : exif) image->exifData()[key] = value;
    for (const auto& [key, value] : xmp) image->xmpData()[key] = value;
    image->writeMetadata();
    return read_back(*image);
}

std::string icc_profile(std::uint32_t bytes) {
    // Requests under 128 bytes are raised to 128, and the size field is taken from the string's
    // real length so the two agree: 3000 is stored as 00 00 0B B8.
    std::string profile(std::max<std::uint32_t>(bytes, 128), '\0');
    profile.replace(0, 4, be32(static_cast<std::uint32_t>(profile.size())));
    profile.replace(36, 4, "acsp");
    return profile;
}

std::string with_icc_profile(const std::string& file, const std::string& profile) {
    auto image = open_bytes(file);
    Exiv2::DataBuf buf(reinterpret_cast<const Exiv2::byte*>(profile.data()), static_cast<long>(profile.size()));
    image->setIccProfile(buf);
    image->writeMetadata();
    return read_back(*image);
}

std::string with_thumbnail(const std::string& file) { return with_thumbnail(file, make_image(".jpg", 8, 8)); }

std::string with_thumbnail(const std::string& file, const std::string& thumb) {
    auto image = open_bytes(file);
    // ExifThumb works on the image's own EXIF data by reference, so the temporary can go while the
    // thumbnail stays for writeMetadata().
    Exiv2::ExifThumb(image->exifData())
        .setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumb.data()),
                          static_cast<long>(thumb.size()));
    image->writeMetadata();
    return read_back(*image);
}

std::string png_chunk(std::string_view type, std::string_view data) {
    // The CRC covers type and data but not the length, and the length counts the data alone: an
    // empty chunk says 0 and takes 12 bytes.
    std::string body = std::string(type) + std::string(data);
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

std::string png_with_chunks(const std::string& png, const std::string& chunks) {
    // 8 bytes of signature, 12 of length, type and CRC, and 13 of IHDR data make 33. Inserting
    // there also puts the new chunks ahead of the first IDAT, as colour profiles require.
    constexpr std::size_t after_ihdr = 8 + 12 + 13;
    if (png.size() < after_ihdr || png.substr(12, 4) != "IHDR") throw std::runtime_error("not a PNG");
    return png.substr(0, after_ihdr) + chunks + png.substr(after_ihdr);
}

std::string jumbf_box(std::string_view type, std::string_view content) {
    // A box length includes its own 8 header bytes.
    return be32(static_cast<std::uint32_t>(8 + content.size())) + std::string(type) +
           std::string(content);
}

std::string jumd_box(std::string_view label) {
    // 16-byte content type ("c2pa" and the JUMBF suffix), toggles: requestable + label.
    const std::string type = std::string("c2pa") +
                             std::string("\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
    // The closing zero ends the label and has to be added by hand. For "c2pa.actions" the content
    // is 16 + 1 + 12 + 1 = 30 bytes, and the box 38.
    return jumbf_box("jumd", type + "\x03" + std::string(label) + std::string(1, '\0'));
}

std::string c2pa_store(const std::string& source_type, bool json) {
    nlohmann::json action = {{"action", "c2pa.created"}};
    if (!source_type.empty())
        action["digitalSourceType"] = "http://cv.iptc.org/newscodes/digitalsourcetype/" + source_type;
    const nlohmann::json actions = {{"actions", nlohmann::json::array({action})}};
    std::string content;
    if (json) {
        content = jumbf_box("json", actions.dump(2));
    } else {
        const auto cbor = nlohmann::json::to_cbor(actions);
        content = jumbf_box("cbor", std::string(cbor.begin(), cbor.end()));
    }
    const std::string assertion = jumbf_box("jumb", jumd_box("c2pa.actions") + content);
    const std::string assertions = jumbf_box("jumb", jumd_box("c2pa.assertions") + assertion);
    const std::string manifest =
        jumbf_box("jumb", jumd_box("urn:uuid:00000000-0000-4000-8000-000000000001") + assertions);
    return jumbf_box("jumb", jumd_box("c2pa") + manifest);
}

std::string jpeg_with_app11(const std::string& jpeg, const std::string& store, int pieces) {
    // The first piece carries the box header; the others repeat it before their share.
    const std::string header = store.substr(0, 8);
    const std::string payload = store.substr(8);
    // Rounded up so that `pieces` shares cover the payload: 100 bytes in 3 pieces go as 34, 34 and
    // 32. `pieces` must be at least 1.
    const std::size_t share = (payload.size() + pieces - 1) / pieces;
    std::string segments;
    for (int i = 0; i < pieces; ++i) {
        // The clamp matters when the shares run out early: 5 bytes in 4 pieces have a share of 2,
        // and the last piece would start at 6, where substr() throws. It becomes an empty piece at
        // 5.
        const std::string part = header + payload.substr(std::min(payload.size(), i * share), share);
        // Sequence numbers start at 1, and the shared box number ties the pieces together. The
        // segment length counts its own two bytes and has 16 bits, so a share can be at most 65517
        // bytes.
        const std::string body = std::string("JP") + be16(1) + be32(static_cast<std::uint32_t>(i + 1)) + part;
        segments += std::string("\xFF\xEB", 2) + be16(static_cast<std::uint32_t>(body.size() + 2)) + body;
    }
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

namespace {

// Each byte goes through unsigned char first, as a signed char of 0xFF would widen to all ones and
// spoil the higher bytes. The caller makes sure that four bytes are there.
std::uint32_t le32_at(const std::string& s, std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 3])) << 24;
}
std::uint32_t be32_at(const std::string& s, std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 3]));
}
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

struct Chunk {
    std::string type;
    std::string whole;  // header, data, padding or CRC
};

std::vector<Chunk> png_chunks(const std::string& png) {
    std::vector<Chunk> out;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::size_t length = be32_at(png, pos);
        // The loop condition guarantees that the subtraction cannot go below zero. Fewer than 12
        // bytes left at the end are ignored.
        if (length > png.size() - pos - 12) throw std::runtime_error("a truncated PNG");
        out.push_back({png.substr(pos + 4, 4), png.substr(pos, 12 + length)});
        pos += 12 + length;
    }
    return out;
}

std::vector<Chunk> riff_chunks(const std::string& webp) {
    std::vector<Chunk> out;
    for (std::size_t pos = 12; pos + 8 <= webp.size();) {
        const std::size_t length = le32_at(webp, pos + 4);
        // RIFF pads odd chunks with a byte that the length leaves out: a length of 5 takes 14
        // bytes in all.
        const std::size_t whole = 8 + length + (length & 1);
        if (whole > webp.size() - pos) throw std::runtime_error("a truncated WebP");
        out.push_back({webp.substr(pos, 4), webp.substr(pos, whole)});
        pos += whole;
    }
    return out;
}

}  // namespace

std::string with_picture_of(const std::string& signed_file, const std::string& other) {
    std::string out;
    if (signed_file.rfind("\x89PNG", 0) == 0) {
        // IHDR keeps its size, so the store stays where its exclusion says it is.
        const auto theirs = png_chunks(other);
        std::string header, pixels;
        for (const auto& c : theirs) {
            if (c.type == "IHDR") header = c.whole;
            if (c.type == "IDAT") pixels += c.whole;
        }
        out = signed_file.substr(0, 8);
        for (const auto& c : png_chunks(signed_file)) {
            if (c.type == "IHDR") out += header;
            else if (c.type == "IDAT") out += std::exchange(pixels, {});
            else out += c.whole;
        }
        return out;
    }
    if (signed_file.rfind("RIFF", 0) == 0) {
        std::string bitstream;
        for (const auto& c : riff_chunks(other))
            if (c.type == "VP8 " || c.type == "VP8L") bitstream = c.whole;
        std::string body = "WEBP";
        for (const auto& c : riff_chunks(signed_file))
            body += (c.type == "VP8 " || c.type == "VP8L") ? bitstream : c.whole;
        // The RIFF size counts "WEBP" and the chunks but not the 8 bytes before them, and is
        // computed afresh because the new bitstream may differ in length.
        return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
    }
    throw std::runtime_error("neither a PNG nor a WebP");
}

std::string c2pa_data_dir() { return QUELLIX_C2PA_TEST_DATA; }

std::string c2pa_sample(const std::string& relative) {
    // A file that cannot be opened gives an empty string, not an exception.
    std::ifstream in(c2pa_data_dir() + "/" + relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string libjpeg_encoded(const std::uint8_t* samples, int width, int height, int components, int quality,
                            const std::function<void(jpeg_compress_struct&)>& tune) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that is set first. Quality and then `tune`
    // follow, because the defaults would overwrite them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (tune) tune(info);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples + static_cast<std::size_t>(info.next_scanline) * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

std::string rescanned(const std::string& jpeg, bool progressive) {
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    jpeg_error_mgr errors{};
    in.err = out.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&in, TRUE);
    // The coefficient arrays belong to `in`, and jpeg_finish_compress() still reads them, so `in`
    // is finished and destroyed only after `out`.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&in);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &buffer, &size);
    jpeg_copy_critical_parameters(&in, &out);
    std::vector<jpeg_scan_info> scans;
    if (progressive) {
        jpeg_simple_progression(&out);
    } else {
        // Each scan holds one component with coefficients 0 to 63 at full precision. libjpeg keeps
        // only the pointer to the script, so `scans` has to live until compression is finished.
        for (int c = 0; c < out.num_components; ++c) scans.push_back({1, {c, 0, 0, 0}, 0, 63, 0, 0});
        out.scan_info = scans.data();
        out.num_scans = static_cast<int>(scans.size());
    }
    jpeg_write_coefficients(&out, arrays);
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    std::string file(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return file;
}

}  // namespace quellix::server::testing
