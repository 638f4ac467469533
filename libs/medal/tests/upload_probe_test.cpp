/*
 * Checks three parts of the clip upload that need no network: reading the duration from an MP4
 * file, building the JSON that describes the clip, and thinning out progress posts. Small builders
 * assemble MP4 boxes as byte strings, which go into a temporary file for the probe, so damage can
 * be made by hand from a size field and a type. Durations, error messages and JSON bodies are
 * compared as text.
 */
#include <gtest/gtest.h>

#include "galvony/medal/upload.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::medal {
namespace {

// Big-endian, as MP4 stores its numbers: be(40, 4) is 00 00 00 28. At most 8 bytes may be asked
// for, or the shift exceeds the width of value.
std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// The size field counts its own 8-byte header, so an empty box has size 8.
std::string box(const char* type, const std::string& content) { return be(content.size() + 8, 4) + type + content; }

// Version 0 has 4 bytes of version and flags, 8 of dates, then a 32-bit timescale and duration.
std::string mvhd0(std::uint32_t timescale, std::uint32_t duration) {
    return box("mvhd", std::string(4, '\0') + std::string(8, '\0') + be(timescale, 4) + be(duration, 4) +
                           std::string(80, '\0'));
}

// Version 1 widens the dates and the duration to 64 bits, which moves the timescale from content
// offset 12 to 20. The explicit length 4 keeps the zero bytes after \x01, where the string would
// otherwise end.
std::string mvhd1(std::uint32_t timescale, std::uint64_t duration) {
    return box("mvhd", std::string("\x01\0\0\0", 4) + std::string(16, '\0') + be(timescale, 4) + be(duration, 8) +
                           std::string(80, '\0'));
}

TEST(UploadProbe, DurationOrAClearErrorForEveryDamage) {
    const std::string ftyp = box("ftyp", "isom\0\0\0\0isom");
    const std::string moov = box("moov", mvhd0(1000, 30016));
    struct Case {
        const char* name;
        std::string bytes;
        std::string result;  // a duration in seconds or the error text
    };
    // A size field of 1 announces a 64-bit size after the type, and 0 means up to the end of the
    // file. The 64-bit size 40 is 16 header bytes plus 24 of content, so 15 is corrupt. An mdat
    // running past the end only means that no moov was found, but a moov doing so is corrupt. The
    // oversized moov claims 67,108,865 content bytes, one over 64 MiB, and has none, so the limit
    // must be tested before the missing content.
    const std::vector<Case> cases = {
        {"plain", ftyp + box("mdat", std::string(100, 'x')) + moov, "30.016"},
        {"version 1 header", ftyp + box("moov", box("trak", "") + mvhd1(90000, 180000)), "2"},
        {"64-bit box size", ftyp + be(1, 4) + "mdat" + be(40, 8) + std::string(24, 'x') + moov, "30.016"},
        {"box to the end without moov", ftyp + be(0, 4) + "mdat" + std::string(64, 'x'), "no moov box"},
        {"moov to the end", ftyp + be(0, 4) + "moov" + mvhd0(10, 25), "2.5"},
        {"nothing but a short tail", "1234567", "no moov box"},
        {"small box size", ftyp + be(3, 4) + "free" + moov, "corrupt MP4 box"},
        {"small 64-bit size", ftyp + be(1, 4) + "free" + be(15, 8) + moov, "corrupt MP4 box"},
        {"size that wraps the offset", ftyp + be(1, 4) + "free" + be(~std::uint64_t{0} - 8, 8) + moov,
         "corrupt MP4 box"},
        {"64-bit header cut short", ftyp + be(1, 4) + "free" + "\0\0", "corrupt MP4 box"},
        {"box past the end", ftyp + be(4096, 4) + "mdat" + std::string(10, 'x'), "no moov box"},
        {"moov cut short", ftyp + be(200, 4) + "moov" + mvhd0(1000, 5), "corrupt MP4 box"},
        {"moov too large", ftyp + be(67'108'864 + 9, 4) + "moov", "moov too large"},
        {"zero timescale", ftyp + box("moov", mvhd0(0, 5)), "no duration in MP4"},
        {"no header in moov", ftyp + box("moov", box("trak", "")), "no duration in MP4"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(dir / "clip.mp4", c.bytes);
        const auto duration = upload_probe_file(dir / "clip.mp4");
        if (duration) {
            std::ostringstream shown;
            shown << *duration;
            EXPECT_EQ(shown.str(), c.result);
        } else {
            ASSERT_TRUE(duration.error().is<MedalError::Io>());
            EXPECT_EQ(medal_error_display(duration.error()), c.result);
        }
    }
    const auto missing = upload_probe_file(dir / "missing.mp4");
    ASSERT_FALSE(missing);
    // The system's error code is kept, so a caller can tell a missing file from a damaged one.
    EXPECT_EQ(missing.error().get_if<MedalError::Io>()->error.code, ENOENT);
}

TEST(UploadMetadata, CreateBody) {
    MedalParameters parameters;
    const std::string long_title = std::string(290, 'e') + "é";
    struct Case {
        std::string category;
        double duration;
        std::string title;
        std::string json;
    };
    const std::string& fallback = parameters.default_category_id;
    // Titles are trimmed, replaced by "Untitled" when blank and cut to 280 characters. The default
    // category gives risk 1, the other one 0. JSON has no infinity, so that duration becomes null.
    const std::vector<Case> cases = {
        {fallback, 12.5, "  Clutch \"ace\"  ",
         R"({"categoryId":")" + fallback +
             R"(","clientId":"cid","contentTitle":"Clutch \"ace\"","contentType":21,"layers":[],"localContentUrl":"/v/c.mp4","metadata":{"triggerType":null},"privacy":3,"risk":1,"tags":[],"trimStartTime":null,"userSaved":0,"userTags":[],"videoLengthSeconds":12.5})"},
        {"valorant", 30.0, " \t",
         R"({"categoryId":"valorant","clientId":"cid","contentTitle":"Untitled","contentType":21,"layers":[],"localContentUrl":"/v/c.mp4","metadata":{"triggerType":null},"privacy":3,"risk":0,"tags":[],"trimStartTime":null,"userSaved":0,"userTags":[],"videoLengthSeconds":30.0})"},
        {"valorant", std::numeric_limits<double>::infinity(), long_title,
         R"({"categoryId":"valorant","clientId":"cid","contentTitle":")" + std::string(280, 'e') +
             R"(","contentType":21,"layers":[],"localContentUrl":"/v/c.mp4","metadata":{"triggerType":null},"privacy":3,"risk":0,"tags":[],"trimStartTime":null,"userSaved":0,"userTags":[],"videoLengthSeconds":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_to_text(upload_metadata_json(parameters, c.category, c.duration, "/v/c.mp4", c.title, "cid")),
                  c.json);
    }
    // Characters, not bytes: 279 ASCII letters and one two-byte letter are 280.
    const std::string mixed = std::string(279, 'a') + "éz";
    const auto cut = upload_metadata_json(parameters, "x", 1, "/p", mixed, "c");
    // This title is 281 bytes long; a cut at 280 bytes would split the é.
    EXPECT_EQ(*json_member(cut, "contentTitle")->as_string(), std::string(279, 'a') + "é");
}

