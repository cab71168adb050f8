/*
 * Builds the applier object for one CRUD processor thread; the event handling that runs on it is
 * defined elsewhere. Construction turns the options into the applier's names, its last-write
 * states, its create event handler, its metric instruments and the time budget of its batch
 * transactions. The budget comes from a pure function that also reports whether the minimum had to
 * be imposed, and the constructor logs a warning or a debug line accordingly. Nearly everything
 * set here is const afterwards, so a changed option takes effect only through a new applier.
 */
#include "internal/tandry/cea/crud_event_applier.h"

#include <cmath>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace tandry::cea {

namespace le = shared::labelederror;

namespace crud_event_applier_internal {

// Boundaries are in milliseconds, running from 10 ms to 10 minutes; they must stay in ascending
// order.
const std::vector<double> kDurationBuckets = {10,   30,   60,    120,   250,   500,
                                              1000, 6000, 10000, 60000, 600000};
// The same boundaries with 1, 2 and 5 ms added, for the refetch and per-event timings, where
// differences below 10 ms matter.
const std::vector<double> kFineDurationBuckets = {1,   2,   5,    10,   30,    60,    120,
                                                  250, 500, 1000, 6000, 10000, 60000, 600000};

// The group number is left out, so thread 3 of two groups yields the same name; applierID_ is what
// tells them apart.
std::string ApplierName(int thread_num) {
  return base::Sprintf("Change Event Applier %d (CRUD)", thread_num);
}

}  // namespace crud_event_applier_internal

using crud_event_applier_internal::ApplierName;
using crud_event_applier_internal::kDurationBuckets;
using crud_event_applier_internal::kFineDurationBuckets;

// Each field is assigned by hand, so a new field in the struct also needs a line here or it stays
// default-constructed.
crudEventApplierMetrics newCRUDEventApplierMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  // Ties the unit to the bucket lists, so durations recorded in these histograms must be passed in
  // milliseconds.
  auto ms = [](const std::vector<double>& buckets) {
    return metricsdk::InstrumentOptions{.unit = "ms", .bucket_boundaries = buckets};
  };
  crudEventApplierMetrics m;
  // Counts events rather than time, hence no ms unit and boundaries that grow tenfold.
  m.txnAppliedEventCountHist = tdotel::Int64Histogram(
      log, "tandry_cea_crud_applier_txn_size",
      {.description = "The number of events applied within a transaction",
       .bucket_boundaries = {10, 100, 1000, 10000, 100000, 1000000, 10000000}});
  m.txnWriteDurHist =
      tdotel::Int64Histogram(log, "tandry_cea_crud_applier_txn_duration", ms(kDurationBuckets));
  m.txnCommitDurHist = tdotel::Int64Histogram(log, "tandry_cea_crud_applier_txn_commit_duration",
                                              ms(kDurationBuckets));
  m.singleApplyEventCount = tdotel::Int64Counter(log, "tandry_cea_crud_applier_single_count");
  m.singleApplyWriteDurHist = tdotel::Int64Histogram(
      log, "tandry_cea_crud_applier_single_write_duration", ms(kDurationBuckets));
  m.dupeKeyErrorCounter =
      tdotel::Int64Counter(log, "tandry_cea_crud_applier_duplicate_key_errors_count");
  m.oneByOneEventsCounter =
      tdotel::Int64Counter(log, "tandry_cea_crud_applier_one_by_one_events_count");
  m.defaultErrorCounter = tdotel::Int64Counter(log, "tandry_cea_crud_applier_default_error_count");
  m.refetchDurHist = tdotel::Int64Histogram(log, "tandry_cea_crud_applier_refetch_duration",
                                            ms(kFineDurationBuckets));
  m.applyEventDurHist = tdotel::Int64Histogram(log, "tandry_cea_crud_applier_apply_event_duration",
                                               ms(kFineDurationBuckets));
  m.totalEventsAppliedCounter = tdotel::Int64Counter(log, "tandry_cea_total_crud_events_applied");
  m.totalHotDocEvensSkippedCounter =
      tdotel::Int64Counter(log, "tandry_cea_total_hot_doc_crud_events_skipped");
  m.coalesceInputOpsCounter = tdotel::Int64Counter(
      log, "tandry_cea_crud_applier_coalesce_input_ops",
      {.description = "The number of write ops entering coalescing. Excludes capped-collection and "
                      "hot-document ops, which are never coalesced."});
  m.coalesceOutputOpsCounter = tdotel::Int64Counter(
      log, "tandry_cea_crud_applier_coalesce_output_ops",
      {.description = "The number of write ops remaining after coalescing,+ which takes in all "
                      "write ops except capped-collection and hot-document ops."});
  m.coalesceEliminatedCounter = tdotel::Int64Counter(
      log, "tandry_cea_crud_applier_coalesce_eliminated_count",
      {.description = "The number of write ops eliminated by coalescing, by rule"});
  // Each batch weighs the same whatever its size: a batch cut from 10 ops to 1 (90%) and one of
  // 1000 left whole (0%) average 45%, although only 9 of 1010 ops were eliminated.
  m.coalesceReductionPctHist = tdotel::Float64Histogram(
      log, "tandry_cea_crud_applier_coalesce_reduction_pct",
      {.description =
           "The per-batch percentage of write ops eliminated by coalescing. This is an unweighted "
           "per-batch distribution; compute the overall coalescing ratio from the input/output ops "
           "counters instead.",
       .bucket_boundaries = {0, 10, 20, 35, 50, 65, 80, 90, 99}});
  return m;
}

