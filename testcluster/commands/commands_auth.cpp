// Authentication and users: saslStart, saslContinue, authenticate (X.509) and logout on the
// connection's AuthSession, and createUser, updateUser, dropUser, dropAllUsersFromDatabase and
// usersInfo on the deployment's user store. Passwords travel only into the store, which keeps
// derived credentials; no reply or error text carries one.

#include <fmt/format.h>

#include "testcluster/auth/auth_server.h"
#include "testcluster/auth/session.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// Turns login and user-management commands into calls on two objects: the connection's auth
// session and the deployment's user store. The login handlers hand the request database and the
// raw body to the session and return its result or error unchanged. The user handlers first read
// their arguments through the small *Arg readers, which give an error, an empty optional for an
// absent field, or a value, so a malformed command fails before the store is touched. After a
// store change they call RecordWrite. The table at the end binds command names to handlers and is
// handed out as a span.
constexpr int32_t kMissingField = 40414;

// The request's database goes along with the body because the mechanism fields alone do not say
// which database the login was sent to.
base::Result<Document> SaslStart(CommandEnv& env) {
  return env.conn.auth->SaslStart(env.request.db, env.body);
}

base::Result<Document> SaslContinue(CommandEnv& env) {
  return env.conn.auth->SaslContinue(env.request.db, env.body);
}

base::Result<Document> Authenticate(CommandEnv& env) {
  return env.conn.auth->Authenticate(env.request.db, env.body);
}

base::Result<Document> Logout(CommandEnv& env) {
  env.conn.auth->Logout();
  return Document();
}

// Builds the type error the argument readers share. The path is the command name plus the field,
// so a numeric pwd in createUser is reported as 'createUser.pwd'.
base::Error WrongType(const CommandEnv& env, std::string_view field, const Value& v,
                      std::string_view expected) {
  return CmdError(kTypeMismatch,
                  fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type '{}'",
                              env.name, field, TypeName(v.type), expected));
}

// The user name in the command's first field.
base::Result<std::string> UserNameArg(const CommandEnv& env) {
  // The command's first field is keyed by the command name and carries the user name as its value,
  // so the body must hold at least one field. That is also why env.name is passed as the field
  // name in the error, giving a path such as 'dropUser.dropUser'.
  const Value& v = env.body.fields()[0].value;
  if (v.type != Type::kString) return base::Unexpected(WrongType(env, env.name, v, "string"));
  return v.str;
}

// Keeps three outcomes apart: an error for a value of another type, an empty optional for an
// absent field, and the string otherwise. An explicit null is a value of another type, so it is an
// error and not the same as leaving the field out.
base::Result<std::optional<std::string>> StringArg(const CommandEnv& env, std::string_view field) {
  const Value* v = env.body.Get(field);
  if (v == nullptr) return std::optional<std::string>();
  if (v->type != Type::kString) return base::Unexpected(WrongType(env, field, *v, "string"));
  return std::optional<std::string>(v->str);
}

// roles: [ "name" (a role of the command's database) or {role, db} ].
base::Result<std::optional<std::vector<auth::Role>>> RolesArg(const CommandEnv& env) {
  // On database "a", ["read", {role: "readWrite", db: "b"}] becomes read on a and readWrite on b.
  // An empty array gives an optional holding an empty vector, which callers treat as roles being
  // given.
  const Value* v = env.body.Get("roles");
  if (v == nullptr) return std::optional<std::vector<auth::Role>>();
  if (v->type != Type::kArray) return base::Unexpected(WrongType(env, "roles", *v, "array"));
  std::vector<auth::Role> roles;
  for (const Value* item : v->Items()) {
    if (item->type == Type::kString) {
      roles.push_back({item->str, env.request.db});
      continue;
    }
    // The type test comes first so that doc is consulted only for documents. Other item types
    // leave both pointers null and end in the same error as a missing role or db.
    const Value* role = item->type == Type::kDocument ? item->doc.Get("role") : nullptr;
    const Value* db = item->type == Type::kDocument ? item->doc.Get("db") : nullptr;
    if (role == nullptr || db == nullptr || role->type != Type::kString ||
        db->type != Type::kString) {
      return base::Unexpected(CmdError(
          kBadValue, "Role names must be either strings or objects with 'role' and 'db' strings"));
    }
    roles.push_back({role->str, db->str});
  }
  return std::optional<std::vector<auth::Role>>(std::move(roles));
}

