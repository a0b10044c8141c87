// Text grid with one fixed header row (row 0) that stays even without data rows,
// whole-row selection and a row-click event. Data rows are numbered from 1 and are
// appended by raising the row count.
#pragma once

#include <QTableWidget>
#include <functional>
#include <string>
#include <vector>

class TAdvStringGrid : public QTableWidget {
  public:
    // Sender, row (0 is the header) and column of a click.
    using TClickCellEvent = std::function<void(TAdvStringGrid* sender, int ARow, int ACol)>;

    TAdvStringGrid(int colCount, QWidget* parent = nullptr);

    // Header row included, so never below 1.
    int RowCount() const;
    void SetRowCount(int count);
    int ColCount() const { return columnCount(); }

    // Row 0 reads and writes the header.
    std::string Cells(int ACol, int ARow) const;
    void SetCells(int ACol, int ARow, const std::string& text);

    // Removes data rows; the header row cannot be removed.
    void RemoveRows(int ARow, int count);

    // Selected data rows, top to bottom.
    std::vector<int> SelectedRows() const;
    int SelectedRowCount() const { return static_cast<int>(SelectedRows().size()); }
    int SelectedRow(int index) const { return SelectedRows().at(index); }
    // Highlights a data row (0 clears the selection).
    void SelectRow(int ARow);

    void SetColWidth(int ACol, int width) { setColumnWidth(ACol, width); }
    int ColWidth(int ACol) const { return columnWidth(ACol); }
    void AutoSizeColumn(int ACol);

    // A masked column shows a fixed mask in place of its text; Cells() still
    // gives the text.
    void SetColumnMasked(int ACol, bool masked);

    TClickCellEvent OnClickCell;

  private:
    static constexpr int kTextRole = Qt::UserRole;
    void ShowCell(int ACol, int ARow);
    std::vector<bool> masked_;
};
