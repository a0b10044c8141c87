#include "IniFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "FileHelpers.h"

namespace {

const char* const SIniFileWriteError = "Impossible d'écrire dans %s";

// The file that a rewrite must replace: a link is followed to its target so
// that the rename does not replace the link itself.
std::string ResolveTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return path;
    std::string result(real);
    free(real);
    return result;
}

bool HasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool IsSectionLine(const std::string& text, std::string& name) {
    std::string t = TrimLeft(text);
    if (t.empty() || t[0] != '[')
        return false;
    size_t close = t.find(']', 1);
    name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

bool IsKeyLine(const std::string& text, std::string& key, std::string& value) {
    std::string t = TrimLeft(text);
    if (t.empty() || t[0] == ';' || t[0] == '[')
        return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    return true;
}

// Removes the temporary copies "<prefix>XXXXXX" that a rewrite interrupted
// between creating its copy and renaming it (a killed process) left in
// `dir`. Only the holder of the file's lock may call it: every rewrite runs
// under that lock, so no such copy is in use by anybody else.
void RemoveStaleTemporaries(const std::string& dir, const std::string& prefix) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool generated = true;
        for (size_t i = prefix.size(); i < name.size(); ++i) {
            const char c = name[i];
            generated = generated && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                      (c >= '0' && c <= '9'));
        }
        struct stat st {};
        if (generated && fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            unlinkat(dirfd(d), name.c_str(), 0);
        }
    }
    closedir(d);
}

}  // namespace

