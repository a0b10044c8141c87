// Where the listing writers put their lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "RunTime.h"

// The lines of one listing, written into a string list: one string per line,
// or, for a listing that a data connection sends as it stands, joined by
// CR LF into strings of about 64 KiB. The data connection sends every string
// of its list followed by CR LF, so the joined form goes out byte for byte
// as the single lines would, without a string (an allocation) per line.
class TFTPListLines {
  public:
    TFTPListLines(TStringList& list, bool joined);
    TFTPListLines(const TFTPListLines&) = delete;
    TFTPListLines& operator=(const TFTPListLines&) = delete;

    // The text that the next line is to be appended to; Close ends the line.
    std::string& Open();
    void Close();
    void Add(std::string_view line);
    // Hands the lines still held to the list; the last call of a writer.
    void Finish();

  private:
    void HandOver();

    TStringList& list_;
    const bool joined_;
    std::string text_;       // the line being written, or the joined block
    size_t blockLines_ = 0;  // lines in the joined block
};
