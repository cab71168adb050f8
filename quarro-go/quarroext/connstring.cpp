/*
 * Tests the scheme prefix, case-sensitively, before the whole connection string goes to the
 * generic URL parser.
 */
#include "quarro-go/quarroext/connstring.h"

namespace quarrogo::quarroext {

base::Result<base::URL> ParseConnStringURL(std::string_view conn_string) {
  if (!conn_string.starts_with("quarrodb://") && !conn_string.starts_with("quarrodb+srv://")) {
    return base::Unexpected(ErrNotQuarroURLScheme);
  }
  return base::URL::Parse(conn_string);
}

}  // namespace quarrogo::quarroext
