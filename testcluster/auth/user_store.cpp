/*
 * Validates users, derives their password credentials and keeps each user as an immutable snapshot
 * behind a shared pointer in one map under a reader-writer lock. Creating a user and changing a
 * password share one build step, which validates and derives keys before the writer lock is taken.
 * An update without a new password edits a copy of the current snapshot instead, since keys cannot
 * be recomputed without the password. Writers swap the pointer in the map and readers copy it, so
 * a reader sees either the old user or the new one, whole. A null error means success throughout.
 */
#include "testcluster/auth/user_store.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/panic.h"
#include "testcluster/auth/saslprep.h"
#include "testcluster/core/errors.h"

namespace testcluster::auth {
namespace {

constexpr int32_t kUserNotFound = 11;
constexpr int32_t kUserExists = 51003;

// Salt lengths a real server uses for the two hashes.
size_t SaltSize(Hash hash) { return hash == Hash::kSha1 ? 16 : 28; }

// These mechanisms belong to users of $external and to no other database; CheckMechanisms relies
// on that split in both directions.
bool IsExternalMechanism(std::string_view m) {
  return m == kPlain || m == kX509 || m == kAws || m == kOidc || m == kGssapi;
}

base::Error BadValue(std::string message) { return CmdError(kBadValue, std::move(message)); }

// The order of each list is kept in the stored user and shows up again in Info, so reordering it
// changes what clients are told.
std::vector<std::string> DefaultMechanisms(std::string_view db, bool has_password) {
  if (db != kExternalDb) return {std::string(kScramSha1), std::string(kScramSha256)};
  if (has_password) return {std::string(kPlain)};
  return {std::string(kX509), std::string(kGssapi), std::string(kAws), std::string(kOidc)};
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Returns null for a list that fits db. The checks run per entry, so the first bad entry decides
// the message: an unknown name is reported as unknown even when it is also repeated.
base::Error CheckMechanisms(std::string_view db, const std::vector<std::string>& mechanisms) {
  if (mechanisms.empty()) return BadValue("mechanisms field must not be empty");
  for (size_t i = 0; i < mechanisms.size(); ++i) {
    const std::string& m = mechanisms[i];
    if (!IsKnownMechanism(m)) return BadValue(fmt::format("Unknown auth mechanism '{}'", m));
    // Looks for m only among the entries before i. With {A, B, A}, i = 2 searches {A, B}, finds A
    // and refuses the list; i = 0 searches an empty range. The lists are short, so the quadratic
    // cost does not matter.
    if (std::find(mechanisms.begin(), mechanisms.begin() + static_cast<ptrdiff_t>(i), m) !=
        mechanisms.begin() + static_cast<ptrdiff_t>(i)) {
      return BadValue(fmt::format("Duplicate auth mechanism '{}'", m));
    }
    // Refuses when exactly one side holds: PLAIN on "app" gives true != false, SCRAM-SHA-256 on
    // $external gives false != true. Lists mixing both kinds therefore fail on every database.
    if (IsExternalMechanism(m) != (db == kExternalDb)) {
      return BadValue(
          fmt::format("Auth mechanism '{}' is not available for users of database {}", m, db));
    }
  }
  return nullptr;
}

}  // namespace

bool IsKnownMechanism(std::string_view name) {
  return name == kScramSha1 || name == kScramSha256 || IsExternalMechanism(name);
}

// The expensive PBKDF2 run happens once, and both keys come from its result. The salt is moved
// into the credential only after that run has read it.
ScramCredential ScramCredential::Derive(Hash hash, std::string_view password, Bytes salt,
                                        int32_t iterations) {
  Bytes salted = Pbkdf2(hash, password, salt, iterations);
  Bytes client_key = Hmac(hash, salted, AsBytes("Client Key"));
  ScramCredential c;
  c.salt = std::move(salt);
  c.iterations = iterations;
  c.stored_key = Digest(hash, client_key);
  c.server_key = Hmac(hash, salted, AsBytes("Server Key"));
  return c;
}

bool User::HasMechanism(std::string_view mechanism) const {
  return std::find(mechanisms.begin(), mechanisms.end(), mechanism) != mechanisms.end();
}

UserStore::UserStore(UserStoreOptions options) : options_(options) {
  // Checked once here, and options_ is const, so Build can pass the counts to Derive without
  // testing them again.
  if (options_.scram_sha1_iterations < 1 || options_.scram_sha256_iterations < 1) {
    base::Panic("testcluster auth: SCRAM iteration counts must be at least 1");
  }
}

// Takes mu_ as a reader, so callers must not hold it. A test source is called under that lock and
// must not call back into a method that writes to the store. Random salts are drawn after the lock
// is released.
Bytes UserStore::Salt(Hash hash) const {
  {
    base::ReaderLock lock(mu_);
    if (salt_source_) return salt_source_(hash);
  }
  return RandomBytes(SaltSize(hash));
}

// Makes a complete User from checked input without reading or changing users_, so it cannot tell
// whether the name is taken. Because Salt locks mu_, calling this with mu_ held would risk a
// deadlock.
base::Result<User> UserStore::Build(std::string db, std::string name,
                                    std::optional<std::string> password,
                                    std::vector<std::string> mechanisms, std::vector<Role> roles,
                                    std::optional<Document> custom_data) const {
  if (name.empty()) return base::Unexpected(BadValue("User names must not be empty"));
  if (db.empty()) return base::Unexpected(BadValue("User databases must not be empty"));
  if (base::Error err = CheckMechanisms(db, mechanisms)) return base::Unexpected(err);
  // Ordinary databases allow SCRAM mechanisms only, and those need a password; on $external just
  // PLAIN does. CheckMechanisms has to pass first for this shortcut to hold.
  bool needs_password = db != kExternalDb || Contains(mechanisms, kPlain);
  if (needs_password && !password) {
    return base::Unexpected(BadValue(
        "Must provide a 'pwd' field for all user documents, except those with '$external' as "
        "the user's source db and no PLAIN mechanism"));
  }
  if (!needs_password && password) {
    return base::Unexpected(BadValue("A password is only accepted with a mechanism that uses one"));
  }
  // The role itself is not looked up; an empty list passes.
  for (const Role& r : roles) {
    if (r.role.empty() || r.db.empty()) {
      return base::Unexpected(BadValue("Roles need a non-empty role name and database"));
    }
  }

  User u;
  if (password) {
    if (Contains(mechanisms, kScramSha1)) {
      // SCRAM-SHA-1 runs on the digest of name and password, never on the password itself.
      std::string digest = Md5Hex(name + ":quarro:" + *password);
      u.scram_sha1 = ScramCredential::Derive(Hash::kSha1, digest, Salt(Hash::kSha1),
                                             options_.scram_sha1_iterations);
    }
    // PLAIN has no credential of its own and shares the SHA-256 one, so a PLAIN user on $external
    // ends up with scram_sha256 set and scram_sha1 empty.
    if (Contains(mechanisms, kScramSha256) || Contains(mechanisms, kPlain)) {
      // Preparation can fail after the SHA-1 keys are already made. That leaves nothing behind, as
      // u is local until it is returned.
      base::Result<std::string> prepared = SaslPrep(*password);
      if (!prepared) {
        return base::Unexpected(
            BadValue("Error preparing password: " + prepared.error().Message()));
      }
      u.scram_sha256 = ScramCredential::Derive(Hash::kSha256, *prepared, Salt(Hash::kSha256),
                                               options_.scram_sha256_iterations);
    }
  }
  // The name is moved only now because the SHA-1 digest above still reads it.
  u.db = std::move(db);
  u.name = std::move(name);
  u.mechanisms = std::move(mechanisms);
  u.roles = std::move(roles);
  u.custom_data = std::move(custom_data);
  return u;
}

// Validates and derives first, then inserts under the writer lock. A taken name is therefore
// noticed only after the derivation, and of two concurrent calls for one name the first to get the
// lock wins.
base::Error UserStore::Create(UserSpec spec) {
  // Must run before the password is moved out of spec, since the default for $external depends on
  // whether there is one.
  std::vector<std::string> mechanisms = spec.mechanisms
                                            ? std::move(*spec.mechanisms)
                                            : DefaultMechanisms(spec.db, spec.password.has_value());
  // Copies, because Build consumes the originals while the key and the error message still need
  // both.
  std::string db = spec.db, name = spec.name;
  // Key derivation runs before the lock is taken: it is the slow part.
  base::Result<User> user =
      Build(std::move(spec.db), std::move(spec.name), std::move(spec.password),
            std::move(mechanisms), std::move(spec.roles), std::move(spec.custom_data));
  if (!user) return user.error();
  base::WriterLock lock(mu_);
  // Inserts a null placeholder and fills it below under the same lock, so no reader can meet the
  // null. For a taken key the stored user stays untouched.
  auto [it, inserted] = users_.try_emplace(Key{db, name}, nullptr);
  if (!inserted)
    return CmdError(kUserExists, fmt::format("User \"{}@{}\" already exists", name, db));
  it->second = std::make_shared<const User>(std::move(*user));
  return nullptr;
}

// Works in two steps: reads the current snapshot and prepares the replacement without holding the
// lock, then locks and swaps it in. Any error leaves the stored user as it was.
base::Error UserStore::Update(std::string_view db, std::string_view name, UserUpdate update) {
  std::shared_ptr<const User> old = Find(db, name);
  if (old == nullptr) {
    return CmdError(kUserNotFound, fmt::format("User '{}@{}' not found", name, db));
  }
  std::vector<std::string> mechanisms = update.mechanisms ? *update.mechanisms : old->mechanisms;
  std::vector<Role> roles = update.roles ? *update.roles : old->roles;
  std::optional<Document> custom = update.custom_data ? update.custom_data : old->custom_data;

  User next;
  // A new password goes through Build, which makes fresh salts and rederives the credentials for
  // all of the resulting mechanisms. This is also the way to add a SCRAM mechanism the user
  // lacked.
  if (update.password) {
    base::Result<User> built = Build(old->db, old->name, std::move(update.password),
                                     std::move(mechanisms), std::move(roles), std::move(custom));
    if (!built) return built.error();
    next = std::move(*built);
  } else {
    // Build would demand a password here, so the mechanism list is checked directly.
    if (base::Error err = CheckMechanisms(old->db, mechanisms)) return err;
    for (const std::string& m : mechanisms) {
      // Mechanisms without a stored credential, such as GSSAPI, are never missing. A user holding
      // just SHA-256 keys who asks for SCRAM-SHA-1 is refused, because its keys need the password.
      bool missing = (m == kScramSha1 && !old->scram_sha1) ||
                     ((m == kScramSha256 || m == kPlain) && !old->scram_sha256);
      if (missing) {
        return BadValue("mechanisms field must be a subset of previously set mechanisms");
      }
    }
    next = *old;
    next.mechanisms = std::move(mechanisms);
    next.roles = std::move(roles);
    next.custom_data = std::move(custom);
    // Credentials of mechanisms the user lost go with them.
    if (!Contains(next.mechanisms, kScramSha1)) next.scram_sha1.reset();
    // The SHA-256 credential stays while either mechanism that uses it remains.
    if (!Contains(next.mechanisms, kScramSha256) && !Contains(next.mechanisms, kPlain)) {
      next.scram_sha256.reset();
    }
  }
  base::WriterLock lock(mu_);
  // Looked up again because the user may have been dropped while the replacement was prepared
  // without the lock.
  auto it = users_.find(Key{std::string(db), std::string(name)});
  if (it == users_.end()) {
    return CmdError(kUserNotFound, fmt::format("User '{}@{}' not found", name, db));
  }
  it->second = std::make_shared<const User>(std::move(next));
  return nullptr;
}

base::Error UserStore::Drop(std::string_view db, std::string_view name) {
  base::WriterLock lock(mu_);
  // Keys are unique, so erase returns 0 or 1.
  if (users_.erase(Key{std::string(db), std::string(name)}) == 0) {
    return CmdError(kUserNotFound, fmt::format("User '{}@{}' not found", name, db));
  }
  return nullptr;
}

int64_t UserStore::DropAll(std::string_view db) {
  base::WriterLock lock(mu_);
  int64_t n = 0;
  for (auto it = users_.begin(); it != users_.end();) {
    if (it->first.first == db) {
      // erase hands back the next iterator; advancing the erased one would be undefined behaviour.
      it = users_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

std::shared_ptr<const User> UserStore::Find(std::string_view db, std::string_view name) const {
  base::ReaderLock lock(mu_);
  auto it = users_.find(Key{std::string(db), std::string(name)});
  // The pointer is copied while the lock is held, which keeps the snapshot alive for the caller
  // after the map drops it.
  return it == users_.end() ? nullptr : it->second;
}

// The order comes from the map, whose pair keys compare by database and then by name.
std::vector<std::shared_ptr<const User>> UserStore::List(std::optional<std::string_view> db) const {
  base::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<const User>> out;
  for (const auto& [key, user] : users_) {
    if (!db || key.first == *db) out.push_back(user);
  }
  return out;
}

// Fields are appended in the order clients see them, and tests compare the whole text. An empty
// role or mechanism list still yields its array, while customData is left out when unset.
Document UserStore::Info(const User& user) {
  Document d;
  d.Append("_id", Value::String(user.db + "." + user.name));
  d.Append("user", Value::String(user.name));
  d.Append("db", Value::String(user.db));
  std::vector<Value> roles;
  for (const Role& r : user.roles) {
    Document rd;
    rd.Append("role", Value::String(r.role)).Append("db", Value::String(r.db));
    roles.push_back(Value::Doc(std::move(rd)));
  }
  d.Append("roles", Value::Array(std::move(roles)));
  std::vector<Value> mechs;
  for (const std::string& m : user.mechanisms) mechs.push_back(Value::String(m));
  d.Append("mechanisms", Value::Array(std::move(mechs)));
  if (user.custom_data) d.Append("customData", Value::Doc(*user.custom_data));
  return d;
}

// Skips all validation and overwrites a user of the same database and name.
void UserStore::PutForTest(User user) {
  base::WriterLock lock(mu_);
  // Copies the names out before user is moved into the snapshot.
  Key key{user.db, user.name};
  users_[std::move(key)] = std::make_shared<const User>(std::move(user));
}

// An empty function brings the random salts back, since Salt tests the source before calling it.
void UserStore::SetSaltSourceForTest(std::function<Bytes(Hash)> source) {
  base::WriterLock lock(mu_);
  salt_source_ = std::move(source);
}

}  // namespace testcluster::auth
