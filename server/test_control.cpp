/*
 * Lets a test steer a running server over HTTP through its storage, fault plan and request log.
 * Endpoints that take a body read it as a JSON object and check its members before they change
 * anything; a refusal ends the handler there. The others act at once and answer OK or with the
 * log.
 */
#include "test_control.h"

#include "accounts.h"
#include "faults.h"
#include "request_log.h"
#include "storage.h"

namespace vemra::server {
namespace {

using httplib::Request;
using httplib::Response;

// A missing key and a value of another type both give nothing, so the callers' single check covers
// both.
std::optional<std::string> textMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void badRequest(Response& res, const std::string& detail) { SendError(res, 400, "bad_request", detail); }

void addFault(TestControlContext& ctx, const Request& req, Response& res) {
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto rule = ParseFaultRule(*body);
  if (!rule) return badRequest(res, rule.error());
  ctx.faults.Add(std::move(*rule));
  SendOk(res);
}

void share(TestControlContext& ctx, const Request& req, Response& res) {
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto uid = textMember(*body, "uid");
  auto email = textMember(*body, "email");
  // Only a missing or non-text role becomes "editor": {"role": 5} shares as editor, while {"role":
  // ""} stays empty and is refused below.
  std::string role = textMember(*body, "role").value_or("editor");
  if (!uid || !email || CanonicalEmail(*email).empty() || role.empty()) {
    return badRequest(res, "needs the texts uid and email, and a non-empty role when given");
  }
  // Every outcome returns from its own case and there is no default, so a compiler can warn when
  // ShareOutcome gains a value.
  switch (ctx.storage.Share(*uid, CanonicalEmail(*email), role)) {
    case ShareOutcome::Shared: return SendOk(res);
    case ShareOutcome::MissingCatalog: return SendError(res, 404, "not_found", "no catalogue with this uid");
    case ShareOutcome::OwnerItself: return badRequest(res, "the owner needs no share");
  }
}

void addAccount(TestControlContext& ctx, const Request& req, Response& res) {
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto email = textMember(*body, "email");
  auto password = textMember(*body, "password");
  if (!email || !password || CanonicalEmail(*email).find('@') == std::string::npos) {
    return badRequest(res, "needs an e-mail address and a password text");
  }
  Account account = MakeAccount(*email, *password, ctx.accounts.Iterations());
  // AddAccount gives false for an e-mail that has an account already; the call then sets the new
  // password, which also ends that account's sessions.
  if (!ctx.storage.AddAccount(account)) ctx.storage.ChangePassword(account);
  SendOk(res, {{"email", CanonicalEmail(*email)}});
}

}  // namespace

void InstallTestControl(httplib::Server& server, TestControlContext& ctx) {
  // Adapts a plain endpoint function to the server's handler signature. The pointer is captured by
  // value because the parameter is gone once bind returns.
  auto bind = [&ctx](void (*endpoint)(TestControlContext&, const Request&, Response&)) {
    return [&ctx, endpoint](const Request& req, Response& res) { endpoint(ctx, req, res); };
  };
  server.Post("/_test/fault", bind(addFault));
  server.Post("/_test/reset-faults", [&ctx](const Request&, Response& res) {
    ctx.faults.Reset();
    SendOk(res);
  });
  server.Post("/_test/expire-tokens", [&ctx](const Request&, Response& res) {
    ctx.storage.ExpireAllSessions();
    SendOk(res);
  });
  server.Post("/_test/share", bind(share));
  server.Post("/_test/account", bind(addAccount));
  server.Get("/_test/requests", [&ctx](const Request&, Response& res) {
    SendOk(res, {{"requests", ctx.requestLog.ToJson()}});
  });
  server.Post("/_test/clear-requests", [&ctx](const Request&, Response& res) {
    ctx.requestLog.Clear();
    SendOk(res);
  });
}

}  // namespace vemra::server
