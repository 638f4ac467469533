#pragma once

#include <QColor>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStandardItemModel>
#include <memory>

#include "main_window.h"
#include "per_engine.h"
#include "ui_test_support.h"

namespace galvony::ui::testing {

// Row models as the bridge fills them: one role per record field, named as the field.
enum ClipField { clip_thumbnail, clip_duration, clip_subtitle, clip_badge, clip_title, clip_has_thumbnail, clip_key };
// The order counts: a field's position becomes its role number. The two enums overlap, so the same
// number can mean different fields: 6 is clip_key in one model and upload_has_link in the other.
// Use each enum only with its own model.
enum UploadField {
    upload_duration,
    upload_content_id,
    upload_privacy,
    upload_subtitle,
    upload_title,
    upload_thumbnail,
    upload_has_link,
    upload_has_thumbnail,
    upload_is_public
};

// Starts at Qt::UserRole (256) to stay clear of Qt's built-in roles: clip_title, at position 4,
// becomes 260.
inline int role(int field) { return static_cast<int>(Qt::UserRole) + field; }

inline std::unique_ptr<QStandardItemModel> clip_model(int rows) {
    auto model = std::make_unique<QStandardItemModel>();
    model->setItemRoleNames({{role(clip_thumbnail), "thumbnail"},
                             {role(clip_duration), "duration"},
                             {role(clip_subtitle), "subtitle"},
                             {role(clip_badge), "badge"},
                             {role(clip_title), "title"},
                             {role(clip_has_thumbnail), "has_thumbnail"},
                             {role(clip_key), "key"}});
    for (int i = 0; i < rows; ++i) {
        // Plain new is right here: appendRow hands the item to the model, which deletes it.
        auto* item = new QStandardItem;
        item->setData(QImage(), role(clip_thumbnail));
        item->setData(QString(), role(clip_duration));
        // The row index is the last digit of the minute: row 3 reads "Today 14:03 · 42 MB".
        item->setData(QStringLiteral("Today 14:0%1 · 42 MB").arg(i), role(clip_subtitle));
        item->setData(QString(), role(clip_badge));
        item->setData(QStringLiteral("Clip %1").arg(i), role(clip_title));
        item->setData(false, role(clip_has_thumbnail));
        item->setData(QStringLiteral("/clips/Clip %1.mp4").arg(i), role(clip_key));
        model->appendRow(item);
    }
    return model;
}

inline std::unique_ptr<QStandardItemModel> upload_model(int rows) {
    auto model = std::make_unique<QStandardItemModel>();
    model->setItemRoleNames({{role(upload_duration), "duration"},
                             {role(upload_content_id), "content_id"},
                             {role(upload_privacy), "privacy"},
                             {role(upload_subtitle), "subtitle"},
                             {role(upload_title), "title"},
                             {role(upload_thumbnail), "thumbnail"},
                             {role(upload_has_link), "has_link"},
                             {role(upload_has_thumbnail), "has_thumbnail"},
                             {role(upload_is_public), "is_public"}});
    for (int i = 0; i < rows; ++i) {
        auto* item = new QStandardItem;
        item->setData(QStringLiteral("0:3%1").arg(i), role(upload_duration));
        item->setData(QStringLiteral("cid-%1").arg(i), role(upload_content_id));
        item->setData(QStringLiteral("Unlisted"), role(upload_privacy));
        item->setData(QStringLiteral("Yesterday · %1 views").arg(i), role(upload_subtitle));
        item->setData(QStringLiteral("Upload %1").arg(i), role(upload_title));
        item->setData(QImage(), role(upload_thumbnail));
        // These flags are the same for every row; a test that needs a public upload or one without
        // a link changes it through set_field.
        item->setData(true, role(upload_has_link));
        item->setData(false, role(upload_has_thumbnail));
        item->setData(false, role(upload_is_public));
        model->appendRow(item);
    }
    return model;
}

// The row must already exist, since item() gives null for one that does not. Writing an equal
// value raises no dataChanged, so a test waiting for the signal must pass a different one.
inline void set_field(QStandardItemModel& model, int row, int field, const QVariant& value) {
    model.item(row)->setData(value, role(field));
}

// A null item or a missing property gives an invalid QColor, which equals no valid colour but does
// equal another invalid one.
inline QColor colour_of(QQuickItem* item, const char* property = "color") {
    return item ? item->property(property).value<QColor>() : QColor();
}

}  // namespace galvony::ui::testing
