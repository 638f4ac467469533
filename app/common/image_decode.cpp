#include "image_decode.h"

#include <png.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace galvony {

namespace {

struct Target {
    std::uint32_t width;
    std::uint32_t height;
};

Result<Target> target_for(std::int64_t width, std::int64_t height, std::uint32_t wanted_width) {
    if (width <= 0 || height <= 0 || width > k_max_image_side || height > k_max_image_side) {
        return ErrorReport("bad image size " + std::to_string(std::max<std::int64_t>(width, 0)) + "x" +
                           std::to_string(std::max<std::int64_t>(height, 0)));
    }
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 > k_max_decoded_bytes) {
        return ErrorReport("image too large " + std::to_string(width) + "x" + std::to_string(height));
    }
    // Never enlarged; the height follows in integer arithmetic.
    auto w = static_cast<std::uint64_t>(width);
    std::uint64_t tw = std::clamp<std::uint64_t>(wanted_width, 1, w);
    std::uint64_t th = std::max<std::uint64_t>(static_cast<std::uint64_t>(height) * tw / w, 1);
    return Target{static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th)};
}

ErrorReport reader_error(const QImageReader& reader) {
    return ErrorReport::from_code(reader.errorString().toStdString(), static_cast<std::uint32_t>(reader.error()))
        .context("cannot read the image");
}

// Qt's image plug-ins tell what they find wrong in a picture as messages of their own (the JPEG
// reader's "Bogus Huffman table definition"); the caller gets the failure as an error, so they are
// dropped on the thread that decodes while it does. Everything else goes on to the handler that was
// there before.
thread_local bool decoding_here = false;
std::atomic<QtMessageHandler> handler_before{nullptr};

void drop_decoder_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (decoding_here && type != QtFatalMsg) return;
    if (const QtMessageHandler before = handler_before.load()) before(type, context, text);
}

class QuietDecoding {
public:
    QuietDecoding() {
        static std::once_flag installed;
        std::call_once(installed, [] {
            // Known before ours takes over, so no message finds it unset.
            handler_before = qInstallMessageHandler(nullptr);
            qInstallMessageHandler(drop_decoder_messages);
        });
        decoding_here = true;
    }
    ~QuietDecoding() { decoding_here = false; }
    QuietDecoding(const QuietDecoding&) = delete;
    QuietDecoding& operator=(const QuietDecoding&) = delete;
};

// A picture at its own size, or scaled already by a reader that can, and the size its header gave.
struct Read {
    QImage image;
    QSize full;
};

bool is_png(std::string_view bytes) {
    return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

// Qt reads PNGs with libpng's own error handler, which prints every error it meets on standard error;
// libpng's simplified reader keeps its messages to itself.
Result<Read> read_png(std::string_view bytes, std::uint32_t wanted_width) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    struct Release {
        png_image& png;
        ~Release() { png_image_free(&png); }
    } release{png};
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        return ErrorReport(png.message).context("cannot read the image");
    }
    if (auto target = target_for(png.width, png.height, wanted_width); !target) return target.error();
    // Sixteen bits a channel are cut to eight as they stand, not taken for linear light.
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    QImage image(static_cast<int>(png.width), static_cast<int>(png.height),
                 alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (image.isNull()) return ErrorReport("not enough memory for the pixels").context("cannot read the image");
    if (!png_image_finish_read(&png, nullptr, image.bits(), static_cast<png_int_32>(image.bytesPerLine()), nullptr)) {
        return ErrorReport(png.message).context("cannot read the image");
    }
    return Read{std::move(image), QSize(static_cast<int>(png.width), static_cast<int>(png.height))};
}

Result<Read> read_with_qt(std::string_view bytes, std::uint32_t wanted_width) {
    const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return ErrorReport("cannot read the image bytes");
    }
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(static_cast<int>(k_max_decoded_bytes >> 20));

    // The header's size decides before any pixel is decoded; formats that cannot tell it are
    // still held to the allocation limit and checked afterwards.
    const QSize header_size = reader.size();
    if (header_size.isValid()) {
        auto target = target_for(header_size.width(), header_size.height(), wanted_width);
        if (!target) {
            return target.error();
        }
        if (target->width != static_cast<std::uint32_t>(header_size.width())) {
            reader.setScaledSize(QSize(static_cast<int>(target->width), static_cast<int>(target->height)));
        }
    } else if (!reader.canRead()) {
        return reader_error(reader);
    }

    QImage image = reader.read();
    if (image.isNull()) {
        return reader_error(reader);
    }
    const QSize full = header_size.isValid() ? header_size : image.size();
    return Read{std::move(image), full};
}

}  // namespace

Result<DecodedImage> decode_image_rgb(std::string_view bytes, std::uint32_t wanted_width) {
    const QuietDecoding quiet;
    auto read = is_png(bytes) ? read_png(bytes, wanted_width) : read_with_qt(bytes, wanted_width);
    if (!read) {
        return read.error();
    }
    QImage image = std::move(read->image);
    const QSize full = read->full;
    auto target = target_for(full.width(), full.height(), wanted_width);
    if (!target) {
        return target.error();
    }
    const QSize wanted(static_cast<int>(target->width), static_cast<int>(target->height));
    if (image.size() != wanted) {
        image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    image = image.convertToFormat(QImage::Format_RGB888);
    if (image.isNull()) {
        return ErrorReport("cannot convert the image to RGB");
    }

    DecodedImage decoded;
    decoded.width = target->width;
    decoded.height = target->height;
    const std::size_t row_bytes = static_cast<std::size_t>(decoded.width) * 3;
    decoded.rgb.resize(row_bytes * decoded.height);
    for (std::uint32_t row = 0; row < decoded.height; ++row) {
        std::memcpy(decoded.rgb.data() + row * row_bytes, image.constScanLine(static_cast<int>(row)), row_bytes);
    }
    return decoded;
}

}  // namespace galvony
