/*
 * Checks how Discord's voice messages change the voice log: the participants' names, the list of
 * speaking events and the members of the current channel. Messages are written as JSON text and
 * passed to the dispatcher with a connection generation and a time in milliseconds, and the tests
 * then read the log directly. The generation must match the shared one, or the message has no
 * effect. A channel update is checked apart from the dispatcher, as it takes a connection.
 */
#include "discord_voice.h"

#include <gtest/gtest.h>

#include <string>

namespace galvony {
namespace {

JsonValue parse(std::string_view text) {
    auto value = json_parse(text);
    EXPECT_TRUE(value) << text;
    // A parse failure marks the test as failed but still returns a value, so callers need no check
    // of their own.
    return value ? *value : JsonValue();
}

JsonValue message(std::string_view evt, std::string_view data) {
    // The data is pasted in as it is, so it must be valid JSON by itself.
    return parse(R"({"cmd":"DISPATCH","evt":")" + std::string(evt) + R"(","data":)" + std::string(data) + "}");
}

JsonValue voice_state(const std::string& id, const std::string& name = "n") {
    return parse(R"({"nick":")" + name + R"(","user":{"id":")" + id + R"(","avatar":"h"}})");
}

// The name is the first of nick, global_name and username that is a non-empty string, cut to 100
// code points. An avatar that is an empty string is kept as one, while a missing one or a number
// gives none.
TEST(VoiceLog, ParticipantNames) {
    const std::string long_nick(150, 'x');
    struct Case {
        std::string state;
        std::string name;
        std::optional<std::string> avatar;
    } cases[] = {
        {R"({"nick":"","user":{"id":"1","global_name":"Global","username":"user"}})", "Global", std::nullopt},
        {R"({"user":{"id":"1","global_name":"","username":"user","avatar":""}})", "user", ""},
        {R"({"nick":null,"user":{"id":"1","avatar":7}})", "", std::nullopt},
        {R"({"nick":")" + long_nick + R"(","user":{"id":"1","avatar":"abc"}})", std::string(100, 'x'), "abc"},
        // Code points are kept whole: 101 two-byte letters keep their first 100.
        {R"({"nick":")" +
             [] {
                 std::string s;
                 // Each letter takes two bytes, so 202 bytes go in and 200 must come out; a limit
                 // counted in bytes would keep only 50 letters.
                 for (int i = 0; i < 101; ++i) s += "\xC3\xA9";
                 return s;
             }() +
             R"(","user":{"id":"1"}})",
         [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
             return s;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        VoiceLog log;
        EXPECT_EQ(participant_from_json(log, parse(c.state)), "1") << c.state;
        EXPECT_EQ(log.participants.at("1"), (Person{c.name, c.avatar})) << c.state;
    }
    VoiceLog log;
    // The user id must be a string. A number gives no id, and nothing is stored under any key.
    EXPECT_EQ(participant_from_json(log, parse(R"({"nick":"a","user":{"id":5}})")), std::nullopt);
    EXPECT_TRUE(log.participants.empty());
}

TEST(VoiceLog, FullParticipantMapIsEmptiedOnlyForANewUser) {
    VoiceLog log;
    // Fills the map to its limit with the ids 0 to 999, so "7" is known and "new" is not.
    for (int i = 0; i < 1000; ++i) {
        participant_from_json(log, voice_state(std::to_string(i)));
    }
    // A known user is updated in place even when the map is full.
    participant_from_json(log, voice_state("7", "renamed"));
    EXPECT_EQ(log.participants.size(), 1000u);
    EXPECT_EQ(log.participants.at("7").name, "renamed");
    // An unknown user at the limit clears all 1000 entries first and is then the only one left.
    participant_from_json(log, voice_state("new"));
    ASSERT_EQ(log.participants.size(), 1u);
    EXPECT_TRUE(log.participants.contains("new"));
}

TEST(VoiceLog, SpeakingEventsAreBoundedByCountAndAge) {
    DiscordShared shared;
    // A user id that is a number or missing leaves no event behind.
    rpc_event_dispatch(shared, 0, message("SPEAKING_START", R"({"user_id":5})"), 1);
    rpc_event_dispatch(shared, 0, message("SPEAKING_START", R"({})"), 1);
    EXPECT_TRUE(shared.log.events.empty());

    // This sends 10'001 events within about 10 s, so only the count limit can act; it drops the
    // oldest, user "0".
    for (int i = 0; i <= 10'000; ++i) {
        rpc_event_dispatch(shared, 0, message("SPEAKING_START", R"({"user_id":")" + std::to_string(i) + R"("})"),
                           1'000'000 + i);
    }
    ASSERT_EQ(shared.log.events.size(), 10'000u);
    EXPECT_EQ(shared.log.events.front().user_id, "1");
    EXPECT_EQ(shared.log.events.back().user_id, "10000");

    DiscordShared aged;
    const std::int64_t t = 5'000'000;
    // Age is measured from the newest event's time: 600'001 ms is too old, while exactly 600'000
    // ms (10 minutes) is kept.
    rpc_event_dispatch(aged, 0, message("SPEAKING_START", R"({"user_id":"old"})"), t - 600'001);
    rpc_event_dispatch(aged, 0, message("SPEAKING_STOP", R"({"user_id":"edge"})"), t - 600'000);
    rpc_event_dispatch(aged, 0, message("SPEAKING_STOP", R"({"user_id":"new"})"), t);
    ASSERT_EQ(aged.log.events.size(), 2u);
    EXPECT_EQ(aged.log.events[0], (SpeakingEvent{"edge", t - 600'000, false}));
    EXPECT_EQ(aged.log.events[1], (SpeakingEvent{"new", t, false}));
}

TEST(VoiceLog, VoiceStatesChangeMembersOfTheCurrentChannel) {
    DiscordShared shared;
    // Without a channel a delete changes nothing, a create still records the participant.
    rpc_event_dispatch(shared, 0, message("VOICE_STATE_DELETE", R"({"user":{"id":"1"}})"), 1);
    rpc_event_dispatch(shared, 0, message("VOICE_STATE_CREATE", R"({"user":{"id":"1","username":"one"}})"), 1);
    EXPECT_FALSE(shared.log.channel);
    EXPECT_EQ(shared.log.participants.at("1").name, "one");

    // The list holds "1" twice on purpose, to show below that a delete removes every copy.
    shared.log.channel = VoiceChannel{"c", {"1", "2", "1"}, std::nullopt};
    // User "2" is already a member and is not added again; "3" goes to the end.
    rpc_event_dispatch(shared, 0, message("VOICE_STATE_CREATE", R"({"user":{"id":"2"}})"), 1);
    rpc_event_dispatch(shared, 0, message("VOICE_STATE_CREATE", R"({"user":{"id":"3"}})"), 1);
    EXPECT_EQ(shared.log.channel->members.ids(), (std::vector<std::string>{"1", "2", "1", "3"}));
    rpc_event_dispatch(shared, 0, message("VOICE_STATE_DELETE", R"({"user":{"id":"1"}})"), 1);
    EXPECT_EQ(shared.log.channel->members.ids(), (std::vector<std::string>{"2", "3"}));
    // Leaving the channel does not remove the participant, so the name can still be looked up
    // afterwards.
    EXPECT_TRUE(shared.log.participants.contains("1"));

    // A message of an older generation is ignored; so is the channel switch, which the thread handles.
    shared.generation = 1;
    rpc_event_dispatch(shared, 0, message("VOICE_STATE_DELETE", R"({"user":{"id":"2"}})"), 1);
    rpc_event_dispatch(shared, 0, message("SPEAKING_START", R"({"user_id":"2"})"), 1);
    // This one carries the current generation, so the channel stays because of the kind of event
    // and not because the message is stale.
    rpc_event_dispatch(shared, 1, message("VOICE_CHANNEL_SELECT", R"({"channel_id":null})"), 1);
    EXPECT_EQ(shared.log.channel->members.ids(), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(shared.log.events.empty());
}

TEST(VoiceLog, NullChannelClearsWithoutTraffic) {
    DiscordShared shared;
    shared.log.channel = VoiceChannel{"c", {"1"}, "g"};
    IpcConnection nowhere(-1);  // any traffic would fail
    // Null data means that no channel is selected: the call succeeds and clears the channel
    // without using the connection.
    EXPECT_TRUE(voice_state_update(shared, 0, nowhere, JsonValue(), nullptr));
    EXPECT_FALSE(shared.log.channel);

    shared.generation = 3;
    // Generation 2 against a shared 3 stands for an update that outlived its connection, and it
    // must end with an error.
    auto stale = voice_state_update(shared, 2, nowhere, JsonValue(), nullptr);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "disconnected");
}

}  // namespace
}  // namespace galvony