std::pair<base::Duration, bool> transactionMaxDuration(int64_t transaction_lifetime_limit_seconds) {
  // Fractions are dropped: a limit of 60 gives 45 seconds, while 3 gives 2.25 and so 2.
  const auto seconds = static_cast<int64_t>(
      std::floor(0.75 * static_cast<double>(transaction_lifetime_limit_seconds)));
  const base::Duration budget = std::chrono::seconds(seconds);
  // A limit of 2 computes to 1 second and is raised to 2 with the flag set. A limit of 3 computes
  // to exactly 2 and passes unflagged, because the comparison is strict.
  if (budget < minTransactionMaxDuration) return {minTransactionMaxDuration, true};
  return {budget, false};
}

// Members are initialised in their declaration order, not the order written here, so name_ must
// stay declared before ceh_, which reads it. DstClient, UuidMap and RetrySettings are copied
// rather than moved because several initialisers read them.
CRUDEventApplier::CRUDEventApplier(const tdcontext::C& ctx, Options opts)
    : threadNum_(opts.ThreadNum),
      name_(ApplierName(opts.ThreadNum)),
      applierID_(base::Sprintf("group%d_applier%d", opts.GroupID, opts.ThreadNum)),
      srcClient_(std::move(opts.SrcClient)),
      dstClient_(opts.DstClient),
      uuidMap_(opts.UuidMap),
      stats_(std::move(opts.Stats)),
      lws_(NewLastWriteStates(ctx, opts.RetrySettings, opts.DstClient)),
      ct_(opts.RetrySettings, opts.DstClient),
      ceh_(NewCreateEventHandler({.RetrySettings = opts.RetrySettings,
                                  .DstClient = opts.DstClient,
                                  .UUIDMap = opts.UuidMap,
                                  .ApplierName = name_,
                                  .ForDDLApplier = false,
                                  .HandleCappedCollections = opts.HandleCappedCollections})),
      hotDocStates_(std::move(opts.HotDocStates)),
      applyTransactionMaxDuration_(
          transactionMaxDuration(opts.TransactionLifetimeLimitSeconds).first),
      retrySettings_(opts.RetrySettings),
      metrics_(newCRUDEventApplierMetrics(ctx)),
      crudStatsGuard_(std::move(opts.CRUDStatsGuard)),
      ceaGroupIDAttr_(std::move(opts.CEAGroupIDAttr)),
      handleCappedCollections_(opts.HandleCappedCollections) {
  // Tests the member, since opts.CRUDStatsGuard has already been moved from and would be empty
  // here.
  invariant::Assert(&ctx, static_cast<bool>(crudStatsGuard_), "need CRUDStatsGuard");

  // The initialiser kept only the duration, so the function is called again with the same limit to
  // get the flag.
  const bool raised = transactionMaxDuration(opts.TransactionLifetimeLimitSeconds).second;
  const std::string setting = "Setting max length of CRUD event application transaction.";
  if (raised) {
    // The function returns the minimum in place of the value it rejected, so the original figure
    // is worked out again for the message. This formula must match the one in
    // transactionMaxDuration.
    const base::Duration computed = std::chrono::seconds(static_cast<int64_t>(
        std::floor(0.75 * static_cast<double>(opts.TransactionLifetimeLimitSeconds))));
    const std::string floor_text = base::FormatDuration(minTransactionMaxDuration);
    ctx.GetLogger()
        .Warn()
        .Any("transactionLifetimeLimit",
             base::Duration(std::chrono::seconds(opts.TransactionLifetimeLimitSeconds)))
        .Str("applier", String())
        .Any("applyTransactionMaxDuration", applyTransactionMaxDuration_)
        .Msg(setting +
             base::Sprintf("The --transactionLifetimeLimitSeconds value passed to tandry is very "
                           "low. The maximum time tandry would let transactions run before "
                           "committing (%s) is lower than %s. Increasing the maximum time limit "
                           "to %s. Please consider increasing the "
                           "--transactionLifetimeLimitSeconds tandry flag.",
                           base::FormatDuration(computed), floor_text, floor_text));
  } else {
    ctx.GetLogger()
        .Debug()
        .Str("applier", String())
        .Any("applyTransactionMaxDuration", applyTransactionMaxDuration_)
        .Msg(setting);
  }
}

// The options are taken by value and moved on, so a caller that passes an lvalue keeps its own
// copy intact.
std::shared_ptr<CRUDEventApplier> NewCRUDEventApplier(const tdcontext::C& ctx, Options opts) {
  return std::make_shared<CRUDEventApplier>(ctx, std::move(opts));
}

std::string CRUDEventApplier::String() const { return name_; }

// Puts the group's attribute ahead of the given ones; an empty list still yields the group
// attribute, so measurements can be split by group.
metricsdk::MeasurementAttributes CRUDEventApplier::groupAttrs(
    std::vector<metricsdk::KeyValue> extra) const {
  // extra is this call's own copy, so inserting into it and moving it away leaves the caller's
  // list unchanged.
  extra.insert(extra.begin(), ceaGroupIDAttr_);
  return tdotel::WithGlobalAttributes(std::move(extra));
}

}  // namespace tandry::cea
