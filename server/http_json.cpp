/*
 * Builds the service's JSON answers and reads its JSON request bodies. SendOk and SendError only
 * shape the envelope; SendJson sets status, text and content type for both. FillEmptyError brings
 * bodiless answers into the same form by way of SendError.
 */
#include "http_json.h"

#include <string>

namespace vemra::server {

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Invalid UTF-8 in a string is written as U+FFFD; the default strict handler would throw here.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonContentType);
}

void SendOk(httplib::Response& res, const Json& result) {
  Json body = {{"ok", true}, {"error", ""}, {"message", ""}};
  // Assigned by key, so a "message" in the result replaces the empty one.
  for (const auto& [key, value] : result.items()) body[key] = value;
  SendJson(res, 200, body);
}

void SendError(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  SendJson(res, status, {{"ok", false}, {"error", code}, {"message", message}});
}

void SendNotAnObject(httplib::Response& res) {
  SendError(res, 400, "bad_request", "Неверный запрос: тело должно быть объектом JSON.");
}

std::optional<Json> ReadJsonObject(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // the 400.
  Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    SendNotAnObject(res);
    return std::nullopt;
  }
  return body;
}

httplib::Server::HandlerResponse FillEmptyError(const httplib::Request&, httplib::Response& res) {
  if (!res.body.empty() || res.has_header(kFaultHeader)) return httplib::Server::HandlerResponse::Unhandled;
  switch (res.status) {
    case 404: SendError(res, 404, "not_found", "Нет такого адреса."); break;
    case 413: SendError(res, 413, "too_large", "Слишком большой запрос."); break;
    case 400: SendError(res, 400, "bad_request", "Неверный запрос."); break;
    default: SendError(res, res.status, "error", "Ошибка сервера " + std::to_string(res.status) + "."); break;
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace vemra::server
