/*
 * Builds errors of the driver's layers by hand and compares both the verdict and the exact reason
 * text that IsTransientError gives. The small factories fill one error type each, and Check runs a
 * table of cases in which an empty reason stands for a refusal. The main table pairs rules with
 * their near misses and sets some rules against each other. The remaining tests cover a canceled
 * context, the full lists of codes and labels, and an error with two transient codes.
 */
#include "quarro-go/quarroext/transient.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::quarroext {
namespace transient_test {

namespace driver = quarro::driver;
namespace topology = quarro::topology;

// Creates a T and lets fill set its public fields before the error is handed out. T must be named
// at the call, since it cannot be deduced from a lambda; the lambdas can then take auto&.
template <class T>
base::Error Make(std::function<void(T&)> fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

// The default message "failed" matches none of the text rules, so with it only the code and the
// labels can decide.
base::Error Command(int32_t code, std::string message = "failed",
                    std::vector<std::string> labels = {}) {
  return Make<quarro::CommandError>([&](auto& e) {
    e.code = code;
    e.message = std::move(message);
    e.labels = std::move(labels);
  });
}

// Serves two kinds of case: with a network text inside, the inner error decides; joined with an
// authentication code, it stands for a failed handshake.
base::Error InConnection(base::Error wrapped) {
  return topology::NewConnectionError("db:27017[-1]", std::move(wrapped), true, "");
}

// The text is the same for both values of timeout, so only the flag tells them apart.
base::Error Net(bool timeout) {
  return Make<topology::NetError>([&](auto& e) {
    e.op = "read";
    e.text = "i/o timeout";
    e.timeout = timeout;
  });
}

// The classifier finds pool errors by a cast to the RetryablePoolError interface, so a local class
// that implements it is enough to drive that rule both ways.
class PoolError final : public base::ErrorImpl, public driver::RetryablePoolError {
 public:
  explicit PoolError(bool retryable) : retryable_(retryable) {}
  std::string Message() const override { return "pool cleared"; }
  std::string_view TypeName() const override { return "test.PoolError"; }
  bool Retryable() const override { return retryable_; }

 private:
  bool retryable_;
};

// The write error with code 11000 is present in both variants and is not transient, so the
// difference in verdict comes from the write concern error alone.
base::Error WriteExceptionWithWCE(bool with_wce) {
  return Make<quarro::WriteException>([&](auto& e) {
    quarro::WriteError we;
    we.code = 11000;
    we.message = "E11000 duplicate key error";
    e.write_errors.errors.push_back(we);
    if (with_wce) {
      quarro::WriteConcernError wce;
      wce.code = 100;
      e.write_concern_error = wce;
    }
  });
}

struct Case {
  const char* name;
  base::Error err;
  std::string reason;  // empty: not transient
};

void Check(const base::Context& ctx, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [transient, reason] = IsTransientError(ctx, c.err);
    // Verdict and reason are checked separately, so a refusal that still returns a reason fails
    // too.
    EXPECT_EQ(transient, !c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

const std::string kNetwork = "error is a network error";

TEST(IsTransientError, Rules) {
  // The inner text "no suitable servers" is not one the network rule knows, so the error's type
  // has to decide.
  base::Error server_selection = Make<topology::ServerSelectionError>(
      [](auto& e) { e.Wrapped = base::New("no suitable servers"); });
  // Has no code, and "reset" is no known network text, which leaves the label as the only ground
  // for acceptance.
  base::Error labeled_network = Make<driver::Error>([](auto& e) {
    e.message = "reset";
    e.labels = {"NetworkError"};
  });
  // The background context is live, which the client timeout case near the end of the table needs.
  // Where two rules compete, base::Join puts both grounds into one error; code 6 serves as the
  // ground to accept, as it is transient by itself.
  Check(base::Context::Background(),
        {
            {"null", nullptr, ""},
            {"plain error", base::New("boom"), ""},
            {"non-retryable sentinel beats a transient code",
             base::Join({ErrNonRetryable, Command(6)}), ""},
            {"the mocked client's sentinel", base::Wrap(ErrMockClientNonRetryable, "x"), ""},
            {"write exception carrying a write concern error", WriteExceptionWithWCE(true),
             "error is a write concern error"},
            {"write exception without one: judged by its codes", WriteExceptionWithWCE(false), ""},
            // Wrapped, the exception no longer answers the write concern test itself; its codes
            // (100 and 11000) are not transient.
            {"wrapped write exception",
             sharederrors::WrapWithMessage(WriteExceptionWithWCE(true), "w"), ""},
            {"a public write concern error in the chain",
             base::Wrap(Make<quarro::WriteConcernError>([](auto& e) { e.code = 100; }), "w"),
             "error is a write concern error"},
            {"canceled root cause beats a transient code",
             base::Join({base::ErrCanceled, Command(6)}), ""},
            {"socket error", base::Wrap(Net(false), "reading"), kNetwork},
            {"deadline exceeded", base::Wrap(base::ErrDeadlineExceeded, "reading"), kNetwork},
            {"end of stream", topology::ErrEOF, kNetwork},
            {"no reachable servers", base::New("no reachable servers"), kNetwork},
            {"longer text", base::New("no reachable servers: db:27017"), ""},
            {"Closed explicitly", base::New("Closed explicitly"), kNetwork},
            {"connection closed", base::New("connection closed"), kNetwork},
            {"unexpected end of stream", base::Wrap(quarro::bson::ErrUnexpectedEOF, "decoding"),
             kNetwork},
            {"NetworkError label", labeled_network, kNetwork},
            {"connection error over a network error", InConnection(base::New("connection closed")),
             "error is a connection error"},
            {"connection error over something else", InConnection(base::New("tls: bad cert")), ""},
            {"13 alone", Command(13), ""},
            {"13 during the handshake", base::Join({InConnection(base::New("auth")), Command(13)}),
             "error is an authentication failure during a connection handshake"},
            {"not master without a code", base::New("node is not master"),
             "error is a 'not master' error"},
            {"not master with a code", Command(2, "not master"), ""},
            {"transient code", Command(189),
             "error has transient error code (189): PrimarySteppedDown"},
            {"transient label", Command(2, "x", {"RetryableWriteError"}),
             "error has transient error label: RetryableWriteError"},
            {"retryable pool error", base::MakeError<PoolError>(true),
             "error is a retryable pool error"},
            {"pool error not retryable", base::MakeError<PoolError>(false), ""},
            {"server selection error", server_selection, "error is a server selection error"},
            {"72 with the afterClusterTime text",
             Command(72,
                     "readConcern afterClusterTime value must not be greater than the current "
                     "clusterTime"),
             "error is an InvalidOptions errors about the given afterClusterTime"},
            {"72 alone", Command(72, "bad option"), ""},
            {"a timeout of the client library", base::MakeError<quarro::TimeoutError>(),
             "error is a timeout error"},
            {"close codes that are not transient", Command(24), ""},
            {"duplicate key", Command(11000), ""},
            {"collection UUID mismatch", Command(361), ""},
        });
}

// The client timeout is accepted by the last rule, which asks the context. The deadline error is
// accepted earlier, by the network rule, which does not.
TEST(IsTransientError, TimeoutsNeedALiveContextButDeadlinesDoNot) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceled before the check, so that ctx already reports an error when the classifier asks it.
  cancel(nullptr);
  Check(ctx, {
                 {"client-side timeout once the context ended",
                  base::MakeError<quarro::TimeoutError>(), ""},
                 {"deadline exceeded whatever the context",
                  base::Wrap(base::ErrDeadlineExceeded, "find"), kNetwork},
             });
}

TEST(IsTransientError, EveryTransientCodeAndLabel) {
  const ErrorCodeSet codes = TransientErrCodes();
  // A code added to or dropped from the list must be matched here, in the check at the end of this
  // test and in the header's comment.
  EXPECT_EQ(codes.size(), 60u);
  for (ErrorCode code : codes) {
    SCOPED_TRACE(code.String());
    // Comparing the whole reason shows that the code rule accepted the error, not an earlier rule.
    EXPECT_EQ(
        IsTransientError(base::Context::Background(), Command(code.Int32())).second,
        base::Sprintf("error has transient error code (%d): %s", code.Int64(), code.String()));
    // As a write concern error's code inside a write command error reply too.
    base::Error wce = Make<driver::WriteCommandError>([&](auto& e) {
      driver::WriteError we;
      we.code = code.Int64();
      e.write_errors.errors.push_back(we);
    });
    EXPECT_TRUE(IsTransientError(base::Context::Background(), base::Wrap(wce, "w")).first);
  }
  // Code 2 is not transient, so each of these errors can pass only by its label.
  for (std::string_view label : kTransientErrorLabels) {
    SCOPED_TRACE(label);
    EXPECT_EQ(
        IsTransientError(base::Context::Background(), Command(2, "x", {std::string(label)})).second,
        "error has transient error label: " + std::string(label));
  }
  EXPECT_EQ(HandshakeAuthErrCodes(),
            (ErrorCodeSet{UserNotFound, Unauthorized, AuthenticationFailed}));
  // The accessors hand out copies.
  ErrorCodeSet copy = TransientErrCodes();
  copy.clear();
  EXPECT_EQ(TransientErrCodes().size(), 60u);
}

// An error with two transient codes names either of them.
TEST(IsTransientError, TwoTransientCodes) {
  // The codes sit in two write errors of one exception that has no write concern error, so the
  // verdict has to come from the codes.
  base::Error err = Make<quarro::WriteException>([](auto& e) {
    quarro::WriteError a, b;
    a.code = 6;
    b.code = 91;
    e.write_errors.errors = {a, b};
  });
  std::string reason = IsTransientError(base::Context::Background(), base::Wrap(err, "w")).second;
  // The classifier stops at the first transient code of an ErrorCodeSet, and this test does not
  // fix the order in which the set yields them.
  EXPECT_TRUE(reason == "error has transient error code (6): HostUnreachable" ||
              reason == "error has transient error code (91): ShutdownInProgress")
      << reason;
}

}  // namespace transient_test
}  // namespace quarrogo::quarroext
