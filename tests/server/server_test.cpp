// The reference cloud server's own contract, checked over HTTP with a plain httplib client.
#include "support/cloud_server.h"
#include "tests/core/test_util.h"
#include "support/test_certificate.h"
#include "support/test_postgres.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using vemra::testsupport::CloudServer;
using vemra::testsupport::CloudServerOptions;
using vemra::testing::TempDir;

// Runs the cloud server as a process of its own and checks its answers, limits, stored data and
// exit codes from outside. send goes through httplib and gives a Reply, which holds either a
// transport error or a status with its body; raw, loginFrom and readReply handle the bytes
// themselves, for requests a normal client would not send and for a chosen source address.
// ServerTest gives each of its tests a fresh server and a session, while the other suites build
// CloudServer themselves because they need options, restarts or two processes on the same data.
struct Reply {
  httplib::Error error = httplib::Error::Success;
  int status = 0;
  std::string body;
  json doc;  // discarded when the body is not JSON
};

// Makes one request on a new client, so nothing carries over between calls. Every method other
// than GET is sent as a POST with a JSON content type. An HTTP error status is an ordinary Reply;
// only a failed transport sets error.
Reply send(const std::string& baseURL, const std::string& method, const std::string& path,
           const std::string& body = "", const std::string& authorization = "",
           const std::string& caFile = "", const httplib::Headers& extra = {}) {
  httplib::Client client(baseURL);
  // Hang limits, not speed expectations: an unknown address costs a full-strength dummy hash,
  // which takes seconds under the sanitizers on a busy machine.
  client.set_connection_timeout(std::chrono::seconds(60));
  client.set_read_timeout(std::chrono::minutes(3));
  client.set_write_timeout(std::chrono::minutes(3));
  // httplib checks the server's certificate, so a self-signed one must be named as its own
  // authority or every https request fails.
  if (!caFile.empty()) client.set_ca_cert_path(caFile);
  httplib::Headers headers = extra;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  auto result = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
  Reply reply;
  if (!result) {
    // Only error is set: status stays 0 and doc stays null, not discarded.
    reply.error = result.error();
    return reply;
  }
  reply.status = result->status;
  reply.body = result->body;
  // Without exceptions a body that is not JSON gives a discarded value, which tests can ask about
  // with is_discarded instead of catching.
  reply.doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  return reply;
}


// An answer read off a raw connection: what a client that writes its own bytes receives.
struct RawReply {
  int status = 0;  // 0: the connection closed without an answer
  std::string head;
  json doc;  // the body, discarded when it is not JSON
};

// `from`: the loopback address the connection comes from (any of 127.0.0.0/8), for tests of what
// the server keeps per client address.
int connectTo(int port, const char* from = nullptr) {
  // SOCK_CLOEXEC keeps the connection out of programs started later, such as a second server; a
  // copy held there would keep it open after this side has closed it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    // The source port is left at 0, so the kernel picks a free one and only the address is fixed.
    // Many connections can therefore come from the same address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take fewer bytes than it is offered, so the loop goes on from what was taken.
void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error; the
    // SIGPIPE it would raise otherwise ends the whole test program.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse before reading everything
    done += static_cast<std::size_t>(n);
  }
}

