/*
 * Accounts live in a list guarded by one recursive mutex, and every account method locks it
 * through its owning collection. Login runs through LoginAccess: the before-event may change a
 * private copy of the password, MatchAccount looks up the account and sets the handle and access
 * level, and the after-event may change either. CheckLogin wraps that call and then always
 * releases the handle.
 */
#include "UserAccounts.h"

// ---------------------------------------------------------------- account

TUserAccount::TUserAccount(TUserAccounts& collection, uint32_t id)
    : collection_(&collection), id_(id) {}

bool TUserAccount::PasswordMatches(const std::string& password) const {
    // The lock covers both the collection's case rule and this account's Password, which other
    // threads may edit.
    auto lock = collection_->Lock();
    return collection_->CaseSensitivePasswords ? Password == password
                                               : SameText(Password, password);
}

void TUserAccount::Assign(const TUserAccount& source) {
    Attributes = source.Attributes;
    UserName = source.UserName;
    Password = source.Password;
    RealName = source.RealName;
    // The identifier and the owning collection stay those of this account.
    Access = source.Access;
}

// ---------------------------------------------------------------- accounts

int TUserAccounts::Count() const {
    auto lock = Lock();
    return static_cast<int>(items_.size());
}

TUserAccount& TUserAccounts::AccountAt(int index) const {
    // The lock ends on return, so the reference is only sound while the caller holds Lock().
    auto lock = Lock();
    if (index < 0 || index >= static_cast<int>(items_.size())) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return *items_[static_cast<size_t>(index)];
}

TUserAccount* TUserAccounts::AccountByName(const std::string& name) const {
    auto lock = Lock();
    for (const auto& account : items_) {
        // The first match in list order wins, so with case-insensitive names "Bob" finds an
        // earlier "bob".
        if (CaseSensitiveUsernames ? account->UserName == name
                                   : SameText(account->UserName, name)) {
            return account.get();
        }
    }
    return nullptr;
}

TUserAccount& TUserAccounts::AddAccount() {
    auto lock = Lock();
    // nextID_ is not reset by Clear or Delete, so identifiers keep counting upward.
    items_.push_back(std::make_unique<TUserAccount>(*this, nextID_++));
    return *items_.back();
}

void TUserAccounts::Clear() {
    auto lock = Lock();
    items_.clear();
}

void TUserAccounts::Delete(int index) {
    auto lock = Lock();
    // Bounds check; the recursive mutex lets AccountAt lock again.
    AccountAt(index);
    items_.erase(items_.begin() + index);
}

void TUserAccounts::Assign(const TUserAccounts& source) {
    if (&source == this) {
        return;
    }
    // Both mutexes are taken together by std::scoped_lock's deadlock avoidance, so two lists
    // assigning into each other at once cannot lock each other out.
    std::scoped_lock both(mutex_, source.mutex_);
    items_.clear();
    for (const auto& account : source.items_) {
        // AddAccount locks mutex_ again (recursive) and gives each copy a new identifier.
        AddAccount().Assign(*account);
    }
    // The case rules are the owning manager's options: they stay.
}

std::optional<TUserAccounts::TAccountCopy> TUserAccounts::FindAccount(
    const std::string& name) const {
    auto lock = Lock();
    const TUserAccount* account = AccountByName(name);
    if (account == nullptr) {
        return std::nullopt;
    }
    // A copy, so the caller may use it after the lock is released.
    TAccountCopy copy;
    copy.ID = account->ID();
    copy.UserName = account->UserName;
    copy.Password = account->Password;
    copy.RealName = account->RealName;
    copy.Access = account->Access;
    copy.Attributes = account->Attributes;
    return copy;
}

std::optional<std::string> TUserAccounts::GetAttribute(const std::string& name,
                                                       const std::string& attribute) const {
    auto lock = Lock();
    const TUserAccount* account = AccountByName(name);
    if (account == nullptr) {
        return std::nullopt;
    }
    return account->Attributes.Values(attribute);
}

bool TUserAccounts::SetAttribute(const std::string& name, const std::string& attribute,
                                 const std::string& value) {
    auto lock = Lock();
    TUserAccount* account = AccountByName(name);
    if (account == nullptr) {
        return false;
    }
    account->Attributes.SetValue(attribute, value);
    return true;
}

