#include "analysis_service.h"

#include "analysis_deadline.h"
#include "container_walk.h"
#include "forensics/compression.h"
#include "forensics/compression.h"
#include "forensics/findings.h"
#include "forensics/structure.h"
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

// What the deadline or a size cap left unread, as signals of their own.
std::vector<Signal> unread_signals(const AnalysisDeadline& deadline) {
    std::vector<Signal> out;
    for (const auto& u : deadline.unread()) out.emplace_back(u.what, u.why);
    return out;
}

}  // namespace

Answer answer_exif(std::string_view file) { return answer_exif_within(file, kAnalysisTime); }
Answer answer_deepfake(std::string_view file) { return answer_deepfake_within(file, kAnalysisTime); }

Answer answer_exif_within(std::string_view file, std::chrono::steady_clock::duration time) {
    const AnalysisDeadline deadline(time);
    const ContainerIndex index = index_container(file);
    const ImageProbe probe = probe_image(index);
    if (!probe.ok) return refusal(probe);
    json exif = read_metadata(index).exif;
    exif["ImageWidth"] = probe.width;  // the decoded size wins over what the tags claim
    exif["ImageHeight"] = probe.height;
    exif["Format"] = probe.format;
    json body = {{"exif_data", std::move(exif)}};
    // Beside the metadata, so a reader of exif_data alone sees only what was read.
    if (!deadline.unread().empty()) {
        json list = json::array();
        for (const auto& s : unread_signals(deadline))
            list.push_back({{"found_in", s.found_in}, {"says", s.says}, {"evidence", "informational"}});
        body["signals"] = std::move(list);
    }
    return {200, std::move(body)};
}

Answer answer_deepfake_within(std::string_view file, std::chrono::steady_clock::duration time) {
    const AnalysisDeadline deadline(time);
    // The file is read once; every analyser below takes the same index.
    const ContainerIndex index = index_container(file);
    const ImageProbe probe = probe_image(index);
    if (!probe.ok) return refusal(probe);
    Findings findings;
    findings.add(structure_signals(index));
    const Metadata metadata = read_metadata(index);
    findings.add(metadata.signals);
    // Each analyser after the metadata runs only while there is time; what is skipped is said.
    if (analysis_time_up()) note_out_of_time("file markers and Content Credentials");
    else findings.add(scan_container(index));
    const bool coefficients = !analysis_time_up();
    if (!coefficients) note_out_of_time("compression: JPEG coefficients and preview");
    findings.add(analyse_compression(index, metadata, coefficients));
    if (analysis_time_up()) {
        forensics::WatermarkFinding late;
        late.why = "not looked for within the analysis time";
        findings.add(forensics::watermark_findings(late));
        note_out_of_time("pixels: invisible watermark");
    } else {
        findings.add(forensics::watermark_findings(index, probe));
    }
    findings.add(unread_signals(deadline));
    json body = provenance_verdict(findings.signals);
    for (auto& [key, value] : findings.members.items()) body[key] = std::move(value);
    return {200, std::move(body)};
}

}  // namespace quellix::server
