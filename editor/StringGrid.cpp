/*
 * Builds a row-numbered text grid over QTableWidget: row 0 maps to the horizontal header items,
 * and data row r maps to table row r-1. Each cell's real text lives under kTextRole. ShowCell
 * derives the displayed text from it, putting the mask in place of non-empty text in masked
 * columns. Clicks on cells and on header sections both go to OnClickCell, with the rows already
 * shifted into this numbering.
 */
#include "StringGrid.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>
#include <set>

namespace {

const QString kMask = QStringLiteral("********");

}  // namespace

TAdvStringGrid::TAdvStringGrid(int colCount, QWidget* parent)
    : QTableWidget(0, colCount, parent), masked_(static_cast<size_t>(colCount), false) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    // Rows are sized from the font, with 6 pixels of room above the text height.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setStretchLastSection(false);
    for (int c = 0; c < colCount; ++c) {
        // One header item per column is made up front so that row 0 can be read and written
        // through Cells/SetCells.
        setHorizontalHeaderItem(c, new QTableWidgetItem());
    }
    // The table's row is shifted by one, so the first data row reaches the handler as row 1.
    connect(this, &QTableWidget::cellClicked, this, [this](int row, int column) {
        if (OnClickCell) {
            OnClickCell(this, row + 1, column);
        }
    });
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (OnClickCell) {
            OnClickCell(this, 0, column);
        }
    });
}

int TAdvStringGrid::RowCount() const {
    return rowCount() + 1;
}

void TAdvStringGrid::SetRowCount(int count) {
    // E.g. counts 0 and 1 both leave no data rows, and 5 leaves 4.
    setRowCount(std::max(count, 1) - 1);
}

std::string TAdvStringGrid::Cells(int ACol, int ARow) const {
    if (ACol < 0 || ACol >= columnCount() || ARow < 0 || ARow >= RowCount()) {
        return std::string();
    }
    const QTableWidgetItem* cell = ARow == 0 ? horizontalHeaderItem(ACol) : item(ARow - 1, ACol);
    if (cell == nullptr) {
        return std::string();
    }
    return cell->data(kTextRole).toString().toStdString();
}

void TAdvStringGrid::SetCells(int ACol, int ARow, const std::string& text) {
    if (ACol < 0 || ACol >= columnCount() || ARow < 0 || ARow >= RowCount()) {
        return;
    }
    QTableWidgetItem* cell = ARow == 0 ? horizontalHeaderItem(ACol) : item(ARow - 1, ACol);
    if (cell == nullptr) {
        // A data cell that was never written has no item yet; one is made here.
        setItem(ARow - 1, ACol, new QTableWidgetItem());
        cell = item(ARow - 1, ACol);
    }
    cell->setData(kTextRole, QString::fromStdString(text));
    ShowCell(ACol, ARow);
}

void TAdvStringGrid::ShowCell(int ACol, int ARow) {
    QTableWidgetItem* cell = ARow == 0 ? horizontalHeaderItem(ACol) : item(ARow - 1, ACol);
    if (cell == nullptr) {
        return;
    }
    const QString text = cell->data(kTextRole).toString();
    // Header cells and empty texts are never masked, so a blank stays visibly blank.
    const bool masked = ARow > 0 && masked_[static_cast<size_t>(ACol)] && !text.isEmpty();
    cell->setData(Qt::DisplayRole, masked ? kMask : text);
}

void TAdvStringGrid::RemoveRows(int ARow, int count) {
    const int first = std::max(ARow, 1);
    const int last = std::min(ARow + count, RowCount());  // one past the last
    // Rows are removed bottom-up so that removals do not shift rows still to go; e.g. ARow 0,
    // count 3 with RowCount 5 removes data rows 2 and 1.
    for (int r = last - 1; r >= first; --r) {
        removeRow(r - 1);
    }
}

std::vector<int> TAdvStringGrid::SelectedRows() const {
    std::set<int> rows;
    if (selectionModel() != nullptr) {
        // selectedIndexes holds one index per cell; the set removes the duplicates and sorts the
        // rows.
        for (const QModelIndex& index : selectionModel()->selectedIndexes()) {
            rows.insert(index.row() + 1);
        }
    }
    return std::vector<int>(rows.begin(), rows.end());
}

void TAdvStringGrid::SelectRow(int ARow) {
    if (ARow >= 1 && ARow < RowCount()) {
        selectRow(ARow - 1);
    } else {
        clearSelection();
    }
}

void TAdvStringGrid::AutoSizeColumn(int ACol) {
    resizeColumnToContents(ACol);
}

void TAdvStringGrid::SetColumnMasked(int ACol, bool masked) {
    if (ACol < 0 || ACol >= columnCount()) {
        return;
    }
    masked_[static_cast<size_t>(ACol)] = masked;
    // Re-renders the rows already present; rows added later pick up the mask when their cells are
    // set.
    for (int r = 1; r < RowCount(); ++r) {
        ShowCell(ACol, r);
    }
}
