// The documents of a split write (insert, update, delete) and the interface through which the
// execution engine asks any batch holder to write its next batch into a message. Each message
// carries as many documents as fit under the server's count and byte limits; the engine advances
// past what it sent and asks again until nothing is left.
//
//   Batches b{.Identifier = "documents", .Documents = docs};
//   auto count = b.AppendBatchSequence(message, max_batch_count, max_message_size);
//   ... send ...; b.AdvanceBatches(*count);
//
// Thread-safety: a batch holder belongs to one operation; use it from one thread at a time.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarro::driver {

// Both append operations fail with bsoncore::ErrEOF ("EOF") when no documents remain. A batch that
// cannot take even its first document yields count 0 with dst unchanged and no error; the engine
// reports that as ErrDocumentTooLarge. Neither append moves past the documents it wrote.
class OperationBatches {
 public:
  virtual ~OperationBatches() = default;
  // Moves past n documents (clamped to the end).
  virtual void AdvanceBatches(int64_t n) = 0;
  // Appends the next batch as an array field of the command document being built in dst (its
  // closing byte not yet written).
  [[nodiscard]] virtual base::Result<int64_t> AppendBatchArray(std::vector<uint8_t>& dst,
                                                               int64_t max_count,
                                                               int64_t total_size) = 0;
  // Appends the next batch as a document-sequence section (kind 1) to the message in dst.
  [[nodiscard]] virtual base::Result<int64_t> AppendBatchSequence(std::vector<uint8_t>& dst,
                                                                  int64_t max_count,
                                                                  int64_t total_size) = 0;
  virtual std::optional<bool> IsOrdered() const = 0;
  // The documents not yet taken.
  virtual int64_t Size() const = 0;
};

// The batch holder of the insert, update and delete commands.
class Batches final : public OperationBatches {
 public:
  // "documents", "updates" or "deletes".
  std::string Identifier;
  // Every statement of the write, in order, each a whole BSON document.
  std::vector<std::vector<uint8_t>> Documents;
  // Used in place of Documents when not empty: the statements as views of bytes that outlive
  // the operation (a caller's documents), so they are copied only into the messages.
  std::vector<std::span<const uint8_t>> Views;
  // The write's ordered setting; absent when the caller gave none.
  std::optional<bool> Ordered;

  void AdvanceBatches(int64_t n) override;
  // Starts an array element named Identifier; each document becomes an element keyed by its
  // position within this batch ("0", "1", ...). The running size starts at dst's length after the
  // array start and adds only the documents' own bytes.
  [[nodiscard]] base::Result<int64_t> AppendBatchArray(std::vector<uint8_t>& dst, int64_t max_count,
                                                       int64_t total_size) override;
  // Appends kind byte 1, the section size (which counts itself, the identifier with its NUL and
  // the documents) and the documents. The running size starts at dst's whole length.
  [[nodiscard]] base::Result<int64_t> AppendBatchSequence(std::vector<uint8_t>& dst,
                                                          int64_t max_count,
                                                          int64_t total_size) override;
  // As AppendBatchSequence, without copying the documents: dst takes the kind byte, the section
  // size (the documents counted) and the identifier, and `documents` the documents' bytes in
  // order, as views (documents adjacent in memory in one view). The views stay valid while this
  // holder does and its documents are not changed.
  [[nodiscard]] base::Result<int64_t> AppendBatchSequenceHeader(
      std::vector<uint8_t>& dst, std::vector<std::span<const uint8_t>>& documents,
      int64_t max_count, int64_t total_size);
  std::optional<bool> IsOrdered() const override { return Ordered; }
  int64_t Size() const override;

 private:
  // How many of the documents from the current one fit in a message of dst_size bytes so far
  // that gets a section header of header bytes, and their bytes.
  // Writes a document sequence section's kind byte, a zero size and the identifier; returns the
  // size's offset, to be patched once the documents are counted.
  std::size_t appendSequenceStart(std::vector<uint8_t>& dst) const;
  std::pair<int64_t, std::size_t> fitting(std::size_t dst_size, std::size_t header,
                                          int64_t max_count, int64_t total_size) const;

  std::size_t total() const { return Views.empty() ? Documents.size() : Views.size(); }
  std::span<const uint8_t> at(std::size_t i) const {
    return Views.empty() ? std::span<const uint8_t>(Documents[i]) : Views[i];
  }

  int64_t offset_ = 0;
};

}  // namespace quarro::driver
