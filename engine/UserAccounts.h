// The user manager: an account list (name, password, access level, name=value
// attributes), the login check, and events before and after the check.
//
// Threads: logins run on connection threads while the host's own thread may
// clear, refill or edit the accounts. Every operation here takes the
// accounts' lock; code that holds a TUserAccount reference (AccountAt,
// AccountByName, AddAccount) must hold the lock from TUserAccounts::Lock()
// for as long as it uses it, or use the lock-holding accessors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RunTime.h"

class TCustomUserManager;
class TUserAccounts;

// The handle that stands for no user.
constexpr uint32_t NoUserHandle = 0xFFFFFFFEu;
// The access level of a refused login; a login is granted at 0 or more.
constexpr int32_t AccessDenied = INT32_MIN;

using TUserManagerAuthenticationEvent =
    std::function<void(TCustomUserManager& Sender, const std::string& AUsername,
                       std::string& VPassword, uint32_t& VUserHandle, int32_t& VUserAccess)>;
using TUserHandleEvent = std::function<void(TCustomUserManager& Sender, uint32_t& VUserHandle)>;

// Set members (bit masks).
enum TCustomUserManagerOption : unsigned {
    umoCaseSensitiveUsername = 1u << 0,
    umoCaseSensitivePassword = 1u << 1,
};
using TCustomUserManagerOptions = unsigned;

class TUserAccount {
  public:
    explicit TUserAccount(TUserAccounts& collection, uint32_t id);

    // name=value lines.
    TStringList Attributes;
    std::string UserName;
    // Stored unchanged.
    std::string Password;
    std::string RealName;
    int32_t Access = 0;

    // The number the collection gave this account when it was added; never
    // reused in that collection.
    uint32_t ID() const { return id_; }
    TUserAccounts& Collection() const { return *collection_; }
    // Compares by the collection's password case rule.
    virtual bool PasswordMatches(const std::string& password) const;
    virtual ~TUserAccount() = default;
    // Copies the fields (not the identifier).
    void Assign(const TUserAccount& source);

  private:
    TUserAccounts* collection_;
    uint32_t id_;
};

class TUserAccounts {
  public:
    TUserAccounts() = default;
    TUserAccounts(const TUserAccounts&) = delete;
    TUserAccounts& operator=(const TUserAccounts&) = delete;

    bool CaseSensitiveUsernames = false;
    bool CaseSensitivePasswords = false;

    // The lock of the list and of every account's fields and attributes.
    // Recursive: the accessors below may be called while holding it.
    std::unique_lock<std::recursive_mutex> Lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

    // ---- raw access: hold Lock() while using the references
    int Count() const;
    TUserAccount& AccountAt(int index) const;
    TUserAccount& operator[](int index) const { return AccountAt(index); }
    // The first account named `name` (case rule of CaseSensitiveUsernames).
    TUserAccount* AccountByName(const std::string& name) const;
    // Appends an empty account and returns it.
    TUserAccount& AddAccount();
    void Clear();
    void Delete(int index);
    // Replaces the accounts by copies of `source`'s (new identifiers); the
    // case rules stay.
    void Assign(const TUserAccounts& source);

    // ---- lock-holding accessors
    // A copy of the named account's fields: name, password, real name,
    // access, attributes, identifier.
    struct TAccountCopy {
        uint32_t ID = 0;
        std::string UserName, Password, RealName;
        int32_t Access = 0;
        TStringList Attributes;
    };
    std::optional<TAccountCopy> FindAccount(const std::string& name) const;
    // The value of attribute `attribute` of the named account; nullopt when
    // there is no such account.
    std::optional<std::string> GetAttribute(const std::string& name,
                                            const std::string& attribute) const;
    // Sets (an empty value removes) an attribute; false when no such account.
    bool SetAttribute(const std::string& name, const std::string& attribute,
                      const std::string& value);
    // Runs `action` on the named account under the lock; false when none.
    bool WithAccount(const std::string& name, const std::function<void(TUserAccount&)>& action);
    // Runs `action` on every account in order under the lock.
    void ForEach(const std::function<void(TUserAccount&)>& action);

  private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<TUserAccount>> items_;
    uint32_t nextID_ = 0;
};

class TCustomUserManager {
  public:
    TCustomUserManager() = default;
    virtual ~TCustomUserManager() = default;
    TCustomUserManager(const TCustomUserManager&) = delete;
    TCustomUserManager& operator=(const TCustomUserManager&) = delete;

    TUserManagerAuthenticationEvent OnAfterAuthentication;
    TUserManagerAuthenticationEvent OnBeforeAuthentication;
    TUserHandleEvent OnHandleReleased;

    // The login decision: access >= 0; the handle ends with the check. An
    // exception of an event passes out (and no handle is released).
    bool CheckLogin(const std::string& user, const std::string& password);
    // The access level; the user handle goes to `handle`.
    int32_t LoginAccess(const std::string& user, const std::string& password, uint32_t& handle);
    // Base: accept, no challenge.
    virtual void QueryUserChallenge(bool& accept, const std::string& user, std::string& challenge);
    void ReleaseHandle(uint32_t handle);
    // A user left (called at disconnect). Base: nothing.
    virtual void NoteUserDisconnect(const std::string& user);

    virtual TCustomUserManagerOptions Options() const { return 0; }
    virtual void SetOptions(TCustomUserManagerOptions) {}

  protected:
    virtual void RunBeforeAuthentication(const std::string& user, std::string& password,
                                         uint32_t& handle, int32_t& access);
    virtual void MatchAccount(const std::string& user, std::string& password, uint32_t& handle,
                              int32_t& access) = 0;
    virtual void RunAfterAuthentication(const std::string& user, std::string& password,
                                        uint32_t& handle, int32_t& access);
    virtual void RunHandleReleased(uint32_t& handle);
};

class TUserManager : public TCustomUserManager {
  public:
    TUserManager() = default;

    TUserAccounts& Accounts() const { return *accounts_; }
    // Copies the given accounts into the owned list.
    void SetAccounts(const TUserAccounts& accounts) { accounts_->Assign(accounts); }

    TCustomUserManagerOptions Options() const override;
    void SetOptions(TCustomUserManagerOptions options) override;

  protected:
    void MatchAccount(const std::string& user, std::string& password, uint32_t& handle,
                      int32_t& access) override;

  private:
    std::unique_ptr<TUserAccounts> accounts_ = std::make_unique<TUserAccounts>();
};
