/*
 * Recognises an image file held in memory, walks its container structure and reports whether it is
 * intact, how large the image is and, for some formats, what decoding would cost in bytes.
 * index_container picks the format by sniff_format and index_as hands the index to that format's
 * walker, while check_container takes the format from its caller. The JPEG and PNG readers pass
 * pieces through a lambda to a stateful checker and to the list, so one pass serves both. Pixels
 * stay undecoded, except that check_png_data inflates the PNG stream to count its rows. Pieces are
 * views into the file's bytes, which must outlive them.
 */
#include "container_walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace quellix::server {
namespace {

// The cast to an unsigned byte keeps values above 0x7F from being sign-extended where char is
// signed. Neither this nor the readers built on it check the index, so callers must first prove
// that the bytes are there.
std::uint32_t u8(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
std::uint32_t be16(std::string_view s, std::size_t i) { return (u8(s, i) << 8) | u8(s, i + 1); }
std::uint32_t be32(std::string_view s, std::size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t be64(std::string_view s, std::size_t i) {
    return (std::uint64_t{be32(s, i)} << 32) | be32(s, i + 4);
}
std::uint32_t le16(std::string_view s, std::size_t i) { return u8(s, i) | (u8(s, i + 1) << 8); }
std::uint32_t le24(std::string_view s, std::size_t i) { return le16(s, i) | (u8(s, i + 2) << 16); }
std::uint32_t le32(std::string_view s, std::size_t i) { return le16(s, i) | (le16(s, i + 2) << 16); }

// Sets the error alone and leaves ok and the sizes at their defaults. The text is a full sentence
// for the caller, so the reasons passed in are written as its second half.
ContainerCheck damaged(std::string_view why) {
    ContainerCheck c;
    c.error = "the image is damaged: " + std::string(why);
    return c;
}

// For files whose headers are well formed but name a kind that is not handled here, such as 12-bit
// JPEG, so that they are not called damaged.
ContainerCheck unsupported(std::string_view what) {
    ContainerCheck c;
    c.error = "the image cannot be decoded: " + std::string(what);
    return c;
}

// JPEG, PNG and HEIF pass 0 for decode_bytes because their walkers make no estimate, and HEIF
// passes 0 for the size too. A caller must read those zeros as unknown.
ContainerCheck sound(std::uint64_t width, std::uint64_t height, std::uint64_t decode_bytes) {
    ContainerCheck c;
    c.ok = true;
    // Every format here stores sizes of at most 32 bits; larger ones are refused by size.
    c.width = static_cast<int>(std::min<std::uint64_t>(width, 0x7FFFFFFF));
    c.height = static_cast<int>(std::min<std::uint64_t>(height, 0x7FFFFFFF));
    c.decode_bytes = decode_bytes;
    return c;
}

// Real files have tens of segments and at most thousands of chunks.
constexpr std::size_t kMaxPieces = 1u << 16;

constexpr std::string_view kEndsEarly = "the file ends before its structure does";
constexpr std::string_view kPastEnd = "a length points past the end of the file";

// Rounds up: ceil_div(17, 8) is (17 + 7) / 8 = 3, and 0 stays 0. The divisor must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// ---- JPEG -------------------------------------------------------------------------------
//
// Nothing is decoded: the segments are read, the entropy-coded data of every scan is
// stepped over to its closing marker, and each scan must hold at least the bits its blocks
// need (Huffman codes are at least one bit: a sequential block has a DC and an end-of-block
// code, a progressive DC scan one code per block). A frame that claims more blocks than its
// data can hold is damaged, however well its headers are formed.

bool jpeg_standalone(std::uint32_t marker) {
    return marker == 0x00 || marker == 0x01 || marker == 0xD8 || marker == 0xD9 ||
           (marker >= 0xD0 && marker <= 0xD7);
}

// The segments as they lie, each handed to `emit`; where a length breaks, the reading
// stops and says why.
template <typename Emit>
std::string read_jpeg_pieces(std::string_view f, ContainerIndex& index, Emit&& emit) {
    const std::size_t size = f.size();
    if (size < 4 || u8(f, 0) != 0xFF || u8(f, 1) != 0xD8) return "no JPEG start marker";
    // The type is left empty in JPEG pieces, which is how ContainerIndex::first tells them from
    // the chunks of other formats.
    emit(Piece{0, 2, 0xD8, {}, {}, 2, 0, 0, false});
    std::size_t pos = 2;
    for (;;) {
        // Stray bytes before a marker are skipped, as libjpeg does (with a warning).
        const std::size_t after_previous = pos;
        while (pos < size && u8(f, pos) != 0xFF) ++pos;
        while (pos < size && u8(f, pos) == 0xFF) ++pos;
        if (pos >= size) return std::string(kEndsEarly);
        // The marker proper starts at the last 0xFF of a run, and what lies before it is noted as
        // a gap. If the previous piece ended at 100 and the bytes are 00 FF FF E1, the piece
        // starts at 102 with a gap of 2.
        const std::size_t at = pos - 1;
        const std::uint32_t marker = u8(f, pos++);
        Piece piece{at, 2, static_cast<std::uint8_t>(marker), {}, {}, at + 2, at - after_previous, 0, false};
        if (jpeg_standalone(marker)) {
            emit(piece);
            // The end marker is the one successful way out of the loop. Bytes after it are not
            // read, and index.end tells the caller where they begin.
            if (marker == 0xD9) {
                index.end = pos;
                return {};
            }
            continue;
        }
        if (size - pos < 2) return std::string(kEndsEarly);
        const std::size_t length = be16(f, pos);
        // The length counts its own two bytes, so 2 means an empty segment and less is impossible.
        // A length of 16 gives a payload of 14 bytes and a piece of 18 with the marker.
        if (length < 2 || length > size - pos) return std::string(kPastEnd);
        piece.size = 2 + length;
        piece.payload = f.substr(pos + 2, length - 2);
        pos += length;
        piece.data_end = pos;
        if (marker == 0xDA) {
            // The entropy-coded data: a 0xFF there is stuffing (FF 00), a restart marker or
            // fill before the next marker.
            for (;;) {
                // memchr jumps from one 0xFF to the next. A 0xFF that is the file's last byte
                // counts as no hit, because the byte after it decides its meaning and reading that
                // would run off the end.
                const void* hit = pos < size ? std::memchr(f.data() + pos, 0xFF, size - pos) : nullptr;
                if (hit == nullptr || static_cast<const char*>(hit) + 1 >= f.data() + size) {
                    // The cut scan is emitted before the reading stops, so that the index lists it
                    // and the checker can still judge its header.
                    piece.data_end = size;
                    piece.truncated = true;
                    emit(piece);
                    return "the file ends inside the image data";
                }
                pos = static_cast<std::size_t>(static_cast<const char*>(hit) - f.data());
                const std::uint32_t next = u8(f, pos + 1);
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    pos += 2;
                } else if (next == 0xFF) {
                    // Advances by one byte, not two, as the second 0xFF may itself be the start of
                    // the marker.
                    pos += 1;
                } else {
                    break;
                }
            }
            // Points at the 0xFF of the next marker, which the outer loop then reads again as the
            // start of a piece with no gap.
            piece.data_end = pos;
        }
        emit(piece);
    }
}

// Needs a payload of at least 6 bytes, which JpegChecker::feed has checked; the exact size is
// tested here once the component count is known, 6 + 9 = 15 bytes for three. On an error the frame
// is left half filled and the caller must reset it. The present flag is set after the last test,
// so it stands for a frame read in full.
std::string read_jpeg_frame(const Piece& p, JpegFrame& frame) {
    const std::string_view seg = p.payload;
    frame.marker = p.marker;
    frame.height = be16(seg, 1);
    frame.width = be16(seg, 3);
    const std::uint32_t count = u8(seg, 5);
    if (frame.width == 0 || frame.height == 0) return "the frame header gives no size";
    if ((count != 1 && count != 3 && count != 4) || seg.size() != 6 + 3 * count)
        return "the frame header's components do not add up";
    for (std::uint32_t i = 0; i < count; ++i) {
        // One byte holds both sampling factors, the horizontal one in the high half: 0x21 gives h
        // = 2 and v = 1.
        JpegComponent c{u8(seg, 6 + 3 * i), u8(seg, 7 + 3 * i) >> 4, u8(seg, 7 + 3 * i) & 15, u8(seg, 8 + 3 * i)};
        // The bound on tq also matters later, as it indexes the four entries of quant_defined when
        // a scan is checked.
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return "a component with impossible sampling";
        frame.components.push_back(c);
    }
    frame.present = true;
    frame.progressive = p.marker == 0xC2 || p.marker == 0xCA;
    frame.arithmetic = p.marker == 0xC9 || p.marker == 0xCA;
    return {};
}

// The damage check, fed each segment in order as it is read, so that nothing but the
// frame has to be kept for it.
class JpegChecker {
public:
    explicit JpegChecker(JpegFrame& frame) : frame(frame) {}

    // Nothing while the segments are sound; the damage otherwise.
    std::optional<ContainerCheck> feed(const Piece& p) {
        // The reader emits the start marker as its first piece. Letting that one through by count
        // means a later 0xD8 can be treated as an error.
        if (seen++ == 0) return std::nullopt;  // the start marker
        const std::uint32_t marker = p.marker;
        const std::string_view seg = p.payload;
        if (marker == 0xD8) return damaged("a second JPEG start marker");
        // Frame headers share the range 0xC0 to 0xCF with three markers that are something else,
        // among them the Huffman tables at 0xC4 handled below.
        const bool is_sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                            marker != 0xCC;
        if (is_sof) {
            if (frame.present) return damaged("two frame headers");
            if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2 && marker != 0xC9 && marker != 0xCA)
                return unsupported("lossless or hierarchical JPEG");
            if (seg.size() < 6) return damaged("a short frame header");
            if (u8(seg, 0) != 8) return unsupported("JPEG samples of other than 8 bits");
            if (const std::string error = read_jpeg_frame(p, frame); !error.empty()) {
                // read_jpeg_frame may have stored a size and some components before it failed.
                // Clearing them keeps index.jpeg from offering a partial frame.
                frame = JpegFrame{};
                return damaged(error);
            }
            // The largest factors must be known before a scan is measured, as blocks_of scales
            // each component against them. A scan before the frame header is refused, so the order
            // holds.
            for (const auto& c : frame.components) {
                hmax = std::max(hmax, c.h);
                vmax = std::max(vmax, c.v);
            }
        } else if (marker == 0xDB) {  // quantisation tables
            std::size_t i = 0;
            // One segment may carry several tables back to back. Each takes an id byte and 64
            // values of one or two bytes, 65 or 129 in all, and the last must end exactly with the
            // segment.
            while (i < seg.size()) {
                const std::uint32_t pq = u8(seg, i) >> 4, tq = u8(seg, i) & 15;
                const std::size_t table = 1 + 64 * (pq ? 2 : 1);
                if (pq > 1 || tq > 3 || table > seg.size() - i) return damaged("a bad quantisation table");
                // A table stays defined for later scans, and a redefinition is accepted. The check
                // asks whether a table has been seen, not what it contains.
                quant_defined[tq] = true;
                i += table;
            }
        } else if (marker == 0xC4) {  // Huffman tables
            std::size_t i = 0;
            while (i < seg.size()) {
                // A table opens with one class and id byte and 16 counts, hence 17 bytes. The
                // short-circuit order matters, since the id byte may be read only after the length
                // test.
                if (seg.size() - i < 17 || (u8(seg, i) >> 4) > 1 || (u8(seg, i) & 15) > 3)
                    return damaged("a bad Huffman table");
                std::size_t symbols = 0;
                for (std::size_t k = 1; k <= 16; ++k) symbols += u8(seg, i + k);
                // The counts add up to the number of symbol bytes that follow. With 12 symbols the
                // table takes 17 + 12 = 29 bytes, and the next one starts there.
                if (symbols > 256 || symbols > seg.size() - i - 17) return damaged("a bad Huffman table");
                i += 17 + symbols;
            }
        } else if (marker == 0xDA) {  // start of scan
            if (!frame.present) return damaged("a scan before the frame header");
            if (seg.empty()) return damaged("a short scan header");
            const std::uint32_t count = u8(seg, 0);
            // The header is a count, two bytes per component and three closing bytes, so three
            // components need exactly 1 + 6 + 3 = 10 bytes. The fixed offsets below depend on this
            // test.
            if (count < 1 || count > 4 || seg.size() != 1 + 2 * count + 3)
                return damaged("a scan header whose components do not add up");
            std::uint64_t blocks = 0;
            std::uint32_t mcu_blocks = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto id = u8(seg, 1 + 2 * i);
                const auto c = std::find_if(frame.components.begin(), frame.components.end(),
                                            [&](const JpegComponent& x) { return x.id == id; });
                if (c == frame.components.end()) return damaged("a scan of a component the frame lacks");
                // Tables must come before the scan that uses them, in file order. The index is in
                // range because read_jpeg_frame refused a tq above 3.
                if (!quant_defined[c->tq]) return damaged("a scan without its quantisation table");
                blocks += blocks_of(*c);
                mcu_blocks += c->h * c->v;
            }
            // The limit of 10 is for interleaved scans; a scan of one component is not grouped
            // into such units. Luminance sampled 2 by 2 with two chroma components sampled 1 by 1
            // gives 4 + 1 + 1 = 6.
            if (count > 1 && mcu_blocks > 10) return damaged("too many blocks in one unit");
            const std::uint32_t ss = u8(seg, 1 + 2 * count), se = u8(seg, 2 + 2 * count);
            const std::uint32_t ah = u8(seg, 3 + 2 * count) >> 4, al = u8(seg, 3 + 2 * count) & 15;
            // A progressive scan covers either the DC coefficient alone (0 to 0) or a band of AC
            // coefficients of one component. So 1 to 5 with one component passes, and 0 to 63 is
            // refused.
            if (frame.progressive && (ss > se || se > 63 || (ss == 0 && se != 0) || (ss > 0 && count != 1) ||
                                      ah > 13 || al > 13))
                return damaged("a progressive scan with impossible parameters");
            // Tested ahead of the size estimate, so that a cut file is reported as cut and not as
            // claiming more than it holds.
            if (p.truncated) return damaged("the file ends inside the image data");
            // Arithmetic coding can spend less than a bit on a block, so the minimum does not
            // apply to it. For a sequential 1600 by 1200 frame with chroma halved both ways, the
            // blocks are 30000 + 7500 + 7500 = 45000, which need 90000 bits, or 11250 bytes of
            // scan data.
            if (!frame.arithmetic) {
                // A progressive AC scan counts as 0 because one end-of-band code can cover a long
                // run of blocks, so no minimum per block exists.
                const std::uint64_t bits_per_block = frame.progressive ? (ss == 0 ? 1 : 0) : 2;
                // Offset plus size is where the scan header ends, so the difference is the
                // entropy-coded bytes. Stuffing and restart markers are counted in, which errs in
                // the file's favour.
                if (blocks * bits_per_block > std::uint64_t{p.data_end - p.offset - p.size} * 8)
                    return damaged("the frame claims more of the image than its data holds");
            }
            // Reached by scans that passed the tests above; finish needs at least one.
            ++scans;
        }
        // Application data, comments, restart intervals and the rest carry no structure.
        return std::nullopt;
    }

