#include "FTPListLines.h"

namespace {

// About the size of the data connection's send blocks.
constexpr size_t kJoinedBlock = 64 * 1024;

}  // namespace

TFTPListLines::TFTPListLines(TStringList& list, bool joined) : list_(list), joined_(joined) {}

std::string& TFTPListLines::Open() {
    if (!joined_) {
        text_.clear();
    } else if (blockLines_ > 0) {
        text_ += "\r\n";
    } else {
        text_.reserve(kJoinedBlock + 1024);
    }
    return text_;
}

void TFTPListLines::Close() {
    if (!joined_) {
        list_.Add(text_);
        return;
    }
    ++blockLines_;
    if (text_.size() >= kJoinedBlock)
        HandOver();
}

void TFTPListLines::Add(std::string_view line) {
    Open().append(line);
    Close();
}

void TFTPListLines::Finish() {
    if (joined_ && blockLines_ > 0)
        HandOver();
}

void TFTPListLines::HandOver() {
    // The block moves into the list: no copy of its text.
    const int index = list_.Add(std::string());
    list_[index].swap(text_);
    text_.clear();
    blockLines_ = 0;
}
