/*
 * Turns sync records into JSON request bodies, carries them over HTTP with libcurl and turns the
 * service's answers back into records. A request goes through exchange, which gives a status and a
 * raw body; readEnvelope then accepts the body only as a JSON object whose "ok" is true, and the
 * read helpers fill the result member by member. A refusal by the service comes back as an error
 * with a CloudError inside, which IsAuthError looks for. FetchChanges stops after the transfer, so
 * the raw page can be glanced at with peekChangesCursor and parsed later by parseChangesAnswer.
 * Copies of a Cloud that has a kept connection share one curl handle, guarded by a mutex.
 */
#include "core/cloud/cloud.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/store/attrs_json.h"
#include "core/text/text.h"

#ifndef VEMRA_CLOUD_BASE
// A build may define its own address beforehand; this one is only the fallback that
// DefaultCloudBase then returns.
#define VEMRA_CLOUD_BASE "https://cloud.vemra.example"
#endif

namespace vemra {
namespace {

using json = nlohmann::json;

// Counted after gzip is undone, because curl hands writeBody decoded bytes: a small compressed
// answer cannot swell past this in memory.
constexpr size_t maxAnswerBytes = 64u << 20;  // far above any page the service sends
// The JSON reader recurses; keep hostile nesting out. No deeper than the attribute reader goes, so
// that a value nested in a product's attributes is read back from the file whole.
constexpr int maxAnswerDepth = maxValueNesting;
// Holds by definition as long as the two are equal; it stops the build if maxAnswerDepth is ever
// given a larger number of its own.
static_assert(maxAnswerDepth <= maxValueNesting);

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }
void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Empty lists travel as null.
void appendStrings(std::string& out, const std::vector<std::string>& list) {
  // The readers see no difference between null and an empty list, since member treats null as
  // missing.
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, list[i]);
  }
  out += ']';
}

// The same list form for whole records: `one` must append exactly one JSON value to out, and only
// the brackets and commas are added here.
template <class T, class Fn>
void appendList(std::string& out, const std::vector<T>& list, Fn&& one) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    one(out, list[i]);
  }
  out += ']';
}

// Member writer keeping the record's order: {"a":...,"b":...}.
struct ObjectWriter {
  // Borrowed, so the string must outlive the writer. Nested writers append to the same string,
  // hence an inner object has to be closed before the outer one writes its next key.
  std::string& out;
  bool first = true;
  // The brace is written at once and no destructor writes the matching one: close() must be called
  // exactly once, after the last member.
  explicit ObjectWriter(std::string& o) : out(o) { out += '{'; }
  // Returns the output so that the caller appends the value straight after the colon. Exactly one
  // value must follow each key: key("a") with 1, then key("b") with 2, then close() gives
  // {"a":1,"b":2}.
  std::string& key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, k);
    out += ':';
    return out;
  }
  void text(std::string_view k, std::string_view v) { appendJsonString(key(k), v); }
  void integer(std::string_view k, int64_t v) { appendInt(key(k), v); }
  void boolean(std::string_view k, bool v) { appendBool(key(k), v); }
  void close() { out += '}'; }
  // Written only when there are stamps: a record whose cells all changed at its "updated_at"
  // reads the same to every peer without them.
  void stamps(const CellStamps& stamps) {
    if (stamps.empty()) return;
    ObjectWriter inner(key("stamps"));
    for (const auto& [cell, stamp] : stamps) inner.integer(cell, stamp);
    inner.close();
  }
};

void appendGroup(std::string& out, const SyncGroup& g) {
  ObjectWriter w(out);
  w.text("uid", g.UID);
  w.text("name", g.Name);
  w.text("preset", g.Preset);
  w.integer("sort", g.Sort);
  w.integer("updated_at", g.UpdatedAt);
  w.boolean("deleted", g.Deleted);
  w.stamps(g.Stamps);
  w.close();
}

