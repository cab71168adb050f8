// The process's pools of encoders and decoders, shared by the binary and the Extended JSON entry
// points (marshal.cpp, extjson.cpp). Their encoders and decoders hold the default registry and no
// options when idle. Safe for concurrent use.

#pragma once

#include "quarro-driver/bson/decoder.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/pool.h"

namespace quarro::bson::internal_pool {

Pool<Encoder>& EncoderPool();
Pool<Decoder>& DecoderPool();

}  // namespace quarro::bson::internal_pool
