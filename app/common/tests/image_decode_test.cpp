#include "image_decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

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
    };
    for (const auto& c : cases) {
        auto refused = galvony::decode_image_rgb(c.bytes, 64);
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error().text(), c.error);
    }

    const std::string png = encode(quarters(64, 64), "PNG");
    for (const std::string& broken : {std::string("not an image at all"), std::string(), png_header(0, 5),
                                      png.substr(0, png.size() / 2), png.substr(0, 40)}) {
        auto refused = galvony::decode_image_rgb(broken, 64);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text().starts_with("cannot read the image: ")) << refused.error().text();
    }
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
