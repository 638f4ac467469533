#include "image_decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/work_stop.h"
#include "image_budget.h"
#include "png_maker.h"

namespace {

using galvony::testing::halves_png;
using galvony::testing::streamed_png;

std::string encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return bytes.toStdString();
}

// Four solid quarters: red top left, blue top right, green bottom left, white bottom right.
QImage quarters(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool right = x >= width / 2;
            bool bottom = y >= height / 2;
            image.setPixel(x, y,
                           !bottom ? (right ? qRgb(0, 0, 255) : qRgb(255, 0, 0))
                                   : (right ? qRgb(255, 255, 255) : qRgb(0, 255, 0)));
        }
    }
    return image;
}

// Only the 54 header bytes of a 24-bit BMP: enough to announce a size, nothing to decode.
std::string bmp_header(std::int32_t width, std::int32_t height) {
    std::string bytes(54, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    std::uint64_t row = (static_cast<std::uint64_t>(width) * 3 + 3) / 4 * 4;
    put32(2, static_cast<std::uint32_t>(54 + row * static_cast<std::uint64_t>(std::abs(height))));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    bytes[26] = 1;
    bytes[28] = 24;
    return bytes;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A PNG signature and IHDR chunk (8-bit RGB) announcing a size, then an empty IDAT and IEND.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    auto be32 = [](std::uint32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
        }
        return bytes;
    };
    auto chunk = [&](std::string body) {
        return be32(static_cast<std::uint32_t>(body.size() - 4)) + body + be32(crc32(body));
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) + chunk("IDAT") +
           chunk("IEND");
}

// The PNG with one byte of the named chunk's checksum changed, as a flaky download leaves it.
std::string with_bad_checksum(std::string png, std::string_view chunk) {
    const std::size_t type = png.find(chunk);
    EXPECT_NE(type, std::string::npos);
    std::uint32_t length = 0;
    for (std::size_t i = type - 4; i < type; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(png[i]);
    }
    png[type + 4 + length] = static_cast<char>(png[type + 4 + length] ^ 0x5A);
    return png;
}

// What `run` writes on standard error, Qt's messages included.
std::string standard_error_of(const std::function<void()>& run) {
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    run();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string written(static_cast<std::size_t>(std::ftell(capture)), '\0');
    std::rewind(capture);
    written.resize(std::fread(written.data(), 1, written.size(), capture));
    std::fclose(capture);
    return written;
}

// A PNG of the picture's rows (RGB888 or RGBA8888) as they are.
std::string png_of(const QImage& image, bool interlaced) {
    const bool alpha = image.format() == QImage::Format_RGBA8888;
    return streamed_png(static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()), alpha,
                        interlaced, [&image](std::uint32_t y) { return image.constScanLine(static_cast<int>(y)); });
}

// A JPEG's markers up to its first scan, without tables or data: enough to tell its size and layout.
std::string jpeg_header(std::uint16_t width, std::uint16_t height, std::uint8_t frame_marker, std::uint8_t sampling) {
    auto be16 = [](std::uint16_t value) {
        return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    };
    std::string frame = std::string("\x08", 1) + be16(height) + be16(width) + "\x03";
    std::string scan = "\x03";
    for (char id = 1; id <= 3; ++id) {
        frame += std::string{id, static_cast<char>(id == 1 ? sampling : 0x11), '\0'};
        scan += std::string{id, '\0'};
    }
    scan += std::string("\x00\x3F\x00", 3);
    return std::string("\xFF\xD8\xFF", 3) + static_cast<char>(frame_marker) +
           be16(static_cast<std::uint16_t>(frame.size() + 2)) + frame + "\xFF\xDA" +
           be16(static_cast<std::uint16_t>(scan.size() + 2)) + scan + "\xFF\xD9";
}

