#include "http_limits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>
#include <type_traits>
#include <vector>

namespace vemra::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Why the request being read was given up; the error handler turns it into the answer.
enum class Refusal { None, HeadersTooLarge, TooManyHeaders, BodyTooLarge, TooSlow, Encoded };

// How long a poll waits at most, so that a stopping server is noticed soon.
constexpr milliseconds kPollSlice{100};
// How long a connection may take to begin, or to finish, the head of a request while other
// connections wait for a worker.
constexpr milliseconds kHeadGrace{1000};

// ---- the queue of connections ----------------------------------------------------------------

thread_local bool t_turningAway = false;

// httplib's pool with a bound: a connection that finds the queue full is handed to one thread
// that answers 503 at once, instead of waiting behind every other without end.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t maxQueued) : maxQueued_(maxQueued) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(jobs_, false); });
    threads_.emplace_back([this] { work(turnAway_, true); });
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      (jobs_.size() < maxQueued_ ? jobs_ : turnAway_).push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool SomeoneWaits() {
    std::lock_guard lock(mu_);
    return !jobs_.empty();
  }

 private:
  void work(std::deque<std::function<void()>>& queue, bool turningAway) {
    t_turningAway = turningAway;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue.empty() || stopping_; });
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }

  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> turnAway_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// ---- one connection --------------------------------------------------------------------------

// The socket of one client, plain or TLS, read through a buffer that counts what the request
// has sent so far against the limits and the clock.
class Connection final : public httplib::Stream {
 public:
  Connection(int sock, SSL_CTX* tls, const HttpLimits& limits, BoundedPool* pool, std::function<bool()> stopping)
      : sock_(sock), limits_(limits), pool_(pool), stopping_(std::move(stopping)) {
    ::fcntl(sock_, F_SETFL, ::fcntl(sock_, F_GETFL) | O_NONBLOCK);
    if (tls) {
      ssl_ = SSL_new(tls);
      if (ssl_) SSL_set_fd(ssl_, sock_);
    }
    bodyLimit_ = limits_.maxBodyBytes;
  }