    // After the last segment; `stop` is why the reading stopped early.
    ContainerCheck finish(const std::string& stop) const {
        if (!stop.empty()) return damaged(stop);
        if (!frame.present || scans == 0) return damaged("no image data");
        return sound(frame.width, frame.height, 0);
    }

private:
    // Blocks of one component, rounding up twice: first to its subsampled size, then to whole
    // blocks of 8. A width of 17 with h = 1 and hmax = 2 becomes 9 samples and then 2 blocks.
    std::uint64_t blocks_of(const JpegComponent& c) const {
        const std::uint64_t w = ceil_div(std::uint64_t{frame.width} * c.h, hmax);
        const std::uint64_t h = ceil_div(std::uint64_t{frame.height} * c.v, vmax);
        return ceil_div(w, 8) * ceil_div(h, 8);
    }

    // Refers to the frame inside the index, so what feed reads is published there directly and the
    // index must outlive the checker.
    JpegFrame& frame;
    // Starting at 1 keeps blocks_of from dividing by zero.
    std::uint32_t hmax = 1, vmax = 1;
    std::array<bool, 4> quant_defined{};
    int scans = 0;
    int seen = 0;
};

// Records a piece while the list is short; a file of millions of tiny segments or chunks
// is still walked and checked, but not listed whole.
void record(ContainerIndex& index, const Piece& p) {
    // Once capped is set, finding no piece of some kind in the list no longer proves that the file
    // has none.
    if (index.pieces.size() < kMaxPieces) index.pieces.push_back(p);
    else index.capped = true;
}

