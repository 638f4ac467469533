#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace galvony {

// A list model of plain row records for the QML pages: each field of the record is one role, named
// as the field, so a delegate reads `model.title` and the like. Rows are replaced whole, which is
// how the bridge writes them; views hear exactly which rows changed, came or went. A field given a
// writer can also be written from QML (`model.volume = v`).
template <class Row>
class RowModel final : public QAbstractListModel {
public:
    using Field = std::pair<QByteArray, QVariant (*)(const Row&)>;
    using Writer = bool (*)(Row&, const QVariant&);
    using Key = QString (*)(const Row&);

    explicit RowModel(std::vector<Field> fields, QObject* parent = nullptr)
        : QAbstractListModel(parent), fields_(std::move(fields)) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const int field = role - Qt::UserRole;
        if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size() || field < 0 ||
            static_cast<std::size_t>(field) >= fields_.size()) {
            return {};
        }
        return fields_[static_cast<std::size_t>(field)].second(rows_[static_cast<std::size_t>(index.row())]);
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        const int field = role - Qt::UserRole;
        if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size() || field < 0 ||
            static_cast<std::size_t>(field) >= fields_.size()) {
            return false;
        }
        const auto writer = writers_.find(fields_[static_cast<std::size_t>(field)].first);
        Row& row = rows_[static_cast<std::size_t>(index.row())];
        const std::optional<QString> old_key = key_ ? std::optional<QString>(key_(row)) : std::nullopt;
        if (writer == writers_.end() || !writer.value()(row, value)) {
            return false;
        }
        if (old_key && *old_key != key_(row)) rebuild_index();
        emit dataChanged(index, index, {role});
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        const Qt::ItemFlags base = QAbstractListModel::flags(index);
        return writers_.empty() ? base : base | Qt::ItemIsEditable;
    }

    // Lets QML write the field of this name.
    void set_writer(const QByteArray& name, Writer writer) { writers_.insert(name, writer); }

    // Keeps an index of the rows by a key of their own (an id), so that finding a row does not walk
    // a list that may hold thousands.
    void index_by(Key key) {
        key_ = key;
        rebuild_index();
    }

    // The first row with that key; none without an index.
    std::optional<std::size_t> find(const QString& key) const {
        const auto found = index_.constFind(key);
        if (found == index_.constEnd()) return std::nullopt;
        return found.value();
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        for (std::size_t i = 0; i < fields_.size(); ++i)
            names.insert(Qt::UserRole + static_cast<int>(i), fields_[i].first);
        return names;
    }

    std::size_t size() const { return rows_.size(); }
    const std::vector<Row>& rows() const { return rows_; }
    const Row& at(std::size_t index) const { return rows_.at(index); }

    void replace_all(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        rebuild_index();
        endResetModel();
    }

    void set_row(std::size_t index, Row row) {
        if (index >= rows_.size()) return;
        const bool rekeyed = key_ && key_(rows_[index]) != key_(row);
        rows_[index] = std::move(row);
        if (rekeyed) rebuild_index();
        const QModelIndex changed = this->index(static_cast<int>(index));
        emit dataChanged(changed, changed);
    }

    void insert_row(std::size_t index, Row row) {
        if (index > rows_.size()) index = rows_.size();
        const bool at_end = index == rows_.size();
        beginInsertRows(QModelIndex(), static_cast<int>(index), static_cast<int>(index));
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), std::move(row));
        // Appending, the way pages arrive, moves no other row; anywhere else every later row moves.
        if (key_ && at_end) {
            index_.insert(key_(rows_.back()), index_.value(key_(rows_.back()), index));
        } else {
            rebuild_index();
        }
        endInsertRows();
    }

    void append_row(Row row) { insert_row(rows_.size(), std::move(row)); }

    void remove_row(std::size_t index) {
        if (index >= rows_.size()) return;
        beginRemoveRows(QModelIndex(), static_cast<int>(index), static_cast<int>(index));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
        rebuild_index();
        endRemoveRows();
    }

private:
    void rebuild_index() {
        index_.clear();
        if (!key_) return;
        // From the end, so that of rows sharing a key the first one is kept.
        for (std::size_t i = rows_.size(); i-- > 0;) index_.insert(key_(rows_[i]), i);
    }

    std::vector<Field> fields_;
    QHash<QByteArray, Writer> writers_;
    std::vector<Row> rows_;
    Key key_ = nullptr;
    QHash<QString, std::size_t> index_;  // key -> first row with it; empty without a key
};

}  // namespace galvony
