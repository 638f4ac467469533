#include "image_decode.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cstring>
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

}  // namespace

Result<DecodedImage> decode_image_rgb(std::string_view bytes, std::uint32_t wanted_width) {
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