  ~Connection() override {
    if (ssl_) {
      if (handshakeDone_) SSL_shutdown(ssl_);  // one try: a close notify if it goes out at once
      SSL_free(ssl_);
    }
    lingeringClose();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Handshake() {
    if (!ssl_) return true;
    auto deadline = Clock::now() + limits_.headerTimeout;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_);
      if (rc == 1) return handshakeDone_ = true;
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      // A handshake that stalls makes room for a connection that waits, as a stalled head does.
      auto until = std::min(deadline, Clock::now() + kPollSlice);
      if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
        if (Clock::now() >= deadline || stopping_()) return false;
        if (pool_ && Clock::now() - started_ > kHeadGrace && pool_->SomeoneWaits()) return false;
      }
    }
  }

  // True when the next request has begun to arrive; false when the client went away, stayed
  // idle too long, or should make room for a waiting connection.
  bool WaitForRequest(bool first) {
    if (pos_ < end_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    auto begun = Clock::now();
    auto deadline = begun + (first ? limits_.headerTimeout : limits_.idleTimeout);
    for (;;) {
      if (stopping_()) return false;
      // A connection that sends nothing makes room for one that waits; a new one gets a moment.
      if (pool_ && pool_->SomeoneWaits() && (!first || Clock::now() - begun > kHeadGrace)) return false;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{sock_, POLLIN, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  void BeginRequest() {
    started_ = Clock::now();
    inHeaders_ = true;
    headerBytes_ = headerLines_ = lineLength_ = bodyBytes_ = 0;
    bodyLimit_ = limits_.maxBodyBytes;
    refusal_ = Refusal::None;
  }

  void SetBodyLimit(std::size_t bytes) { bodyLimit_ = bytes; }
  std::size_t BodyLimit() const { return bodyLimit_; }
  Refusal TakeRefusal() { return std::exchange(refusal_, Refusal::None); }
  void CloseAfterAnswer() { closeAfterAnswer_ = true; }
  // For a connection turned away unheard: what it sent is dropped at once, without waiting for more.
  void CloseWithoutLingering() { lingerMs_ = 0; }
  bool ClosesAfterAnswer() const { return closeAfterAnswer_; }

  // ---- httplib::Stream ----

  bool is_readable() const override { return pos_ < end_ || (ssl_ && SSL_pending(ssl_) > 0); }

  bool is_writable() const override {
    pollfd pfd{sock_, POLLOUT, 0};
    return ::poll(&pfd, 1, static_cast<int>(limits_.writeTimeout.count())) > 0 && !(pfd.revents & (POLLERR | POLLHUP));
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (refusal_ != Refusal::None || size == 0) return -1;
    if (pos_ == end_ && !fill()) return -1;
    std::size_t n = std::min(size, end_ - pos_);
    if (inHeaders_) {
      // httplib reads the head of a request byte by byte; its blank line ends the head.
      for (std::size_t i = 0; i < n; ++i) {
        char c = buf_[pos_ + i];
        if (++headerBytes_ > limits_.maxHeaderBytes) return refuse(Refusal::HeadersTooLarge);
        if (c == '\n') {
          if (lineLength_ == 0) {
            inHeaders_ = false;
            bodyStarted_ = Clock::now();
            n = i + 1;
            break;
          }
          if (++headerLines_ > limits_.maxHeaderLines + 1) return refuse(Refusal::TooManyHeaders);
          lineLength_ = 0;
        } else if (c != '\r') {
          ++lineLength_;
        }
      }
    } else {
      bodyBytes_ += n;
      if (bodyBytes_ > bodyLimit_) return refuse(Refusal::BodyTooLarge);
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    auto deadline = Clock::now() + limits_.writeTimeout;
    std::size_t done = 0;
    while (done < size) {
      if (ssl_) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
        int rc = SSL_write(ssl_, ptr + done, chunk);
        if (rc > 0) {
          done += static_cast<std::size_t>(rc);
          continue;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_WRITE ? !wait(POLLOUT, deadline) : err == SSL_ERROR_WANT_READ ? !wait(POLLIN, deadline) : true) {
          return -1;
        }
      } else {
        ssize_t rc = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
        if (rc > 0) {
          done += static_cast<std::size_t>(rc);
          continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline)) continue;
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      port = ntohs(a.sin6_port);
    }
    ip = text;
  }

  ssize_t refuse(Refusal why) {
    refusal_ = why;
    closeAfterAnswer_ = true;  // what is left of the request is never read
    return -1;
  }

  // The moment by which the next bytes must have come: the head within its time-out, the body
  // within its grace plus the time its size so far needs at the slowest rate accepted.
  Clock::time_point deadline() const {
    if (inHeaders_) return started_ + limits_.headerTimeout;
    auto forSize = milliseconds(bodyBytes_ * 1000 / std::max<std::size_t>(1, limits_.minBodyBytesPerSecond));
    return bodyStarted_ + limits_.bodyGrace + forSize;
  }

  bool fill() {
    pos_ = end_ = 0;
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        int rc = SSL_read(ssl_, buf_, sizeof buf_);
        if (rc > 0) {
          end_ = static_cast<std::size_t>(rc);
          return true;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ ? !waitForRequestBytes(POLLIN) : err == SSL_ERROR_WANT_WRITE ? !waitForRequestBytes(POLLOUT) : true) {
          return false;
        }
      } else {
        ssize_t rc = ::recv(sock_, buf_, sizeof buf_, 0);
        if (rc > 0) {
          end_ = static_cast<std::size_t>(rc);
          return true;
        }
        if (rc == 0) return false;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForRequestBytes(POLLIN)) return false;
      }
    }
  }

  // Whether a slow request should give up its worker to a connection that waits: a head past its
  // first second (clients send their heads at once, attackers one byte at a time), or a body past
  // its first second that comes slower than a busy server accepts.
  bool yieldsToOthers() const {
    auto now = Clock::now();
    if (inHeaders_) return now - started_ > kHeadGrace;
    auto took = std::chrono::duration_cast<milliseconds>(now - bodyStarted_);
    return took > kHeadGrace &&
           bodyBytes_ * 1000 < limits_.busyBodyBytesPerSecond * static_cast<std::size_t>(took.count());
  }

  bool waitForRequestBytes(short events) {
    auto until = deadline();
    if (pool_) {
      while (Clock::now() < until && !stopping_()) {
        if (yieldsToOthers() && pool_->SomeoneWaits()) {
          refusal_ = Refusal::TooSlow;
          closeAfterAnswer_ = true;
          return false;
        }
        if (wait(events, std::min(until, Clock::now() + kPollSlice))) return true;
      }
    }
    if (wait(events, until)) return true;
    if (!stopping_() && Clock::now() >= deadline()) {
      refusal_ = Refusal::TooSlow;
      closeAfterAnswer_ = true;
    }
    return false;
  }

  // Waits for the socket until `until`; false on a time-out, an error or a stopping server.
  bool wait(short events, Clock::time_point until) {
    for (;;) {
      if (stopping_()) return false;
      auto now = Clock::now();
      if (now >= until) return false;
      auto left = std::chrono::ceil<milliseconds>(until - now);
      pollfd pfd{sock_, events, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // Stops sending, then reads briefly what the client still sends before closing: closing with
  // unread bytes would reset the connection and could destroy the answer on its way.
  void lingeringClose() {
    ::shutdown(sock_, SHUT_WR);
    auto until = Clock::now() + milliseconds(lingerMs_);
    std::size_t drained = 0;
    char sink[4096];
    // What has come already is read even without lingering (the socket does not block).
    for (;;) {
      ssize_t n = ::recv(sock_, sink, sizeof sink, 0);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        if (drained < 256 * 1024) continue;
      }
      if (n == 0 || drained >= 256 * 1024 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          !wait(POLLIN, until)) {
        break;
      }
    }
    ::close(sock_);
  }

  int sock_;
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
  const HttpLimits& limits_;
  BoundedPool* pool_;
  std::function<bool()> stopping_;
  char buf_[16 * 1024];
  std::size_t pos_ = 0, end_ = 0;

  Clock::time_point started_ = Clock::now();
  Clock::time_point bodyStarted_ = Clock::now();
  bool inHeaders_ = true;
  std::size_t headerBytes_ = 0, headerLines_ = 0, lineLength_ = 0;
  std::size_t bodyBytes_ = 0, bodyLimit_ = 0;
  Refusal refusal_ = Refusal::None;
  bool closeAfterAnswer_ = false;
  int lingerMs_ = 500;
};

// The connection that this worker serves, for the handlers that httplib calls in between.
thread_local Connection* t_connection = nullptr;

struct RefusalAnswer {
  int status;
  const char* reason;  // of the status line
  const char* code;
  const char* message;
};

RefusalAnswer refusalAnswer(Refusal why) {
  switch (why) {
    case Refusal::HeadersTooLarge:
      return {431, "Request Header Fields Too Large", "headers_too_large", "Слишком большие заголовки запроса."};
    case Refusal::TooManyHeaders:
      return {431, "Request Header Fields Too Large", "headers_too_large", "Слишком много заголовков в запросе."};
    case Refusal::BodyTooLarge: return {413, "Payload Too Large", "too_large", "Слишком большой запрос."};
    case Refusal::TooSlow: return {408, "Request Timeout", "timeout", "Запрос шёл слишком медленно."};
    case Refusal::Encoded:
      return {415, "Unsupported Media Type", "unsupported_encoding", "Сжатые запросы не принимаются."};
    case Refusal::None: break;
  }
  return {400, "Bad Request", "bad_request", "Неверный запрос."};
}

void answerRefusal(Refusal why, httplib::Response& res) {
  RefusalAnswer a = refusalAnswer(why);
  SendError(res, a.status, a.code, a.message);
}

// The answer written straight to the socket: for a connection that no worker will serve, and for
// a request whose first line alone broke a limit (httplib gives up on those without a word).
void writeBare(httplib::Stream& out, const RefusalAnswer& a) {
  httplib::Response res;
  SendError(res, a.status, a.code, a.message);
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(res.body.size()) +
                     "\r\nConnection: close\r\n";
  if (a.status == 503) head += "Retry-After: 1\r\n";
  head += "\r\n";
  out.write(head.data(), head.size());
  out.write(res.body.data(), res.body.size());
}

// Any coding of the body but none at all ("identity"), in however many Content-Encoding lines.
bool isEncoded(const httplib::Request& req) {
  auto [first, last] = req.headers.equal_range("Content-Encoding");
  for (auto it = first; it != last; ++it) {
    std::string value;
    for (char c : it->second) {
      if (c != ' ' && c != '\t') value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!value.empty() && value != "identity") return true;
  }
  return false;
}

SSL_CTX* contextOf(httplib::Server&) { return nullptr; }
SSL_CTX* contextOf(httplib::SSLServer& server) { return server.ssl_context(); }

template <class Base>
class LimitedServer final : public Base {
 public:
  template <class... Args>
  explicit LimitedServer(const HttpLimits& limits, Args&&... args)
      : Base(std::forward<Args>(args)...), limits_(limits) {
    this->new_task_queue = [this] {
      auto* pool = new BoundedPool(limits_.workers, limits_.maxQueued);
      pool_ = pool;
      return pool;
    };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn(sock, contextOf(*this), limits_, pool_, [this] { return this->svr_sock_ == INVALID_SOCKET; });
    std::string address;
    int port = 0;
    conn.get_remote_ip_and_port(address, port);
    AddressSlot slot(*this, address);
    if (t_turningAway || !slot.taken) {
      conn.CloseWithoutLingering();
      // No handshake for TLS: it is the costly part, and a busy server has no time for it.
      if (!contextOf(*this)) {
        writeBare(conn, {503, "Service Unavailable", "busy", "Сервер перегружен, повторите позже."});
      }
      return true;
    }
    if (!conn.Handshake()) return true;
    t_connection = &conn;
    for (std::size_t served = 0; served < limits_.maxRequestsPerConnection; ++served) {
      if (!conn.WaitForRequest(served == 0)) break;
      conn.BeginRequest();
      bool closed = false;
      bool last = served + 1 == limits_.maxRequestsPerConnection;
      bool ok = this->process_request(conn, last, closed, [&conn, this](httplib::Request& req) {
        // Answers of the API are whole: a list of byte ranges could multiply a page many times.
        req.ranges.clear();
        req.headers.erase("Range");
        conn.SetBodyLimit(IsPushPath(req.path) ? limits_.maxPushBytes : limits_.maxBodyBytes);
      });
      if (Refusal why = conn.TakeRefusal(); !ok && why != Refusal::None) {
        writeBare(conn, refusalAnswer(why));
      }
      if (!ok || closed || conn.ClosesAfterAnswer()) break;
    }
    t_connection = nullptr;
    return true;
  }

  // One connection's place in the count of its address; not taken when the address has its fill.
  struct AddressSlot {
    AddressSlot(LimitedServer& server, const std::string& address) : server(server), address(address) {
      std::lock_guard lock(server.addressesMu_);
      std::size_t& n = server.connectionsOf_[address];
      taken = n < server.limits_.maxConnectionsPerAddress;
      if (taken) ++n;
      else if (n == 0) server.connectionsOf_.erase(address);
    }
    ~AddressSlot() {
      if (!taken) return;
      std::lock_guard lock(server.addressesMu_);
      if (--server.connectionsOf_[address] == 0) server.connectionsOf_.erase(address);
    }
    LimitedServer& server;
    std::string address;
    bool taken = false;
  };

  const HttpLimits limits_;
  BoundedPool* pool_ = nullptr;
  std::mutex addressesMu_;
  std::unordered_map<std::string, std::size_t> connectionsOf_;
};

// A modern policy: TLS 1.2 or later, key exchange with forward secrecy (ECDHE) and authenticated
// encryption (GCM, ChaCha20-Poly1305) only; TLS 1.3 suites are all of that kind.
void applyCipherPolicy(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
}

}  // namespace

bool IsPushPath(const std::string& path) {
  static const std::regex push(R"(/api/catalogs/[^/]+/push)");
  return std::regex_match(path, push);
}

std::unique_ptr<httplib::Server> MakeLimitedServer(const HttpLimits& limits, const std::string& certPath,
                                                   const std::string& keyPath, BodyGate gate) {
  std::unique_ptr<httplib::Server> server;
  if (!certPath.empty()) {
    auto tls = std::make_unique<LimitedServer<httplib::SSLServer>>(limits, certPath.c_str(), keyPath.c_str());
    if (tls->is_valid()) applyCipherPolicy(tls->ssl_context());
    server = std::move(tls);
  } else {
    server = std::make_unique<LimitedServer<httplib::Server>>(limits);
  }
  server->set_payload_max_length(limits.maxPushBytes);
  server->set_pre_routing_handler([gate = std::move(gate)](const httplib::Request& req, httplib::Response& res) {
    // httplib would inflate a compressed body before any limit saw its true size: a few kilobytes
    // of brotli become gigabytes. The program never compresses what it sends, so no request may.
    if (t_connection && isEncoded(req)) {
      answerRefusal(Refusal::Encoded, res);
      res.set_header("Accept-Encoding", "identity");
      t_connection->CloseAfterAnswer();  // the body is never read
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body announced larger than its request may carry is refused before it is read.
    if (t_connection && req.has_header("Content-Length")) {
      std::size_t length = 0;
      try {
        length = std::stoull(req.get_header_value("Content-Length"));
      } catch (...) {
        length = std::numeric_limits<std::size_t>::max();
      }
      if (length > t_connection->BodyLimit()) {
        answerRefusal(Refusal::BodyTooLarge, res);
        t_connection->CloseAfterAnswer();
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (t_connection && gate && gate(req, res)) {
      t_connection->CloseAfterAnswer();  // the body is never read
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        if (t_connection) {
          if (Refusal why = t_connection->TakeRefusal(); why != Refusal::None) {
            answerRefusal(why, res);
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        return FillEmptyError(req, res);
      }));
  return server;
}

}  // namespace vemra::server
