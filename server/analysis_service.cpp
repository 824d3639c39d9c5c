#include "analysis_service.h"

#include "container_walk.h"
#include "forensics/findings.h"
#include "forensics/watermark.h"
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
    const ContainerIndex index = index_container(file);
    const ImageProbe probe = probe_image(index);
    if (!probe.ok) return refusal(probe);
    json exif = read_metadata(index).exif;
    exif["ImageWidth"] = probe.width;  // the decoded size wins over what the tags claim
    exif["ImageHeight"] = probe.height;
    exif["Format"] = probe.format;
    return {200, {{"exif_data", std::move(exif)}}};
}

Answer answer_deepfake(std::string_view file) {
    // The file is read once; every analyser below takes the same index.
    const ContainerIndex index = index_container(file);
    const ImageProbe probe = probe_image(index);
    if (!probe.ok) return refusal(probe);
    Findings findings;
    findings.add(read_metadata(index).signals);
    findings.add(scan_container(index));
    findings.add(forensics::watermark_findings(index, probe));
    json body = provenance_verdict(findings.signals);
    for (auto& [key, value] : findings.members.items()) body[key] = std::move(value);
    return {200, std::move(body)};
}

}  // namespace quellix::server