void appendField(std::string& out, const SyncField& f) {
  ObjectWriter w(out);
  w.text("uid", f.UID);
  w.text("group_uid", f.GroupUID);
  w.text("key", f.Key);
  w.text("title", f.Title);
  w.text("type", f.Type);
  w.text("unit", f.Unit);
  w.boolean("required", f.Required);
  w.boolean("system", f.System);
  appendStrings(w.key("options"), f.Options);
  w.text("parser", f.Parser);
  w.integer("sort", f.Sort);
  w.integer("updated_at", f.UpdatedAt);
  w.boolean("deleted", f.Deleted);
  w.stamps(f.Stamps);
  w.close();
}

void appendProduct(std::string& out, const SyncProduct& p) {
  ObjectWriter w(out);
  w.text("uid", p.UID);
  w.text("group_uid", p.GroupUID);
  w.text("name", p.Name);
  // Values that cannot be written (never produced by the store) are left out rather than fail.
  auto attrs = encodeAttrs(p.Attrs);
  // When encodeAttrs fails the product goes out with an empty attribute object; a key with no
  // value after it would make the whole batch invalid JSON.
  w.key("attrs") += attrs ? *attrs : "{}";
  w.integer("created_at", p.CreatedAt);
  w.integer("updated_at", p.UpdatedAt);
  w.boolean("deleted", p.Deleted);
  w.stamps(p.Stamps);
  w.close();
}

void appendWord(std::string& out, const SyncWord& word) {
  ObjectWriter w(out);
  w.text("uid", word.UID);
  w.text("brand", word.Brand);
  w.integer("updated_at", word.UpdatedAt);
  w.boolean("deleted", word.Deleted);
  w.close();
}

// --- reading answers: members matched without regard to letter case; missing or null = empty ---

bool sameName(std::string_view a, std::string_view lowerName) {
  // lowerName must already be in lower case: only `a` is folded, and only its ASCII letters.
  if (a.size() != lowerName.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerName[i]) return false;
  }
  return true;
}

// The member of that name in any letter case; null when missing or null. An exact match wins.
const json* member(const json& obj, std::string_view name) {
  // The pointer returned points into obj and is valid only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(name);
  // An exact member that is null ends the search, so {"uid":null,"UID":"x"} reads as missing.
  if (exact != obj.end()) return exact->is_null() ? nullptr : &*exact;
  // The JSON library keeps members sorted by key, so of several inexact spellings the first in
  // byte order wins: "UID" before "Uid".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (sameName(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// `want` completes a Russian sentence and must stand in the instrumental case, as "строкой" does.
Error kindError(std::string_view name, std::string_view want) {
  return Error("ответ сервера: поле " + quoted(name) + " должно быть " + std::string(want));
}

Status readText(const json& obj, std::string_view name, std::string& out) {
  const json* v = member(obj, name);
  // A missing member is a success that leaves out untouched, so callers pass a freshly made value.
  // The other readers follow the same rule.
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(kindError(name, "строкой"));
  out = v->get<std::string>();
  return {};
}

Status readInt(const json& obj, std::string_view name, int64_t& out) {
  const json* v = member(obj, name);
  if (!v) return {};
  // A number above int64's range is read as unsigned; converting it would wrap to a negative one.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::unexpected(kindError(name, "целым числом"));
  }
  // True for unsigned numbers as well; those that do not fit were refused just above.
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole number written as a fraction or with an exponent is accepted: 5.0 gives 5 and 1e3
    // gives 1000, while 5.5 is refused. The bound lies just under 2^63 (about 9.223e18), so the
    // cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return std::unexpected(kindError(name, "целым числом"));
}

Status readBool(const json& obj, std::string_view name, bool& out) {
  const json* v = member(obj, name);
  if (!v) return {};
  if (!v->is_boolean()) return std::unexpected(kindError(name, "true или false"));
  out = v->get<bool>();
  return {};
}

