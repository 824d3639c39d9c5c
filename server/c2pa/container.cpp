// Finding the manifest store in a JPEG, PNG or WebP file, and cutting a JPEG into the
// boxes the box hash names. Every length is checked against the file before use.

#include <algorithm>
#include <array>
#include <map>

#include "internal.h"

namespace quellix::c2pa::detail {
namespace {

// Whether reassembled bytes are a JUMBF superbox labelled "c2pa".
bool is_c2pa_store(std::string_view box) {
    if (box.size() < 8 + 8 + 17 + 5 || box.substr(4, 4) != "jumb") return false;
    const std::string_view jumd = box.substr(8);
    if (jumd.substr(4, 4) != "jumd") return false;
    if (jumd.substr(8, 4) != "c2pa") return false;
    if ((byte_at(jumd, 8 + 16) & 0x02) == 0) return false;
    const std::string_view label = jumd.substr(8 + 17);
    return label.substr(0, 5) == std::string_view("c2pa\0", 5);
}

struct Packet {
    std::uint32_t sequence;
    std::string_view data;
    Span segment;
};

Located locate_jpeg(std::string_view file) {
    Located out;
    std::map<std::uint32_t, std::vector<Packet>> stores;
    std::size_t pos = 2;
    while (file.size() >= 4 && pos <= file.size() - 4) {
        if (byte_at(file, pos) != 0xFF) break;
        const std::uint8_t marker = byte_at(file, pos + 1);
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) break;  // metadata ends at the scan
        const std::size_t length = be16(file, pos + 2);
        if (length < 2 || length > file.size() - pos - 2) break;
        const std::string_view segment = file.substr(pos + 4, length - 2);
        if (marker == 0xEB && segment.size() >= 16 && segment.substr(0, 2) == "JP")
            stores[be16(segment, 2)].push_back(
                {be32(segment, 4), segment.substr(8), {pos, length + 2}});
        pos += 2 + length;
    }
    for (auto& [instance, packets] : stores) {
        std::stable_sort(packets.begin(), packets.end(),
                         [](const Packet& a, const Packet& b) { return a.sequence < b.sequence; });
        std::string store(packets.front().data);
        std::string problem;
        std::vector<Span> carrier{packets.front().segment};
        for (std::size_t i = 1; i < packets.size(); ++i) {
            const std::string_view data = packets[i].data;
            if (packets[i].sequence == packets[i - 1].sequence) {
                problem = "a JPEG segment of the manifest store is repeated";
                break;
            }
            const std::size_t header = (data.size() >= 4 && be32(data, 0) == 1) ? 16 : 8;
            if (data.size() > header) store.append(data.substr(header));
            carrier.push_back(packets[i].segment);
        }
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

Located locate_png(std::string_view file) {
    Located out;
    std::size_t pos = 8;
    while (file.size() >= 12 && pos <= file.size() - 12) {
        const std::size_t length = be32(file, pos);
        const std::string_view type = file.substr(pos + 4, 4);
        if (length > file.size() - pos - 12) {
            if (type == "caBX") {
                out.store.container = Container::png;
                out.store.problem = "the PNG chunk of the manifest store is truncated";
            }
            break;
        }
        if (type == "caBX") {
            out.store.container = Container::png;
            out.store.bytes = std::string(file.substr(pos + 8, length));
            out.carrier.push_back({pos, length + 12});
            return out;
        }
        if (type == "IEND") break;
        pos += 12 + length;
    }
    return out;
}

Located locate_webp(std::string_view file) {
    Located out;
    std::size_t pos = 12;
    while (file.size() >= 8 && pos <= file.size() - 8) {
        const std::string_view fourcc = file.substr(pos, 4);
        const std::size_t length = le32(file, pos + 4);
        if (length > file.size() - pos - 8) {
            if (fourcc == "C2PA") {
                out.store.container = Container::webp;
                out.store.problem = "the WebP chunk of the manifest store is truncated";
            }
            break;
        }
        const std::size_t padded = length + (length & 1);  // chunks are padded to even length
        if (fourcc == "C2PA") {
            out.store.container = Container::webp;
            out.store.bytes = std::string(file.substr(pos + 8, length));
            out.carrier.push_back({pos, std::min<std::uint64_t>(8 + padded, file.size() - pos)});
            return out;
        }
        if (padded > file.size() - pos - 8) break;
        pos += 8 + padded;
    }
    return out;
}

std::string jpeg_marker_name(std::uint8_t m) {
    static constexpr std::array<const char*, 16> app = {
        "APP0", "APP1", "APP2", "APP3", "APP4", "APP5", "APP6", "APP7",
        "APP8", "APP9", "APP10", "APP11", "APP12", "APP13", "APP14", "APP15"};
    if (m >= 0xE0 && m <= 0xEF) return app[m - 0xE0];
    if (m >= 0xD0 && m <= 0xD7) return "RST" + std::to_string(m - 0xD0);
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

Located locate(std::string_view file) {
    if (file.size() >= 4 && byte_at(file, 0) == 0xFF && byte_at(file, 1) == 0xD8)
        return locate_jpeg(file);
    if (file.size() >= 8 && file.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        return locate_png(file);
    if (file.size() >= 12 && file.substr(0, 4) == "RIFF" && file.substr(8, 4) == "WEBP")
        return locate_webp(file);
    return {};
}

std::vector<JpegBox> jpeg_boxes(std::string_view file) {
    std::vector<JpegBox> boxes;
    const Located located = locate_jpeg(file);
    auto in_store = [&](std::size_t pos) {
        return std::any_of(located.carrier.begin(), located.carrier.end(),
                           [&](const Span& s) { return s.offset == pos; });
    };
    std::size_t pos = 0;
    while (pos < file.size()) {
        if (file.size() - pos < 2 || byte_at(file, pos) != 0xFF) return {};
        const std::uint8_t marker = byte_at(file, pos + 1);
        const std::string name = jpeg_marker_name(marker);
        if (name.empty()) return {};
        const bool standalone = marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7);
        std::size_t end = pos + 2;
        if (!standalone) {
            if (file.size() - pos < 4) return {};
            const std::size_t length = be16(file, pos + 2);
            if (length < 2 || length > file.size() - pos - 2) return {};
            end = pos + 2 + length;
        }
        // The scan and each restart interval carry the entropy-coded data that follows.
        if (marker == 0xDA || (marker >= 0xD0 && marker <= 0xD7)) {
            while (end < file.size()) {
                if (byte_at(file, end) == 0xFF && end + 1 < file.size()) {
                    const std::uint8_t next = byte_at(file, end + 1);
                    if (next != 0x00 && next != 0xFF) break;
                    if (next == 0xFF) {  // fill bytes before a marker
                        ++end;
                        continue;
                    }
                }
                ++end;
            }
        }
        if (marker == 0xEB && in_store(pos)) {
            if (!boxes.empty() && boxes.back().name == "C2PA" && boxes.back().span.end() == pos)
                boxes.back().span.length += end - pos;
            else
                boxes.push_back({"C2PA", {pos, end - pos}});
        } else {
            boxes.push_back({name, {pos, end - pos}});
        }
        pos = end;
        if (marker == 0xD9) break;
    }
    if (pos < file.size()) boxes.push_back({"c2pa.after", {pos, file.size() - pos}});
    return boxes;
}

}  // namespace quellix::c2pa::detail

namespace quellix::c2pa {
LocatedStore locate_store(std::string_view file) { return detail::locate(file).store; }
}  // namespace quellix::c2pa
