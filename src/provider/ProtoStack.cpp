/*
 * Keeps an in-memory copy of the provider catalog and reorders it by writing the ids back. Refresh
 * fills the copy, lookups read only that copy, and Move works on a scratch list, writes its ids
 * and then reads the catalog again. Indexes are therefore valid only until the next Refresh or
 * successful Move.
 */
#include "provider/ProtoStack.h"

#include "platform/RegularFile.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace vq {

TProtoStack::TProtoStack(CatalogLocation where) : where_(std::move(where)) {
    Refresh();
}

void TProtoStack::Refresh() {
    // Reading into a local list keeps the old snapshot intact when the read fails and this raises.
    std::vector<TCatalogEntry> entries;
    if (const int rc = CatalogEnumProtocols(entries, where_); rc != 0)
        throw std::runtime_error("The provider catalog " + where_.Catalog +
                                 " can not be read: " + OpenErrorText(rc));
    entries_ = std::move(entries);
}

int TProtoStack::IndexOfGuid(const Guid& guid) const {
    for (int i = 0; i < Count(); ++i)
        if (entries_[i].ProviderId == guid)
            return i;
    return -1;
}

TCatalogEntry TProtoStack::Get(int index) const {
    if (index < 0 || index >= Count())
        throw std::out_of_range("catalog index " + std::to_string(index) + " out of range");
    return entries_[index];
}

bool TProtoStack::Move(int current, int newIndex) {
    if (current < 0 || current >= Count() || newIndex < 0 || newIndex >= Count())
        return false;
    std::vector<TCatalogEntry> order = entries_;
    const TCatalogEntry moved = order[current];
    order.erase(order.begin() + current);
    // newIndex is the entry's place in the finished order, because the entry is taken out first:
    // moving 0 to 2 in A B C D gives B C D, then B C A D. The last index inserts at the end of the
    // shortened list.
    order.insert(order.begin() + newIndex, moved);
    std::vector<uint32_t> ids;
    for (const TCatalogEntry& e : order)
        ids.push_back(e.dwCatalogEntryId);
    if (CatalogWriteProviderOrder(ids, where_) != 0)
        return false;
    Refresh();
    return true;
}

} // namespace vq
