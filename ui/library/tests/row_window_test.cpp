// The window of rows behind the library's grids: which source rows it holds, where each lives, and
// what it tells views when the window moves or the source changes.
#include "row_window.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <memory>
#include <vector>

namespace galvony::ui {
namespace {

constexpr int k_title = Qt::UserRole + 4;

std::unique_ptr<QStandardItemModel> titles(int count) {
    auto model = std::make_unique<QStandardItemModel>();
    model->setItemRoleNames({{Qt::UserRole, "thumbnail"}, {k_title, "title"}});
    for (int i = 0; i < count; ++i) {
        auto* row = new QStandardItem;
        row->setData(QStringLiteral("Clip %1").arg(i), k_title);
        model->appendRow(row);
    }
    return model;
}

// The source row behind each row of the window, read through the `row` role as a view reads it.
std::vector<int> rows_of(const RowWindow& window) {
    std::vector<int> rows;
    for (int i = 0; i < window.rowCount(); ++i) rows.push_back(window.data(window.index(i), window.row_role()).toInt());
    return rows;
}

struct Fixture {
    explicit Fixture(int count, int first, int capacity) : source(titles(count)) {
        window.set_capacity(capacity);
        window.set_first(first);
        window.set_source(source.get());
    }
    std::unique_ptr<QStandardItemModel> source;
    RowWindow window;
    QAbstractItemModelTester tester{&window, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

struct PlaceCase {
    const char* what;
    int count, first, capacity;
    std::vector<int> rows;
};

TEST(RowWindow, HoldsTheWantedRowsEachAtItsPlace) {
    const PlaceCase cases[] = {
        {"from the top", 100, 0, 4, {0, 1, 2, 3}},
        {"a row r lives at r modulo the size", 100, 6, 4, {8, 9, 6, 7}},
        {"before the top", 100, -3, 4, {0, 1, 2, 3}},
        {"near the end it starts earlier and stays full", 100, 98, 4, {96, 97, 98, 99}},
        {"past the end", 100, 1000, 4, {96, 97, 98, 99}},
        {"fewer rows than room", 3, 0, 8, {0, 1, 2}},
        {"fewer rows than room, scrolled", 3, 2, 8, {0, 1, 2}},
        {"no room", 100, 0, 0, {}},
        {"no rows", 0, 0, 8, {}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.count, c.first, c.capacity);
        EXPECT_EQ(rows_of(f.window), c.rows);
        EXPECT_EQ(f.window.source_count(), c.count);
        for (int i = 0; i < f.window.rowCount(); ++i) {
            EXPECT_EQ(f.window.data(f.window.index(i), k_title).toString(), QStringLiteral("Clip %1").arg(c.rows[i]));
        }
    }
}

TEST(RowWindow, MovingByALineRebindsOnlyTheRowsThatLeft) {
    Fixture f(1000, 0, 12);
    QSignalSpy changed(&f.window, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&f.window, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&f.window, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&f.window, &QAbstractItemModel::modelReset);
    // Down one grid line of four: rows 0-3 hand their places to rows 12-15.
    f.window.set_first(4);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 0);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 3);
    EXPECT_EQ(rows_of(f.window), (std::vector<int>{12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11}));
    // And back up.
    changed.clear();
    f.window.set_first(0);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(rows_of(f.window), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // A jump far away rebinds every row, and still makes none.
    changed.clear();
    f.window.set_first(500);
    EXPECT_EQ(rows_of(f.window), (std::vector<int>{504, 505, 506, 507, 508, 509, 510, 511, 500, 501, 502, 503}));
    EXPECT_EQ(inserted.size() + removed.size() + reset.size(), 0);
    // The same first row again tells nothing.
    changed.clear();
    f.window.set_first(500);
    EXPECT_TRUE(changed.isEmpty());
}

TEST(RowWindow, FollowsTheSource) {
    Fixture f(10, 4, 4);
    QSignalSpy changed(&f.window, &QAbstractItemModel::dataChanged);
    QSignalSpy count(&f.window, &RowWindow::source_count_changed);

    // A change inside the window reaches the row that shows it, with its roles; one outside, nothing.
    f.source->item(5)->setData(QStringLiteral("Renamed"), k_title);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 5 % 4);
    EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{k_title});
    EXPECT_EQ(f.window.data(f.window.index(1), k_title).toString(), "Renamed");
    changed.clear();
    f.source->item(9)->setData(QStringLiteral("Far"), k_title);
    EXPECT_TRUE(changed.isEmpty());

    // A row inserted at the top moves every row down by one.
    f.source->insertRow(0, new QStandardItem(QStringLiteral("New")));
    EXPECT_EQ(f.window.source_count(), 11);
    EXPECT_EQ(count.size(), 1);
    EXPECT_EQ(f.window.data(f.window.index(0), k_title).toString(), "Clip 3") << "row 4 is the old row 3";

    // Removing rows until the window no longer fills.
    f.source->removeRows(0, 9);
    EXPECT_EQ(rows_of(f.window), (std::vector<int>{0, 1}));
    EXPECT_EQ(f.window.data(f.window.index(1), k_title).toString(), "Far");
    f.source->clear();
    EXPECT_EQ(f.window.rowCount(), 0);
    EXPECT_EQ(f.window.source_count(), 0);

    // Growing again fills it.
    for (int i = 0; i < 6; ++i) f.source->appendRow(new QStandardItem);
    EXPECT_EQ(rows_of(f.window), (std::vector<int>{4, 5, 2, 3}));
}

TEST(RowWindow, ASourceGoneOrReplacedLeavesNoRowsBehind) {
    Fixture f(10, 0, 4);
    auto other = titles(2);
    f.window.set_source(other.get());
    EXPECT_EQ(rows_of(f.window), (std::vector<int>{0, 1}));
    EXPECT_EQ(f.window.roleNames().value(f.window.row_role()), "row");
    EXPECT_GT(f.window.row_role(), k_title) << "past the source's roles";
    other.reset();
    EXPECT_EQ(f.window.rowCount(), 0);
    EXPECT_EQ(f.window.source(), nullptr);
    EXPECT_EQ(f.window.source_count(), 0);
    f.window.set_source(nullptr);
    EXPECT_EQ(f.window.rowCount(), 0);
}

}  // namespace
}  // namespace galvony::ui
