#include "EventLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "FileHelpers.h"
#include "PlatformDir.h"
#include "SyslogLink.h"

namespace {

// The log file, opened once for appending and kept open for every entry
// after it. A thread writing through it holds a reference, so a file given
// up for a new one is closed only after its last write.
class TLogFile {
  public:
    TLogFile(std::string path, int fd, const struct stat& st)
        : path_(std::move(path)), fd_(fd), device_(st.st_dev), inode_(st.st_ino) {}
    ~TLogFile() { ::close(fd_); }
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    int Fd() const { return fd_; }
    // The path still names this very file (it was not removed, renamed away
    // or replaced by another file).
    bool StillAt(const std::string& path) const {
        struct stat st {};
        return path == path_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ &&
               st.st_ino == inode_;
    }

  private:
    std::string path_;
    int fd_;
    dev_t device_;
    ino_t inode_;
};

using TLogFileRef = std::shared_ptr<const TLogFile>;

// The file kept open. The lock guards the reference only: no system call is
// made while it is held (a file given up is closed after it).
std::mutex gLogFileMutex;
TLogFileRef gLogFile;

TLogFileRef KeptLogFile() {
    std::lock_guard<std::mutex> lock(gLogFileMutex);
    return gLogFile;
}

void KeepLogFile(TLogFileRef file) {
    std::lock_guard<std::mutex> lock(gLogFileMutex);
    gLogFile.swap(file);
}

// The open log file at `path`: the one kept open while the path still names
// it, else the file opened (and created) anew, which is kept from then on.
// Null when it cannot be opened.
TLogFileRef LogFileAt(const std::string& path) {
    TLogFileRef kept = KeptLogFile();
    if (kept && kept->StillAt(path))
        return kept;
    if (!EnsureDirectory(FolderOf(path)))
        return nullptr;
    // Readable too: a short write is checked before it is cut off again.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    ::fstat(fd, &st);
    TLogFileRef opened;
    try {
        opened = std::make_shared<const TLogFile>(path, fd, st);
    } catch (...) {
        ::close(fd);
        throw;
    }
    KeepLogFile(opened);
    return opened;
}

struct TSource {
    std::string name;
    TLogFileRef file;
};

// Registered sources. The lock guards the table only: no system call is made
// while it is held.
std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}
std::map<HEVENTSOURCE, std::shared_ptr<const TSource>>& Sources() {
    static std::map<HEVENTSOURCE, std::shared_ptr<const TSource>> table;
    return table;
}
HEVENTSOURCE nextHandle = 1;

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t Utf8Length(const std::string& s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

void AppendJsonString(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = Utf8Length(s, i);
        if (n == 0 || c < 0x20) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
            }
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    out += '"';
}

std::string UtcTimeStamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tmv {};
    gmtime_r(&secs, &tmv);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<int>(ms % 1000));
    return buffer;
}

// Appends `line` whole or not at all, with one write: the file is opened for
// appending, so writers of this and other processes never mix their lines.
// A short write (a full disk) is cut off again, so that the file only ever
// holds whole entries and the next entry starts on a line of its own; the cut
// is made only while the file still ends with the piece written.
bool AppendWhole(int fd, const std::string& line) {
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size()))
        return true;
    if (n > 0) {
        struct stat st {};
        std::string tail(static_cast<size_t>(n), '\0');
        if (::fstat(fd, &st) == 0 && st.st_size >= n &&
            ::pread(fd, tail.data(), tail.size(), st.st_size - n) == n &&
            line.compare(0, tail.size(), tail) == 0) {
            (void)::ftruncate(fd, st.st_size - n);
        }
    }
    return false;
}

