#include "analysis_service.h"

#include "image_probe.h"
#include "metadata.h"
#include "provenance.h"

namespace quellix::server {
namespace {

using nlohmann::json;
json error_body(std::string reason) { return {{"error", std::move(reason)}}; }

// A file that is not a sound image is the client's fault; a full decode budget is ours.
Answer refusal(const ImageProbe& probe) {
    return {probe.busy ? 503 : 400, error_body(probe.error)};
}

}  // namespace

Answer answer_exif(std::string_view file) {
    const ImageProbe probe = probe_image(file);
    if (!probe.ok) return refusal(probe);
    json exif = read_metadata(file).exif;
    exif["ImageWidth"] = probe.width;  // the decoded size wins over what the tags claim
    exif["ImageHeight"] = probe.height;
    exif["Format"] = probe.format;
    return {200, {{"exif_data", std::move(exif)}}};
}

Answer answer_deepfake(std::string_view file) {
    const ImageProbe probe = probe_image(file);
    if (!probe.ok) return refusal(probe);
    std::vector<Signal> signals = read_metadata(file).signals;
    for (auto& s : scan_container(file)) signals.push_back(std::move(s));
    return {200, provenance_verdict(signals)};
}

}  // namespace quellix::server
