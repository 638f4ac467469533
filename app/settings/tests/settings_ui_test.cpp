// The save-only settings handler on a real main window (offscreen; the suite's main is in
// recording_ui_test.cpp): it writes what the window shows and stays silent when the file cannot be
// written.

#include "settings_ui.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "galvony/testing/temp_dir.h"
#include "settings.h"
#include "ui_window.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;

class SettingsUi : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
    }
    fs::path file() const { return config_ / "Galvony" / "settings.json"; }

    testing::TempDir config_;
    std::unique_ptr<ui::MainWindow> window_;
};

TEST_F(SettingsUi, TheAccountAndUpdaterSwitchesReachTheFile) {
    window_->update().set_check_on_launch(false);
    window_->medal().set_auto_upload(true);
    window_->discord().set_add_clips(false);
    window_->props().set_clip_length_index(2);
    save_window_settings(*window_);
    Settings loaded = load_settings_from(file());
    EXPECT_FALSE(loaded.check_updates);
    EXPECT_TRUE(loaded.medal_auto_upload);
    EXPECT_FALSE(loaded.discord_clips);
    EXPECT_EQ(loaded.clip_seconds, 60u);

    // An index no select offers saves as the default choice.
    window_->props().set_clip_length_index(-1);
    window_->props().set_resolution_index(9);
    window_->props().set_fps_index(5);
    save_window_settings(*window_);
    loaded = load_settings_from(file());
    EXPECT_EQ(loaded.clip_seconds, 30u);
    EXPECT_EQ(loaded.resolution, 0u);
    EXPECT_EQ(loaded.fps, 60u);
}

TEST_F(SettingsUi, AFileThatCannotBeWrittenShowsNothing) {
    fs::create_directories(file());
    window_->update().set_check_on_launch(false);
    save_window_settings(*window_);
    EXPECT_FALSE(window_->props().notice_visible());
    EXPECT_TRUE(window_->props().notice_text().isEmpty());
    EXPECT_TRUE(fs::is_directory(file())) << "nothing was put in its place";
}

}  // namespace
}  // namespace galvony
