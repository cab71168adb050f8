// Payload: what a hash aggregator is handed for one document: its key and, unless the document is
// gone, its sum. Implemented by the initial scan's and the change stream's payloads; an aggregator
// reads them on its own task. ForEachFunc: the per-document callback of an aggregator's contents.

#pragma once

#include <functional>

#include "base/error.h"
#include "quarro-go/option/option.h"
#include "verifier/hashcomp/key.h"
#include "verifier/hashcomp/sum.h"

namespace verifier::hashcomp {

class Payload {
 public:
  virtual ~Payload() = default;
  // Present for a document that exists (scanned, inserted, updated, replaced); absent for a
  // delete.
  virtual quarrogo::option::Option<Sum> Checksum() const = 0;
  // Whether the document no longer exists.
  virtual bool IsDelete() const = 0;
  // The document key; lives as long as the payload.
  virtual const hashcomp::Key& Key() const = 0;
  // Whether the document existed before this payload, perhaps under another key: the payloads of
  // an update or a replace, whose event names the document by its key after the change. An
  // aggregator that does not hold Key() (with fields besides _id) then first removes the one
  // entry it holds under another key for the same _id, the document as it was before its shard
  // key changed.
  virtual bool MayFollowKeyChange() const { return false; }
};

// Called once per document with its key and sum; the first error stops the iteration.
using ForEachFunc = std::function<base::Error(const Key& key, Sum sum)>;

}  // namespace verifier::hashcomp
