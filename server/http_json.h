// cpp-httplib plus the JSON envelope that every answer of the service carries:
// "ok", "error" and "message", with the result members beside them.
#pragma once

// The packaged library is built with OpenSSL; the class layouts must agree with it.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace vemra::server {

using Json = nlohmann::ordered_json;

// Marks answers whose odd form is intended, so the error handler leaves them alone.
inline constexpr const char* kFaultHeader = "X-Test-Fault";

// Exactly this text: httplib compresses answers of this type for clients that accept gzip.
inline constexpr const char* kJsonContentType = "application/json";

// The header by which a client names its copy of a catalogue (see Storage::Changes).
inline constexpr const char* kReplicaHeader = "X-Replica-UID";

void SendJson(httplib::Response& res, int status, const Json& body);

// "ok": true, empty "error" and "message", then the members of `result`.
void SendOk(httplib::Response& res, const Json& result = Json::object());

void SendError(httplib::Response& res, int status, std::string_view code, std::string_view message);

// The answer to a body that is not a JSON object.
void SendNotAnObject(httplib::Response& res);

// The body as a JSON object; otherwise answers 400 "bad_request" and gives nothing.
std::optional<Json> ReadJsonObject(const httplib::Request& req, httplib::Response& res);

// Gives a JSON envelope to answers that httplib made without a body (unknown path, payload too
// large, malformed request line).
httplib::Server::HandlerResponse FillEmptyError(const httplib::Request& req, httplib::Response& res);

}  // namespace vemra::server
