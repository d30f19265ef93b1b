#include "ui/TfrmTCModel.h"

#include <algorithm>

#include "model/NetNode.h"

namespace vq {
namespace {

// Clears the back pointers of everything below the row, deepest first, but not that of the row
// itself. A node whose TreeNode already names another row keeps it.
void ForgetRows(RowData* row) {
    for (auto& sub : row->Rows) {
        ForgetRows(sub.get());
        if (sub->Node && sub->Node->TreeNode == sub.get())
            sub->Node->TreeNode = nullptr;
    }
}

} // namespace

TfrmTCModel::TfrmTCModel(QObject* parent) : QAbstractItemModel(parent) {}

TfrmTCModel::~TfrmTCModel() {
    for (auto& row : top_) {
        // ForgetRows skips the row it is given, so the top rows' own nodes are cleared separately.
        ForgetRows(row.get());
        if (row->Node && row->Node->TreeNode == row.get())
            row->Node->TreeNode = nullptr;
    }
}

const std::vector<std::unique_ptr<RowData>>& TfrmTCModel::SiblingsOf(const RowData* row) const {
    return row->ParentRow ? row->ParentRow->Rows : top_;
}

std::vector<std::unique_ptr<RowData>>& TfrmTCModel::SiblingsOf(RowData* row) {
    return row->ParentRow ? row->ParentRow->Rows : top_;
}

// A linear search that returns -1 when the row is not among its siblings. The row must still be
// alive, since its ParentRow is read. The loop tests before it decrements: three siblings are
// visited as 2, 1, 0, and an empty list not at all.
int TfrmTCModel::PositionOf(const RowData* row) const {
    const auto& siblings = SiblingsOf(row);
    // Rows are mostly asked for near the end (new rows) or in sweep order; search from the
    // end, where new rows are appended.
    for (size_t i = siblings.size(); i-- > 0;)
        if (siblings[i].get() == row)
            return static_cast<int>(i);
    return -1;
}

RowData* TfrmTCModel::AddRow(RowData* parent, TxoNetNode* node) {
    auto& siblings = parent ? parent->Rows : top_;
    const int position = static_cast<int>(siblings.size());
    // Qt has to be told the position before the list changes; first and last are equal because one
    // row is added.
    beginInsertRows(parent ? IndexOf(parent) : QModelIndex(), position, position);
    auto row = std::make_unique<RowData>();
    row->Node = node;
    row->ParentRow = parent;
    row->Arrival = ++arrivals_;
    // Taken before the move below, which leaves the unique_ptr empty.
    RowData* added = row.get();
    siblings.push_back(std::move(row));
    if (node)
        node->TreeNode = added;
    // Emits rowsInserted, so the row and the node's TreeNode are both in place by now for handlers
    // that look the row up.
    endInsertRows();
    return added;
}

void TfrmTCModel::DeleteRow(RowData* row) {
    const int position = PositionOf(row);
    if (position < 0)
        return;
    beginRemoveRows(row->ParentRow ? IndexOf(row->ParentRow) : QModelIndex(), position, position);
    // Must come before the erase, which destroys the row and all its sub-rows.
    ForgetRows(row);
    auto& siblings = SiblingsOf(row);
    siblings.erase(siblings.begin() + position);
    endRemoveRows();
}

void TfrmTCModel::RepaintRow(RowData* row) {
    const int position = PositionOf(row);
    if (position < 0)
        return;
    Q_EMIT dataChanged(createIndex(position, 0, row), createIndex(position, kColumnCount - 1, row));
}

void TfrmTCModel::sort(int column, Qt::SortOrder order) {
    // A column out of range, such as the -1 a view passes for no sorting, is stored as -1 and
    // means arrival order.
    sortColumn_ = column >= 0 && column < kColumnCount ? column : -1;
    sortOrder_ = order;
    Resort();
}

void TfrmTCModel::Resort() {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Persistent indexes, which selections and the current row rely on, store positions. They are
    // noted before the sort and mapped to the new positions after it.
    const QModelIndexList before = persistentIndexList();
    SortLevel(top_);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before) {
        // The pointer in the old index is still good, because sorting moves the owning pointers
        // and not the rows themselves.
        RowData* row = RowOf(index);
        const int position = row ? PositionOf(row) : -1;
        // A row that went from position 4 to 1 gets an index with row 1, the same column and the
        // same pointer.
        after.append(position < 0 ? QModelIndex() : createIndex(position, index.column(), row));
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Sorts one level, then each row's children in turn, so a row never leaves its parent.
void TfrmTCModel::SortLevel(std::vector<std::unique_ptr<RowData>>& rows) {
    const auto byArrival = [](const std::unique_ptr<RowData>& a,
                              const std::unique_ptr<RowData>& b) {
        return a->Arrival < b->Arrival;
    };
    if (sortColumn_ < 0 || !OnSortKey) {
        std::stable_sort(rows.begin(), rows.end(), byArrival);
    } else {
        // Keys once per row, not once per comparison.
        std::vector<std::pair<QVariant, RowData*>> keyed;
        keyed.reserve(rows.size());
        for (auto& row : rows)
            keyed.emplace_back(OnSortKey(row.get(), sortColumn_), row.get());
        const auto less = [](const QVariant& a, const QVariant& b) {
            // One text key is enough to have both compared as texts; otherwise both are read as
            // numbers.
            if (a.typeId() == QMetaType::QString || b.typeId() == QMetaType::QString)
                return QString::localeAwareCompare(a.toString(), b.toString()) < 0;
            return a.toDouble() < b.toDouble();
        };
        // Positions are sorted in place of rows, so keys and rows stay matched: keys 5, 9, 7 in
        // descending order give 1, 2, 0.
        std::vector<size_t> order(rows.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        const bool descending = sortOrder_ == Qt::DescendingOrder;
        // Descending swaps the operands; negating the result would make equal keys count as less
        // than each other, which a sort does not allow. Equal keys keep the order they had before
        // this sort.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return descending ? less(keyed[b].first, keyed[a].first)
                              : less(keyed[a].first, keyed[b].first);
        });
        std::vector<std::unique_ptr<RowData>> sorted;
        sorted.reserve(rows.size());
        // Each position occurs once, so each row is moved out exactly once before the old list is
        // replaced.
        for (size_t i : order)
            sorted.push_back(std::move(rows[i]));
        rows = std::move(sorted);
    }
    for (auto& row : rows)
        SortLevel(row->Rows);
}

QModelIndex TfrmTCModel::IndexOf(const RowData* row, int column) const {
    if (!row)
        return {};
    const int position = PositionOf(row);
    if (position < 0)
        return {};
    return createIndex(position, column, const_cast<RowData*>(row));
}

RowData* TfrmTCModel::RowOf(const QModelIndex& index) {
    return index.isValid() ? static_cast<RowData*>(index.internalPointer()) : nullptr;
}

// Gives nullptr for a null node and for one that has no row.
RowData* TfrmTCModel::RowOf(const TxoNetNode* node) {
    return node ? static_cast<RowData*>(node->TreeNode) : nullptr;
}

QModelIndex TfrmTCModel::index(int row, int column, const QModelIndex& parent) const {
    if (column < 0 || column >= kColumnCount || row < 0)
        return {};
    const RowData* parentRow = RowOf(parent);
    const auto& rows = parentRow ? parentRow->Rows : top_;
    if (static_cast<size_t>(row) >= rows.size())
        return {};
    return createIndex(row, column, rows[static_cast<size_t>(row)].get());
}

QModelIndex TfrmTCModel::parent(const QModelIndex& child) const {
    const RowData* row = RowOf(child);
    if (!row || !row->ParentRow)
        return {};
    // Parents are reported in column 0, the one column for which rowCount admits children.
    return IndexOf(row->ParentRow);
}

int TfrmTCModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const RowData* row = RowOf(parent);
    return static_cast<int>(row ? row->Rows.size() : top_.size());
}

