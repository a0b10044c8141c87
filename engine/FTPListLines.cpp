#include "FTPListLines.h"

#include <cstring>
#include <utility>

namespace {

// About the size of the data connection's send blocks, and room beyond it
// for the line that ends a block.
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kBlockRoom = kBlock + 4 * 1024;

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

void TFTPListLines::Add(std::string_view line) {
    if (list_) {
        list_->Add(std::string(line));
        return;
    }
    MakeRoom(line.size() + 2);
    char* at = block_.get() + used_;
    if (!line.empty())
        std::memcpy(at, line.data(), line.size());
    at[line.size()] = '\r';
    at[line.size() + 1] = '\n';
    used_ += line.size() + 2;
    if (used_ >= kBlock)
        HandOver();
}

void TFTPListLines::MakeRoom(size_t bytes) {
    if (used_ + bytes <= room_)
        return;
    HandOver();
    if (bytes > room_) {
        // A line longer than a block goes out in a block of its own.
        block_ = std::make_unique_for_overwrite<char[]>(bytes);
        room_ = bytes;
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
