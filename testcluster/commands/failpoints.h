// Fail points set by the `configureFailPoint` command, one set per server. "failCommand" fails,
// delays or drops chosen commands, a given number of times or until switched off;
// "onPrimaryTransactionalWrite" with closeConnection applies a retryable write and then drops
// the connection instead of answering (a lost reply). Safe for
// concurrent use: every connection of the server consults the same set.

#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

// What a triggered failCommand does to one command, in this order: block for block_ms, close
// the connection without a reply, fail with error_code (and labels), or run the command and add
// write_concern_error to its reply. Without errorLabels the reply gets the labels the server
// would add itself; with them (even none), exactly those. This server's own additions:
// failDocuments ([{index: n} or {_id: v}], for insert) fails those documents alone, each as a
// write error with error_code and errmsg (an ordered insert stops at the first), and
// closeConnectionAfterCommand runs the command and closes the connection instead of replying,
// and omitOperationTime leaves operationTime out of the reply (as a server of a standalone does).
// A getMore failed with 175 QueryPlanKilled ends its cursor, as a killed plan does.
struct FailAction {
  int block_ms = 0;
  bool close_connection = false;
  bool close_after_command = false;
  bool omit_operation_time = false;
  std::vector<Value> fail_documents;
  std::optional<std::string> errmsg;
  std::optional<int32_t> error_code;
  std::optional<std::vector<std::string>> error_labels;
  std::optional<Document> write_concern_error;
  // Fields the failure's reply carries beside code and errmsg, as servers explain some codes
  // (361's actualCollection).
  std::optional<Document> extra_info;
};

class FailPoints {
 public:
  // Runs `configureFailPoint`: { configureFailPoint: "failCommand", mode: "alwaysOn" | "off" |
  // { times: n } | { skip: n }, data: { failCommands: [...], errorCode, errorLabels,
  // closeConnection, blockConnection, blockTimeMS, writeConcernError, errorExtraInfo, appName } }.
  [[nodiscard]] base::Error Configure(const Document& command);

  // The action for a command named `command` from a client whose hello named `app_name`, when
  // the fail point is on and applies; counts the use against the mode.
  std::optional<FailAction> Check(std::string_view command, std::string_view app_name);

  // True when a retryable write that has just been applied must lose its reply; counts the use.
  bool CheckLostReply();

  // "hangAfterStartingIndexBuild" (alwaysOn or off): while on, index builds stay unfinished.
  bool IndexBuildsHeld();

 private:
  base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::optional<int64_t> times_ GUARDED_BY(mu_);  // remaining triggers; nullopt = always
  int64_t skip_ GUARDED_BY(mu_) = 0;              // matching commands to let through first
  std::vector<std::string> commands_ GUARDED_BY(mu_);
  std::optional<std::string> app_name_ GUARDED_BY(mu_);
  FailAction action_ GUARDED_BY(mu_);
  struct {
    bool active = false;
    std::optional<int64_t> times;
    int64_t skip = 0;
  } lost_reply_ GUARDED_BY(mu_);
  bool hold_index_builds_ GUARDED_BY(mu_) = false;
};

}  // namespace testcluster
