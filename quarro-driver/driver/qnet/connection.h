// The operation-side connection handle: what the execution engine reads, writes and asks about
// on one connection. A component always provides reading, writing and closing; describing,
// streaming, compressing, pinning and writing a message in parts are capabilities a component
// may add by implementing their interfaces. NewConnection wraps a component and finds its
// capabilities once.
//
// Thread-safety: one operation uses a handle at a time; Closed may be read from any thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server.h"

namespace quarro::qnet {

class ReadWriteCloser {
 public:
  virtual ~ReadWriteCloser() = default;
  // One whole wire message, header included.
  [[nodiscard]] virtual base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Error Write(const base::Context& ctx,
                                          std::span<const uint8_t> message) = 0;
  [[nodiscard]] virtual base::Error Close() = 0;
};

class Describer {
 public:
  virtual ~Describer() = default;
  virtual std::string Address() const = 0;
  virtual description::Server Description() const = 0;
  // Description() stored into out, which may hold an earlier description; a describer that keeps
  // its description can copy it there without building one in between.
  virtual void CopyDescription(description::Server& out) const { out = Description(); }
  virtual int64_t DriverConnectionID() const = 0;
  virtual std::string ID() const = 0;
  virtual uint64_t OIDCTokenGenID() const = 0;
  virtual std::optional<int64_t> ServerConnectionID() const = 0;
  virtual void SetOIDCTokenGenID(uint64_t id) = 0;
  virtual bool Stale() const = 0;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual bool CurrentlyStreaming() const = 0;
  virtual void SetStreaming(bool streaming) = 0;
  virtual bool SupportsStreaming() const = 0;
};

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Appends the message to dst, compressed when the connection agreed on a compressor.
  [[nodiscard]] virtual base::Error CompressWireMessage(std::span<const uint8_t> src,
                                                        std::vector<uint8_t>& dst) = 0;
  // False when CompressWireMessage would only copy the message (no compressor was agreed on), so
  // the message can be sent as it is.
  virtual bool Compresses() const { return true; }
};

// Writes a message given as parts back to back (its header and command from one buffer, its
// documents from where the caller keeps them), so that it need not be assembled first.
class PartsWriter {
 public:
  virtual ~PartsWriter() = default;
  // Whether the stream takes the parts in one system call; false when it would only write them
  // one by one (TLS), where assembling the message first costs less.
  virtual bool GathersWrites() const = 0;
  // As Write, for the message the parts make.
  [[nodiscard]] virtual base::Error WriteParts(const base::Context& ctx,
                                               std::span<const std::span<const uint8_t>> parts) = 0;
};

class Pinner {
 public:
  virtual ~Pinner() = default;
  [[nodiscard]] virtual base::Error PinToCursor() = 0;
  [[nodiscard]] virtual base::Error PinToTransaction() = 0;
  [[nodiscard]] virtual base::Error UnpinFromCursor() = 0;
  [[nodiscard]] virtual base::Error UnpinFromTransaction() = 0;
};

// The handle. Capabilities the component lacks are null.
class Connection {
 public:
  explicit Connection(std::shared_ptr<ReadWriteCloser> component);
  // The capabilities a component of a known final type has, given without looking them up.
  struct Capabilities {
    Describer* describer = nullptr;
    Streamer* streamer = nullptr;
    Compressor* compressor = nullptr;
    Pinner* pinner = nullptr;
    PartsWriter* parts_writer = nullptr;
  };
  // REQUIRES: caps are exactly the component's capabilities (views into it, or null).
  Connection(std::shared_ptr<ReadWriteCloser> component, Capabilities caps);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ReadWriteCloser& rwc() const { return *component_; }
  Describer* describer() const { return describer_; }
  Streamer* streamer() const { return streamer_; }
  Compressor* compressor() const { return compressor_; }
  Pinner* pinner() const { return pinner_; }
  PartsWriter* partsWriter() const { return partsWriter_; }
  const std::shared_ptr<ReadWriteCloser>& component() const { return component_; }

  [[nodiscard]] base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) {
    return component_->Read(ctx);
  }
  [[nodiscard]] base::Error Write(const base::Context& ctx, std::span<const uint8_t> message) {
    return component_->Write(ctx, message);
  }
  // Marks the handle closed, then closes the component and returns its error.
  [[nodiscard]] base::Error Close();
  bool Closed() const { return closed_.load() == 1; }

 private:
  std::atomic<uint32_t> closed_{0};
  std::shared_ptr<ReadWriteCloser> component_;
  Describer* describer_ = nullptr;  // views into component_
  Streamer* streamer_ = nullptr;
  Compressor* compressor_ = nullptr;
  Pinner* pinner_ = nullptr;
  PartsWriter* partsWriter_ = nullptr;
};

// A handle over `component`, with each capability the component implements.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<ReadWriteCloser> component);
// A handle already: returned unchanged.
inline std::shared_ptr<Connection> NewConnection(std::shared_ptr<Connection> handle) {
  return handle;
}

}  // namespace quarro::qnet
