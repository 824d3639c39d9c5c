#pragma once

// The quantised DCT coefficients of a JPEG, entropy-decoded by libjpeg without inverse DCT,
// upsampling or colour conversion: what the file stores, and the cheapest read of it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg_tables.h"

namespace quellix::server::forensics {

struct CoefficientComponent {
    int id = 0;
    int h = 1, v = 1;  // sampling factors
    int width_in_blocks = 0, height_in_blocks = 0;
    QuantTable quant{};  // zigzag order, as the frame's component uses it
};

class JpegCoefficients {
public:
    ~JpegCoefficients();
    JpegCoefficients(const JpegCoefficients&) = delete;
    JpegCoefficients& operator=(const JpegCoefficients&) = delete;

    // Nothing, with a reason, when libjpeg refuses the file or it would need more than
    // `max_bytes` of coefficient memory.
    static std::unique_ptr<JpegCoefficients> read(std::string_view file, std::uint64_t max_bytes,
                                                  std::string* error);
    // What read() allocates for a frame of these blocks: 128 bytes a block.
    static std::uint64_t bytes_for(std::uint64_t blocks) { return blocks * 128 + (1u << 20); }

    const std::vector<CoefficientComponent>& components() const { return components_; }
    // Row `row` of component `c`: width_in_blocks blocks of 64 coefficients each, in the
    // natural (row-major) order of the 8 x 8 block.
    const std::int16_t* row(std::size_t c, int row) const;
    // libjpeg's warnings while reading (corrupt or missing data, filled with zeros).
    int warnings() const { return warnings_; }

private:
    struct State;
    explicit JpegCoefficients(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::vector<CoefficientComponent> components_;
    int warnings_ = 0;
};

}  // namespace quellix::server::forensics
