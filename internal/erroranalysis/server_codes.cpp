/*
 * Collects the server codes held in an error chain by walking it depth first and testing each
 * object against the known error kinds. Each object adds its own codes before the walk moves to
 * what it wraps, so outer codes come before inner ones. All results gather in one vector passed
 * down the recursion, and the membership query is a plain search over that vector.
 */
#include "internal/erroranalysis/server_codes.h"

#include <algorithm>

#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"

namespace erroranalysis {
namespace {

// Chains are acyclic in practice; the bound only keeps a malformed one from exhausting the stack.
constexpr int kMaxChainDepth = 10000;

void AddCode(std::vector<int64_t>& codes, int64_t code) {
  // Zero stands for "no code", so dropping it here keeps it out of the result for every error
  // kind.
  if (code != 0) codes.push_back(code);
}

// The codes one error object carries itself, without looking at what it wraps.
void OwnCodes(const base::ErrorImpl* e, std::vector<int64_t>& codes) {
  namespace driver = quarro::driver;
  // This test comes first and returns, so an object that also matches a kind below does not have
  // its codes added twice.
  if (const auto* server = dynamic_cast<const quarro::ServerError*>(e)) {
    for (int64_t code : server->ErrorCodes()) AddCode(codes, code);
    return;
  }
  if (const auto* cmd = dynamic_cast<const driver::Error*>(e)) {
    AddCode(codes, cmd->code);
  } else if (const auto* wce = dynamic_cast<const driver::WriteConcernError*>(e)) {
    AddCode(codes, wce->code);
  } else if (const auto* wcmd = dynamic_cast<const driver::WriteCommandError*>(e)) {
    for (const driver::WriteError& we : wcmd->write_errors.errors) AddCode(codes, we.code);
    if (wcmd->write_concern_error) AddCode(codes, wcmd->write_concern_error->code);
  } else if (const auto* we = dynamic_cast<const driver::WriteError*>(e)) {
    AddCode(codes, we->code);
  } else if (const auto* qf = dynamic_cast<const driver::QueryFailureError*>(e)) {
    // The reply came from outside: read its code only when it is well formed.
    quarro::bsoncore::Document reply(qf->response);
    // Validate returns an error, so the negation means the reply is well formed. A reply without a
    // usable "code" adds nothing.
    if (!reply.Validate()) {
      if (auto code = reply.Lookup("code").AsInt64OK()) AddCode(codes, *code);
    }
  } else if (const auto* pwce = dynamic_cast<const quarro::WriteConcernError*>(e)) {
    AddCode(codes, pwce->code);
  } else if (const auto* cbw = dynamic_cast<const quarro::ClientBulkWriteException*>(e)) {
    for (int64_t code : cbw->ErrorCodes()) AddCode(codes, code);
  }
}

void Walk(const base::Error& err, std::vector<int64_t>& codes, int depth) {
  // Past the bound the walk stops quietly: codes found so far are kept and deeper ones are left
  // out.
  if (!err || depth > kMaxChainDepth) return;
  OwnCodes(err.get(), codes);
  // With A wrapping B and C, and B wrapping D, the order is A, B, D, C.
  for (const base::Error& inner : err.Unwrap()) Walk(inner, codes, depth + 1);
}

}  // namespace

std::vector<int64_t> ErrorCodesFromError(const base::Error& err) {
  std::vector<int64_t> codes;
  Walk(err, codes, 0);
  return codes;
}

bool ErrorHasAnyCode(const base::Error& err, std::initializer_list<int64_t> codes) {
  std::vector<int64_t> found = ErrorCodesFromError(err);
  return std::any_of(found.begin(), found.end(), [&](int64_t c) {
    return std::find(codes.begin(), codes.end(), c) != codes.end();
  });
}

}  // namespace erroranalysis
