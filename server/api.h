// The service's endpoints as the program uses them: /api/auth/*, /api/catalogs*, /register.
#pragma once

#include "http_json.h"

#include <cstdint>

namespace vemra::server {

class Accounts;
class FaultPlan;
class LoginThrottle;
class RequestLog;
class ShutdownFlag;
class Storage;

struct ApiContext {
  Storage& storage;
  Accounts& accounts;
  ShutdownFlag& shutdown;
  LoginThrottle& loginThrottle;
  std::int64_t tokenTtlSec;
  int maxPageRows = 5000;
  FaultPlan* faults = nullptr;      // only with test control
  RequestLog* requestLog = nullptr;  // only with test control
};

// `ctx` must outlive the server.
void InstallApi(httplib::Server& server, ApiContext& ctx);

}  // namespace vemra::server
