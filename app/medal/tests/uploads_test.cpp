// The list of the user's Medal uploads on a real main window (offscreen): MedalState's list
// callbacks start the workers against the fake Medal API, with the session in the test keyring.
#include "uploads.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QStringList>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "galvony/medal/credentials.h"
#include "galvony/testing/process.h"
#include "galvony/testing/qt_test_main.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/ui_wait.h"
#include "medal_fakes.h"
#include "ui_window.h"
#include "window_handlers.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using medal::MedalContent;
using medal::MedalSession;
using medal::fakes::error_reply;
using medal::fakes::FakeWorld;
using medal::fakes::json_reply;
using testing::FakeReply;
using testing::settle;
using testing::wait_for;

// The id u1 is also written into the query that page_target builds, so the stored session and the
// expected requests have to change together.
const MedalSession k_session{"u1", "key1"};
// 2024-03-05 12:00 UTC, a Tuesday; the test runs in UTC.
constexpr std::int64_t k_now_ms = 1'709'640'000'000;
// The same instant as k_now_ms, already broken down into local date and time. Day names such as
// Today and Yesterday are counted from here, so both constants must move together.
const LocalDateTime k_today{2024, 3, 5, 12, 0, 0};

// Sets nothing but the id. The other members keep their defaults, which is how the loop in
// TextsOfACard gets an upload without a title, length or link.
MedalContent content(std::string id) {
    MedalContent upload;
    upload.contentId = std::move(id);
    return upload;
}

