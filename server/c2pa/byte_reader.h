#pragma once

// Numbers and ISO base media box headers read out of untrusted bytes, for the C2PA readers
// and the service's own container readers. The number readers do not check bounds: the
// caller has made sure the bytes are there.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quellix::bytes {

inline std::uint8_t byte_at(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}
inline std::uint32_t be16(std::string_view s, std::size_t i) {
    return (std::uint32_t{byte_at(s, i)} << 8) | byte_at(s, i + 1);
}
inline std::uint32_t be32(std::string_view s, std::size_t i) {
    return (be16(s, i) << 16) | be16(s, i + 2);
}
inline std::uint64_t be64(std::string_view s, std::size_t i) {
    return (std::uint64_t{be32(s, i)} << 32) | be32(s, i + 4);
}
inline std::uint32_t le32(std::string_view s, std::size_t i) {
    return std::uint32_t{byte_at(s, i)} | (std::uint32_t{byte_at(s, i + 1)} << 8) |
           (std::uint32_t{byte_at(s, i + 2)} << 16) | (std::uint32_t{byte_at(s, i + 3)} << 24);
}

// A box header at `pos`: the box's type, the header's size and the box's whole length.
// Nothing when the header does not fit or the box claims more than `s` holds from `pos`;
// a length of 0 runs to the end of `s`.
struct BoxHeader {
    std::string_view type;
    std::size_t header = 0;
    std::size_t length = 0;
    std::string_view payload_in(std::string_view s, std::size_t pos) const {
        return s.substr(pos + header, length - header);
    }
};

inline std::optional<BoxHeader> read_box_header(std::string_view s, std::size_t pos) {
    if (s.size() < 8 || pos > s.size() - 8) return std::nullopt;
    BoxHeader box;
    box.type = s.substr(pos + 4, 4);
    std::uint64_t length = be32(s, pos);
    box.header = 8;
    if (length == 1) {
        if (s.size() - pos < 16) return std::nullopt;  // s.size() - 16 would wrap below 16
        length = be64(s, pos + 8);
        box.header = 16;
    } else if (length == 0) {
        length = s.size() - pos;
    }
    if (length < box.header || length > s.size() - pos) return std::nullopt;
    box.length = static_cast<std::size_t>(length);
    return box;
}

}  // namespace quellix::bytes
