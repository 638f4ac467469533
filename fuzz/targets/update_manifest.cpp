// The update manifest as the server sends it, through reading, the version check and the signature
// check against the publisher's key; and any text as a download checked against its hash.

#include "fuzz_support.h"
#include "galvony/update/update.h"

int fuzz_update_manifest(const std::uint8_t* data, std::size_t size) {
    using namespace galvony::update;
    const std::string_view text = fuzz_text(data, size);
    static const UpdateSource source = UpdateSource::production();

    if (auto manifest = manifest_from_json(text)) {
        (void)update_is_newer(manifest->version, "1.0.0");
        (void)update_decode_signature(manifest->signature);
        (void)update_signed_text(*manifest);
        // Nobody but the publisher can sign, so no input may pass.
        FUZZ_CHECK(!update_verify_manifest(*manifest, source));
        (void)update_verify_download(manifest->sha256, text);
    }
    if (auto version = update_parse_version(text)) {
        FUZZ_CHECK(!update_is_newer(text, text));
    }
    (void)update_decode_signature(text);
    return 0;
}
