// The setters every command builder draws from. A builder derives privately from Builder<Self>
// and re-exports, with using-declarations, only the setters its command uses, so each builder
// shows exactly its own fields. Every setter stores its argument and returns the builder, so
// calls chain:
//
//   class Find : private Builder<Find> {
//     friend class Builder<Find>;
//    public:
//     using Builder::Session; using Builder::Deployment; ...
//   };
//   find.Collection("c").Database("db").Deployment(d).Execute(ctx);
//
// Thread-safety: none needed; a builder belongs to one call.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/duration.h"
#include "quarro-driver/driver/batch_cursor.h"
#include "quarro-driver/driver/operation/frame.h"

namespace quarro::operation {

template <class Self>
class Builder {
 public:
  Self& Authenticator(std::shared_ptr<auth::Authenticator> a) {
    common_.authenticator = std::move(a);
    return self();
  }
  Self& Session(std::shared_ptr<session::Client> s) {
    common_.session = std::move(s);
    return self();
  }
  Self& ClusterClock(std::shared_ptr<session::ClusterClock> clock) {
    common_.clock = std::move(clock);
    return self();
  }
  Self& Collection(std::string collection) {
    collection_ = std::move(collection);
    return self();
  }
  Self& Comment(driver::RawValue comment) {
    comment_ = std::move(comment);
    return self();
  }
  Self& CommandMonitor(std::shared_ptr<const event::CommandMonitor> monitor) {
    common_.monitor = std::move(monitor);
    return self();
  }
  Self& Crypt(std::shared_ptr<driver::Crypt> crypt) {
    common_.crypt = std::move(crypt);
    return self();
  }
  Self& Database(std::string database) {
    common_.database = std::move(database);
    return self();
  }
  Self& Deployment(std::shared_ptr<driver::Deployment> d) {
    common_.deployment = std::move(d);
    return self();
  }
  Self& ServerSelector(std::shared_ptr<const description::ServerSelector> selector) {
    common_.selector = std::move(selector);
    return self();
  }
  Self& ReadConcern(std::shared_ptr<const readconcern::ReadConcern> rc) {
    common_.readConcern = std::move(rc);
    return self();
  }
  Self& ReadPreference(std::shared_ptr<const readpref::ReadPref> rp) {
    common_.readPreference = std::move(rp);
    return self();
  }
  Self& WriteConcern(std::shared_ptr<const writeconcern::WriteConcern> wc) {
    common_.writeConcern = std::move(wc);
    return self();
  }
  Self& Retry(driver::RetryMode mode) {
    common_.retry = mode;
    return self();
  }
  Self& MaxAdaptiveRetries(uint32_t n) {
    common_.maxAdaptiveRetries = n;
    return self();
  }
  Self& EnableOverloadRetargeting(bool enable) {
    common_.enableOverloadRetargeting = enable;
    return self();
  }
  Self& ServerAPI(std::shared_ptr<const driver::ServerAPIOptions> api) {
    common_.serverAPI = std::move(api);
    return self();
  }
  Self& Timeout(std::optional<base::Duration> timeout) {
    common_.timeout = timeout;
    return self();
  }
  Self& RawData(bool raw_data) {
    raw_data_ = raw_data;
    return self();
  }
  Self& Logger(std::shared_ptr<const logger::Logger> logger) {
    common_.logger = std::move(logger);
    return self();
  }
  Self& OmitMaxTimeMS(bool omit) {
    common_.omitMaxTimeMS = omit;
    return self();
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }

  Common common_;
  std::string collection_;
  driver::RawValue comment_;
  std::optional<bool> raw_data_;
};

}  // namespace quarro::operation
