/*
 * Keeps the list of test faults and picks the one that spoils a request. ParseFaultRule checks a
 * JSON body and builds a rule, Add appends it, and Next uses it up request by request until its
 * count is spent. The rule list is shared, so Add, Reset and Next hold mu_ for their whole run.
 */
#include "faults.h"

#include <array>
#include <utility>

namespace vemra::server {
namespace {

// Read in both directions, by FaultName and ParseFaultRule. A new kind needs an entry here, a
// larger array size and its name in the hand-written list of ParseFaultRule's error.
constexpr std::array<std::pair<const char*, FaultKind>, 8> kKinds = {{
    {"delay", FaultKind::Delay},
    {"unauthorized", FaultKind::Unauthorized},
    {"not_json", FaultKind::NotJson},
    {"bad_gateway", FaultKind::BadGateway},
    {"cut", FaultKind::Cut},
    {"stuck_more", FaultKind::StuckMore},
    {"cut_unauthorized", FaultKind::CutUnauthorized},
    {"escaped_cursor", FaultKind::EscapedCursor},
}};

// A whole number in [low, high] under `key`, or `fallback` when the member is missing.
std::expected<long long, std::string> wholeNumber(const nlohmann::ordered_json& body, const char* key,
                                                  long long fallback, long long low, long long high) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  // The JSON type decides, not the value: 2.0 is a float and is refused.
  if (!it->is_number_integer() || it->get<long long>() < low || it->get<long long>() > high) {
    return std::unexpected(std::string(key) + " must be a whole number from " + std::to_string(low) +
                           " to " + std::to_string(high));
  }
  return it->get<long long>();
}

}  // namespace

const char* FaultName(FaultKind kind) {
  for (const auto& [name, k] : kKinds) {
    if (k == kind) return name;
  }
  return "";
}

std::expected<FaultRule, std::string> ParseFaultRule(const nlohmann::ordered_json& body) {
  if (!body.is_object()) return std::unexpected("expected a JSON object");
  FaultRule rule;
  auto kind = body.find("kind");
  if (kind == body.end() || !kind->is_string()) return std::unexpected("kind must be a text");
  bool known = false;
  for (const auto& [name, k] : kKinds) {
    if (kind->get<std::string>() == name) {
      rule.kind = k;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected("unknown kind \"" + kind->get<std::string>() +
                           "\"; known: delay, unauthorized, not_json, bad_gateway, cut, stuck_more, cut_unauthorized, escaped_cursor");
  }
  constexpr long long kMany = 1'000'000'000;
  auto skip = wholeNumber(body, "skip", 0, 0, kMany);
  auto count = wholeNumber(body, "count", 1, 1, kMany);
  auto delay = wholeNumber(body, "delay_ms", 0, 0, 600'000);
  for (const auto* r : {&skip, &count, &delay}) {
    if (!*r) return std::unexpected(r->error());
  }
  rule.skip = *skip;
  rule.count = *count;
  rule.delayMs = static_cast<int>(*delay);
  if (auto path = body.find("path_contains"); path != body.end() && !path->is_null()) {
    if (!path->is_string()) return std::unexpected("path_contains must be a text");
    rule.pathContains = path->get<std::string>();
  }
  return rule;
}

void FaultPlan::Add(FaultRule rule) {
  MutexLock lock(&mu_);
  rules_.push_back(std::move(rule));
}

void FaultPlan::Reset() {
  MutexLock lock(&mu_);
  rules_.clear();
}

std::optional<FaultRule> FaultPlan::Next(std::string_view target, bool isChanges) {
  MutexLock lock(&mu_);
  std::optional<FaultRule> fault;
  // No stop at the first fault, since later rules must still count down their skip on this
  // request. A later rule whose skip is already 0 keeps its count for another request.
  for (FaultRule& rule : rules_) {
    bool changesOnly = rule.kind == FaultKind::StuckMore || rule.kind == FaultKind::EscapedCursor;
    if (changesOnly && !isChanges) continue;
    if (target.find(rule.pathContains) == std::string_view::npos) continue;
    // With skip 1 and count 2, the first match only lowers skip, the second and third get the
    // fault, and the rule is then erased.
    if (rule.skip > 0) {
      --rule.skip;
    } else if (!fault) {
      --rule.count;
      // A copy, because the rule itself may be erased below.
      fault = rule;
    }
  }
  std::erase_if(rules_, [](const FaultRule& r) { return r.count <= 0; });
  return fault;
}

}  // namespace vemra::server
