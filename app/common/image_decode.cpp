#include "image_decode.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "image_budget.h"
#include "image_jpeg.h"
#include "image_png.h"
#include "image_scale.h"

namespace galvony {

namespace {

// A strip of a picture converted for the scaler: a megabyte, where the picture converted whole would cost as
// much again as itself.
constexpr std::uint64_t k_strip_bytes = 1u << 20;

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

int strip_rows(std::uint32_t width) {
    return static_cast<int>(std::max<std::uint64_t>(k_strip_bytes / (std::uint64_t{width} * 4), 1));
}

// What Qt holds to decode a picture of this size to the target, and to hand it on. A reader that scales as it
// reads holds the target twice (its picture and its conversion); libjpeg decodes at the largest of 1/8, 1/4,
// 1/2 or the whole that still covers the target, with rows of the full width, and holds every coefficient of
// a picture whose scans it cannot decode one at a time. Any other reader holds the whole picture, at four
// bytes a pixel at most.
std::uint64_t qt_bytes_held(const QImageReader& reader, std::string_view bytes, QSize full, ImageTarget target,
                            bool scales_while_reading) {
    const auto width = static_cast<std::uint64_t>(full.width());
    const auto height = static_cast<std::uint64_t>(full.height());
    const std::uint64_t handed_on =
        4 * k_strip_bytes + RowScaler::bytes_held(full.width(), target.width, target.height);
    if (!scales_while_reading) {
        return width * height * 4 + handed_on;
    }
    const std::uint64_t scaled = std::uint64_t{target.width} * target.height * 4;
    if (reader.format() != "jpeg" && reader.format() != "jpg") {
        return 2 * scaled + handed_on;
    }
    std::uint64_t step = 8;
    while (step > 1 && ((width + step - 1) / step < target.width || (height + step - 1) / step < target.height)) {
        step /= 2;
    }
    const std::uint64_t decoded = (width + step - 1) / step * ((height + step - 1) / step) * 4;
    return decoded + 2 * scaled + width * 64 + jpeg_coefficient_bytes(bytes) + handed_on;
}

// Hands the picture's rows to the scaler a strip at a time, as 8-bit RGB, or RGBA when it has alpha.
DecodedImage scale_rows(const QImage& image, ImageTarget target) {
    const bool alpha = image.hasAlphaChannel();
    const auto width = static_cast<std::uint32_t>(image.width());
    const auto height = static_cast<std::uint32_t>(image.height());
    RowScaler scaler(width, height, target.width, target.height, alpha);
    const int step = strip_rows(width);
    for (int y = 0; y < image.height(); y += step) {
        const int rows = std::min(step, image.height() - y);
        QImage view(image.constScanLine(y), image.width(), rows, image.bytesPerLine(), image.format());
        if (!image.colorTable().isEmpty()) {
            view.setColorTable(image.colorTable());
        }
        const QImage strip = view.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        for (int row = 0; row < rows; ++row) {
            scaler.add_row({strip.constScanLine(row), std::size_t{width} * (alpha ? 4 : 3)});
        }
    }
    return scaler.take();
}

Result<DecodedImage> decode_with_qt(std::string_view bytes, std::uint32_t wanted_width,
                                    const std::atomic<bool>* cancel) {
    const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return ErrorReport("cannot read the image bytes");
    }
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(static_cast<int>(k_max_decoded_bytes >> 20));

    // The header's size decides before any pixel is decoded, and so does what the decode will hold; a format
    // that cannot tell its size is held to the allocation limit, and to the whole budget meanwhile.
    std::optional<DecodeShare> share;
    const QSize header_size = reader.size();
    if (header_size.isValid()) {
        auto target = image_target(header_size.width(), header_size.height(), wanted_width);
        if (!target) {
            return target.error();
        }
        const bool scales = target->width != static_cast<std::uint32_t>(header_size.width()) &&
                            reader.supportsOption(QImageIOHandler::ScaledSize);
        const std::uint64_t held = qt_bytes_held(reader, bytes, header_size, *target, scales);
        if (auto within = image_within_budget(held, header_size.width(), header_size.height()); !within) {
            return within.error();
        }
        share.emplace(held, cancel);
        if (scales) {
            reader.setScaledSize(QSize(static_cast<int>(target->width), static_cast<int>(target->height)));
        }
    } else if (!reader.canRead()) {
        return reader_error(reader);
    } else {
        share.emplace(k_max_decoded_bytes, cancel);
    }
    if (!share->taken()) {
        return decode_cancelled_error();
    }

    QImage image = reader.read();
    if (image.isNull()) {
        return reader_error(reader);
    }
    if (decode_cancelled(cancel)) {
        return decode_cancelled_error();
    }
    // Sized from what was decoded, which a reader that scaled has made the target already.
    auto target = image_target(image.width(), image.height(), wanted_width);
    if (!target) {
        return target.error();
    }
    return scale_rows(image, *target);
}

}  // namespace

Result<DecodedImage> decode_image_rgb(std::string_view bytes, std::uint32_t wanted_width,
                                      const std::atomic<bool>* cancel) {
    if (decode_cancelled(cancel)) {
        return decode_cancelled_error();
    }
    const QuietDecoding quiet;
    try {
        return is_png(bytes) ? decode_png_rgb(bytes, wanted_width, cancel)
                             : decode_with_qt(bytes, wanted_width, cancel);
    } catch (const std::bad_alloc&) {
        return ErrorReport("not enough memory for the pixels").context("cannot read the image");
    }
}

}  // namespace galvony