TEST(MedalUploadRow, TextsOfACard) {
    MedalContent upload = content("c1");
    upload.contentTitle = "Ace";
    upload.contentShareUrl = "https://medal.tv/c1";
    upload.privacy = 1;
    // One view is the singular case: "1 view", while 0, 5 and 12 in the table below take the
    // plural.
    upload.views = 1;
    // 65.4 seconds is one minute and five seconds with the fraction gone, so 1:05; the seconds are
    // padded to two digits.
    upload.videoLengthSeconds = 65.4;
    upload.created = k_now_ms - 86'400'000;
    // The creation time lies a day back, yet the expected subtitle says Today: when both times are
    // set, the publication time is the one shown.
    upload.publishedAt = k_now_ms;
    MedalUploadRow row = medal_upload_row(upload, k_today);
    EXPECT_EQ(row.title, "Ace");
    EXPECT_EQ(row.subtitle, QString::fromUtf8("Today \u00b7 1 view"));
    EXPECT_EQ(row.duration, "1:05");
    EXPECT_EQ(row.privacy, "Unlisted");
    EXPECT_FALSE(row.is_public);
    EXPECT_TRUE(row.has_link);
    EXPECT_EQ(row.content_id, "c1");
    EXPECT_FALSE(row.has_thumbnail);

    struct Case {
        std::optional<std::int64_t> created;
        std::optional<std::uint64_t> views;
        const char* subtitle;
    };
    const std::int64_t day = 86'400'000;
    // Yesterday has its own word, and two to six days back give the weekday: from Tuesday 5 March,
    // six days back is Wednesday 28 February. Seven days back would be a Tuesday again and could
    // be taken for today, so it gets a full date, as does a time in the future. The value -1 is
    // one millisecond before the epoch and must fall on the day before it, not be rounded up to
    // 1970. A missing date or view count also drops the separator.
    const Case cases[] = {
        {k_now_ms - day, 0, "Yesterday \u00b7 0 views"},
        {k_now_ms - 2 * day, 12, "Sunday \u00b7 12 views"},
        {k_now_ms - 6 * day, std::nullopt, "Wednesday"},
        {k_now_ms - 7 * day, std::nullopt, "Feb 27 2024"},
        {k_now_ms + day, std::nullopt, "Mar 6 2024"},
        {-1, std::nullopt, "Dec 31 1969"},
        {std::nullopt, 5, "5 views"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        MedalContent plain = content("c2");
        plain.created = c.created;
        plain.views = c.views;
        row = medal_upload_row(plain, k_today);
        EXPECT_EQ(row.subtitle, QString::fromUtf8(c.subtitle)) << c.subtitle;
        EXPECT_EQ(row.title, "Untitled");
        EXPECT_EQ(row.duration, "");
        EXPECT_EQ(row.privacy, "Public");
        EXPECT_TRUE(row.is_public);
        EXPECT_FALSE(row.has_link);
    }
    // The upload from the top of the test is used again with an extreme length. 1e300 seconds fits
    // no integer type, so a plain conversion would be undefined; the test asks only for some text,
    // not for a particular one.
    upload.privacy = 2;
    upload.videoLengthSeconds = 1e300;
    EXPECT_EQ(medal_upload_row(upload, k_today).privacy, "Private");
    EXPECT_FALSE(medal_upload_row(upload, k_today).duration.isEmpty());
    // A title given on the service's site may hold a line feed or a tab: the card shows it on one line.
    upload.contentTitle = "Ace\tround\ntwo";
    EXPECT_EQ(medal_upload_row(upload, k_today).title, "Ace round two");
}

// Encodes a small picture in memory. Its width of 8 is what the refresh test reads back to prove
// that the bytes were decoded into an image and handed to the row.
std::string png_bytes() {
    QImage image(8, 4, QImage::Format_RGB888);
    image.fill(QColor(10, 200, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The extra text is pasted in just before the closing brace, so it must start with a comma and
// hold complete members, for example ,"urlsExpireAt":5. Nothing is escaped, so ids have to be
// plain characters.
std::string item_json(const std::string& id, const std::string& extra = "") {
    return R"({"contentId":")" + id + R"(","contentTitle":"Clip )" + id +
           R"(","privacy":0,"contentShareUrl":"https://medal.tv/clips/)" + id + "\"" + extra + "}";
}

// Makes consecutive ids beginning at first: page_json(29, 30) lists c29 to c58. This is the answer
// wrapped in an object with items; other tests answer with a bare array, and the list has to
// accept both.
std::string page_json(int first, int count, const std::string& extra = "") {
    std::string items;
    for (int i = first; i < first + count; ++i)
        items += (items.empty() ? "" : ",") + item_json("c" + std::to_string(i), extra);
    return R"({"items":[)" + items + "]}";
}

// The fake API is set up with this exact text and calls_to compares against it, so a change in the
// order or spelling of the query breaks the match. The limit of 30 is the page size on which the
// row counts and offsets in the tests rest.
std::string page_target(std::uint64_t offset) {
    return "/content?userId=u1&limit=30&offset=" + std::to_string(offset) + "&privacy=0,1,2";
}

class Uploads : public ::testing::Test {
protected:
    // Without a session bus the skip leaves here at once, so the window stays null and no session
    // is stored. Otherwise the session is saved before the handlers are installed, since they read
    // it from the keyring on each load.
    void SetUp() override {
        if (!testing::have_env("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test world's keyring";
        ASSERT_TRUE(medal::cred_save_session(k_session, *world.env.secrets));
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
        UploadsContext context;
        context.env = world.env;
        context.reset_session = [this](ui::MainWindow&) { ++session_resets; };
        // Time stands still unless a test moves it, so expiry can be tested to the second without
        // waiting.
        context.now_ms = [this] { return now.load(); };
        // Does not wait at all: the pause is only added to a sum. Delayed reloads therefore run at
        // once, and a test can still check how long they would have waited.
        context.sleep = [this](std::chrono::nanoseconds pause) {
            sleeps_ns += pause.count();
            if (on_sleep) on_sleep(pause);
        };
        // Signed in before the handlers exist, so the window's own trigger loads nothing yet.
        window->medal().set_state(3);
        medal_uploads_ui_init(*window, context);
    }
    // The session is taken out again so that it does not stay in the keyring for the next test. A
    // skipped test stored none.
    void TearDown() override {
        if (!IsSkipped()) (void)medal::cred_delete_session(*world.env.secrets);
    }

    QAbstractItemModel& rows() { return *window->medal().uploads(); }
    // Finds the role number by its name. For an unknown name QHash::key gives 0, which is Qt's
    // display role, so a misspelt field does not fail here but reads another role.
    QVariant field(int row, const char* name) {
        return rows().data(rows().index(row, 0), rows().roleNames().key(name));
    }
    // Counts exact matches of method, space and target over all calls since the test began. Tests
    // that load repeatedly compare with an earlier count or expect the running total.
    std::size_t calls_to(const std::string& call) {
        const auto calls = world.api.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // For a list that is not held yet, because a refresh of a held list asks for nothing. An
    // ASSERT that fails in here leaves only this helper, and the test goes on after it.
    void load_first(const std::string& body) {
        world.api.on("GET", page_target(0), {json_reply(200, body)});
        window->medal().refresh_uploads();
        // Status 1 alone does not prove a load, since kept entries also give it without a request;
        // the recorded call is needed as well.
        ASSERT_TRUE(
            wait_for([&] { return window->medal().uploads_status() == 1 && calls_to("GET " + page_target(0)) > 0; }));
    }

    // Declared before the window and so destroyed after it: the window's handlers were given this
    // world's env.
    FakeWorld world;
    std::unique_ptr<ui::MainWindow> window;
    // The fixture's reset_session only counts. Nothing is signed out and no row removed, so a test
    // can go on using the same window after a sign-out was asked for.
    int session_resets = 0;
    std::atomic<std::int64_t> now{k_now_ms};
    std::atomic<std::int64_t> sleeps_ns{0};
    // Runs in each of the reloads' pauses, on the thread that pauses.
    std::function<void(std::chrono::nanoseconds)> on_sleep;
};

TEST_F(Uploads, RefreshLoadsTheFirstPageWithThumbnails) {
    world.api.on("GET", "/thumbs/c1.png", {FakeReply::ok(png_bytes())});
    const std::string thumb = R"(,"thumbnail240p":")" + world.api.base_url() + R"(/thumbs/c1.png")";
    // Two entries are fewer than the 30 asked for, so no further page is expected and has_more is
    // false. Only c1 names a picture, which shows that a row without one stays without.
    world.api.on("GET", page_target(0), {json_reply(200, "[" + item_json("c1", thumb) + "," + item_json("c2") + "]")});
    // Starts from the failure status, so that the 0 expected below can only come from the refresh.
    window->medal().set_uploads_status(2);
    window->medal().refresh_uploads();
    // Checked before anything waits: the status has to change within the call itself, not when the
    // answer arrives.
    EXPECT_EQ(window->medal().uploads_status(), 0);
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 2; }));
    EXPECT_EQ(window->medal().uploads_status(), 1);
    EXPECT_FALSE(window->medal().uploads_has_more());
    EXPECT_EQ(field(0, "title").toString(), "Clip c1");
    EXPECT_EQ(field(1, "content_id").toString(), "c2");
    // The rows appear first and the pictures follow on their own, hence a second wait.
    ASSERT_TRUE(wait_for([&] { return field(0, "has_thumbnail").toBool(); }));
    EXPECT_EQ(field(0, "thumbnail").value<QImage>().width(), 8);
    EXPECT_FALSE(field(1, "has_thumbnail").toBool());

    // A second refresh while the list is held does nothing.
    window->medal().refresh_uploads();
    settle();
    EXPECT_EQ(calls_to("GET " + page_target(0)), 1u);
}

TEST_F(Uploads, ARefreshShowsKeptEntriesUntilTheirLinksNearExpiry) {
    // 301 seconds is one second more than the five minutes the links must still have left for an
    // entry to be shown again.
    const std::string fresh = R"(,"urlsExpireAt":)" + std::to_string(k_now_ms + 301'000);
    load_first(page_json(1, 3, fresh));
    // Empties the shown list but keeps the entries aside. The refresh after it brings back all
    // three within the call and without a second request.
    window->medal().reset_uploads();
    EXPECT_EQ(rows().rowCount(), 0);
    window->medal().refresh_uploads();
    EXPECT_EQ(rows().rowCount(), 3);
    EXPECT_EQ(window->medal().uploads_status(), 1);
    settle();
    EXPECT_EQ(calls_to("GET " + page_target(0)), 1u);

    // 301 seconds less 2 leaves 299, under the limit of 300, so this refresh has to ask the
    // service again.
    now += 2'000;  // the links now expire within five minutes
    window->medal().reset_uploads();
    window->medal().refresh_uploads();
    ASSERT_TRUE(wait_for([&] { return calls_to("GET " + page_target(0)) == 2; }));
}

TEST_F(Uploads, PagesAppendOnlyNewUploadsAndEndWhenEmpty) {
    load_first(page_json(0, 30));
    EXPECT_TRUE(window->medal().uploads_has_more());
    // c29 is listed again: the service's list moved by one.
    world.api.on("GET", page_target(30), {json_reply(200, page_json(29, 30))});
    window->medal().load_more_uploads();
    // Asked again while the first request is under way: it must be ignored, or the same page would
    // be fetched and counted twice.
    window->medal().load_more_uploads();
    EXPECT_TRUE(window->medal().uploads_loading_more());
    ASSERT_TRUE(wait_for([&] { return !window->medal().uploads_loading_more(); }));
    EXPECT_EQ(calls_to("GET " + page_target(30)), 1u);
    // 30 rows plus 30 answered, less the c29 already shown, makes 59.
    EXPECT_EQ(rows().rowCount(), 59);
    EXPECT_EQ(field(58, "content_id").toString(), "c58");
    EXPECT_TRUE(window->medal().uploads_has_more());

    // The next offset is 60 and not 59: it counts the entries the service answered with, including
    // the duplicate, because it is a position in the service's list and not a row number.
    world.api.on("GET", page_target(60), {json_reply(200, "[]")});
    window->medal().load_more_uploads();
    ASSERT_TRUE(
        wait_for([&] { return calls_to("GET " + page_target(60)) == 1 && !window->medal().uploads_loading_more(); }));
    EXPECT_FALSE(window->medal().uploads_has_more());
    // After an empty page the list has ended, and asking for more must not start another load.
    window->medal().load_more_uploads();
    settle(100ms);
    EXPECT_FALSE(window->medal().uploads_loading_more());
}

// A further page asked for a list that was loaded again meanwhile belongs to a list nobody shows: it adds nothing.
TEST_F(Uploads, AFurtherPageOfAListLoadedAgainAddsNothing) {
    load_first(page_json(0, 30));
    FakeReply slow = json_reply(200, page_json(30, 30));
    slow.delay = 500ms;
    world.api.on("GET", page_target(30), {slow});
    window->medal().load_more_uploads();
    // The further page must really be under way before the list is loaded again; otherwise the
    // test would not meet the late answer it is about.
    ASSERT_TRUE(wait_for([&] { return calls_to("GET " + page_target(30)) == 1; }));
    world.api.on("GET", page_target(0), {json_reply(200, page_json(100, 2))});
    // Unlike refresh_uploads, this loads even when a list is held.
    window->medal().load_uploads();
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 2; }));
    settle(1000ms);  // past the further page's answer
    EXPECT_EQ(rows().rowCount(), 2);
    EXPECT_EQ(field(1, "content_id").toString(), "c101");
    // The dropped answer must not leave the loading flag set, since a set flag would block later
    // pages.
    EXPECT_FALSE(window->medal().uploads_loading_more());
}

// A service that answers a page of 30 with every upload it has: the list takes the 30 asked for, in
// order, fetches only their pictures, and the next page starts right after them.
TEST_F(Uploads, OversizedPagesKeepWhatWasAskedFor) {
    const std::string thumb = R"(,"thumbnail240p":")" + world.api.base_url() + R"(/thumbs/t.png")";
    world.api.on("GET", "/thumbs/t.png", {FakeReply::ok(png_bytes())});
    struct Case {
        const char* name;
        int uploads;
        bool thumbnails;
    };
    const Case cases[] = {{"100,000 small uploads", 100'000, false}, {"3,000 uploads with pictures", 3'000, true}};
    // Answers with all of the case's uploads from the given number on, far more than the limit in
    // the request. All pictures share one address, so a single counter covers them.
    const auto answer = [&](const Case& c, int first) {
        std::string items;
        for (int i = first; i < first + c.uploads; ++i) {
            const std::string id = "c" + std::to_string(i);
            items += (items.empty() ? "" : ",") +
                     (c.thumbnails ? item_json(id, thumb) : R"({"contentId":")" + id + R"(","privacy":0})");
        }
        return "[" + items + "]";
    };
    // Joins the shown and the wanted ids into two strings, so that one comparison covers the order
    // of the whole range. It relies on row n holding cn, which is true as the ids start at 0.
    const auto ids = [&](int from, int to) {
        QStringList shown;
        QStringList wanted;
        for (int row = from; row < to; ++row) {
            shown << field(row, "content_id").toString();
            wanted << QStringLiteral("c%1").arg(row);
        }
        return std::make_pair(shown.join(' ').toStdString(), wanted.join(' ').toStdString());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the entries kept from the previous case; with those at hand the refresh would not
        // have to ask.
        medal_uploads_session_reset(*window);
        // The fake API counts across both cases, so only the difference belongs to this one.
        const auto pictures_before = calls_to("GET /thumbs/t.png");
        world.api.on("GET", page_target(0), {json_reply(200, answer(c, 0))});
        window->medal().refresh_uploads();
        ASSERT_TRUE(wait_for([&] { return window->medal().uploads_status() == 1; }));
        ASSERT_EQ(rows().rowCount(), 30);
        const auto [first, wanted_first] = ids(0, 30);
        EXPECT_EQ(first, wanted_first);
        EXPECT_TRUE(window->medal().uploads_has_more());

        // The offset is 30, not 100,000 or 3,000: entries beyond the limit are neither shown nor
        // counted.
        world.api.on("GET", page_target(30), {json_reply(200, answer(c, 30))});
        window->medal().load_more_uploads();
        ASSERT_TRUE(wait_for([&] { return !window->medal().uploads_loading_more(); }));
        ASSERT_EQ(rows().rowCount(), 60);
        const auto [next, wanted_next] = ids(30, 60);
        EXPECT_EQ(next, wanted_next);
        EXPECT_TRUE(window->medal().uploads_has_more());

        if (c.thumbnails) {
            // All 60 pictures have to arrive before the requests are counted. The short settle
            // afterwards gives a request for a surplus entry time to show up.
            ASSERT_TRUE(wait_for([&] {
                for (int row = 0; row < 60; ++row) {
                    if (!field(row, "has_thumbnail").toBool()) return false;
                }
                return true;
            }));
        }
        settle(100ms);
        EXPECT_EQ(calls_to("GET /thumbs/t.png") - pictures_before, c.thumbnails ? 60u : 0u);
    }
}

TEST_F(Uploads, DeletingAsksOnceAndMovesTheNextOffset) {
    load_first(page_json(0, 30));
    world.api.on("DELETE", "/content/c3", {json_reply(200, "{}")});
    window->medal().delete_upload("c3");
    // The first deletion is still pending, so the repeated one sends nothing. An id that is not in
    // the list removes no row.
    window->medal().delete_upload("c3");
    window->medal().delete_upload("nope");
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 29; }));
    EXPECT_EQ(calls_to("DELETE /content/c3"), 1u);
    EXPECT_EQ(window->props().notice_text(), "Deleted");
    EXPECT_EQ(window->props().notice_kind(), 0);
    EXPECT_EQ(field(3, "content_id").toString(), "c4");

    // After the deletion c30 stands at position 29 in the service's list. Asking at the old offset
    // of 30 would pass over it without a trace.
    world.api.on("GET", page_target(29), {json_reply(200, page_json(30, 1))});
    window->medal().load_more_uploads();
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 30; }));

    // A 403 is an ordinary failure: the row stays and an error notice appears, but nobody is
    // signed out, unlike with a 401.
    world.api.on("DELETE", "/content/c4", {error_reply(403, "Nope")});
    window->medal().delete_upload("c4");
    ASSERT_TRUE(wait_for([&] { return window->props().notice_text().startsWith("Could not delete: "); }));
    EXPECT_EQ(window->props().notice_kind(), 2);
    EXPECT_EQ(rows().rowCount(), 30);
    // The failed deletion is no longer pending: it may be asked again.
    window->medal().delete_upload("c4");
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /content/c4") == 2; }));
}

