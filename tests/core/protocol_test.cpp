// The examples of the written protocol (docs/protocol.md) sent, in order, to the reference
// service: each answer has the documented status, envelope and members, so the document cannot
// drift from what the service does.
#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cloud_server.h"

namespace {

using nlohmann::json;
using vemra::testsupport::CloudServer;

// Blocks of the document become Example records, which one test plays against a single server and
// client. Order matters: state left by earlier requests stays on the server, and a token found in
// one answer is sent with the later requests that are not marked anonymous. Status, ok and error
// are compared by value, while compareMembers checks only the shape of the rest and gathers the
// differences as text, so one failure lists them together.
struct Example {
  int line = 0;  // of the request's block in the document
  std::string method, path;
  bool anonymous = false;
  std::string body;
  // 0 means no answer block has been read yet; the parser and the test both rely on it.
  int status = 0;
  std::string answer;
};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The fenced blocks marked "request METHOD PATH [anonymous]", each with the "answer STATUS"
// block that follows it.
std::vector<Example> examplesOf(const std::string& text) {
  std::vector<Example> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.starts_with("```")) continue;
    // The first mark is the language, so "```json request GET /x" gives marks[1] = "request";
    // without a language word the block would be skipped.
    auto marks = words(line.substr(3));
    if (marks.size() < 2 || (marks[1] != "request" && marks[1] != "answer")) continue;
    const int start = number;
    std::string body;
    while (std::getline(in, line) && !line.starts_with("```")) body += line + "\n", ++number;
    ++number;
    if (marks[1] == "request") {
      EXPECT_GE(marks.size(), 4u) << "line " << start << ": a request block is marked \"request METHOD PATH\"";
      if (marks.size() < 4) continue;
      out.push_back({start, marks[2], marks[3], marks.size() > 4 && marks[4] == "anonymous", body, 0, ""});
    } else {
      EXPECT_TRUE(!out.empty() && out.back().status == 0) << "line " << start << ": an answer without its request";
      if (out.empty() || marks.size() < 3) continue;
      out.back().status = std::stoi(marks[2]);
      out.back().answer = body;
    }
  }
  return out;
}

// Where the members of `got` differ from those of `documented`: objects by their member names,
// lists by their first items.
void compareMembers(const json& documented, const json& got, const std::string& where, std::string& out) {
  // Plain values are not compared, so ids or tokens may differ from run to run. An empty
  // documented list accepts anything.
  if (documented.is_object()) {
    if (!got.is_object()) {
      out += where + " is not an object\n";
      return;
    }
    for (const auto& [key, value] : documented.items()) {
      if (!got.contains(key)) out += where + "." + key + " is documented but not answered\n";
      else compareMembers(value, got[key], where + "." + key, out);
    }
    for (const auto& [key, value] : got.items()) {
      if (!documented.contains(key)) out += where + "." + key + " is answered but not documented\n";
    }
  } else if (documented.is_array() && !documented.empty()) {
    if (!got.is_array() || got.empty()) out += where + " is documented as a list with items\n";
    else compareMembers(documented[0], got[0], where + "[0]", out);
  }
}

TEST(Protocol, everyExampleGetsTheDocumentedAnswer) {
  std::ifstream file(VEMRA_DOCS_DIR "/protocol.md");
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<Example> examples = examplesOf(text.str());
  // An unreadable document yields no examples, and the loop below would then pass without checking
  // anything.
  ASSERT_GE(examples.size(), 10u) << "docs/protocol.md marks its examples \"request …\" and \"answer …\"";

  CloudServer server;
  httplib::Client client(server.baseURL());
  client.set_read_timeout(std::chrono::seconds(60));  // a hang limit; a login hashes a password
  std::string token;
  for (const Example& ex : examples) {
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(ex.line) + ": " + ex.method + " " + ex.path);
    ASSERT_NE(ex.status, 0) << "the example has no answer block";
    // With exceptions off, bad JSON gives a discarded value, which is_object() rejects on the next
    // line.
    const json documented = json::parse(ex.answer, nullptr, false);
    ASSERT_TRUE(documented.is_object()) << "the documented answer is not a JSON object";
    httplib::Headers headers;
    if (!ex.anonymous && !token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // A body written under a GET example is not sent; any other method goes out as POST.
    auto result =
        ex.method == "GET" ? client.Get(ex.path, headers) : client.Post(ex.path, headers, ex.body, "application/json");
    ASSERT_TRUE(result) << "no answer: " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, ex.status) << result->body;
    const json got = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(got.is_object()) << result->body;
    // A missing member reads as null on both sides, so a success without "error" compares equal.
    EXPECT_EQ(got.value("ok", json()), documented.value("ok", json()));
    EXPECT_EQ(got.value("error", json()), documented.value("error", json()));
    // Message wording is fixed only for failures; in a success just its presence is compared.
    if (!documented.value("ok", false)) EXPECT_EQ(got.value("message", json()), documented.value("message", json()));
    std::string differences;
    compareMembers(documented, got, "answer", differences);
    EXPECT_EQ(differences, "") << result->body;
    // The newest token replaces the previous one, from the next example on.
    if (got.contains("token")) token = got["token"].get<std::string>();
  }
}

}  // namespace
