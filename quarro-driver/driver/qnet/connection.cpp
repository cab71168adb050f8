/*
 * Builds a connection handle over a shared component, taking its optional capabilities either from
 * casts made once at construction or from pointers the caller supplies. Those raw pointers stay
 * valid because the handle shares ownership of the component.
 */
#include "quarro-driver/driver/qnet/connection.h"

namespace quarro::qnet {

Connection::Connection(std::shared_ptr<ReadWriteCloser> component)
    : component_(std::move(component)),
      describer_(dynamic_cast<Describer*>(component_.get())),
      streamer_(dynamic_cast<Streamer*>(component_.get())),
      compressor_(dynamic_cast<Compressor*>(component_.get())),
      pinner_(dynamic_cast<Pinner*>(component_.get())),
      partsWriter_(dynamic_cast<PartsWriter*>(component_.get())) {}

Connection::Connection(std::shared_ptr<ReadWriteCloser> component, Capabilities caps)
    : component_(std::move(component)),
      describer_(caps.describer),
      streamer_(caps.streamer),
      compressor_(caps.compressor),
      pinner_(caps.pinner),
      partsWriter_(caps.parts_writer) {}

base::Error Connection::Close() {
  // Set before the component closes, so Closed() is already true while that runs and stays true if
  // it fails.
  closed_.store(1);
  return component_->Close();
}

std::shared_ptr<Connection> NewConnection(std::shared_ptr<ReadWriteCloser> component) {
  return std::make_shared<Connection>(std::move(component));
}

}  // namespace quarro::qnet
