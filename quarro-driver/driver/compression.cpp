#include "quarro-driver/driver/compression.h"

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/panic.h"
#include "base/thread_annotations.h"

namespace quarro::driver {

namespace {

using wiremessage::CompressorID;

// A pool of reusable objects made on demand. Idle objects are kept up to a small bound; a lease
// gives its object back when it ends.
template <class T, class Make>
class Pool {
 public:
  explicit Pool(Make make) : make_(std::move(make)) {}

  struct Deleter {
    Pool* pool;
    void operator()(T* t) const { pool->Put(std::unique_ptr<T>(t)); }
  };
  using Lease = std::unique_ptr<T, Deleter>;

  // Null when a new object cannot be made.
  Lease Get() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        T* t = idle_.back().release();
        idle_.pop_back();
        return Lease(t, Deleter{this});
      }
    }
    std::unique_ptr<T> made = make_();
    return Lease(made.release(), Deleter{this});
  }

 private:
  static constexpr size_t kMaxIdle = 64;

  void Put(std::unique_ptr<T> t) EXCLUDES(mu_) {
    if (!t) return;
    base::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
  }

  Make make_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ GUARDED_BY(mu_);
};

template <class T, class Make>
Pool<T, Make> MakePool(Make make) {
  return Pool<T, Make>(std::move(make));
}

// ---- zlib ----

constexpr int kZlibEncodersOffset = 2;
constexpr int kZlibLevels = 12;  // -2 .. 9

struct ZlibEncoder {
  z_stream stream{};
  bool ready = false;  // deflateInit2 succeeded
  std::vector<uint8_t> buf;
  ~ZlibEncoder() {
    if (ready) deflateEnd(&stream);
  }
};

struct ZlibDecoder {
  z_stream stream{};
  ~ZlibDecoder() { inflateEnd(&stream); }
};

std::string ZlibText(const z_stream& s, int code) {
  if (s.msg != nullptr) return std::string("zlib: ") + s.msg;
  return "zlib: error " + std::to_string(code);
}

// One pool of encoders per level, index level + kZlibEncodersOffset; they start empty.
struct ZlibEncoderPool {
  base::Mutex mu;
  std::vector<std::unique_ptr<ZlibEncoder>> idle GUARDED_BY(mu);
};

std::array<ZlibEncoderPool, kZlibLevels>& ZlibEncoders() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static auto& pools = *new std::array<ZlibEncoderPool, kZlibLevels>();
  return pools;
}

base::Result<std::unique_ptr<ZlibEncoder>> TakeZlibEncoder(ZlibEncoderPool& pool, int level) {
  {
    base::MutexLock lock(pool.mu);
    if (!pool.idle.empty()) {
      std::unique_ptr<ZlibEncoder> enc = std::move(pool.idle.back());
      pool.idle.pop_back();
      deflateReset(&enc->stream);
      return enc;
    }
  }
  auto enc = std::make_unique<ZlibEncoder>();
  const int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  const int rc = deflateInit2(&enc->stream, zlevel, Z_DEFLATED, 15, 8, strategy);
  if (rc != Z_OK) return base::Unexpected(base::New(ZlibText(enc->stream, rc)));
  enc->ready = true;
  return enc;
}

base::Result<std::vector<uint8_t>> CompressZlib(std::span<const uint8_t> in, int level) {
  if (level < -2 || level > 9) {
    return base::Unexpected(base::Errorf("invalid zlib compression level: %d", level));
  }
  ZlibEncoderPool& pool = ZlibEncoders()[level + kZlibEncodersOffset];
  auto taken = TakeZlibEncoder(pool, level);
  if (!taken) return base::Unexpected(taken.error());
  // The encoder goes back to its level's pool on every way out, failures included.
  struct GiveBack {
    ZlibEncoderPool& pool;
    std::unique_ptr<ZlibEncoder> enc;
    ~GiveBack() {
      base::MutexLock lock(pool.mu);
      if (pool.idle.size() < 64) pool.idle.push_back(std::move(enc));
    }
  } lease{pool, std::move(*taken)};

  ZlibEncoder& enc = *lease.enc;
  z_stream& s = enc.stream;
  enc.buf.resize(deflateBound(&s, static_cast<uLong>(in.size())));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = enc.buf.data();
  s.avail_out = static_cast<uInt>(enc.buf.size());
  const int rc = deflate(&s, Z_FINISH);
  if (rc != Z_STREAM_END) return base::Unexpected(base::New(ZlibText(s, rc)));
  const size_t n = enc.buf.size() - s.avail_out;
  return std::vector<uint8_t>(enc.buf.begin(), enc.buf.begin() + static_cast<ptrdiff_t>(n));
}

auto& ZlibDecoders() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static auto& pool = *new auto(MakePool<ZlibDecoder>([] {
    auto dec = std::make_unique<ZlibDecoder>();
    if (inflateInit(&dec->stream) != Z_OK) {
      dec->stream = z_stream{};
      return std::unique_ptr<ZlibDecoder>();
    }
    return dec;
  }));
  return pool;
}