// The walk goes on after the first damage, so the list still covers the rest of the file, but the
// checker is fed no further. complete says that the reading reached the end marker, not that the
// file is sound: a file with two frame headers can be complete and still fail its check.
void index_jpeg(ContainerIndex& index) {
    JpegChecker checker(index.jpeg);
    std::optional<ContainerCheck> damage;
    const std::string stop = read_jpeg_pieces(index.file, index, [&](const Piece& p) {
        if (!damage) damage = checker.feed(p);
        record(index, p);
    });
    index.complete = stop.empty();
    // Without an end marker there is no point after which bytes are surplus, so the whole file
    // counts as the image.
    if (!index.complete) index.end = index.file.size();
    // Damage found in a segment wins over the reason the reading stopped, as it was met first.
    index.check = damage ? *damage : checker.finish(stop);
}

// ---- PNG --------------------------------------------------------------------------------

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

struct PngHeader {
    std::uint32_t width = 0, height = 0, depth = 0, colour = 0, interlace = 0;
    // Left empty by PngChecker; check_png_data fills it with the chunks to inflate.
    std::vector<std::string_view> idat;
};

// Samples per pixel for a colour type. Type 3 has one, the palette index. The 0 for an unknown
// type would make empty rows, so png_depth_allowed has to refuse such a header first.
std::uint32_t png_channels(std::uint32_t colour) {
    switch (colour) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

bool png_depth_allowed(std::uint32_t colour, std::uint32_t depth) {
    switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// The checksum covers the chunk's type and data but not its length field, so the caller passes
// those two as one view.
bool crc_matches(std::string_view type_and_data, std::uint32_t expected) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; chunks are under 2^31 bytes but be safe in steps.
    std::size_t done = 0;
    while (done < type_and_data.size()) {
        const auto step = static_cast<uInt>(std::min<std::size_t>(type_and_data.size() - done, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(type_and_data.data() + done), step);
        done += step;
    }
    return crc == expected;
}

// The chunks as they lie, each handed to `emit`; where a length breaks, the reading stops
// and says why.
template <typename Emit>
std::string read_png_pieces(std::string_view f, ContainerIndex& index, Emit&& emit) {
    if (f.size() < 8 || f.substr(0, 8) != kPngSignature) return "no PNG signature";
    std::size_t pos = 8;
    for (;;) {
        // Length, type and checksum make 12 bytes, the size of an empty chunk. This test also
        // keeps the subtraction of 12 below from wrapping.
        if (f.size() - pos < 12) {
            if (f.size() - pos >= 8)  // its type is there: say which chunk was cut
                emit(Piece{pos, f.size() - pos, 0, f.substr(pos + 4, 4), f.substr(pos + 8), f.size(), 0, 0, true});
            return std::string(kEndsEarly);
        }
        const std::uint32_t length = be32(f, pos);
        const std::string_view type = f.substr(pos + 4, 4);
        if (length > 0x7FFFFFFF || length > f.size() - pos - 12) {
            // The cut chunk is listed with whatever bytes remain as its payload, so that the index
            // can show where the file breaks. Its truncated flag warns that no checksum follows.
            emit(Piece{pos, f.size() - pos, 0, type, f.substr(pos + 8), f.size(), 0, 0, true});
            return std::string(kPastEnd);
        }
        // A header chunk with 13 bytes of data takes 25 bytes in the file.
        const std::size_t size = 12 + std::size_t{length};
        emit(Piece{pos, size, 0, type, f.substr(pos + 8, length), pos + size, 0, 0, false});
        pos += size;
        // Reading stops at the end chunk, and index.end marks where surplus bytes would begin.
        if (type == "IEND") {
            index.end = pos;
            return {};
        }
    }
}

// The damage check, fed each chunk in order as it is read.
class PngChecker {
public:
    explicit PngChecker(std::string_view file) : f(file) {}

    // Empty while the chunks are sound; the damage otherwise.
    std::string feed(const Piece& p) {
        // A truncated piece has no checksum to read, and the read below could run past the file.
        // It is passed over without a word, since the reader's stop reason reports it through
        // finish.
        if (done || p.truncated) {
            done = true;
            return {};
        }
        const std::string_view type = p.type, data = p.payload;
        const std::size_t length = data.size();
        const std::uint32_t crc = be32(f, p.offset + 8 + length);
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "a chunk with an invalid type";
        // The case of the first letter decides: IDAT is critical, tEXt is not. The loop above has
        // made sure that it is a letter.
        const bool critical = type[0] >= 'A' && type[0] <= 'Z';
        // A damaged ancillary chunk is skipped by decoders; a damaged critical one is fatal.
        if (critical && !crc_matches(f.substr(p.offset + 4, 4 + length), crc))
            return "a chunk's checksum does not match";
        // Whatever comes first must be the 13-byte header. The exact length makes the fixed
        // offsets up to 12 readable.
        if (!have_header) {
            if (type != "IHDR" || length != 13) return "the header chunk is missing";
            header.width = be32(data, 0);
            header.height = be32(data, 4);
            header.depth = u8(data, 8);
            header.colour = u8(data, 9);
            header.interlace = u8(data, 12);
            if (header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFF ||
                header.height > 0x7FFFFFFF)
                return "the header gives no size";
            if (!png_depth_allowed(header.colour, header.depth) || u8(data, 10) != 0 ||
                u8(data, 11) != 0 || header.interlace > 1)
                return "the header names an impossible pixel format";
            have_header = true;
            return {};
        }
        if (type == "IHDR") return "two header chunks";
        if (type == "PLTE") {
            have_palette = true;
        } else if (type == "IDAT") {
            // Image data chunks must be consecutive, as they form one stream. In the order IDAT,
            // tEXt, IDAT the text chunk closes the run and the third chunk is refused.
            if (idat_closed) return "image data split by other chunks";
            if (header.colour == 3 && !have_palette) return "palette image data before the palette";
            have_idat = true;
        } else if (type == "IEND") {
            done = true;
            return {};
        } else if (have_idat) {
            idat_closed = true;
        }
        // IHDR and IEND have returned by now. An unknown critical chunk may change how the image
        // is to be read, so it cannot be skipped as an ancillary one is.
        if (critical && type != "PLTE" && type != "IDAT") return "an unknown critical chunk";
        return {};
    }

    // After the last chunk; `stop` is why the reading stopped early.
    std::string finish(const std::string& stop) const {
        if (!stop.empty()) return stop;
        if (!have_idat) return "no image data";
        return {};
    }

    PngHeader header;

private:
    // The whole file is kept because a chunk's checksum lies just after its payload view.
    std::string_view f;
    bool have_header = false, have_palette = false, have_idat = false, idat_closed = false, done = false;
};

void index_png(ContainerIndex& index) {
    PngChecker checker(index.file);
    std::string damage;
    const std::string stop = read_png_pieces(index.file, index, [&](const Piece& p) {
        if (damage.empty()) damage = checker.feed(p);
        // The pixel data is always listed: the data check inflates it from here.
        if (p.type == "IDAT") index.pieces.push_back(p);
        else record(index, p);
    });
    index.complete = stop.empty();
    if (!index.complete) index.end = index.file.size();
    const std::string error = damage.empty() ? checker.finish(stop) : damage;
    index.check = error.empty() ? sound(checker.header.width, checker.header.height, 0) : damaged(error);
}

// ---- GIF --------------------------------------------------------------------------------

// The decoder keeps the screen as 32-bit pixels three times over: its own canvas, the
// frame handed to libvips, and the copy kept for "restore to previous" disposal.
constexpr std::uint64_t kGifBytesPerPixel = 12;

// Steps from block to block without decompressing. The size reported is that of the screen, while
// the decoding cost is taken from the area that also covers frames reaching beyond it.
ContainerCheck walk_gif(std::string_view f) {
    const std::size_t size = f.size();
    if (size < 13 || (f.substr(0, 6) != "GIF87a" && f.substr(0, 6) != "GIF89a"))
        return damaged("no GIF signature");
    std::uint64_t width = le16(f, 6), height = le16(f, 8);
    std::size_t pos = 13;
    // A colour table has 2 to the power n + 1 entries of 3 bytes, from 6 bytes for n = 0 to 768
    // for n = 7. pos may now lie past the end, which the loop's first test catches.
    if (u8(f, 10) & 0x80) pos += 3u << ((u8(f, 10) & 7) + 1);
    int frames = 0;
    // Data comes in runs of a length byte and that many bytes, ended by a length of 0. Returns
    // false when the file ends before that 0, including when the caller has already stepped past
    // the end.
    auto skip_sub_blocks = [&]() -> bool {
        for (;;) {
            if (pos >= size) return false;
            const std::size_t n = u8(f, pos++);
            if (n == 0) return true;
            if (n > size - pos) return false;
            pos += n;
        }
    };
    std::uint64_t canvas_w = width, canvas_h = height;
    for (;;) {
        if (pos >= size) {
            // Many writers leave out the trailer; a file that ends between blocks is whole.
            if (frames > 0) break;
            return damaged(kEndsEarly);
        }
        const std::uint32_t block = u8(f, pos);
        if (block == 0x3B) break;
        if (block == 0x21) {
            pos += 2;
            if (!skip_sub_blocks()) return damaged(kEndsEarly);
        } else if (block == 0x2C) {
            // The descriptor takes 10 bytes and at least the LZW code size must follow, hence 11.
            if (size - pos < 11) return damaged(kEndsEarly);
            const std::uint64_t left = le16(f, pos + 1), top = le16(f, pos + 3);
            const std::uint64_t w = le16(f, pos + 5), h = le16(f, pos + 7);
            const std::uint32_t flags = u8(f, pos + 9);
            // A frame may stick out of the screen: on a 100 by 100 screen, one at left 80 with
            // width 50 widens the canvas to 130, and the cost becomes 130 * 100 * 12 = 156000
            // bytes.
            canvas_w = std::max(canvas_w, left + w);
            canvas_h = std::max(canvas_h, top + h);
            pos += 10;
            if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
            // The local colour table may have carried pos past the end, so this must come before
            // the code size is read.
            if (pos >= size) return damaged(kEndsEarly);
            if (u8(f, pos) < 1 || u8(f, pos) > 11) return damaged("an impossible LZW code size");
            ++pos;
            if (!skip_sub_blocks()) return damaged(kEndsEarly);
            // Counted after the frame's data has been stepped over, so a missing trailer is
            // forgiven only once a whole frame is there.
            ++frames;
        } else {
            return damaged("an unknown GIF block");
        }
    }
    if (frames == 0) return damaged("no image data");
    if (width == 0 || height == 0) return damaged("the screen has no size");
    return sound(width, height, canvas_w * canvas_h * kGifBytesPerPixel);
}

// ---- WebP -------------------------------------------------------------------------------

// libwebp decodes into a frame of 32-bit pixels, and libvips keeps the canvas beside it.
constexpr std::uint64_t kWebpBytesPerPixel = 8;

// Works in two passes: the chunks are listed first, then the list is read for the size and the
// frame headers. Damage found in the second pass is reported ahead of the reason the first one
// stopped.
void index_webp(ContainerIndex& index) {
    const std::string_view f = index.file;
    index.end = f.size();
    if (f.size() < 20 || f.substr(0, 4) != "RIFF" || f.substr(8, 4) != "WEBP") {
        index.check = damaged("no WebP signature");
        return;
    }
    // The stored size leaves out the first 8 bytes, so 100 means an end at 108. The sum is made in
    // 64 bits because a size near the 32-bit limit would wrap.
    const std::uint64_t riff_end = std::uint64_t{le32(f, 4)} + 8;
    // Chunks past the end the RIFF header gives are not part of the image.
    const std::string_view body = f.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(riff_end, f.size())));
    // A file shorter than it claims is already known to be cut, yet its chunks are still walked
    // and listed. The later reasons do not replace this first one.
    std::string stop = riff_end > f.size() ? std::string(kEndsEarly) : std::string();
    std::size_t pos = 12;
    while (pos < body.size()) {
        if (body.size() - pos < 8) {
            if (stop.empty()) stop = kEndsEarly;
            break;
        }
        const std::string_view fourcc = body.substr(pos, 4);
        const std::size_t length = le32(body, pos + 4);
        if (length > body.size() - pos - 8) {
            record(index, Piece{pos, body.size() - pos, 0, fourcc, body.substr(pos + 8), body.size(), 0, 0, true});
            if (stop.empty()) stop = kPastEnd;
            break;
        }
        // Chunks are padded to even length; a missing last pad byte is forgiven.
        const std::size_t size = std::min<std::size_t>(8 + length + (length & 1), f.size() - pos);
        record(index, Piece{pos, size, 0, fourcc, body.substr(pos + 8, length), pos + size, 0, 0, false});
        // Steps over the pad byte even if it is missing: a length of 5 moves pos by 8 + 5 + 1 =
        // 14. pos can end one past the body, which ends the loop.
        pos += 8 + length + (length & 1);
    }
    index.complete = stop.empty();
    // Bytes after the end that the RIFF header gives are left outside the image.
    if (index.complete) index.end = body.size();
    if (riff_end > f.size()) return void(index.check = damaged(kEndsEarly));

    std::uint64_t width = 0, height = 0;
    bool canvas = false, image = false;
    for (const Piece& p : index.pieces) {
        if (p.truncated) break;
        const std::string_view data = p.payload;
        if (p.type == "VP8X") {
            // The extended header has to be the first chunk, directly after the 12 bytes of the
            // RIFF header, so that its canvas size is known before a frame header is met.
            if (p.offset != 12) return void(index.check = damaged("an extended header out of place"));
            if (data.size() < 10) return void(index.check = damaged("a short extended header"));
            // Sizes are stored less one, so 399 means a width of 400 and a canvas size of 0 cannot
            // be written.
            width = std::uint64_t{le24(data, 4)} + 1;
            height = std::uint64_t{le24(data, 7)} + 1;
            canvas = true;
        } else if (p.type == "VP8 ") {
            if (data.size() < 10 || u8(data, 3) != 0x9D || u8(data, 4) != 0x01 || u8(data, 5) != 0x2A)
                return void(index.check = damaged("a bad lossy frame header"));
            if (!canvas) {
                // The low 14 bits are the size; the two above them are a scaling hint and must be
                // masked off. With an extended header the canvas size stands instead.
                width = le16(data, 6) & 0x3FFF;
                height = le16(data, 8) & 0x3FFF;
            }
            image = true;
        } else if (p.type == "VP8L") {
            if (data.size() < 5 || u8(data, 0) != 0x2F) return void(index.check = damaged("a bad lossless frame header"));
            if (!canvas) {
                // Two 14-bit fields, each stored less one, are packed from the lowest bit up. For
                // 400 by 300 the low field holds 399 and the next one 299.
                const std::uint32_t bits = le32(data, 1);
                width = (bits & 0x3FFF) + 1;
                height = ((bits >> 14) & 0x3FFF) + 1;
            }
            image = true;
        } else if (p.type == "ANMF") {
            // An animation frame counts as image data but its contents are not opened. Its size
            // must come from an extended header; without one the width stays 0 and the file is
            // refused.
            image = true;
        }
    }
    if (!stop.empty()) index.check = damaged(stop);
    else if (!image) index.check = damaged("no image data");
    else if (width == 0 || height == 0) index.check = damaged("the frame has no size");
    else index.check = sound(width, height, width * height * kWebpBytesPerPixel);
}

