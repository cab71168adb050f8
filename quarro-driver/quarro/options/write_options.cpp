#include "quarro-driver/quarro/options/write_options.h"

namespace quarro::options {

namespace {
// The three builders that start with the ordered default copy it now, so a later change of
// DefaultOrdered reaches only builders made after it.
template <class B>
B OrderedByDefault() {
  B builder;
  builder.SetOrdered(DefaultOrdered.load());
  return builder;
}
}  // namespace

InsertManyOptionsBuilder InsertMany() { return OrderedByDefault<InsertManyOptionsBuilder>(); }
BulkWriteOptionsBuilder BulkWrite() { return OrderedByDefault<BulkWriteOptionsBuilder>(); }
ClientBulkWriteOptionsBuilder ClientBulkWrite() {
  return OrderedByDefault<ClientBulkWriteOptionsBuilder>();
}

}  // namespace quarro::options
