#pragma once
// The records that travel between the program and the cloud service.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/model.h"

namespace vemra {

struct CloudCatalog {
  std::string UID;
  std::string Name;
  std::string Role;  // "owner" for the account's own catalogues
  int64_t Products = 0;
  std::string Owner;
  std::string UpdatedAt;
};

// The stamps of a record's cells that differ from its "updated_at" (the latest of them), and of
// its cleared attributes: cell name to milliseconds on the service's clock.
using CellStamps = std::vector<std::pair<std::string, int64_t>>;

struct SyncGroup {
  std::string UID;
  std::string Name;
  std::string Preset;
  int64_t Sort = 0;
  int64_t UpdatedAt = 0;
  bool Deleted = false;
  CellStamps Stamps = {};
};

struct SyncField {
  std::string UID;
  std::string GroupUID;
  std::string Key;
  std::string Title;
  std::string Type;
  std::string Unit;
  bool Required = false;
  bool System = false;
  std::vector<std::string> Options;
  std::string Parser;
  int64_t Sort = 0;
  int64_t UpdatedAt = 0;
  bool Deleted = false;
  CellStamps Stamps = {};
};

struct SyncProduct {
  std::string UID;
  std::string GroupUID;
  std::string Name;
  AttrMap Attrs;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Deleted = false;
  CellStamps Stamps = {};
};

// A brand word the catalogue has learned (the word is its uid), or its forgetting.
struct SyncWord {
  std::string UID;  // the word, in lower case
  std::string Brand;
  int64_t UpdatedAt = 0;
  bool Deleted = false;
};

struct SyncBatch {
  std::vector<SyncGroup> Groups;
  std::vector<SyncField> Fields;
  std::vector<SyncProduct> Products;
  std::vector<SyncWord> Words;

  size_t Len() const { return Groups.size() + Fields.size() + Products.size() + Words.size(); }
};

struct SyncResult {
  int64_t Pushed = 0;
  int64_t Skipped = 0;
  int64_t Pulled = 0;
  int64_t RepeatedCodes = 0;  // codes held by more than one product after the run
  int64_t BroughtBack = 0;    // groups deleted here that came back for what was added to them elsewhere
  int64_t Overwritten = 0;    // values typed here that a later edit of the same cell elsewhere replaced
  bool Resent = false;        // the file had seen more than the service holds (a backup put back): all sent anew
};

}  // namespace vemra
