// Prints how long the provenance walk takes on hostile files, and how big their answers get.
// A program that prints figures; not run by CTest.

#include <chrono>
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "provenance.h"

using namespace quellix::server;
using namespace quellix::server::testing;

namespace {

// A C2PA store declaring `count` different source types, 21 bytes each.
std::string store_of_distinct_types(std::size_t count) {
    std::string assertions;
    for (std::size_t i = 0; i < count; ++i) {
        std::string value(4, 'a');
        for (std::size_t k = i, j = 0; j < 4; ++j, k /= 26) value[j] = static_cast<char>('a' + k % 26);
        assertions += "digitalSourceType";
        assertions += static_cast<char>(0x64);  // CBOR text of four bytes
        assertions += value;
    }
    return jumbf_box("jumb", jumd_box("c2pa") + assertions);
}

void report(const char* name, const std::string& file) {
    const auto start = std::chrono::steady_clock::now();
    const auto signals = scan_container(file);
    const std::string answer = provenance_verdict(signals).dump();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%-40s file %8.1f KiB  signals %6zu  answer %8.1f KiB  %9.2f ms\n", name,
                file.size() / 1024.0, signals.size(), answer.size() / 1024.0, took.count());
}

}  // namespace

int main() {
    const std::string png = make_image(".png", 8, 8);
    for (std::size_t count : {1'000u, 20'000u, 200'000u}) {
        const std::string name = "caBX store, " + std::to_string(count) + " distinct types";
        report(name.c_str(), png_with_chunks(png, png_chunk("caBX", store_of_distinct_types(count))));
    }
    const std::string chunk = png_chunk("tEXt", std::string("parameters") + '\0' + "x");
    for (std::size_t count : {1'000u, 100'000u, 1'000'000u}) {
        std::string chunks;
        for (std::size_t i = 0; i < count; ++i) chunks += chunk;
        const std::string name = std::to_string(count) + " generator text chunks";
        report(name.c_str(), png_with_chunks(png, chunks));
    }
}
