/*
 * Sends dropDatabase through ExecuteBuilder, with an encoder and a null reply callback, so success
 * or failure is all the caller learns.
 */
#include "quarro-driver/driver/operation/drop_database.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"

namespace quarro::operation {

base::Error DropDatabase::command(std::vector<uint8_t>& dst,
                                  const description::SelectedServer&) const {
  // The value is a plain 1 because the command does not name its target here; the database is set
  // apart, through the Database setter.
  bsoncore::AppendInt32Element(dst, "dropDatabase", 1);
  return nullptr;
}

base::Error DropDatabase::Execute(const base::Context& ctx) {
  static const driver::Operation& kConstant = *new driver::Operation([] {
    driver::Operation o;
    o.Name = "dropDatabase";
    o.SendAfterClusterTime = true;
    return o;
  }());
  return ExecuteBuilder(
      ctx, "DropDatabase", kConstant, common_,
      [this](std::vector<uint8_t>& dst, const description::SelectedServer& server) {
        return command(dst, server);
      },
      nullptr);
}

}  // namespace quarro::operation
