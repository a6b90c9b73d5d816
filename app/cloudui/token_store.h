#pragma once
// Where the cloud session token is kept: the desktop's secret store when there is one, otherwise
// the configuration file (created readable by its owner only).

#include <optional>
#include <string>

namespace vemra::ui {

class TokenStore {
 public:
  // account: what the token belongs to (the service's base URL).
  explicit TokenStore(std::string account);

  // Whether the secret store answered; decided by the first call below.
  bool available();
  // The kept token; nothing when the store is unavailable or holds none.
  std::optional<std::string> read();
  // Keeps the token; false when the store is unavailable.
  bool write(const std::string& token);
  void erase();

 private:
  std::string account_;
  std::optional<bool> available_;
};

}  // namespace vemra::ui
