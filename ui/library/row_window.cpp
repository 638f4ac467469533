/*
 * Presents a sliding slice of a source list model as a list model of its own, each source row
 * pinned to a slot by its index modulo the slice's size. Changes to the wanted position, the
 * capacity or the source's rows end in refit, which works out the slice afresh and tells views
 * which slots to read again. Edits to the data of a source row bypass refit and are forwarded to
 * the slot that shows the row. Swapping or losing the source resets the model instead.
 */
#include "row_window.h"

#include <algorithm>

namespace galvony::ui {

RowWindow::RowWindow(QObject* parent) : QAbstractListModel(parent) {}

int RowWindow::count_of_source() const { return source_ ? source_->rowCount() : 0; }

void RowWindow::set_source(QAbstractItemModel* source) {
    if (source == source_) return;
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    // Views read the role names again only on a reset.
    beginResetModel();
    source_ = source;
    // Ends one past the highest role the source names, so `row` cannot collide with it: with roles
    // up to 260 it becomes 261.
    row_role_ = Qt::UserRole + 1;
    if (source_) {
        const auto roles = source_->roleNames();
        for (auto it = roles.begin(); it != roles.end(); ++it) row_role_ = std::max(row_role_, it.key() + 1);
        connections_ = {
            connect(source_, &QAbstractItemModel::dataChanged, this, &RowWindow::source_data_changed),
            connect(source_, &QAbstractItemModel::rowsInserted, this, [this] { refit(true); }),
            connect(source_, &QAbstractItemModel::rowsRemoved, this, [this] { refit(true); }),
            connect(source_, &QAbstractItemModel::rowsMoved, this, [this] { refit(true); }),
            connect(source_, &QAbstractItemModel::layoutChanged, this, [this] { refit(true); }),
            connect(source_, &QAbstractItemModel::modelReset, this, [this] { refit(true); }),
            connect(source_, &QObject::destroyed, this, &RowWindow::source_reset),
        };
    }
    source_count_ = count_of_source();
    size_ = std::min(capacity_, source_count_);
    start_ = std::clamp(first_, 0, source_count_ - size_);
    endResetModel();
    emit source_changed();
    emit source_count_changed();
}

void RowWindow::source_reset() {
    beginResetModel();
    // The source is being destroyed and takes its connections with it, so the handles are only
    // dropped.
    connections_.clear();
    source_ = nullptr;
    source_count_ = 0;
    size_ = 0;
    start_ = 0;
    endResetModel();
    emit source_changed();
    emit source_count_changed();
}

void RowWindow::set_first(int first) {
    if (first == first_) return;
    // Kept as asked for, unclamped, so a window held back by a short list can move on once rows
    // are added.
    first_ = first;
    emit first_changed();
    refit(false);
}

void RowWindow::set_capacity(int capacity) {
    capacity = std::max(capacity, 0);
    if (capacity == capacity_) return;
    capacity_ = capacity;
    emit capacity_changed();
    refit(false);
}

// With start 6 and size 4, rows 0 to 3 show source rows 8, 9, 6 and 7. The remainder is negative
// when row is below start, hence the second modulo.
int RowWindow::source_row(int row) const {
    if (row < 0 || row >= size_) return -1;
    // Row r of the source lives at r modulo the window's size.
    return start_ + ((row - start_) % size_ + size_) % size_;
}

void RowWindow::refit(bool contents_changed) {
    const int count = count_of_source();
    const int size = std::min(capacity_, count);
    // size is at most count, so the upper bound cannot be negative: 10 rows, capacity 4 and first
    // 9 give start 6.
    const int start = std::clamp(first_, 0, count - size);
    // Taken before size_ and start_ change, as source_row reads both.
    std::vector<int> before(static_cast<std::size_t>(size_));
    for (int row = 0; row < size_; ++row) before[static_cast<std::size_t>(row)] = source_row(row);

    if (size < size_) {
        beginRemoveRows(QModelIndex(), size, size_ - 1);
        size_ = size;
        start_ = start;
        endRemoveRows();
    } else if (size > size_) {
        beginInsertRows(QModelIndex(), size_, size - 1);
        size_ = size;
        start_ = start;
        endInsertRows();
    }
    size_ = size;
    start_ = start;
    const bool count_changed = count != source_count_;
    source_count_ = count;

    // Rows that now show another source row, or whose source row changed, are read again.
    int run_from = -1;
    // Goes one step past the last row to close a run that reaches the end. Moving a window of 4
    // from start 6 to 7 changes row 2 alone, from source row 6 to 10.
    for (int row = 0; row <= size_; ++row) {
        const bool changed = row < size_ && (contents_changed || row >= static_cast<int>(before.size()) ||
                                             before[static_cast<std::size_t>(row)] != source_row(row));
        if (changed && run_from < 0) run_from = row;
        if (!changed && run_from >= 0) {
            emit dataChanged(index(run_from), index(row - 1));
            run_from = -1;
        }
    }
    if (count_changed) emit source_count_changed();
}

void RowWindow::source_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right,
                                    const QList<int>& roles) {
    // Also keeps the modulo below from dividing by 0.
    if (size_ == 0) return;
    const int from = std::max(top_left.row(), start_);
    const int to = std::min(bottom_right.row(), start_ + size_ - 1);
    for (int source = from; source <= to; ++source) {
        const QModelIndex row = index(source % size_);
        emit dataChanged(row, row, roles);
    }
}

int RowWindow::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size_; }

QVariant RowWindow::data(const QModelIndex& index, int role) const {
    const int row = index.isValid() ? source_row(index.row()) : -1;
    // The source can already be shorter than the window while refit has yet to run.
    if (row < 0 || !source_ || row >= source_->rowCount()) return {};
    if (role == row_role_) return row;
    return source_->data(source_->index(row, 0), role);
}

QHash<int, QByteArray> RowWindow::roleNames() const {
    QHash<int, QByteArray> names = source_ ? source_->roleNames() : QHash<int, QByteArray>();
    names.insert(row_role_, QByteArrayLiteral("row"));
    return names;
}

}  // namespace galvony::ui