int TfrmTCModel::columnCount(const QModelIndex&) const {
    return kColumnCount;
}

QVariant TfrmTCModel::data(const QModelIndex& index, int role) const {
    RowData* row = RowOf(index);
    if (!row)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: {
        if (role == Qt::ToolTipRole && OnGetHint) {
            const QString hint = OnGetHint(row, index.column());
            if (!hint.isEmpty())
                return hint;
        }
        QString text = OnGetText ? OnGetText(row, index.column()) : QString();
        if (role == Qt::ToolTipRole && text.isEmpty())
            return {};
        return text;
    }
    case Qt::DecorationRole: {
        const int image = OnGetImageIndex ? OnGetImageIndex(row, index.column()) : -1;
        if (image < 0 || !OnGetImage)
            return {};
        return OnGetImage(image);
    }
    default:
        return {};
    }
}

QVariant TfrmTCModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Checked against Headers, not kColumnCount, because the owner may not have filled the list
    // yet.
    if (orientation != Qt::Horizontal || section < 0 || section >= Headers.size())
        return {};
    // A header cut to its column's width shows its whole text as a tool tip.
    if (role == Qt::DisplayRole || (role == Qt::ToolTipRole && !Headers[section].isEmpty()))
        return Headers[section];
    return {};
}

Qt::ItemFlags TfrmTCModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace vq
