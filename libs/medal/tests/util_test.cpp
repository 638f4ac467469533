/*
 * Checks small client helpers against fixed answers: ids, encodings, the length of an MP4, the
 * device id and the opening of web addresses. The pure functions run over literal inputs, with the
 * MP4 data put together by the box builders here, so that a damaged input is wrong in one known
 * way. The device id and opener tests work on real files, each in a TempDir of its own. The opener
 * test also waits for started processes to write a log, so it polls against a time limit.
 */
#include "galvony/medal/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::medal {
namespace {

using testing::TempDir;
using testing::write_file;

// regex_match must cover the whole text, so extra characters before or after the id fail. The
// fixed 4 is the version digit and [89ab] the variant digit; hexadecimal letters must be lower
// case.
bool is_uuid_v4(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

TEST(ClientUtilities, UuidV4Form) {
    // All ones and all zeros together show which bits are forced: byte 6 turns from ff to 4f and
    // from 00 to 40, byte 8 from ff to bf and from 00 to 80. In the mixed input cd becomes 4d and
    // 01 becomes 81, while the other digits stay.
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(format_uuid_v4(
                  {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
              "01234567-89ab-4def-8123-456789abcdef");
}

TEST(ClientUtilities, UrlEncode) {
    // Encoding goes byte by byte with upper-case digits, so the two UTF-8 bytes of "é" give two
    // escapes. The explicit length of 3 keeps the leading NUL, which would otherwise end the
    // string.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c~", "a%20b%2Fc~"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"é", "%C3%A9"},
        {"a+b=c&d?e#f%", "a%2Bb%3Dc%26d%3Fe%23f%25"},
        {std::string("\0\n\xff", 3), "%00%0A%FF"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(url_encode(text), encoded) << text;
    }
}

TEST(ClientUtilities, Base64) {
    // The lengths 1 to 6 go through each padding case twice. The bytes fb ff bf split into the
    // six-bit values 62, 63, 62, 63, which reach the last two letters of the alphabet, "+" and
    // "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text) << text;
    }
}

// Most significant byte first, as MP4 stores numbers; each char() keeps the low eight bits of its
// shift.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }

// The size field counts its own eight header bytes, so a box without content has size 8.
std::string box(const std::string& type, const std::string& content) {
    return be32(std::uint32_t(8 + content.size())) + type + content;
}

// Version 0: version and flags, two times, then timescale and duration; the rest of a real box follows.
std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
    return box("mvhd",
               std::string(4, '\0') + be32(0) + be32(0) + be32(timescale) + be32(duration) + std::string(80, '\0'));
}
// Version 1 widens the two times and the duration to 64 bits, but not the timescale. The duration
// therefore ends at content byte 32, where version 0 ends at 20.
std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
    return box("mvhd", std::string("\x01\0\0\0", 4) + be64(0) + be64(0) + be32(timescale) + be64(duration) +
                           std::string(80, '\0'));
}

TEST(ClientUtilities, Mp4Duration) {
    const std::string trak = box("trak", std::string(20, 'x'));
    struct Case {
        const char* name;
        std::string content;
        std::optional<double> seconds;
    };
    // Seconds are duration over timescale: 30016 / 1000 = 30.016. The two "too short" rows hold 19
    // and 31 bytes, each one less than its version needs. The box cut to 50 of its 108 bytes still
    // contains both numbers, yet gives none because its size runs past the end. A 64-bit size
    // gives none even when it is right, as 24 is here.
    const Case cases[] = {
        {"version 0", mvhd_v0(1000, 30016), 30.016},
        {"version 1", mvhd_v1(90000, 90000ULL * 7200), 7200.0},
        {"version 1 beyond 32 bits", mvhd_v1(1, 0x1'0000'0000ULL), 4294967296.0},
        {"after other boxes", trak + box("udta", "") + mvhd_v0(600, 300), 0.5},
        {"first mvhd only", mvhd_v0(10, 10) + mvhd_v0(10, 20), 1.0},
        {"timescale 0", mvhd_v0(0, 100), std::nullopt},
        {"no mvhd", trak + trak, std::nullopt},
        {"empty", "", std::nullopt},
        {"mvhd without content", box("mvhd", ""), std::nullopt},
        {"version 0 too short", box("mvhd", std::string(19, '\0')), std::nullopt},
        {"version 1 too short", box("mvhd", std::string("\x01", 1) + std::string(30, '\0')), std::nullopt},
        {"size 0 would never advance", be32(0) + "free" + mvhd_v0(1, 1), std::nullopt},
        {"64-bit size", be32(1) + "free" + be64(24) + std::string(8, '\0') + mvhd_v0(1, 1), std::nullopt},
        {"size past the end", be32(4096) + "trak" + std::string(8, '\0'), std::nullopt},
        {"box cut short", mvhd_v0(1000, 1000).substr(0, 50), std::nullopt},
        {"trailing bytes fewer than a header", trak + "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto seconds = mp4_duration(c.content);
        // Stops on a mismatch, so that `c.seconds` surely holds a value when it is read below.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.name;
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << c.name;
        }
    }
}

TEST(ClientUtilities, DeviceIdComesFromTheMachineId) {
    TempDir dir;
    write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
    write_file(dir / "other-id", "fedcba9876543210fedcba9876543210\n");
    write_file(dir / "empty", "");

    // Pinned: one computer keeps its client id from build to build.
    const std::string expected = "71a6b5eb-3b71-425d-acf1-cb7b92b52929";
    EXPECT_EQ(medal_device_id({dir / "machine-id"}), expected);
    EXPECT_EQ(medal_device_id({dir / "machine-id"}), expected);
    // A missing or empty file is passed over and the next path is tried.
    EXPECT_EQ(medal_device_id({dir / "missing", dir / "empty", dir / "machine-id"}), expected);

    const auto other = medal_device_id({dir / "other-id"});
    EXPECT_TRUE(is_uuid_v4(other)) << other;
    EXPECT_NE(other, expected);
}

TEST(ClientUtilities, DeviceIdIsRandomWithoutAMachineId) {
    TempDir dir;
    // Twice the 32 digits of a machine id: such a file counts as none rather than being cut to
    // fit.
    write_file(dir / "too-long", std::string(64, 'a'));
    for (const auto& paths : {std::vector<std::filesystem::path>{}, std::vector<std::filesystem::path>{dir / "missing"},
                              std::vector<std::filesystem::path>{dir / "too-long"}}) {
        const auto first = medal_device_id(paths);
        const auto second = medal_device_id(paths);
        EXPECT_TRUE(is_uuid_v4(first)) << first;
        EXPECT_TRUE(is_uuid_v4(second)) << second;
        // The same paths give a new id on each call, which shows that it is not derived from them.
        EXPECT_NE(first, second);
    }
}

TEST(ClientUtilities, OpenUrlStartsOnlyWebAddresses) {
    TempDir dir;
    const auto log = dir / "opened";
    const auto opener = dir / "opener";
    // One append per start, so two openers running at once cannot interleave their lines.
    write_file(opener, "#!/bin/sh\nline=$(printf '%s|' \"$#\" \"$@\")\nprintf '%s\\n' \"$line\" >> " +
                           galvony::testing::shell_quoted(log.string()) + "\n");
    // The script is started as a program, so it needs the execute bit. It logs its argument count
    // and then each argument followed by "|", so one address passed whole reads "1|address|".
    chmod(opener.c_str(), 0700);
    ShellOptions shell;
    shell.opener = opener.string();

    for (const char* ignored : {"file:///etc/passwd", "javascript:alert(1)", "", "-https://x", " https://x",
                                "HTTPS://example.com", "/usr/bin/xterm"}) {
        open_url(ignored, shell);
    }
    open_url("https://example.com/login?next=true&a=b c", shell);
    // The address must arrive as one plain argument: a shell in between would split it at ";" and
    // run the part in "$( )".
    open_url("http://127.0.0.1:1/x;$(reboot)", shell);

    const std::string expected = "1|https://example.com/login?next=true&a=b c|\n1|http://127.0.0.1:1/x;$(reboot)|\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
        // The log does not exist until the first opener has appended to it.
        seen = std::filesystem::exists(log) ? testing::read_file(log) : "";
        // Also ends the wait when the log is too long; the size check below then fails.
        if (seen.size() >= expected.size()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both lines arrive, in either order; nothing else does.
    EXPECT_EQ(seen.size(), expected.size()) << seen;
    EXPECT_NE(seen.find("1|https://example.com/login?next=true&a=b c|\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("1|http://127.0.0.1:1/x;$(reboot)|\n"), std::string::npos) << seen;
}

}  // namespace
}  // namespace galvony::medal
