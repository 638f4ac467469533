// The update check and download against a fake update site over HTTPS, with a key pair made here.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "app_info.h"
#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/signing_key.h"
#include "galvony/testing/test_pki.h"
#include "setup_world.h"
#include "update_worker.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::read_file;
using testing::RecordedRequest;
using testing::SetupWorld;

// Serves two uses: the server's answer for any path that has no reply set, and the explicit
// "missing" case in the tables below.
FakeReply not_found() {
    FakeReply reply;
    reply.status = 404;
    reply.reason = "Not Found";
    return reply;
}

// Gives 64 lower-case hex digits, two per byte with the high half first: the byte 0x3F becomes
// "3f". SHA-256 always fills the 32 bytes, so `length` is not needed afterwards.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned char byte : digest) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 0xF];
    }
    return hex;
}

// Each test gets its own program folder, signing key and HTTPS server. A test puts replies in
// `replies_`, then calls the update code with env(), which points it at this server and this key.
class UpdateSite : public ::testing::Test {
protected:
    // The handler runs on the server's threads and looks the path up at request time, so a reply
    // set after the server has started still counts. The reply is copied out while the lock is
    // held.
    UpdateSite()
        : server_([this](const RecordedRequest& request) {
              std::lock_guard lock(mutex_);
              auto found = replies_.find(request.target);
              return found == replies_.end() ? not_found() : found->second;
          }) {
        world_.write_program(world_.program(), "installed");
        // Once started, this script writes its arguments to started.new in its own folder, which
        // lets a test see both that it ran and what it was passed.
        new_program_ = "#!/bin/sh\nprintf '%s' \"$*\" > \"$(dirname \"$0\")/started.new\"\n";
    }

    // A second call for the same path replaces the first reply, which is how the loops below go
    // from case to case on one server.
    void serve(const std::string& path, FakeReply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }

    std::string host() const { return server_.base_url().substr(std::string_view("https://").size()); }

    // The signature is made last, over the text built from the other fields. Changing a field of
    // the returned manifest therefore leaves it with a signature that no longer fits.
    update::Manifest manifest(std::string version, std::string body_hash) const {
        update::Manifest m{std::move(version), server_.url("/update/Galvony-new"), std::move(body_hash), ""};
        m.signature = key_.sign_base64(update::update_signed_text(m));
        return m;
    }

    // The fields are pasted into the JSON without escaping, so they must hold no quotes or
    // backslashes; versions, hex digests and base64 do not.
    void publish(const update::Manifest& m) {
        serve("/update/latest.json",
              FakeReply::ok(R"({"version":")" + m.version + R"(","url":")" + m.url + R"(","sha256":")" + m.sha256 +
                            R"(","signature":")" + m.signature + R"("})"));
    }

    // `running` is the path the updater takes as its own program, and it decides whether it counts
    // as the installed copy. The fixed process id has to come back in the new program's arguments.
    UpdaterEnvironment env(const fs::path& running) {
        UpdaterEnvironment env;
        env.setup = world_.env_running(running);
        env.source = update::UpdateSource{host(), key_.public_blob()};
        env.http = https_get(testing::TestPki::shared().write_ca_file(world_.root()).string());
        env.own_pid = 4242;
        return env;
    }

    SetupWorld world_;
    testing::SigningKey key_;
    std::string new_program_;
    std::mutex mutex_;  // guards replies_, read on the server's threads
    std::map<std::string, FakeReply> replies_;
    // Declared last so that it is built after the lock and the map its handler uses, and destroyed
    // before them.
    FakeHttpsServer server_;
};

TEST_F(UpdateSite, OffersOnlyANewerVersion) {
    publish(manifest("99.0.0", std::string(64, 'a')));
    auto offer = update_check_run(env(world_.program()));
    ASSERT_TRUE(offer) << offer.error().text();
    // Two layers: the outer result says the check itself worked, the inner optional says whether
    // there is something to offer.
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "99.0.0");
    EXPECT_EQ(server_.requests().back().target, "/update/latest.json");

    // The running version, correctly signed, must give a successful check with an empty offer, not
    // an error.
    publish(manifest(app_version(), std::string(64, 'a')));
    offer = update_check_run(env(world_.program()));
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_FALSE(offer->has_value());
}

