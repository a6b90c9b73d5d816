// The service's endpoints as the program uses them: /api/auth/*, /api/catalogs*, /register.
#pragma once

#include "http_json.h"

#include <cstddef>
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
  // Bounds announced on every answer of the API (X-Max-Push-Rows, X-Max-Page-Bytes) so that a
  // client can split its pushes: a push of more rows is refused whole, a page ends before the row
  // that would take it past its bytes.
  std::size_t maxPushRows = 10'000;
  std::size_t maxPageBytes = 8 * 1024 * 1024;
  bool openRegistration = false;    // /register creates accounts
  FaultPlan* faults = nullptr;      // only with test control
  RequestLog* requestLog = nullptr;  // only with test control
};

// `ctx` must outlive the server.
void InstallApi(httplib::Server& server, ApiContext& ctx);

// Answers 401 to a request of the API that carries a body but no live session, before its body is
// read: only a signed-in account may make the server read (and keep a worker for) a large body.
bool RefuseBodyWithoutSession(ApiContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace vemra::server