Status readStrings(const json& obj, std::string_view name, std::vector<std::string>& out) {
  const json* v = member(obj, name);
  if (!v) return {};
  if (!v->is_array()) return std::unexpected(kindError(name, "списком"));
  for (const auto& item : *v) {
    // A null element fails here, unlike in readList, where a null record becomes an empty one.
    if (!item.is_string()) return std::unexpected(kindError(name, "списком строк"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Status readStamps(const json& obj, CellStamps& out) {
  const json* v = member(obj, "stamps");
  if (!v) return {};
  if (!v->is_object()) return std::unexpected(kindError("stamps", "объектом"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    int64_t stamp = 0;
    // Wrapping the value in a one-member object lets readInt apply its own rules to it: 12.0
    // becomes 12, null leaves the stamp at 0, and the string "12" is refused.
    json one = json::object({{"s", *it}});
    if (auto st = readInt(one, "s", stamp); !st) return std::unexpected(kindError("stamps", "объектом чисел"));
    out.emplace_back(it.key(), stamp);
  }
  // Ordered by cell name, then by stamp, so equal sets of stamps give equal lists.
  std::sort(out.begin(), out.end());
  return {};
}

AttrValue attrFromJson(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Integers become doubles too, which hold whole numbers exactly up to 2^53.
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::monostate{};  // beyond a double: nothing sensible to keep
    return d;
  }
  if (v.is_null()) return std::monostate{};
  // Arrays and objects are kept as compact JSON text. dump() throws on invalid UTF-8, but the
  // parser has already refused such input.
  return RawJson{v.dump()};
}

Status readAttrs(const json& obj, std::string_view name, AttrMap& out) {
  const json* v = member(obj, name);
  if (!v) return {};
  if (!v->is_object()) return std::unexpected(kindError(name, "объектом"));
  for (auto it = v->begin(); it != v->end(); ++it) out.set(it.key(), attrFromJson(*it));
  return {};
}

// Reads each element of a list member with `one`; the first failing element ends it.
template <class T, class Fn>
Status readList(const json& obj, std::string_view name, std::vector<T>& out, Fn&& one) {
  const json* v = member(obj, name);
  if (!v) return {};
  if (!v->is_array()) return std::unexpected(kindError(name, "списком"));
  out.reserve(v->size());
  for (const auto& item : *v) {
    T rec;
    if (item.is_null()) {  // a null record is an empty one, as a null member is an empty value
      out.push_back(std::move(rec));
      continue;
    }
    if (!item.is_object()) return std::unexpected(kindError(name, "списком объектов"));
    // Records read before the failing one stay in out; the callers here drop the whole result on
    // an error, so a partly filled list does not get further.
    if (auto st = one(item, rec); !st) return st;
    out.push_back(std::move(rec));
  }
  return {};
}

// Runs every reader in turn, stopping at the first failure.
template <class... Readers>
Status all(Readers... results) {
  // The arguments are callables rather than results, because results would all be computed before
  // the call. If the second of three readers fails, the third is not run and the second's error is
  // returned.
  Status st;
  ((st ? (st = results()) : st), ...);
  return st;
}

// Reads back what appendGroup writes, so a member added to one belongs in the other; the same
// pairing holds for fields, products and words. Members not named here are ignored.
Status readGroup(const json& o, SyncGroup& g) {
  return all([&] { return readText(o, "uid", g.UID); }, [&] { return readText(o, "name", g.Name); },
             [&] { return readText(o, "preset", g.Preset); }, [&] { return readInt(o, "sort", g.Sort); },
             [&] { return readInt(o, "updated_at", g.UpdatedAt); }, [&] { return readBool(o, "deleted", g.Deleted); },
             [&] { return readStamps(o, g.Stamps); });
}

Status readField(const json& o, SyncField& f) {
  return all([&] { return readText(o, "uid", f.UID); }, [&] { return readText(o, "group_uid", f.GroupUID); },
             [&] { return readText(o, "key", f.Key); }, [&] { return readText(o, "title", f.Title); },
             [&] { return readText(o, "type", f.Type); }, [&] { return readText(o, "unit", f.Unit); },
             [&] { return readBool(o, "required", f.Required); }, [&] { return readBool(o, "system", f.System); },
             [&] { return readStrings(o, "options", f.Options); }, [&] { return readText(o, "parser", f.Parser); },
             [&] { return readInt(o, "sort", f.Sort); }, [&] { return readInt(o, "updated_at", f.UpdatedAt); },
             [&] { return readBool(o, "deleted", f.Deleted); }, [&] { return readStamps(o, f.Stamps); });
}

Status readProduct(const json& o, SyncProduct& p) {
  return all([&] { return readText(o, "uid", p.UID); }, [&] { return readText(o, "group_uid", p.GroupUID); },
             [&] { return readText(o, "name", p.Name); }, [&] { return readAttrs(o, "attrs", p.Attrs); },
             [&] { return readInt(o, "created_at", p.CreatedAt); },
             [&] { return readInt(o, "updated_at", p.UpdatedAt); }, [&] { return readBool(o, "deleted", p.Deleted); },
             [&] { return readStamps(o, p.Stamps); });
}

Status readWord(const json& o, SyncWord& w) {
  return all([&] { return readText(o, "uid", w.UID); }, [&] { return readText(o, "brand", w.Brand); },
             [&] { return readInt(o, "updated_at", w.UpdatedAt); }, [&] { return readBool(o, "deleted", w.Deleted); });
}

// Here "updated_at" is text, whereas in the sync records it is an integer; a number in this place
// fails the whole list.
Status readCatalog(const json& o, CloudCatalog& c) {
  return all([&] { return readText(o, "uid", c.UID); }, [&] { return readText(o, "name", c.Name); },
             [&] { return readText(o, "role", c.Role); }, [&] { return readInt(o, "products", c.Products); },
             [&] { return readText(o, "owner", c.Owner); }, [&] { return readText(o, "updated_at", c.UpdatedAt); });
}

// Percent-encodes everything but unreserved characters, so a uid is one path segment whatever it holds.
std::string pathSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char a byte above 0x7F would give a negative index
  // into hex. Encoding goes byte by byte, so "a/b" gives "a%2Fb" and the two-byte letter "я" gives
  // "%D1%8F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void initCurlOnce() {
  static std::once_flag once;
  // The global setup has to come before the first easy handle, and call_once makes threads that
  // arrive together wait until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer has received so far. tooLarge lets exchange tell the size limit apart from a
// network fault, since curl reports only a write error for it.
struct BodySink {
  std::string data;
  bool tooLarge = false;
};

// curl calls this repeatedly with pieces of the body; any return value other than the number of
// bytes offered aborts the transfer.
size_t writeBody(char* ptr, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t bytes = size * n;
  // Checked before appending, so data does not exceed the limit; an answer of exactly
  // maxAnswerBytes still passes.
  if (sink->data.size() + bytes > maxAnswerBytes) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  sink->data.append(ptr, bytes);
  return bytes;
}

}  // namespace

std::string CloudError::Error() const {
  if (!Message.empty()) return Message;
  // Used when the service gave no text, as for an unreadable answer: status 502 with code bad_json
  // gives "сервер ответил 502 (bad_json)".
  return "сервер ответил " + std::to_string(Status) + " (" + Code + ")";
}

vemra::Error CloudError::toError() const {
  // A copy of this object travels inside the general error, where detail<CloudError>() finds the
  // status and code again.
  return vemra::Error(Error(), std::make_shared<const CloudError>(*this));
}

bool IsAuthError(const Error& e) {
  // Null for errors that did not come from an answer, such as a failed transfer. A 401 with an
  // unreadable body still counts, because readEnvelope keeps the status in its bad_json error.
  const auto* cloud = e.detail<CloudError>();
  return cloud && cloud->Status == 401;
}

Cloud NewCloud(std::string base, std::string token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  Cloud c;
  c.Base = std::move(base);
  c.Token = std::move(token);
  return c;
}

std::string DefaultCloudBase() { return VEMRA_CLOUD_BASE; }

namespace {

// Expects the host in lower case, without a port and with the brackets of an IPv6 address. Other
// spellings of a loopback address, such as "127.1", give false.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::size_t i = 0; i <= host.size();) {
    std::size_t dot = std::min(host.find('.', i), host.size());
    std::string_view part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace

Result<std::string> CloudBaseFromText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string lower;
  // A folded copy is used only to recognise the scheme, because the path after the host may depend
  // on letter case.
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  bool https = lower.starts_with("https://");
  bool http = lower.starts_with("http://");
  if (!https && !http) return std::unexpected(Error("адрес сервера должен начинаться с https://"));
  std::string_view rest = text.substr(https ? 8 : 7);
  // Without a slash find gives npos and the whole rest is taken: both "host:8080" and
  // "host:8080/base" give "host:8080".
  std::string_view hostPort = rest.substr(0, rest.find('/'));
  // A path may stay, since request paths are appended to it. A "?" or "#" would swallow those
  // appended paths, and with "@" the text before it would be a user name instead of the host.
  if (hostPort.empty() || text.find_first_of(" \t\r\n@?#\\") != std::string_view::npos) {
    return std::unexpected(Error("неверный адрес сервера"));
  }
  std::string host(hostPort);
  if (host.front() == '[') {
    // The colons inside brackets belong to the address and must not be taken for the start of a
    // port. With no closing bracket npos + 1 wraps to 0, and the empty host is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(Error("неверный адрес сервера"));
    }
    // Cut only after the port was examined, because `port` is a view into this string.
    host.resize(colon);
  }
  for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Catches what only shows after the port is cut, such as ":8080".
  if (host.empty()) return std::unexpected(Error("неверный адрес сервера"));
  // Requests carry the password or the access token, which plain http would send readable over the
  // network; a server on this computer is the one exception.
  if (http && !isLoopbackHost(host)) {
    return std::unexpected(
        Error("адрес сервера должен начинаться с https:// (http:// — только для сервера на этом компьютере)"));
  }
  // The scheme in lower case; the rest as typed.
  return (https ? "https://" : "http://") + std::string(rest);
}

std::string CloudSiteName(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  return std::string(base);
}

// The exact number of bytes the record takes in a batch, without the comma between records. It
// encodes the product in full to find out, so it costs as much as writing it.
size_t encodedSize(const SyncProduct& product) {
  std::string out;
  appendProduct(out, product);
  return out.size();
}

// The member order is fixed by the calls. An empty batch gives
// {"groups":null,"fields":null,"products":null}.
std::string encodeBatch(const SyncBatch& batch) {
  std::string out;
  ObjectWriter w(out);
  appendList(w.key("groups"), batch.Groups, appendGroup);
  appendList(w.key("fields"), batch.Fields, appendField);
  appendList(w.key("products"), batch.Products, appendProduct);
  // Left out when empty: a service from before learned words reads the batch as it always did.
  if (!batch.Words.empty()) appendList(w.key("words"), batch.Words, appendWord);
  w.close();
  return out;
}

// The answer as it came over the wire, with nothing checked yet; the body is empty when the
// transfer was cut short.
struct Cloud::Reply {
  int status = 0;
  std::string body;
};

// An answer whose envelope readEnvelope has accepted, so its body is a JSON object.
struct Cloud::Answer {
  json body;
};

namespace {

// The JSON object of an answer whose envelope says ok, or the failure the answer reports.
Result<json> readEnvelope(int status, std::string_view body) {
  // Keeps the HTTP status in the error, which is how a 401 with an HTML page or an empty body is
  // still recognised.
  auto badJson = [&] { return std::unexpected(CloudError(status, "bad_json", "").toError()); };
  // Measured on the raw text, so it has to come before the parse that it guards.
  if (jsonShape(body).deepest > maxAnswerDepth) return badJson();
  // With exceptions off, bad input gives a discarded value instead of throwing.
  json answer = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return badJson();

  // Starts as false, so an object without "ok" is a failure.
  bool ok = false;
  std::string code, message;
  // An envelope of the wrong shape cannot be trusted either way.
  if (!readBool(answer, "ok", ok) || !readText(answer, "error", code) || !readText(answer, "message", message)) {
    return badJson();
  }
  // Only "ok" decides: the HTTP status goes into the error, but an answer that says true is
  // accepted whatever its status.
  if (!ok) return std::unexpected(CloudError(status, code, message).toError());
  return answer;
}

}  // namespace

struct Cloud::Connection {
  std::mutex mu;  // one request at a time on the handle
  // Created by the first request, with mu held, and null until then.
  std::unique_ptr<CURL, CurlDeleter> handle;
};

// A Cloud that already has a connection shares it with the copy, and their requests wait for each
// other. Without this call each request makes a handle and closes it afterwards.
Cloud Cloud::WithOwnConnection() const {
  Cloud c = *this;
  if (!c.conn_) c.conn_ = std::make_shared<Connection>();
  return c;
}

namespace {

// Failures after which the answer's status is known but its body is not whole: the answer is
// read as not JSON, with its status, so that a 401 cut short still means an expired session.
bool bodyCutShort(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING ||
         rc == CURLE_GOT_NOTHING;
}

}  // namespace

Result<Cloud::Reply> Cloud::exchange(std::string_view method, const std::string& path,
                                     const std::string* body) const {
  initCurlOnce();
  // Declared out here so that the lock, once taken, lasts until the function returns: the handle
  // points at locals below and must not be reset by another thread during the transfer.
  std::unique_lock<std::mutex> borrowed;
  std::unique_ptr<CURL, CurlDeleter> own;
  CURL* h = nullptr;
  if (conn_) {
    // A kept handle keeps its connection (and its TLS session) for the next request; the reset
    // drops the options of the last one, which pointed into that call's locals.
    borrowed = std::unique_lock(conn_->mu);
    if (!conn_->handle) conn_->handle.reset(curl_easy_init());
    else curl_easy_reset(conn_->handle.get());
    h = conn_->handle.get();
  } else {
    own.reset(curl_easy_init());
    h = own.get();
  }
  if (!h) return std::unexpected(wrap("нет связи с сервером", Error("не удалось создать HTTP-клиент")));

  std::string url = Base + path;
  // curl does not copy the list, so it must live until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string auth;
  if (!Token.empty()) {
    auth = "Authorization: Bearer " + Token;
    // release() is needed because append returns the same head for a list that is not empty;
    // resetting to a pointer still owned would free the list just extended.
    headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  }
  std::string replica;
  if (!Replica.empty()) {
    replica = "X-Replica-UID: " + Replica;
    headers.reset(curl_slist_append(headers.release(), replica.c_str()));
  }
  // A name with nothing after the colon makes curl leave out the header it would otherwise add
  // itself.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));  // no 100-continue round trip

  BodySink sink;
  // Zeroed so that an empty first character later shows that curl wrote no text of its own.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Covers the whole request, from connecting to the last byte; for curl zero means no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(HTTP.Timeout).count()));
  // Without it curl may use signals to time out name lookups, which does not go well with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // gzip: it shrinks a page of rows tenfold at little cost (brotli, which httplib would prefer,
  // costs the server seconds per page at its default quality).
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!HTTP.ExtraCAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, HTTP.ExtraCAFile.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body outlives the transfer: curl reads it where it is instead of copying it.
    static const std::string none;
    // A POST without a body still needs a non-null pointer: given null, curl would ask its read
    // callback for the data, which by default reads standard input.
    const std::string& data = body ? *body : none;
    // With the size given, curl does not measure the text with strlen, so a zero byte would not
    // end the body early.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no answer arrived at all; after redirects it is the status of the last answer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // The part that did arrive is dropped, so a caller of FetchChanges gets an empty body, which
    // peekChangesCursor refuses.
    if (status != 0 && !sink.tooLarge && bodyCutShort(rc)) return Reply{static_cast<int>(status), ""};
    // The size limit is asked first, as curl's own text would speak only of a failed write. Its
    // detailed message is preferred to the general one for the code.
    std::string cause = sink.tooLarge ? "ответ сервера слишком велик" : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    char* where = nullptr;
    std::string host;
    // Takes the host from the requested URL, not from a redirect's target; it stays empty when the
    // URL cannot be parsed.
    if (CURLU* u = curl_url()) {
      if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &where, 0) == CURLUE_OK && where) {
        host = where;
        curl_free(where);
      }
      curl_url_cleanup(u);
    }
    // An answer over the limit is no network failure, so it carries no TransferFailure.
    auto detail = sink.tooLarge ? nullptr : std::make_shared<TransferFailure>(static_cast<int>(rc), host);
    return std::unexpected(wrap("нет связи с сервером", Error(cause, detail)));
  }
  return Reply{static_cast<int>(status), std::move(sink.data)};
}

