#include "api.h"

#include "accounts.h"
#include "crypto.h"
#include "faults.h"
#include "login_throttle.h"
#include "request_log.h"
#include "roles.h"
#include "shutdown.h"
#include "storage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include <zlib.h>

namespace vemra::server {
namespace {

using httplib::Request;
using httplib::Response;
using Handler = httplib::Server::Handler;

constexpr int kDefaultLimit = 2000;
constexpr int kMinLimit = 1;
constexpr int kMaxLimit = 5000;
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxDeviceBytes = 200;
constexpr std::size_t kMaxCatalogNameBytes = 1000;

std::int64_t nowSec() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> headerOf(const Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// ---- faults ----------------------------------------------------------------------------------

void answerNotJson(Response& res) {
  res.status = 200;
  res.set_content("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
                  "<body><h1>Сервис временно недоступен</h1></body></html>",
                  "text/html; charset=utf-8");
}

void answerBadGateway(Response& res) {
  res.status = 502;
  res.set_header(kFaultHeader, "bad_gateway");
}

// Announces the whole answer but sends half of it and drops the connection.
void cutAnswer(Response& res) {
  std::string body = std::move(res.body);
  res.body.clear();
  std::string contentType = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  std::size_t length = body.size();
  res.set_content_provider(length, contentType,
                           [body = std::move(body)](std::size_t, std::size_t, httplib::DataSink& sink) {
                             sink.write(body.data(), body.size() / 2);
                             return false;  // httplib closes the connection mid-body
                           });
}

void answerStuck(const Request& req, Response& res) {
  std::int64_t since = 0;
  std::string text = req.get_param_value("since");
  std::from_chars(text.data(), text.data() + text.size(), since);
  SendOk(res, {{"groups", nullptr},
               {"fields", nullptr},
               {"products", nullptr},
               {"words", nullptr},
               {"next", since},
               {"more", true}});
}

// The answer's "next" member written with an escaped name, which JSON readers read as "next",
// behind a plain "next" 1000 revisions ahead, which they overwrite: a reader that skims the text
// for the revision is misled, one that decodes it is not.
void escapeCursor(Response& res) {
  auto at = res.body.rfind(",\"next\":");
  if (at == std::string::npos) return;
  std::int64_t next = 0;
  std::from_chars(res.body.data() + at + 8, res.body.data() + res.body.size(), next);
  res.body.replace(at, 8, ",\"next\":" + std::to_string(next + 1000) + ",\"\\u006eext\":");
}

// ---- compression -----------------------------------------------------------------------------

// A page of changes is hundreds of kilobytes of JSON that zlib's fastest level shrinks about
// sevenfold; its default level takes twice the processor for a fifth less, while the client
// waits for the page.
void compressForClient(const Request& req, Response& res) {
  if (res.body.empty() || res.has_header("Content-Encoding")) return;
  if (res.get_header_value("Content-Type") != kJsonContentType) return;
  if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) return;
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper that the Content-Encoding names.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::string packed(deflateBound(&z, res.body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(res.body.data());
  z.avail_in = static_cast<uInt>(res.body.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (!done) return;  // sent as it is
  res.body = std::move(packed);
  res.set_header("Content-Encoding", "gzip");
}

// Every /api/ endpoint goes through here: the request is logged and faults are applied.
Handler apiRoute(ApiContext& ctx, Handler inner, bool isChanges = false) {
  return [&ctx, inner = std::move(inner), isChanges](const Request& req, Response& res) {
    std::optional<FaultRule> fault;
    if (ctx.faults) fault = ctx.faults->Next(req.target, isChanges);
    auto carryOut = [&] {
      try {
        inner(req, res);
      } catch (const std::exception& e) {
        // The cause names the database's host, user and tables: it is for the operator's log.
        std::fprintf(stderr, "%s %s: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        SendError(res, 500, "internal", "Внутренняя ошибка сервера. Попробуйте позже.");
      }
    };
    if (!fault) {
      carryOut();
    } else {
      switch (fault->kind) {
        case FaultKind::Delay:
          if (ctx.shutdown.SleepFor(std::chrono::milliseconds(fault->delayMs))) carryOut();
          else SendError(res, 503, "shutting_down", "Сервер останавливается.");
          break;
        case FaultKind::Unauthorized:
          SendError(res, 401, "unauthorized", "Вход истёк — войдите ещё раз.");
          break;
        case FaultKind::NotJson: answerNotJson(res); break;
        case FaultKind::BadGateway: answerBadGateway(res); break;
        case FaultKind::Cut:
          carryOut();
          cutAnswer(res);
          break;
        case FaultKind::StuckMore: answerStuck(req, res); break;
        case FaultKind::EscapedCursor:
          carryOut();
          escapeCursor(res);
          break;
        case FaultKind::CutUnauthorized:
          SendError(res, 401, "unauthorized", "Вход истёк — войдите ещё раз.");
          cutAnswer(res);
          res.set_header(kFaultHeader, "cut_unauthorized");  // the error handler leaves it as it is
          break;
      }
    }
    res.set_header("X-Max-Push-Rows", std::to_string(ctx.maxPushRows));
    res.set_header("X-Max-Page-Bytes", std::to_string(ctx.maxPageBytes));
    compressForClient(req, res);
    if (ctx.requestLog) {
      ctx.requestLog->Add({req.method, req.target, headerOf(req, "Authorization"), headerOf(req, "Content-Type"),
                           req.body, res.status, fault ? FaultName(fault->kind) : ""});
    }
  };
}

// ---- authorisation ---------------------------------------------------------------------------

// The token of "Authorization: Bearer <token>", empty when there is none.
std::string bearerToken(const Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return "";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return "";
  }
  std::size_t start = header.find_first_not_of(' ', scheme.size());
  std::size_t end = header.find_last_not_of(' ');
  if (start == std::string::npos) return "";
  return header.substr(start, end - start + 1);
}

// The e-mail of the session, or answers 401 and gives nothing.
std::optional<std::string> signedInEmail(ApiContext& ctx, const Request& req, Response& res) {
  std::string token = bearerToken(req);
  std::optional<std::string> email;
  if (!token.empty()) email = ctx.storage.SessionEmail(Sha256Hex(token), nowSec());
  if (!email) SendError(res, 401, "unauthorized", "Вход истёк — войдите ещё раз.");
  return email;
}

bool isUidText(const std::string& uid) {
  if (uid.empty() || uid.size() > kMaxUidBytes) return false;
  for (char c : uid) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// False after answering when the caller may not do `action` on the catalogue. A catalogue that is
// neither the caller's nor shared with it is "not found", like one that does not exist: its
// existence is nobody else's business.
bool mayUse(ApiContext& ctx, const std::string& uid, const std::string& email, CatalogAction action,
            Response& res) {
  std::optional<std::string> role;
  if (isUidText(uid)) role = ctx.storage.RoleOf(uid, email);
  if (!role) {
    SendError(res, 404, "not_found", "Каталог не найден.");
    return false;
  }
  if (RoleAllows(*role, action)) return true;
  if (action == CatalogAction::Write) {
    SendError(res, 403, "forbidden", "Этот каталог открыт вам только для чтения.");
  } else {
    SendError(res, 403, "forbidden", "Доступом к каталогу распоряжается только его владелец.");
  }
  return false;
}

// ---- parameters ------------------------------------------------------------------------------

// A decimal integer; one that does not fit saturates, so absurd values clamp instead of failing.
std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return text.front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}


// A text member without NUL: a NUL ends a text early for PostgreSQL (a name stored empty, an
// address read shorter) while SQLite keeps it, so neither engine ever sees one.
std::optional<std::string> textMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// At most `maxBytes` of UTF-8 text, cut before a character rather than inside it.
std::string cutAtCharacter(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

Json listOrNull(Json list) { return list.empty() ? Json(nullptr) : list; }

// The copy of the catalogue that makes the request, as the client names it; empty for a client
// that does not say (it then receives its own rows back, which does no harm).
std::string replicaOf(const Request& req) {
  std::string replica = req.get_header_value(kReplicaHeader);
  return isUidText(replica) ? replica : std::string();
}

void badRequest(Response& res, const std::string& detail) {
  SendError(res, 400, "bad_request", "Неверный запрос: " + detail);
}

// ---- endpoints -------------------------------------------------------------------------------

void login(ApiContext& ctx, const Request& req, Response& res) {
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto email = textMember(*body, "email");
  auto password = textMember(*body, "password");
  if (!email || !password) return badRequest(res, "нужны тексты email и password.");
  if (email->size() > kMaxEmailBytes || password->size() > kMaxPasswordBytes) {
    return SendError(res, 401, "invalid_credentials", "Неверный e-mail или пароль.");
  }
  std::string device;
  if (auto it = body->find("device"); it != body->end() && !it->is_null()) {
    auto text = textMember(*body, "device");
    if (!text) return badRequest(res, "device должен быть текстом без знака NUL.");
    device = cutAtCharacter(std::move(*text), kMaxDeviceBytes);
  }
  const std::string key = CanonicalEmail(*email);
  Admission admission = ctx.loginThrottle.Begin(key, req.remote_addr, LoginThrottle::Clock::now());
  auto comeBack = [&](int status, const char* code, const std::string& message) {
    res.set_header("Retry-After", std::to_string(admission.retryAfterSec));
    SendError(res, status, code, message);
  };
  if (admission.kind == Admission::Refused) {
    return comeBack(429, "too_many_attempts",
                    "Слишком много неудачных попыток входа. Повторите через " +
                        std::to_string((admission.retryAfterSec + 59) / 60) + " мин.");
  }
  if (admission.kind == Admission::Busy || !ctx.shutdown.SleepFor(admission.delay)) {
    ctx.loginThrottle.Abandoned(key, req.remote_addr);
    admission.retryAfterSec = std::max<std::int64_t>(admission.retryAfterSec, 1);
    return comeBack(503, "busy", "Сервер занят проверкой входов. Повторите через несколько секунд.");
  }
  SignedIn signedIn;
  const bool trusted = ctx.loginThrottle.Trusted(req.remote_addr, LoginThrottle::Clock::now());
  switch (ctx.accounts.Verify(*email, *password, signedIn, trusted)) {
    case VerifyOutcome::Busy:
      ctx.loginThrottle.Abandoned(key, req.remote_addr);
      admission.retryAfterSec = 1;
      return comeBack(503, "busy", "Сервер занят проверкой входов. Повторите через несколько секунд.");
    case VerifyOutcome::Wrong: return SendError(res, 401, "invalid_credentials", "Неверный e-mail или пароль.");
    case VerifyOutcome::Right: break;
  }
  ctx.loginThrottle.Succeeded(key, req.remote_addr);
  std::string token = RandomHex(32);
  ctx.storage.AddSession(Sha256Hex(token), signedIn.email, device, nowSec() + ctx.tokenTtlSec, signedIn.generation);
  SendOk(res, {{"token", token}, {"user", {{"email", signedIn.email}}}});
}

void logout(ApiContext& ctx, const Request& req, Response& res) {
  if (!signedInEmail(ctx, req, res)) return;
  ctx.storage.RevokeSession(Sha256Hex(bearerToken(req)));
  SendOk(res);
}

void catalogs(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  Json list = Json::array();
  for (const CatalogEntry& c : ctx.storage.CatalogsOf(*email)) {
    list.push_back({{"uid", c.uid}, {"name", c.name}, {"role", c.role}, {"products", c.products},
                    {"owner", c.owner}, {"updated_at", c.updatedAt}});
  }
  SendOk(res, {{"catalogs", listOrNull(std::move(list))}});
}

void createCatalog(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto uid = textMember(*body, "uid");
  auto name = textMember(*body, "name");
  if (!uid || !isUidText(*uid)) {
    return badRequest(res, "uid должен быть текстом из латинских букв, цифр, '-' и '_' (до 128 знаков).");
  }
  if (!name || name->empty() || name->size() > kMaxCatalogNameBytes) {
    return badRequest(res, "нужно непустое имя каталога (name) без знака NUL, до 1000 байт.");
  }
  switch (ctx.storage.CreateCatalog(*uid, *name, *email, nowMs())) {
    case CreateOutcome::Created:
    case CreateOutcome::AlreadyYours: return SendOk(res);
    // Word for word what another account's catalogue answers everywhere else: whose it is, and
    // what it is called, stay unsaid. That the uid is in use cannot be hidden from a refusal, and
    // tells nothing of a random uid.
    case CreateOutcome::Taken: return SendError(res, 404, "not_found", "Каталог не найден.");
  }
}

void changes(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  std::string uid = req.matches[1];
  if (!mayUse(ctx, uid, *email, CatalogAction::Read, res)) return;
  std::int64_t since = 0;
  if (req.has_param("since")) {
    auto parsed = parseInteger(req.get_param_value("since"));
    if (!parsed || *parsed < 0 || *parsed == std::numeric_limits<std::int64_t>::max()) {
      return badRequest(res, "since должен быть неотрицательным целым числом.");
    }
    since = *parsed;
  }
  std::int64_t limit = kDefaultLimit;
  if (req.has_param("limit")) {
    auto parsed = parseInteger(req.get_param_value("limit"));
    if (!parsed) return badRequest(res, "limit должен быть целым числом.");
    limit = std::clamp<std::int64_t>(*parsed, kMinLimit, kMaxLimit);
  }
  limit = std::min<std::int64_t>(limit, ctx.maxPageRows);
  ChangesPage page = ctx.storage.Changes(uid, since, static_cast<int>(limit), replicaOf(req), ctx.maxPageBytes);
  // The stored records are JSON texts already: they are put into the answer as they are, which
  // spares parsing and writing tens of thousands of rows again. The answer is written once, into
  // room reserved for all of it: a page is hundreds of kilobytes.
  std::size_t size = 160;
  for (const StoredRow& row : page.rows) size += row.json.size() + 1;
  std::string body;
  body.reserve(size);
  body += R"({"ok":true,"error":"","message":"")";
  for (int kind = 0; kind < kRowKinds; ++kind) {
    body += ",\"";
    body += BatchMember(static_cast<RowKind>(kind));
    body += "\":";
    bool first = true;
    for (const StoredRow& row : page.rows) {
      if (static_cast<int>(row.kind) != kind) continue;
      body += first ? '[' : ',';
      body += row.json;
      first = false;
    }
    body += first ? "null" : "]";
  }
  body += ",\"next\":";
  body += std::to_string(page.next);
  // The service's clock, by which clients stamp their edits, and on the last page the latest
  // revision, by which a client restored from a backup sees that it is ahead.
  body += ",\"now\":";
  body += std::to_string(nowMs());
  if (page.revision >= 0) {
    body += ",\"revision\":";
    body += std::to_string(page.revision);
  }
  body += ",\"more\":";
  body += page.more ? "true}" : "false}";
  res.status = 200;
  res.set_content(std::move(body), kJsonContentType);
}

void push(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  std::string uid = req.matches[1];
  if (!mayUse(ctx, uid, *email, CatalogAction::Write, res)) return;
  auto rows = ParseBatch(req.body, nowMs(), ctx.maxPushRows);
  if (!rows && rows.error().kind == BatchError::NotAnObject) {
    return SendNotAnObject(res);
  }
  // The bound keeps one push from holding the store for long (a push is applied whole or not at all).
  if (!rows && rows.error().kind == BatchError::TooManyRows) {
    return SendError(res, 413, "too_many_rows",
                     "В одной отправке не больше " + std::to_string(ctx.maxPushRows) + " строк.");
  }
  if (!rows) return badRequest(res, rows.error().detail);
  PushCounts counts = ctx.storage.Push(uid, *rows, nowMs(), replicaOf(req));
  SendOk(res, {{"applied", counts.applied}, {"skipped", counts.skipped}, {"now", nowMs()}});
}

// The e-mail member of a share request in its canonical form, or answers 400 and gives nothing.
std::optional<std::string> shareEmail(const Json& body, Response& res) {
  auto email = textMember(body, "email");
  std::string canonical = email ? CanonicalEmail(*email) : std::string();
  if (canonical.size() < 3 || canonical.size() > 254 || canonical.find('@') == std::string::npos) {
    badRequest(res, "нужен адрес e-mail (email).");
    return std::nullopt;
  }
  return canonical;
}

void shareCatalog(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  std::string uid = req.matches[1];
  if (!mayUse(ctx, uid, *email, CatalogAction::Share, res)) return;
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto to = shareEmail(*body, res);
  if (!to) return;
  auto role = textMember(*body, "role");
  if (!role || !IsGivableRole(*role)) return badRequest(res, "role должен быть \"viewer\" или \"editor\".");
  switch (ctx.storage.Share(uid, *to, *role)) {
    case ShareOutcome::Shared: return SendOk(res, {{"email", *to}, {"role", *role}});
    case ShareOutcome::MissingCatalog: return SendError(res, 404, "not_found", "Каталог не найден.");
    case ShareOutcome::OwnerItself: return badRequest(res, "владельцу каталога доступ давать не нужно.");
  }
}

void revokeShare(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  std::string uid = req.matches[1];
  if (!mayUse(ctx, uid, *email, CatalogAction::Share, res)) return;
  auto body = ReadJsonObject(req, res);
  if (!body) return;
  auto from = shareEmail(*body, res);
  if (!from) return;
  if (!ctx.storage.Unshare(uid, *from)) return SendError(res, 404, "not_found", "Этому адресу каталог не открыт.");
  SendOk(res);
}

void listShares(ApiContext& ctx, const Request& req, Response& res) {
  auto email = signedInEmail(ctx, req, res);
  if (!email) return;
  std::string uid = req.matches[1];
  if (!mayUse(ctx, uid, *email, CatalogAction::Share, res)) return;
  Json list = Json::array();
  for (const ShareEntry& s : ctx.storage.SharesOf(uid)) list.push_back({{"email", s.email}, {"role", s.role}});
  SendOk(res, {{"shares", listOrNull(std::move(list))}});
}

// ---- registration ----------------------------------------------------------------------------

constexpr std::size_t kMinPasswordChars = 8;

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void sendPage(Response& res, int status, const std::string& title, const std::string& content) {
  res.status = status;
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content("<!DOCTYPE html>\n<html lang=\"ru\">\n<head><meta charset=\"utf-8\">"
                  "<meta name=\"viewport\" content=\"width=device-width\"><title>" + title + "</title>\n"
                  "<style>body{font-family:sans-serif;background:#202124;color:#e8e8e8;max-width:26em;margin:3em auto;"
                  "padding:0 1em}label{display:block;margin:1em 0 .3em}input{box-sizing:border-box;width:100%;"
                  "padding:.5em;background:#2b2c30;color:#e8e8e8;border:1px solid #555;border-radius:4px}"
                  "button{margin-top:1.5em;padding:.6em 1.4em}.error{color:#ff8a80}</style></head>\n<body>\n<h1>" +
                      title + "</h1>\n" + content + "\n</body>\n</html>\n",
                  "text/html; charset=utf-8");
}

void registerForm(ApiContext& ctx, Response& res, int status = 200, const std::string& error = "",
                  const std::string& email = "") {
  if (!ctx.openRegistration) {
    return sendPage(res, status == 200 ? 200 : 403, "Регистрация",
                    "<p>Новые аккаунты на этом сервере не регистрируются: их заводит его владелец.</p>");
  }
  std::string content;
  if (!error.empty()) content += "<p class=\"error\" id=\"error\">" + htmlEscape(error) + "</p>\n";
  content += "<p>Аккаунт хранит ваши каталоги на этом сервере.</p>\n"
             "<form method=\"post\" action=\"/register\">\n"
             "<label for=\"email\">E-mail</label>"
             "<input id=\"email\" name=\"email\" type=\"email\" required maxlength=\"254\" autocomplete=\"username\" value=\"" +
             htmlEscape(email) + "\">\n"
             "<label for=\"password\">Пароль (не короче 8 знаков)</label>"
             "<input id=\"password\" name=\"password\" type=\"password\" required minlength=\"8\" "
             "autocomplete=\"new-password\">\n"
             "<label for=\"again\">Пароль ещё раз</label>"
             "<input id=\"again\" name=\"again\" type=\"password\" required minlength=\"8\" autocomplete=\"new-password\">\n"
             "<button type=\"submit\" id=\"create\">Создать аккаунт</button>\n</form>";
  sendPage(res, status, "Регистрация", content);
}

std::size_t utf8Chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void registerAccount(ApiContext& ctx, const Request& req, Response& res) {
  if (!ctx.openRegistration) return registerForm(ctx, res, 403);
  const std::string rawEmail = req.get_param_value("email");
  const std::string password = req.get_param_value("password");
  const std::string email = CanonicalEmail(rawEmail);
  auto again = [&](const std::string& why) { registerForm(ctx, res, 400, why, rawEmail); };
  if (email.size() < 3 || email.size() > kMaxEmailBytes || email.find('@') == std::string::npos ||
      email.find('\0') != std::string::npos) {
    return again("Введите адрес e-mail.");
  }
  if (password.find('\0') != std::string::npos || password.size() > kMaxPasswordBytes ||
      utf8Chars(password) < kMinPasswordChars) {
    return again("Пароль должен быть не короче 8 знаков.");
  }
  if (password != req.get_param_value("again")) return again("Пароли не совпадают.");
  // Each address may create a few accounts in a while: registrations count as its attempts.
  Admission admission = ctx.loginThrottle.Begin("\nregister", req.remote_addr, LoginThrottle::Clock::now());
  if (admission.kind != Admission::Go) {
    res.set_header("Retry-After", std::to_string(std::max<std::int64_t>(1, admission.retryAfterSec)));
    return registerForm(ctx, res, 429, "Слишком много попыток с этого адреса. Повторите позже.", rawEmail);
  }
  auto account = ctx.accounts.Make(email, password);
  if (!account) {
    res.set_header("Retry-After", "1");
    return registerForm(ctx, res, 503, "Сервер занят. Повторите через несколько секунд.", rawEmail);
  }
  if (!ctx.storage.AddAccount(*account)) return registerForm(ctx, res, 409, "Этот адрес уже зарегистрирован.", rawEmail);
  sendPage(res, 200, "Аккаунт создан",
           "<p id=\"done\">Аккаунт " + htmlEscape(email) +
               " создан. Войдите в программе с этим адресом и паролем.</p>");
}

}  // namespace

bool RefuseBodyWithoutSession(ApiContext& ctx, const Request& req, Response& res) {
  if (req.method != "POST" || !req.path.starts_with("/api/") || req.path == "/api/auth/login") return false;
  return !signedInEmail(ctx, req, res);
}

void InstallApi(httplib::Server& server, ApiContext& ctx) {
  auto bind = [&ctx](void (*endpoint)(ApiContext&, const Request&, Response&)) {
    return [&ctx, endpoint](const Request& req, Response& res) { endpoint(ctx, req, res); };
  };
  server.Post("/api/auth/login", apiRoute(ctx, bind(login)));
  server.Post("/api/auth/logout", apiRoute(ctx, bind(logout)));
  server.Get("/api/catalogs", apiRoute(ctx, bind(catalogs)));
  server.Post("/api/catalogs/create", apiRoute(ctx, bind(createCatalog)));
  // A uid in the path is only a lookup key; anything but a slash is let through to the lookup.
  server.Get(R"(/api/catalogs/([^/]+)/changes)", apiRoute(ctx, bind(changes), /*isChanges=*/true));
  server.Post(R"(/api/catalogs/([^/]+)/push)", apiRoute(ctx, bind(push)));
  server.Get(R"(/api/catalogs/([^/]+)/shares)", apiRoute(ctx, bind(listShares)));
  server.Post(R"(/api/catalogs/([^/]+)/share)", apiRoute(ctx, bind(shareCatalog)));
  server.Post(R"(/api/catalogs/([^/]+)/revoke)", apiRoute(ctx, bind(revokeShare)));
  // Registered last: unknown /api/ paths still get the envelope, the log and the faults.
  auto unknown = apiRoute(ctx, [](const Request&, Response& res) {
    SendError(res, 404, "not_found", "Нет такого адреса API.");
  });
  server.Get(R"(/api/.*)", unknown);
  server.Post(R"(/api/.*)", unknown);

  server.Get("/register", [&ctx](const Request&, Response& res) { registerForm(ctx, res); });
  server.Post("/register", bind(registerAccount));
}

}  // namespace vemra::server
