#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/signing_key.h"
#include "setup_world.h"
#include "update_worker.h"

namespace galvony::testing {

// The update site over HTTPS with the test CA, and the publisher's key pair made for the test.
class FakeUpdateSite {
public:
    explicit FakeUpdateSite(const SetupWorld& world);

    // Answers GET `path` with `reply` from now on; anything not served is a 404.
    void serve(const std::string& path, FakeReply reply);
    // A manifest signed with the site's key, offering "/update/Galvony-new".
    update::Manifest manifest(std::string version, std::string sha256) const;
    void publish(const update::Manifest& manifest);
    // The manifest as the site serves it.
    static FakeReply manifest_reply(const update::Manifest& manifest);
    // Serves the program and a manifest offering it under `version`.
    void publish_program(const std::string& version, const std::string& program);

    // The updater's environment for a copy running from `program`, with the watcher of short times.
    UpdaterEnvironment env(const std::filesystem::path& program) const;
    std::size_t requests_for(const std::string& path) const;

    static std::string sha256_hex(std::string_view bytes);
    static FakeReply not_found();

private:
    const SetupWorld& world_;
    SigningKey key_;
    mutable std::mutex mutex_;  // guards replies_, read on the server's threads
    std::map<std::string, FakeReply> replies_;
    FakeHttpsServer server_;
};

}  // namespace galvony::testing
