// The HTTP(S) server with the limits a service on the open internet needs: the size and number of
// header lines, the size of bodies (small for everything but pushes), time limits on reading each
// request so that slow clients cannot hold the workers, no byte ranges, a bounded queue of waiting
// connections, and TLS 1.2 or later with forward-secret AEAD suites only. Every refusal carries the
// JSON envelope and ends the connection; everybody else is served as before.
#pragma once

#include "http_json.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vemra::server {

struct HttpLimits {
  std::size_t maxHeaderBytes = 32 * 1024;  // the request line and the header lines together
  std::size_t maxHeaderLines = 64;
  std::size_t maxBodyBytes = 64 * 1024;  // every request but a push
  // A push of the program carries at most 2 000 products with all changed groups and columns:
  // a few megabytes. The cap leaves a wide margin for long texts.
  std::size_t maxPushBytes = 32 * 1024 * 1024;
  // From the first byte of a request to the end of its headers (and for a TLS handshake).
  std::chrono::milliseconds headerTimeout{10'000};
  // A body may take this long plus the time its size needs at the slowest rate accepted.
  std::chrono::milliseconds bodyGrace{10'000};
  std::size_t minBodyBytesPerSecond = 32 * 1024;
  // While other connections wait for a worker, a body or a TLS handshake past its first second
  // must come at least this fast, or it gives up its worker.
  std::size_t busyBodyBytesPerSecond = 128 * 1024;
  // Connections of one client address served or waiting at once; more are turned away.
  std::size_t maxConnectionsPerAddress = 10;
  // A kept connection waits this long for its next request, less when others wait for a worker.
  std::chrono::milliseconds idleTimeout{5'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::size_t maxRequestsPerConnection = 1000;
  std::size_t workers = 16;
  // Connections waiting for a worker beyond this are answered 503 at once.
  std::size_t maxQueued = 256;
};

// True for the path of a push, the one request whose body may be large.
bool IsPushPath(const std::string& path);

// Looks at a request's head before its body is read; true when it has answered (a refusal), and
// the body is then never read.
using BodyGate = std::function<bool(const httplib::Request&, httplib::Response&)>;

// A server with the limits above and the envelope on every answer httplib makes itself. With a
// certificate and key it speaks TLS only; it is not valid (is_valid) when they cannot be loaded.
std::unique_ptr<httplib::Server> MakeLimitedServer(const HttpLimits& limits, const std::string& certPath,
                                                   const std::string& keyPath, BodyGate gate = {});

}  // namespace vemra::server
