#include "FTPListLines.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Room beyond a block for the line that ends it.
constexpr size_t kBlockRoom = 68 * 1024;

}  // namespace

TFTPListLines::TFTPListLines(TStringList& list) : list_(&list) {}

TFTPListLines::TFTPListLines(TSend send)
    : send_(std::move(send)),
      block_(std::make_unique_for_overwrite<char[]>(kBlockRoom)),
      room_(kBlockRoom) {}

std::string& TFTPListLines::Open() {
    line_.clear();
    return line_;
}

void TFTPListLines::Close() {
    if (list_)
        list_->Add(line_);
    else
        Add(line_);
}

void TFTPListLines::AddElsewhere(std::string_view line) {
    if (list_) {
        list_->Add(std::string(line));
        return;
    }
    // The block is full: it goes, and a line longer than a block goes out in
    // a block of its own.
    HandOver();
    if (line.size() + 2 > room_) {
        block_ = std::make_unique_for_overwrite<char[]>(line.size() + 2);
        room_ = line.size() + 2;
    }
    Add(line);
}

void TFTPListLines::AddText(std::string_view text) {
    HandOver();
    while (!text.empty()) {
        const size_t piece = std::min(text.size(), kBlock);
        send_(text.substr(0, piece));
        text.remove_prefix(piece);
    }
}

void TFTPListLines::Finish() {
    if (!list_ && used_ > 0)
        HandOver();
}

void TFTPListLines::HandOver() {
    if (used_ > 0)
        send_(std::string_view(block_.get(), used_));
    used_ = 0;
}
