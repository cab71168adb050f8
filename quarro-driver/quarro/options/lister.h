// The option-builder pattern shared by every per-operation option of the client library. A builder
// records, in call order, one setter function per option its caller set; the client API merges the
// builders a call was given into one options record with `NewOptions` only when it prepares the
// command. So the last setting of an option wins, within one builder and across builders, and a
// builder may be merged any number of times without changing.
//
//   auto find = options::Find().SetSort(sort).SetLimit(5);
//   base::Result<options::FindOptions> opts = options::NewOptions<options::FindOptions>({&find});
//
// Building only reads a builder, so several threads may build from one builder at once; appending
// to a builder while another thread builds from it is not allowed.
//
// The records and builders are generated from one table per record (see the *_options.h headers):
// each row names a field and its kind, which fixes both the field's type and its setter.

#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/internal_options.h"

namespace quarro::options {

// Changes one field of an options record under construction.
template <class T>
using Setter = std::function<base::Error(T&)>;

// Anything that lists setter functions over records of type T; the builders, and the operation
// layer's wrapper of an already built record.
template <class T>
class Lister {
 public:
  virtual ~Lister() = default;
  // The setters in the order they are to run. The list lives as long as the lister and is not
  // changed while it is being built from.
  virtual const std::vector<Setter<T>>& List() const = 0;
};

// Starts from a record with every field unset and runs, for each lister in order (null ones
// skipped), each of its setters in order (null entries skipped). The first setter that fails ends
// the merge with its error.
template <class T>
[[nodiscard]] base::Result<T> NewOptions(std::span<const Lister<T>* const> listers) {
  T opts{};
  for (const Lister<T>* lister : listers) {
    if (lister == nullptr) continue;
    for (const Setter<T>& set : lister->List()) {
      if (!set) continue;
      if (base::Error err = set(opts)) return base::Unexpected(std::move(err));
    }
  }
  return opts;
}

template <class T>
[[nodiscard]] base::Result<T> NewOptions(std::initializer_list<const Lister<T>*> listers) {
  return NewOptions<T>(std::span<const Lister<T>* const>(listers.begin(), listers.size()));
}

// The kinds of option fields. Each names the setter's argument (`Arg`), the record's field
// (`Field`) and how a setter turns the one into the other when it is called (`Hold`).
namespace kind {

// A flag, number, duration, enumeration or text that must be told apart from "unset": the setter
// copies it, so later changes of the caller's variable do not reach the options.
template <class T>
struct Scalar {
  using Arg = T;
  using Field = std::optional<T>;
  static Field Hold(Arg v) { return Field(std::move(v)); }
};

// A shared record (collation, concern, read preference, registry, nested builder...): the setter
// captures the reference, and the object is read only when the command is built.
template <class T>
struct Ref {
  using Arg = std::shared_ptr<const T>;
  using Field = Arg;
  static Field Hold(Arg v) { return v; }
};

// A record given by value and held by reference to a fresh copy made when the setter is called.
template <class T>
struct CopiedRef {
  using Arg = T;
  using Field = std::shared_ptr<const T>;
  static Field Hold(Arg v) { return std::make_shared<const T>(std::move(v)); }
};

// A value stored as it is, with no "unset" state of its own.
template <class T>
struct Plain {
  using Arg = T;
  using Field = T;
  static Field Hold(Arg v) { return v; }
};

// A dynamic document-like value (AnyValue): copied or referenced as the caller chose.
using Dynamic = Plain<AnyValue>;

}  // namespace kind

// The builder over records of type T; Self is the concrete builder, so that setters chain.
// `Opts` is the recorded list; it only grows.
template <class T, class Self>
class Builder : public Lister<T> {
 public:
  using Record = T;

  std::vector<Setter<T>> Opts;

  const std::vector<Setter<T>>& List() const override { return Opts; }