TIniFile::TIniFile(const std::string& fileName)
    : fileName_(fileName), targetName_(ResolveTarget(fileName)) {
    if (!targetName_.empty()) {
        std::string lockName = targetName_ + ".lock";
        lockFd_ = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd_ < 0)
            lockFd_ = ::open(lockName.c_str(), O_RDONLY | O_CLOEXEC);
        // Without a lock file (a folder we may not write) we can still read;
        // any write fails later for the same reason.
        if (lockFd_ >= 0) {
            int rc;
            do {
                rc = flock(lockFd_, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            // Kept open only while it holds the lock, so that lockFd_ >= 0
            // tells whether this pass owns it.
            if (rc != 0) {
                ::close(lockFd_);
                lockFd_ = -1;
            }
        }
    }
    Load();
}

TIniFile::~TIniFile() {
    try {
        if (dirty_)
            UpdateFile();
    } catch (...) {
        // A destructor must not throw; callers that care call UpdateFile().
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

void TIniFile::Load() {
    lines_.clear();
    if (targetName_.empty())
        return;
    int fd = ::open(targetName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        loadFailed_ = errno != ENOENT;
        return;
    }
    std::string content;
    loadFailed_ = !ReadAll(fd, content);
    ::close(fd);
    if (loadFailed_)
        return;
    onDisk_ = content;
    // Lines end with CR LF, LF or a lone CR; each keeps its own ending.
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find_first_of("\r\n", start);
        TLine line;
        if (end == std::string::npos) {
            line.text = content.substr(start);
            start = content.size();
        } else {
            size_t next = end + 1;
            if (content[end] == '\r' && next < content.size() && content[next] == '\n')
                ++next;
            line.text = content.substr(start, end - start);
            line.eol = content.substr(end, next - end);
            start = next;
        }
        lines_.push_back(std::move(line));
    }
}

int TIniFile::FindSection(const std::string& section) const {
    std::string wanted = Trim(section);
    std::string name;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (IsSectionLine(lines_[i].text, name) && SameText(name, wanted)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TIniFile::SectionEnd(int header) const {
    std::string name;
    size_t i = static_cast<size_t>(header) + 1;
    while (i < lines_.size() && !IsSectionLine(lines_[i].text, name)) ++i;
    return static_cast<int>(i);
}

int TIniFile::FindKey(int header, const std::string& ident) const {
    std::string wanted = Trim(ident);
    std::string key, value;
    int end = SectionEnd(header);
    for (int i = header + 1; i < end; ++i) {
        if (IsKeyLine(lines_[i].text, key, value) && SameText(key, wanted))
            return i;
    }
    return -1;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& def) const {
    int header = FindSection(section);
    if (header < 0)
        return def;
    int line = FindKey(header, ident);
    if (line < 0)
        return def;
    std::string key, value;
    IsKeyLine(lines_[line].text, key, value);
    return value;
}

void TIniFile::ReadSection(const std::string& section, TStringList& strings) const {
    strings.Clear();
    int header = FindSection(section);
    if (header < 0)
        return;
    std::string key, value;
    int end = SectionEnd(header);
    for (int i = header + 1; i < end; ++i) {
        if (IsKeyLine(lines_[i].text, key, value))
            strings.Add(key);
    }
}

void TIniFile::ReadSectionValues(const std::string& section, TStringList& strings) const {
    TStringList keys;
    ReadSection(section, keys);
    strings.Clear();
    for (const std::string& key : keys) strings.Add(key + "=" + ReadString(section, key, ""));
}

void TIniFile::RaiseWriteError() const {
    throw EIniFileException(Format(SIniFileWriteError, {fileName_}));
}

// A rewrite needs the folder (for the temporary file) and, when the file
// exists, a file that may be written. A file without any write permission
// bit counts as read-only for every user, the superuser included, so that
// an administrator's tools do not silently overwrite a protected file.
void TIniFile::RequireWritable() {
    if (writableChecked_)
        return;
    if (targetName_.empty() || loadFailed_)
        RaiseWriteError();
    struct stat st {};
    if (stat(targetName_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
            access(targetName_.c_str(), W_OK) != 0) {
            RaiseWriteError();
        }
    } else if (errno != ENOENT) {
        RaiseWriteError();
    }
    std::string dir = FolderOf(targetName_);
    struct stat dst {};
    if (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) ||
        access(dir.c_str(), W_OK | X_OK) != 0) {
        RaiseWriteError();
    }
    writableChecked_ = true;
}

std::string TIniFile::NewLineEnd() const {
    for (const TLine& line : lines_) {
        if (!line.eol.empty())
            return line.eol;
    }
    return "\n";
}

void TIniFile::WriteString(const std::string& section, const std::string& ident,
                           const std::string& value) {
    if (HasLineBreakOrNul(section) || HasLineBreakOrNul(ident) || HasLineBreakOrNul(value)) {
        RaiseWriteError();
    }
    RequireWritable();
    std::string eol = NewLineEnd();
    std::string keyLine = ident + "=" + value;
    int header = FindSection(section);
    if (header >= 0) {
        int line = FindKey(header, ident);
        if (line >= 0) {
            lines_[line].text = keyLine;
        } else {
            // After the section's last non-blank line, so that blank lines
            // separating it from the next section stay where they are.
            int last = SectionEnd(header) - 1;
            while (last > header && Trim(lines_[last].text).empty()) --last;
            if (lines_[last].eol.empty())
                lines_[last].eol = eol;
            lines_.insert(lines_.begin() + last + 1, TLine{keyLine, eol});
        }
    } else {
        if (!lines_.empty() && lines_.back().eol.empty())
            lines_.back().eol = eol;
        lines_.push_back(TLine{"[" + section + "]", eol});
        lines_.push_back(TLine{keyLine, eol});
    }
    dirty_ = true;
}

void TIniFile::EraseSection(const std::string& section) {
    std::string wanted = Trim(section);
    std::string name;
    std::vector<std::pair<size_t, size_t>> ranges;  // [begin, end) of each match
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (IsSectionLine(lines_[i].text, name) && SameText(name, wanted)) {
            ranges.emplace_back(i, static_cast<size_t>(SectionEnd(static_cast<int>(i))));
        }
    }
    if (ranges.empty())
        return;
    RequireWritable();
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        lines_.erase(lines_.begin() + it->first, lines_.begin() + it->second);
    }
    dirty_ = true;
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
    std::string wantedSection = Trim(section);
    std::string wantedKey = Trim(ident);
    std::string name, key, value;
    bool inSection = false;
    std::vector<size_t> matches;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (IsSectionLine(lines_[i].text, name)) {
            inSection = SameText(name, wantedSection);
        } else if (inSection && IsKeyLine(lines_[i].text, key, value) && SameText(key, wantedKey)) {
            matches.push_back(i);
        }
    }
    if (matches.empty())
        return;
    RequireWritable();
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        lines_.erase(lines_.begin() + *it);
    }
    dirty_ = true;
}

void TIniFile::UpdateFile() {
    if (!dirty_)
        return;
    std::string dir = FolderOf(targetName_);
    std::string base = targetName_.substr(targetName_.find_last_of('/') + 1);
    const std::string prefix = "." + base + ".";  // hidden beside the file
    // Holding the lock lets the copies of killed writers go.
    if (lockFd_ >= 0)
        RemoveStaleTemporaries(dir, prefix);

    std::string content;
    for (const TLine& line : lines_) {
        content += line.text;
        content += line.eol;
    }
    // A file that already reads so is left alone: nothing to write, so
    // nothing that could fail (a full disk).
    if (onDisk_ && content == *onDisk_) {
        dirty_ = false;
        return;
    }
    writableChecked_ = false;
    RequireWritable();

    TReplaceOptions options;
    options.TempTemplate = dir + "/" + prefix + "XXXXXX";
    if (!ReplaceFile(targetName_, content, options))
        RaiseWriteError();
    onDisk_ = std::move(content);
    dirty_ = false;
}
