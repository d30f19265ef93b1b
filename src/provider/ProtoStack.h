#pragma once

// A snapshot of the provider catalog, in catalog order.

#include "platform/Catalog.h"

#include <vector>

namespace vq {

class TProtoStack {
public:
    // Takes the snapshot at once.
    explicit TProtoStack(CatalogLocation where = CatalogLocation::Default());

    // Reads the catalog again; raises std::runtime_error when it cannot be read.
    void Refresh();
    int Count() const { return static_cast<int>(entries_.size()); }
    // The first entry whose provider id is `guid`, or -1.
    int IndexOfGuid(const Guid& guid) const;
    // A copy of the entry at `index`; raises std::out_of_range for a bad index.
    TCatalogEntry Get(int index) const;
    // Moves the entry at `current` to `newIndex`, shifting the others, and writes that
    // order. On success the snapshot is taken again; on failure it stays as it was and
    // the result is false.
    bool Move(int current, int newIndex);

    const CatalogLocation& Where() const { return where_; }

private:
    CatalogLocation where_;
    std::vector<TCatalogEntry> entries_;
};

} // namespace vq