// A deletion the service refuses late, after the user has signed out and in as someone else: the refusal was
// of the earlier session and signs nobody out.
TEST_F(Uploads, ALateRefusalOfAnEarlierSessionSignsNobodyOut) {
    load_first(page_json(0, 30));
    FakeReply refused = error_reply(401, "who");
    refused.delay = 1s;
    world.api.on("DELETE", "/content/c3", {refused});
    window->medal().delete_upload("c3");
    ASSERT_TRUE(wait_for([&] { return calls_to("DELETE /content/c3") == 1; }));
    // Replaces the stored session while the deletion is still waiting for its answer. By the time
    // the 401 arrives, it no longer speaks about the session in the keyring.
    ASSERT_TRUE(medal::cred_save_session(medal::MedalSession{"u2", "key2"}, *world.env.secrets));
    // Past the refusal and its way to the window.
    settle(1500ms);
    // The late refusal is dropped altogether: no sign-out, no notice, and the row it was about
    // stays.
    EXPECT_EQ(session_resets, 0);
    EXPECT_EQ(window->props().notice_text(), "");
    EXPECT_EQ(rows().rowCount(), 30);
}

TEST_F(Uploads, FailuresShowAsStatusNoticeOrSignOut) {
    // With no rows on show the error takes the place of the list, as status 2 and a text, and no
    // notice is added.
    world.api.on("GET", page_target(0), {error_reply(400, "Bad day")});
    window->medal().refresh_uploads();
    ASSERT_TRUE(wait_for([&] { return window->medal().uploads_status() == 2; }));
    EXPECT_FALSE(window->medal().uploads_error().isEmpty());
    EXPECT_FALSE(window->props().notice_visible());

    world.api.on("GET", page_target(0), {json_reply(200, page_json(0, 2))});
    window->medal().load_uploads();
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 2; }));
    EXPECT_EQ(window->medal().uploads_error(), "");

    // With rows shown the list stays and the error becomes a notice.
    world.api.on("GET", page_target(0), {error_reply(400, "Bad day")});
    window->medal().load_uploads();
    ASSERT_TRUE(wait_for([&] { return window->props().notice_visible(); }));
    EXPECT_EQ(window->props().notice_kind(), 2);
    EXPECT_EQ(window->medal().uploads_status(), 1);
    EXPECT_EQ(rows().rowCount(), 2);

    // A 401 for the session still stored asks for a sign-out. The rows remain here only because
    // the fixture's reset_session does nothing but count.
    world.api.on("GET", page_target(0), {error_reply(401, "Signed out")});
    window->medal().load_uploads();
    ASSERT_TRUE(wait_for([&] { return session_resets == 1; }));

    // No stored session: signed out locally without asking the service.
    const auto asked = world.api.calls().size();
    ASSERT_TRUE(medal::cred_delete_session(*world.env.secrets));
    window->medal().load_uploads();
    // Read straight after the call: the stored session is looked up before any worker starts, so
    // the sign-out needs no wait.
    EXPECT_EQ(session_resets, 2);
    // A stored session is an id and a key with a comma between them. Text without one cannot be
    // split, which counts like having no session at all.
    ASSERT_TRUE(medal::cred_write_secret(medal::k_medal_target, "no comma", *world.env.secrets));
    window->medal().load_uploads();
    EXPECT_EQ(session_resets, 3);
    // Deleting goes through the same session check, so it too signs out without reaching the
    // service.
    window->medal().delete_upload("c0");
    EXPECT_EQ(session_resets, 4);
    settle(100ms);
    EXPECT_EQ(world.api.calls().size(), asked);
}

