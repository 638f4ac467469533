// The clip library on a real main window (offscreen): scans, rows, thumbnails around the visible
// rows, and the clip rows' handlers.
#include "library_ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "galvony/testing/process.h"
#include "galvony/testing/qt_test_main.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/ui_wait.h"
#include "test_videos.h"
#include "thumb_make.h"
#include "thumbs.h"
#include "ui_test_support.h"
#include "ui_window.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;

using testing::settle;
using testing::wait_for;

// The first item of that name in the window's item tree (Loader items are not QObject children).
QQuickItem* find_item(QQuickWindow& window, const char* name) {
    std::vector<QQuickItem*> pending{window.contentItem()};
    while (!pending.empty()) {
        QQuickItem* item = pending.front();
        pending.erase(pending.begin());
        if (item->objectName() == QLatin1String(name)) return item;
        for (QQuickItem* child : item->childItems()) pending.push_back(child);
    }
    return nullptr;
}

struct LibraryWindow : ::testing::Test {
    void SetUp() override {
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        folder = temp / "Galvony";
        fs::create_directories(folder);
        library_set_thumbnail_source(thumb_load_or_make);
        library_ui_init(*window, folder);
        install_clip_row_handlers(*window);
    }

    // Clip i is saved i minutes after the first, so the newest (the highest i) is row 0.
    fs::path add_clip(int i, bool cached = true) {
        char name[64];
        std::snprintf(name, sizeof name, "Game 2024-03-05 14-%02d-00.mp4", i);
        const fs::path clip = folder / name;
        const int fd = ::open(clip.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::ftruncate(fd, 1'000'000), 0);
        ::close(fd);
        const timespec times[2] = {{1'700'000'000 + i * 60, 0}, {1'700'000'000 + i * 60, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
        if (cached) {
            Thumbnail thumbnail{std::vector<std::uint8_t>(2 * 2 * 3, static_cast<std::uint8_t>(i)),
                                std::chrono::milliseconds(65'432), 2, 2};
            EXPECT_TRUE(thumb_write(clip, thumbnail));
        }
        return clip;
    }

    ClipListModel& model() { return *static_cast<ClipListModel*>(window->props().clips()); }

    void set_visible(int first, int end) {
        window->props().set_visible_first(first);
        window->props().set_visible_end(end);
    }

    void refresh_and_wait(std::size_t rows) {
        library_refresh(*window);
        ASSERT_TRUE(wait_for([&] { return model().size() == rows; })) << model().size();
    }

    bool loaded(std::size_t first, std::size_t end) {
        for (std::size_t row = first; row < end; ++row) {
            if (!model().at(row).has_thumbnail) return false;
        }
        return true;
    }

    testing::TempDir temp;
    fs::path folder;
    std::unique_ptr<ui::MainWindow> window;
};

TEST_F(LibraryWindow, ScanFillsRowsSummaryAndVisibleThumbnails) {
    EXPECT_EQ(model().size(), 0u);
    for (int i = 0; i < 3; ++i) add_clip(i);
    set_visible(0, 3);
    refresh_and_wait(3);
    EXPECT_EQ(window->props().clips_summary(), QString::fromUtf8("3 clips \u00b7 3.0 MB"));
    EXPECT_EQ(model().at(0).title, "Game");
    EXPECT_EQ(clip_path_at(0), folder / "Game 2024-03-05 14-02-00.mp4");
    EXPECT_EQ(clip_path_at(2), folder / "Game 2024-03-05 14-00-00.mp4");
    EXPECT_FALSE(clip_path_at(3));
    EXPECT_FALSE(clip_path_at(-1));

    ASSERT_TRUE(wait_for([&] { return loaded(0, 3); }));
    const ClipRow row = *library_row(1);
    EXPECT_EQ(row.duration, "1:05");
    EXPECT_EQ(row.thumbnail.size(), QSize(2, 2));
    EXPECT_EQ(row.thumbnail.pixel(0, 0), qRgb(1, 1, 1));
    EXPECT_FALSE(library_row(3));

    // The model speaks to QML through its roles.
    const auto roles = model().roleNames();
    EXPECT_EQ(model().data(model().index(0), roles.key("title")).toString(), "Game");
    EXPECT_EQ(model().data(model().index(0), roles.key("has_thumbnail")).toBool(), true);

    // A details result for a clip that is not listed changes nothing.
    ui_clip_details_loaded(*window, ClipDetails{folder / "gone.mp4", std::nullopt});
    EXPECT_TRUE(loaded(0, 3));
}

// A file renamed by hand may hold a line feed or a tab: its card shows the title on one line, each
// control character a space, and so does the notice of a delete that failed with the clip's path;
// a tool reads each as it is drawn.
TEST_F(LibraryWindow, ANameWithALineFeedOrATabShowsOnOneLine) {
    struct Case {
        const char* what;
        const char* name;
    };
    const Case cases[] = {
        {"a line feed and a tab", "Boss\nfight\tround"},
        {"a line feed", "Boss\nfight round"},
        {"a tab", "Boss fight\tround"},
    };
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->quick_window()));
    auto one_line_as_read = [](QQuickItem* label, const QString& shown) {
        ui::testing::expect_one_line_as_drawn(label, shown);
        EXPECT_EQ(label->findChild<QQuickItem*>("TextLabelText")->property("elide").toInt(), Qt::ElideRight);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = std::string(c.name) + " 2024-03-05 14-03-00";
        const fs::path clip = folder / (stem + ".mp4");
        const int fd = ::open(clip.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        set_visible(0, 1);
        refresh_and_wait(1);
        QQuickItem* title = nullptr;
        ASSERT_TRUE(wait_for([&] {
            title = find_item(window->quick_window(), "CardTitle");
            return title && !title->property("text").toString().isEmpty();
        }));
        one_line_as_read(title, QStringLiteral("Boss fight round"));

        // Gone before the delete: the notice names the path it could not find.
        fs::remove(clip);
        window->props().delete_clip(0);
        ASSERT_TRUE(wait_for([&] { return model().size() == 0; }));
        QQuickItem* notice = nullptr;
        ASSERT_TRUE(wait_for([&] { return (notice = find_item(window->quick_window(), "NoticeText")) != nullptr; }));
        const std::string shown_path = folder.string() + "/Boss fight round 2024-03-05 14-03-00.mp4";
        one_line_as_read(notice,
                         QString::fromStdString("Could not delete clip: the shell refused (code 0x2): cannot find " +
                                                shown_path + ": No such file or directory (0x00000002)"));
        EXPECT_EQ(window->props().notice_kind(), 2);
    }
}

TEST_F(LibraryWindow, EmptyFolderAndClosedWindow) {
    refresh_and_wait(0);
    settle();
    EXPECT_EQ(window->props().clips_summary(), "");

    // Closing to the tray empties the list, and a scan still under way is dropped.
    add_clip(0);
    refresh_and_wait(1);
    add_clip(1);
    library_refresh(*window);
    library_clear(*window);
    settle();
    EXPECT_EQ(model().size(), 0u);
    EXPECT_FALSE(clip_path_at(0));
    refresh_and_wait(2);
}

TEST_F(LibraryWindow, ScrollingDropsFarThumbnailsAndQueuesNearOnes) {
    for (int i = 0; i < 40; ++i) add_clip(i);
    set_visible(16, 24);
    refresh_and_wait(40);
    ASSERT_TRUE(wait_for([&] { return loaded(8, 32); }));
    settle();
    EXPECT_FALSE(model().at(7).has_thumbnail);
    EXPECT_FALSE(model().at(32).has_thumbnail);

    set_visible(32, 40);
    window->props().load_thumbnails();
    for (std::size_t row = 0; row < 16; ++row) EXPECT_FALSE(model().at(row).has_thumbnail) << row;
    EXPECT_EQ(model().at(10).duration, "1:05");
    EXPECT_TRUE(loaded(16, 32));
    ASSERT_TRUE(wait_for([&] { return loaded(24, 40); }));

    // Scrolling back queues the dropped rows again.
    set_visible(8, 16);
    window->props().load_thumbnails();
    ASSERT_TRUE(wait_for([&] { return loaded(0, 24); }));
}

// A clip whose thumbnail takes long to make (a moov of millions of boxes) is left when the list scrolls far from
// it and when the window closes: the making stops, the rows near the screen get theirs meanwhile, and the clip
// is not taken for one without a thumbnail: scrolled back to, it is made again.
TEST_F(LibraryWindow, AClipLeftWhileItsThumbnailIsMadeStopsAndIsMadeAgainWhenWanted) {
    std::mutex mutex;
    fs::path slow;
    int slow_calls = 0;
    int slow_stops = 0;
    bool slow_may_finish = false;
    library_set_thumbnail_source(
        [&](const fs::path& clip, const std::function<bool()>& keep_going) -> Result<Thumbnail> {
            bool is_slow = false;
            bool may_finish = false;
            {
                std::lock_guard lock(mutex);
                is_slow = clip == slow;
                may_finish = slow_may_finish;
                slow_calls += is_slow && !may_finish;
            }
            if (!is_slow) return thumb_load_or_make(clip, keep_going);
            if (may_finish) return Thumbnail{std::vector<std::uint8_t>(2 * 2 * 3, 7), std::chrono::seconds(3), 2, 2};
            // On, as a long opening goes on, until told to stop; never told, it gives up as a failure.
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 std::chrono::steady_clock::now() < until;) {
                if (!keep_going()) {
                    std::lock_guard lock(mutex);
                    ++slow_stops;
                    return ErrorReport("opening stopped");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return ErrorReport("never stopped");
        });
    for (int i = 0; i < 39; ++i) add_clip(i);
    {
        std::lock_guard lock(mutex);
        slow = add_clip(39, false);  // row 0
    }
    const auto slow_counts = [&] {
        std::lock_guard lock(mutex);
        return std::pair(slow_calls, slow_stops);
    };
    set_visible(0, 8);
    refresh_and_wait(40);
    ASSERT_TRUE(wait_for([&] { return slow_counts() == std::pair(1, 0); }));

    set_visible(32, 40);
    window->props().load_thumbnails();
    ASSERT_TRUE(wait_for([&] { return loaded(24, 40); }));
    EXPECT_EQ(slow_counts(), std::pair(1, 1));

    set_visible(0, 8);
    window->props().load_thumbnails();
    ASSERT_TRUE(wait_for([&] { return slow_counts() == std::pair(2, 1); }));
    library_clear(*window);
    ASSERT_TRUE(wait_for([&] { return slow_counts() == std::pair(2, 2); }));

    {
        std::lock_guard lock(mutex);
        slow_may_finish = true;
    }
    refresh_and_wait(40);
    ASSERT_TRUE(wait_for([&] { return loaded(0, 8); }));
    EXPECT_EQ(model().at(0).thumbnail.pixel(0, 0), qRgb(7, 7, 7));
}

TEST_F(LibraryWindow, AClipWithoutThumbnailIsNotRetriedUntilTheNextRefresh) {
    std::mutex mutex;
    std::map<fs::path, int> calls;
    library_set_thumbnail_source([&](const fs::path& clip, const std::function<bool()>& keep_going) {
        std::lock_guard lock(mutex);
        ++calls[clip];
        return thumb_load_or_make(clip, keep_going);
    });
    add_clip(0);
    const fs::path broken = add_clip(1, false);  // not a video: it cannot be made
    set_visible(0, 2);
    refresh_and_wait(2);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return calls[broken] == 1 && model().at(1).has_thumbnail;
    }));
    settle();
    window->props().load_thumbnails();
    settle();
    EXPECT_FALSE(model().at(0).has_thumbnail);
    EXPECT_EQ(model().at(0).duration, "");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls[broken], 1);
    }
    library_refresh(*window);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return calls[broken] == 2;
    }));
}

