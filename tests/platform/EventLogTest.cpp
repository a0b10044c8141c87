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

TEST_F(EventLogTest, EntriesFromManyThreadsStayWhole) {
    const int threads = 8, perThread = 150;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                HEVENTSOURCE s = RegisterEventSource("", "quaylon");
                std::string text = "thread " + std::to_string(t) + " entry " + std::to_string(i) +
                                   "\nsecond line " + std::string(200, 'x');
                ReportEvent(s, EVENTLOG_SUCCESS, 0, 0, text);
                DeregisterEventSource(s);
            }
        });
    }
    for (auto& w : workers) w.join();
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), static_cast<size_t>(threads * perThread));
    std::vector<std::string> seen;
    for (const auto& e : entries) seen.push_back(e.Text);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    for (const auto& text : seen) {
        EXPECT_EQ(text.substr(text.find('\n')), "\nsecond line " + std::string(200, 'x'));
    }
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
