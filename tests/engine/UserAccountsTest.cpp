// The user manager: lookups, password rules, events, handles and the lock
// shared by logins and the host's attribute writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "UserAccounts.h"

namespace {

// Holds the accounts lock from the add until all three fields are set. The refill in the
// concurrent test calls this while it already holds that lock, so that test relies on Lock() being
// re-entrant on the same thread. The returned reference outlives the lock.
TUserAccount& AddUser(TUserManager& m, const std::string& name, const std::string& password,
                      int32_t access = 0) {
    auto lock = m.Accounts().Lock();
    TUserAccount& a = m.Accounts().AddAccount();
    a.UserName = name;
    a.Password = password;
    a.Access = access;
    return a;
}

TEST(UserAccounts, LoginDecisions) {
    // Each row gives options, credentials and the expected verdict against two accounts:
    // "bob"/"Secret" with access 0, and "locked"/"x" with access -1.
    struct Case {
        TCustomUserManagerOptions options;
        const char* user;
        const char* password;
        bool granted;
    } cases[] = {
        {0, "bob", "Secret", true},
        {0, "BOB", "sECRET", true},
        {umoCaseSensitiveUsername | umoCaseSensitivePassword, "BOB", "Secret", false},
        {umoCaseSensitiveUsername | umoCaseSensitivePassword, "bob", "sECRET", false},
        {umoCaseSensitiveUsername | umoCaseSensitivePassword, "bob", "Secret", true},
        {umoCaseSensitivePassword, "BOB", "Secret", true},
        {0, "nobody", "Secret", false},
        {0, "bob", "", false},
        {0, "locked", "x", false},  // access -1
        {0, "", "", false},
    };
    for (const Case& c : cases) {
        // A fresh manager for each row, so the options of one row never carry into the next.
        TUserManager m;
        AddUser(m, "bob", "Secret");
        AddUser(m, "locked", "x", -1);
        // Options are set after the accounts exist, and the rows still follow them. With 0,
        // "BOB"/"sECRET" passes; with only umoCaseSensitivePassword, "BOB"/"Secret" passes but a
        // wrong-case password would not.
        m.SetOptions(c.options);
        EXPECT_EQ(m.Options(), c.options);
        // The loop has no SCOPED_TRACE, so the streamed credentials name the failing row.
        EXPECT_EQ(m.CheckLogin(c.user, c.password), c.granted) << c.user << "/" << c.password;
    }
}

TEST(UserAccounts, UnknownUserHasNoHandleAndNoAccess) {
    TUserManager m;
    AddUser(m, "bob", "pw");
    // Starts from a value that is not the sentinel, so the next check proves a refused login
    // writes the handle instead of leaving it.
    uint32_t handle = 7;
    EXPECT_EQ(m.LoginAccess("alice", "pw", handle), AccessDenied);
    EXPECT_EQ(handle, NoUserHandle);
    // Pins both sentinels to fixed raw values. AccessDenied is the int32 with only the sign bit
    // set, the most negative value.
    EXPECT_EQ(NoUserHandle, 4294967294u);
    EXPECT_EQ(AccessDenied, static_cast<int32_t>(0x80000000u));
}

TEST(UserAccounts, BeforeEventCanOnlyChangeThePassword) {
    TUserManager m;
    AddUser(m, "bob", "right");
    m.OnBeforeAuthentication = [](TCustomUserManager&, const std::string&, std::string&,
                                  uint32_t& handle, int32_t& access) {
        // Setting handle and access here does not rescue a wrong password, because the account
        // check replaces both.
        handle = 1;
        access = 0;  // overwritten by the account check
    };
    EXPECT_FALSE(m.CheckLogin("bob", "wrong"));
    // The password arrives by non-const reference. Replacing it makes the account check compare
    // "right", so any typed password is granted.
    m.OnBeforeAuthentication = [](TCustomUserManager&, const std::string&, std::string& pw,
                                  uint32_t&, int32_t&) { pw = "right"; };
    EXPECT_TRUE(m.CheckLogin("bob", "anything"));
}

TEST(UserAccounts, AfterEventSeesTheOutcomeAndDecides) {
    TUserManager m;
    AddUser(m, "first", "a");
    AddUser(m, "second", "b");
    uint32_t seenHandle = 0;
    int32_t seenAccess = 0;
    std::string seenPassword;
    m.OnAfterAuthentication = [&](TCustomUserManager&, const std::string&, std::string& pw,
                                  uint32_t& handle, int32_t& access) {
        seenHandle = handle;
        seenAccess = access;
        seenPassword = pw;
    };
    EXPECT_TRUE(m.CheckLogin("second", "b"));
    // Identifiers follow the order of adding from zero: "first" got 0 and "second" got 1.
    EXPECT_EQ(seenHandle, 1u);  // the account's identifier
    EXPECT_EQ(seenAccess, 0);
    EXPECT_EQ(seenPassword, "b");
    EXPECT_TRUE(m.CheckLogin("first", "a"));
    EXPECT_EQ(seenHandle, 0u);

    // Whatever access the after-event leaves decides the result. Setting 0 grants "nobody", who
    // has no account.
    m.OnAfterAuthentication = [](TCustomUserManager&, const std::string&, std::string&, uint32_t&,
                                 int32_t& access) { access = 0; };
    EXPECT_TRUE(m.CheckLogin("nobody", "x"));

    // An error of the event passes out, and no handle is released.
    int released = 0;
    // Counts releases, to show that a throw out of the after-event skips the release that every
    // other check ends with.
    m.OnHandleReleased = [&](TCustomUserManager&, uint32_t&) { ++released; };
    m.OnAfterAuthentication = [](TCustomUserManager&, const std::string& user, std::string&,
                                 uint32_t&, int32_t&) {
        throw ENetException(user + ": User ou mot de passe incorrect");
    };
    EXPECT_THROW(m.CheckLogin("first", "a"), ENetException);
    EXPECT_EQ(released, 0);
}

TEST(UserAccounts, HandleIsReleasedAfterEveryCheckWithACopy) {
    TUserManager m;
    AddUser(m, "bob", "pw");
    std::vector<uint32_t> released;
    // Records each released handle. The write of 99 tests whether the event is handed the caller's
    // own variable.
    m.OnHandleReleased = [&](TCustomUserManager&, uint32_t& handle) {
        released.push_back(handle);
        handle = 99;
    };
    m.CheckLogin("bob", "pw");
    m.CheckLogin("bob", "bad");
    uint32_t mine = 0;
    m.ReleaseHandle(mine);
    // A good login releases the account's identifier 0, a refused one releases NoUserHandle, and
    // the explicit call releases its argument.
    EXPECT_EQ(released, (std::vector<uint32_t>{0u, NoUserHandle, 0u}));
    // ReleaseHandle hands the event a copy, so the caller's variable keeps 0.
    EXPECT_EQ(mine, 0u);
}

TEST(UserAccounts, IdentifiersContinueAfterClearAndFirstNameWins) {
    TUserManager m;
    AddUser(m, "a", "1");
    AddUser(m, "b", "2");
    // "a" and "b" took identifiers 0 and 1. Clear empties the list, but the counter is kept, so
    // the next account gets 2.
    m.Accounts().Clear();
    EXPECT_EQ(m.Accounts().Count(), 0);
    TUserAccount& again = AddUser(m, "a", "first");
    EXPECT_EQ(again.ID(), 2u);
    // "A" matches "a" without regard to case. Lookup returns the first match, so the password read
    // back is "first".
    AddUser(m, "A", "second");
    EXPECT_EQ(m.Accounts().FindAccount("a")->Password, "first");
    EXPECT_FALSE(m.Accounts().FindAccount("zz").has_value());

    TUserManager copy;
    // The copied accounts arrive in order with their fields, but copy[0] has identifier 0, not its
    // source's 2. Identifiers come from the receiving manager's own counter.
    copy.SetAccounts(m.Accounts());
    EXPECT_EQ(copy.Accounts().Count(), 2);
    EXPECT_EQ(copy.Accounts()[0].ID(), 0u);
    EXPECT_EQ(copy.Accounts()[1].Password, "second");
}

// Writing the accounts copies the accounts only: the case rules are the
// receiving manager's options and stay as they were.
TEST(UserAccounts, WritingTheAccountsKeepsTheManagersOptions) {
    TUserManager source;
    AddUser(source, "bob", "Secret");
    source.SetOptions(umoCaseSensitiveUsername | umoCaseSensitivePassword);
    TUserManager target;
    target.SetAccounts(source.Accounts());
    // The target keeps its default options, so "BOB"/"secret" passes here although the source was
    // strict.
    EXPECT_EQ(target.Options(), 0u);
    EXPECT_TRUE(target.CheckLogin("BOB", "secret"));

    source.SetOptions(0);
    target.SetOptions(umoCaseSensitivePassword);
    target.SetAccounts(source.Accounts());
    // The second write also leaves the target's own password rule in place, so "secret" no longer
    // matches "Secret".
    EXPECT_EQ(target.Options(), static_cast<unsigned>(umoCaseSensitivePassword));
    EXPECT_FALSE(target.CheckLogin("bob", "secret"));
}

TEST(UserAccounts, AttributeAccessorsHoldTheLock) {
    TUserManager m;
    AddUser(m, "bob", "pw");
    // The user name and attribute name are matched without regard to case, as "BOB" and "rootpath"
    // show.
    EXPECT_TRUE(m.Accounts().SetAttribute("BOB", "RootPath", "/srv/bob"));
    EXPECT_EQ(m.Accounts().GetAttribute("bob", "rootpath").value(), "/srv/bob");
    // An existing user with no such attribute reads as a present empty string. An unknown user
    // reads as nullopt, so the two cases can be told apart.
    EXPECT_EQ(m.Accounts().GetAttribute("bob", "missing").value(), "");
    EXPECT_FALSE(m.Accounts().GetAttribute("alice", "RootPath").has_value());
    EXPECT_FALSE(m.Accounts().SetAttribute("alice", "RootPath", "x"));
    EXPECT_TRUE(m.Accounts().WithAccount("bob", [](TUserAccount& a) { a.RealName = "Bob"; }));
    EXPECT_EQ(m.Accounts().FindAccount("bob")->RealName, "Bob");
    // Writing an empty value removes the attribute rather than storing "", so the count drops to
    // 0.
    m.Accounts().SetAttribute("bob", "RootPath", "");
    EXPECT_EQ(m.Accounts().FindAccount("bob")->Attributes.Count(), 0);
}

// Logins and attribute writes on several threads while another thread
// clears and refills the list, as the host's purge and restart do.
TEST(UserAccounts, ConcurrentLoginDisconnectPurgeAndRefill) {
    TUserManager m;
    auto fill = [&] {
        // Holds the lock from Clear to the twentieth add. The nested Lock() inside AddUser is
        // taken on the same thread.
        auto lock = m.Accounts().Lock();
        m.Accounts().Clear();
        for (int i = 0; i < 20; ++i) {
            AddUser(m, "user" + std::to_string(i), "pw" + std::to_string(i));
        }
    };
    fill();
    // Writes an attribute from inside CheckLogin through the sender. The static_cast holds because
    // the sender here is this TUserManager.
    m.OnAfterAuthentication = [](TCustomUserManager& sender, const std::string& user, std::string&,
                                 uint32_t&, int32_t& access) {
        if (access >= 0) {
            static_cast<TUserManager&>(sender).Accounts().SetAttribute(user, "handleconnexion",
                                                                       "1");
        }
    };
    std::atomic<bool> done{false};
    std::atomic<int> wrongOutcome{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Staggers the threads: at i = 0, thread 0 starts on user0 and thread 3 on user3,
                // so different threads log in to different accounts at once.
                int n = (i + t) % 20;
                std::string user = "user" + std::to_string(n);
                // During a refill the account may be missing: refused then.
                if (m.CheckLogin(user, "wrong")) {
                    ++wrongOutcome;
                }
                m.CheckLogin(user, "pw" + std::to_string(n));
                // Clears the attribute right away, which races with the purger's ForEach over the
                // same accounts.
                m.Accounts().SetAttribute(user, "handleconnexion", "");
            }
        });
    }
    threads.emplace_back([&] {
        // done is set only after the login threads join, so refills and purges overlap the whole
        // run.
        while (!done.load()) {
            fill();
            m.Accounts().ForEach([](TUserAccount& a) { a.Attributes.Clear(); });
        }
    });
    for (int t = 0; t < 4; ++t) {
        threads[t].join();
    }
    done = true;
    threads.back().join();
    EXPECT_EQ(wrongOutcome.load(), 0);
    // The last refill completed under the lock, so all 20 accounts are present.
    EXPECT_EQ(m.Accounts().Count(), 20);
    EXPECT_TRUE(m.CheckLogin("user7", "pw7"));
}

TEST(UserAccounts, BaseManagerDefaults) {
    TUserManager m;
    bool accept = false;
    std::string challenge = "x";
    // challenge starts as "x", so an empty result shows the default writes it.
    m.QueryUserChallenge(accept, "bob", challenge);
    EXPECT_TRUE(accept);
    EXPECT_EQ(challenge, "");
    // No account exists, and disconnect notice for an unknown name still does not throw.
    EXPECT_NO_THROW(m.NoteUserDisconnect("bob"));
    EXPECT_EQ(m.Options(), 0u);
}

}  // namespace
