// The rows that travel in pushes and changes: checked, brought to one member order, and kept as
// JSON text so that every value comes back as it was sent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vemra::server {

// Words are the brand words a catalogue has learned (uid: the word; one cell: its brand).
enum class RowKind { Group = 0, Field = 1, Product = 2, Word = 3 };
inline constexpr int kRowKinds = 4;

struct SyncRow {
  RowKind kind = RowKind::Group;
  std::string uid;
  std::int64_t updatedAt = 0;
  bool deleted = false;
  std::string groupUid;  // columns and products: the group they belong to
  bool clamped = false;  // updated_at lay too far ahead and was brought back to the server's clock
  std::string json;  // the whole record, members in the fixed order of its kind
};

// The longest uid of a row or a catalogue, in bytes.
inline constexpr std::size_t kMaxUidBytes = 128;

// The largest record of one row, as normalised JSON: a product's texts are short; a page must
// be able to carry a row whole.
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// How far ahead of the server's clock a pushed updated_at may lie before it is brought back to
// the server's clock: a time far in the future would make every later edit of the row lose.
inline constexpr std::int64_t kMaxAheadMs = 5 * 60 * 1000;

// Why a pushed body was refused.
struct BatchError {
  enum Kind { NotAnObject, TooDeep, BadRecord, TooManyRows } kind;
  std::string detail;  // Russian: which record and member, or what is wrong with the body
};

// Reads a pushed batch {"groups": [...], "fields": [...], "products": [...], "words": [...]} (each
// list may be null or missing) straight from the request body. A bad record's error describes the first one,
// kinds in the order above. An updated_at more than kMaxAheadMs after nowMs becomes nowMs.
// The body is read in one pass by the server's own scanner, which accepts and refuses exactly the
// texts the JSON library does.
// More than `maxRows` rows (of good records) are refused as TooManyRows, without keeping them.
std::expected<std::vector<SyncRow>, BatchError> ParseBatch(std::string_view body, std::int64_t nowMs,
                                                           std::size_t maxRows = static_cast<std::size_t>(-1));

// The same, read by the JSON library's parser: slower, kept as the measure the scanner is tested
// against.
std::expected<std::vector<SyncRow>, BatchError> ParseBatchWithLibrary(std::string_view body, std::int64_t nowMs);

// A pushed row merged into the stored version of it, cell by cell: each cell (a name, an
// attribute, a deletion, a column's title, …) keeps the later of its two stamps, equal stamps
// going to the greater value, and a deletion older than an edit of another cell is undone.
// The same rule as every client's, so any order of pushes ends in the same row.
struct MergedRow {
  SyncRow row;            // the record to store
  bool changed = false;   // it differs from the stored one
  bool asPushed = false;  // it is what was pushed: the pusher holds it already
};
MergedRow MergeRows(std::string_view storedJson, const SyncRow& pushed);

// The list member name of a kind in batches: "groups", "fields", "products", "words".
const char* BatchMember(RowKind kind);

}  // namespace vemra::server
