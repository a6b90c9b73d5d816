#pragma once
// Errors are values: every operation that can fail gives std::expected<T, Error>.
// An error keeps the error it wraps, so a caller can still recognise the cause.

#include <expected>
#include <memory>
#include <string>

namespace vemra {

// Extra, typed information that a kind of error carries (a cloud answer, for instance).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
      : text_(std::move(text)), detail_(std::move(detail)) {}

  // The full text, the contexts of every wrapping first.
  const std::string& text() const { return text_; }
  // The error this one wraps, or null.
  const Error* cause() const { return cause_.get(); }
  // The detail of this very error (not of its causes) when it is of kind D.
  template <class D>
  const D* detail() const {
    return dynamic_cast<const D*>(detail_.get());
  }

  friend Error wrap(std::string_view context, Error cause);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// "context: cause", keeping the cause reachable through cause().
inline Error wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + ": " + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// A text in double quotes with backslash escapes, for messages that quote user input.
std::string quoted(std::string_view s);

// A transfer to a server that failed: libcurl's result code and the server's host name.
class TransferFailure : public ErrorDetail {
 public:
  TransferFailure(int code, std::string host) : Code(code), Host(std::move(host)) {}
  int Code;
  std::string Host;
};

namespace sqlite {
// The SQLite result code an error came from.
class ResultCode : public ErrorDetail {
 public:
  explicit ResultCode(int code) : code(code) {}
  int code;  // extended result code
};
}  // namespace sqlite

// The error for the user: its contexts, then, when a cause of it carries an SQLite or libcurl code
// known here, a Russian sentence that says what happened and what to do instead of the library's
// own (English) text. Other errors keep their text.
std::string Explain(const Error& error);

}  // namespace vemra
