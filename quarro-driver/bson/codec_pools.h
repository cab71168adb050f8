// The process's pools of encoders and decoders, shared by the binary and the Extended JSON entry
// points (marshal.cpp, extjson.cpp). Their encoders and decoders hold the default registry and no
// options when idle. Safe for concurrent use.

#pragma once

#include "base/pool.h"
#include "quarro-driver/bson/decoder.h"
#include "quarro-driver/bson/encoder.h"

namespace quarro::bson::internal_pool {

base::Pool<Encoder>& EncoderPool();
base::Pool<Decoder>& DecoderPool();

}  // namespace quarro::bson::internal_pool
