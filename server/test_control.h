// The /_test/ endpoints, present only with --test-control: faults, expiring sessions, shares,
// accounts added at run time and the log of recent requests.
#pragma once

#include "http_json.h"

namespace vemra::server {

class Accounts;
class FaultPlan;
class RequestLog;
class Storage;

struct TestControlContext {
  Storage& storage;
  Accounts& accounts;
  FaultPlan& faults;
  RequestLog& requestLog;
};

// `ctx` must outlive the server.
void InstallTestControl(httplib::Server& server, TestControlContext& ctx);

}  // namespace vemra::server