// Another clip takes a clip's name: renamed over it or swapped with it while the clip's picture is made (at the
// same size and modification time, which the picture's cache keeps), or renamed over it between two scans. The
// card shows the picture and length of the clip the name holds after the next scan, never the old clip's.
TEST_F(LibraryWindow, ACardShowsThePictureOfTheClipItsNameHolds) {
    if (testing::run_process({"ffmpeg", "-version"}).exit_code != 0) GTEST_SKIP() << "no ffmpeg";
    struct Case {
        const char* what;
        unsigned int rename_flags;
        bool while_made;
    };
    const Case cases[] = {
        {"renamed over it while its picture is made", 0, true},
        {"swapped with it while its picture is made", RENAME_EXCHANGE, true},
        {"renamed over it between two scans", 0, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path made = temp / ("made " + std::to_string(round));
        const fs::path clip = folder / ("Game 2024-03-05 14-0" + std::to_string(round++) + "-00.mp4");
        fs::create_directories(made);
        fs::rename(testing::make_video(made, 640, 360, 2.0), clip);
        const fs::path other = testing::make_video(made, 320, 240, 4.0);
        if (c.while_made) {
            // The same size and time: only which file it is tells the two apart.
            const auto target = std::max(fs::file_size(clip), fs::file_size(other)) + 64;
            for (const fs::path& file : {clip, other}) {
                const auto padding = target - fs::file_size(file);
                std::string box(padding, '\0');
                for (int i = 0; i < 4; ++i)
                    box[static_cast<std::size_t>(i)] = static_cast<char>(padding >> (24 - 8 * i));
                box.replace(4, 4, "free");
                std::ofstream(file, std::ios::binary | std::ios::app) << box;
                const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            }
        }
        struct stat original {};
        ASSERT_EQ(::stat(clip.c_str(), &original), 0);
        std::atomic<bool> replaced = false;
        const auto replace = [&] {
            replaced = ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, clip.c_str(), c.rename_flags) == 0;
        };
        library_set_thumbnail_source([&](const fs::path& path, const std::function<bool()>& keep_going) {
            return thumb_load_or_make(path, [&] {
                if (c.while_made && !replaced && testing::held_open(original)) replace();
                return keep_going();
            });
        });
        set_visible(0, 1);
        library_refresh(*window);
        ASSERT_TRUE(wait_for([&] { return clip_path_at(0) == clip && loaded(0, 1); }));
        if (c.while_made) {
            ASSERT_TRUE(replaced) << "the clip was not replaced while its picture was made";
        } else {
            EXPECT_EQ(model().at(0).thumbnail.size(), QSize(320, 180));
            replace();
            ASSERT_TRUE(replaced);
        }

        library_refresh(*window);
        EXPECT_TRUE(wait_for([&] {
            const ClipRow row = model().at(0);
            return row.has_thumbnail && row.thumbnail.size() == QSize(320, 240) && row.duration == "0:04";
        })) << "the card shows a picture of "
            << model().at(0).thumbnail.width() << "x" << model().at(0).thumbnail.height() << ", "
            << model().at(0).duration.toStdString();
        settle();
        EXPECT_EQ(model().at(0).thumbnail.size(), QSize(320, 240));
        // Left half red, right half blue: a picture of the clip, not a placeholder.
        EXPECT_GT(qRed(model().at(0).thumbnail.pixel(40, 120)), 200);
        EXPECT_GT(qBlue(model().at(0).thumbnail.pixel(280, 120)), 200);
        fs::remove(clip);
    }
}