// How far decoding `copies` copies of the picture at once raises the peak of what a process holds in memory, in a
// process of its own; then what each decode made of it, as galvony-image-peak tells it.
std::pair<std::uint64_t, std::string> peak_growth(const std::string& bytes, std::uint32_t width, int copies) {
    galvony::testing::TempDir dir;
    galvony::testing::write_file(dir / "picture", bytes);
    const auto run = galvony::testing::run_process(
        {GALVONY_IMAGE_PEAK, (dir / "picture").string(), std::to_string(width), std::to_string(copies)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::size_t space = run.out.find(' ');
    if (run.exit_code != 0 || space == std::string::npos) {
        return {~std::uint64_t{0}, run.out};
    }
    return {std::stoull(run.out.substr(0, space)), run.out.substr(space + 1)};
}

std::array<int, 3> rgb_at(const galvony::DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
    return {p[0], p[1], p[2]};
}

}  // namespace

TEST(DecodeImage, SizesFollowTheWantedWidthAndNeverGrow) {
    const std::string png = encode(quarters(512, 256), "PNG");
    const std::string jpeg = encode(quarters(512, 256), "JPEG", 95);
    struct Case {
        std::uint32_t wanted, width, height;
    };
    const Case cases[] = {{128, 128, 64}, {1000, 512, 256}, {512, 512, 256}, {0, 1, 1}, {3, 3, 1}, {511, 511, 255}};
    for (const auto* bytes : {&png, &jpeg}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.wanted) + (bytes == &png ? " png" : " jpeg"));
            auto decoded = galvony::decode_image_rgb(*bytes, c.wanted);
            ASSERT_TRUE(decoded) << decoded.error().text();
            EXPECT_EQ(decoded->width, c.width);
            EXPECT_EQ(decoded->height, c.height);
            EXPECT_EQ(decoded->rgb.size(), std::size_t{c.width} * c.height * 3);
        }
    }
    // Very flat: the height rounds down to nothing and is raised to one row.
    auto flat = galvony::decode_image_rgb(encode(quarters(1000, 3), "PNG"), 10);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->width, 10u);
    EXPECT_EQ(flat->height, 1u);
}

