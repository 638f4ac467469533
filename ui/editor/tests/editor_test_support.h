#pragma once

#include <QImage>
#include <QStandardItemModel>
#include <QString>
#include <memory>
#include <vector>

// The editor's sound tracks as the bridge fills their model: one role per field, named as the field.
namespace galvony::ui::testing::tracks {

enum TrackField { track_kind, track_label, track_muted, track_volume, track_waveform, track_waveform_ready };

inline int role(int field) { return static_cast<int>(Qt::UserRole) + field; }

// One row per kind ("game", "mic", "call"), labelled "<kind> sound", at full volume, its waveform
// not yet made.
inline std::unique_ptr<QStandardItemModel> track_model(const std::vector<QString>& kinds) {
    auto model = std::make_unique<QStandardItemModel>();
    model->setItemRoleNames({{role(track_kind), "kind"},
                             {role(track_label), "label"},
                             {role(track_muted), "muted"},
                             {role(track_volume), "volume"},
                             {role(track_waveform), "waveform"},
                             {role(track_waveform_ready), "waveform_ready"}});
    for (const QString& kind : kinds) {
        auto* item = new QStandardItem;
        item->setData(kind, role(track_kind));
        item->setData(kind + QStringLiteral(" sound"), role(track_label));
        item->setData(false, role(track_muted));
        item->setData(1.0f, role(track_volume));
        item->setData(QImage(), role(track_waveform));
        item->setData(false, role(track_waveform_ready));
        model->appendRow(item);
    }
    return model;
}

}  // namespace galvony::ui::testing::tracks
