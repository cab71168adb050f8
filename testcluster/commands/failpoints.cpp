/*
 * Turns a fail point command into one of three separate settings and answers the queries that
 * consult them. Configure parses into locals and takes the mutex only to store a complete result,
 * so a refused command leaves the earlier setting in force. Check and CheckLostReply spend skip
 * first and times second under that same mutex, so two connections can't consume the same use.
 * IndexBuildsHeld only reads a flag and counts nothing.
 */
#include "testcluster/commands/failpoints.h"

#include <fmt/format.h>

#include "testcluster/core/errors.h"

namespace testcluster {
// Returns nullptr on success. The mode is parsed once for all three points, then each point's
// branch checks its own data and stores its own state, leaving the other two as they were. For
// failCommand the data is checked even when the mode is "off".
base::Error FailPoints::Configure(const Document& command) {
  const Value* name = command.Get("configureFailPoint");
  if (name == nullptr || name->type != Type::kString) {
    return CmdError(kTypeMismatch, "configureFailPoint must name a fail point");
  }
  bool lost_reply_point = name->str == "onPrimaryTransactionalWrite";
  bool hold_point = name->str == "hangAfterStartingIndexBuild";
  if (name->str != "failCommand" && !lost_reply_point && !hold_point) {
    return NotImplemented(fmt::format("fail point '{}'", name->str));
  }
  const Value* mode = command.Get("mode");
  if (mode == nullptr) return CmdError(kBadValue, "missing mode");

  // Mode "off" and an empty mode object both leave these defaults in place: inactive, no limit on
  // uses, nothing skipped.
  bool active = false;
  std::optional<int64_t> times;
  int64_t skip = 0;
  if (mode->type == Type::kString) {
    if (mode->str == "alwaysOn") {
      active = true;
    } else if (mode->str != "off") {
      return CmdError(kBadValue, fmt::format("unknown mode: {}", mode->str));
    }
  } else if (mode->type == Type::kDocument) {
    // The last field decides `active`: {times: 0, skip: 2} ends active and {skip: 2, times: 0}
    // inactive. Neither ever triggers, because the checks also test the remaining times for zero.
    for (const Field& f : mode->doc.fields()) {
      int64_t n = 0;
      if (!f.value.AsInt64(&n) || n < 0) {
        return CmdError(kBadValue, fmt::format("mode.{} must be a non-negative integer", f.key));
      }
      if (f.key == "times") {
        times = n;
        active = n > 0;
      } else if (f.key == "skip") {
        skip = n;
        active = true;
      } else if (f.key == "activationProbability") {
        return NotImplemented("fail point mode 'activationProbability'");
      } else {
        return CmdError(kBadValue, fmt::format("unknown mode: {}", f.key));
      }
    }
  } else {
    return CmdError(kTypeMismatch, "mode must be a string or an object");
  }

  if (hold_point) {
    // The hold is a plain flag without counters, so a counted mode can't be honoured, not even
    // times: 0. {skip: 0} passes and acts like "alwaysOn".
    if (times || skip > 0) return NotImplemented("hangAfterStartingIndexBuild with times or skip");
    base::MutexLock lock(mu_);
    hold_index_builds_ = active;
    return nullptr;
  }

  if (lost_reply_point) {
    bool close = false;
    if (const Value* data = command.Get("data")) {
      if (data->type != Type::kDocument) return CmdError(kTypeMismatch, "data must be an object");
      for (const Field& f : data->doc.fields()) {
        if (f.key != "closeConnection") {
          return NotImplemented(fmt::format("onPrimaryTransactionalWrite option '{}'", f.key));
        }
        close = Truthy(f.value);
      }
    }
    // A dropped connection is the only effect this point has, so switching it on without one is
    // refused; "off" needs no data.
    if (active && !close) {
      return NotImplemented("onPrimaryTransactionalWrite without closeConnection");
    }
    base::MutexLock lock(mu_);
    lost_reply_.active = active;
    lost_reply_.times = times;
    lost_reply_.skip = skip;
    return nullptr;
  }

  FailAction action;
  std::vector<std::string> commands;
  std::optional<std::string> app_name;
  // Gathered apart from the action because the two block options can arrive in either order; they
  // are combined after the loop.
  bool blocking = false;
  std::optional<int64_t> block_ms;
  if (const Value* data = command.Get("data")) {
    if (data->type != Type::kDocument) return CmdError(kTypeMismatch, "data must be an object");
    for (const Field& f : data->doc.fields()) {
      const Value& v = f.value;
      if (f.key == "failCommands") {
        if (v.type != Type::kArray) return CmdError(kTypeMismatch, "failCommands must be an array");
        for (const Field& c : v.doc.fields()) {
          if (c.value.type != Type::kString) {
            return CmdError(kTypeMismatch, "failCommands entries must be strings");
          }
          commands.push_back(c.value.str);
        }
      } else if (f.key == "errorCode") {
        int64_t code = 0;
        if (!v.AsInt64(&code)) return CmdError(kTypeMismatch, "errorCode must be a number");
        action.error_code = static_cast<int32_t>(code);
      } else if (f.key == "errorLabels") {
        if (v.type != Type::kArray) return CmdError(kTypeMismatch, "errorLabels must be an array");
        // Makes the list present even for an empty array, which keeps "no labels at all" distinct
        // from the option being absent.
        action.error_labels.emplace();
        for (const Field& l : v.doc.fields()) action.error_labels->push_back(l.value.str);
      } else if (f.key == "closeConnection") {
        action.close_connection = Truthy(v);
      } else if (f.key == "blockConnection") {
        blocking = Truthy(v);
      } else if (f.key == "blockTimeMS") {
        int64_t ms = 0;
        if (!v.AsInt64(&ms) || ms < 0) return CmdError(kBadValue, "blockTimeMS must be >= 0");
        block_ms = ms;
      } else if (f.key == "writeConcernError") {
        if (v.type != Type::kDocument) {
          return CmdError(kTypeMismatch, "writeConcernError must be an object");
        }
        action.write_concern_error = v.doc;
      } else if (f.key == "failDocuments") {
        if (v.type != Type::kArray)
          return CmdError(kTypeMismatch, "failDocuments must be an array");
        for (const Value* d : v.Items()) {
          const Value* index = d->type == Type::kDocument ? d->doc.Get("index") : nullptr;
          const Value* id = d->type == Type::kDocument ? d->doc.Get("_id") : nullptr;
          int64_t n = 0;
          // Exactly one field is allowed: {index: 0} and {_id: 5} pass, while {}, {index: -1} and
          // {index: 0, _id: 5} are refused. The entry is stored whole, so n serves only this
          // check.
          if (d->type != Type::kDocument || d->doc.size() != 1 ||
              (id == nullptr && index == nullptr) ||
              (index != nullptr && (!index->AsInt64(&n) || n < 0))) {
            return CmdError(kBadValue, "failDocuments entries are {index: n} or {_id: value}");
          }
          action.fail_documents.push_back(*d);
        }
      } else if (f.key == "errorExtraInfo") {
        if (v.type != Type::kDocument) {
          return CmdError(kTypeMismatch, "errorExtraInfo must be an object");
        }
        action.extra_info = v.doc;
      } else if (f.key == "errmsg") {
        if (v.type != Type::kString) return CmdError(kTypeMismatch, "errmsg must be a string");
        action.errmsg = v.str;
      } else if (f.key == "closeConnectionAfterCommand") {
        action.close_after_command = Truthy(v);
      } else if (f.key == "omitOperationTime") {
        action.omit_operation_time = Truthy(v);
      } else if (f.key == "appName") {
        app_name = v.str;
      } else if (f.key == "failInternalCommands") {
        // Every command this server sees comes from a client; there are no internal ones.
      } else {
        return NotImplemented(fmt::format("failCommand option '{}'", f.key));
      }
    }
  }
  // blockConnection needs a time, and blockTimeMS alone blocks nothing.
  if (blocking && !block_ms) return CmdError(kBadValue, "blockConnection requires blockTimeMS");
  action.block_ms = blocking ? static_cast<int>(*block_ms) : 0;
  // An active point with no commands could never match; one being switched off may leave the list
  // out.
  if (active && commands.empty()) return CmdError(kBadValue, "failCommands must not be empty");
  if (!action.fail_documents.empty() && !action.error_code) {
    return CmdError(kBadValue, "failDocuments requires errorCode");
  }

  // Everything is replaced together and nothing is merged, so a remaining count, app name or
  // action from the previous configuration never carries over.
  base::MutexLock lock(mu_);
  active_ = active;
  times_ = times;
  skip_ = skip;
  commands_ = std::move(commands);
  app_name_ = std::move(app_name);
  action_ = std::move(action);
  return nullptr;
}

// The answer holds only for the moment of the call; a caller must ask again to learn that the
// point was switched off.
bool FailPoints::IndexBuildsHeld() {
  base::MutexLock lock(mu_);
  return hold_index_builds_;
}

// With skip 1 and times 2, successive calls return false, true, true and then false until the
// point is configured again.
bool FailPoints::CheckLostReply() {
  base::MutexLock lock(mu_);
  if (!lost_reply_.active) return false;
  if (lost_reply_.skip > 0) {
    --lost_reply_.skip;
    return false;
  }
  if (lost_reply_.times) {
    // An active point can hold zero times when skip followed times in the mode. Without this test
    // the count would go negative and the point would keep firing.
    if (*lost_reply_.times <= 0) return false;
    if (--*lost_reply_.times == 0) lost_reply_.active = false;
  }
  return true;
}

// Command and app name are matched before anything is counted, so a command that doesn't match
// uses up neither skip nor times. The action is returned by copy, so a later Configure can't alter
// one already handed out.
std::optional<FailAction> FailPoints::Check(std::string_view command, std::string_view app_name) {
  base::MutexLock lock(mu_);
  if (!active_) return std::nullopt;
  bool listed = false;
  for (const std::string& c : commands_) listed = listed || c == command;
  if (!listed) return std::nullopt;
  if (app_name_ && *app_name_ != app_name) return std::nullopt;
  if (skip_ > 0) {
    --skip_;
    return std::nullopt;
  }
  if (times_) {
    if (*times_ <= 0) return std::nullopt;
    // The use that brings the count to zero still triggers; only the next call finds the point
    // off.
    if (--*times_ == 0) active_ = false;
  }
  return action_;
}

}  // namespace testcluster