// Checks only that the field is an array of strings; the names themselves are passed on unjudged.
// A bad item is reported under the array's own field name, without its position.
base::Result<std::optional<std::vector<std::string>>> MechanismsArg(const CommandEnv& env) {
  const Value* v = env.body.Get("mechanisms");
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (v->type != Type::kArray) return base::Unexpected(WrongType(env, "mechanisms", *v, "array"));
  std::vector<std::string> names;
  for (const Value* item : v->Items()) {
    if (item->type != Type::kString) {
      return base::Unexpected(WrongType(env, "mechanisms", *item, "string"));
    }
    names.push_back(item->str);
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

// What createUser and updateUser read beside the name.
struct UserFields {
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> mechanisms;
  std::optional<std::vector<auth::Role>> roles;
  std::optional<Document> custom_data;
};

// Reads the optional fields in a fixed order and stops at the first error, so a command with both
// a bad pwd and bad roles reports pwd. The unsupported options are refused before any of them is
// read.
base::Result<UserFields> ReadUserFields(const CommandEnv& env) {
  // An absent or truthy digestPassword passes; just the falsy form is refused.
  if (const Value* digest = env.body.Get("digestPassword"); digest != nullptr && !Truthy(*digest)) {
    return base::Unexpected(NotImplemented("digestPassword: false"));
  }
  // Presence alone is refused here, so even an empty array gives the error.
  if (env.body.Get("authenticationRestrictions") != nullptr) {
    return base::Unexpected(NotImplemented("authenticationRestrictions"));
  }
  UserFields f;
  base::Result<std::optional<std::string>> pwd = StringArg(env, "pwd");
  if (!pwd) return base::Unexpected(pwd.error());
  f.password = std::move(*pwd);
  base::Result<std::optional<std::vector<std::string>>> mechs = MechanismsArg(env);
  if (!mechs) return base::Unexpected(mechs.error());
  f.mechanisms = std::move(*mechs);
  base::Result<std::optional<std::vector<auth::Role>>> roles = RolesArg(env);
  if (!roles) return base::Unexpected(roles.error());
  f.roles = std::move(*roles);
  base::Result<std::optional<Document>> custom = DocArg(env, "customData");
  if (!custom) return base::Unexpected(custom.error());
  f.custom_data = std::move(*custom);
  return f;
}

base::Result<Document> CreateUser(CommandEnv& env) {
  base::Result<std::string> name = UserNameArg(env);
  if (!name) return base::Unexpected(name.error());
  base::Result<UserFields> f = ReadUserFields(env);
  if (!f) return base::Unexpected(f.error());
  // Only createUser demands roles, which is why the check is here and not in ReadUserFields. An
  // empty array satisfies it.
  if (!f->roles) {
    return base::Unexpected(
        CmdError(kMissingField, "BSON field 'createUser.roles' is missing but a required field"));
  }
  // The check above guarantees that roles holds a value to move out. Password, mechanisms and
  // customData go on as optionals, so the store still sees whether each was given.
  auth::UserSpec spec{.db = env.request.db,
                      .name = std::move(*name),
                      .password = std::move(f->password),
                      .mechanisms = std::move(f->mechanisms),
                      .roles = std::move(*f->roles),
                      .custom_data = std::move(f->custom_data)};
  // A base::Error converts to true when it holds an error, so this branch is the failure path and
  // RecordWrite below is reached only after a successful change.
  if (base::Error err = env.state.auth.users().Create(std::move(spec))) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

base::Result<Document> UpdateUser(CommandEnv& env) {
  base::Result<std::string> name = UserNameArg(env);
  if (!name) return base::Unexpected(name.error());
  base::Result<UserFields> f = ReadUserFields(env);
  if (!f) return base::Unexpected(f.error());
  // Tests whether the fields were given, not whether they hold anything: roles: [] counts as an
  // update, while a command with just the user name is refused.
  if (!f->password && !f->mechanisms && !f->roles && !f->custom_data) {
    return base::Unexpected(
        CmdError(kBadValue, "Must specify at least one field to update in updateUser"));
  }
  auth::UserUpdate update{.password = std::move(f->password),
                          .mechanisms = std::move(f->mechanisms),
                          .roles = std::move(f->roles),
                          .custom_data = std::move(f->custom_data)};
  if (base::Error err = env.state.auth.users().Update(env.request.db, *name, std::move(update))) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

base::Result<Document> DropUser(CommandEnv& env) {
  base::Result<std::string> name = UserNameArg(env);
  if (!name) return base::Unexpected(name.error());
  if (base::Error err = env.state.auth.users().Drop(env.request.db, *name)) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

base::Result<Document> DropAllUsers(CommandEnv& env) {
  // Having no users to drop is not an error: the reply then carries n: 0, and the write is
  // recorded all the same.
  int64_t n = env.state.auth.users().DropAll(env.request.db);
  env.RecordWrite();
  Document r;
  r.Append("n", Value::Int64(n));
  return r;
}

// usersInfo: 1 (the database's users), "name", {user, db}, or an array of the last two;
// {forAllDBs: true} on admin lists every user.
base::Result<Document> UsersInfo(CommandEnv& env) {
  // These flags are refused only when truthy, so a client that sends showCredentials: false gets
  // its answer. The filter below is refused whenever present.
  for (std::string_view flag :
       {"showCredentials", "showPrivileges", "showAuthenticationRestrictions"}) {
    const Value* v = env.body.Get(flag);
    if (v != nullptr && Truthy(*v))
      return base::Unexpected(NotImplemented(fmt::format("usersInfo {}", flag)));
  }
  if (env.body.Get("filter") != nullptr)
    return base::Unexpected(NotImplemented("usersInfo filter"));
  const auth::UserStore& users = env.state.auth.users();
  std::vector<std::shared_ptr<const auth::User>> found;
  const Value& arg = env.body.fields()[0].value;

  // Looks up one user and appends it to found. A malformed name is an error, but an unknown user
  // is simply left out, and a name repeated in an array is listed twice. Returning nullptr means
  // success.
  auto find_one = [&](const Value& v) -> base::Error {
    // The string form falls back on the command's database; the document form must name its own.
    std::string db = env.request.db;
    std::string name;
    if (v.type == Type::kString) {
      name = v.str;
    } else {
      const Value* u = v.type == Type::kDocument ? v.doc.Get("user") : nullptr;
      const Value* d = v.type == Type::kDocument ? v.doc.Get("db") : nullptr;
      if (u == nullptr || d == nullptr || u->type != Type::kString || d->type != Type::kString) {
        return CmdError(kBadValue,
                        "User name must be a string or an object with 'user' and 'db' strings");
      }
      name = u->str;
      db = d->str;
    }
    if (std::shared_ptr<const auth::User> user = users.Find(db, name)) found.push_back(user);
    return nullptr;
  };

  // Must be tested before the final branch, where find_one would reject this document for lacking
  // user and db.
  if (arg.type == Type::kDocument && arg.doc.Get("forAllDBs") != nullptr) {
    if (env.request.db != "admin") {
      return base::Unexpected(
          CmdError(kBadValue, "forAllDBs may only be given on the admin database"));
    }
    found = users.List(std::nullopt);
  } else if (arg.type == Type::kArray) {
    // Items go through find_one, so a number, valid as the whole argument, is an error inside an
    // array. The first bad item fails the command and nothing found so far is returned.
    for (const Value* item : arg.Items()) {
      if (base::Error err = find_one(*item)) return base::Unexpected(err);
    }
  } else if (arg.IsNumber()) {
    // Any number selects this listing, not just 1.
    found = users.List(env.request.db);
  } else {
    if (base::Error err = find_one(arg)) return base::Unexpected(err);
  }
  std::vector<Value> out;
  // found holds shared pointers, so a user dropped in the meantime stays alive until its reply
  // document is built.
  for (const auto& u : found) out.push_back(Value::Doc(auth::UserStore::Info(*u)));
  Document r;
  r.Append("users", Value::Array(std::move(out)));
  return r;
}

// Shared by createUser and updateUser. It must stay defined above kAuth, which is initialized from
// it.
const std::vector<std::string_view> kUserFields = {
    "pwd", "roles", "customData", "mechanisms", "digestPassword", "authenticationRestrictions"};

// The login commands and logout have Access::kAlways, since a connection must reach them before it
// has logged in. Options the handlers refuse as not implemented are listed beside the ones they
// use.
const CommandSpec kAuth[] = {
    {"saslStart",
     SaslStart,
     false,
     false,
     {"mechanism", "payload", "options", "autoAuthorize"},
     Access::kAlways,
     true},
    {"saslContinue",
     SaslContinue,
     false,
     false,
     {"conversationId", "payload"},
     Access::kAlways,
     true},
    {"authenticate", Authenticate, false, false, {"mechanism", "user"}, Access::kAlways, true},
    {"logout", Logout, false, false, {}, Access::kAlways, true},
    {"createUser", CreateUser, false, false, kUserFields, Access::kWrite},
    {"updateUser", UpdateUser, false, false, kUserFields, Access::kWrite},
    {"dropUser", DropUser, false, false, {}, Access::kWrite},
    {"dropAllUsersFromDatabase", DropAllUsers, false, false, {}, Access::kWrite},
    {"usersInfo",
     UsersInfo,
     false,
     false,
     {"showCredentials", "showPrivileges", "showAuthenticationRestrictions", "filter"},
     Access::kRead},
};

}  // namespace

// The span points at an array with static storage, so it stays valid after the call. The array is
// filled during static initialization, so initializers in other source files must not rely on it.
std::span<const CommandSpec> AuthCommands() { return kAuth; }

}  // namespace testcluster
