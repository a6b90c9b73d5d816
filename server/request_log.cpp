/*
 * Keeps a bounded list shared between threads; one mutex is held through each whole call, so a
 * dump never sees a half-made change.
 */
#include "request_log.h"

namespace vemra::server {
namespace {

// Both branches must have one type, hence the explicit null; a present but empty value stays "".
nlohmann::ordered_json textOrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void RequestLog::Add(LoggedRequest entry) {
  MutexLock lock(&mu_);
  // With 200 entries held, the next makes 201 and the oldest is dropped.
  entries_.push_back(std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

void RequestLog::Clear() {
  MutexLock lock(&mu_);
  entries_.clear();
}

nlohmann::ordered_json RequestLog::ToJson() {
  MutexLock lock(&mu_);
  auto list = nlohmann::ordered_json::array();
  for (const LoggedRequest& e : entries_) {
    list.push_back({{"method", e.method},
                    {"path", e.target},
                    {"authorization", textOrNull(e.authorization)},
                    {"content_type", textOrNull(e.contentType)},
                    {"body", e.body},
                    {"status", e.status},
                    {"fault", e.fault}});
  }
  return list;
}

}  // namespace vemra::server
