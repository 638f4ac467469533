#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QPointer>
#include <vector>

namespace galvony::ui {

// The rows of a list model that a scrolled grid needs: at most `capacity` rows from `first` on, so
// the delegates made for it stay as many as fit around the view however long the list grows. A
// source row keeps the same row of this model while it stays in the window, and a row that leaves
// hands its delegate to the row that comes in (row r lives at r modulo the window's size), so
// scrolling by one grid line rebinds one line of delegates and makes none. Each row carries the
// source's roles and `row`, its index in the source.
class RowWindow : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel* source READ source WRITE set_source NOTIFY source_changed)
    Q_PROPERTY(int first READ first WRITE set_first NOTIFY first_changed)
    Q_PROPERTY(int capacity READ capacity WRITE set_capacity NOTIFY capacity_changed)
    Q_PROPERTY(int source_count READ source_count NOTIFY source_count_changed)

public:
    explicit RowWindow(QObject* parent = nullptr);

    QAbstractItemModel* source() const { return source_; }
    void set_source(QAbstractItemModel* source);
    // The first source row wanted; near the end the window starts earlier so that it stays full.
    int first() const { return first_; }
    void set_first(int first);
    int capacity() const { return capacity_; }
    void set_capacity(int capacity);
    int source_count() const { return source_count_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The role of `row`, past every role of the source.
    int row_role() const { return row_role_; }
    // The source row shown by a row of this model; -1 past the end.
    int source_row(int row) const;

signals:
    void source_changed();
    void first_changed();
    void capacity_changed();
    void source_count_changed();

private:
    // Fits the window to the source's count and the wanted rows, telling views what moved.
    void refit(bool contents_changed);
    void source_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles);
    void source_reset();
    int count_of_source() const;

    QPointer<QAbstractItemModel> source_;
    std::vector<QMetaObject::Connection> connections_;
    int first_ = 0;
    int capacity_ = 0;
    int source_count_ = 0;
    // The window: `size` source rows from `start`.
    int start_ = 0;
    int size_ = 0;
    int row_role_ = Qt::UserRole + 1;
};

}  // namespace galvony::ui
