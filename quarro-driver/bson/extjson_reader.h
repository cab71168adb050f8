// ExtJSONValueReader reads Extended JSON text (canonical or relaxed) through the same ValueReader,
// DocumentReader and ArrayReader interfaces as the binary reader, so every decoder reads either
// form unchanged. It keeps its own stack of frames in the reader modes, checks each call against
// the place it stands, asks its ExtJSONParser for each value and converts it with the wrapper
// conversions. One reader serves one caller at a time.
//
//   auto vr = bson::NewExtJSONValueReader(R"({"a": {"$numberLong": "5"}})", false);
//   auto doc = (*vr)->ReadDocument();
//   auto elem = (*doc)->ReadElement();     // {"a", reader on a 64-bit integer}
//   auto n = elem->value->ReadInt64();     // 5

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/extjson_parser.h"
#include "quarro-driver/bson/mode.h"
#include "quarro-driver/bson/value_reader.h"

namespace quarro::bson {

// The nested readers handed out (document, array, scope, element value) are the reader itself.
// A top-level document stays in the "TopLevel" frame: after its ErrEOD the next ReadDocument and
// ReadElement read the following top-level document, and the end of the input shows as ErrEOF
// from ReadElement. Once the top-level value is used up (a top-level scalar read, or the end of a
// top-level array), every further call fails with a TransitionError from mode "Unknown".
class ExtJSONValueReader final : public ValueReader, public DocumentReader, public ArrayReader {
 public:
  ExtJSONValueReader(const ExtJSONValueReader&) = delete;
  ExtJSONValueReader& operator=(const ExtJSONValueReader&) = delete;

  [[nodiscard]] base::Result<ArrayReader*> ReadArray() override;
  [[nodiscard]] base::Result<Binary> ReadBinary() override;
  [[nodiscard]] base::Result<bool> ReadBoolean() override;
  // On a failed conversion of the code the scope frame is still entered; the caller stops there.
  [[nodiscard]] base::Result<ReadCodeWithScopeResult> ReadCodeWithScope() override;
  [[nodiscard]] base::Result<DBPointer> ReadDBPointer() override;
  [[nodiscard]] base::Result<int64_t> ReadDateTime() override;
  [[nodiscard]] base::Result<Decimal128> ReadDecimal128() override;
  [[nodiscard]] base::Result<DocumentReader*> ReadDocument() override;
  [[nodiscard]] base::Result<double> ReadDouble() override;
  [[nodiscard]] base::Result<int32_t> ReadInt32() override;
  [[nodiscard]] base::Result<int64_t> ReadInt64() override;
  [[nodiscard]] base::Result<std::string> ReadJavascript() override;
  [[nodiscard]] base::Error ReadMaxKey() override;
  [[nodiscard]] base::Error ReadMinKey() override;
  [[nodiscard]] base::Error ReadNull() override;
  [[nodiscard]] base::Result<ObjectID> ReadObjectID() override;
  [[nodiscard]] base::Result<Regex> ReadRegex() override;
  [[nodiscard]] base::Result<std::string> ReadString() override;
  [[nodiscard]] base::Result<std::string> ReadSymbol() override;
  [[nodiscard]] base::Result<Timestamp> ReadTimestamp() override;
  [[nodiscard]] base::Error ReadUndefined() override;
  // Consumes the current value, containers whole. A parser failure met inside a container ends
  // the skip with the parser's error; the frame is popped either way.
  [[nodiscard]] base::Error Skip() override;
  // The current frame's type: the value it stands on, TypeEmbeddedDocument on a top-level
  // document, TypeArray on a top-level array, Type{0} on other container frames, on empty input
  // and once the top-level value is used up.
  bsoncore::Type Type() const override;

  [[nodiscard]] base::Result<ReadElementResult> ReadElement() override;
  [[nodiscard]] base::Result<ValueReader*> ReadValue() override;

  // Whether AppendDocumentDirect may be called: the reader stands on the top-level frame of a
  // document (before a top-level document, or inside one).
  bool CanAppendDocumentDirect() const { return frame_ == 0 && stack_[0].mode == Mode::kTopLevel; }
  // Reads the rest of the current top-level document (from its first key when none is read yet)
  // and appends it to dst as BSON, calling the parser and the bsoncore appenders directly: no
  // frame per value, no value writer. Gives what copying it into a binary value writer over dst
  // gives (AppendDocumentBytes through the value-by-value walk): the same bytes, the same errors,
  // the same bytes left in dst after an error and the same reader state afterwards, so a next
  // call goes on as the walk's would. The one difference: the size limit checked is
  // kMaxDocumentSize, not one a test set with SetMaxDocumentSizeForTest.
  // REQUIRES: CanAppendDocumentDirect().
  [[nodiscard]] base::Error AppendDocumentDirect(std::vector<uint8_t>& dst);

