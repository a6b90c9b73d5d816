// The most recent /api/ requests as they arrived, so that client tests can check exactly what
// was sent. Kept only when test control is on; it holds bearer tokens and passwords, so it is
// never written anywhere, only answered to /_test/requests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "mutex.h"

namespace vemra::server {

struct LoggedRequest {
  std::string method;
  std::string target;  // path with query
  std::optional<std::string> authorization;  // absent header: nullopt, shown as null
  std::optional<std::string> contentType;
  std::string body;
  int status = 0;
  std::string fault;  // the injected fault's kind, empty when none
};

class RequestLog {
 public:
  static constexpr std::size_t kCapacity = 200;

  void Add(LoggedRequest entry);
  void Clear();
  // Oldest first.
  nlohmann::ordered_json ToJson();

 private:
  Mutex mu_;
  std::deque<LoggedRequest> entries_ GUARDED_BY(mu_);
};

}  // namespace vemra::server