// Reads until the server closes the connection (or `limit` passes, a hang limit by default).
RawReply readReply(int fd, std::chrono::seconds limit = std::chrono::minutes(2)) {
  std::string text;
  char buf[16384];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Each wait lasts a second at most, so the deadline is looked at even when nothing arrives. A
    // quiet second or an interrupted poll is not the end of the answer.
    if (poll(&pfd, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value a reset. Either way, what arrived before it is
    // still parsed below.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The descriptor is used up here: callers must neither close it nor read from it afterwards.
  close(fd);
  RawReply reply;
  std::size_t headEnd = text.find("\r\n\r\n");
  // No bytes at all, or a head that was cut off, leave status at 0, so a test expecting any status
  // fails.
  if (text.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return reply;
  // The prefix "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 413 ..." the code stands at
  // positions 9 to 11.
  reply.status = std::stoi(text.substr(9, 3));
  reply.head = text.substr(0, headEnd);
  // Everything after the blank line is parsed as it came. Chunked framing or compression is not
  // undone, so such an answer would end as a discarded doc.
  reply.doc = json::parse(text.substr(headEnd + 4), nullptr, /*allow_exceptions=*/false);
  return reply;
}

// Writes `bytes` on a new connection and gives what comes back before the server closes it.
RawReply raw(int port, const std::string& bytes) {
  int fd = connectTo(port);
  // A failed connect looks like a connection closed without an answer: status 0.
  if (fd < 0) return {};
  sendAll(fd, bytes);
  return readReply(fd);
}

// Ends with the blank line, so what follows is body. Each line in extra must bring its own CRLF.
// The length is left to the caller, which lets a test announce more than it sends, and
// "Connection: close" makes the server end the connection, which is what readReply waits for.
std::string postHead(const std::string& path, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         extra + "\r\n";
}

// Adds the true Content-Length itself, so extra must not hold one.
std::string postRequest(const std::string& path, const std::string& body, const std::string& extra = "") {
  return postHead(path, extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// A login sent from the loopback address `from`.
RawReply loginFrom(int port, const char* from, const std::string& email, const std::string& password) {
  int fd = connectTo(port, from);
  if (fd < 0) return {};
  sendAll(fd, postRequest("/api/auth/login", json{{"email", email}, {"password", password}}.dump()));
  return readReply(fd);
}

// Whether a TLS handshake succeeds with at most `maxVersion` and only `ciphers` offered (TLS 1.2
// and older suites; empty for OpenSSL's defaults).
bool tlsHandshakeSucceeds(int port, int maxVersion, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let this client offer what old clients offer
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  // This list governs TLS 1.2 and older only; the suites of TLS 1.3 are set elsewhere in OpenSSL,
  // so the TLS 1.3 case passes an empty string.
  if (*ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
  // Only the agreement on version and suite matters here, and the tests' certificate is
  // self-signed, so verification would fail handshakes for the wrong reason.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // SSL_connect returns 1 for a finished handshake; 0 and negative values are both failures.
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  // SSL_set_fd does not hand the socket over, so SSL_free leaves it open and it has to be closed
  // here.
  close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// A body of `inflatedBytes` spaces packed with zlib's gzip or raw-deflate wrapper: a few hundred
// kilobytes that would inflate a thousandfold.
std::string deflateBomb(std::size_t inflatedBytes, bool gzipWrapper) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer; 15 alone gives zlib's
  // own wrapper.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzipWrapper ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY);
  // The same 1 MiB of spaces is fed again and again, so a bomb of 1 GiB is made without ever
  // holding that much. The size asked for is rounded up to whole chunks.
  const std::string chunk(1 << 20, ' ');
  std::string out;
  char buf[1 << 16];
  for (std::size_t fed = 0; fed < inflatedBytes; fed += chunk.size()) {
    // For 1 GiB the chunk that starts at 1023 MiB is the last one. Only that chunk may be sent
    // with Z_FINISH, which closes the stream.
    bool last = fed + chunk.size() >= inflatedBytes;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    // A completely filled buffer means deflate may have more to give, so it is called again until
    // it leaves room. On the last chunk this also brings out the trailer.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Works like deflateBomb, with the encoder keeping its own state between chunks. The state is
// created here and must be destroyed before returning.
std::string brotliBomb(std::size_t inflatedBytes) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
  const std::string chunk(1 << 20, ' ');
  std::string out;
  std::uint8_t buf[1 << 16];
  for (std::size_t fed = 0; fed < inflatedBytes; fed += chunk.size()) {
    bool last = fed + chunk.size() >= inflatedBytes;
    std::size_t availIn = chunk.size();
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(chunk.data());
    // The encoder moves nextIn and availIn on by itself. The loop must run until the input is
    // taken, the pending output is fetched and, after the last chunk, the stream is finished;
    // leaving sooner would give a truncated body.
    do {
      std::size_t availOut = sizeof buf;
      std::uint8_t* nextOut = buf;
      BrotliEncoderCompressStream(state, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &availIn,
                                  &nextIn, &availOut, &nextOut, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
    } while (availIn > 0 || BrotliEncoderHasMoreOutput(state) || (last && !BrotliEncoderIsFinished(state)));
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

// The most a server's memory may grow under attack. The address sanitizer keeps freed memory
// in quarantine and pads every block, so its builds get a looser bound that still catches a bomb.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMemoryGrowthBound = std::size_t{1200} << 20;
#else
// 300 MiB is less than a third of the 1 GiB each bomb unpacks to, so a server that inflated one in
// memory would go over it.
constexpr std::size_t kMemoryGrowthBound = std::size_t{300} << 20;
#endif

// The peak resident memory of a process so far, in bytes (0 when it cannot be read).
std::size_t peakMemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is the high-water mark of resident memory, given by Linux in kB, hence the 1024. Since
    // it is a peak, the difference of two readings shows only growth beyond the earlier peak, and
    // memory freed in between does not lower it. stoull skips the leading blanks and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// The group g1 is only named: tests push such records without creating it and the server takes
// them. There are no "stamps" in the record, so updated_at is the one time of change it brings.
json productRecord(const std::string& uid, long long updatedAt, const std::string& name, bool deleted = false) {
  return {{"uid", uid}, {"group_uid", "g1"}, {"name", name}, {"attrs", {{"brand", "Шанель"}}},
          {"created_at", 1}, {"updated_at", updatedAt}, {"deleted", deleted}};
}

// gtest builds a new fixture for each test, so every test has its own server process and session.
// In the helpers an empty token means no Authorization header at all. push and changes expect a
// 200 and hand back the parsed body, so a test of a refusal calls get or post and looks at the
// status itself.
class ServerTest : public ::testing::Test {
 protected:
  // A clean exit on SIGTERM; under the sanitizers that also means no leak in the server.
  void TearDown() override { EXPECT_EQ(server.stop(), 0); }

  Reply get(const std::string& path, const std::string& token) {
    return send(server.baseURL(), "GET", path, "", token.empty() ? "" : bearer(token));
  }
  Reply post(const std::string& path, const json& body, const std::string& token) {
    // A body of nullptr is sent as the text null, not as an empty body; the logout in the session
    // test does this.
    return send(server.baseURL(), "POST", path, body.dump(), token.empty() ? "" : bearer(token));
  }
  void createCatalog(const std::string& uid, const std::string& name, const std::string& token) {
    Reply r = post("/api/catalogs/create", {{"name", name}, {"uid", uid}}, token);
    // A fatal check here leaves only this helper. The calling test goes on, and its later failures
    // may just follow from this one.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json push(const std::string& uid, const json& batch, const std::string& token) {
    Reply r = post("/api/catalogs/" + uid + "/push", batch, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc;
  }
  // limit is a text so that a test can send values no integer holds, as the clamping test does.
  json changes(const std::string& uid, long long since, const std::string& limit, const std::string& token) {
    Reply r = get("/api/catalogs/" + uid + "/changes?limit=" + limit + "&since=" + std::to_string(since), token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc;
  }

  CloudServer server;
  // Members are initialised in the order they are declared, so this must stay below server: the
  // login needs the running process.
  std::string token = server.login();
};

// The address is trimmed and compared without regard to case, while the password must match
// exactly: one leading space is enough for a refusal. An unknown address gets the same status,
// code and message as a wrong password, so the answer does not tell which accounts exist.
TEST_F(ServerTest, LoginChecksTrimmedCaseInsensitiveEmailAndExactPassword) {
  struct Case {
    std::string email;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {" Seller@Example.COM\t", CloudServer::kPassword, true},
      {CloudServer::kEmail, "секрет-124", false},
      {CloudServer::kEmail, " секрет-123", false},
      {CloudServer::kEmail, "", false},
      {"nobody@example.com", CloudServer::kPassword, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.password);
    Reply r = post("/api/auth/login", {{"device", "pc"}, {"email", c.email}, {"password", c.password}}, "");
    // Fatal, because looking up a member in a discarded document throws and would hide the body
    // that caused it.
    ASSERT_FALSE(r.doc.is_discarded()) << r.body;
    EXPECT_EQ(r.doc["ok"], c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200);
      // 64 hex digits in lower case stand for 32 bytes.
      EXPECT_TRUE(std::regex_match(r.doc["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
      EXPECT_NE(r.doc["token"], token) << "every login gets its own token";
      EXPECT_EQ(r.doc["user"]["email"], "seller@example.com");
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.doc["error"], "invalid_credentials");
      EXPECT_EQ(r.doc["message"], "Неверный e-mail или пароль.");
    }
  }
}

// Tries five endpoints with six kinds of missing or dead session, 30 requests in all: no header,
// an unknown token, another scheme, a logged-out token and two expired ones.
TEST_F(ServerTest, AuthorisedEndpointsAnswer401WithoutALiveSession) {
  createCatalog("c1", "Духи", token);
  std::string loggedOut = server.login();
  ASSERT_EQ(post("/api/auth/logout", nullptr, loggedOut).status, 200);
  std::string expired = server.login();
  // Expires every session issued so far, the fixture's own included. That is why bearer(token)
  // stands among the bad headers and why the catalogue had to be created first.
  server.expireTokens();

  const std::string badHeaders[] = {
      "", "Bearer " + std::string(64, '0'), "Basic c2VsbGVyOnB3", bearer(loggedOut), bearer(expired), bearer(token),
  };
  struct Endpoint {
    std::string method, path, body;
  };
  // The catalogue c1 exists and the bodies are valid, so nothing but the session can be the reason
  // for a refusal.
  const Endpoint endpoints[] = {
      {"POST", "/api/auth/logout", ""},
      {"GET", "/api/catalogs", ""},
      {"POST", "/api/catalogs/create", R"({"name":"x","uid":"c2"})"},
      {"GET", "/api/catalogs/c1/changes?limit=10&since=0", ""},
      {"POST", "/api/catalogs/c1/push", R"({"groups":null,"fields":null,"products":null})"},
  };
  for (const Endpoint& e : endpoints) {
    for (const std::string& header : badHeaders) {
      SCOPED_TRACE(e.method + " " + e.path + " with [" + header + "]");
      Reply r = send(server.baseURL(), e.method, e.path, e.body, header);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.doc["ok"], false);
      EXPECT_EQ(r.doc["error"], "unauthorized");
    }
  }
  // A new login after the expiry works again.
  EXPECT_EQ(get("/api/catalogs", server.login()).status, 200);
}

// Every refusal must be a JSON object with ok, error and message, whether the body, the record,
// the query or the path is at fault.
TEST_F(ServerTest, RefusalsCarryTheEnvelopeWithStatusAndCode) {
  createCatalog("c1", "Духи", token);
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  // Several batches hold a good row beside a bad one, such as the group g1 followed by the number
  // 5. The check after the loop rests on them: had the server applied rows as it read them, g1
  // would be stored by then.
  const Case cases[] = {
      {"POST", "/api/auth/login", "not json", 400, "bad_request"},
      {"POST", "/api/auth/login", R"(["seller@example.com"])", 400, "bad_request"},
      {"POST", "/api/auth/login", R"({"email":1,"password":"x"})", 400, "bad_request"},
      {"POST", "/api/catalogs/create", R"({"name":"x","uid":"../c1"})", 400, "bad_request"},
      {"POST", "/api/catalogs/create", R"({"uid":"c3"})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"groups":5})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"groups":[{"uid":"g1"},{"uid":5}]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"groups":[{"uid":"g1","sort":1.5}]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"fields":[{"uid":"","key":"brand"}]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"fields":[{"uid":"f1","options":["a",2]}]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"products":[{"uid":"p1","attrs":"brand"}]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"products":[{"uid":"p1","attrs":{"a":[1]}}]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"products":[{"uid":"p1"}],"groups":[1]})", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"([{"products":[]}])", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"products":[{"uid":"p1"}]})" "x", 400, "bad_request"},
      {"POST", "/api/catalogs/c1/push", R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}", 400, "bad_request"},
      {"GET", "/api/catalogs/c1/changes?limit=10&since=abc", "", 400, "bad_request"},
      {"GET", "/api/catalogs/c1/changes?limit=10&since=-1", "", 400, "bad_request"},
      {"GET", "/api/catalogs/c1/changes?limit=ten&since=0", "", 400, "bad_request"},
      {"GET", "/api/catalogs/nope/changes?limit=10&since=0", "", 404, "not_found"},
      {"GET", "/api/catalogs/c1%27%20OR%201=1--/changes", "", 404, "not_found"},
      {"POST", "/api/catalogs/nope/push", "{}", 404, "not_found"},
      {"GET", "/api/no-such-endpoint", "", 404, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = send(server.baseURL(), c.method, c.path, c.body, bearer(token));
    EXPECT_EQ(r.status, c.status);
    // The lookups below need an object; on an array or a discarded document they would throw.
    ASSERT_TRUE(r.doc.is_object()) << r.body;
    EXPECT_EQ(r.doc["ok"], false);
    EXPECT_EQ(r.doc["error"], c.code);
    EXPECT_FALSE(r.doc["message"].get<std::string>().empty());
  }
  // A refused batch is refused whole: its good rows were not applied either.
  json page = changes("c1", 0, "100", token);
  // Zero also shows that no refused batch used up a revision.
  EXPECT_EQ(page["next"], 0);
  // A kind without rows is null in the answer, not an empty list.
  EXPECT_TRUE(page["groups"].is_null());
}

// Uses two accounts with one catalogue each. The seller then gets a share in the other's
// catalogue, and the list must show the right role, owner and count for both.
TEST_F(ServerTest, CatalogListShowsOwnAndSharedCatalogsWithRolesAndLiveProductCounts) {
  server.addAccount("Other@Example.com", "пароль-2");
  std::string other = server.login("other@example.com", "пароль-2");
  createCatalog("a1", "Духи", token);
  createCatalog("b2", "Кремы", other);

  // Creating one's own uid again succeeds and changes nothing; someone else's is refused.
  createCatalog("a1", "Другое имя", token);
  // The refusal is word for word the answer about a catalogue that is not there.
  Reply taken = post("/api/catalogs/create", {{"name", "x"}, {"uid", "a1"}}, other);
  // The reference text for the comparisons below. The bodies are compared whole although the uids
  // asked for differ, so the message may not repeat the uid or give any other hint.
  Reply missing = get("/api/catalogs/zz/changes?limit=10&since=0", other);
  EXPECT_EQ(taken.status, 404);
  EXPECT_EQ(taken.body, missing.body);

  // Without a share the other account's catalogue is not found, like one that does not exist;
  // with an editor's share it can be read and written.
  EXPECT_EQ(get("/api/catalogs/b2/changes?limit=10&since=0", token).body, missing.body);
  // The address is given partly in capitals and must still find the account.
  server.share("b2", "SELLER@example.com", "editor");
  // applied counts the rows taken, deleted ones too: three here, of which only p1 and p2 are live.
  // The list below therefore shows 2 products.
  json counts = push("b2",
                     {{"products",
                       {productRecord("p1", 10, "Шанель №5"), productRecord("p2", 10, "Диор"),
                        productRecord("p3", 10, "Удалённый", /*deleted=*/true)}}},
                     token);
  EXPECT_EQ(counts["applied"], 3);

  Reply list = get("/api/catalogs", token);
  ASSERT_EQ(list.status, 200) << list.body;
  const json& catalogs = list.doc["catalogs"];
  // Fatal, since the loop below reads both entries by index.
  ASSERT_EQ(catalogs.size(), 2u) << list.body;
  struct Expected {
    std::string uid, name, role, owner;
    int products;
  };
  // a1 still has its first name, although create was sent a second time with another one.
  const Expected expected[] = {
      {"a1", "Духи", "owner", "seller@example.com", 0},
      {"b2", "Кремы", "editor", "other@example.com", 2},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_EQ(catalogs[i]["uid"], expected[i].uid);
    EXPECT_EQ(catalogs[i]["name"], expected[i].name);
    EXPECT_EQ(catalogs[i]["role"], expected[i].role);
    EXPECT_EQ(catalogs[i]["owner"], expected[i].owner);
    EXPECT_EQ(catalogs[i]["products"], expected[i].products);
    EXPECT_TRUE(std::regex_match(catalogs[i]["updated_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  }
  Reply otherList = get("/api/catalogs", other);
  ASSERT_EQ(otherList.doc["catalogs"].size(), 1u);
  EXPECT_EQ(otherList.doc["catalogs"][0]["role"], "owner");

  // The count follows deletions and revivals of stored rows, and ignores stale pushes.
  struct Step {
    json products;
    int live;
  };
  // Two products are live at the start, p1 and p2. Deleting p1 leaves 1, the older p1 is skipped,
  // reviving p3 and adding p4 makes 3, and deleting and reviving p4 within one batch ends at 3
  // again. The steps build on each other, so their order matters.
  const Step steps[] = {
      {{productRecord("p1", 20, "Шанель №5", /*deleted=*/true)}, 1},
      {{productRecord("p1", 15, "Шанель №5")}, 1},  // older than the deletion: skipped
      {{productRecord("p3", 20, "Вернулся"), productRecord("p4", 20, "Новый")}, 3},
      {{productRecord("p4", 30, "Новый", /*deleted=*/true), productRecord("p4", 40, "Новый")}, 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.products.dump());
    // The owner pushes here, over rows the editor wrote, and the count must follow all the same.
    push("b2", {{"products", st.products}}, other);
    EXPECT_EQ(get("/api/catalogs", other).doc["catalogs"][0]["products"], st.live);
  }
}

// The stored text of a record is what every later answer carries, byte for byte: one member
// order, missing members and nulls as empty values, unknown members dropped, repeated names last.
TEST_F(ServerTest, PushedRecordsAreStoredInOneNormalForm) {
  createCatalog("c1", "Духи", token);
  struct Case {
    const char* pushed;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"deleted":false,"updated_at":5,"attrs":{"b":1,"a":"x"},"name":"Н","group_uid":"g1","uid":"p1","created_at":2})",
       R"({"uid":"p1","group_uid":"g1","name":"Н","attrs":{"b":1,"a":"x"},"created_at":2,"updated_at":5,"deleted":false})"},
      {R"({"uid":"p2","extra":{"deep":[1,{"x":2}]},"name":null,"attrs":null})",
       R"({"uid":"p2","group_uid":"","name":"","attrs":null,"created_at":0,"updated_at":0,"deleted":false})"},
      {R"({"uid":"p3","name":"a\"b\\c\n\t\u0001\u007f/é","attrs":{"k":"\u0000","k2":null}})",
       R"({"uid":"p3","group_uid":"","name":"a\"b\\c\n\t\u0001)" "\x7f" R"(/é","attrs":{"k":"\u0000","k2":null},"created_at":0,"updated_at":0,"deleted":false})"},
      {R"({"uid":"p4","attrs":{"p":1.50,"e":1e2,"n":-0.25,"u":18446744073709551615,"t":true,"k":1,"k":2}})",
       R"({"uid":"p4","group_uid":"","name":"","attrs":{"p":1.5,"e":100.0,"n":-0.25,"u":18446744073709551615,"t":true,"k":2},"created_at":0,"updated_at":0,"deleted":false})"},
      {R"({"uid":"p5","name":"first","name":"last","deleted":true,"updated_at":-3})",
       R"({"uid":"p5","group_uid":"","name":"last","attrs":null,"created_at":0,"updated_at":-3,"deleted":true})"},
  };
  long long since = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushed);
    // Sent as text and not through push: the json type sorts members and keeps one of each name,
    // so the server would never see the order and the repeats this test is about.
    Reply pushed = send(server.baseURL(), "POST", "/api/catalogs/c1/push",
                        std::string(R"({"products":[)") + c.pushed + "]}", bearer(token));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    Reply page = get("/api/catalogs/c1/changes?limit=10&since=" + std::to_string(since), token);
    ASSERT_EQ(page.status, 200);
    // The raw body is searched, since parsing it would lose the member order. The brackets around
    // the record also show that it is the only row of its kind on the page.
    EXPECT_NE(page.body.find(std::string("[") + c.stored + "]"), std::string::npos) << page.body;
    // Moves past the record just checked, so the next page holds the next record alone.
    since = page.doc["next"];
  }
  // The columns' options keep their order; a group reads the same way.
  Reply pushed = send(server.baseURL(), "POST", "/api/catalogs/c1/push",
                      R"({"fields":[{"key":"k","options":["б","а"],"uid":"f1"}],"groups":[{"sort":7,"uid":"g9"}]})",
                      bearer(token));
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  Reply page = get("/api/catalogs/c1/changes?limit=10&since=" + std::to_string(since), token);
  EXPECT_NE(page.body.find(R"("groups":[{"uid":"g9","name":"","preset":"","sort":7,"updated_at":0,"deleted":false}])"),
            std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"("fields":[{"uid":"f1","group_uid":"","key":"k","title":"","type":"","unit":"",)"
                           R"("required":false,"system":false,"options":["б","а"],"parser":"","sort":0,)"
                           R"("updated_at":0,"deleted":false}])"),
            std::string::npos) << page.body;
}

// Reads the same rows back in two ways: once as a whole, to compare every value, and once with a
// limit of 1, to see the order of revisions across the kinds.
TEST_F(ServerTest, PushedRecordsComeBackUnchangedInRevisionOrder) {
  createCatalog("c1", "Духи", token);
  const json group1 = {{"uid", "g1"}, {"name", "Парфюм"}, {"preset", "perfume"}, {"sort", 0},
                       {"updated_at", 1700000000001}, {"deleted", false}};
  const json group2 = {{"uid", "g2"}, {"name", "Кремы"}, {"preset", ""}, {"sort", 1},
                       {"updated_at", 1700000000002}, {"deleted", false}};
  // Not const, unlike its neighbours: a newer version of it is pushed further down.
  json field1 = {{"uid", "f1"}, {"group_uid", "g1"}, {"key", "volume"}, {"title", "Объём"}, {"type", "number"},
                 {"unit", "мл"}, {"required", false}, {"system", true}, {"options", nullptr},
                 {"parser", ""}, {"sort", 2}, {"updated_at", 1700000000003}, {"deleted", false}};
  const json product1 = {
      {"uid", "p1"}, {"group_uid", "g1"}, {"name", "Шанель №5"},
      {"attrs", json::parse(R"({"brand":"Шанель","volume":100,"price":0.1,"tiny":1e-7,)"
                            R"("big":123456789.125,"tester":true,"note":"кавычки \" и \\ и \n"})")},
      {"created_at", 1700000000000}, {"updated_at", 1700000000004}, {"deleted", false}};
  const json product2 = {{"uid", "p2"}, {"group_uid", "g2"}, {"name", "Крем"}, {"attrs", json::object()},
                         {"created_at", 0}, {"updated_at", 1700000000005}, {"deleted", true}};

  json first = push("c1", {{"groups", {group1}}, {"fields", {field1}}, {"products", {product1}}}, token);
  EXPECT_EQ(first["applied"], 3);
  // A kind given as null means the same as one left out, as in the next push.
  push("c1", {{"groups", {group2}}, {"fields", nullptr}, {"products", {product2}}}, token);
  // A newer version of the column moves it behind everything else.
  field1["options"] = {"EDP", "EDT"};
  // A version with the time already stored counts as the same one, so the new options need a later
  // time to be applied.
  field1["updated_at"] = 1700000000006;
  push("c1", {{"fields", {field1}}}, token);

  json all = changes("c1", 0, "2000", token);
  EXPECT_EQ(all["groups"], json({group1, group2}));
  EXPECT_EQ(all["fields"], json({field1}));
  EXPECT_EQ(all["products"], json({product1, product2}));
  // The first push takes revisions 1 to 3, the second 4 and 5, and the new version of the column
  // 6. Five rows are left, because a changed row moves to its new revision and does not keep the
  // old one.
  EXPECT_EQ(all["next"], 6) << "the column took a new revision; its old one is gone";
  EXPECT_EQ(all["more"], false);

  // One row per page shows the order of revisions across kinds and that "next" always advances.
  std::vector<std::string> order;
  long long since = 0;
  for (bool more = true; more;) {
    json page = changes("c1", since, "1", token);
    for (const char* kind : {"groups", "fields", "products"}) {
      // A page of one row can still fill two kinds. Revision 2 is empty once the column has moved,
      // so the second page holds p1 and brings f1 with it; f1 is noted first because fields are
      // looked at before products.
      if (!page[kind].is_null()) order.push_back(page[kind][0]["uid"]);
    }
    more = page["more"];
    // Fatal, because a "next" that stands still would keep this loop running for ever.
    ASSERT_GT(page["next"].get<long long>(), since);
    since = page["next"];
  }
  // A page also carries what its rows need from beyond it: p1's page brings the column of p1's
  // group, which itself comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"g1", "f1", "p1", "g2", "p2", "f1"}));

  // Past the end: nothing, "next" stays, no more.
  json end = changes("c1", since, "10", token);
  EXPECT_EQ(end["next"], since);
  EXPECT_EQ(end["more"], false);
  EXPECT_TRUE(end["products"].is_null());
}

TEST_F(ServerTest, ChangesLimitIsClampedToOneThroughFiveThousand) {
  createCatalog("c1", "Духи", token);
  json groups = json::array();
  // One group more than the largest page, so the biggest limit still leaves a row and "more" is
  // true in every case.
  for (int i = 0; i < 5001; ++i) groups.push_back({{"uid", std::to_string(i)}, {"updated_at", 1}});
  ASSERT_EQ(push("c1", {{"groups", groups}}, token)["applied"], 5001);

  struct Case {
    std::string limit;
    std::size_t rows;
  };
  // Values out of range are pulled to the nearest end: 0 and -7 give one row, 5001 gives 5000, and
  // so does a number too large for any integer type. A limit that is no number is refused instead,
  // as the refusals test shows.
  const Case cases[] = {{"0", 1}, {"-7", 1}, {"3", 3}, {"5001", 5000}, {"99999999999999999999", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("limit=" + c.limit);
    json page = changes("c1", 0, c.limit, token);
    EXPECT_EQ(page["groups"].size(), c.rows);
    // All rows were new, so they hold the revisions from 1 on, and the page's last revision equals
    // its row count.
    EXPECT_EQ(page["next"], c.rows);
    EXPECT_EQ(page["more"], true);
  }
  json last = changes("c1", 5000, "5000", token);
  EXPECT_EQ(last["groups"].size(), 1u);
  EXPECT_EQ(last["more"], false);
}

TEST_F(ServerTest, AnOlderCellIsSkippedANewerOneApplied) {
  createCatalog("c1", "Духи", token);
  // An older version of the row changes nothing and is sent again, to its pusher too; the same
  // version again changes nothing and is not.
  enum Outcome { Applied, Resent, Same };
  struct Step {
    long long updatedAt;
    Outcome outcome;
  };
  // Each step meets what the earlier ones left: 100 comes after 200 is stored, the second 200
  // finds its own version, and 299 comes after 300. Reordering the steps changes the outcomes.
  const Step steps[] = {{200, Applied}, {100, Resent}, {200, Same}, {300, Applied}, {299, Resent}};
  long long since = 0;
  std::string stored;
  for (const Step& s : steps) {
    SCOPED_TRACE("updated_at " + std::to_string(s.updatedAt));
    std::string name = "v" + std::to_string(s.updatedAt);
    json counts = push("c1", {{"products", {productRecord("p1", s.updatedAt, name)}}}, token);
    EXPECT_EQ(counts["applied"], s.outcome == Applied ? 1 : 0);
    EXPECT_EQ(counts["skipped"], s.outcome == Applied ? 0 : 1);
    if (s.outcome == Applied) stored = name;
    // Asks only for what came after the last page, so a row that is there must have been given a
    // new revision by this push. That is how a resent row can be told from an untouched one.
    json page = changes("c1", since, "100", token);
    if (s.outcome == Same) {
      EXPECT_TRUE(page["products"].is_null());
    } else {
      ASSERT_EQ(page["products"].size(), 1u);
      // What is sent again is the stored version, not the refused one: after the push at 100 the
      // name is still v200.
      EXPECT_EQ(page["products"][0]["name"], stored);
    }
    since = page["next"];
  }
}

// Two computers change different cells of one product, each without having seen the other's
// change: the service keeps both, and a cleared attribute stays cleared.
TEST_F(ServerTest, PushesMergeCellByCell) {
  createCatalog("c1", "Духи", token);
  json base = productRecord("p1", 100, "Духи");
  base["attrs"] = {{"price", 1}, {"note", "x"}, {"brand", "Шанель"}};
  push("c1", {{"products", {base}}}, token);
  json a = base;
  a["attrs"]["price"] = 2;
  a["updated_at"] = 200;
  // A stamp gives a cell a time of its own; a cell without one takes the record's updated_at. Only
  // price is missing here, so price counts as changed at 200 and all the rest at 100.
  a["stamps"] = {{"name", 100}, {"deleted", 100}, {"group_uid", 100}, {"attrs.note", 100}, {"attrs.brand", 100}};
  json b = base;
  b["attrs"] = {{"price", 1}, {"note", "y"}};
  b["updated_at"] = 300;
  // brand is gone from attrs but has a stamp of 300: that is how a cleared attribute is sent. The
  // price is the old one and says so with 100, so it loses to the 200 of the other computer. note
  // has no stamp and counts as changed at 300.
  b["stamps"] = {{"name", 100}, {"deleted", 100}, {"group_uid", 100}, {"attrs.price", 100}, {"attrs.brand", 300}};
  push("c1", {{"products", {a}}}, token);
  json counts = push("c1", {{"products", {b}}}, token);
  EXPECT_EQ(counts["applied"], 1);
  json page = changes("c1", 0, "100", token);
  ASSERT_EQ(page["products"].size(), 1u);
  const json& merged = page["products"][0];
  // price comes from the first push and note from the second, though neither computer ever held
  // this pair.
  EXPECT_EQ(merged["attrs"], (json{{"note", "y"}, {"price", 2}}));
  EXPECT_EQ(merged["updated_at"], 300);
  EXPECT_EQ(merged["stamps"]["attrs.price"], 200);
  EXPECT_EQ(merged["stamps"]["attrs.brand"], 300) << "the clearing is kept with its stamp";
  EXPECT_GT(page["now"].get<long long>(), 0);
  // The page reaches the end of the catalogue, so its "next" is the catalogue's revision.
  EXPECT_EQ(page["revision"], page["next"]);
}

// A copy of a catalogue that names itself is not sent back what it wrote, unless the server
// changed it (a time brought back to the server's clock) or someone else wrote it since.
TEST_F(ServerTest, ChangesLeaveOutTheAskersOwnRowsButNotWhatTheServerChanged) {
  createCatalog("c1", "Духи", token);
  // Sends a request under the name of one copy of the catalogue. The session is the same for both
  // copies, so only the X-Replica-UID header tells them apart.
  auto as = [&](const std::string& replica, const std::string& method, const std::string& path, const json& body) {
    Reply r = send(server.baseURL(), method, path, method == "GET" ? "" : body.dump(), bearer(token), "",
                   {{"X-Replica-UID", replica}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc;
  };
  // An hour ahead of this machine's clock, which the server shares, so the time is sure to be
  // brought back.
  long long future = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
  as("a", "POST", "/api/catalogs/c1/push",
     {{"products", {productRecord("p1", 10, "свой"), productRecord("p2", future, "из будущего")}}});
  as("b", "POST", "/api/catalogs/c1/push", {{"products", {productRecord("p3", 10, "чужой")}}});

  json forA = as("a", "GET", "/api/catalogs/c1/changes?limit=100&since=0", nullptr);
  std::vector<std::string> names;
  for (const auto& p : forA["products"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"из будущего", "чужой"}));
  EXPECT_LT(forA["products"][0]["updated_at"].get<long long>(), future) << "brought back to the server's clock";
  // Copy a wrote revisions 1 and 2 and copy b wrote 3. p1 is left out of the answer, yet "next"
  // must count past it, or the copy would ask about the same row again and again.
  EXPECT_EQ(forA["next"], 3) << "the page still moves past the asker's own rows";
  EXPECT_EQ(forA["more"], false);
  EXPECT_EQ(changes("c1", 0, "100", token)["products"].size(), 3u) << "a client that names no copy gets all";
}

TEST_F(ServerTest, AnswersAreGzippedForClientsThatAskForIt) {
  createCatalog("c1", "Духи", token);
  json products = json::array();
  // Two hundred near-identical records make a page that is large and packs well.
  for (int i = 0; i < 200; ++i) {
    std::string uid = "p";
    uid += std::to_string(i);  // built in two steps: GCC 12 warns falsely about "p" + to_string here
    products.push_back(productRecord(uid, 10, "Шанель №5"));
  }
  push("c1", {{"products", products}}, token);
  httplib::Client client(server.baseURL());
  // httplib would otherwise unpack the answer, and the size compared below would be the unpacked
  // one.
  client.set_decompress(false);
  auto r = client.Get("/api/catalogs/c1/changes?limit=1000&since=0",
                      {{"Authorization", bearer(token)}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  // Dumping the parsed page again gives about its plain size. The packed body must be under a
  // quarter of that, so a header without real compression would not pass.
  EXPECT_LT(r->body.size(), changes("c1", 0, "1000", token).dump().size() / 4);
}

TEST_F(ServerTest, EachFaultKindSpoilsOnlyTheRequestAfterTheSkippedOnes) {
  createCatalog("c1", "Духи", token);
  push("c1", {{"groups", {{{"uid", "g1"}, {"updated_at", 1}}, {{"uid", "g2"}, {"updated_at", 1}}}}}, token);
  // Asking from revision 1 leaves g2 still to come. With stuck_more the groups must be null all
  // the same, which shows that the fault holds back a row that was due.
  const std::string changesPath = "/api/catalogs/c1/changes?limit=10&since=1";

  struct Case {
    std::string kind;
    std::string path;
    // Gets the spoiled reply and the time it took; only the delay case uses the time.
    std::function<void(const Reply&, std::chrono::milliseconds elapsed)> check;
  };
  const Case cases[] = {
      {"delay", "/api/catalogs",
       [](const Reply& r, std::chrono::milliseconds elapsed) {
         EXPECT_EQ(r.status, 200);
         EXPECT_GE(elapsed.count(), 300);
       }},
      {"unauthorized", "/api/catalogs",
       [](const Reply& r, auto) {
         EXPECT_EQ(r.status, 401);
         EXPECT_EQ(r.doc["ok"], false);
       }},
      {"not_json", "/api/catalogs",
       [](const Reply& r, auto) {
         EXPECT_EQ(r.status, 200);
         // The status is 200 on purpose: a client that looks only at the status would take this
         // answer for a good one.
         EXPECT_TRUE(r.doc.is_discarded()) << r.body;
       }},
      {"bad_gateway", "/api/catalogs",
       [](const Reply& r, auto) {
         EXPECT_EQ(r.status, 502);
         EXPECT_EQ(r.body, "");
       }},
      {"cut", "/api/catalogs",
       [](const Reply& r, auto) { EXPECT_EQ(r.error, httplib::Error::Read) << "status " << r.status; }},
      {"stuck_more", changesPath,
       [](const Reply& r, auto) {
         EXPECT_EQ(r.doc["more"], true);
         // "next" stays at the revision asked for while "more" is true, so a client that loops on
         // "more" alone would never finish.
         EXPECT_EQ(r.doc["next"], 1);
         EXPECT_TRUE(r.doc["groups"].is_null());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears what an earlier case may have left, so that a failed case cannot spoil the next one.
    server.resetFaults();
    vemra::testsupport::FaultSpec fault;
    fault.kind = c.kind;
    // The first request passes and the second one is hit. All requests of this test go through one
    // at a time, so the order is certain.
    fault.skip = 1;
    fault.delayMs = 300;
    server.injectFault(fault);
    EXPECT_EQ(get(c.path, token).status, 200) << "the skipped request is untouched";
    auto start = std::chrono::steady_clock::now();
    Reply spoiled = get(c.path, token);
    c.check(spoiled, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    // Looked up before the next request is made, because back() is the latest entry of the log.
    EXPECT_EQ(server.requests().back()["fault"], c.kind);
    Reply after = get(c.path, token);
    EXPECT_EQ(after.status, 200) << "count 1 spoils one request only";
    EXPECT_EQ(after.doc["ok"], true);
  }

  // A filtered fault leaves other paths alone.
  vemra::testsupport::FaultSpec filtered;
  filtered.kind = "bad_gateway";
  filtered.count = 5;
  filtered.pathContains = "/push";
  // Five spoiled answers are allowed for, but the filter matches only the push, so the list before
  // it is served.
  server.injectFault(filtered);
  EXPECT_EQ(get("/api/catalogs", token).status, 200);
  EXPECT_EQ(post("/api/catalogs/c1/push", json::object(), token).status, 502);
}

TEST_F(ServerTest, RequestLogShowsExactlyWhatWasSent) {
  // The fixture has already logged in, and that request is in the log. Without this the entries
  // below would be off by one.
  server.clearRequests();
  send(server.baseURL(), "GET", "/api/catalogs/c1/changes?limit=5&since=0", "", bearer(token));
  // Written out as text so that the log can be compared byte for byte; a dumped json object would
  // have its members sorted.
  const std::string loginBody = R"({"device":"pc","email":"seller@example.com","password":"x"})";
  send(server.baseURL(), "POST", "/api/auth/login", loginBody);

  json log = server.requests();
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/catalogs/c1/changes?limit=5&since=0");
  EXPECT_EQ(log[0]["authorization"], bearer(token));
  EXPECT_EQ(log[0]["body"], "");
  // The catalogue was never created in this test. The log holds refused requests just like served
  // ones.
  EXPECT_EQ(log[0]["status"], 404);
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_TRUE(log[1]["authorization"].is_null()) << "no header, no value";
  EXPECT_EQ(log[1]["content_type"], "application/json");
  EXPECT_EQ(log[1]["body"], loginBody);
}

// Checks the page and also that hiding the form is not the only barrier: the same form sent by
// hand is refused with 403, and a login with its data fails, so no account came of it.
TEST_F(ServerTest, RegisterPageIsARussianHtmlPage) {
  httplib::Client client(server.baseURL());
  auto result = client.Get("/register");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(result->body.find("Регистрация"), std::string::npos);
  // Registration is off unless the operator turns it on: no form, and a sent one creates nothing.
  EXPECT_EQ(result->body.find("<form"), std::string::npos);
  auto sent = client.Post("/register", "email=x%40example.com&password=12345678&again=12345678",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 403);
  EXPECT_EQ(send(server.baseURL(), "POST", "/api/auth/login", R"({"email":"x@example.com","password":"12345678"})")
                .status,
            401);
}

// Sends forms as a browser would, percent-encoded, and then checks through the login which of them
// took effect.
TEST(ServerProcessTest, OpenRegistrationCreatesAccountsFromItsForm) {
  CloudServerOptions options;
  options.extraArgs = {"--open-registration"};
  CloudServer server(options);
  httplib::Client client(server.baseURL());
  auto page = client.Get("/register");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<form method=\"post\" action=\"/register\">"), std::string::npos);
  struct Case {
    std::string form;
    int status;
  };
  const Case cases[] = {
      {"email=not-an-address&password=12345678&again=12345678", 400},
      {"email=a%40example.com&password=1234567&again=1234567", 400},   // too short
      {"email=a%40example.com&password=12345678&again=12345679", 400},  // differ
      {"email=a%00b%40example.com&password=12345678&again=12345678", 400},
      {"email=%3Cb%3E%40example.com&password=12345678&again=12345678", 200},  // shown escaped
      {"email=New%40Example.com&password=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C-%D0%BD%D0%BE%D0%B2&"
       "again=%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C-%D0%BD%D0%BE%D0%B2", 200},
      {"email=new%40example.com&password=12345678&again=12345678", 409},  // taken
      {"email=seller%40example.com&password=12345678&again=12345678", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto r = client.Post("/register", c.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Holds for the refusals as well as for the accepted address with angle brackets: what the
    // user typed never comes back as markup.
    EXPECT_EQ(r->body.find("<b>"), std::string::npos);
  }
  // The login uses the password of the form that was accepted. The later form for the same address
  // carried another one and must not have changed it.
  EXPECT_EQ(send(server.baseURL(), "POST", "/api/auth/login",
                 json{{"email", "new@example.com"}, {"password", "пароль-нов"}}.dump())
                .status,
            200);
  EXPECT_FALSE(server.login().empty()) << "the fixture account keeps its password";
  EXPECT_EQ(server.stop(), 0);
}


// What each role may do, over the public API: viewers read, editors also write, owners also share
// and revoke; a catalogue the account may not see is "not found" exactly like a missing one.
TEST_F(ServerTest, SharesGiveTheirRoleAndNoMore) {
  // The owner is a second account, so the fixture's seller can play each of the lesser roles in
  // turn.
  server.addAccount("owner@example.com", "пароль-1");
  std::string owner = server.login("owner@example.com", "пароль-1");
  createCatalog("b2", "Кремы", owner);
  const json batch = {{"products", {productRecord("p1", 10, "Крем")}}};
  const json shareToOther = {{"email", "third@example.com"}, {"role", "viewer"}};

  struct Case {
    std::string role;  // the seller's share; "" for none
    int read, write, share;
  };
  // The cases run in this order on one share: none, then viewer, then editor. Sharing again with
  // the same address replaces the role, which is why a single editor entry is left in the list
  // below.
  const Case cases[] = {
      {"", 404, 404, 404},
      {"viewer", 200, 403, 403},
      {"editor", 200, 200, 403},
  };
  Reply missing = get("/api/catalogs/nope/changes?since=0", token);
  for (const Case& c : cases) {
    SCOPED_TRACE("role " + c.role);
    if (!c.role.empty()) {
      // Leading blank and capitals in the address are accepted here as they are at login.
      Reply shared = post("/api/catalogs/b2/share", {{"email", " Seller@Example.com"}, {"role", c.role}}, owner);
      ASSERT_EQ(shared.status, 200) << shared.body;
    }
    Reply read = get("/api/catalogs/b2/changes?since=0", token);
    EXPECT_EQ(read.status, c.read) << read.body;
    EXPECT_EQ(post("/api/catalogs/b2/push", batch, token).status, c.write);
    EXPECT_EQ(post("/api/catalogs/b2/share", shareToOther, token).status, c.share);
    // The seller tries to shut out the owner. The permission is checked before the address, so the
    // answer follows the seller's role as it does for sharing.
    EXPECT_EQ(post("/api/catalogs/b2/revoke", {{"email", "owner@example.com"}}, token).status, c.share);
    EXPECT_EQ(get("/api/catalogs/b2/shares", token).status, c.share);
    // Without a share the whole body must match that of a catalogue that does not exist; equal
    // statuses would not be enough.
    if (c.read == 404) {
      EXPECT_EQ(read.body, missing.body) << "nothing tells a hidden catalogue from a missing one";
    }
  }
  Reply shares = get("/api/catalogs/b2/shares", owner);
  ASSERT_EQ(shares.status, 200);
  EXPECT_EQ(shares.doc["shares"], json::parse(R"([{"email":"seller@example.com","role":"editor"}])"));
  EXPECT_EQ(post("/api/catalogs/b2/push", batch, owner).status, 200);

  // Only the two roles can be given, and not to the owner.
  for (const json& bad : {json{{"email", "x@example.com"}, {"role", "owner"}}, json{{"email", "x@example.com"}},
                          json{{"email", "nobody"}, {"role", "viewer"}},
                          json{{"email", "owner@example.com"}, {"role", "viewer"}}}) {
    SCOPED_TRACE(bad.dump());
    Reply r = post("/api/catalogs/b2/share", bad, owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.doc["error"], "bad_request");
  }

  // A revoked share ends at once, and the catalogue leaves the account's list.
  ASSERT_EQ(post("/api/catalogs/b2/revoke", {{"email", "seller@example.com"}}, owner).status, 200);
  EXPECT_EQ(get("/api/catalogs/b2/changes?since=0", token).status, 404);
  // The account has no catalogue left, and an empty list is null in the answer.
  EXPECT_TRUE(get("/api/catalogs", token).doc["catalogs"].is_null());
  EXPECT_EQ(post("/api/catalogs/b2/revoke", {{"email", "seller@example.com"}}, owner).status, 404)
      << "no share is left to end";
}

// Each attack gets its refusal in the envelope, and the server goes on serving everybody else.
TEST(ServerLimitsTest, HostileRequestsAreRefusedAndOthersStillServed) {
  CloudServerOptions options;
  // Two seconds keep the slow-head and slow-body cases short, because each waits for the time-out
  // to answer it.
  options.extraArgs = {"--request-timeout", "2"};
  CloudServer server(options);
  std::string token = server.login();
  auto auth = "Authorization: " + bearer(token) + "\r\n";
  ASSERT_EQ(send(server.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                .status,
            200);
  // 1001 ranges in one header, 1000 of them asking for the whole answer. A server that honoured
  // them would repeat the body a thousand times.
  std::string ranges = "bytes=0-0";
  for (int i = 0; i < 1000; ++i) ranges += ",0-";

  // One byte over 64 KiB, to match the announced length of 65537.
  const std::string overCap(64 * 1024 + 1, ' ');
  std::string deep = R"({"email":)" + std::string(100, '[') + std::string(100, ']') + "}";
  std::string deepPush = R"({"products":[{"uid":"p1","attrs":{"a":)" + std::string(100, '[') +
                         std::string(100, ']') + "}}]}";
  std::string manyHeaders;
  for (int i = 0; i < 70; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  struct Attack {
    std::string name;
    std::string bytes;
    int status;
    std::string code;
  };
  // The chunked login announces no length, so the server has to count: three chunks of 0x8000
  // bytes make 98304, over the cap of 65536. The oversized push sends only its head and must be
  // refused on the announced 33554433 alone. In the two slow cases the request simply stops, and
  // the server has to end the wait.
  const Attack attacks[] = {
      {"login body just over the cap", postHead("/api/auth/login", "Content-Length: 65537\r\n") + overCap, 413,
       "too_large"},
      {"chunked login body over the cap",
       postHead("/api/auth/login", "Transfer-Encoding: chunked\r\n") + "8000\r\n" + std::string(0x8000, ' ') +
           "\r\n8000\r\n" + std::string(0x8000, ' ') + "\r\n8000\r\n" + std::string(0x8000, ' ') + "\r\n0\r\n\r\n",
       413, "too_large"},
      {"push announced beyond the push cap",
       postHead("/api/catalogs/c1/push", auth + "Content-Length: 33554433\r\n"), 413, "too_large"},
      {"body nested deeper than the cap",
       postHead("/api/auth/login", "Content-Length: " + std::to_string(deep.size()) + "\r\n") + deep, 400,
       "bad_request"},
      {"push nested deeper than any record",
       postHead("/api/catalogs/c1/push", auth + "Content-Length: " + std::to_string(deepPush.size()) + "\r\n") +
           deepPush,
       400, "bad_request"},
      {"too many header lines", "GET /api/catalogs HTTP/1.1\r\nHost: a\r\n" + manyHeaders + "\r\n", 431,
       "headers_too_large"},
      {"one huge header", "GET /api/catalogs HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40000, 'x') + "\r\n\r\n",
       431, "headers_too_large"},
      {"huge request line", "GET /api/catalogs?x=" + std::string(40000, 'x') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431,
       "headers_too_large"},
      {"head sent too slowly", "GET /api/catalogs HTTP/1.1\r\nHost: a\r\n", 408, "timeout"},
      {"body sent too slowly", postHead("/api/auth/login", "Content-Length: 100\r\n") + R"({"email":)", 408,
       "timeout"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    RawReply r = raw(server.port(), a.bytes);
    EXPECT_EQ(r.status, a.status) << r.head;
    ASSERT_TRUE(r.doc.is_object()) << r.head;
    EXPECT_EQ(r.doc["ok"], false);
    EXPECT_EQ(r.doc["error"], a.code);
    EXPECT_FALSE(r.doc["message"].get<std::string>().empty());
    // Asked after every single attack, so a server that was brought down or stuck is noticed at
    // the attack that did it.
    EXPECT_EQ(send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status, 200);
  }

  // Byte ranges are not served: the whole answer comes, once.
  RawReply ranged = raw(server.port(), "GET /api/catalogs/c1/changes?since=0 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" +
                                           auth + "Range: " + ranges + "\r\n\r\n");
  // 200 and not 206, which would be a partial answer; the body then parses as one whole document.
  EXPECT_EQ(ranged.status, 200) << ranged.head;
  EXPECT_EQ(ranged.doc["ok"], true) << ranged.head;
  EXPECT_EQ(server.stop(), 0);
}

// A compressed body is refused before a byte of it is read, let alone inflated: with or without a
// session, on a login or a push, whatever the coding is called.
TEST(ServerLimitsTest, CompressedBodiesAreRefusedUnread) {
  CloudServer server;
  std::string token = server.login();
  ASSERT_EQ(send(server.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                .status,
            200);
  // Taken after the login, so the memory needed for hashing a password is already part of the peak
  // and is not put down to the bombs.
  const std::size_t before = peakMemoryOf(server.pid());
  constexpr std::size_t kInflated = std::size_t{1} << 30;
  const std::string gzip = deflateBomb(kInflated, true);
  const std::string deflate = deflateBomb(kInflated, false);
  const std::string br = brotliBomb(kInflated);
  const std::string auth = "Authorization: " + bearer(token) + "\r\n";
  struct Case {
    std::string name, path, headers;
    // A reference, so the eight cases share three bombs and do not copy them. The bombs are
    // declared before the table and outlive it.
    const std::string& body;
  };
  const Case cases[] = {
      {"gzip login", "/api/auth/login", "Content-Encoding: gzip\r\n", gzip},
      {"brotli login", "/api/auth/login", "Content-Encoding: br\r\n", br},
      {"deflate login", "/api/auth/login", "Content-Encoding: deflate\r\n", deflate},
      {"gzip push", "/api/catalogs/c1/push", auth + "Content-Encoding: gzip\r\n", gzip},
      {"brotli push", "/api/catalogs/c1/push", auth + "Content-Encoding: BR\r\n", br},
      {"brotli push without a session", "/api/catalogs/c1/push", "Content-Encoding: br\r\n", br},
      {"coding in a second header line", "/api/catalogs/c1/push",
       auth + "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", gzip},
      {"unknown coding", "/api/auth/login", "Content-Encoding: zstd\r\n", gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = raw(server.port(), postHead(c.path, c.headers + "Content-Length: " + std::to_string(c.body.size()) +
                                                         "\r\n") + c.body);
    // The same answer with and without a session: the coding is looked at first, so a push that
    // would otherwise get 401 gets 415 here.
    EXPECT_EQ(r.status, 415) << r.head;
    EXPECT_EQ(r.doc["error"], "unsupported_encoding");
    EXPECT_FALSE(r.doc["message"].get<std::string>().empty());
    // Tells the client which coding it may use instead.
    EXPECT_NE(r.head.find("Accept-Encoding: identity"), std::string::npos) << r.head;
  }
  // One reading after all the cases is enough, because the peak never falls back.
  EXPECT_LT(peakMemoryOf(server.pid()), before + kMemoryGrowthBound);
  // "identity" is no coding at all, and the server goes on serving.
  Reply plain = send(server.baseURL(), "POST", "/api/auth/login",
                     json{{"email", CloudServer::kEmail}, {"password", CloudServer::kPassword}}.dump(), "", "",
                     {{"Content-Encoding", "identity"}});
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(server.stop(), 0);
}

// Another address guessing wrong cannot lock the owner out: its own pair waits, the account is
// only slowed down, and the right password from an address that has not failed gets in.
TEST(ServerLimitsTest, GuessesFromAnotherAddressCannotLockTheOwnerOut) {
  CloudServerOptions options;
  // The limit per address is set far out of reach, so every 429 below comes from the limit for the
  // account.
  options.extraArgs = {"--login-failures-per-account", "3", "--login-failures-per-address", "1000"};
  CloudServer server(options);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 6; ++i) {
      RawReply guess = loginFrom(server.port(), "127.0.0.66", CloudServer::kEmail, "неверный");
      // In the first round guesses 0 to 2 are checked and answered 401, and 3 to 5 are held back.
      // In later rounds this address and account are still waiting, so all six get 429.
      EXPECT_EQ(guess.status, i < 3 && round == 0 ? 401 : 429) << guess.head;
    }
    // Fresh addresses keep guessing: each is slowed, none is refused before it has failed.
    std::string fresh = "127.0.1." + std::to_string(round + 1);
    EXPECT_EQ(loginFrom(server.port(), fresh.c_str(), CloudServer::kEmail, "неверный").status, 401);
    RawReply owner = loginFrom(server.port(), "127.0.0.1", CloudServer::kEmail, CloudServer::kPassword);
    EXPECT_EQ(owner.status, 200) << owner.head;
  }
  EXPECT_EQ(server.stop(), 0);
}

// Guesses sent at once are counted before their hashes run: no more of them are checked than
// the limit allows.
TEST(ServerLimitsTest, ParallelGuessesAreCountedBeforeHashing) {
  CloudServerOptions options;
  // The hash queue and the connections per address are both set above the 64 threads. A guess can
  // then be turned away only by the failure limit, and a 503 would show up in other.
  options.extraArgs = {"--login-failures-per-account", "10", "--hash-queue", "100", "--max-connections-per-address", "100"};
  CloudServer server(options);
  std::vector<std::thread> threads;
  std::atomic<int> checked{0}, refused{0}, other{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      RawReply r = loginFrom(server.port(), "127.0.0.9", CloudServer::kEmail, "неверный");
      (r.status == 401 ? checked : r.status == 429 ? refused : other)++;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly ten, not about ten: if failures were counted only after hashing, many guesses would
  // get through while the first hashes are still running. With the 54 refused that accounts for
  // all 64.
  EXPECT_EQ(checked, 10);
  EXPECT_EQ(refused, 54);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(server.stop(), 0);
}

// One attack after another against one server, while a signed-in client logs in and lists its
// catalogues over and over: every attack gets its answer within its deadline, the legitimate client
// is never refused nor kept long, and the server's memory stays bounded. The deadlines are hang
// limits for a busy machine; the figures to watch are printed.
TEST(ServerHostileTest, EveryAttackIsAnsweredInTimeWhileALegitimateClientKeepsWorking) {
  using Clock = std::chrono::steady_clock;
  CloudServerOptions options;
  // Short, so that the attacks that just hold on to a connection end well within their deadlines.
  options.extraArgs = {"--request-timeout", "5"};
  CloudServer server(options);
  std::string token = server.login();
  ASSERT_EQ(send(server.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                .status,
            200);
  const std::size_t memoryBefore = peakMemoryOf(server.pid());
  const std::string auth = "Authorization: " + bearer(token) + "\r\n";

  // The main thread and the legitimate client share these three, so they are atomic. The list of
  // failures has its own mutex.
  std::atomic<bool> done{false};
  std::atomic<long long> worstMs{0};
  std::atomic<int> rounds{0};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  std::thread legitimate([&] {
    while (!done) {
      auto start = Clock::now();
      Reply login = send(server.baseURL(), "POST", "/api/auth/login",
                         json{{"email", CloudServer::kEmail}, {"password", CloudServer::kPassword}}.dump());
      // A failed login has no token to list with. The empty Reply has status 0, so the round is
      // recorded as a failure below.
      Reply list = login.status == 200 ? send(server.baseURL(), "GET", "/api/catalogs", "",
                                              bearer(login.doc.value("token", "")))
                                       : Reply{};
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      worstMs = std::max<long long>(worstMs, ms);
      ++rounds;
      if (login.status != 200 || list.status != 200) {
        std::lock_guard lock(failuresMu);
        failures.push_back("login " + std::to_string(login.status) + ", list " + std::to_string(list.status));
      }
      // A short pause, so that this client is a steady load and not an attack of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // An empty code means that only the status is checked, for answers that are not refusals.
  auto expectAnswer = [](const RawReply& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.head;
    if (!code.empty()) {
      EXPECT_EQ(r.doc.value("error", std::string()), code);
    }
  };
  // Builds a batch of the given number of products with names of the given size. It is put
  // together as text, which is cheap even for tens of megabytes.
  auto products = [](int count, std::size_t nameBytes) {
    std::string body = R"({"products":[)";
    for (int i = 0; i < count; ++i) {
      if (i) body += ',';
      body += R"({"uid":"p)" + std::to_string(i) + R"(","name":")" + std::string(nameBytes, 'x') + "\"}";
    }
    return body + "]}";
  };
  const std::string gzip = deflateBomb(std::size_t{1} << 30, true);
  const std::string br = brotliBomb(std::size_t{1} << 30);
  struct Attack {
    std::string name;
    std::chrono::seconds deadline;
    // Each attack checks its own answers; the loop at the end only measures the time and compares
    // it with the deadline.
    std::function<void()> run;
  };
  const Attack attacks[] = {
      {"gzip bomb login", std::chrono::seconds(30),
       [&] {
         expectAnswer(raw(server.port(), postRequest("/api/auth/login", gzip, "Content-Encoding: gzip\r\n")), 415,
                      "unsupported_encoding");
       }},
      {"brotli bomb push", std::chrono::seconds(30),
       [&] {
         expectAnswer(raw(server.port(), postRequest("/api/catalogs/c1/push", br, auth + "Content-Encoding: br\r\n")),
                      415, "unsupported_encoding");
       }},
      {"push of 32 MB without a session, no body sent", std::chrono::seconds(10),
       [&] {
         // Exactly 32 MiB, one byte less than the size refused in the limits test, so the missing
         // session is the reason here and not the length.
         expectAnswer(raw(server.port(), postHead("/api/catalogs/c1/push", "Content-Length: 33554432\r\n")), 401,
                      "unauthorized");
       }},
      {"20 signed-in pushes announcing 32 MB at 40 KB/s", std::chrono::seconds(60),
       [&] {
         std::vector<int> fds;
         for (int i = 0; i < 20; ++i) {
           // Each push comes from its own address, so the limit on connections per address does
           // not turn any of them away.
           int fd = connectTo(server.port(), ("127.0.3." + std::to_string(i + 1)).c_str());
           sendAll(fd, postHead("/api/catalogs/c1/push", auth + "Content-Length: 33554432\r\n"));
           fds.push_back(fd);
         }
         const std::string slice(4096, ' ');
         // 4096 bytes every 100 ms are some 40 KB/s on each connection. Thirty ticks take three
         // seconds and bring about 120 KB of the 32 MB announced.
         for (int tick = 0; tick < 30; ++tick) {
           // MSG_DONTWAIT, so that one connection with a full buffer does not hold up the other
           // nineteen. Bytes that do not fit are simply not sent.
           for (int fd : fds) ::send(fd, slice.data(), slice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         for (int fd : fds) EXPECT_EQ(readReply(fd, std::chrono::seconds(40)).status, 408);
       }},
      {"200 silent connections from one address", std::chrono::seconds(60),
       [&] {
         std::vector<int> fds;
         for (int i = 0; i < 200; ++i) fds.push_back(connectTo(server.port(), "127.0.5.1"));
         // Beyond the address's share they are turned away; the rest give way one by one.
         int turnedAway = 0;
         // The comparison adds 1 or 0. readReply closes each connection, so none of them is left
         // over for the next attack.
         for (int fd : fds) turnedAway += readReply(fd, std::chrono::seconds(50)).status == 503;
         EXPECT_GE(turnedAway, 50);
       }},
      {"16 threads of logins for unknown addresses, rotating source", std::chrono::seconds(60),
       [&] {
         std::vector<std::thread> threads;
         std::atomic<int> unexpected{0};
         for (int t = 0; t < 16; ++t) {
           threads.emplace_back([&, t] {
             for (int i = 0; i < 20; ++i) {
               std::string from = "127." + std::to_string(10 + t) + ".0." + std::to_string(i + 1);
               RawReply r = loginFrom(server.port(), from.c_str(), "nobody" + std::to_string(i) + "@example.com", "x");
               // 503 is allowed, because a server that is hashing at its limit may turn a login
               // away. Anything else, a dropped connection included, is unexpected.
               if (r.status != 401 && r.status != 503) ++unexpected;
             }
           });
         }
         for (auto& t : threads) t.join();
         EXPECT_EQ(unexpected, 0);
       }},
      {"push of 2 million tiny rows", std::chrono::seconds(60),
       [&] {
         std::string body = R"({"products":[)";
         // Each row takes 12 bytes with its comma, so the body is about 24 MB and stays under the
         // 32 MiB cap. It is the number of rows that gets it refused.
         for (int i = 0; i < 2'000'000; ++i) body += (i ? R"(,{"uid":"u"})" : R"({"uid":"u"})");
         body += "]}";
         expectAnswer(raw(server.port(), postRequest("/api/catalogs/c1/push", body, auth)), 413, "too_many_rows");
       }},
      {"record over 1 MiB", std::chrono::seconds(30),
       [&] {
         // 1100 KiB is just over the 1 MiB allowed for a record, while the push as a whole is
         // small.
         expectAnswer(raw(server.port(), postRequest("/api/catalogs/c1/push", products(1, 1100 * 1024), auth)), 400,
                      "bad_request");
       }},
      {"pages of large records stay near 8 MiB", std::chrono::seconds(60),
       [&] {
         // Each record is a little under 1 MiB and the 24 together under the push cap, so all of
         // them are stored.
         expectAnswer(raw(server.port(), postRequest("/api/catalogs/c1/push", products(24, 1000 * 1000), auth)), 200,
                      "");
         RawReply page = raw(server.port(), "GET /api/catalogs/c1/changes?since=0&limit=5000 HTTP/1.1\r\nHost: a\r\n"
                                            "Connection: close\r\n" + auth + "\r\n");
         EXPECT_EQ(page.status, 200);
         EXPECT_EQ(page.doc["more"], true);
         // With about a million bytes per row, eight fit into 8388608 bytes and a ninth would not.
         // The limit of 5000 rows never gets to matter.
         EXPECT_LE(page.doc["products"].size(), 8u);
         EXPECT_NE(page.head.find("X-Max-Page-Bytes: 8388608"), std::string::npos) << page.head;
       }},
      {"odd texts", std::chrono::seconds(30),
       [&] {
         struct Odd {
           std::string path, body;
           int status;
         };
         // The device name is 199 letters and one letter of two bytes: 200 characters but 201
         // bytes, so a cut at 200 bytes would split the last letter. It must be accepted. A NUL
         // inside a uid, a name or an address is refused.
         const Odd odd[] = {
             {"/api/catalogs/create", R"({"uid":"a\u0000b","name":"x"})", 400},
             {"/api/catalogs/create", R"({"uid":")" + std::string(129, 'a') + R"(","name":"x"})", 400},
             {"/api/catalogs/create", R"({"uid":"n1","name":"\u0000nul"})", 400},
             {"/api/catalogs/c1/push", R"({"products":[{"uid":"\u0000"}]})", 400},
             {"/api/catalogs/c1/push", R"({"products":[{"uid":")" + std::string(129, 'u') + R"("}]})", 400},
             {"/api/catalogs/c1/push", R"({"products":[{"uid":"p1","group_uid":"g\u0000"}]})", 400},
             {"/api/auth/login", json{{"email", CloudServer::kEmail}, {"password", CloudServer::kPassword},
                                      {"device", std::string(199, 'd') + "ж"}}.dump(), 200},
             {"/api/auth/login", R"({"email":"seller@example.com\u0000x","password":"x"})", 400},
         };
         for (const Odd& o : odd) {
           SCOPED_TRACE(o.body.substr(0, 80));
           // The login cases are sent without a session and the others with one.
           RawReply r = raw(server.port(), postRequest(o.path, o.body, o.path.starts_with("/api/auth") ? "" : auth));
           EXPECT_EQ(r.status, o.status) << r.head;
         }
         RawReply foreign = raw(server.port(), "GET /api/catalogs/a%00b/changes HTTP/1.1\r\nHost: a\r\n"
                                               "Connection: close\r\n" + auth + "\r\n");
         EXPECT_EQ(foreign.status, 404) << foreign.head;
       }},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    auto start = Clock::now();
    // The worst time so far is put aside and the counter set to zero, so the figure printed for
    // this attack covers its own time. The exchange after the attack puts the overall maximum back
    // for the check at the end.
    long long worstBefore = worstMs.exchange(0);
    a.run();
    auto took = Clock::now() - start;
    EXPECT_LT(took, a.deadline);
    long long worstDuring = worstMs.exchange(std::max(worstBefore, worstMs.load()));
    std::printf("%-60s %6lld ms, legitimate worst %5lld ms\n", a.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                worstDuring);
  }
  done = true;
  // The client must be finished before its list of failures is read below without the lock.
  legitimate.join();
  // Both readings are peaks, so the second cannot be smaller and the subtraction cannot wrap
  // around.
  const std::size_t grown = peakMemoryOf(server.pid()) - memoryBefore;
  std::printf("legitimate rounds %d, worst login+list %lld ms; server peak memory grew %zu MB\n", rounds.load(),
              worstMs.load(), grown >> 20);
  EXPECT_LT(grown, kMemoryGrowthBound);
  // The text after the check is built only when it fails, so front is never called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  // Hang limit for a busy machine; a quiet one stays far below it (see the printed figure).
  EXPECT_LT(worstMs, 5000);
  EXPECT_EQ(server.stop(), 0);
}

// Slow and silent clients give their workers up to those that wait, long before the request
// time-out: a body without a session is never read at all, a body that dribbles in or a head
// that never comes yields after a second, and one address cannot take more than its share of
// the workers.
TEST(ServerLimitsTest, SlowAndSilentClientsGiveWayToOthers) {
  using Clock = std::chrono::steady_clock;
  // A third of the request time-out of 60 seconds set below. An answer within it proves that the
  // slow clients gave way and did not merely time out.
  constexpr auto kLongBeforeTheTimeOut = std::chrono::seconds(20);
  CloudServerOptions options;
  options.extraArgs = {"--workers", "4", "--request-timeout", "60", "--max-connections-per-address", "2"};
  CloudServer server(options);
  std::string token = server.login();
  ASSERT_EQ(send(server.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                .status,
            200);

  auto start = Clock::now();
  // Announces 32 MiB and sends none of it. The 401 has to come without waiting for the body.
  RawReply anonymous = raw(server.port(), postHead("/api/catalogs/c1/push", "Content-Length: 33554432\r\n"));
  EXPECT_EQ(anonymous.status, 401) << anonymous.head;
  EXPECT_LT(Clock::now() - start, kLongBeforeTheTimeOut);

  // Signed-in pushes from several addresses announce 1 MB and send a few bytes: one more than the
  // workers, so that one waits.
  std::vector<int> slow;
  // Five connections for four workers. Each has its own address, since more than two from one
  // address would be turned away and would not hold a worker.
  for (int i = 0; i < 5; ++i) {
    int fd = connectTo(server.port(), ("127.0.2." + std::to_string(i + 1)).c_str());
    sendAll(fd, postHead("/api/catalogs/c1/push", "Authorization: " + bearer(token) + "\r\nContent-Length: 1048576\r\n") +
                    R"({"products":[)");
    slow.push_back(fd);
  }
  start = Clock::now();
  Reply list = send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token));
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(Clock::now() - start, kLongBeforeTheTimeOut);
  int yielded = 0;
  // Those that gave way have their 408 waiting by now, so five seconds of reading are enough. One
  // may still be waiting for its body and count for nothing.
  for (int fd : slow) yielded += readReply(fd, std::chrono::seconds(5)).status == 408;
  EXPECT_GE(yielded, 4) << "each of the first ones gave way to a waiting connection";

  // Silent connections from one address: beyond its share they are turned away at once.
  std::vector<int> silent;
  // The share is two connections per address, so of these twenty up to eighteen are beyond it.
  for (int i = 0; i < 20; ++i) silent.push_back(connectTo(server.port(), "127.0.0.4"));
  start = Clock::now();
  EXPECT_EQ(send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status, 200);
  EXPECT_LT(Clock::now() - start, kLongBeforeTheTimeOut);
  int turnedAway = 0;
  for (int fd : silent) turnedAway += readReply(fd, std::chrono::seconds(3)).status == 503;
  // Ten is well under the eighteen beyond the share, so the check does not depend on exact timing.
  EXPECT_GE(turnedAway, 10);
  EXPECT_EQ(server.stop(), 0);
}

// Silent TLS connections neither finish nor start a handshake: they give way as silent heads do.
TEST(ServerLimitsTest, SilentTlsHandshakesGiveWayToOthers) {
  TempDir dir;
  auto cert = vemra::testsupport::WriteSelfSignedCertificate(dir.path());
  CloudServerOptions options;
  options.certFile = cert.certFile;
  options.keyFile = cert.keyFile;
  // The share per address is 100 here, so all eight silent connections are let in and are twice as
  // many as the workers. The login gets through only if they are made to give way.
  options.extraArgs = {"--workers", "4", "--request-timeout", "60", "--max-connections-per-address", "100"};
  CloudServer server(options);
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connectTo(server.port(), "127.0.0.5"));
  auto start = std::chrono::steady_clock::now();
  Reply login = send(server.baseURL(), "POST", "/api/auth/login",
                     json{{"email", CloudServer::kEmail}, {"password", CloudServer::kPassword}}.dump(), "",
                     cert.certFile.string());
  EXPECT_EQ(login.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // readReply is not used on these, so they have to be closed by hand.
  for (int fd : silent) close(fd);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerLimitsTest, FailedLoginsAreThrottledPerAccountAndPerAddress) {
  CloudServerOptions options;
  // The limit per address is above the one per account, so both can be reached one after the other
  // from the same address.
  options.extraArgs = {"--login-failures-per-account", "3", "--login-failures-per-address", "5"};
  CloudServer server(options);
  server.addAccount("other@example.com", "пароль-2");
  server.addAccount("third@example.com", "пароль-3");
  auto login = [&](const std::string& email, const std::string& password) {
    return send(server.baseURL(), "POST", "/api/auth/login", json{{"email", email}, {"password", password}}.dump());
  };
  struct Step {
    std::string email, password;
    int status;
  };
  // Three failures use up the account. The two attempts refused after that are not counted: the
  // address then stands at 3, so the other account can still log in, and its two failures bring
  // the address to 5. The successful login in between does not clear that count. The steps build
  // on each other and cannot be reordered.
  const Step steps[] = {
      {CloudServer::kEmail, "неверный", 401},
      {CloudServer::kEmail, "неверный", 401},
      {"SELLER@example.com", "неверный", 401},
      {CloudServer::kEmail, "неверный", 429},            // the account's failures are used up
      {CloudServer::kEmail, CloudServer::kPassword, 429},  // even the right password waits
      {"other@example.com", "пароль-2", 200},            // other accounts are not held up
      {"other@example.com", "неверный", 401},
      {"other@example.com", "неверный", 401},            // the address's fifth failure
      {"third@example.com", "пароль-3", 429},            // the address waits now
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.email + " / " + s.password);
    // All requests come from the same loopback address, which is what makes the limit per address
    // apply.
    Reply r = login(s.email, s.password);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 429) {
      EXPECT_EQ(r.doc["error"], "too_many_attempts");
      EXPECT_FALSE(r.doc["message"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(server.stop(), 0);
}

// With its one worker held by a slow client and its one queue place taken, the server answers a
// further connection 503 at once instead of keeping it waiting without end.
TEST(ServerLimitsTest, ConnectionsBeyondTheQueueAreTurnedAwayAtOnce) {
  CloudServerOptions options;
  // The time-out of three seconds is what frees the one worker, so it also sets how long this test
  // takes.
  options.extraArgs = {"--workers", "1", "--max-queued", "1", "--request-timeout", "3"};
  CloudServer server(options);
  std::string token = server.login();
  int slow = connectTo(server.port());
  // The blank line that ends the head is missing, so the worker goes on waiting for it.
  sendAll(slow, "GET /api/catalogs HTTP/1.1\r\nHost: a\r\n");
  const std::string request = "GET /api/catalogs HTTP/1.1\r\nHost: a\r\nConnection: close\r\nAuthorization: " +
                              bearer(token) + "\r\n\r\n";
  int second = connectTo(server.port());
  sendAll(second, request);
  int third = connectTo(server.port());
  sendAll(third, request);
  // Which of the two finds the queue full depends on when the worker took the slow one; at least
  // one does, and the one that waited is served once the slow one has timed out.
  RawReply replies[] = {readReply(third), readReply(second)};
  int turnedAway = 0;
  for (const RawReply& r : replies) {
    if (r.status == 503) {
      ++turnedAway;
      // Connections turned away for a full queue get the same envelope as other refusals, with a
      // code of their own.
      EXPECT_EQ(r.doc["error"], "busy");
    } else {
      EXPECT_EQ(r.status, 200) << r.head;
    }
  }
  EXPECT_GE(turnedAway, 1);
  // The slow connection is read last. Its 408 was sent when its time ran out and waits in the
  // socket until now.
  EXPECT_EQ(readReply(slow).status, 408);
  EXPECT_EQ(send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// An accounts-file entry for the fixture's address, made by the server's --hash-password.
std::string hashedEntry(const std::string& password, int iterations) {
  // The password is put between single quotes for the shell, so it must not contain one itself.
  std::string command = std::string(VEMRA_CLOUD_SERVER_PATH) + " --hash-password '" + password + "' --email " +
                        CloudServer::kEmail + " --iterations " + std::to_string(iterations);
  // If the program cannot be started the text stays empty, and the caller's JSON parser then
  // reports it.
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buf[512];
  while (out && fgets(buf, sizeof buf, out)) text += buf;
  if (out) pclose(out);
  return text;
}

// The account commands change what a running server accepts at its next request, on either engine.
TEST(ServerAccountsTest, CommandsEndOldSessionsOfARunningServerAtOnce) {
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "cloud.sqlite";
  CloudServer server(options);
  const std::string email = "colleague@example.com";
  // Shows whether a session is alive: 200 if it is, 401 if it is not.
  auto list = [&](const std::string& token) {
    return send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status;
  };
  auto login = [&](const std::string& password) {
    return send(server.baseURL(), "POST", "/api/auth/login", json{{"email", email}, {"password", password}}.dump());
  };
  // A session of an account the commands never touch, to show that they end only the sessions of
  // the one they name.
  const std::string seller = server.login();

  ASSERT_EQ(server.account("add", "Colleague@Example.com", "первый\n").status, 0);
  // The account was added with capitals in its address and is found again in small letters.
  EXPECT_EQ(server.account("add", email, "другой\n").status, 1) << "an address has one account";
  Reply first = login("первый");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string token = first.doc["token"];
  auto listed = server.account("list");
  EXPECT_EQ(listed.status, 0);
  // One login so far, so one session.
  EXPECT_NE(listed.output.find(email + "\tsessions 1"), std::string::npos) << listed.output;

  struct Step {
    std::string verb, input, password;  // password: the one that logs in afterwards, empty for none
  };
  // Each step uses the session opened after the step before it. logout-all keeps the password, so
  // the same one logs in again; remove takes the account away, so the password that worked a
  // moment ago is refused too.
  const Step steps[] = {{"passwd", "второй\n", "второй"}, {"logout-all", "", "второй"}, {"remove", "", ""}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.verb);
    ASSERT_EQ(server.account(step.verb, email, step.input).status, 0);
    // Asked before any new login, and without a restart: the running server must see the change at
    // its next request.
    EXPECT_EQ(list(token), 401) << "the old session ends at once";
    EXPECT_EQ(login("первый").status, 401);
    if (!step.password.empty()) {
      Reply again = login(step.password);
      ASSERT_EQ(again.status, 200) << again.body;
      // Replaces the dead token, so the next step has a live session to end.
      token = again.doc["token"];
      EXPECT_EQ(list(token), 200);
    } else {
      EXPECT_EQ(login("второй").status, 401);
    }
    EXPECT_EQ(list(seller), 200) << "other accounts keep their sessions";
  }
  for (const char* verb : {"passwd", "remove", "logout-all"}) {
    // Exit code 1 also for an account that existed until the last step: nothing of it is left to
    // act on.
    EXPECT_EQ(server.account(verb, email, "x\n").status, 1) << verb << " of an account that is not there";
  }
  EXPECT_EQ(server.stop(), 0);
}

// An entry of the accounts file that changed replaces the password and ends the account's
// sessions at start; one that did not leaves the account as the commands left it. A weaker stored
// hash is made as strong as the server's on the next right password.
TEST(ServerAccountsTest, AccountsFileSeedsTheStoreAndWeakHashesAreRehashed) {
  TempDir dir;
  CloudServerOptions options;
  // One data file for the three servers that follow, each stopped before the next one starts or
  // the file is read again.
  options.dataFile = dir.path() / "cloud.sqlite";
  std::string token;
  {
    CloudServer server(options);
    token = server.login();
    // Changing the password ends the session just opened, so a new login is needed to get a token
    // that is still alive at the stop.
    ASSERT_EQ(server.account("passwd", CloudServer::kEmail, "сменённый\n").status, 0);
    token = server.login(CloudServer::kEmail, "сменённый");
    EXPECT_EQ(server.stop(), 0);
  }
  {
    CloudServer server(options);  // the same file entry: the changed password stays
    EXPECT_EQ(send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status, 200);
    EXPECT_EQ(server.stop(), 0);
  }
  // A changed entry, with a weak hash: the file wins, the session ends.
  auto entry = json::parse(hashedEntry("новый-пароль", 1000));
  std::filesystem::path accounts = dir.path() / "accounts.json";
  std::ofstream(accounts) << json::array({entry}).dump();
  // Only the last server is given this file; the two before it ran with the fixture's usual entry.
  options.extraArgs = {"--accounts", accounts.string()};
  CloudServer server(options);
  EXPECT_EQ(send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status, 401);
  // Still the weak count: reading the file does not strengthen a hash, as that takes the password
  // itself.
  EXPECT_NE(server.account("list").output.find("iterations 1000\n"), std::string::npos);
  // The right password is at hand only during a login, so this is the moment the hash is made anew
  // with 10000 iterations.
  server.login(CloudServer::kEmail, "новый-пароль");
  EXPECT_NE(server.account("list").output.find("iterations 10000\n"), std::string::npos);
  // Proves that the new hash still matches the same password.
  server.login(CloudServer::kEmail, "новый-пароль");  // the rehashed one
  EXPECT_EQ(server.stop(), 0);
}

// Without the option the control paths must look like any unknown path: 404, whatever the body.
TEST(ServerProcessTest, TestControlIsOffUnlessAsked) {
  CloudServerOptions options;
  options.testControl = false;
  CloudServer server(options);
  Reply fault = send(server.baseURL(), "POST", "/_test/fault", R"({"kind":"bad_gateway"})");
  EXPECT_EQ(fault.status, 404);
  EXPECT_EQ(send(server.baseURL(), "GET", "/_test/requests").status, 404);
}

TEST(ServerProcessTest, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  auto cert = vemra::testsupport::WriteSelfSignedCertificate(dir.path());
  CloudServerOptions options;
  options.certFile = cert.certFile;
  options.keyFile = cert.keyFile;
  CloudServer server(options);
  // The scheme in the base URL is what makes the httplib client speak TLS.
  ASSERT_EQ(server.baseURL().rfind("https://127.0.0.1:", 0), 0u);

  // The certificate is passed as its own authority, so this login also checks that the server
  // really presents it.
  Reply login = send(server.baseURL(), "POST", "/api/auth/login",
                     json{{"email", CloudServer::kEmail}, {"password", CloudServer::kPassword}}.dump(), "",
                     cert.certFile.string());
  EXPECT_EQ(login.error, httplib::Error::Success);
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.doc["ok"], true);
  // TLS 1.2 and later with forward-secret AEAD suites only.
  struct Offer {
    int maxVersion;
    const char* ciphers;
    bool accepted;
  };
  const Offer offers[] = {
      {TLS1_3_VERSION, "", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},    // CBC with SHA-1
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false}, // CBC
      {TLS1_2_VERSION, "AES128-GCM-SHA256", false},         // no forward secrecy
      {TLS1_2_VERSION, "AES128-SHA", false},
      {TLS1_1_VERSION, "", false},
  };
  for (const Offer& o : offers) {
    SCOPED_TRACE(std::string(o.ciphers) + " up to " + std::to_string(o.maxVersion));
    // A suite is refused by a failed handshake, so the result is a plain yes or no.
    EXPECT_EQ(tlsHandshakeSucceeds(server.port(), o.maxVersion, o.ciphers), o.accepted);
  }
  // Plain HTTP gets no answer from the TLS port.
  Reply plain = send("http://127.0.0.1:" + std::to_string(server.port()), "GET", "/api/catalogs");
  EXPECT_NE(plain.error, httplib::Error::Success);
}

// Every push commits with no statement left open, so checkpoints can start the log over: it stays
// near SQLite's checkpoint size (1 000 pages, some 4 MB) however much is pushed.
TEST(ServerProcessTest, WriteAheadLogStaysBoundedUnderManyPushes) {
  if (vemra::testsupport::TestsUsePostgres()) GTEST_SKIP() << "the log of a SQLite file";
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "cloud.sqlite";
  CloudServer server(options);
  std::string token = server.login();
  httplib::Client client(server.baseURL());
  client.set_read_timeout(std::chrono::minutes(3));
  httplib::Headers auth = {{"Authorization", bearer(token)}};
  ASSERT_EQ(client.Post("/api/catalogs/create", auth, R"({"name":"Духи","uid":"c1"})", "application/json")->status, 200);
  const std::string longName(200, 'x');
  // 300 batches of 50 make 15000 new rows, each with a name of 200 characters, in one commit per
  // batch.
  for (int batch = 0; batch < 300; ++batch) {
    json products = json::array();
    for (int i = 0; i < 50; ++i) {
      std::string uid = "p";
      // Counts on across the batches, so no uid repeats and every row is an insert.
      uid += std::to_string(batch * 50 + i);
      products.push_back(productRecord(uid, 10, longName));
    }
    auto r = client.Post("/api/catalogs/c1/push", auth, json{{"products", products}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // SQLite keeps its write-ahead log beside the data file under the same name with "-wal" added.
  auto wal = std::filesystem::path(options.dataFile.string() + "-wal");
  // Looked at while the server runs: SQLite removes the log when the last connection closes, so
  // after stop there would be nothing to measure.
  ASSERT_TRUE(std::filesystem::exists(wal));
  // 6 MiB leaves some room above the checkpoint size. The log is written over from its start after
  // a checkpoint, so its size shows the longest stretch without one.
  EXPECT_LT(std::filesystem::file_size(wal), 6u << 20);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcessTest, DataFileKeepsSessionsAndRowsAcrossACleanRestart) {
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "cloud.sqlite";
  std::string token;
  {
    CloudServer first(options);
    token = first.login();
    auto auth = bearer(token);
    ASSERT_EQ(send(first.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", auth).status, 200);
    ASSERT_EQ(send(first.baseURL(), "POST", "/api/catalogs/c1/push", R"({"groups":[{"uid":"g1","updated_at":5}]})", auth)
                  .status,
              200);
    // The inner block also destroys the first server here, before the second one opens the same
    // file.
    EXPECT_EQ(first.stop(), 0) << "SIGTERM ends the server cleanly";
  }
  if (!vemra::testsupport::TestsUsePostgres()) {
    auto permissions = std::filesystem::status(options.dataFile).permissions();
    // The mask keeps the bits for group and others only; the owner's rights are not judged.
    EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << "sessions and catalogues are for the server's own user only";
  }
  CloudServer second(options);
  // Uses the old token without a new login, so a 200 means that the session was read back from the
  // data file.
  Reply page = send(second.baseURL(), "GET", "/api/catalogs/c1/changes?limit=10&since=0", "", bearer(token));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.doc["groups"][0]["uid"], "g1");
  EXPECT_EQ(page.doc["next"], 1);
}

// Older data files counted live products with triggers on sync_rows; the server now counts them
// itself, so a file that still holds those triggers must lose them on open or count twice.
TEST(ServerProcessTest, DataFileFromAnOlderServerCountsLiveProductsOnce) {
  if (vemra::testsupport::TestsUsePostgres()) GTEST_SKIP() << "a SQLite data file";
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "cloud.sqlite";
  auto product = [](const std::string& uid, long long at, bool deleted) {
    return json{{"uid", uid}, {"group_uid", "g1"}, {"name", "Шанель"}, {"updated_at", at}, {"deleted", deleted}};
  };
  std::string token;
  {
    CloudServer first(options);
    token = first.login();
    ASSERT_EQ(send(first.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                  .status,
              200);
    json batch = {{"products", {product("p1", 1, false), product("p2", 1, false)}}};
    ASSERT_EQ(send(first.baseURL(), "POST", "/api/catalogs/c1/push", batch.dump(), bearer(token)).status, 200);
    // Fatal, and before the file is opened below: the triggers have to go into a file no server is
    // using.
    ASSERT_EQ(first.stop(), 0);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(options.dataFile.c_str(), &db), SQLITE_OK);
    const char* oldTriggers =
        "CREATE TRIGGER live_products_added AFTER INSERT ON sync_rows WHEN new.kind = 2 AND new.deleted = 0"
        " BEGIN UPDATE catalogs SET products = products + 1 WHERE uid = new.catalog_uid; END;"
        "CREATE TRIGGER live_products_changed AFTER UPDATE OF deleted ON sync_rows"
        " WHEN new.kind = 2 AND old.deleted <> new.deleted"
        " BEGIN UPDATE catalogs SET products = products + CASE WHEN new.deleted = 0 THEN 1 ELSE -1 END"
        " WHERE uid = new.catalog_uid; END;";
    // The triggers are added to a file already in use, so the catalogue starts with a correct
    // count of 2 and only later pushes could go wrong.
    EXPECT_EQ(sqlite3_exec(db, oldTriggers, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  CloudServer second(options);
  // Two live products, plus p3 and p4, minus p1, make 3. Were the triggers still there, each
  // change would count twice: 2 + 4 - 2 = 4. Using both additions and a deletion also makes sure
  // that the errors do not cancel out.
  json batch = {{"products", {product("p3", 2, false), product("p4", 2, false), product("p1", 2, true)}}};
  ASSERT_EQ(send(second.baseURL(), "POST", "/api/catalogs/c1/push", batch.dump(), bearer(token)).status, 200);
  Reply list = send(second.baseURL(), "GET", "/api/catalogs", "", bearer(token));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.doc["catalogs"][0]["products"], 3) << "p2, p3 and p4 are live";
}

// Pushes of groups only (no page then carries rows from beyond it), each group named by the
// pusher, its batch and its place in the batch: "p1-b7-3".
struct Pusher {
  std::string uid(int batch, int row) const { return "p" + std::to_string(id) + "-b" + std::to_string(batch) + "-" +
                                                      std::to_string(row); }
  json batch(int batch, int rows) const {
    json groups = json::array();
    // Every uid is new, so each row is applied and takes a revision although all of them have the
    // same time.
    for (int r = 0; r < rows; ++r) groups.push_back({{"uid", uid(batch, r)}, {"name", "Г"}, {"updated_at", 1}});
    return {{"groups", groups}};
  }
  int id = 0;
};

// Every group uid of a catalogue in revision order, and the last page's "next", fetched page by page.
std::pair<std::vector<std::string>, long long> allGroups(const std::string& baseURL, const std::string& token,
                                                        long long since = 0) {
  std::vector<std::string> uids;
  for (bool more = true; more;) {
    // since moves on with every page, so the function can also be started from the middle, as the
    // following reader does.
    Reply page = send(baseURL, "GET", "/api/catalogs/c1/changes?limit=700&since=" + std::to_string(since), "",
                      bearer(token));
    EXPECT_EQ(page.status, 200) << page.body;
    // A refused page has none of the members read below, so the loop ends here with what was
    // fetched.
    if (page.status != 200) break;
    for (const json& g : page.doc["groups"].is_null() ? json::array() : page.doc["groups"]) uids.push_back(g["uid"]);
    since = page.doc["next"];
    more = page.doc["more"];
  }
  return {uids, since};
}

// Revisions without gaps and in the order of the pushes: the catalogue's revision counts exactly
// the rows (every row took one, no row was pushed twice), each batch's rows lie together in the
// order they were sent, and each pusher's batches follow one another.
void expectGapFreeAndOrdered(const std::vector<std::string>& uids, long long next, int rowsPerBatch) {
  // Only holds for a list that starts at revision 0 and for a catalogue with groups and nothing
  // else.
  EXPECT_EQ(static_cast<long long>(uids.size()), next) << "every revision up to the catalogue's holds one row";
  std::map<std::string, int> lastBatchOf;
  for (std::size_t i = 0; i < uids.size(); i += static_cast<std::size_t>(rowsPerBatch)) {
    std::smatch m;
    // The pattern asks for row 0, so a batch that was split or pushed in between another's rows is
    // noticed at the latest here.
    ASSERT_TRUE(std::regex_match(uids[i], m, std::regex(R"((p\d+)-b(\d+)-0)"))) << "a batch starts at " << i;
    std::string pusher = m[1];
    int batch = std::stoi(m[2]);
    for (int r = 1; r < rowsPerBatch; ++r) {
      ASSERT_LT(i + static_cast<std::size_t>(r), uids.size());
      ASSERT_EQ(uids[i + static_cast<std::size_t>(r)], pusher + "-b" + std::to_string(batch) + "-" + std::to_string(r));
    }
    // try_emplace changes nothing when the pusher is already known. For a new one there is no
    // earlier batch to compare with, so the check is left out.
    auto [it, first] = lastBatchOf.try_emplace(pusher, batch);
    if (!first) {
      EXPECT_EQ(batch, it->second + 1) << pusher << "'s batches follow one another";
    }
    it->second = batch;
  }
}

TEST(ServerProcessTest, EveryAcknowledgedPushSurvivesAKill) {
  constexpr int kPushers = 4;
  constexpr int kRows = 25;
  // Enough answered pushes that the kill falls into the middle of steady work by all four pushers.
  constexpr int kAcknowledgedBeforeKill = 40;
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "cloud.sqlite";
  auto server = std::make_unique<CloudServer>(options);
  std::string token = server->login();
  ASSERT_EQ(send(server->baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                .status,
            200);

  std::mutex mu;
  std::condition_variable progressed;
  int acknowledged = 0;
  std::map<int, int> acknowledgedBatches;  // per pusher, how many of its batches were answered 200
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    // p is copied, because the loop changes it while the thread is starting.
    threads.emplace_back([&, p] {
      Pusher pusher{p};
      for (int b = 0;; ++b) {
        Reply r = send(server->baseURL(), "POST", "/api/catalogs/c1/push", pusher.batch(b, kRows).dump(), bearer(token));
        if (r.status != 200) return;  // the server is gone
        std::lock_guard lock(mu);
        // Set only after the 200 has arrived, so every batch counted here was acknowledged. A push
        // stored but cut off before its answer is not counted and may be there or not.
        acknowledgedBatches[p] = b + 1;
        ++acknowledged;
        progressed.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mu);
    bool reached = progressed.wait_for(lock, std::chrono::minutes(5), [&] { return acknowledged >= kAcknowledgedBeforeKill; });
    // Not fatal on purpose: returning here would destroy threads that have not been joined, which
    // ends the program. The kill below has to happen in any case, as it is what stops the pushers.
    EXPECT_TRUE(reached) << "hang limit";
  }
  // 128 plus the signal's number is the usual way to report an end by a signal. The process gets
  // no chance to write anything out.
  EXPECT_EQ(server->kill(), 128 + SIGKILL);
  for (auto& t : threads) t.join();

  CloudServer restarted(options);
  // The token from before the kill still works, so the session survived as well.
  auto [uids, next] = allGroups(restarted.baseURL(), token);
  SCOPED_TRACE("rows after the kill: " + std::to_string(uids.size()));
  // A push is all or nothing: one cut short by the kill is either whole or absent.
  ASSERT_EQ(uids.size() % kRows, 0u);
  expectGapFreeAndOrdered(uids, next, kRows);
  std::set<std::string> stored(uids.begin(), uids.end());
  for (auto [p, batches] : acknowledgedBatches) {
    for (int b = 0; b < batches; ++b) {
      // One direction only: every acknowledged row must be stored, while stored rows without an
      // acknowledgement are allowed.
      for (int r = 0; r < kRows; ++r) ASSERT_TRUE(stored.contains(Pusher{p}.uid(b, r))) << "acknowledged, then lost";
    }
  }
  EXPECT_EQ(restarted.stop(), 0);
}

// Several server processes behind one PostgreSQL database: pushes through both at once, while a
// reader follows the changes through one of them and must see each row exactly once.
TEST(ServerProcessTest, TwoServersOnOneDatabaseKeepRevisionsGapFreeAndOrdered) {
  if (!vemra::testsupport::TestsUsePostgres()) GTEST_SKIP() << "one SQLite file serves one server process";
  constexpr int kPushers = 4;
  constexpr int kBatches = 12;
  constexpr int kRows = 20;
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "shared";  // both on the same database
  CloudServer first(options);
  CloudServer second(options);
  std::string token = first.login();  // sessions live in the database: the second server knows it too
  ASSERT_EQ(send(second.baseURL(), "POST", "/api/catalogs/create", R"({"name":"Духи","uid":"c1"})", bearer(token))
                .status,
            200);

  std::atomic<int> pushersLeft{kPushers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      Pusher pusher{p};
      for (int b = 0; b < kBatches; ++b) {
        // The sum of pusher and batch decides, so each pusher changes servers with every batch.
        // Its order is then kept only if the database puts the two processes in order, not each
        // process on its own.
        const CloudServer& via = (p + b) % 2 == 0 ? first : second;
        Reply r = send(via.baseURL(), "POST", "/api/catalogs/c1/push", pusher.batch(b, kRows).dump(), bearer(token));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.doc["applied"], kRows);
      }
      // Counted down after the pusher's last answer, so at zero every row is stored.
      --pushersLeft;
    });
  }
  std::vector<std::string> followed;
  long long since = 0;
  for (bool last = false; !last;) {
    // Read before the pages are fetched. Read afterwards, it could turn true for rows pushed after
    // the fetch, and the loop would end without them.
    last = pushersLeft == 0;  // one more round after the pushers are done picks up the rest
    // Starts where the last round stopped. A revision that became visible only after a higher one
    // had been read would be skipped for good, and the comparison at the end would show it.
    auto [uids, next] = allGroups(second.baseURL(), token, since);
    followed.insert(followed.end(), uids.begin(), uids.end());
    since = next;
  }
  for (auto& t : threads) t.join();

  // Read through the first server, while the reader above used the second: both must show the same
  // history.
  auto [uids, next] = allGroups(first.baseURL(), token);
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kPushers * kBatches * kRows));
  expectGapFreeAndOrdered(uids, next, kRows);
  EXPECT_EQ(followed, uids) << "a reader that follows the changes misses nothing and sees nothing twice";
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

// The database server ends the sessions of the pool (a restart, an administrator): the next
// requests are served on new connections instead of failing on the dead ones.
TEST(ServerProcessTest, RequestsOutliveTheDatabaseEndingThePoolsConnections) {
  if (!vemra::testsupport::TestsUsePostgres()) GTEST_SKIP() << "SQLite has no connections to lose";
  TempDir dir;
  CloudServerOptions options;
  options.dataFile = dir.path() / "cloud";
  CloudServer server(options);
  std::string token = server.login();
  // Several at once, so that the pool holds more than one connection.
  std::vector<std::thread> warm;
  for (int i = 0; i < 4; ++i) {
    // The requests overlap, which makes the server open further connections; one after another
    // they could all share a single one.
    warm.emplace_back([&] { EXPECT_EQ(send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token)).status, 200); });
  }
  for (auto& t : warm) t.join();

  const std::string url = vemra::testsupport::PostgresDatabaseFor(options.dataFile);
  const std::string sessions = "FROM pg_stat_activity WHERE application_name = 'vemra_cloud_server'";
  // Makes sure that there is something to end. With no match for the name the rest of the test
  // would pass without testing anything.
  ASSERT_NE(vemra::testsupport::RunPostgresSql(url, "SELECT count(*) " + sessions), "0");
  vemra::testsupport::RunPostgresSql(url, "SELECT pg_terminate_backend(pid) " + sessions);
  // pg_terminate_backend only asks; each session ends a moment later.
  auto hangLimit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits until all of them are gone, so that no request below is served by a connection that is
  // about to end.
  while (vemra::testsupport::RunPostgresSql(url, "SELECT count(*) " + sessions) != "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), hangLimit);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Twice as many requests as ran at once above, so the dead connections of the pool are likely to
  // be met, and none of them may cost a request.
  for (int i = 0; i < 8; ++i) {
    Reply r = send(server.baseURL(), "GET", "/api/catalogs", "", bearer(token));
    EXPECT_EQ(r.status, 200) << "request " << i << ": " << r.body;
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcessTest, APasswordInTheDatabaseUrlIsNeverShown) {
  // Nobody listens there: the server cannot start and says why.
  std::string command = std::string(VEMRA_CLOUD_SERVER_PATH) +
                        " --port 0 --data 'postgresql://vemra:Tajna-42@/cloud?host=/nonexistent&port=1' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t got = fread(buf, 1, sizeof buf, pipe)) output.append(buf, got);
  // pclose gives the status as wait does, so the exit code has to be taken out of it.
  int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 2) << output;
  // The address itself must be shown with its password masked. Without this check the next one
  // would also pass for a server that printed nothing.
  EXPECT_NE(output.find("postgresql://vemra:***@/cloud"), std::string::npos) << output;
  EXPECT_EQ(output.find("Tajna-42"), std::string::npos) << output;
}

}  // namespace
