#include "FTPListLines.h"

#include <utility>

namespace {

// About the size of the data connection's send blocks.
constexpr size_t kBlock = 64 * 1024;

}  // namespace

TFTPListLines::TFTPListLines(TStringList& list, bool joined)
    : list_(&list), form_(joined ? TForm::Joined : TForm::Lines) {}

TFTPListLines::TFTPListLines(TSend send) : send_(std::move(send)), form_(TForm::Sent) {}

std::string& TFTPListLines::Open() {
    if (form_ == TForm::Lines) {
        text_.clear();
    } else if (blockLines_ > 0 && form_ == TForm::Joined) {
        text_ += "\r\n";
    } else if (blockLines_ == 0) {
        text_.reserve(kBlock + 1024);
    }
    return text_;
}

void TFTPListLines::Close() {
    if (form_ == TForm::Lines) {
        list_->Add(text_);
        return;
    }
    if (form_ == TForm::Sent)
        text_ += "\r\n";
    ++blockLines_;
    if (text_.size() >= kBlock)
        HandOver();
}

void TFTPListLines::Add(std::string_view line) {
    Open().append(line);
    Close();
}

void TFTPListLines::Finish() {
    if (form_ != TForm::Lines && blockLines_ > 0)
        HandOver();
}

void TFTPListLines::HandOver() {
    if (form_ == TForm::Sent) {
        send_(text_);
    } else {
        // The block moves into the list: no copy of its text.
        const int index = list_->Add(std::string());
        (*list_)[index].swap(text_);
    }
    text_.clear();
    blockLines_ = 0;
}