 protected:
  // Appends a setter that stores the value held now into `field`.
  template <class Kind, class F>
  Self& Add(F T::*field, typename Kind::Arg value) {
    Opts.push_back([field, held = Kind::Hold(std::move(value))](T& opts) -> base::Error {
      opts.*field = held;
      return nullptr;
    });
    return static_cast<Self&>(*this);
  }
};

}  // namespace quarro::options

// Generators over a record table. A builder record's table is a macro taking one callback,
// X(Name, Kind), called once per field in the record's order; each field gets the setter SetName.
// Kinds are written without top-level commas (use an alias). A row may carry further columns
// (such as the document key of the field) for code of its own; the generators ignore them.
//
//   #define TANDRY_LIST_DATABASES_OPTIONS(X) X(NameOnly, kind::Scalar<bool>) ...
//   TANDRY_OPTIONS(ListDatabasesOptions, ListDatabases, TANDRY_LIST_DATABASES_OPTIONS)
//
// declares the record ListDatabasesOptions, its builder ListDatabasesOptionsBuilder and the
// constructor ListDatabases() that returns an empty builder.
#define TANDRY_OPTIONS_FIELD_(Name, Kind, ...) Kind::Field Name{};
#define TANDRY_OPTIONS_BARE_FIELD_(Name, Type) Type Name{};
#define TANDRY_OPTIONS_NO_FIELD_(Name, Type)
#define TANDRY_OPTIONS_SETTER_(Name, Kind, ...)                       \
  Self& Set##Name(Kind::Arg value) {                                  \
    return this->template Add<Kind>(&Record::Name, std::move(value)); \
  }
#define TANDRY_OPTIONS_PLAIN_SETTER_(Name, Kind, ...) \
  auto& Set##Name(Kind::Arg value) {                  \
    Name = Kind::Hold(std::move(value));              \
    return *this;                                     \
  }

// The record alone: one field per table row.
#define TANDRY_OPTIONS_RECORD(RecordName, TABLE) \
  struct RecordName {                            \
    TABLE(TANDRY_OPTIONS_FIELD_)                 \
  };

// The record with the internal options bag `Internal` (no setter) after the table's fields.
#define TANDRY_OPTIONS_RECORD_WITH_INTERNAL(RecordName, TABLE) \
  struct RecordName {                                          \
    TABLE(TANDRY_OPTIONS_FIELD_)                               \
    ::quarro::xoptions::Options Internal;                      \
  };

// The builder `<RecordName>Builder`: one setter per row.
#define TANDRY_OPTIONS_BUILDER(RecordName, TABLE)                            \
  class RecordName##Builder final                                            \
      : public ::quarro::options::Builder<RecordName, RecordName##Builder> { \
   public:                                                                   \
    using Self = RecordName##Builder;                                        \
    TABLE(TANDRY_OPTIONS_SETTER_)                                            \
  };

// Record, builder and the constructor that returns an empty builder.
#define TANDRY_OPTIONS(RecordName, Constructor, TABLE) \
  TANDRY_OPTIONS_RECORD(RecordName, TABLE)             \
  TANDRY_OPTIONS_BUILDER(RecordName, TABLE)            \
  inline RecordName##Builder Constructor() { return {}; }

// The same for a record that carries the internal options bag.
#define TANDRY_OPTIONS_WITH_INTERNAL(RecordName, Constructor, TABLE) \
  TANDRY_OPTIONS_RECORD_WITH_INTERNAL(RecordName, TABLE)             \
  TANDRY_OPTIONS_BUILDER(RecordName, TABLE)                          \
  inline RecordName##Builder Constructor() { return {}; }

// A plain record changed in place by chained setters. Its table takes two callbacks: X(Name, Kind)
// for a field with a setter and I(Name, Type) for a field without one.
#define TANDRY_OPTIONS_PLAIN_RECORD(RecordName, TABLE)            \
  struct RecordName {                                             \
    TABLE(TANDRY_OPTIONS_FIELD_, TANDRY_OPTIONS_BARE_FIELD_)      \
    TABLE(TANDRY_OPTIONS_PLAIN_SETTER_, TANDRY_OPTIONS_NO_FIELD_) \
  };