TEST_F(UpdateSite, ABadManifestIsNeverOffered) {
    struct Case {
        const char* what;
        FakeReply reply;
        const char* first_message;
    };
    // Signed as 99.0.0 and then renamed to 99.0.1: the signature is well formed but covers another
    // text.
    auto tampered = manifest("99.0.0", std::string(64, 'a'));
    tampered.version = "99.0.1";
    // Replies that cannot be fetched and replies that cannot be understood have different first
    // messages. The blank body is one byte over 64 KiB and is expected to count as a failed fetch,
    // not as bad JSON.
    const Case cases[] = {
        {"missing", not_found(), "could not check for updates"},
        {"not json", FakeReply::ok("<html>"), "bad update information"},
        {"no signature", FakeReply::ok(R"({"version":"9.0.0","url":"u","sha256":"h"})"), "bad update information"},
        {"too large", FakeReply::ok(std::string(65537, ' ')), "could not check for updates"},
    };
    for (const auto& c : cases) {
        serve("/update/latest.json", c.reply);
        auto offer = update_check_run(env(world_.program()));
        ASSERT_FALSE(offer) << c.what;
        EXPECT_EQ(offer.error().messages().front(), c.first_message) << c.what;
        EXPECT_GE(offer.error().messages().size(), 2u) << c.what;
    }
    publish(tampered);
    auto offer = update_check_run(env(world_.program()));
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().messages().front(), "update signature does not match");
}

TEST_F(UpdateSite, DownloadReplacesTheProgramAndStartsIt) {
    // Read before the update, because afterwards this path holds the new program and the old bytes
    // are expected in Galvony.old.
    const std::string old_program = read_file(world_.program());
    serve("/update/Galvony-new", FakeReply::ok(new_program_));
    auto started = update_download_run(manifest("99.0.0", sha256_hex(new_program_)), env(world_.program()));
    ASSERT_TRUE(started) << started.error().text();

    EXPECT_EQ(read_file(world_.program()), new_program_);
    EXPECT_EQ(read_file(world_.folder() / "Galvony.old"), old_program);
    EXPECT_EQ(SetupWorld::wait_for_start(world_.folder(), "new"), "--after 4242");
}

TEST_F(UpdateSite, AFaultyDownloadLeavesTheInstallationUntouched) {
    const std::string old_program = read_file(world_.program());
    std::string upper = sha256_hex(new_program_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    FakeReply truncated = FakeReply::ok(new_program_);
    truncated.close_after = 60;  // the headers and a few bytes, then the connection drops
    FakeReply changed = FakeReply::ok(new_program_);
    // Flips the lowest bit of the final newline, 0x0A to 0x0B. The length stays the same, so only
    // the digest can tell the difference.
    changed.body.back() ^= 1;
    struct Case {
        const char* what;
        FakeReply reply;
        const char* first_message;
    };
    const Case cases[] = {
        {"missing", not_found(), "download failed"},
        {"truncated", truncated, "download failed"},
        {"one byte changed", changed, "download does not match the update"},
    };
    // The cases share one installation with no reset between them, so each must leave the program
    // as it was, with neither a partial download nor a backup beside it.
    for (const auto& c : cases) {
        serve("/update/Galvony-new", c.reply);
        auto started = update_download_run(manifest("99.0.0", upper), env(world_.program()));
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error().messages().front(), c.first_message) << c.what;
        EXPECT_EQ(read_file(world_.program()), old_program) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.new")) << c.what;
        EXPECT_FALSE(fs::exists(world_.folder() / "Galvony.old")) << c.what;
    }
}

TEST_F(UpdateSite, OnlyTheInstalledCopyUpdatesItself) {
    serve("/update/Galvony-new", FakeReply::ok(new_program_));
    // The count is taken first so that the last check can show the refusal came before any request
    // was sent.
    const auto before = server_.requests().size();
    // The manifest and the served program match, so the path of the running copy is the only thing
    // that differs from the successful download above.
    auto started = update_download_run(manifest("99.0.0", sha256_hex(new_program_)), env(world_.setup_copy()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "only the installed app can update itself");
    EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace galvony
