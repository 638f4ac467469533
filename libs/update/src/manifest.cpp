/*
 * Turns the JSON body into a Manifest and prepares what the signature check needs: the exact text
 * that was signed and the raw signature bytes. The addresses built from the host name the place to
 * fetch the manifest and the prefix its download link must have. Nothing here judges the fields,
 * so a Manifest that was read still has to pass update_verify_manifest.
 */
#include "galvony/platform/json.h"
#include "galvony/update/update.h"
#include "trim.h"

template <>
struct galvony::JsonRecord<galvony::update::Manifest> {
    using Manifest = galvony::update::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields =
        std::make_tuple(json_required("version", &Manifest::version), json_required("url", &Manifest::url),
                        json_required("sha256", &Manifest::sha256), json_required("signature", &Manifest::signature));
};

namespace galvony::update {

Result<Manifest> manifest_from_json(std::string_view body) { return json_from_text<Manifest>(body); }

std::string UpdateSource::manifest_url() const { return "https://" + host + "/update/latest.json"; }

std::string UpdateSource::url_prefix() const { return "https://" + host + "/update/"; }

std::string update_signed_text(const Manifest& manifest) {
    // Only the hash is normalised, in a copy. Version and url go in byte for byte, so trimming a
    // version beforehand would break its signature.
    std::string hash = manifest.sha256;
    for (char& c : hash) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return "galvony-update\n" + manifest.version + "\n" + manifest.url + "\n" + hash + "\n";
}

std::optional<std::vector<std::uint8_t>> update_decode_signature(std::string_view text) {
    text = trim_unicode_space(text);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        std::uint32_t value = 0;
        if (c >= 'A' && c <= 'Z') {
            value = static_cast<std::uint32_t>(c - 'A');
        } else if (c >= 'a' && c <= 'z') {
            value = static_cast<std::uint32_t>(c - 'a' + 26);
        } else if (c >= '0' && c <= '9') {
            value = static_cast<std::uint32_t>(c - '0' + 52);
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            return std::nullopt;
        }
        // Six bits come in per character and a byte goes out once eight are there: "TWE" brings 18
        // bits, so two bytes leave and the last two bits are dropped.
        bits = (bits << 6) | value;
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
            // Clears the bits already written; at most four remain here.
            bits &= (1u << count) - 1;
        }
    }
    return bytes;
}

}  // namespace galvony::update
