/*
 * Holds the fallbacks that scalar decoders share. ReadIntegerValue picks the reader call from the
 * type the reader stands on and turns the result into an int64_t. Types without a case of their
 * own go to ReadNullish, which consumes a null or undefined and leaves other values unread, and
 * what remains is turned into an error by Refuse.
 */
#include "quarro-driver/bson/codec_support.h"

#include <fmt/format.h>

#include "quarro-driver/bson/scalar_codecs.h"

namespace quarro::bson::codec_support {

base::Error Refuse(bsoncore::Type bt, std::string_view what) {
  return base::New(fmt::format("cannot decode {} into {}", bsoncore::String(bt), what));
}

base::Result<bool> ReadNullish(ValueReader& vr) {
  switch (vr.Type()) {
    case TypeNull:
      if (base::Error err = vr.ReadNull()) return base::Unexpected(err);
      return true;
    case TypeUndefined:
      if (base::Error err = vr.ReadUndefined()) return base::Unexpected(err);
      return true;
    default:
      return false;
  }
}

base::Result<int64_t> ReadIntegerValue(DecodeContext dc, ValueReader& vr) {
  switch (vr.Type()) {
    case TypeInt32: {
      auto r = vr.ReadInt32();
      if (!r) return base::Unexpected(r.error());
      return *r;
    }
    case TypeInt64:
      return vr.ReadInt64();
    case TypeDouble: {
      auto r = vr.ReadDouble();
      if (!r) return base::Unexpected(r.error());
      return DoubleToInt64(*r, dc.truncate);
    }
    case TypeBoolean: {
      auto r = vr.ReadBoolean();
      if (!r) return base::Unexpected(r.error());
      return *r ? 1 : 0;
    }
    default: {
      base::Result<bool> nullish = ReadNullish(vr);
      if (!nullish) return base::Unexpected(nullish.error());
      // ReadNullish consumed nothing when it returned false, so Type() still names the value being
      // refused.
      if (!*nullish) return base::Unexpected(Refuse(vr.Type(), "an integer type"));
      return 0;
    }
  }
}

}  // namespace quarro::bson::codec_support
