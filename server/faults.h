// Faults that tests inject into answers of the /api/ endpoints: each rule lets `skip` matching
// requests pass, then spoils the next `count` of them.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mutex.h"

namespace vemra::server {

enum class FaultKind {
  Delay,         // wait delay_ms, then answer normally
  Unauthorized,  // 401 with an "ok": false envelope, request not carried out
  NotJson,       // 200 with an HTML body, request not carried out
  BadGateway,    // 502 with an empty body, request not carried out
  Cut,           // carried out, then the answer breaks off mid-body
  CutUnauthorized,  // the 401 answer of an expired session, breaking off mid-body
  StuckMore,     // changes only: "more" true, "next" = since, no rows
  EscapedCursor,  // changes only: carried out, "next" named with an escape behind a decoy
};

struct FaultRule {
  FaultKind kind = FaultKind::Delay;
  long long skip = 0;
  long long count = 1;
  int delayMs = 0;
  std::string pathContains;  // matched against the path with its query; empty matches all
};

const char* FaultName(FaultKind kind);

// Reads {"kind", "skip", "count", "delay_ms", "path_contains"}; the error says what is wrong.
std::expected<FaultRule, std::string> ParseFaultRule(const nlohmann::ordered_json& body);

class FaultPlan {
 public:
  void Add(FaultRule rule);
  void Reset();

  // Counts this request against every rule it matches and gives the fault to apply, if any
  // (the earliest rule whose skip is used up). `isChanges` marks a changes request, the only
  // kind that a stuck_more rule matches.
  std::optional<FaultRule> Next(std::string_view target, bool isChanges);

 private:
  Mutex mu_;
  std::vector<FaultRule> rules_ GUARDED_BY(mu_);
};

}  // namespace vemra::server
