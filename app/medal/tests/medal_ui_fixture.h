#pragma once

// The Medal side of a real main window (offscreen) against the fake Medal API and the test keyring,
// shared by the sign-in tests and the upload tests.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "galvony/medal/credentials.h"
#include "galvony/testing/process.h"
#include "medal_fakes.h"
#include "medal_ui.h"
#include "medal_workers.h"
#include "ui_window.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using medal::MedalSession;
using medal::fakes::error_reply;
using medal::fakes::FakeWorld;
using medal::fakes::Gate;
using medal::fakes::json_reply;

const MedalSession k_session{"u1", "key1"};
const MedalSession k_next_session{"u2", "key2"};

// Runs the UI thread's events until `done` holds or `limit` has passed. Generous: a machine busy with other work
// takes seconds for an exchange with the fake service that a quiet one makes at once.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets the events of the next `duration` run: long enough for a result that should be dropped.
void settle(std::chrono::milliseconds duration = 300ms) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
}

class MedalUi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::have_env("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test world's keyring";
        ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        medal_ui_state() = MedalUiState{};
    }
    void TearDown() override {
        held.open();
        // A worker the window started (the sign-in page's list of providers, say) may not have run yet.
        EXPECT_TRUE(wait_for([&] { return workers.idle(); }, 30s)) << "a Medal worker still runs";
        if (!IsSkipped()) (void)medal::cred_delete_session(*world.env.secrets);
    }

    MedalUiContext context() {
        MedalUiContext context;
        context.env = world.env;
        context.reset_uploads = [this](ui::MainWindow&) { ++uploads_resets; };
        context.show_notice = [this](ui::MainWindow&, const QString& text, int kind) {
            notices.emplace_back(text, kind);
        };
        context.cleanups = &cleanups;
        context.start_thread = workers.starter();
        return context;
    }
    void init(Settings settings = {}) { medal_ui_init(*window, settings, context()); }

    // The clip editor stood in for: a clip of a second without an overlay, exported as a copy
    // halfway through which it reports once; temporary files in `temp`.
    MedalUiContext context_with_media(const std::filesystem::path& temp) {
        auto with_media = context();
        with_media.media.clip_duration = [](const std::filesystem::path&) -> Result<std::chrono::nanoseconds> {
            return std::chrono::nanoseconds(1s);
        };
        with_media.media.prepare_overlay =
            [](const std::filesystem::path&, const std::atomic<bool>&) -> Result<std::shared_ptr<const UploadOverlay>> {
            return std::shared_ptr<const UploadOverlay>();
        };
        with_media.media.export_clip = [](const UploadExportJob& job,
                                          const ExportProgressFn& progress) -> Expected<void, UploadExportError> {
            progress(0.5);
            std::filesystem::copy_file(job.clip, job.output);
            return {};
        };
        with_media.temp_path = [temp]() -> Result<std::filesystem::path> { return upload_temp_path(temp); };
        return with_media;
    }

    std::optional<MedalSession> stored() {
        auto session = medal::cred_load_session(*world.env.secrets);
        EXPECT_TRUE(session);
        return session ? *session : std::nullopt;
    }
    // The fake answers this request once `held` opens.
    void answer_when_open(const std::string& method, const std::string& target, testing::FakeReply reply) {
        world.api.on(method, target, [this, reply](const testing::RecordedRequest&) {
            held.pass();
            return reply;
        });
    }
    std::size_t calls_to(const std::string& call) {
        const auto calls = world.api.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    // Outlives the fake, whose answers may wait at it.
    Gate held;
    FakeWorld world;
    std::unique_ptr<ui::MainWindow> window;
    int uploads_resets = 0;
    std::vector<std::pair<QString, int>> notices;
    // What the user left on the service is put away on threads that use the fake; they are stopped
    // before it goes, as the program's are at its end.
    ServiceCleanups cleanups;
    medal::fakes::MedalWorkers workers;
};

}  // namespace
}  // namespace galvony