TEST_F(Uploads, ResultsOfAResetListAreDropped) {
    world.api.on("GET", "/thumbs/c1.png", {FakeReply::ok(png_bytes())});
    const std::string thumb = R"(,"thumbnail240p":")" + world.api.base_url() + R"(/thumbs/c1.png")";
    FakeReply slow = json_reply(200, page_json(1, 1, thumb));
    slow.delay = 300ms;
    world.api.on("GET", page_target(0), {slow});
    window->medal().refresh_uploads();
    // Signs out while the first page is still 300 ms away. The answer then belongs to a list that
    // was reset: it must add no row and start no picture download.
    window->medal().set_state(0);
    window->medal().reset_uploads();
    settle(800ms);
    EXPECT_EQ(rows().rowCount(), 0);
    EXPECT_EQ(calls_to("GET /thumbs/c1.png"), 0u);

    // Signed in again: nothing of the earlier list is kept.
    window->medal().set_state(3);
    world.api.on("GET", page_target(0), {json_reply(200, page_json(5, 1))});
    window->medal().refresh_uploads();
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 1; }));
    EXPECT_EQ(field(0, "content_id").toString(), "c5");
}

TEST_F(Uploads, ANewUploadShowsAtOnceAndTheListReloadsTwice) {
    load_first(page_json(1, 2));
    MedalContent uploaded = content("new");
    uploaded.contentTitle = "Mine";
    uploaded.contentShareUrl = "https://medal.tv/clips/new";
    world.api.on("GET", page_target(0), {json_reply(200, page_json(1, 2))});
    // The second reload, which replaces the first, waits as it would for the first to have reached the service.
    on_sleep = [&](std::chrono::nanoseconds pause) {
        if (pause != 45s) return;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (calls_to("GET " + page_target(0)) < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
    };
    medal_uploads_refresh_later(*window, uploaded);
    // The new upload is on top before any reload has run, placed there by the call itself.
    EXPECT_EQ(rows().rowCount(), 3);
    EXPECT_EQ(field(0, "title").toString(), "Mine");
    // One request from load_first and one from each of the two reloads.
    ASSERT_TRUE(wait_for([&] { return calls_to("GET " + page_target(0)) == 3; }));
    settle();
    // The 45 second pause and the remaining 15 make 60 in total.
    EXPECT_EQ(sleeps_ns.load(), std::chrono::nanoseconds(60s).count());
    // Not listed by the service yet: it stays on top.
    EXPECT_EQ(rows().rowCount(), 3);
    EXPECT_EQ(field(0, "content_id").toString(), "new");
    // Its link works before the service lists it.
    window->medal().copy_link("new");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://medal.tv/clips/new");
    EXPECT_EQ(window->props().notice_text(), "Link copied");

    // 901 seconds is one second past a quarter of an hour. From then on an upload the service
    // still does not list is no longer kept on top, and only the two listed ones remain.
    now += 901'000;
    window->medal().load_uploads();
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 2; }));
    EXPECT_EQ(field(0, "content_id").toString(), "c1");
}

