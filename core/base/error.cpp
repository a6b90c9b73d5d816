/*
 * Turns errors into text for the user and quotes strings for messages. Explain walks an error from
 * its outermost wrapping down through its causes and stops at the first one whose SQLite or
 * libcurl code has a sentence here. Two lookups supply the sentences; a null or empty answer from
 * them means the code is unknown, and the walk goes on to the next cause. Nothing is kept between
 * calls.
 */
#include "core/base/error.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdio>

namespace vemra {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // As unsigned values, bytes from 0x80 up are not below 0x20, so UTF-8 text is copied unchanged;
  // where plain char is signed they would be negative and get escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// What happened to the catalogue file and what to do, by SQLite's primary result code.
const char* catalogueSentence(int code) {
  // An extended code keeps its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
  // 0xff gives 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_READONLY:
      return "каталог только для чтения — разрешите запись в его папку или откройте копию каталога в своей папке";
    case SQLITE_FULL:
      return "нет места на диске — освободите место и повторите";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "каталог занят другой программой — подождите немного и повторите";
    case SQLITE_CORRUPT:
      return "файл каталога повреждён — откройте каталог заново, программа предложит спасти товары";
    case SQLITE_NOTADB:
      return "файл не похож на каталог или сильно повреждён — выберите другой файл";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "нет доступа к файлу каталога — проверьте права на его папку";
    case SQLITE_CANTOPEN:
      return "не удалось открыть файл каталога — проверьте, что папка на месте и доступна для записи";
    case SQLITE_IOERR:
      return "диск не дал прочитать или записать каталог — проверьте диск и повторите";
    default:
      return nullptr;
  }
}

// What happened on the way to the server and what to do, by libcurl's result code.
std::string transferSentence(const TransferFailure& f) {
  std::string host = f.Host.empty() ? std::string("сервера") : f.Host;
  switch (f.Code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "не удалось найти сервер " + host + " — проверьте подключение к интернету и адрес сервера";
    case CURLE_COULDNT_CONNECT:
      return "сервер " + host + " не принимает соединения — проверьте адрес сервера или повторите позже";
    case CURLE_OPERATION_TIMEDOUT:
      return "сервер " + host + " не ответил вовремя — проверьте подключение к интернету и повторите";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "не удалось установить защищённое соединение с " + host +
             " — проверьте дату и время на компьютере и адрес сервера";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "связь с сервером " + host + " прервалась — повторите позже";
    default:
      return {};
  }
}

}  // namespace

std::string Explain(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    std::string sentence;
    if (const auto* rc = e->detail<sqlite::ResultCode>()) {
      if (const char* s = catalogueSentence(rc->code)) sentence = s;
    } else if (const auto* transfer = e->detail<TransferFailure>()) {
      sentence = transferSentence(*transfer);
    }
    if (sentence.empty()) continue;
    // The contexts wrapped around this cause stay: they say what was being done.
    const std::string& all = error.text();
    const std::string& own = e->text();
    // wrap puts each context before the cause's text, so that text is the tail of the full one.
    // With "open: disk I/O error" around "disk I/O error", cutting 14 characters leaves "open: "
    // for the sentence to follow. If the text is not a tail, the contexts are dropped.
    std::string contexts = all.size() >= own.size() && all.ends_with(own) ? all.substr(0, all.size() - own.size()) : "";
    return contexts + sentence;
  }
  return error.text();
}

}  // namespace vemra
