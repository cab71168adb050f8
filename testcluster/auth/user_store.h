// The test cluster's users: per database and name, the mechanisms a user may authenticate with,
// roles, custom data and the password-derived SCRAM credentials (salt, iteration count, StoredKey
// and ServerKey, computed once when the password is set; the password itself is never kept).
// The createUser, updateUser, dropUser and usersInfo commands and the conversations use it.
//
// Thread-safety: every method may be called from any thread; users are immutable snapshots
// handed out as shared pointers, replaced whole by Update.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/auth/crypto.h"
#include "testcluster/core/value.h"

namespace testcluster::auth {

inline constexpr std::string_view kScramSha1 = "SCRAM-SHA-1";
inline constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";
inline constexpr std::string_view kPlain = "PLAIN";
inline constexpr std::string_view kX509 = "QUARRODB-X509";
inline constexpr std::string_view kAws = "QUARRODB-AWS";
inline constexpr std::string_view kOidc = "QUARRODB-OIDC";
inline constexpr std::string_view kGssapi = "GSSAPI";

// The database of users authenticated outside the server's own passwords.
inline constexpr std::string_view kExternalDb = "$external";

// True for the seven mechanism names above (exact spelling).
bool IsKnownMechanism(std::string_view name);

// What SCRAM keeps of a password (RFC 5802): salt, iteration count, StoredKey = H(ClientKey) and
// ServerKey, with ClientKey and ServerKey the HMACs of "Client Key" and "Server Key" under
// SaltedPassword = Hi(password, salt, iterations).
struct ScramCredential {
  Bytes salt;
  int32_t iterations = 0;
  Bytes stored_key;
  Bytes server_key;

  // REQUIRES: iterations >= 1. `password` is the one SCRAM runs on: the MD5 digest text for
  // SHA-1, the SASLprepped password for SHA-256.
  static ScramCredential Derive(Hash hash, std::string_view password, Bytes salt,
                                int32_t iterations);
};

struct Role {
  std::string role{};
  std::string db{};
  friend bool operator==(const Role&, const Role&) = default;
};

struct User {
  std::string db{};
  std::string name{};
  std::vector<std::string> mechanisms{};  // in the order saslSupportedMechs reports them
  std::vector<Role> roles{};
  std::optional<Document> custom_data{};
  std::optional<ScramCredential> scram_sha1{};
  std::optional<ScramCredential> scram_sha256{};

  bool HasMechanism(std::string_view mechanism) const;
};

// What createUser asks for. Without mechanisms, a user of an ordinary database gets both SCRAM
// mechanisms; a user of $external gets PLAIN when it has a password, else the certificate,
// Kerberos, AWS and OIDC mechanisms.
struct UserSpec {
  std::string db{};
  std::string name{};
  std::optional<std::string> password{};
  std::optional<std::vector<std::string>> mechanisms{};
  std::vector<Role> roles{};
  std::optional<Document> custom_data{};
};

// What updateUser changes; absent fields stay as they are. New mechanisms without a new password
// must be ones the user already has credentials for.
struct UserUpdate {
  std::optional<std::string> password{};
  std::optional<std::vector<std::string>> mechanisms{};
  std::optional<std::vector<Role>> roles{};
  std::optional<Document> custom_data{};
};

struct UserStoreOptions {
  // Used as given, also below the clients' minimum of 4096, so tests can check that a client
  // refuses a weak count. REQUIRES: >= 1.
  int32_t scram_sha1_iterations = 10000;
  int32_t scram_sha256_iterations = 15000;
};

class UserStore {
 public:
  explicit UserStore(UserStoreOptions options = {});

  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Errors: 51003 for an existing user, 2 BadValue for an invalid name, database, mechanism list,
  // a password where none belongs or none where one is needed, or a password SASLprep refuses.
  [[nodiscard]] base::Error Create(UserSpec spec);
  // Errors: 11 UserNotFound, and those of Create for the new values.
  [[nodiscard]] base::Error Update(std::string_view db, std::string_view name, UserUpdate update);
  // Errors: 11 UserNotFound.
  [[nodiscard]] base::Error Drop(std::string_view db, std::string_view name);
  // Removes every user of db (dropAllUsersFromDatabase); returns how many there were.
  int64_t DropAll(std::string_view db);

  // The user, or null. The snapshot stays valid after a later Update or Drop.
  std::shared_ptr<const User> Find(std::string_view db, std::string_view name) const;
  // The users of db (every database when db is nullopt), ordered by database and name.
  std::vector<std::shared_ptr<const User>> List(std::optional<std::string_view> db) const;

  // The entry usersInfo reports for a user: {_id: "db.name", user, db, roles: [{role, db}],
  // mechanisms, customData (when set)}. Credentials are never part of it.
  static Document Info(const User& user);

  // Inserts a user exactly as given, credentials included (for credentials derived from a SCRAM
  // password other than the server's own derivation, as in the published SCRAM examples).
  void PutForTest(User user);
  // Replaces the random salts; `source` receives the hash the salt is for.
  void SetSaltSourceForTest(std::function<Bytes(Hash)> source);

 private:
  using Key = std::pair<std::string, std::string>;  // db, name

  base::Result<User> Build(std::string db, std::string name, std::optional<std::string> password,
                           std::vector<std::string> mechanisms, std::vector<Role> roles,
                           std::optional<Document> custom_data) const;
  Bytes Salt(Hash hash) const;

  const UserStoreOptions options_;

  mutable base::SharedMutex mu_;
  std::map<Key, std::shared_ptr<const User>> users_ GUARDED_BY(mu_);
  std::function<Bytes(Hash)> salt_source_ GUARDED_BY(mu_);
};

}  // namespace testcluster::auth
