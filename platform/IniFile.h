// Profile (INI) files: TIniFile reads and writes keys of sections by the
// profile rules the parameter file relies on.
//
// One TIniFile object is one pass over one file. The constructor takes an
// exclusive flock on a lock file beside it ("<file>.lock") and reads the file
// once; reads and writes then work on that copy, and the writes are applied
// to the file as a whole (temporary file + rename, keeping the file's mode and
// owner; mode 0600 when the file is created) by UpdateFile() or, failing that,
// by the destructor. The lock is held for the object's life, so a read pass
// that writes back what it read never loses the writes of another pass made
// meanwhile: the passes simply take turns, across threads and processes.
// Keep passes short, and never open two passes on one file in one thread
// (the second would wait for the first forever).
//
// Rules: section and key names are matched without regard to ASCII case and
// without the blanks around them; a value is read without the blanks around
// it; the first matching section and the first matching key count. A section
// line is "[name]"; a key line is "name=value"; a line whose first non-blank
// character is ";" is a comment; other lines (and lines before the first
// section) are kept but never read. Lines may end with CR LF, LF or CR; quotes
// are not special. A write replaces the value of the key in place, else
// appends the key line to the end of the section, else appends the section
// to the end of the file, else creates the file; writes never remove
// anything. Every line the pass does not write is kept byte for byte.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RunTime.h"

// The profile layer's write error: "Impossible d'écrire dans <file>".
class EIniFileException : public std::runtime_error {
  public:
    explicit EIniFileException(const std::string& message) : std::runtime_error(message) {}
};

class TIniFile {
  public:
    // Opens a pass on `fileName` (waits for any other pass on it to end).
    // A missing file reads as empty. Never throws for a file that cannot be
    // read or locked: reads then see nothing and writes fail.
    explicit TIniFile(const std::string& fileName);
    // Applies pending writes (errors are swallowed here: call UpdateFile() to
    // see them) and ends the pass.
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const std::string& FileName() const { return fileName_; }

    // The value of `ident` in `section`, or `def` when the key is missing.
    // A key that is present with an empty value reads as "".
    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& def) const;
    // Key names of the section in file order (the list is cleared first).
    void ReadSection(const std::string& section, TStringList& strings) const;
    // "name=value" for each key name of ReadSection, the value read as by
    // ReadString (the list is cleared first).
    void ReadSectionValues(const std::string& section, TStringList& strings) const;

    // Raises EIniFileException "Impossible d'écrire dans <file>" when the
    // file cannot be written, or when the section, key or value holds CR, LF
    // or NUL (such a write would corrupt the file). Nothing changes then.
    void WriteString(const std::string& section, const std::string& ident,
                     const std::string& value);
    // Removes every section of that name with all its lines.
    void EraseSection(const std::string& section);
    // Removes every line of that key in every section of that name.
    void DeleteKey(const std::string& section, const std::string& ident);

    // Writes the pending changes to the file now, unless the file already
    // holds exactly that text; raises EIniFileException when the write
    // fails (the file is then unchanged).
    void UpdateFile();

  private:
    struct TLine {
        std::string text;  // without its line end
        std::string eol;   // "\r\n", "\n" or "" (last line without one)
    };

    void Load();
    void RequireWritable();
    [[noreturn]] void RaiseWriteError() const;
    std::string NewLineEnd() const;
    // Index of the first line of the first section of that name, or -1.
    int FindSection(const std::string& section) const;
    // One past the last line of the section that starts at `header`.
    int SectionEnd(int header) const;
    int FindKey(int header, const std::string& ident) const;

    std::string fileName_;    // as given
    std::string targetName_;  // the file actually rewritten (links resolved)
    int lockFd_ = -1;
    bool loadFailed_ = false;  // the file exists but could not be read
    bool writableChecked_ = false;
    bool dirty_ = false;
    std::vector<TLine> lines_;
    // The file's bytes as last read or written; none when it did not exist.
    std::optional<std::string> onDisk_;
};