TEST_F(Uploads, LinksOpenInTheBrowser) {
    testing::TempDir temp;
    const auto opened = temp / "opened";
    const auto opener = temp / "opener";
    // Written aside and moved into place: the test reads it as soon as it exists.
    const std::string part = testing::shell_quoted(opened.string() + ".part");
    // The opener is a small script that writes its first argument to a file, so the test can see
    // which address was opened without a browser.
    testing::write_file(opener, "#!/bin/sh\necho \"$1\" > " + part + " && mv " + part + " " +
                                    testing::shell_quoted(opened.string()) + "\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    UploadsContext context;
    context.env = world.env;
    context.env.shell.opener = opener.string();
    context.reset_session = [this](ui::MainWindow&) { ++session_resets; };
    // Installs the handlers a second time on the same window; those with the test's opener take
    // the place of the ones from SetUp.
    medal_uploads_ui_init(*window, context);
    // c2 has no share link, so opening or copying it must do nothing, not even show a notice.
    load_first("[" + item_json("c1") + R"(,{"contentId":"c2","privacy":0}])");
    window->medal().open_link("c2");
    window->medal().copy_link("c2");
    EXPECT_FALSE(window->props().notice_visible());
    window->medal().open_link("c1");
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(opened); }));
    // The line feed at the end comes from echo, not from the link.
    EXPECT_EQ(testing::read_file(opened), "https://medal.tv/clips/c1\n");
}