// ---- TIFF -------------------------------------------------------------------------------

struct TiffReader {
    std::string_view f;
    bool little = true;
    bool big = false;  // BigTIFF: 8-byte offsets and counts
    std::uint32_t u16(std::size_t i) const { return little ? le16(f, i) : be16(f, i); }
    std::uint32_t u32(std::size_t i) const { return little ? le32(f, i) : be32(f, i); }
    std::uint64_t u64(std::size_t i) const {
        return little ? (std::uint64_t{le32(f, i + 4)} << 32) | le32(f, i) : be64(f, i);
    }
    // Reads an offset as wide as the file uses, 8 bytes in BigTIFF and 4 otherwise.
    std::uint64_t offset(std::size_t i) const { return big ? u64(i) : u32(i); }
};

// Bytes per value of a field type, 0 for an unknown one. walk_tiff skips such entries, while
// walk_tiff_entries counts them at one byte each.
std::uint64_t tiff_type_size(std::uint32_t type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
    }
}

// Checks the first directory in detail: its entries must fit, its size must be given and its
// strips or tiles must lie in the file. Further directories count only through tiff_value_bytes,
// which sums what their tags point at.
ContainerCheck walk_tiff(std::string_view f) {
    if (f.size() < 8) return damaged(kEndsEarly);
    TiffReader r{f, f.substr(0, 2) == "II", false};
    if (f.substr(0, 2) != "II" && f.substr(0, 2) != "MM") return damaged("no TIFF signature");
    const std::uint32_t magic = r.u16(2);
    if (magic == 43) {
        if (f.size() < 16 || r.u16(4) != 8) return damaged("a bad BigTIFF header");
        r.big = true;
    } else if (magic != 42) {
        return damaged("no TIFF signature");
    }
    const std::uint64_t ifd = r.big ? r.u64(8) : r.u32(4);
    const std::size_t count_size = r.big ? 8 : 2, entry_size = r.big ? 20 : 12, inline_size = r.big ? 8 : 4;
    if (ifd < 8 || ifd > f.size() || f.size() - ifd < count_size) return damaged(kPastEnd);
    const std::uint64_t entries = r.big ? r.u64(static_cast<std::size_t>(ifd)) : r.u16(static_cast<std::size_t>(ifd));
    // Divides the room left instead of multiplying the count, as a 64-bit count could wrap. With
    // 126 bytes from the directory's start, (126 - 2) / 12 allows 10 entries.
    if (entries == 0 || entries > (f.size() - ifd - count_size) / entry_size) return damaged(kPastEnd);

    // One sample of one bit is what the format assumes when those tags are absent, so the initial
    // values matter.
    std::uint64_t width = 0, height = 0, samples = 1, bits = 1;
    struct Array {
        std::uint32_t type = 0;
        std::uint64_t count = 0, at = 0;
    } offsets, byte_counts;
    // Reads the i-th value of a tag as an integer. It handles types 3, 4 and 16 and checks no
    // bounds, so the caller must have tested the type and keep i below the count.
    auto value_at = [&](const Array& a, std::uint64_t i) -> std::uint64_t {
        const std::size_t at = static_cast<std::size_t>(a.at + i * tiff_type_size(a.type));
        if (a.type == 3) return r.u16(at);
        if (a.type == 16) return r.u64(at);
        return r.u32(at);
    };
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::size_t e = static_cast<std::size_t>(ifd + count_size + i * entry_size);
        const std::uint32_t tag = r.u16(e), type = r.u16(e + 2);
        const std::uint64_t count = r.big ? r.u64(e + 4) : r.u32(e + 4);
        const std::uint64_t unit = tiff_type_size(type);
        if (unit == 0) continue;  // unknown types are skipped by libtiff
        // A coarse bound that keeps the product below from wrapping; the exact test against the
        // file's end follows for values stored elsewhere.
        if (count > f.size() / unit + 1) return damaged(kPastEnd);
        const std::uint64_t bytes = count * unit;
        std::uint64_t at = e + 4 + (r.big ? 8 : 4);
        // A value that fits the offset field is stored in the entry itself. In a classic file two
        // 16-bit values take 4 bytes and stay inline, while three take 6 and are reached by an
        // offset.
        if (bytes > inline_size) {
            at = r.offset(static_cast<std::size_t>(at));
            if (at > f.size() || bytes > f.size() - at) return damaged("a tag's value lies past the end of the file");
        }
        if (count == 0) continue;
        const Array value{type, count, at};
        // Other types read as 0, so a width given as a fraction ends up as an image without a
        // size.
        const std::uint64_t first = (type == 3 || type == 4 || type == 16) ? value_at(value, 0) : 0;
        switch (tag) {
        case 256: width = first; break;
        case 257: height = first; break;
        case 258: bits = first; break;
        case 277: samples = first; break;
        // Strips and tiles share the same two arrays, since the check below needs only where the
        // data lies and how long it is.
        case 273: case 324:
        case 279: case 325:
            if (type != 3 && type != 4 && type != 16) return damaged("image data located by an impossible type");
            (tag == 273 || tag == 324 ? offsets : byte_counts) = value;
            break;
        default: break;
        }
    }
    if (width == 0 || height == 0) return damaged("the image has no size");
    // Readers copy each tag's value on its own: tags that point at the same bytes would cost
    // their number times the file.
    if (const std::uint64_t held = tiff_value_bytes(f); held > f.size() + kTiffValueSlack)
        return damaged("its tags point at " + std::to_string(held) + " bytes, more than the file's " +
                       std::to_string(f.size()));
    // There must be a length for each offset, otherwise the loop below would read past the array
    // of lengths.
    if (offsets.count == 0 || byte_counts.count < offsets.count) return damaged("no image data");
    for (std::uint64_t i = 0; i < offsets.count; ++i) {
        const std::uint64_t at = value_at(offsets, i), length = value_at(byte_counts, i);
        if (at > f.size() || length > f.size() - at) return damaged("image data lies past the end of the file");
    }
    if (samples == 0 || samples > 16 || bits == 0 || bits > 64) return unsupported("an unusual TIFF pixel format");
    // The decoded page, and as much again for the strip or tile libtiff unpacks into.
    const std::uint64_t pixel_bytes = samples * ceil_div(bits, 8);
    return sound(width, height, width * height * pixel_bytes * 2);
}