base::Result<std::vector<uint8_t>> DecompressZlib(std::span<const uint8_t> in, int32_t size) {
  // The two header bytes: deflate with a window of at most 32 KiB, and a check sum that divides.
  if (in.size() < 2 || (in[0] & 0x0f) != Z_DEFLATED || (in[0] >> 4) > 7 ||
      ((in[0] << 8) | in[1]) % 31 != 0) {
    return base::Unexpected(base::New("zlib: invalid header"));
  }
  auto dec = ZlibDecoders().Get();
  if (!dec) return base::Unexpected(base::New("zlib: cannot allocate a decoder"));
  z_stream& s = dec->stream;
  inflateReset(&s);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (out.empty()) return out;
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // Reads exactly `size` bytes: a stream that ends earlier is a short read; bytes beyond the
  // stated size are never produced.
  while (s.avail_out > 0) {
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;  // the input ran out
    if (rc != Z_OK) return base::Unexpected(base::New(ZlibText(s, rc)));
  }
  if (s.avail_out > 0) return base::Unexpected(base::New("unexpected EOF"));
  return out;
}

// ---- zstd ----

constexpr int kZstdWindowLog = 23;  // 8 MiB
// The libzstd level of each encoder level. The configured default, 6, falls in "better": libzstd's
// level 7 makes messages of documents about 1% smaller than its level 3 at a third of the speed,
// which held a whole sync's inserts, compressed on the client's connections, to half of what the
// same copy moves uncompressed over loopback.
constexpr std::array<int, 5> kZstdLibraryLevel = {0, 1, 2, 3, 11};

int ZstdEncoderLevel(int level) {
  if (level <= 2) return 1;
  if (level <= 5) return 2;
  if (level <= 9) return 3;
  return 4;
}

struct ZstdEncoder {
  ZSTD_CCtx* ctx = nullptr;
  ~ZstdEncoder() { ZSTD_freeCCtx(ctx); }
};

struct ZstdDecoder {
  ZSTD_DCtx* ctx = nullptr;
  ~ZstdDecoder() { ZSTD_freeDCtx(ctx); }
};

std::unique_ptr<ZstdEncoder> MakeZstdEncoder(int encoder_level) {
  auto enc = std::make_unique<ZstdEncoder>();
  enc->ctx = ZSTD_createCCtx();
  if (enc->ctx == nullptr ||
      ZSTD_isError(ZSTD_CCtx_setParameter(enc->ctx, ZSTD_c_compressionLevel,
                                          kZstdLibraryLevel[encoder_level])) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(enc->ctx, ZSTD_c_windowLog, kZstdWindowLog))) {
    base::Panic("cannot make a zstd encoder");
  }
  return enc;
}

using ZstdEncoderPool = Pool<ZstdEncoder, std::unique_ptr<ZstdEncoder> (*)()>;

template <int L>
std::unique_ptr<ZstdEncoder> MakeZstdEncoderAt() {
  return MakeZstdEncoder(L);
}

// The encoders for levels 1..4 (slot 0 stays empty); one of each is made at start, so a libzstd
// that cannot make them ends the process there rather than on the first message.
std::array<ZstdEncoderPool*, 5>& ZstdEncoders() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static std::array<ZstdEncoderPool*, 5> pools = {
      nullptr, new ZstdEncoderPool(&MakeZstdEncoderAt<1>),
      new ZstdEncoderPool(&MakeZstdEncoderAt<2>), new ZstdEncoderPool(&MakeZstdEncoderAt<3>),
      new ZstdEncoderPool(&MakeZstdEncoderAt<4>)};
  return pools;
}

[[maybe_unused]] const bool zstd_encoders_made = [] {
  for (int l = 1; l <= 4; ++l) (void)ZstdEncoders()[l]->Get();
  return true;
}();

auto& ZstdBufPool() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static auto& pool = *new auto(
      MakePool<std::vector<uint8_t>>([] { return std::make_unique<std::vector<uint8_t>>(); }));
  return pool;
}

auto& ZstdReaderPool() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static auto& pool = *new auto(MakePool<ZstdDecoder>([] {
    auto dec = std::make_unique<ZstdDecoder>();
    dec->ctx = ZSTD_createDCtx();
    if (dec->ctx == nullptr) return std::unique_ptr<ZstdDecoder>();
    return dec;
  }));
  return pool;
}

