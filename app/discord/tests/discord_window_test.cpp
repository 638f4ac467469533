// The Discord integration on a real main window: its DiscordState callbacks reach the handlers,
// and the outcome of a sign-in comes back through the UI thread.
#include "discord_window.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "discord_auth.h"
#include "discord_test_env.h"
#include "discord_thread.h"
#include "galvony/testing/fake_https_server.h"
#include "ui_window.h"

namespace galvony {
namespace {

void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

struct DiscordWindow : ::testing::Test {
    void SetUp() override {
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        env = world.env();
    }

    testing::DiscordTestWorld world;
    DiscordEnvironment env;
    DiscordShared shared;
    std::unique_ptr<ui::MainWindow> window;
};

TEST_F(DiscordWindow, CallbacksReachTheHandlers) {
    int saves = 0;
    discord_install_handlers(
        *window, [&] { ++saves; }, shared, env);
    ui::DiscordState& state = window->discord();

    ASSERT_TRUE(discord_token_save(env, Token{"A", "R", 1}));
    {
        std::lock_guard lock(shared.log_mutex);
        shared.log.user_name = "Nelly";
    }
    state.refresh_status();
    EXPECT_EQ(state.state(), 2);
    EXPECT_EQ(state.status_detail(), "Nelly");

    state.save_settings();
    EXPECT_EQ(saves, 1);

    // No Discord to approve: the failure arrives on the UI thread after the sign-in's pause.
    state.set_message("earlier");
    state.connect();
    EXPECT_EQ(state.state(), 1);
    EXPECT_EQ(state.message(), "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (state.message().isEmpty() && std::chrono::steady_clock::now() < deadline) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state.message(), "Discord is not running");
    EXPECT_EQ(state.state(), 2);

    state.disconnect();
    EXPECT_EQ(state.state(), 0);
    EXPECT_FALSE(discord_token_load(env));
    EXPECT_EQ(shared.generation.load(), 1u);
}

TEST_F(DiscordWindow, ConnectWithoutARegisteredApplicationEndsAtOnce) {
    env.app.client_id = std::string(k_discord_placeholder_client_id);
    discord_install_handlers(*window, nullptr, shared, env);
    ui::DiscordState& state = window->discord();
    state.set_message("earlier");
    state.connect();
    // No approval step and no pause: the section shows why at once, and nothing arrives later.
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(state.message(), "Discord sign-in is not set up in this build");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state.state(), 0);
    EXPECT_EQ(state.message(), "Discord sign-in is not set up in this build");
    EXPECT_TRUE(world.clock.sleeps().empty());
}

TEST_F(DiscordWindow, StartShowsTheSettingAndTheConnection) {
    // The thread is never stopped: it gets the process's block and an environment that outlives
    // the test, and sleeps for want of a token.
    static testing::DiscordTestWorld lasting;
    static const DiscordEnvironment lasting_env = lasting.env();
    window->discord().set_state(7);
    discord_start(*window, false, nullptr, discord_shared(), lasting_env);
    EXPECT_FALSE(window->discord().add_clips());
    EXPECT_EQ(window->discord().state(), 0);
    EXPECT_TRUE(window->discord().callbacks.connect.installed());
}

}  // namespace
}  // namespace galvony