TEST_F(LibraryWindow, DeletingMovesTheClipToTheTrashAndRescans) {
    for (int i = 0; i < 3; ++i) add_clip(i);
    set_visible(0, 3);
    refresh_and_wait(3);
    ASSERT_TRUE(wait_for([&] { return loaded(0, 3); }));
    const fs::path first = *clip_path_at(0);

    window->props().delete_clip(-1);
    window->props().delete_clip(3);
    window->props().show_in_folder(7);
    settle();
    EXPECT_EQ(model().size(), 3u);

    window->props().delete_clip(0);
    ASSERT_TRUE(wait_for([&] { return model().size() == 2; })) << window->props().notice_text().toStdString();
    EXPECT_EQ(window->props().notice_text(), "Moved to Trash");
    EXPECT_EQ(window->props().notice_kind(), 0);
    EXPECT_TRUE(window->props().notice_visible());
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(*thumb_path(first)));
    // The clips that moved up keep their thumbnails.
    EXPECT_TRUE(loaded(0, 2));
    EXPECT_EQ(window->props().clips_summary(), QString::fromUtf8("2 clips \u00b7 2.0 MB"));

    // A clip that is already gone: the error is shown and the list is scanned again.
    fs::remove(*clip_path_at(0));
    window->props().delete_clip(0);
    ASSERT_TRUE(wait_for([&] { return model().size() == 1; }));
    EXPECT_TRUE(window->props().notice_text().startsWith("Could not delete clip: "));
    EXPECT_EQ(window->props().notice_kind(), 2);
}