// ---- HEIF (ISO base media boxes) --------------------------------------------------------

// Every box from `pos` to `end` must fit; the containers that hold item data are entered.
std::string walk_boxes(ContainerIndex& index, std::size_t pos, std::size_t end, int depth) {
    const std::string_view f = index.file;
    // Bounds the recursion, which a file could otherwise drive as deep as it has room for nested
    // headers.
    if (depth > 8) return "boxes nested too deep";
    while (pos < end) {
        if (end - pos < 8) return std::string(kEndsEarly);
        std::uint64_t length = be32(f, pos);
        std::size_t header = 8;
        // A length of 1 means that the real one follows in 8 more bytes, and 0 means that the box
        // runs to the end of its parent.
        if (length == 1) {
            if (end - pos < 16) return std::string(kEndsEarly);
            length = be64(f, pos + 8);
            header = 16;
        } else if (length == 0) {
            length = end - pos;
        }
        // A length below the header's size would let pos stand still or step back into the header;
        // refusing it makes the loop advance on each turn.
        if (length < header || length > end - pos) return std::string(kPastEnd);
        const std::string_view type = f.substr(pos + 4, 4);
        const std::size_t box_end = pos + static_cast<std::size_t>(length);
        std::size_t content = pos + header;
        if (type == "meta") content += 4;  // version and flags
        // A meta box may be too short for its extra 4 bytes. Without this test the length passed
        // to substr would wrap.
        if (content > box_end) return std::string(kEndsEarly);
        record(index, Piece{pos, box_end - pos, 0, type, f.substr(content, box_end - content), box_end, 0,
                                depth, false});
        if (type == "meta" || type == "iprp" || type == "ipco" || type == "dinf") {
            if (auto error = walk_boxes(index, content, box_end, depth + 1); !error.empty()) return error;
        } else if (type == "iloc") {
            // Item extents stored in the file (construction method 0) must lie inside it.
            const std::string_view box = f.substr(content, box_end - content);
            if (box.size() < 6) return std::string(kEndsEarly);
            const std::uint32_t version = u8(box, 0);
            if (version > 2) return "an unknown item location version";
            // Each half byte gives the width of a field in the items below: 0x44 means 4-byte
            // offsets and 4-byte lengths. The index width exists from version 1 on.
            const std::uint32_t offset_size = u8(box, 4) >> 4, length_size = u8(box, 4) & 15;
            const std::uint32_t base_size = u8(box, 5) >> 4, index_size = version ? u8(box, 5) & 15 : 0;
            for (auto s : {offset_size, length_size, base_size, index_size})
                if (s != 0 && s != 4 && s != 8) return "an impossible item location size";
            std::size_t i = 6;
            auto need = [&](std::size_t n) { return box.size() >= i && box.size() - i >= n; };
            // Takes a field of 0, 4 or 8 bytes and moves on; an absent field reads as 0. The
            // widths were tested above, as anything else would be read as 8. need has to be asked
            // first.
            auto read = [&](std::uint32_t n) -> std::uint64_t {
                const std::uint64_t v = n == 0 ? 0 : n == 4 ? be32(box, i) : be64(box, i);
                i += n;
                return v;
            };
            const std::uint32_t id_size = version == 2 ? 4 : 2;
            if (!need(id_size)) return std::string(kEndsEarly);
            const std::uint64_t items = id_size == 4 ? read(4) : be16(box, i);
            if (id_size == 2) i += 2;
            // The count comes from the file and may be huge, but an item takes at least 6 bytes,
            // so need fails as soon as the box runs out.
            for (std::uint64_t item = 0; item < items; ++item) {
                // Covers the item's fixed part in one test, up to its extent count. In version 1
                // with a 4-byte base that is 2 + 2 + 2 + 4 + 2 = 12 bytes.
                if (!need(id_size + (version ? 2 : 0) + 2 + base_size + 2)) return std::string(kEndsEarly);
                i += id_size;
                std::uint32_t method = 0;
                if (version) {
                    method = be16(box, i) & 15;
                    i += 2;
                }
                i += 2;  // data reference index
                const std::uint64_t base = read(base_size);
                const std::uint32_t extents = be16(box, i);
                i += 2;
                for (std::uint32_t x = 0; x < extents; ++x) {
                    if (!need(index_size + offset_size + length_size)) return std::string(kEndsEarly);
                    // The extent's index is not used but must be read to move past it.
                    read(index_size);
                    const std::uint64_t offset = read(offset_size), len = read(length_size);
                    // Compared step by step so that base + offset cannot wrap. In a file of 1000
                    // bytes, base 600 and offset 300 leave 100, and a length of 101 is refused.
                    if (method == 0 &&
                        (base > f.size() || offset > f.size() - base || len > f.size() - base - offset))
                        return "an item's data lies past the end of the file";
                }
            }
        }
        pos = box_end;
    }
    return {};
}