// A keyring that cannot be asked, with the service's own words.
struct UnreachableStore final : SecretStore {
    // The words are given by each case, because the test checks that they reach the user and do
    // not decide on a sign-out.
    explicit UnreachableStore(std::string words) : message(std::move(words)) {}
    Result<void> write(std::string_view, std::string_view) override { return ErrorReport(message); }
    Result<std::optional<std::string>> read(std::string_view) override { return ErrorReport(message); }
    Result<void> remove(std::string_view) override { return ErrorReport(message); }
    std::string message;
};

// Only a stored session that can never be used signs out; a keyring that cannot be asked says
// nothing about the sign-in, whatever words its error happens to use.
TEST_F(Uploads, OnlyAnUnusableStoredSessionSignsOut) {
    struct Case {
        const char* name;
        std::optional<std::string> keyring_error;  // else the test keyring holds `stored`
        std::string stored;
        int resets;
        const char* error;
    };
    // The first two cases fail in the keyring itself: no sign-out, and the error is shown. The
    // last two read a value that can never become a session. The bytes that are not UTF-8 do
    // contain a comma, so it is their encoding that makes them unusable and not a missing
    // separator.
    const Case cases[] = {
        {"no service", "no secret service", "", 0, "Keyring: no secret service"},
        {"a service error that says unreadable", "the collection is unreadable", "", 0,
         "Keyring: the collection is unreadable"},
        {"stored bytes that are not UTF-8", std::nullopt, std::string("u1,\xff\xfe", 5), 1, ""},
        {"a stored text without a comma", std::nullopt, "u1", 1, ""},
    };
    for (const Case& c : cases) {
        UnreachableStore unreachable(c.keyring_error.value_or(""));
        if (!c.keyring_error) {
            // Stores the text as it stands. cred_save_session takes a finished MedalSession and
            // could not express these broken values.
            ASSERT_TRUE(medal::cred_write(medal::k_medal_target, c.stored, *world.env.secrets));
        }
        UploadsContext context;
        context.env = world.env;
        if (c.keyring_error) context.env.secrets = &unreachable;
        context.reset_session = [this](ui::MainWindow&) { ++session_resets; };
        medal_uploads_ui_init(*window, context);
        // Clears what the previous case left behind; an old error text or count would otherwise be
        // taken for this case's result.
        session_resets = 0;
        window->medal().reset_uploads();
        window->medal().set_uploads_error(QString());
        window->medal().refresh_uploads();
        EXPECT_EQ(session_resets, c.resets) << c.name;
        EXPECT_EQ(window->medal().uploads_error(), c.error) << c.name;
        if (c.keyring_error) {
            EXPECT_EQ(window->medal().uploads_status(), 2) << c.name;
        }
    }
    // In none of the cases was there a session to ask with, so the service must not have been
    // called at all.
    EXPECT_TRUE(world.api.calls().empty());
}

