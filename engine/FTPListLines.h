// Where the listing writers put their lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "RunTime.h"

// The lines of one listing: written into a string list, one string per
// line; or sent as they are made, in blocks of about 64 KiB of lines each
// followed by CR LF, so that no listing is ever held whole.
class TFTPListLines {
  public:
    using TSend = std::function<void(std::string_view block)>;

    explicit TFTPListLines(TStringList& list);
    explicit TFTPListLines(TSend send);
    TFTPListLines(const TFTPListLines&) = delete;
    TFTPListLines& operator=(const TFTPListLines&) = delete;

    // The text that the next line is to be appended to; Close ends the line.
    std::string& Open();
    void Close();
    void Add(std::string_view line);
    // Hands the lines still held on; the last call of a writer.
    void Finish();

  private:
    void HandOver();

    TStringList* list_ = nullptr;
    TSend send_;
    std::string text_;  // the line being written, or the block
};
