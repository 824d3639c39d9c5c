// libFuzzer target: the container, JUMBF, CBOR and COSE readers, the strict reading of a
// store, and validation over all of them, ingredient bindings included. Built by run.sh with clang (-fsanitize=fuzzer,address,undefined); not part of the
// ordinary build.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "c2pa.h"
#include "internal.h"
#include "../jumbf_writer.h"

namespace c2pa = quellix::c2pa;

namespace {

const c2pa::TrustSettings& trust() {
    static const c2pa::TrustSettings settings = [] {
        c2pa::TrustSettings t;
        t.add_signer_anchors_file(QUELLIX_C2PA_TEST_ANCHORS);
        return t;
    }();
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // A fixed time keeps a run repeatable when certificates are checked.
    c2pa::Options options;
    options.now = 1'750'000'000;
    (void)c2pa::validate(in, trust(), options);

    // Each reader on the raw bytes too, so mutations reach it without a carrier around it.
    std::string problem;
    if (const auto store = c2pa::detail::parse_superbox(in, &problem)) {
        (void)c2pa::detail::refused_store(*store);
        // A raw store carried by a JPEG, so a mutated manifest reaches validation and the
        // ingredient bindings between the manifests.
        (void)c2pa::validate(c2pa::test::jpeg_with_store(std::string(in), std::string("\xFF\xD9", 2)), trust(),
                             options);
    }
    std::size_t length = 0;
    (void)c2pa::detail::cbor_well_formed(in, 64, &length);
    (void)c2pa::detail::cbor_to_json(in);
    (void)c2pa::detail::parse_cose_sign1(in, &problem);
    // The time-stamp, certificate and signature wrappers over OpenSSL's DER readers.
    (void)c2pa::detail::check_time_stamp(in, size % 2 == 0, "payload", trust());
    (void)c2pa::detail::check_credential({std::string(in)}, 1'750'000'000, trust());
    (void)c2pa::detail::verify_cose_signature(-7, std::string(in), "payload", std::string(64, '\1'));
    return 0;
}
