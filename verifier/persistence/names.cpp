/*
 * Joins the shared prefix and a per-side suffix into a database name, so source and destination
 * metadata stay apart.
 */
#include "verifier/persistence/names.h"

#include "base/format.h"

namespace verifier::persistence {

std::string DatabaseNameFor(std::string_view client_type) {
  std::string_view suffix = client_type;
  if (client_type == "source") suffix = "src";
  if (client_type == "destination") suffix = "dst";
  return base::Sprintf("%s_%s", kDatabaseNamePrefix, suffix);
}

}  // namespace verifier::persistence