TEST_F(LibraryWindow, ADeleteConfirmationStaysWithItsClip) {
    for (int i = 0; i < 3; ++i) add_clip(i);
    set_visible(0, 4);
    refresh_and_wait(3);
    window->show();
    auto& props = window->props();
    auto dialog_button = [&] { return find_item(window->quick_window(), "ConfirmDialogDelete"); };

    // Asked about clip 1 (row 1); closed to the tray, a newer clip is saved, and the list comes back
    // with clip 1 one row further down.
    const fs::path asked = *clip_path_at(1);
    props.set_delete_index(1);
    library_clear(*window);
    window->hide();
    const fs::path newer = add_clip(3);
    window->show();
    refresh_and_wait(4);
    EXPECT_EQ(props.delete_index(), 2);
    ASSERT_TRUE(wait_for([&] { return dialog_button() && dialog_button()->width() > 0; }));
    QQuickItem* button = dialog_button();
    QTest::mouseClick(&window->quick_window(), Qt::LeftButton, {},
                      button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    EXPECT_EQ(props.delete_index(), -1);
    ASSERT_TRUE(wait_for([&] { return model().size() == 3; }));
    EXPECT_FALSE(fs::exists(asked));
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_EQ(clip_path_at(0), newer);

    // Asked about a clip that is gone by the next scan: the question goes with it.
    const fs::path gone = *clip_path_at(1);
    props.set_delete_index(1);
    fs::remove(gone);
    refresh_and_wait(2);
    EXPECT_EQ(props.delete_index(), -1);
    settle();
    EXPECT_EQ(dialog_button(), nullptr);
    EXPECT_EQ(model().size(), 2u);
}

}  // namespace
}  // namespace galvony

namespace {

// The Trash and the Videos folder of a home of the test's own.
const galvony::testing::BeforeQtApplication own_home([] {
    static galvony::testing::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
});

}  // namespace