void index_heif(ContainerIndex& index) {
    const std::string_view f = index.file;
    index.end = f.size();
    if (f.size() < 12 || f.substr(4, 4) != "ftyp") return void(index.check = damaged("no file type box"));
    if (auto error = walk_boxes(index, 0, f.size(), 0); !error.empty()) return void(index.check = damaged(error));
    index.complete = true;
    // The walk does not interpret the box that holds the dimensions, so the size is given as 0 by
    // 0, meaning unknown.
    index.check = sound(0, 0, 0);
}

// ---- BMP --------------------------------------------------------------------------------

// ImageMagick reads into a cache of 16-bit RGBA pixels, and libvips copies the result.
constexpr std::uint64_t kBmpBytesPerPixel = 12;

ContainerCheck walk_bmp(std::string_view f) {
    // The file header's 14 bytes and the smallest info header's 12 make 26, which covers the fixed
    // offsets read in the first branch.
    if (f.size() < 26 || f.substr(0, 2) != "BM") return damaged("no BMP signature");
    const std::uint32_t pixels_at = le32(f, 10), header = le32(f, 14);
    std::uint64_t width = 0, height = 0;
    std::uint32_t bpp = 0, compression = 0;
    if (header == 12) {
        width = le16(f, 18);
        height = le16(f, 20);
        bpp = le16(f, 24);
    } else if (header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124) {
        if (f.size() < 14 + std::size_t{header}) return damaged(kEndsEarly);
        const auto w = static_cast<std::int32_t>(le32(f, 18)), h = static_cast<std::int32_t>(le32(f, 22));
        // A negative height means rows stored from the top down and is allowed. The smallest
        // 32-bit value is refused along with zero.
        if (w <= 0 || h == 0 || h == INT32_MIN) return damaged("the header gives no size");
        width = static_cast<std::uint64_t>(w);
        // Widened before the sign is turned, so -480 becomes 480 without passing through a 32-bit
        // negation.
        height = static_cast<std::uint64_t>(h < 0 ? -std::int64_t{h} : h);
        bpp = le16(f, 28);
        compression = le32(f, 30);
    } else {
        return damaged("an unknown BMP header");
    }
    if (width == 0 || height == 0) return damaged("the header gives no size");
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return damaged("an impossible pixel depth");
    if (pixels_at >= f.size()) return damaged(kPastEnd);
    if (compression == 0 || compression == 3) {  // uncompressed rows, whose size is known
        // Rows are padded to 4 bytes: 101 pixels of 24 bits are 2424 bits, which round up to 76
        // words or 304 bytes.
        const std::uint64_t row = ceil_div(width * bpp, 32) * 4;
        if (row * height > f.size() - pixels_at) return damaged("the pixel data ends early");
    }
    return sound(width, height, width * height * kBmpBytesPerPixel);
}