// For requests whose answer is read at once. Errors of the transfer and of the envelope pass
// through unchanged, so their details stay available to the caller.
Result<Cloud::Answer> Cloud::doRequest(std::string_view method, const std::string& path,
                                       const std::string* body) const {
  auto reply = exchange(method, path, body);
  if (!reply) return std::unexpected(reply.error());
  auto answer = readEnvelope(reply->status, reply->body);
  if (!answer) return std::unexpected(answer.error());
  return Answer{std::move(*answer)};
}

Result<LoginResult> Cloud::Login(std::string_view email, std::string_view password, std::string_view device) const {
  std::string body;
  ObjectWriter w(body);  // members sorted by name
  w.text("device", device);
  // Spaces around a pasted address are dropped, while the password goes exactly as typed.
  w.text("email", text::TrimSpace(email));
  w.text("password", password);
  w.close();
  auto answer = doRequest("POST", "/api/auth/login", &body);
  if (!answer) return std::unexpected(answer.error());
  LoginResult out;
  // A missing token or user is not an error here, so a successful result can hold an empty Token
  // or Email.
  if (auto st = readText(answer->body, "token", out.Token); !st) return std::unexpected(st.error());
  if (const json* user = member(answer->body, "user")) {
    if (!user->is_object()) return std::unexpected(kindError("user", "объектом"));
    if (auto st = readText(*user, "email", out.Email); !st) return std::unexpected(st.error());
  }
  return out;
}

