#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "EventLog.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class EventLogTest : public ::testing::Test {
  protected:
    std::string RawLog() const { return ReadFileText(dir_ + "/eventlog/Application.jsonl"); }

    TPlatformScope platform_{"eventlog"};
    const std::string dir_ = platform_.Path();
};

TEST_F(EventLogTest, EachReportIsOneJsonLineReadBackExactly) {
    const std::string texts[] = {
        "quaylon Démarrage du service ",
        "FTP USERNAMES:\ruser1\r\nuser2\r\n",
        "quote \" backslash \\ tab \t slash / end",
        std::string("stray bytes \xe9\xff and a NUL \0 inside", 33),
        "",
    };
    HEVENTSOURCE source = RegisterEventSource("", "quaylon");
    ASSERT_NE(source, 0u);
    uint16_t type = EVENTLOG_SUCCESS;
    for (const std::string& text : texts) {
        EXPECT_TRUE(ReportEvent(source, type, 0, 0, text));
        type = type == EVENTLOG_SUCCESS ? EVENTLOG_ERROR_TYPE : EVENTLOG_SUCCESS;
    }
    EXPECT_TRUE(DeregisterEventSource(source));
    HEVENTSOURCE other = RegisterEventSource("", "otherservice");
    EXPECT_TRUE(ReportEvent(other, EVENTLOG_WARNING_TYPE, 3, 42, "x"));
    DeregisterEventSource(other);

    std::string raw = RawLog();
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 6);
    EXPECT_EQ(raw.find('\r'), std::string::npos);
    EXPECT_EQ(raw.find('\0'), std::string::npos);
    EXPECT_NE(raw.find("\"text\":\"quaylon Démarrage du service \""), std::string::npos);

    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 6u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i].Text, texts[i]);
        EXPECT_EQ(entries[i].Source, "quaylon");
        EXPECT_EQ(entries[i].Type, i % 2 == 0 ? EVENTLOG_SUCCESS : EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(entries[i].Category, 0);
        EXPECT_EQ(entries[i].EventID, 0u);
        EXPECT_EQ(entries[i].Time.size(), 24u);  // 2024-03-07T08:05:03.007Z
        EXPECT_EQ(entries[i].Time.back(), 'Z');
    }
    EXPECT_EQ(entries[5].Source, "otherservice");
    EXPECT_EQ(entries[5].Type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(entries[5].Category, 3);
    EXPECT_EQ(entries[5].EventID, 42u);

    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/eventlog/Application.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Many threads at once, each registering for every entry as the service
// does, and some entries far larger than a page: every entry reaches the
// file whole and once, and those of one thread in the order it wrote them.
TEST_F(EventLogTest, EntriesFromManyThreadsStayWholeAndInOrder) {
    const int threads = 8, perThread = 150;
    auto text = [](int t, int i) {
        // Every seventh entry is large: a torn or mixed write would show.
        const size_t size = i % 7 == 0 ? 100000 : 200;
        return std::to_string(t) + " " + std::to_string(i) + "\nsecond line " +
               std::string(size, static_cast<char>('a' + t));
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &text] {
            for (int i = 0; i < perThread; ++i) {
                HEVENTSOURCE s = RegisterEventSource("", "quaylon");
                ReportEvent(s, EVENTLOG_SUCCESS, 0, 0, text(t, i));
                DeregisterEventSource(s);
            }
        });
    }
    for (auto& w : workers) w.join();
    const std::string raw = RawLog();
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), threads * perThread);
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& e : entries) {
        const int t = std::stoi(e.Text);
        ASSERT_TRUE(t >= 0 && t < threads) << e.Text.substr(0, 40);
        ASSERT_EQ(e.Text, text(t, next[t])) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(threads, perThread));
}