TEST(DecodeImage, PixelsAreRgbRowsTopDownWithoutPadding) {
    auto scaled = galvony::decode_image_rgb(encode(quarters(512, 256), "PNG"), 128);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(rgb_at(*scaled, 0, 0), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb_at(*scaled, 127, 0), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(rgb_at(*scaled, 0, 63), (std::array<int, 3>{0, 255, 0}));
    EXPECT_EQ(rgb_at(*scaled, 127, 63), (std::array<int, 3>{255, 255, 255}));

    // Three pixels a row: nine bytes, not padded to twelve.
    QImage odd(3, 2, QImage::Format_RGB32);
    const QRgb colours[] = {qRgb(1, 2, 3),    qRgb(4, 5, 6),    qRgb(7, 8, 9),
                            qRgb(10, 11, 12), qRgb(13, 14, 15), qRgb(16, 17, 18)};
    for (int i = 0; i < 6; ++i) {
        odd.setPixel(i % 3, i / 3, colours[i]);
    }
    auto exact = galvony::decode_image_rgb(encode(odd, "BMP"), 3);
    ASSERT_TRUE(exact) << exact.error().text();
    std::vector<std::uint8_t> expected;
    for (int i = 1; i <= 18; ++i) {
        expected.push_back(static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(exact->rgb, expected);
}

TEST(DecodeImage, AlphaIsDropped) {
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(20, 40, 60, 255));
    image.setPixel(1, 0, qRgba(200, 100, 50, 0));
    auto decoded = galvony::decode_image_rgb(encode(image, "PNG"), 2);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rgb.size(), 6u);
    EXPECT_EQ(rgb_at(*decoded, 0, 0), (std::array<int, 3>{20, 40, 60}));

    // Made smaller, a colour counts by its alpha: a transparent pixel lends its area none, and an area that is
    // transparent throughout comes out black.
    QImage halves(4, 2, QImage::Format_ARGB32);
    for (int y = 0; y < 2; ++y) {
        halves.setPixel(0, y, qRgba(255, 0, 0, 255));
        halves.setPixel(1, y, qRgba(0, 0, 255, 0));
        halves.setPixel(2, y, qRgba(0, 255, 0, 0));
        halves.setPixel(3, y, qRgba(255, 255, 255, 0));
    }
    auto smaller = galvony::decode_image_rgb(encode(halves, "PNG"), 2);
    ASSERT_TRUE(smaller) << smaller.error().text();
    ASSERT_EQ(smaller->height, 1u);
    EXPECT_EQ(rgb_at(*smaller, 0, 0), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb_at(*smaller, 1, 0), (std::array<int, 3>{0, 0, 0}));
}

// A picture made at least twice smaller comes out as Qt's smooth scaling of the whole picture made it, within
// the two units its fixed-point sums may drift, whether its rows are scaled as libpng reads them (as they come,
// or interlaced) or after Qt's reader has decoded it. At its own width it is as it was.
TEST(DecodeImage, PicturesMadeSmallerComeOutAsBefore) {
    QImage picture(1000, 750, QImage::Format_RGB888);
    std::uint32_t noise = 12345;
    for (int y = 0; y < picture.height(); ++y) {
        std::uint8_t* row = picture.scanLine(y);
        for (int x = 0; x < picture.width(); ++x) {
            noise = noise * 1103515245u + 12345u;
            const bool speckled = (x / 37 + y / 23) % 5 == 0;
            row[3 * x] = static_cast<std::uint8_t>(speckled ? noise >> 24 : x * 255 / picture.width());
            row[3 * x + 1] = static_cast<std::uint8_t>(speckled ? noise >> 16 : y * 255 / picture.height());
            row[3 * x + 2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
        }
    }
    const std::pair<const char*, std::string> files[] = {
        {"png", png_of(picture, false)}, {"interlaced png", png_of(picture, true)}, {"bmp", encode(picture, "BMP")}};
    for (const auto& [what, bytes] : files) {
        for (const int wanted : {320, 500, 64, 1000}) {
            SCOPED_TRACE(std::string(what) + " at " + std::to_string(wanted));
            auto decoded = galvony::decode_image_rgb(bytes, static_cast<std::uint32_t>(wanted));
            ASSERT_TRUE(decoded) << decoded.error().text();
            const QImage before = picture
                                      .scaled(wanted, picture.height() * wanted / picture.width(),
                                              Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                      .convertToFormat(QImage::Format_RGB888);
            ASSERT_EQ(decoded->width, static_cast<std::uint32_t>(before.width()));
            ASSERT_EQ(decoded->height, static_cast<std::uint32_t>(before.height()));
            int most = 0;
            for (int y = 0; y < before.height(); ++y) {
                const std::uint8_t* was = before.constScanLine(y);
                const std::uint8_t* now = &decoded->rgb[std::size_t(y) * decoded->width * 3];
                for (std::size_t i = 0; i < std::size_t{decoded->width} * 3; ++i) {
                    most = std::max(most, std::abs(int{was[i]} - int{now[i]}));
                }
            }
            EXPECT_LE(most, wanted == 1000 ? 0 : 2);
        }
    }
}

// A few hundred kilobytes of PNG of a large size: made smaller as its rows are read, the picture never holds
// more than the budget. An interlaced one, whose rows come whole only at the last pass, is held whole once and
// counted so.
TEST(DecodeImage, APictureOfLargeSizeHoldsNoMoreThanTheBudget) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        bool alpha, interlaced;
        const char* outcome;
    } cases[] = {
        {"16384 x 2047", 16384, 2047, false, false, "320x39 255,0,0 0,0,255"},
        {"8000 x 4000 with alpha", 8000, 4000, true, false, "320x160 255,0,0 0,0,255"},
        {"8000 x 4000 interlaced", 8000, 4000, false, true, "320x160 255,0,0 0,0,255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = halves_png(c.width, c.height, c.alpha, c.interlaced);
        EXPECT_LT(png.size(), 1u << 20);
        const auto [growth, outcome] = peak_growth(png, 320, 1);
        EXPECT_EQ(outcome, std::string(c.outcome) + ";\n");
        EXPECT_LE(growth, galvony::k_max_decoded_bytes) << growth / 1048576.0 << " MiB";
    }
}

// Pictures decoded at once hold no more than the budget together, as the avatars of a call's 25 speakers may:
// three interlaced ones, each held whole while it decodes and more than half the budget, take their turns.
TEST(DecodeImage, PicturesDecodedAtOnceShareTheBudget) {
    const std::string png = halves_png(6000, 4000, false, true);
    const auto [growth, outcomes] = peak_growth(png, 320, 3);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        expected += " 320x213 255,0,0 0,0,255;";
    }
    expected = expected.substr(1) + "\n";
    EXPECT_EQ(outcomes, expected);
    EXPECT_LE(growth, galvony::k_max_decoded_bytes) << growth / 1048576.0 << " MiB";
}

// A decode whose cancel flag is set before it begins decodes nothing, whatever the format.
TEST(DecodeImage, ACancelledDecodeDecodesNothing) {
    const std::pair<const char*, std::string> cases[] = {
        {"png", halves_png(64, 48, false, false)},
        {"interlaced png", halves_png(64, 48, false, true)},
        {"bmp", encode(quarters(64, 48), "BMP")},
    };
    const std::atomic<bool> cancelled{true};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto decoded = galvony::decode_image_rgb(bytes, 32, &cancelled);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), "decoding cancelled");
    }
}