  // Whether AppendDocumentDirect first tries the fused reading (extjson_fused.h) of a document
  // that lies whole in memory; on by default. Tests turn it off to compare the two roads.
  void SetFusedForTest(bool on) { fused_ = on; }

  // The current frame's mode and index (-1 once the top-level value is used up), for tests.
  Mode ModeForTest() const { return Current().mode; }
  int64_t FrameForTest() const { return frame_; }

 private:
  friend base::Result<std::unique_ptr<ExtJSONValueReader>> NewExtJSONValueReader(
      ByteStream& r, bool canonical_only);
  friend base::Result<std::unique_ptr<ExtJSONValueReader>> NewExtJSONValueReader(
      std::string_view text, bool canonical_only);

  struct Frame {
    Mode mode{};
    bsoncore::Type v_type{};
    int64_t depth = 0;  // the parser's object depth when a document frame was entered
  };

  // owned is the stream r when the reader owns it (null otherwise).
  ExtJSONValueReader(ByteStream& r, std::unique_ptr<ByteStream> owned, bool canonical_only);
  // Types the first value and sets up the first frame; ErrInvalidJSON when it cannot be typed.
  [[nodiscard]] base::Error Reset();

  const Frame& Current() const;
  Frame& MutableCurrent() { return stack_[static_cast<size_t>(frame_)]; }
  Mode ParentMode() const;
  void AdvanceFrame();
  void Pop();
  [[nodiscard]] base::Error TypeError(bsoncore::Type t) const;
  [[nodiscard]] base::Error Transition(const char* name, Mode destination,
                                       std::vector<Mode> modes) const;
  [[nodiscard]] base::Error EnsureElementValue(bsoncore::Type t, Mode destination, const char* name,
                                               std::vector<Mode> extra_modes = {}) const;
  // The checks and parser read shared by the scalar reads; pops nothing.
  // The value lives in the parser until its next call.
  [[nodiscard]] base::Result<const ExtJSONValue*> ReadScalar(bsoncore::Type t, const char* name);
  [[nodiscard]] base::Error SkipObject();

  // A container AppendDocumentDirect has opened below the top-level document, with what the two
  // frames the walk would keep for it hold, and where its length placeholders stand in dst.
  struct DirectOpen {
    Mode mode{};           // kDocument, kArray or kCodeWithScope
    Mode element_mode{};   // kElement, or kValue inside an array
    int64_t depth = 0;     // the parser's object depth on entry (documents and scopes)
    size_t start = 0;      // the length placeholder (a scope's own, for code with scope)
    size_t cws_start = 0;  // code with scope: the placeholder of the whole value
    uint32_t index = 0;    // arrays: the next element's index
  };
  // Rebuilds the frames the walk would hold with the containers `open` open, and one more frame
  // of the given mode standing on a value of type t when pending is set.
  void SetFramesForDirect(bool pending, Mode mode, bsoncore::Type t);

  std::unique_ptr<ByteStream> owned_;  // the input when the reader owns it; declared before p_
  ExtJSONParser p_;
  std::vector<Frame> stack_;  // entry 0 is the top-level frame; entries above frame_ are stale
  int64_t frame_ = 0;
  // AppendDocumentDirect's working storage, kept between calls.
  std::vector<DirectOpen> direct_open_;
  ExtJSONParser::DateTimeParts direct_date_;
  bool fused_ = true;
};

// A reader over the stream r, which is not owned and must outlive the reader. With
// canonical_only the relaxed $date forms are refused. Fails with ErrInvalidJSON when the first
// value cannot be typed (a scanner error, a token that cannot start a value, input ending inside
// the first object's opening); empty input gives a reader whose Type() is 0.
[[nodiscard]] base::Result<std::unique_ptr<ExtJSONValueReader>> NewExtJSONValueReader(
    ByteStream& r, bool canonical_only);
// The same over a copy of text, which the reader owns.
[[nodiscard]] base::Result<std::unique_ptr<ExtJSONValueReader>> NewExtJSONValueReader(
    std::string_view text, bool canonical_only);

}  // namespace quarro::bson
