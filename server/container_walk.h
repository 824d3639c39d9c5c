#pragma once

// The structure of an uploaded image, checked against the buffer before any decoder sees
// it: every chunk, segment, block, directory entry and box must lie inside the file, and
// the header must describe an image the data can hold. What it costs a decoder to open the
// file is read from the header here too, so a tiny file cannot make it allocate gigabytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellix::server {

enum class ImageFormat { jpeg, png, webp, gif, tiff, heif, bmp };

// The format a file's signature names, if it is one of ours.
std::optional<ImageFormat> sniff_format(std::string_view file);

struct ContainerCheck {
    bool ok = false;
    std::string error;  // when not ok: why, for the 400 answer
    // From the header; 0 for HEIF, whose size lives in item properties that libheif reads.
    int width = 0;
    int height = 0;
    // The most memory its decoder takes for this header (frame buffers, coefficient or
    // pixel caches); 0 where no decode is needed to prove the file sound.
    std::uint64_t decode_bytes = 0;
};

// One JPEG marker segment, PNG chunk, RIFF chunk or ISO box, where it lies in the file.
struct Piece {
    std::size_t offset = 0;  // of its first byte (a JPEG segment's 0xFF)
    std::size_t size = 0;    // header and payload (a RIFF chunk's pad byte included)
    std::uint8_t marker = 0;   // JPEG: the marker code
    std::string_view type;     // PNG, RIFF and boxes: the four-character code
    std::string_view payload;  // after the length (and type)
    // JPEG scans: where the entropy-coded data after the scan header ends (restart markers
    // and fill bytes included); elsewhere offset + size.
    std::size_t data_end = 0;
    // JPEG: bytes between the previous piece's data and this marker that belong to no
    // segment (stray bytes and fill bytes).
    std::size_t gap_before = 0;
    int depth = 0;           // boxes: how deep inside other boxes
    bool truncated = false;  // its length runs past the file; the payload is what is there
};

struct JpegComponent {
    std::uint32_t id = 0, h = 1, v = 1, tq = 0;
};

// The JPEG frame header, when one was read.
struct JpegFrame {
    bool present = false;
    std::uint8_t marker = 0;  // SOF0, SOF1, SOF2, SOF9, SOF10
    std::uint32_t width = 0, height = 0;
    bool progressive = false;
    bool arithmetic = false;
    std::vector<JpegComponent> components;
};

// The file read once: its format, every piece of its container in file order, and whether
// that structure is sound. Analysers take this instead of walking the bytes again. The
// views point into `file`, which must outlive the index.
struct ContainerIndex {
    std::string_view file;
    std::optional<ImageFormat> format;
    std::vector<Piece> pieces;  // JPEG, PNG, WebP and HEIF; empty for the other formats
    // Where the structure ends (after the JPEG end marker, PNG IEND, the RIFF size, the
    // last box); bytes after it are trailing data.
    std::size_t end = 0;
    // Every length was read up to `end` (a damaged file still keeps the pieces before the
    // damage).
    bool complete = false;
    // More pieces than an index lists (65536, beyond which only PNG image data is added):
    // the file was still walked and checked whole, but not every piece is here.
    bool capped = false;
    JpegFrame jpeg;
    ContainerCheck check;  // the damage check of this structure; not ok for no format

    // The first piece with this code, or null.
    const Piece* first(std::uint8_t jpeg_marker) const;
    const Piece* first(std::string_view four_cc) const;
};

ContainerIndex index_container(std::string_view file);

// The damage check alone (index_container(file).check, for a file of this format).
ContainerCheck check_container(std::string_view file, ImageFormat format);

// PNG pixel data: the IDAT stream inflates, without error, to at least the rows the header
// announces, each with a valid filter type. Nothing is kept but a small window. Call after
// the structure was found sound; returns why the data is damaged, or nothing when it is.
std::optional<std::string> check_png_data(const ContainerIndex& index);
std::optional<std::string> check_png_data(std::string_view file);

// The bytes the entries of a TIFF structure (a TIFF file, or an EXIF block) point at, each
// entry on its own: what exiv2 copies to read them. Entries may point at the same bytes, so
// this can be far more than the structure holds; in a sound one it is not.
std::uint64_t tiff_value_bytes(std::string_view tiff);
// What tiff_value_bytes may exceed a structure's size by (values shared between entries).
inline constexpr std::uint64_t kTiffValueSlack = 64 * 1024;

// A TIFF whose ICC profiles are too large to let a reader take: exiv2 and libtiff each copy a
// profile whole, several times over, whatever its size.
struct LargeIcc {
    std::string file;         // a copy whose profiles hold a few zero bytes instead
    std::uint64_t bytes = 0;  // the profiles' size together
};
// Nothing when the InterColorProfile entries of its directories (those tiff_value_bytes
// counts) hold no more than `limit` bytes together; else every one is emptied.
std::optional<LargeIcc> tiff_without_large_icc(std::string_view file, std::uint64_t limit);

}  // namespace quellix::server
