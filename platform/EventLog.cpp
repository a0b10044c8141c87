#include "EventLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "FileHelpers.h"
#include "PlatformDir.h"

namespace {

struct TSource {
    std::string name;
    int fd = -1;
};

std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}
std::map<HEVENTSOURCE, TSource>& Sources() {
    static std::map<HEVENTSOURCE, TSource> table;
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

// Appends `line` whole or not at all: a short write (a full disk) is cut
// off again, so that the file only ever holds whole entries and the next
// entry starts on a line of its own. The file's lock keeps writers of other
// processes out between the write and the cut.
bool AppendWhole(int fd, const std::string& line) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const off_t end = lseek(fd, 0, SEEK_END);
    bool ok = WriteAll(fd, line);
    if (!ok && end >= 0) {
        (void)ftruncate(fd, end);
    }
    if (rc == 0) {
        flock(fd, LOCK_UN);
    }
    return ok;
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
        std::string dir = PlatformDirectory() + "/eventlog";
        if (!EnsureDirectory(dir))
            return 0;
        int fd = ::open((dir + "/Application.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;
        std::lock_guard<std::mutex> lock(TableMutex());
        HEVENTSOURCE handle = nextHandle++;
        Sources()[handle] = TSource{sourceName, fd};
        return handle;
    } catch (...) {
        return 0;
    }
}

bool ReportEvent(HEVENTSOURCE eventLog, uint16_t type, uint16_t category, uint32_t eventID,
                 const std::string& text) {
    try {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Sources().find(eventLog);
        if (it == Sources().end())
            return false;
        const TSource& source = it->second;

        std::string line = "{\"time\":\"" + UtcTimeStamp() + "\",\"source\":";
        AppendJsonString(line, source.name);
        line += ",\"type\":" + std::to_string(type);
        line += ",\"category\":" + std::to_string(category);
        line += ",\"id\":" + std::to_string(eventID);
        line += ",\"text\":";
        AppendJsonString(line, text);
        line += "}\n";

        bool ok = AppendWhole(source.fd, line);

        // syslog's identity is process-wide: set it for this entry only,
        // under the table's lock.
        openlog(source.name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
        syslog(SyslogPriority(type), "%s", text.c_str());
        closelog();
        return ok;
    } catch (...) {
        return false;
    }
}

bool DeregisterEventSource(HEVENTSOURCE eventLog) {
    try {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto it = Sources().find(eventLog);
        if (it == Sources().end())
            return false;
        ::close(it->second.fd);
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