base::Result<std::vector<uint8_t>> CompressZstd(std::span<const uint8_t> in, int level) {
  auto enc = ZstdEncoders()[ZstdEncoderLevel(level)]->Get();
  auto buf = ZstdBufPool().Get();
  buf->resize(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress2(enc->ctx, buf->data(), buf->size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    // A failed call leaves the context mid-frame; start the next one afresh.
    ZSTD_CCtx_reset(enc->ctx, ZSTD_reset_session_only);
    return base::Unexpected(base::New(std::string("zstd: ") + ZSTD_getErrorName(n)));
  }
  std::vector<uint8_t> out(buf->begin(), buf->begin() + static_cast<ptrdiff_t>(n));
  buf->clear();
  return out;
}

base::Result<std::vector<uint8_t>> DecompressZstd(std::span<const uint8_t> in, int32_t size) {
  auto dec = ZstdReaderPool().Get();
  if (!dec) return base::Unexpected(base::New("zstd: cannot allocate a decoder"));
  std::vector<uint8_t> out(static_cast<size_t>(size));
  const size_t n = ZSTD_decompressDCtx(dec->ctx, out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      return base::Unexpected(
          base::Errorf("unexpected decompression size, expected %v but got more", size));
    }
    return base::Unexpected(base::New(std::string("zstd: ") + ZSTD_getErrorName(n)));
  }
  // The frame must inflate to the stated size exactly.
  if (n != out.size()) {
    return base::Unexpected(
        base::Errorf("unexpected decompression size, expected %v but got %v", size, n));
  }
  return out;
}

// ---- snappy ----

base::Result<std::vector<uint8_t>> CompressSnappy(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(snappy_max_compressed_length(in.size()));
  size_t n = out.size();
  if (snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                      reinterpret_cast<char*>(out.data()), &n) != SNAPPY_OK) {
    return base::Unexpected(base::New("snappy: compression failed"));
  }
  out.resize(n);
  return out;
}

base::Result<std::vector<uint8_t>> DecompressSnappy(std::span<const uint8_t> in, int32_t size) {
  size_t length = 0;
  if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &length) !=
      SNAPPY_OK) {
    return base::Unexpected(
        base::Errorf("decoding compressed length %w", base::New("snappy: corrupt input")));
  }
  if (length != static_cast<size_t>(size)) {
    return base::Unexpected(
        base::Errorf("unexpected decompression size, expected %v but got %v", size, length));
  }
  std::vector<uint8_t> out(length);
  size_t n = out.size();
  if (snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(),
                        reinterpret_cast<char*>(out.data()), &n) != SNAPPY_OK ||
      n != length) {
    return base::Unexpected(base::New("snappy: corrupt input"));
  }
  return out;
}

// The most output one byte of each format can give, whatever its content: a snappy copy of 64
// bytes takes 3; a deflate match of 258 bytes takes 2 bits at the least; a zstd block that repeats
// one byte 128 KiB times takes 4 bytes (a compressed block of that output takes more).
uint64_t MaxRatio(CompressorID id) {
  switch (id) {
    case CompressorID::CompressorSnappy:
      return 22;
    case CompressorID::CompressorZLib:
      return 1032;
    default:
      return 32768;
  }
}

base::Error UnknownCompressor(CompressorID id) {
  return base::Errorf("unknown compressor ID %v", wiremessage::String(id));
}

}  // namespace

base::Result<std::vector<uint8_t>> CompressPayload(std::span<const uint8_t> in,
                                                   const CompressionOpts& opts) {
  switch (opts.Compressor) {
    case CompressorID::CompressorNoOp:
      return std::vector<uint8_t>(in.begin(), in.end());
    case CompressorID::CompressorSnappy:
      return CompressSnappy(in);
    case CompressorID::CompressorZLib:
      return CompressZlib(in, opts.ZlibLevel);
    case CompressorID::CompressorZstd:
      return CompressZstd(in, opts.ZstdLevel);
  }
  return base::Unexpected(UnknownCompressor(opts.Compressor));
}

base::Result<std::vector<uint8_t>> DecompressPayload(std::span<const uint8_t> in,
                                                     const CompressionOpts& opts) {
  if (opts.Compressor == CompressorID::CompressorNoOp) {
    return std::vector<uint8_t>(in.begin(), in.end());
  }
  const int32_t size = opts.UncompressedSize;
  switch (opts.Compressor) {
    case CompressorID::CompressorSnappy:
    case CompressorID::CompressorZLib:
    case CompressorID::CompressorZstd:
      // A hostile size costs nothing: it is refused before any output is allocated, as is one
      // more than the compressed bytes can hold at the format's largest ratio.
      if (size < 0 || size > kMaxUncompressedSize) {
        return base::Unexpected(base::Errorf("invalid uncompressed size: %d", size));
      }
      if (static_cast<uint64_t>(size) > MaxRatio(opts.Compressor) * uint64_t{in.size()}) {
        return base::Unexpected(base::Errorf(
            "uncompressed size %d is more than %d compressed bytes can hold", size, in.size()));
      }
      break;
    default:
      return base::Unexpected(UnknownCompressor(opts.Compressor));
  }
  switch (opts.Compressor) {
    case CompressorID::CompressorSnappy:
      return DecompressSnappy(in, size);
    case CompressorID::CompressorZLib:
      return DecompressZlib(in, size);
    default:
      return DecompressZstd(in, size);
  }
}

}  // namespace quarro::driver