// Sends no body: the Authorization header that exchange adds is what tells the service whose
// session is meant. Token stays in this object, as the method is const.
Status Cloud::Logout() const {
  auto answer = doRequest("POST", "/api/auth/logout", nullptr);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::vector<CloudCatalog>> Cloud::Catalogs() const {
  auto answer = doRequest("GET", "/api/catalogs", nullptr);
  if (!answer) return std::unexpected(answer.error());
  std::vector<CloudCatalog> out;
  // An answer without "catalogs" gives an empty list.
  if (auto st = readList(answer->body, "catalogs", out, readCatalog); !st) return std::unexpected(st.error());
  return out;
}

Status Cloud::CreateCatalog(std::string_view uid, std::string_view name) const {
  std::string body;
  ObjectWriter w(body);  // members sorted by name
  w.text("name", name);
  w.text("uid", uid);
  w.close();
  auto answer = doRequest("POST", "/api/catalogs/create", &body);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<ChangesPage> Cloud::Changes(std::string_view catalogUID, int64_t since, int64_t limit) const {
  auto answer = FetchChanges(catalogUID, since, limit);
  if (!answer) return std::unexpected(answer.error());
  return parseChangesAnswer(answer->Status, answer->Body);
}

// Succeeds for whatever status the service answers with, even 401; a refusal shows only when
// parseChangesAnswer reads the envelope.
Result<ChangesAnswer> Cloud::FetchChanges(std::string_view catalogUID, int64_t since, int64_t limit) const {
  std::string path = "/api/catalogs/" + pathSegment(catalogUID) + "/changes?limit=" + std::to_string(limit) +
                     "&since=" + std::to_string(since);
  auto reply = exchange("GET", path, nullptr);
  if (!reply) return std::unexpected(reply.error());
  return ChangesAnswer{reply->status, std::move(reply->body)};
}

// Finds "next" and "more" in one pass that tracks only strings and nesting, without building the
// JSON tree. It looks at neither "ok" nor the rest of the page, so a cursor does not prove that
// the page will parse. Names must match exactly, unlike in member. {"next":42,"more":true} gives
// Next 42 and More true.
std::optional<ChangesCursor> peekChangesCursor(std::string_view body) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  const size_t n = body.size();
  while (i < n && isSpace(body[i])) ++i;
  if (i == n || body[i] != '{') return std::nullopt;
  ChangesCursor cursor;
  bool hasNext = false, hasMore = false;
  std::string_view key;  // the last string met at the top level: a member's name once ':' follows
  int depth = 0;
  // Starts on the opening brace itself, so the first step raises depth to 1, the level of the top
  // members.
  for (; i < n; ++i) {
    char c = body[i];
    if (c == '"') {
      // Runs to the closing quote, stepping two characters at a backslash so that an escaped quote
      // does not end the string. Brackets and colons inside strings are thereby not counted.
      size_t start = ++i;
      while (i < n && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
      if (i >= n) return std::nullopt;
      // A string value at this level lands here too, but does no harm: a colon can only follow a
      // name, which replaces it.
      if (depth == 1) key = body.substr(start, i - start);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The top object is complete, and whatever follows it is not looked at.
      if (--depth == 0) break;
    } else if (c == ':' && depth == 1 && (key == "next" || key == "more")) {
      size_t from = i + 1;
      while (from < n && isSpace(body[from])) ++from;
      // The value is only looked ahead at; the main loop walks over the same characters again, so
      // depth stays right even if the value opens a list or an object.
      size_t end = from;
      while (end < n && !isSpace(body[end]) && body[end] != ',' && body[end] != '}') ++end;
      std::string_view value = body.substr(from, end - from);
      if (key == "more") {
        hasMore = value == "true" || value == "false";
        cursor.More = value == "true";
      } else {
        // The number must fill the whole value: for 12.5 from_chars stops at the dot and the
        // cursor is refused, as it is for a quoted "12" or a number beyond int64.
        auto [last, ec] = std::from_chars(value.data(), value.data() + value.size(), cursor.Next);
        hasNext = ec == std::errc() && last == value.data() + value.size() && !value.empty();
      }
    }
  }
  // A body cut off part-way leaves depth above 0, so it gives nothing even when both members were
  // already seen.
  if (depth != 0 || !hasNext || !hasMore) return std::nullopt;
  return cursor;
}

// Works from its arguments alone, so a fetched page can be parsed apart from the request that
// brought it.
Result<ChangesPage> parseChangesAnswer(int status, std::string_view body) {
  auto answer = readEnvelope(status, body);
  if (!answer) return std::unexpected(answer.error());
  ChangesPage page;
  const json& o = *answer;
  // One malformed record fails the whole page, so the caller does not get a "next" that would step
  // over records it never received. Missing lists stay empty, which also covers a service that
  // sends no "words".
  if (auto st = all([&] { return readList(o, "groups", page.Batch.Groups, readGroup); },
                    [&] { return readList(o, "fields", page.Batch.Fields, readField); },
                    [&] { return readList(o, "products", page.Batch.Products, readProduct); },
                    [&] { return readList(o, "words", page.Batch.Words, readWord); },
                    [&] { return readInt(o, "next", page.Next); }, [&] { return readBool(o, "more", page.More); },
                    [&] { return readInt(o, "now", page.Now); }, [&] { return readInt(o, "revision", page.Revision); });
      !st) {
    return std::unexpected(st.error());
  }
  return page;
}

Result<PushResult> Cloud::Push(std::string_view catalogUID, const SyncBatch& batch) const {
  return PushEncoded(catalogUID, encodeBatch(batch));
}

// Sends the text as it is, unchecked; it has to have the form encodeBatch gives. A body encoded
// once can be sent again without repeating that work.
Result<PushResult> Cloud::PushEncoded(std::string_view catalogUID, const std::string& body) const {
  auto answer = doRequest("POST", "/api/catalogs/" + pathSegment(catalogUID) + "/push", &body);
  if (!answer) return std::unexpected(answer.error());
  PushResult out;
  // The counts are optional: one the service leaves out keeps the value PushResult starts with.
  if (auto st = all([&] { return readInt(answer->body, "applied", out.Applied); },
                    [&] { return readInt(answer->body, "skipped", out.Skipped); },
                    [&] { return readInt(answer->body, "now", out.Now); });
      !st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace vemra