// A decode that waits while other decodes hold the whole budget hears its cancel flag meanwhile.
TEST(DecodeImage, ACancelIsHeardWhileTheBudgetIsHeld) {
    using namespace std::chrono_literals;
    const std::string png = halves_png(64, 48, false, false);
    std::optional<galvony::DecodeShare> others(std::in_place, galvony::k_max_decoded_bytes);
    std::atomic<bool> cancel{false};
    auto decoding = std::async(std::launch::async, [&] { return galvony::decode_image_rgb(png, 32, &cancel); });
    EXPECT_EQ(decoding.wait_for(200ms), std::future_status::timeout) << "it waits for its share";
    cancel = true;
    const bool heard = decoding.wait_for(5s) == std::future_status::ready;
    others.reset();
    EXPECT_TRUE(heard);
    const auto decoded = decoding.get();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "decoding cancelled");
}

// A PNG of the largest size the budget takes, its rows read one by one or held whole through the passes of an
// interlaced one: a cancel while it decodes ends the decode between rows, long before its end. Work is counted
// in the decoding thread's CPU time, which a busy machine stretches in wall time but does not grow.
TEST(DecodeImage, ACancelIsHeardBetweenTheRowsOfALargePng) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        bool interlaced;
    } cases[] = {
        {"16384 x 2047", 16384, 2047, false},
        {"5792 x 5792 interlaced", 5792, 5792, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = halves_png(c.width, c.height, false, c.interlaced);

        const auto whole_from = galvony::testing::thread_cpu_time();
        ASSERT_TRUE(galvony::decode_image_rgb(png, 64));
        const auto whole = galvony::testing::thread_cpu_time() - whole_from;

        // Cancel a tenth of the way in, by the decoding thread's own work.
        galvony::testing::StopAfterWork stop(whole / 10);
        std::chrono::nanoseconds work_at_end{};
        auto decoding = std::async(std::launch::async, [&] {
            stop.keep_going()();
            auto decoded = galvony::decode_image_rgb(png, 64, &stop.flag());
            work_at_end = galvony::testing::thread_cpu_time();
            return decoded;
        });
        const auto decoded = decoding.get();
        ASSERT_FALSE(decoded) << "the decode ended before the cancel";
        EXPECT_EQ(decoded.error().text(), "decoding cancelled");
        EXPECT_LT(work_at_end - stop.work_at_stop(), whole / 4)
            << "a whole decode takes " << std::chrono::duration<double>(whole).count() << " s of CPU";
    }
}