// Rows of the raw PNG stream: (row count, bytes per row without the filter byte) per pass.
std::vector<std::pair<std::uint64_t, std::uint64_t>> png_passes(const PngHeader& h) {
    const std::uint64_t bits = std::uint64_t{png_channels(h.colour)} * h.depth;
    // Pixels are packed and a row ends on a whole byte, so 10 pixels of 1 bit take 2 bytes.
    auto row_bytes = [&](std::uint64_t w) { return ceil_div(w * bits, 8); };
    if (h.interlace == 0) return {{h.height, row_bytes(h.width)}};
    // The interlaced passes: pass p takes the pixels from column x0 in steps of dx, in rows from
    // y0 in steps of dy.
    static constexpr int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> passes;
    for (int p = 0; p < 7; ++p) {
        // The comparison guards an unsigned subtraction. For a width of 5, the second pass (x0 =
        // 4, dx = 8) has ceil(1 / 8) = 1 column; for a width of 3 it has none, where 3 - 4 would
        // wrap.
        const std::uint64_t w = h.width > std::uint64_t(x0[p]) ? ceil_div(h.width - x0[p], dx[p]) : 0;
        const std::uint64_t rows = h.height > std::uint64_t(y0[p]) ? ceil_div(h.height - y0[p], dy[p]) : 0;
        // An empty pass adds nothing to the stream, not even filter bytes, so listing it would
        // make the row count go wrong.
        if (w > 0 && rows > 0) passes.emplace_back(rows, row_bytes(w));
    }
    return passes;
}

}  // namespace

// Goes by the leading bytes alone, so a match says nothing about the rest of the file. A file
// shorter than a signature simply fails to match, as substr clips the view.
std::optional<ImageFormat> sniff_format(std::string_view f) {
    auto starts = [&](std::string_view magic) { return f.substr(0, magic.size()) == magic; };
    if (starts("\xFF\xD8")) return ImageFormat::jpeg;
    if (starts(kPngSignature)) return ImageFormat::png;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::gif;
    if (starts("RIFF") && f.size() >= 12 && f.substr(8, 4) == "WEBP") return ImageFormat::webp;
    // The lengths are given because these signatures contain a zero byte, at which a plain literal
    // would be cut off.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
        starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4)))
        return ImageFormat::tiff;
    if (f.size() >= 26 && starts("BM")) return ImageFormat::bmp;
    if (f.size() >= 16 && f.substr(4, 4) == "ftyp") {
        // The brands the HEIF decoder takes: the major one, then the compatible ones.
        static constexpr std::array<std::string_view, 11> brands = {
            "heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif"};
        const std::size_t box = std::min<std::size_t>(f.size(), be32(f, 0));
        // The step of 8 after the major brand jumps over the minor version. In a box of 24 bytes
        // the brands lie at 8, 16 and 20.
        for (std::size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4)
            if (std::find(brands.begin(), brands.end(), f.substr(at, 4)) != brands.end())
                return ImageFormat::heif;
    }
    return std::nullopt;
}

// The empty type restricts the search to JPEG pieces, as chunks of other formats carry a marker of
// 0. The pointer leads into the index's own list and is good while that list exists unchanged. The
// piece found may be a truncated one.
const Piece* ContainerIndex::first(std::uint8_t jpeg_marker) const {
    for (const Piece& p : pieces)
        if (p.type.empty() && p.marker == jpeg_marker) return &p;
    return nullptr;
}

const Piece* ContainerIndex::first(std::string_view four_cc) const {
    for (const Piece& p : pieces)
        if (p.type == four_cc) return &p;
    return nullptr;
}

namespace {

// The first four walkers fill in the pieces, end and complete themselves and return. GIF, TIFF and
// BMP give back a verdict alone, so for them the list stays empty and the lines after the switch
// supply the rest.
void index_as(ContainerIndex& index, ImageFormat format) {
    const std::string_view file = index.file;
    switch (format) {
    case ImageFormat::jpeg: return index_jpeg(index);
    case ImageFormat::png: return index_png(index);
    case ImageFormat::webp: return index_webp(index);
    case ImageFormat::heif: return index_heif(index);
    case ImageFormat::gif: index.check = walk_gif(file); break;
    case ImageFormat::tiff: index.check = walk_tiff(file); break;
    case ImageFormat::bmp: index.check = walk_bmp(file); break;
    }
    index.end = file.size();
    index.complete = index.check.ok;
}

}  // namespace

// For an unknown format the index comes back with no format, no pieces and an error, so callers
// should test format or check before using the list.
ContainerIndex index_container(std::string_view file) {
    ContainerIndex index;
    index.file = file;
    index.format = sniff_format(file);
    if (index.format) index_as(index, *index.format);
    else index.check.error = "the file is not an image in a supported format";
    return index;
}

// Does not sniff: a file that is not in the format given fails on that walker's signature test.
ContainerCheck check_container(std::string_view file, ImageFormat format) {
    ContainerIndex index;
    index.file = file;
    index_as(index, format);
    return index.check;
}

std::optional<std::string> check_png_data(std::string_view file) {
    return check_png_data(index_container(file));
}

// Returns nothing when the data is whole. Beyond the structure, it proves that the compressed
// stream unpacks to the number of rows the header promises and that their filter types are valid.
std::optional<std::string> check_png_data(const ContainerIndex& index) {
    if (index.format != ImageFormat::png) return "the image is damaged: no PNG signature";
    if (!index.check.ok) return index.check.error;
    PngHeader header;
    // A passed check guarantees that the first piece is a 13-byte header, so front exists and the
    // offsets below are in range.
    const Piece& ihdr = index.pieces.front();
    header.width = be32(ihdr.payload, 0);
    header.height = be32(ihdr.payload, 4);
    header.depth = u8(ihdr.payload, 8);
    header.colour = u8(ihdr.payload, 9);
    header.interlace = u8(ihdr.payload, 12);
    // The chunks hold one zlib stream that may be split at any byte, so they are inflated in order
    // by a single decoder.
    for (const Piece& p : index.pieces)
        if (p.type == "IDAT") header.idat.push_back(p.payload);
    const auto passes = png_passes(header);

    z_stream z{};
    // Past this point there must be no return before inflateEnd, which is why failures are kept in
    // error.
    if (inflateInit(&z) != Z_OK) return "the image cannot be checked";
    // One buffer is refilled over and over and the pixels are dropped, so memory use does not grow
    // with the image.
    std::array<unsigned char, 1 << 16> out{};
    std::size_t pass = 0;
    std::uint64_t row = 0, in_row = 0;  // position in the expected stream
    bool complete = passes.empty();
    bool ended = false;
    std::string error;
    for (std::string_view chunk : header.idat) {
        // zlib's input pointer is not const by default, but inflate does not write through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = static_cast<uInt>(chunk.size());
        // A full output buffer may mean that zlib still holds data, so the loop goes on even with
        // no input left. The zeroed stream has avail_out at 0, so the first chunk enters it as
        // well.
        while ((z.avail_in > 0 || z.avail_out == 0) && !ended && error.empty()) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, as when a chunk runs out, and
            // the next chunk can resolve it.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                error = "the image data does not decompress";
                break;
            }
            ended = rc == Z_STREAM_END;
            const std::size_t produced = out.size() - z.avail_out;
            // Walk the rows: each starts with a filter type of 0 to 4.
            std::size_t i = 0;
            while (i < produced && !complete) {
                if (in_row == 0 && out[i] > 4) {
                    error = "a row has an unknown filter";
                    break;
                }
                // A row may span several buffers. One of 90001 bytes with its filter byte takes
                // 65536 from the first and 24465 from the second, with in_row carrying the
                // position across.
                const std::uint64_t left = passes[pass].second + 1 - in_row;
                const std::uint64_t take = std::min<std::uint64_t>(left, produced - i);
                i += static_cast<std::size_t>(take);
                in_row += take;
                if (in_row == passes[pass].second + 1) {
                    in_row = 0;
                    if (++row == passes[pass].first) {
                        row = 0;
                        if (++pass == passes.size()) complete = true;
                    }
                }
            }
            if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
        }
        // With the last expected row in hand, later chunks need not be inflated.
        if (ended || !error.empty() || complete) break;
    }
    inflateEnd(&z);
    if (!error.empty()) return "the image is damaged: " + error;
    // Also the case where the zlib stream closes properly but holds fewer rows than the header
    // asks for.
    if (!complete) return "the image is damaged: the image data ends early";
    return std::nullopt;
}

}  // namespace quellix::server

