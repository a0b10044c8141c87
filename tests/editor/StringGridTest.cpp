/*
 * Tests TAdvStringGrid, a grid read and written as Cells(col, row). Row 0 is a header row that
 * always remains, and data rows are numbered from 1. The underlying Qt table holds only the data
 * rows, so data row r is model row r-1, as ClickRow and item() use it. SetUp builds a three-column
 * grid with a header and shows it, so mouse clicks hit real cell geometry.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTest>

#include "EditorTestSupport.h"
#include "StringGrid.h"

namespace {

class StringGridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EnsureApplication();
        grid_ = std::make_unique<TAdvStringGrid>(3);
        grid_->resize(400, 200);
        grid_->SetCells(0, 0, "Name");
        grid_->SetCells(1, 0, "Password");
        grid_->SetCells(2, 0, "RootPath");
        grid_->show();
    }

    // Grows the row count by one, fills the new last row and returns its number: the first call
    // returns 1.
    int Append(const std::string& a, const std::string& b, const std::string& c) {
        grid_->SetRowCount(grid_->RowCount() + 1);
        const int row = grid_->RowCount() - 1;
        grid_->SetCells(0, row, a);
        grid_->SetCells(1, row, b);
        grid_->SetCells(2, row, c);
        return row;
    }

    void ClickRow(int dataRow) {
        // Column 1 of model row dataRow-1; the click lands in the middle of that cell.
        const QRect cell = grid_->visualRect(grid_->model()->index(dataRow - 1, 1));
        QTest::mouseClick(grid_->viewport(), Qt::LeftButton, {}, cell.center());
    }

    std::unique_ptr<TAdvStringGrid> grid_;
};

TEST_F(StringGridTest, HeaderRowStaysWithoutDataRows) {
    EXPECT_EQ(grid_->RowCount(), 1);
    EXPECT_EQ(grid_->Cells(0, 0), "Name");
    Append("a", "b", "c");
    // Starting at row 0 and asking for five rows touches the header and more rows than exist; only
    // the single data row is removed.
    grid_->RemoveRows(0, 5);  // asks for the header too: only data rows go
    EXPECT_EQ(grid_->RowCount(), 1);
    EXPECT_EQ(grid_->Cells(2, 0), "RootPath");
    grid_->SetRowCount(0);
    EXPECT_EQ(grid_->RowCount(), 1);
}

TEST_F(StringGridTest, RowsAppendedByRaisingTheCountAreNumberedFromOne) {
    EXPECT_EQ(Append("alice", "pw1", "/a/"), 1);
    EXPECT_EQ(Append("bob", "pw2", "/b/"), 2);
    EXPECT_EQ(grid_->RowCount(), 3);
    EXPECT_EQ(grid_->Cells(0, 1), "alice");
    EXPECT_EQ(grid_->Cells(2, 2), "/b/");
    grid_->RemoveRows(1, 1);
    EXPECT_EQ(grid_->RowCount(), 2);
    EXPECT_EQ(grid_->Cells(0, 1), "bob");
    // Reading a row beyond the grid returns an empty string rather than failing.
    EXPECT_EQ(grid_->Cells(0, 7), "");  // outside the grid
}

TEST_F(StringGridTest, ClickReportsTheRowAndSelectsIt) {
    Append("alice", "pw1", "/a/");
    Append("bob", "pw2", "/b/");
    std::vector<std::pair<int, int>> clicks;
    grid_->OnClickCell = [&](TAdvStringGrid* sender, int row, int col) {
        EXPECT_EQ(sender, grid_.get());
        clicks.emplace_back(row, col);
    };
    EXPECT_EQ(grid_->SelectedRowCount(), 0);
    ClickRow(2);
    ASSERT_EQ(clicks.size(), 1u);
    // The click on model row 1 is reported as row 2 in the grid's own numbering, column 1.
    EXPECT_EQ(clicks[0], std::make_pair(2, 1));
    // A click selects the whole row, and SelectedRowCount counts that row once, not once per cell.
    ASSERT_EQ(grid_->SelectedRowCount(), 1);  // the whole row, counted once
    EXPECT_EQ(grid_->SelectedRow(0), 2);

    // Five pixels into the first header section, near its top; a header click is reported as row
    // 0, column 0.
    const int headerX = grid_->horizontalHeader()->sectionViewportPosition(0) + 5;
    QTest::mouseClick(grid_->horizontalHeader()->viewport(), Qt::LeftButton, {},
                      QPoint(headerX, 5));
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[1], std::make_pair(0, 0));
}

TEST_F(StringGridTest, MaskedColumnHidesTextButKeepsIt) {
    grid_->SetColumnMasked(1, true);
    const int row = Append("alice", "s3cret", "/a/");
    EXPECT_EQ(grid_->Cells(1, row), "s3cret");
    // The text the Qt item displays is checked separately from Cells, which still returns the real
    // value.
    const QString shown = grid_->item(row - 1, 1)->text();
    EXPECT_FALSE(shown.contains("s3cret"));
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_EQ(grid_->item(row - 1, 0)->text(), "alice");
    EXPECT_EQ(grid_->horizontalHeaderItem(1)->text(), "Password");
}

TEST_F(StringGridTest, AutoSizeFitsTheLongestCell) {
    grid_->SetColWidth(2, 30);
    const int row = Append("a", "b", "/a/very/long/root/folder/for/one/user/");
    grid_->AutoSizeColumn(2);
    const int needed =
        grid_->fontMetrics().horizontalAdvance(QString::fromStdString(grid_->Cells(2, row)));
    EXPECT_GE(grid_->ColWidth(2), needed);
}

}  // namespace
