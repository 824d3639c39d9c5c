#pragma once

// The benchmarks' test picture: smooth colour ramps under strong per-pixel noise, so that
// codecs treat it like a photograph and a JPEG of it does not compress to nothing.

#include <vips/vips8>

#include <vector>

namespace quellix::bench {

// `seed` < 0 leaves libvips' default noise seed.
inline vips::VImage noisy_picture(int width, int height, int seed = -1) {
    using vips::VImage;
    VImage xy = VImage::xyz(width, height);
    VImage x = xy.extract_band(0) * (255.0 / width);
    VImage y = xy.extract_band(1) * (255.0 / height);
    VImage ramps = x.bandjoin({y, (x + y) * 0.5});
    std::vector<VImage> noise;
    for (int band = 0; band < 3; ++band) {
        auto* options = VImage::option()->set("sigma", 30.0)->set("mean", 0.0);
        if (seed >= 0) options->set("seed", seed * 3 + band);
        noise.push_back(VImage::gaussnoise(width, height, options));
    }
    VImage noisy = ramps + noise[0].bandjoin({noise[1], noise[2]});
    return noisy.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace quellix::bench