TEST_F(Uploads, ShownOnlyOnTheLibraryPageWhileSignedIn) {
    world.api.on("GET", page_target(0), {json_reply(200, page_json(0, 1))});
    // Needs a shown window and the library page, which is view state 0. Each condition is missing
    // once before both hold, and only then is the list loaded.
    medal_uploads_refresh_if_visible(*window);  // the window is hidden
    settle(100ms);
    EXPECT_EQ(calls_to("GET " + page_target(0)), 0u);
    window->show();
    window->props().set_view_state(2);
    medal_uploads_refresh_if_visible(*window);
    settle(100ms);
    EXPECT_EQ(calls_to("GET " + page_target(0)), 0u);
    window->props().set_view_state(0);
    medal_uploads_refresh_if_visible(*window);
    ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 1; }));
}

TEST_F(Uploads, ClosedFromAnotherPageTheNextShowingRefreshesTheList) {
    for (const int page : {1, 2}) {
        SCOPED_TRACE(page);
        // Counted from the current test time, since the first round has already moved the clock on
        // by two seconds.
        const std::string fresh = R"(,"urlsExpireAt":)" + std::to_string(now.load() + 301'000);
        world.api.on("GET", page_target(0), {json_reply(200, page_json(1, 1, fresh))});
        medal_uploads_session_reset(*window);  // nothing kept from before
        window->show();
        window->props().set_view_state(0);
        window->medal().refresh_uploads();
        ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 1 && window->medal().uploads_status() == 1; }));
        // Taken before closing, so that the checks below show that closing loads nothing and the
        // next showing loads exactly once.
        const std::size_t loads = calls_to("GET " + page_target(0));

        // The window is closed while another page is in front. The next showing still has to bring
        // the list up to date, although that page was the last one seen.
        window->props().set_view_state(page);
        window_close_requested(*window);
        settle(100ms);
        EXPECT_FALSE(window->is_shown());
        EXPECT_EQ(rows().rowCount(), 0) << "no list is held while hidden";
        EXPECT_EQ(calls_to("GET " + page_target(0)), loads);

        // By the next showing the links are close to expiry and the service lists one more upload.
        now += 2'000;
        world.api.on("GET", page_target(0), {json_reply(200, page_json(1, 2))});
        show_window_continuation(WeakWindow(*window));
        ASSERT_TRUE(wait_for([&] { return rows().rowCount() == 2; })) << rows().rowCount();
        EXPECT_EQ(calls_to("GET " + page_target(0)), loads + 1);
        EXPECT_EQ(field(1, "content_id").toString(), "c2");
    }
}

}  // namespace
}  // namespace galvony

namespace {

// Dates are shown in local time; the expected ones are written in UTC.
const galvony::testing::BeforeQtApplication utc_dates([] {
    // The 1 overwrites a zone set on the machine, and tzset makes the C library read the new one.
    // Without this the expected dates would depend on where the test runs: one hour east of UTC,
    // the time -1 already falls on 1 January 1970.
    setenv("TZ", "UTC", 1);
    tzset();
});

}  // namespace
