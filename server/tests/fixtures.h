#pragma once

// Image files made on the spot for the service's tests: real pixels from libvips,
// metadata written by exiv2, PNG chunks and C2PA boxes put together by hand.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

struct jpeg_compress_struct;

namespace quellix::server::testing {

// A small image with a busy, fixed pattern (so a cut-off file is really missing pixels).
std::string make_image(const std::string& suffix, int width, int height);

// A 24-bit BMP (libvips writes none without ImageMagick, which the service keeps blocked).
std::string make_bmp(int width, int height);
// The image with every EXIF, IPTC and XMP block removed.
std::string without_metadata(const std::string& file);

// Writes EXIF tags ("Exif.Image.Make" -> "Cam") and XMP properties into an image; the
// values are given as exiv2 parses them from text ("1/250" for a rational).
std::string with_metadata(const std::string& file,
                          const std::map<std::string, std::string>& exif,
                          const std::map<std::string, std::string>& xmp = {});
// A HEIF image with EXIF tags and XMP properties in Exif and XMP items beside it, as
// cameras and editors store them (exiv2 cannot write HEIF itself).
std::string make_heif(int width, int height, const std::map<std::string, std::string>& exif,
                      const std::map<std::string, std::string>& xmp);
// An ICC profile of `bytes` bytes (at least its 128-byte header, which names its size),
// and the image with it embedded by exiv2 (a PNG's compressed, a WebP's flagged in VP8X).
std::string icc_profile(std::uint32_t bytes);
std::string with_icc_profile(const std::string& file, const std::string& profile);
// Adds an EXIF thumbnail (IFD1) to an image: a small pattern, or the JPEG given.
std::string with_thumbnail(const std::string& file);
std::string with_thumbnail(const std::string& file, const std::string& thumbnail_jpeg);

// Interleaved 8-bit samples (`components` 3 for RGB, 1 for grey) as libjpeg encodes them at
// `quality`; `tune` then changes what else it should (sampling, restarts, scans) before the
// first line is written.
std::string libjpeg_encoded(const std::uint8_t* samples, int width, int height, int components, int quality,
                            const std::function<void(jpeg_compress_struct&)>& tune = {});

// The same coefficients in another layout of scans, through libjpeg's lossless transcoding:
// `progressive`, or else one scan per component.
std::string rescanned(const std::string& jpeg, bool progressive);

// One PNG chunk, length and CRC included.
std::string png_chunk(std::string_view type, std::string_view data);
// The PNG with extra chunks inserted just after IHDR.
std::string png_with_chunks(const std::string& png, const std::string& chunks);

// A C2PA manifest store: a "c2pa" JUMBF superbox holding one manifest with a
// c2pa.actions assertion (CBOR, or JSON when `json` is set) declaring `source_type`
// (no digitalSourceType at all when it is empty).
std::string c2pa_store(const std::string& source_type, bool json = false);
// A JUMBF box of the given type around content.
std::string jumbf_box(std::string_view type, std::string_view content);
// A JUMBF description box with a label.
std::string jumd_box(std::string_view label);

// The JPEG with `store` carried in APP11 segments after SOI, split into `pieces`.
std::string jpeg_with_app11(const std::string& jpeg, const std::string& store, int pieces = 1);

// A signed PNG or WebP whose picture is swapped for `other`'s (same format and size),
// its chunks and manifest store kept: a forgery that stays a well-formed image.
std::string with_picture_of(const std::string& signed_file, const std::string& other);

// A file of the Content Credentials test data ("made/generated-es256.jpg"), and the
// path of that folder.
std::string c2pa_sample(const std::string& relative);
std::string c2pa_data_dir();

}  // namespace quellix::server::testing