namespace quellix::server {
namespace {

// One directory entry as handed to a visitor. walk_tiff_entries calls the visitor after checking
// that the value lies inside the file.
struct TiffEntry {
    std::uint32_t tag = 0, type = 0;
    std::uint64_t count = 0;
    std::size_t at = 0;        // of the entry's first byte
    std::uint64_t bytes = 0;   // its value's size, an unknown type counted a byte each
    bool out_of_line = false;  // the value lies elsewhere, where an offset points
};

// Calls `visit` for every entry of the directories exiv2 reads in a TIFF structure: the
// IFD chain, SubIFDs, and the Exif, GPS and interoperability directories. A loop is walked
// once, and no more than 64 directories are. False when there is no TIFF header.
template <typename Visit>
bool walk_tiff_entries(std::string_view f, TiffReader& r, Visit&& visit) {
    if (f.size() < 8 || (f.substr(0, 2) != "II" && f.substr(0, 2) != "MM")) return false;
    // The caller's reader is set here, so that it knows the byte order and offset width after the
    // walk.
    r = TiffReader{f, f.substr(0, 2) == "II", false};
    if (r.u16(2) == 43 && f.size() >= 16) r.big = true;
    else if (r.u16(2) != 42) return false;
    const std::size_t count_size = r.big ? 8 : 2, entry_size = r.big ? 20 : 12, inline_size = r.big ? 8 : 4;
    // A work list that grows while it is walked, hence the loop by index: push_back may move the
    // elements and would break an iterator.
    std::vector<std::uint64_t> ifds{r.big ? r.u64(8) : r.u32(4)};
    std::vector<std::uint64_t> seen;
    for (std::size_t next = 0; next < ifds.size() && seen.size() < 64; ++next) {
        const std::uint64_t ifd = ifds[next];
        // A directory that is out of range or already walked is passed over, not treated as an
        // error, so the others are still visited.
        if (ifd < 8 || ifd > f.size() || f.size() - ifd < count_size ||
            std::find(seen.begin(), seen.end(), ifd) != seen.end())
            continue;
        seen.push_back(ifd);
        const std::uint64_t entries = r.big ? r.u64(static_cast<std::size_t>(ifd)) : r.u16(static_cast<std::size_t>(ifd));
        if (entries > (f.size() - ifd - count_size) / entry_size) continue;
        for (std::uint64_t i = 0; i < entries; ++i) {
            TiffEntry e;
            e.at = static_cast<std::size_t>(ifd + count_size + i * entry_size);
            e.tag = r.u16(e.at);
            e.type = r.u16(e.at + 2);
            e.count = r.big ? r.u64(e.at + 4) : r.u32(e.at + 4);
            const std::size_t value = e.at + 4 + (r.big ? 8 : 4);
            const std::uint64_t unit = std::max<std::uint64_t>(tiff_type_size(e.type), 1);
            if (e.count > f.size()) continue;  // runs past the end: both readers drop it unread
            e.bytes = e.count * unit;
            e.out_of_line = e.bytes > inline_size;
            const std::uint64_t at = e.out_of_line ? r.offset(value) : value;
            // The first test keeps the subtraction in the second from wrapping.
            if (e.bytes > f.size() || at > f.size() - e.bytes) continue;
            visit(e);
            const bool pointer = e.tag == 34665 || e.tag == 34853 || e.tag == 40965;
            // The entries that point to further directories. Three sub-directories stored as
            // 4-byte offsets take 12 bytes, read at at, at + 4 and at + 8.
            if ((e.tag == 330 || pointer) && (e.type == 4 || e.type == 13 || e.type == 16 || e.type == 18) &&
                e.count > 0 && e.count <= 64) {
                const std::uint64_t width = e.type == 16 || e.type == 18 ? 8 : 4;
                for (std::uint64_t k = 0; k < e.count; ++k) {
                    const auto where = static_cast<std::size_t>(at + width * k);
                    ifds.push_back(width == 8 ? r.u64(where) : r.u32(where));
                }
            }
        }
        // The offset of the next directory follows the last entry. A 0 there ends the chain,
        // because offsets below 8 are passed over.
        const std::size_t after = static_cast<std::size_t>(ifd + count_size + entries * entry_size);
        if (f.size() - after >= inline_size) ifds.push_back(r.offset(after));
    }
    return true;
}

}  // namespace

// Values stored inside their entries are left out. Bytes shared by several tags count once per
// tag: ten tags that point at the same megabyte add ten, which is what walk_tiff compares with the
// file's size. Without a TIFF header the result is 0.
std::uint64_t tiff_value_bytes(std::string_view tiff) {
    TiffReader r{tiff};
    std::uint64_t total = 0;
    walk_tiff_entries(tiff, r, [&](const TiffEntry& e) {
        if (e.out_of_line) total += e.bytes;
    });
    return total;
}

// Adds up the colour profiles in the directories walked. If they exceed the limit, returns a copy
// of the file whose profile entries are cut to a few zero bytes, along with the former total. The
// copy keeps its length, so other offsets still hold, and the old profile bytes stay where they
// were, no longer referred to by those entries. Nothing is returned at or below the limit.
std::optional<LargeIcc> tiff_without_large_icc(std::string_view f, std::uint64_t limit) {
    TiffReader r{f};
    std::vector<std::size_t> profiles;  // where each profile's count lies
    std::uint64_t total = 0;
    walk_tiff_entries(f, r, [&](const TiffEntry& e) {
        if (e.tag != 34675) return;
        total += e.bytes;
        profiles.push_back(e.at + 4);
    });
    if (total <= limit) return std::nullopt;
    LargeIcc out{std::string(f), total};
    // The entry stays, holding as many zero bytes as fit in it: exiv2 refuses a count of 0
    // (and with it the whole file), and libtiff takes the few bytes as it would a profile.
    const std::size_t inline_size = r.big ? 8 : 4;
    for (const std::size_t at : profiles) {
        std::string& copy = out.file;
        // The type is the 16-bit field just before the count, so its two bytes are set according
        // to the file's byte order.
        copy[at - 2] = static_cast<char>(r.little ? 7 : 0);  // UNDEFINED, one byte each
        copy[at - 1] = static_cast<char>(r.little ? 0 : 7);
        // Clears the count and the value field after it, which are equally wide: 8 bytes in a
        // classic file, 16 in BigTIFF.
        std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at), 2 * inline_size, '\0');
        // Writes the lowest byte of the count, which comes first in little-endian files and last
        // in big-endian ones. A classic file gets a count of 4 at at or at + 3, matching the 4
        // zero bytes that now form the value.
        copy[r.little ? at : at + inline_size - 1] = static_cast<char>(inline_size);
    }
    return out;
}

}  // namespace quellix::server
