#include "FTPListLines.h"

#include <utility>

namespace {

// About the size of the data connection's send blocks.
constexpr size_t kBlock = 64 * 1024;

}  // namespace

TFTPListLines::TFTPListLines(TStringList& list) : list_(&list) {}

TFTPListLines::TFTPListLines(TSend send) : send_(std::move(send)) {
    text_.reserve(kBlock + 1024);
}

std::string& TFTPListLines::Open() {
    if (list_)
        text_.clear();
    return text_;
}

void TFTPListLines::Close() {
    if (list_) {
        list_->Add(text_);
        return;
    }
    text_ += "\r\n";
    if (text_.size() >= kBlock)
        HandOver();
}

void TFTPListLines::Add(std::string_view line) {
    Open().append(line);
    Close();
}

void TFTPListLines::Finish() {
    if (!list_ && !text_.empty())
        HandOver();
}

void TFTPListLines::HandOver() {
    send_(text_);
    text_.clear();
}