int SyslogPriority(uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

// ------------------------------------------------------------ reading back

class TJsonReader {
  public:
    explicit TJsonReader(const std::string& s) : s_(s) {}

    bool ReadEntry(TEventLogEntry& entry) {
        SkipBlanks();
        if (!Take('{'))
            return false;
        SkipBlanks();
        if (Take('}'))
            return true;
        for (;;) {
            std::string key;
            SkipBlanks();
            if (!ReadString(key))
                return false;
            SkipBlanks();
            if (!Take(':'))
                return false;
            SkipBlanks();
            if (Peek() == '"') {
                std::string value;
                if (!ReadString(value))
                    return false;
                if (key == "time")
                    entry.Time = value;
                if (key == "source")
                    entry.Source = value;
                if (key == "text")
                    entry.Text = value;
            } else {
                uint64_t value = 0;
                if (!ReadNumber(value))
                    return false;
                if (key == "type")
                    entry.Type = static_cast<uint16_t>(value);
                if (key == "category")
                    entry.Category = static_cast<uint16_t>(value);
                if (key == "id")
                    entry.EventID = static_cast<uint32_t>(value);
            }
            SkipBlanks();
            if (Take('}'))
                return true;
            if (!Take(','))
                return false;
        }
    }

  private:
    char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool Take(char c) {
        if (Peek() != c || pos_ >= s_.size())
            return false;
        ++pos_;
        return true;
    }
    void SkipBlanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool ReadNumber(uint64_t& value) {
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            value = value * 10 + static_cast<uint64_t>(s_[pos_] - '0');
            ++pos_;
        }
        return pos_ > start;
    }
    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool ReadHex4(uint32_t& cp) {
        if (pos_ + 4 > s_.size())
            return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') {
                cp |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                cp |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                cp |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    bool ReadString(std::string& out) {
        if (!Take('"'))
            return false;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            char e = s_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!ReadHex4(cp))
                        return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        pos_ += 2;
                        uint32_t low;
                        if (!ReadHex4(low))
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        AppendUtf8(out, cp);
                    } else if (cp >= 0x80 && cp <= 0xFF) {
                        // The writer escapes only stray bytes this way.
                        out += static_cast<char>(cp);
                    } else {
                        AppendUtf8(out, cp);
                    }
                    break;
                }
                default:
                    out += e;
            }
        }
        return false;
    }

    const std::string& s_;
    size_t pos_ = 0;
};

}  // namespace

std::string EventLogFileName() {
    return PlatformDirectory() + "/eventlog/Application.jsonl";
}

HEVENTSOURCE RegisterEventSource(const std::string& uncServerName, const std::string& sourceName) {
    try {
        if (!uncServerName.empty())
            return 0;
        TLogFileRef file = LogFileAt(EventLogFileName());
        if (!file)
            return 0;
        auto source = std::make_shared<const TSource>(TSource{sourceName, std::move(file)});
        std::lock_guard<std::mutex> lock(TableMutex());
        HEVENTSOURCE handle = nextHandle++;
        Sources().emplace(handle, std::move(source));
        return handle;
    } catch (...) {
        return 0;
    }
}

bool ReportEvent(HEVENTSOURCE eventLog, uint16_t type, uint16_t category, uint32_t eventID,
                 const std::string& text) {
    try {
        std::shared_ptr<const TSource> source;
        {
            std::lock_guard<std::mutex> lock(TableMutex());
            auto it = Sources().find(eventLog);
            if (it == Sources().end())
                return false;
            source = it->second;
        }

        std::string line = "{\"time\":\"" + UtcTimeStamp() + "\",\"source\":";
        AppendJsonString(line, source->name);
        line += ",\"type\":" + std::to_string(type);
        line += ",\"category\":" + std::to_string(category);
        line += ",\"id\":" + std::to_string(eventID);
        line += ",\"text\":";
        AppendJsonString(line, text);
        line += "}\n";

        bool ok = AppendWhole(source->file->Fd(), line);
        SendToSyslog(source->name, SyslogPriority(type), text);
        return ok;
    } catch (...) {
        return false;
    }
}

bool DeregisterEventSource(HEVENTSOURCE eventLog) {
    try {
        std::shared_ptr<const TSource> source;
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Sources().find(eventLog);
        if (it == Sources().end())
            return false;
        // Freed after the lock: the last reference to a file closes it.
        source = std::move(it->second);
        Sources().erase(it);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<TEventLogEntry> ReadEventLog(const std::string& fileName) {
    std::vector<TEventLogEntry> entries;
    std::ifstream in(fileName.empty() ? EventLogFileName() : fileName, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        TEventLogEntry entry;
        TJsonReader reader(line);
        if (reader.ReadEntry(entry))
            entries.push_back(std::move(entry));
    }
    return entries;
}