// The log file may be removed, renamed away (rotated) or replaced while the
// service runs: the next entry goes to the file that the log's path names
// then, and an entry never lands in a file that no longer has that name
// once the registration after the change has been made.
TEST_F(EventLogTest, TheLogFollowsItsPathWhenTheFileIsRemovedOrReplaced) {
    const std::string file = dir_ + "/eventlog/Application.jsonl";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> leftAtPath;  // entries of before the change still there
    } cases[] = {
        {"removed", [&] { fs::remove(file); }, {}},
        {"renamed away", [&] { fs::rename(file, dir_ + "/rotated.jsonl"); }, {}},
        {"replaced by a copy",
         [&] {
             fs::copy_file(file, file + ".new");
             fs::rename(file + ".new", file);
         },
         {"before"}},
        {"folder removed", [&] { fs::remove_all(dir_ + "/eventlog"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ + "/eventlog");
        HEVENTSOURCE source = RegisterEventSource("", "quaylon");
        ASSERT_TRUE(ReportEvent(source, EVENTLOG_SUCCESS, 0, 0, "before"));
        DeregisterEventSource(source);
        c.change();
        source = RegisterEventSource("", "quaylon");
        ASSERT_NE(source, 0u);
        EXPECT_TRUE(ReportEvent(source, EVENTLOG_SUCCESS, 0, 0, "after"));
        DeregisterEventSource(source);
        std::vector<std::string> texts;
        for (const auto& e : ReadEventLog()) texts.push_back(e.Text);
        std::vector<std::string> expected = c.leftAtPath;
        expected.push_back("after");
        EXPECT_EQ(texts, expected);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // The file renamed away kept what it had.
    const std::vector<TEventLogEntry> rotated = ReadEventLog(dir_ + "/rotated.jsonl");
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated[0].Text, "before");
}

// An entry that does not fit (here a file-size limit stands for a full
// disk) is left out whole: the file holds only whole lines, and the next
// entry that fits starts on a line of its own.
TEST_F(EventLogTest, AnEntryThatDoesNotFitIsLeftOutWhole) {
    HEVENTSOURCE source = RegisterEventSource("", "quaylon");
    ASSERT_TRUE(ReportEvent(source, EVENTLOG_SUCCESS, 0, 0, "before"));
    const off_t size = static_cast<off_t>(RawLog().size());
    // In a child: the limit and its signal stay out of the test process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit small{static_cast<rlim_t>(size + 40), limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        const bool cut = ReportEvent(source, EVENTLOG_SUCCESS, 0, 0, std::string(500, 'x'));
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool after = ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0, "after");
        _exit(!cut && after ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DeregisterEventSource(source);
    const std::string raw = RawLog();
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2);
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Text, "before");
    EXPECT_EQ(entries[1].Text, "after");
}

TEST_F(EventLogTest, FailuresAreQuiet) {
    // A platform folder that cannot exist: registration fails, nothing throws.
    std::ofstream(dir_ + "/plain") << "x";
    setenv("QUAYLON_PLATFORM_DIR", (dir_ + "/plain/sub").c_str(), 1);
    HEVENTSOURCE source = RegisterEventSource("", "quaylon");
    EXPECT_EQ(source, 0u);
    EXPECT_FALSE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0, "lost"));
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(RegisterEventSource("\\\\remote", "quaylon"), 0u);

    setenv("QUAYLON_PLATFORM_DIR", dir_.c_str(), 1);
    HEVENTSOURCE done = RegisterEventSource("", "quaylon");
    ASSERT_NE(done, 0u);
    EXPECT_TRUE(DeregisterEventSource(done));
    EXPECT_FALSE(ReportEvent(done, EVENTLOG_SUCCESS, 0, 0, "after deregistration"));
    EXPECT_TRUE(ReadEventLog().empty());
}

TEST_F(EventLogTest, ReaderSkipsLinesThatAreNoEntries) {
    fs::create_directories(dir_ + "/eventlog");
    std::ofstream(dir_ + "/eventlog/Application.jsonl")
        << "garbage\n{\"source\":\"s\",\"type\":1,\"text\":\"a\\u00e9\\u20ac\"}\n{\"text\":\n";
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Type, 1);
    EXPECT_EQ(entries[0].Text, "a\xe9\xe2\x82\xac");
}

}  // namespace
