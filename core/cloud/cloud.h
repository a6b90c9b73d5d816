#pragma once
// The client of the cloud service: six operations over HTTPS with JSON bodies.
//
// Every answer is a JSON object with the envelope members "ok", "error" and "message"; the
// envelope alone decides between success and failure, the HTTP status only fills CloudError.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/cloud/records.h"

namespace vemra {

// A failure reported by the service (or an answer that could not be read: Code "bad_json").
class CloudError : public ErrorDetail {
 public:
  CloudError(int status, std::string code, std::string message)
      : Status(status), Code(std::move(code)), Message(std::move(message)) {}

  // The message, or "сервер ответил <status> (<code>)" when the service gave none.
  std::string Error() const;
  // As an error value carrying this detail.
  vemra::Error toError() const;

  int Status;
  std::string Code;
  std::string Message;
};

// True when the error itself (not a cause it wraps) is a CloudError with status 401: the session
// token is no longer accepted.
bool IsAuthError(const Error& e);

// How requests are made. Certificate checks are always on.
struct HttpSettings {
  std::chrono::seconds Timeout{90};  // the whole request: connecting, redirects and the answer
  std::string ExtraCAFile;           // tests only: a CA bundle to trust instead of the system's
};

struct LoginResult {
  std::string Token;
  std::string Email;
};

struct ChangesPage {
  SyncBatch Batch;
  int64_t Next = 0;
  bool More = false;
  int64_t Now = 0;        // the service's clock, 0 when it does not tell
  int64_t Revision = -1;  // the catalogue's latest revision, -1 when the service does not tell
};

// A page of changes as it came, before it is decoded (parseChangesAnswer): the next page can be
// asked for while this one is read.
struct ChangesAnswer {
  int Status = 0;
  std::string Body;
};

// Where a page of changes leaves off: its "next" revision and whether "more" follow.
struct ChangesCursor {
  int64_t Next = 0;
  bool More = false;
};

struct PushResult {
  int64_t Applied = 0;
  int64_t Skipped = 0;
  int64_t Now = 0;  // the service's clock, 0 when it does not tell
};

class Cloud {
 public:
  std::string Base;   // without a trailing slash
  std::string Token;  // empty when logged out
  HttpSettings HTTP;
  // Names this copy of a catalogue to the service (header X-Replica-UID), so that it is not sent
  // back the rows it pushed itself; empty for none.
  std::string Replica;

  // A copy of this client that keeps one connection open for all its requests (a synchronisation
  // makes tens of them); the connection of this client when it keeps one already. Requests on
  // one kept connection run one after another.
  Cloud WithOwnConnection() const;

  Result<LoginResult> Login(std::string_view email, std::string_view password, std::string_view device) const;
  Status Logout() const;
  Result<std::vector<CloudCatalog>> Catalogs() const;
  Status CreateCatalog(std::string_view uid, std::string_view name) const;
  Result<ChangesPage> Changes(std::string_view catalogUID, int64_t since, int64_t limit) const;
  // The same request, its answer left undecoded; an error only when no answer came.
  Result<ChangesAnswer> FetchChanges(std::string_view catalogUID, int64_t since, int64_t limit) const;
  Result<PushResult> Push(std::string_view catalogUID, const SyncBatch& batch) const;
  // Push with the batch already written as JSON (encodeBatch), so that the writing of one batch
  // can go on while another travels.
  Result<PushResult> PushEncoded(std::string_view catalogUID, const std::string& body) const;

 private:
  struct Reply;   // the status and body of an HTTP answer
  struct Answer;  // an answer whose envelope said ok
  // One request: sends the body (if any) and reads the whole answer.
  Result<Reply> exchange(std::string_view method, const std::string& path, const std::string* body) const;
  // One request whose answer must be a successful envelope.
  Result<Answer> doRequest(std::string_view method, const std::string& path, const std::string* body) const;

  struct Connection;  // an HTTP handle kept between requests
  std::shared_ptr<Connection> conn_;
};

Cloud NewCloud(std::string base, std::string token);

// The program's default service; a build-time setting.
std::string DefaultCloudBase();

// The base URL of a service that the user names (a shop's own server): trimmed, without a
// trailing slash. Only https:// is accepted, or http:// to this computer itself (localhost,
// 127.x.x.x, [::1]), since passwords and catalogues travel over it; a user name, a query or a
// fragment is refused too. The error is the Russian text shown to the user.
Result<std::string> CloudBaseFromText(std::string_view text);

// The base URL without its scheme, as shown to the user.
std::string CloudSiteName(std::string_view base);

// JSON texts of the request bodies (exposed for tests of the wire format).
std::string encodeBatch(const SyncBatch& batch);
// The bytes of one product as encodeBatch writes it.
size_t encodedSize(const SyncProduct& product);

// Reads an answer to Changes from its HTTP status and body, as Cloud::Changes does once the
// exchange is over (exposed for tests and fuzzing).
Result<ChangesPage> parseChangesAnswer(int status, std::string_view body);

// The "next" and "more" members of an answer to Changes, found by a scan of the top level of its
// body, far quicker than decoding it; empty unless the body is an object that holds both, with
// an integer and a true or false. The answer's decoding has the last word.
std::optional<ChangesCursor> peekChangesCursor(std::string_view body);

}  // namespace vemra
