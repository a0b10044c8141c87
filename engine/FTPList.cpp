#include "FTPList.h"

void TFTPListItem::SetEntryName(std::string_view name) {
    // Made whole rather than assigned into: a host that fills items calls
    // this once per entry, and the assignment's general path costs more.
    EntryName = std::string(name);
    LocalName = EntryName;
}

void TFTPListItem::Assign(const TFTPListItem& source) {
    SourceLine = source.SourceLine;
    EntryKind = source.EntryKind;
    EntrySize = source.EntrySize;
    ModifiedLocal = source.ModifiedLocal;
    SetEntryName(source.EntryName);
}
