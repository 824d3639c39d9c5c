// Finding the manifest store in a JPEG, PNG or WebP file, and cutting a JPEG into the
// boxes the box hash names. Every length is checked against the file before use.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "internal.h"

namespace quellix::c2pa::detail {
namespace {

// Whether reassembled bytes are a JUMBF superbox labelled "c2pa".
bool is_c2pa_store(std::string_view box) {
    // The smallest store that can be checked is 38 bytes: the outer box header (8), the
    // description box header (8), a 16-byte type UUID with its toggle byte (17), and the label
    // "c2pa" with its terminator (5). This test comes first because the reads below rely on it.
    if (box.size() < 8 + 8 + 17 + 5 || box.substr(4, 4) != "jumb") return false;
    const std::string_view jumd = box.substr(8);
    if (jumd.substr(4, 4) != "jumd") return false;
    if (jumd.substr(8, 4) != "c2pa") return false;
    // Bit 0x02 of the toggle byte says that a label is present; without it the bytes after the
    // toggles are not a label.
    if ((byte_at(jumd, 8 + 16) & 0x02) == 0) return false;
    const std::string_view label = jumd.substr(8 + 17);
    return label.substr(0, 5) == std::string_view("c2pa\0", 5);
}

// One APP11 segment's share of a box. The data begins with the box header, which is repeated in
// each segment, and is a view that does not own its bytes; segment is the place of the whole
// segment in the file.
struct Packet {
    std::uint32_t sequence;
    std::string_view data;
    Span segment;
};

// Groups the APP11 segments by box instance number, joins each group in sequence order and returns
// the first group that turns out to be a C2PA store. Groups holding other JUMBF content are passed
// over. The file positions of the joined segments go into carrier, by which jpeg_boxes recognises
// them later.
Located locate_jpeg(const server::ContainerIndex& index) {
    Located out;
    std::map<std::uint32_t, std::vector<Packet>> stores;
    for (const server::Piece& p : index.pieces) {
        if (p.marker == 0xD9 || p.marker == 0xDA) break;  // metadata ends at the scan
        const std::string_view segment = p.payload;
        // The 16 bytes are "JP", the instance number (2), the sequence number (4) and a box header
        // (8), so the fixed-position reads here and of the box length later stay in bounds.
        if (p.marker == 0xEB && segment.size() >= 16 && segment.substr(0, 2) == "JP")
            stores[be16(segment, 2)].push_back({be32(segment, 4), segment.substr(8), {p.offset, p.size}});
    }
    for (auto& [instance, packets] : stores) {
        // Segments may stand out of order in the file. Sorting also puts equal sequence numbers
        // side by side, which the repeat check depends on.
        std::stable_sort(packets.begin(), packets.end(),
                         [](const Packet& a, const Packet& b) { return a.sequence < b.sequence; });
        // The first packet is kept whole, so its box header becomes the header of the joined
        // store.
        std::string store(packets.front().data);
        std::string problem;
        std::vector<Span> carrier{packets.front().segment};
        for (std::size_t i = 1; i < packets.size(); ++i) {
            const std::string_view data = packets[i].data;
            if (packets[i].sequence == packets[i - 1].sequence) {
                problem = "a JPEG segment of the manifest store is repeated";
                break;
            }
            // Later packets repeat the box header, which must be dropped or it would land in the
            // middle of the store. It is 16 bytes when the 32-bit length is 1, meaning a 64-bit
            // length follows, and 8 otherwise.
            const std::size_t header = (data.size() >= 4 && be32(data, 0) == 1) ? 16 : 8;
            if (data.size() > header) store.append(data.substr(header));
            carrier.push_back(packets[i].segment);
        }
        // A problem found while joining is reported only if the group is a C2PA store, so damage
        // in unrelated JUMBF data goes unnoticed here.
        if (!is_c2pa_store(store)) continue;
        out.store.container = Container::jpeg;
        out.store.problem = std::move(problem);
        out.carrier = std::move(carrier);
        // The superbox's own length must be what the segments add up to.
        std::uint64_t declared = be32(store, 0);
        if (declared == 1 && store.size() >= 16) declared = be64(store, 8);
        // Bytes past the box's end are not part of it; the data hash notices them.
        if (out.store.problem.empty() && declared > store.size())
            out.store.problem = "the manifest store is truncated";
        else if (declared < store.size())
            store.resize(static_cast<std::size_t>(declared));
        out.store.bytes = std::move(store);
        return out;
    }
    return out;
}

// The first caBX chunk decides. A truncated one still sets the container, so the caller can tell a
// damaged store from none, but leaves both bytes and carrier empty.
Located locate_png(const server::ContainerIndex& index) {
    Located out;
    for (const server::Piece& p : index.pieces) {
        if (p.type == "caBX") {
            out.store.container = Container::png;
            if (p.truncated) {
                out.store.problem = "the PNG chunk of the manifest store is truncated";
            } else {
                out.store.bytes = std::string(p.payload);
                out.carrier.push_back({p.offset, p.size});
            }
            return out;
        }
    }
    return out;
}

// Works as for PNG, with the RIFF chunk type "C2PA": the payload is the store and the carrier is
// the whole chunk.
Located locate_webp(const server::ContainerIndex& index) {
    Located out;
    for (const server::Piece& p : index.pieces) {
        if (p.type == "C2PA") {
            out.store.container = Container::webp;
            if (p.truncated) {
                out.store.problem = "the WebP chunk of the manifest store is truncated";
            } else {
                out.store.bytes = std::string(p.payload);
                out.carrier.push_back({p.offset, p.size});
            }
            return out;
        }
    }
    return out;
}

// Gives the box name for a marker byte, such as APP1 for 0xE1, RST3 for 0xD3 or SOF2 for 0xC2. An
// unknown marker gives an empty string, which makes jpeg_boxes give up on the file.
std::string jpeg_marker_name(std::uint8_t m) {
    static constexpr std::array<const char*, 16> app = {
        "APP0", "APP1", "APP2", "APP3", "APP4", "APP5", "APP6", "APP7",
        "APP8", "APP9", "APP10", "APP11", "APP12", "APP13", "APP14", "APP15"};
    if (m >= 0xE0 && m <= 0xEF) return app[m - 0xE0];
    if (m >= 0xD0 && m <= 0xD7) return "RST" + std::to_string(m - 0xD0);
    // DHT, JPG and DAC lie inside the 0xC0 to 0xCF range, so they must be handled before the SOF
    // rule below.
    switch (m) {
    case 0xC4: return "DHT";
    case 0xC8: return "JPG";
    case 0xCC: return "DAC";
    case 0xD8: return "SOI";
    case 0xD9: return "EOI";
    case 0xDA: return "SOS";
    case 0xDB: return "DQT";
    case 0xDC: return "DNL";
    case 0xDD: return "DRI";
    case 0xDE: return "DHP";
    case 0xDF: return "EXP";
    case 0xFE: return "COM";
    default: break;
    }
    if (m >= 0xC0 && m <= 0xCF) return "SOF" + std::to_string(m - 0xC0);
    if (m >= 0xF0 && m <= 0xFD) return "JPG" + std::to_string(m - 0xF0);
    return "";
}

}  // namespace

// A chunk longer than the store it carries: the bytes past the store's box are not part of
// it (the data hash notices them); a shorter one leaves the store truncated.
static void fit_to_declared(Located& out) {
    std::string& store = out.store.bytes;
    // A store already marked as damaged keeps its first problem, and fewer than 8 bytes hold no
    // box header to read.
    if (!out.store.problem.empty() || store.size() < 8) return;
    std::uint64_t declared = be32(store, 0);
    if (declared == 1 && store.size() >= 16) declared = be64(store, 8);
    // With a 1000-byte payload, a declared 1200 is reported as truncated and a declared 900 cuts
    // the store to 900. Values below 8 cannot be a real length (0 means up to the end), so the
    // bytes are then left as they are.
    if (declared > store.size()) out.store.problem = "the manifest store is truncated";
    else if (declared >= 8) store.resize(static_cast<std::size_t>(declared));
}

Located locate(const server::ContainerIndex& index) {
    Located out;
    // A file of unknown format is given a value that has no case here, so it ends in the default
    // branch with an empty result.
    switch (index.format.value_or(server::ImageFormat::bmp)) {
    // JPEG returns directly because locate_jpeg has already compared the declared length with the
    // joined segments.
    case server::ImageFormat::jpeg: return locate_jpeg(index);
    case server::ImageFormat::png: out = locate_png(index); break;
    case server::ImageFormat::webp: out = locate_webp(index); break;
    default: return {};
    }
    if (out.store.container != Container::none) fit_to_declared(out);
    return out;
}

// Cuts the file into named, adjoining spans in file order, with the store's segments under the
// name "C2PA". An empty result means the file is not a JPEG or cannot be cut without leaving bytes
// over.
std::vector<JpegBox> jpeg_boxes(const server::ContainerIndex& index) {
    std::vector<JpegBox> boxes;
    if (index.format != server::ImageFormat::jpeg) return boxes;
    const std::string_view file = index.file;
    const Located located = locate_jpeg(index);
    auto in_store = [&](std::size_t pos) {
        return std::any_of(located.carrier.begin(), located.carrier.end(),
                           [&](const Span& s) { return s.offset == pos; });
    };
    // The cut must cover every byte: stray bytes, fill bytes between segments or a broken
    // length leave bytes that belong to no box.
    if (index.capped) return {};
    // An index that did not reach a proper end is accepted only if its last piece runs exactly to
    // the end of the file.
    if (!index.complete && (index.pieces.empty() || index.pieces.back().data_end != file.size())) return {};
    for (const server::Piece& p : index.pieces) {
        const std::string name = jpeg_marker_name(p.marker);
        if (name.empty() || p.gap_before > 0) return {};
        if (p.marker == 0xEB && in_store(p.offset)) {
            // Store segments that touch are merged into one box: 50 bytes at 100 and 50 at 150
            // become a single span of 100 bytes at 100. A segment standing apart starts another
            // "C2PA" box.
            if (!boxes.empty() && boxes.back().name == "C2PA" && boxes.back().span.end() == p.offset)
                boxes.back().span.length += p.size;
            else
                boxes.push_back({"C2PA", {p.offset, p.size}});
            continue;
        }
        if (p.marker != 0xDA) {
            boxes.push_back({name, {p.offset, p.size}});
            continue;
        }
        // The scan and each restart interval carry the entropy-coded data that follows.
        std::string box = name;
        // start marks the beginning of the box being built, and i the point where the search goes
        // on. The search begins behind the SOS header, so header bytes are not taken for markers.
        std::size_t start = p.offset, i = p.offset + p.size;
        while (i < p.data_end) {
            const void* hit = std::memchr(file.data() + i, 0xFF, p.data_end - i);
            if (hit == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - file.data());
            // An 0xFF in the last byte has no successor; the 0 used instead makes it count as
            // ordinary data.
            const std::uint8_t next = at + 1 < p.data_end ? byte_at(file, at + 1) : 0;
            // A restart marker closes the current box and opens its own. With SOS at 600, RST0 at
            // 1000 and the data ending at 1500, the boxes are SOS with 400 bytes and RST0 with
            // 500.
            if (next >= 0xD0 && next <= 0xD7) {
                boxes.push_back({box, {start, at - start}});
                box = jpeg_marker_name(next);
                start = at;
                i = at + 2;
            } else {
                // Moves on by one byte and not two, because the next byte may itself be the 0xFF
                // that starts a marker.
                i = at + 1;
            }
        }
        boxes.push_back({box, {start, p.data_end - start}});
    }
    if (index.complete && index.end < file.size())
        boxes.push_back({"c2pa.after", {index.end, file.size() - index.end}});
    return boxes;
}

// The PNG counterpart: the signature, then one box per chunk, then whatever follows the last
// chunk. A capped index or a truncated chunk gives an empty result, since the cut would not be
// complete.
std::vector<JpegBox> png_boxes(const server::ContainerIndex& index) {
    std::vector<JpegBox> boxes;
    if (index.format != server::ImageFormat::png || index.capped) return boxes;
    const Located located = locate_png(index);
    boxes.push_back({"PNGh", {0, 8}});
    for (const server::Piece& p : index.pieces) {
        if (p.truncated) return {};
        // The carrier holds just the first caBX chunk, so a further one keeps its own type as its
        // name and is not taken for the store.
        const bool store = !located.carrier.empty() && located.carrier.front().offset == p.offset;
        boxes.push_back({store ? "C2PA" : std::string(p.type), {p.offset, p.size}});
    }
    // Without chunks, the trailing data begins right after the 8-byte signature.
    const std::size_t end = index.pieces.empty() ? 8 : index.pieces.back().data_end;
    if (end < index.file.size()) boxes.push_back({"c2pa.after", {end, index.file.size() - end}});
    return boxes;
}

}  // namespace quellix::c2pa::detail

namespace quellix::c2pa {
// Builds a temporary index and drops the carrier positions. The store is returned as its own
// string, so it does not depend on the file's buffer afterwards.
LocatedStore locate_store(std::string_view file) { return detail::locate(server::index_container(file)).store; }
}  // namespace quellix::c2pa
