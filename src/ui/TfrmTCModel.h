#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QIcon>
#include <QStringList>

namespace vq {

class TxoNetNode;

// One row of the traffic view: the node it shows (not owned) and its picture.
struct RowData {
    TxoNetNode* Node = nullptr;
    int32_t ImageIndex = -1; // index into the view's image list; -1 for none
    // Applications: the file-name part of the path, kept for when the node is being destroyed.
    std::string FileName;
    RowData* ParentRow = nullptr;
    uint64_t Arrival = 0; // order of addition, the order rows keep while nothing is sorted
    std::vector<std::unique_ptr<RowData>> Rows;
};

// The traffic view's rows as an item model. Rows are added, deleted and repainted one at a
// time as the model's events arrive; the cells hold nothing: texts and pictures are asked of
// the owner whenever the view paints.
class TfrmTCModel : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr int kColumnCount = 10;

    explicit TfrmTCModel(QObject* parent = nullptr);
    ~TfrmTCModel() override;

    // Appends a row for node as the last child of parent (nullptr: the top level) and keeps
    // it in the node's TreeNode.
    RowData* AddRow(RowData* parent, TxoNetNode* node);
    // Deletes the row and its sub-rows; the nodes still shown by sub-rows lose their TreeNode
    // (the caller clears the row's own node).
    void DeleteRow(RowData* row);
    // The row's cells need painting again.
    void RepaintRow(RowData* row);

    QModelIndex IndexOf(const RowData* row, int column = 0) const;
    static RowData* RowOf(const QModelIndex& index);
    static RowData* RowOf(const TxoNetNode* node);
    const std::vector<std::unique_ptr<RowData>>& TopRows() const { return top_; }

    QStringList Headers;
    // The owner's answers: a cell's text and its picture index (-1 none), and a picture.
    std::function<QString(RowData* row, int column)> OnGetText;
    std::function<int(RowData* row, int column)> OnGetImageIndex;
    // A cell's tool tip when it is more than its text (empty: the text, when cut).
    std::function<QString(RowData* row, int column)> OnGetHint;
    std::function<QIcon(int index)> OnGetImage;
    // The value a row sorts by in a column: a number, or a text compared the locale's way.
    std::function<QVariant(RowData* row, int column)> OnSortKey;

    // Orders the rows of every level by the column's sort key (stable; -1: the order in
    // which they arrived). Rows keep their identity, so selections and editors follow them.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    // Sorts again by the last column and order given (after rows came or values changed).
    void Resort();
    int SortColumn() const { return sortColumn_; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const std::vector<std::unique_ptr<RowData>>& SiblingsOf(const RowData* row) const;
    std::vector<std::unique_ptr<RowData>>& SiblingsOf(RowData* row);
    int PositionOf(const RowData* row) const;

    void SortLevel(std::vector<std::unique_ptr<RowData>>& rows);

    std::vector<std::unique_ptr<RowData>> top_;
    uint64_t arrivals_ = 0;
    int sortColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

} // namespace vq
