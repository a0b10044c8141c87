// The listing collection's entries: compact records, and full items for
// the entries that the host fills or reaches as items.
#include "FTPListOutput.h"

#include "FTPListFields.h"

namespace {

// What the writers ask of every compact entry's name, noted once.
uint8_t NameFlags(std::string_view name) {
    uint8_t flags = 0;
    if (HasLineBreak(name))
        flags |= TFTPListRecord::kLineBreak;
    if (name == "." || name == "..")
        flags |= TFTPListRecord::kDotName;
    return flags;
}

}  // namespace

void TFTPListOutput::AddEntry(const TFTPListEntry& entry) {
    TFTPListRecord& record = records_.Add(entry.Name);
    record.Flags = NameFlags(entry.Name);
    prefixes_.Note(record.AddedName());
    record.Kind = entry.Kind;
    if (entry.Mode >= 0) {
        record.Mode = static_cast<uint16_t>(entry.Mode & 07777);
        record.Flags |= TFTPListRecord::kModeKnown;
    }
    // A fresh record's values are 0 already.
    if (entry.Size != 0 || entry.ModifiedLocal != 0 || entry.ModifiedUtc != 0)
        records_.SetValues(records_.Count() - 1,
                           {entry.Size, entry.ModifiedLocal, entry.ModifiedUtc});
}

TFTPListOutputItem& TFTPListOutput::AddListItem() {
    const size_t index = records_.Count();
    records_.Add({}).Flags = TFTPListRecord::kHasItem;
    return NewItem(index);
}

TFTPListOutputItem& TFTPListOutput::ItemAt(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    // Items are the caller's to fill even through a const collection.
    return Item(static_cast<size_t>(index));
}

void TFTPListOutput::SetEntryName(int index, std::string_view name) {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    TFTPListRecord& record = records_[static_cast<size_t>(index)];
    if (record.HasItem()) {
        items_[static_cast<size_t>(index)]->SetEntryName(name);
        return;
    }
    const std::string_view kept = records_.Keep(name);
    record.Name = kept.data();
    record.NameLength = static_cast<uint32_t>(kept.size());
    prefixes_.Note(kept);
    record.Flags = static_cast<uint8_t>(
        (record.Flags & ~(TFTPListRecord::kLineBreak | TFTPListRecord::kDotName)) |
        NameFlags(kept));
}

std::string_view TFTPListOutput::NameAt(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    const TFTPListRecord& record = records_[static_cast<size_t>(index)];
    return record.HasItem() ? std::string_view(items_[static_cast<size_t>(index)]->EntryName)
                            : record.AddedName();
}

void TFTPListOutput::SetEntryValues(int index, const TFTPListEntry& values) {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    const size_t place = static_cast<size_t>(index);
    TFTPListRecord& record = records_[place];
    if (record.HasItem()) {
        TFTPListOutputItem& item = *items_[place];
        item.EntryKind = values.Kind;
        item.EntrySize = values.Size;
        item.ModifiedLocal = values.ModifiedLocal;
        item.ModifiedUtc = values.ModifiedUtc;
        const bool known = values.Mode >= 0;
        const uint16_t mode = static_cast<uint16_t>(values.Mode & 07777);
        item.OwnerTriple = known ? PermissionTriple(mode, pcOwner) : std::string_view();
        item.GroupTriple = known ? PermissionTriple(mode, pcGroup) : std::string_view();
        item.OtherTriple = known ? PermissionTriple(mode, pcOther) : std::string_view();
        return;
    }
    record.Kind = values.Kind;
    record.Mode = values.Mode >= 0 ? static_cast<uint16_t>(values.Mode & 07777) : 0;
    record.Flags =
        static_cast<uint8_t>(values.Mode >= 0 ? record.Flags | TFTPListRecord::kModeKnown
                                              : record.Flags & ~TFTPListRecord::kModeKnown);
    records_.SetValues(place, {values.Size, values.ModifiedLocal, values.ModifiedUtc});
}

void TFTPListOutput::DropEntries(const std::vector<uint32_t>& places) {
    records_.Remove(places);
    if (items_.empty())
        return;
    size_t to = places.empty() ? items_.size() : places.front();
    size_t next = 0;
    for (size_t from = to; from < items_.size(); ++from) {
        if (next < places.size() && places[next] == from) {
            ++next;
            continue;
        }
        items_[to] = std::move(items_[from]);
        if (items_[to])
            items_[to]->id_ = static_cast<int>(to);
        ++to;
    }
    items_.resize(std::min(to, items_.size()));
}

TFTPListOutputItem& TFTPListOutput::Item(size_t index) const {
    TFTPListRecord& record = records_[index];
    if (record.HasItem())
        return *items_[index];
    // An entry kept compactly becomes a full item, which stands for it from
    // now on; its record keeps what it was added with.
    TFTPListOutputItem& item = NewItem(index);
    const TLineFields fields = FieldsOf(record, records_.Values(index));
    item.EntryKind = fields.Kind;
    item.SetEntryName(fields.WholeName);
    item.EntrySize = fields.Size;
    item.ModifiedLocal = fields.ModifiedLocal;
    item.ModifiedUtc = fields.ModifiedUtc;
    item.OwnerTriple = fields.OwnerTriple;
    item.GroupTriple = fields.GroupTriple;
    item.OtherTriple = fields.OtherTriple;
    record.Flags |= TFTPListRecord::kHasItem;
    return item;
}

TFTPListOutputItem& TFTPListOutput::NewItem(size_t index) const {
    if (items_.size() <= index)
        items_.resize(index + 1);
    items_[index] = std::make_unique<TFTPListOutputItem>(const_cast<TFTPListOutput*>(this),
                                                         static_cast<int>(index));
    return *items_[index];
}

TFTPListOutput::TLineFields TFTPListOutput::EntryFields(size_t index) const {
    const TFTPListRecord& record = records_[index];
    return record.HasItem() ? ItemFields(*items_[index]) : FieldsOf(record, records_.Values(index));
}
