#include "update_worker.h"

#include <chrono>

#include "app_info.h"
#include "update_watch.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;

constexpr auto k_manifest_timeout = 20s;
constexpr auto k_download_timeout = 300s;

}  // namespace

Result<std::optional<update::Manifest>> update_check_run(const UpdaterEnvironment& env) {
    auto body =
        env.http(env.source.manifest_url(), k_manifest_max_bytes, k_manifest_timeout, HttpTimeLimit::whole_exchange);
    if (!body) return std::move(body.error()).context("could not check for updates");
    auto manifest = update::manifest_from_json(*body);
    if (!manifest) return std::move(manifest.error()).context("bad update information");
    if (auto verified = update::update_verify_manifest(*manifest, env.source); !verified) {
        return std::move(verified.error());
    }
    if (!update::update_is_newer(manifest->version, app_version())) return std::optional<update::Manifest>();
    return std::optional<update::Manifest>(std::move(*manifest));
}

Result<void> update_download_run(const update::Manifest& manifest, const UpdaterEnvironment& env) {
    if (!is_installed_copy(env.setup)) return ErrorReport("only the installed app can update itself");
    auto folder = install_folder(env.setup);
    if (!folder) return ErrorReport("no install folder");
    const std::filesystem::path target = installed_program(*folder);

    // Held whole in memory and checked before anything touches the installation.
    // Up to 256 MiB: on a slow link that rightly outlasts the time-out, which then only ends a stall or
    // a crawl.
    auto body = env.http(manifest.url, k_download_max_bytes, k_download_timeout, HttpTimeLimit::floor_rate);
    if (!body) return std::move(body.error()).context("download failed");
    if (auto matches = update::update_verify_download(manifest.sha256, std::string_view(*body)); !matches) {
        return std::move(matches.error());
    }
    // Held until the new copy runs or the old program is back, not over the download: an installer
    // started meanwhile is told at once rather than after minutes.
    auto lock = InstallLock::take(*folder);
    if (!lock) return std::move(lock.error());
    if (auto placed = put_new_version(*lock, target, *body); !placed) return std::move(placed.error());

    return update_hand_over(env.watcher, target, env.own_pid);
}

}  // namespace galvony
