/*
 * Plays the update site for updater tests: each request target is looked up in a table of replies,
 * and a target without an entry gets a 404. Publishing a program hashes it, signs a manifest
 * carrying that hash and puts both in the table. The environment made for the updater holds the
 * matching host, public key and CA file.
 */
#include "fake_update_site.h"

#include <openssl/evp.h>

#include "galvony/testing/test_pki.h"

namespace galvony::testing {

// The server is declared last, so the mutex and table its handler uses exist before it and outlive
// it.
FakeUpdateSite::FakeUpdateSite(const SetupWorld& world)
    : world_(world), server_([this](const RecordedRequest& request) {
          std::lock_guard lock(mutex_);
          auto found = replies_.find(request.target);
          return found == replies_.end() ? not_found() : found->second;
      }) {}

void FakeUpdateSite::serve(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

update::Manifest FakeUpdateSite::manifest(std::string version, std::string sha256) const {
    update::Manifest m{std::move(version), server_.url("/update/Galvony-new"), std::move(sha256), ""};
    // The signature field is still empty while the text to sign is built.
    m.signature = key_.sign_base64(update::update_signed_text(m));
    return m;
}

FakeReply FakeUpdateSite::manifest_reply(const update::Manifest& m) {
    return FakeReply::ok(R"({"version":")" + m.version + R"(","url":")" + m.url + R"(","sha256":")" + m.sha256 +
                         R"(","signature":")" + m.signature + R"("})");
}

void FakeUpdateSite::publish(const update::Manifest& m) { serve("/update/latest.json", manifest_reply(m)); }

void FakeUpdateSite::publish_program(const std::string& version, const std::string& program) {
    // The program goes in first, so a client that sees the new manifest can already fetch its
    // file.
    serve("/update/Galvony-new", FakeReply::ok(program));
    publish(manifest(version, sha256_hex(program)));
}

UpdaterEnvironment FakeUpdateSite::env(const std::filesystem::path& program) const {
    UpdaterEnvironment env;
    env.setup = world_.env_running(program);
    env.source =
        update::UpdateSource{server_.base_url().substr(std::string_view("https://").size()), key_.public_blob()};
    env.http = https_get(TestPki::shared().write_ca_file(world_.root()).string());
    env.watcher = GALVONY_UPDATE_WATCHER;
    return env;
}

std::size_t FakeUpdateSite::requests_for(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target == path;
    return count;
}

std::string FakeUpdateSite::sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (const unsigned char byte : digest) {
        // High half first: 0xA7 gives "a7", and 0x05 keeps its zero as "05".
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0xF];
    }
    return hex;
}

FakeReply FakeUpdateSite::not_found() {
    FakeReply reply;
    reply.status = 404;
    reply.reason = "Not Found";
    return reply;
}

}  // namespace galvony::testing