bool TUserAccounts::WithAccount(const std::string& name,
                                const std::function<void(TUserAccount&)>& action) {
    auto lock = Lock();
    TUserAccount* account = AccountByName(name);
    if (account == nullptr) {
        return false;
    }
    // The action runs under the lock; if it throws, the lock is still released as the exception
    // leaves.
    action(*account);
    return true;
}

void TUserAccounts::ForEach(const std::function<void(TUserAccount&)>& action) {
    auto lock = Lock();
    for (const auto& account : items_) {
        action(*account);
    }
}

// ---------------------------------------------------------------- managers

bool TCustomUserManager::CheckLogin(const std::string& user, const std::string& password) {
    uint32_t handle = NoUserHandle;
    int32_t access = LoginAccess(user, password, handle);
    // Example: a refused login leaves AccessDenied (INT32_MIN), so granted is false.
    bool granted = access >= 0;
    // Reached only when no event threw; the handle, whether an account's ID or NoUserHandle, is
    // released either way.
    ReleaseHandle(handle);
    return granted;
}

int32_t TCustomUserManager::LoginAccess(const std::string& user, const std::string& password,
                                        uint32_t& handle) {
    handle = NoUserHandle;
    int32_t access = AccessDenied;
    std::string pass = password;  // the events may change it for this check only
    RunBeforeAuthentication(user, pass, handle, access);
    // TUserManager's MatchAccount resets handle and access first, so only a password changed by
    // the before-event affects the result; the after-event can still override both.
    MatchAccount(user, pass, handle, access);
    RunAfterAuthentication(user, pass, handle, access);
    return access;
}

void TCustomUserManager::QueryUserChallenge(bool& accept, const std::string&,
                                            std::string& challenge) {
    accept = true;
    challenge.clear();
}

void TCustomUserManager::ReleaseHandle(uint32_t handle) {
    // The event takes a non-const reference; changes it makes stay in this local.
    uint32_t copy = handle;
    RunHandleReleased(copy);
}

void TCustomUserManager::NoteUserDisconnect(const std::string&) {}

void TCustomUserManager::RunBeforeAuthentication(const std::string& user, std::string& password,
                                                 uint32_t& handle, int32_t& access) {
    if (OnBeforeAuthentication) {
        OnBeforeAuthentication(*this, user, password, handle, access);
    }
}

void TCustomUserManager::RunAfterAuthentication(const std::string& user, std::string& password,
                                                uint32_t& handle, int32_t& access) {
    if (OnAfterAuthentication) {
        OnAfterAuthentication(*this, user, password, handle, access);
    }
}

void TCustomUserManager::RunHandleReleased(uint32_t& handle) {
    if (OnHandleReleased) {
        OnHandleReleased(*this, handle);
    }
}

TCustomUserManagerOptions TUserManager::Options() const {
    auto lock = accounts_->Lock();
    TCustomUserManagerOptions options = 0;
    if (accounts_->CaseSensitiveUsernames) {
        // Example: both rules on gives 3 (1 | 2).
        options |= umoCaseSensitiveUsername;
    }
    if (accounts_->CaseSensitivePasswords) {
        options |= umoCaseSensitivePassword;
    }
    return options;
}

void TUserManager::SetOptions(TCustomUserManagerOptions options) {
    auto lock = accounts_->Lock();
    accounts_->CaseSensitiveUsernames = (options & umoCaseSensitiveUsername) != 0;
    // Bits other than the two known ones are ignored.
    accounts_->CaseSensitivePasswords = (options & umoCaseSensitivePassword) != 0;
}

void TUserManager::MatchAccount(const std::string& user, std::string& password, uint32_t& handle,
                                int32_t& access) {
    handle = NoUserHandle;
    // Set before the lookup, so a missing name or a wrong password leaves NoUserHandle and
    // AccessDenied.
    access = AccessDenied;
    auto lock = accounts_->Lock();
    const TUserAccount* account = accounts_->AccountByName(user);
    // PasswordMatches takes the same recursive lock again.
    if (account == nullptr || !account->PasswordMatches(password)) {
        return;
    }
    handle = account->ID();
    // The account's level is returned as stored; a negative one is refused by CheckLogin.
    access = account->Access;
}
