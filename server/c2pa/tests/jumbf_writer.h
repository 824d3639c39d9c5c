#pragma once

// Writers of JUMBF boxes and of a JPEG that carries a C2PA store, for the tests and the
// benchmark that make credentials of their own.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellix::c2pa::test {

inline std::string be32(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

inline std::string box(std::string_view type, std::string_view payload) {
    return be32(payload.size() + 8) + std::string(type) + std::string(payload);
}

// A superbox: its description box (the C2PA type, requestable, labelled), then `children`.
inline std::string superbox(std::string_view type4, const std::string& label, const std::string& children) {
    const std::string suffix("\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
    return box("jumb", box("jumd", std::string(type4) + suffix + "\x03" + label + std::string(1, '\0')) +
                           children);
}

// A JPEG: SOI, APP11 segments carrying `store` in pieces of at most `piece` bytes (each
// later one repeating the superbox header, as the format has it), then `rest`.
inline std::string jpeg_with_store(const std::string& store, const std::string& rest, std::size_t piece = 60000) {
    std::string out("\xFF\xD8", 2);
    std::uint32_t sequence = 1;
    for (std::size_t at = 0; at < store.size(); at += piece, ++sequence) {
        std::string payload = std::string("JP\x00\x01", 4) + be32(sequence);
        if (at > 0) payload += store.substr(0, 8);
        payload += store.substr(at, piece);
        out += std::string("\xFF\xEB", 2);
        out += std::string{static_cast<char>((payload.size() + 2) >> 8), static_cast<char>(payload.size() + 2)};
        out += payload;
    }
    return out + rest;
}

}  // namespace quellix::c2pa::test