TEST(DecodeImage, OversizedAndBrokenImagesAreRefused) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {bmp_header(1, 17000), "bad image size 1x17000"},
        {png_header(1, 17000), "bad image size 1x17000"},
        {png_header(17000, 1), "bad image size 17000x1"},
        {png_header(16385, 16385), "bad image size 16385x16385"},
        // Within the side limit, but decoding would take a gigabyte.
        {png_header(16384, 16384), "image too large 16384x16384"},
        {bmp_header(8000, 8000), "image too large 8000x8000"},
        // A progressive JPEG is held whole as coefficients, two bytes for each sample of each component.
        {jpeg_header(16384, 2047, 0xC2, 0x11), "image too large 16384x2047"},
    };
    for (const auto& c : cases) {
        auto refused = galvony::decode_image_rgb(c.bytes, 64);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error().text(), c.error);
    }

    const std::string png = encode(quarters(64, 64), "PNG");
    // The same picture decoded a scan at a time, or with its colour sampled at half size, fits: it fails only
    // for want of tables and data.
    for (const std::string& broken :
         {std::string("not an image at all"), std::string(), png_header(0, 5), png.substr(0, png.size() / 2),
          png.substr(0, 40), jpeg_header(16384, 2047, 0xC0, 0x11), jpeg_header(16384, 2047, 0xC2, 0x22)}) {
        auto refused = galvony::decode_image_rgb(broken, 64);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text().starts_with("cannot read the image: ")) << refused.error().text();
    }
    // A download cut short after its last pixels still shows them all.
    auto uncut = galvony::decode_image_rgb(png.substr(0, png.size() - 12), 64);
    ASSERT_TRUE(uncut) << uncut.error().text();
    EXPECT_EQ(rgb_at(*uncut, 63, 63), (std::array<int, 3>{255, 255, 255}));
    // The largest allowed side still decodes when the pixels fit the memory cap.
    auto tall = galvony::decode_image_rgb(encode(QImage(1, 16384, QImage::Format_RGB32), "PNG"), 1);
    ASSERT_TRUE(tall) << tall.error().text();
    EXPECT_EQ(tall->height, 16384u);
}

// A broken avatar or thumbnail is simply left out: the caller has the error, nobody reads the reason
// on the terminal, and a page of them would bury everything else there.
TEST(DecodeImage, BrokenImagesFailWithoutAWordOnStandardError) {
    const std::string png = encode(quarters(64, 64), "PNG");
    const std::string jpeg = encode(quarters(64, 64), "JPEG", 90);
    std::string scrambled_jpeg = jpeg;
    for (std::size_t i = jpeg.size() / 3; i < jpeg.size() * 2 / 3; i += 7) {
        scrambled_jpeg[i] = static_cast<char>(scrambled_jpeg[i] ^ 0x5A);
    }
    const std::pair<const char*, std::string> cases[] = {
        {"png with a bad IDAT checksum", with_bad_checksum(png, "IDAT")},
        {"png with a bad IHDR checksum", with_bad_checksum(png, "IHDR")},
        {"png cut short", png.substr(0, png.size() / 2)},
        {"jpeg cut short", jpeg.substr(0, jpeg.size() / 2)},
        {"jpeg scrambled", scrambled_jpeg},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        std::string error;
        const std::string written = standard_error_of([&] {
            auto refused = galvony::decode_image_rgb(bytes, 64);
            error = refused ? "decoded" : refused.error().text();
        });
        EXPECT_TRUE(error.starts_with("cannot read the image: ")) << error;
        EXPECT_EQ(written, "");
    }
    // Only the decoder is silenced, and only while it decodes.
    EXPECT_EQ(standard_error_of([] { qWarning("still heard"); }), "still heard\n");
}
