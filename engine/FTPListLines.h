// Where the listing writers put their lines.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "RunTime.h"

// The lines of one listing: written into a string list, one string per
// line; or sent as they are made, in blocks of about 64 KiB of lines each
// followed by CR LF, so that no listing is held whole (a large listing of
// names alone may hand over its text whole: it is about the size of the
// names that the listing holds anyway).
class TFTPListLines {
  public:
    using TSend = std::function<void(std::string_view block)>;

    explicit TFTPListLines(TStringList& list);
    explicit TFTPListLines(TSend send);
    TFTPListLines(const TFTPListLines&) = delete;
    TFTPListLines& operator=(const TFTPListLines&) = delete;

    // The text that the next line is to be made in; Close ends the line.
    std::string& Open();
    void Close();
    void Add(std::string_view line) {
        // Written in place while the block has room: the lines of a large
        // listing come here one by one.
        if (list_ || used_ + line.size() + 2 > room_) {
            AddElsewhere(line);
            return;
        }
        char* at = block_.get() + used_;
        if (!line.empty())
            std::memcpy(at, line.data(), line.size());
        at[line.size()] = '\r';
        at[line.size() + 1] = '\n';
        used_ += line.size() + 2;
        if (used_ >= kBlock)
            HandOver();
    }
    // True where the lines go out as text in blocks (not one string each).
    bool SendsText() const { return list_ == nullptr; }
    // Hands on `text`, whole lines each followed by CR LF, after the lines
    // before it; only where SendsText().
    void AddText(std::string_view text);
    // Hands the lines still held on; the last call of a writer.
    void Finish();

  private:
    // About the size of the data connection's send blocks.
    static constexpr size_t kBlock = 64 * 1024;

    void AddElsewhere(std::string_view line);
    void HandOver();

    TStringList* list_ = nullptr;
    TSend send_;
    std::string line_;  // the line being made
    // The block being filled.
    std::unique_ptr<char[]> block_;
    size_t room_ = 0;
    size_t used_ = 0;
};