TEST(UploadProgress, OnePostPerStageOrWholePercent) {
    std::vector<std::pair<std::uint32_t, UploadStage>> posted;
    UploadProgressContext context;
    context.post = [&posted](std::uint32_t percent, UploadStage stage) { posted.emplace_back(percent, stage); };
    context.percent = 0;  // left by the export at 0 %: the stage change still posts
    for (std::uint64_t done = 0; done <= 1000; ++done) {
        // 1,001 reports in steps of 0.1 % shrink to 101 posts, because a report with the same
        // whole percent and stage is dropped.
        report_upload_progress(context, done, 1000);
    }
    ASSERT_EQ(posted.size(), 101u);
    for (std::uint32_t i = 0; i < 101; ++i) {
        EXPECT_EQ(posted[i].first, i);
        EXPECT_EQ(posted[i].second, UploadStage::uploading);
    }
    report_upload_progress(context, 5000, 1000);  // past the end counts as 100 %
    report_upload_progress(context, 0, 0);        // an empty file is done at once: 0 / 1
    // The capped 100 % equals the last post and adds nothing, while the fall to 0 is a change and
    // makes the 102nd.
    EXPECT_EQ(posted.size(), 102u);
    EXPECT_EQ(posted.back().first, 0u);
}

}  // namespace
}  // namespace galvony::medal
