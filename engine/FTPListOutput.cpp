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

// A record's permissions: `mode`'s, or none known for -1.
void SetMode(TFTPListRecord& record, int32_t mode) {
    const bool known = mode >= 0;
    record.Mode = known ? static_cast<uint16_t>(mode & 07777) : 0;
    record.Flags = static_cast<uint8_t>(known ? record.Flags | TFTPListRecord::kModeKnown
                                              : record.Flags & ~TFTPListRecord::kModeKnown);
}

// Gives an item what a compact entry's columns say, but for its name and
// its local time.
void TakeValues(TFTPListOutputItem& item, const TFTPListLineFields& fields) {
    item.EntryKind = fields.Kind;
    item.EntrySize = fields.Size;
    item.ModifiedUtc = fields.ModifiedUtc;
    item.OwnerTriple = fields.OwnerTriple;
    item.GroupTriple = fields.GroupTriple;
    item.OtherTriple = fields.OtherTriple;
}

}  // namespace

size_t TFTPListOutput::Place(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return static_cast<size_t>(index);
}

void TFTPListOutput::AddEntry(const TFTPListEntry& entry) {
    TFTPListRecord& record = records_.Add(entry.Name);
    record.Flags = NameFlags(entry.Name);
    prefixes_.Note(record.AddedName());
    // A fresh record's values are 0 already: a listing of names alone
    // gives none.
    if (entry.Size == 0 && entry.ModifiedLocal == 0 && entry.ModifiedUtc == 0) {
        record.Kind = entry.Kind;
        SetMode(record, entry.Mode);
        return;
    }
    StoreValues(records_.Count() - 1, record, entry);
}

void TFTPListOutput::StoreValues(size_t place, TFTPListRecord& record, const TFTPListEntry& entry) {
    record.Kind = entry.Kind;
    SetMode(record, entry.Mode);
    // One time is kept: the UTC one where given, whose local time is that
    // moment's.
    const bool utc = entry.ModifiedUtc != 0;
    record.Flags = static_cast<uint8_t>(utc ? record.Flags | TFTPListRecord::kUtcTime
                                            : record.Flags & ~TFTPListRecord::kUtcTime);
    records_.SetValues(place, {entry.Size, utc ? entry.ModifiedUtc : entry.ModifiedLocal});
}

TFTPListOutputItem& TFTPListOutput::AddListItem() {
    const size_t index = records_.Count();
    records_.Add({}).Flags = TFTPListRecord::kHasItem;
    return NewItem(index);
}

TFTPListOutputItem& TFTPListOutput::ItemAt(int index) const {
    // Items are the caller's to fill even through a const collection.
    return Item(Place(index));
}

void TFTPListOutput::SetEntryName(int index, std::string_view name) {
    const size_t place = Place(index);
    TFTPListRecord& record = records_[place];
    if (record.HasItem()) {
        items_[place]->SetEntryName(name);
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
    const size_t place = Place(index);
    const TFTPListRecord& record = records_[place];
    return record.HasItem() ? std::string_view(items_[place]->EntryName) : record.AddedName();
}

void TFTPListOutput::SetEntryValues(int index, const TFTPListEntry& values) {
    const size_t place = Place(index);
    TFTPListRecord& record = records_[place];
    if (!record.HasItem()) {
        StoreValues(place, record, values);
        return;
    }
    // An item keeps both times as given.
    TFTPListRecord columns{};
    columns.Kind = values.Kind;
    SetMode(columns, values.Mode);
    TFTPListOutputItem& item = *items_[place];
    TakeValues(item, FieldsOf(columns, {values.Size, 0}));
    item.ModifiedLocal = values.ModifiedLocal;
    item.ModifiedUtc = values.ModifiedUtc;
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
    const TFTPListValues values = records_.Values(index);
    const TLineFields fields = FieldsOf(record, values);
    item.SetEntryName(fields.WholeName);
    TakeValues(item, fields);
    item.ModifiedLocal = LocalModifiedOf(record, values);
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

TFTPListOutput::TLineFields TFTPListOutput::EntryFields(size_t index,
                                                        const TFTPListRecord& record) const {
    return record.HasItem() ? ItemFields(*items_[index]) : FieldsOf(record, records_.Values(index));
}
