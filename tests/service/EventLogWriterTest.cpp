/*
 * Checks how event-log entries are written and read back under one fixed source, and how the
 * message file is registered. Entries must come back whole, and writing must never throw, even
 * when the platform folder cannot be made. Entries from concurrent sessions must stay complete and
 * in order while the log file is renamed away under them. Registration picks the first existing
 * candidate in a fixed search order and leaves a still-valid registration alone. Each test gets a
 * fresh temporary folder holding a platform folder with "system" and a program folder, and the
 * platform directory points at it for the fixture's life.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "EventLogWriter.h"
#include "Eventually.h"
#include "Registry.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class EventLogWriterTest : public ::testing::Test {
  protected:
    // Both folders must exist before Touch writes candidates into them; the platform one also
    // holds the registry file that RegistryText reads.
    void SetUp() override {
        fs::create_directories(platform_ + "/system");
        fs::create_directories(program_);
    }
    static void Touch(const std::string& path) { std::ofstream(path) << "messages"; }
    // Returns "<no key>" when the source key cannot be opened, so a failed registration can be
    // told apart from one holding an empty value.
    std::string Registered() const {
        TRegistry reg;
        if (!reg.OpenKeyReadOnly(EventSourceKey))
            return "<no key>";
        return reg.ReadString("EventMessageFile");
    }
    // True only when TypesSupported exists as binary data; tests use it to tell whether the
    // registration was written rather than left alone.
    bool HasTypesSupported() const {
        TRegistry reg;
        return reg.OpenKeyReadOnly(EventSourceKey) && reg.GetDataType("TypesSupported") == rdBinary;
    }
    std::string RegistryText() const { return ReadFileText(platform_ + "/registry.reg"); }

    TTempDir temp_{"evwriter"};
    // Members initialize in declaration order, so temp_ must precede dir_, and dir_ the paths
    // built from it.
    const std::string dir_ = temp_.Path();
    const std::string platform_ = dir_ + "/platform";
    const std::string program_ = dir_ + "/bin";
    // Declared last so platform_ is already set when the scope is made; it is also destroyed
    // first, before temp_ removes the folder.
    TPlatformDirScope platformScope_{platform_};
};

TEST_F(EventLogWriterTest, EntriesGoUnderTheFixedSource) {
    WriteEventLog("svc Démarrage du service ", EventLogSuccess);
    WriteEventLog("FTP USERNAMES:\ruser1\r\n", EventLogSuccess);
    WriteEventLog("Fichier  manquant", EventLogError);
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 3u);
    // The lone \r and the \r\n come back unchanged, so the writer neither splits nor trims at line
    // breaks.
    EXPECT_EQ(entries[1].Text, "FTP USERNAMES:\ruser1\r\n");
    // An entry written with EventLogError reads back with type 1.
    EXPECT_EQ(entries[2].Type, 1);
    for (const auto& e : entries) {
        EXPECT_EQ(e.Source, "quaylon");
        EXPECT_EQ(e.Category, 0);
        EXPECT_EQ(e.EventID, 0u);
    }
}

TEST_F(EventLogWriterTest, WriterNeverFailsTowardsItsCaller) {
    std::ofstream(dir_ + "/plain") << "x";
    // "plain" is a regular file, so "plain/sub" can never become a folder and the write must fail
    // inside the writer; only the absence of an exception is checked.
    setenv("QUAYLON_PLATFORM_DIR", (dir_ + "/plain/sub").c_str(), 1);
    EXPECT_NO_THROW(WriteEventLog("lost", EventLogError));
}

TEST_F(EventLogWriterTest, TwoThreadsWriteTwoCompleteEntries) {
    std::thread a([] { WriteEventLog("first\nof two lines", EventLogSuccess); });
    std::thread b([] { WriteEventLog("second\nof two lines", EventLogSuccess); });
    a.join();
    b.join();
    std::vector<TEventLogEntry> entries = ReadEventLog();
    ASSERT_EQ(entries.size(), 2u);
    // Distinct texts show neither entry was written twice, and the kept second line shows an
    // embedded newline does not split an entry.
    EXPECT_NE(entries[0].Text, entries[1].Text);
    for (const auto& e : entries) EXPECT_NE(e.Text.find("\nof two lines"), std::string::npos);
}

// Sessions write at once while the log is rotated under them (renamed away
// in the middle of every round of entries; the next entry makes a new file):
// every entry is in one of the files, whole and once, and each session's
// entries, read from the oldest file to the newest, come in the order it
// wrote them.
TEST_F(EventLogWriterTest, EntriesOfManySessionsSurviveRotationWholeAndInOrder) {
    // 8 sessions × 20 rounds × 10 entries gives 1600 entries, 200 per session.
    const int threads = 8, rounds = 20, perRound = 10;
    const std::string file = EventLogFileName();
    // One more party than sessions, so the main thread's rename takes part in every round's end.
    std::barrier roundEnd(threads + 1);
    std::vector<std::thread> sessions;
    for (int t = 0; t < threads; ++t) {
        sessions.emplace_back([t, &roundEnd] {
            for (int i = 0; i < rounds * perRound; ++i) {
                WriteEventLog("session " + std::to_string(t) + " entry " + std::to_string(i) +
                                  "\n" + std::string(300, 'x'),
                              EventLogSuccess);
                // After entries 9, 19, … each session waits, so one rename falls inside every
                // round of ten.
                if (i % perRound == perRound - 1)
                    roundEnd.arrive_and_wait();
            }
        });
    }
    std::vector<std::string> rotated;
    for (int r = 0; r < rounds; ++r) {
        // As soon as the round's first entry made the file, it moves away.
        if (Eventually([&] { return fs::exists(file); }, std::chrono::milliseconds(1))) {
            rotated.push_back(dir_ + "/rotated." + std::to_string(r));
            // Renamed while other sessions may still be writing; the next write must create a
            // fresh file rather than append to the renamed one.
            fs::rename(file, rotated.back());
        } else {
            ADD_FAILURE() << "no new file in round " << r;
        }
        roundEnd.arrive_and_wait();
    }
    for (auto& s : sessions) s.join();
    // The live file is the newest, so it goes last in oldest-to-newest order.
    rotated.push_back(file);

    // next[t] is the index the next entry of session t must carry, so a lost, repeated or
    // reordered entry fails the assert below.
    std::vector<int> next(threads, 0);
    for (const std::string& name : rotated) {
        for (const TEventLogEntry& e : ReadEventLog(name)) {
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(e.Text.c_str(), "session %d entry %d", &t, &i), 2) << e.Text;
            ASSERT_TRUE(t >= 0 && t < threads);
            ASSERT_EQ(i, next[t]) << "session " << t << " in " << name;
            // The body after the first newline must be exactly the 300 x's, proving no entry was
            // cut or mixed with another.
            EXPECT_EQ(e.Text.substr(e.Text.find('\n')), "\n" + std::string(300, 'x'));
            ++next[t];
        }
    }
    EXPECT_EQ(next, std::vector<int>(threads, rounds * perRound));
}

struct CandidateCase {
    const char* name;
    std::vector<std::string> present;  // "system/..." or "program/..."
    const char* expected;              // registered path, "" when the call fails
};

TEST_F(EventLogWriterTest, MessageFileIsSearchedInOrder) {
    const CandidateCase cases[] = {
        {"none", {}, ""},
        {"system first",
         {"system/veltrane_msg.dll", "program/quaylon_event_msg.dll"},
         "system/veltrane_msg.dll"},
        {"program before the second name",
         {"program/veltrane_msg.dll", "system/quaylon_event_msg.dll"},
         "program/veltrane_msg.dll"},
        {"second name in system", {"system/quaylon_event_msg.dll"}, "system/quaylon_event_msg.dll"},
        {"ours beside the program",
         {"program/quaylon_event_msg.dll"},
         "program/quaylon_event_msg.dll"},
    };
    for (const CandidateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty folders so files from an earlier case cannot satisfy the
        // search.
        fs::remove_all(platform_);
        fs::remove_all(program_);
        fs::create_directories(platform_ + "/system");
        fs::create_directories(program_);
        // "system/..." goes under the platform folder as is; anything else drops its
        // eight-character "program/" prefix and goes under the program folder.
        auto full = [&](const std::string& p) {
            return p.rfind("system/", 0) == 0 ? platform_ + "/" + p : program_ + "/" + p.substr(8);
        };
        for (const std::string& p : c.present) Touch(full(p));
        bool ok = RegisterEventMessageFile(program_);
        EXPECT_EQ(ok, *c.expected != '\0');
        if (ok) {
            EXPECT_EQ(Registered(), full(c.expected));
            EXPECT_TRUE(HasTypesSupported());
            // Checks the exact text the registry file holds for TypesSupported, not just the value
            // read back.
            EXPECT_NE(RegistryText().find("\"TypesSupported\"=hex:07,00,00,00"), std::string::npos);
        } else {
            EXPECT_EQ(Registered(), "<no key>");
        }
    }
}

// A registration whose file exists is kept, even though a candidate beside the program also
// exists.
TEST_F(EventLogWriterTest, AnExistingRegistrationStands) {
    Touch(program_ + "/quaylon_event_msg.dll");
    const std::string elsewhere = dir_ + "/custom.msg";
    Touch(elsewhere);
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(EventSourceKey, true));
        reg.WriteString("EventMessageFile", elsewhere);
    }
    EXPECT_TRUE(RegisterEventMessageFile(program_));
    EXPECT_EQ(Registered(), elsewhere);
    EXPECT_FALSE(HasTypesSupported());  // nothing was written

    // A registration naming a vanished file, or an empty one, is renewed.
    for (const std::string& stale : {dir_ + "/vanished.msg", std::string()}) {
        {
            TRegistry reg;
            ASSERT_TRUE(reg.OpenKey(EventSourceKey, true));
            reg.WriteString("EventMessageFile", stale);
            // Removing TypesSupported lets HasTypesSupported below prove the registration was
            // written again.
            reg.DeleteValue("TypesSupported");
        }
        EXPECT_TRUE(RegisterEventMessageFile(program_));
        EXPECT_EQ(Registered(), program_ + "/quaylon_event_msg.dll");
        EXPECT_TRUE(HasTypesSupported());
    }
}

TEST_F(EventLogWriterTest, UnwritableRegistryFails) {
    Touch(program_ + "/quaylon_event_msg.dll");
    std::ofstream(dir_ + "/plain") << "x";
    setenv("QUAYLON_PLATFORM_DIR", (dir_ + "/plain/sub").c_str(), 1);
    // The unmakeable platform folder leaves the registry unwritable, and registration reports
    // false instead of throwing.
    EXPECT_FALSE(RegisterEventMessageFile(program_));
}

TEST_F(EventLogWriterTest, ShippedMessageFileIsFoundBesideThePrograms) {
    const std::string shipped = std::string(QUAYLON_BIN_DIR) + "/quaylon_event_msg.dll";
    ASSERT_TRUE(fs::exists(shipped));
    // QUAYLON_BIN_DIR names the folder the shipped file must sit in for the search beside the
    // programs to find it.
    EXPECT_TRUE(RegisterEventMessageFile(QUAYLON_BIN_DIR));
    EXPECT_EQ(Registered(), shipped);
}

}  // namespace
