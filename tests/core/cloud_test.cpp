// The cloud client over real HTTP on loopback: the reference server for the service's behaviour,
// and a small in-test server where an answer must be shaped by hand.

#include "core/cloud/cloud.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/cloud_server.h"
#include "support/test_certificate.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

using testsupport::CloudServer;
using testsupport::FaultSpec;

// gtest builds a new fixture for each TEST_F, so each test talks to a CloudServer of its own:
// catalogues, the request log, injected faults and expired tokens do not carry over to the next
// test.
class CloudTest : public ::testing::Test {
 protected:
  // The token comes straight from the server object and not from Cloud::Login, so tests that start
  // here do not depend on the login request working.
  Cloud loggedIn() { return NewCloud(server.baseURL(), server.login()); }
  CloudServer server;
};

// Makes one request of each kind and then compares the server's log with the exact text expected.
// Bodies are compared as strings, so a change in member order, number format or the treatment of
// unset members fails here.
TEST_F(CloudTest, RequestsCarryTheWireFormat) {
  // The base ends in a slash, and the address below has blanks and a no-break space around it. The
  // logged body and login->Email both hold the bare address, so trimming has to know the two-byte
  // UTF-8 space as well as the ASCII one.
  Cloud anonymous = NewCloud(server.baseURL() + "/", "");
  auto login = anonymous.Login("  seller@example.com \u00a0", CloudServer::kPassword, "касса-1");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->Email, "seller@example.com");
  ASSERT_FALSE(login->Token.empty());

  Cloud cloud = NewCloud(server.baseURL(), login->Token);
  ASSERT_TRUE(cloud.CreateCatalog("abc", "Парфюм"));
  ASSERT_TRUE(cloud.Catalogs());
  ASSERT_TRUE(cloud.Changes("abc", 15, 2000));
  SyncBatch batch;
  SyncField field;
  field.UID = "f1";
  field.GroupUID = "g1";
  field.Key = "price";
  batch.Fields.push_back(field);
  SyncProduct product;
  product.UID = "p1";
  product.GroupUID = "g1";
  // Keys and numbers change shape on the wire: price, volume, tester go in and price, tester,
  // volume come out, in key order, with 100.0 written as 100 and 50.5 left as it is.
  product.Attrs = AttrMap{{"price", 100.0}, {"volume", 50.5}, {"tester", true}};
  batch.Products.push_back(product);
  ASSERT_TRUE(cloud.Push("abc", batch));

  auto log = server.requests();
  // One entry per call in call order: login, create, list, changes, push. The indexes below rely
  // on that, so a wrong count has to stop the test before they are used.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_TRUE(log[0]["authorization"].is_null()) << "no token, no Authorization header";
  EXPECT_EQ(log[0]["body"], R"({"device":"касса-1","email":"seller@example.com","password":"секрет-123"})");
  EXPECT_EQ(log[1]["authorization"], "Bearer " + login->Token);
  EXPECT_EQ(log[1]["body"], R"({"name":"Парфюм","uid":"abc"})");
  EXPECT_EQ(log[2]["method"], "GET");
  EXPECT_EQ(log[2]["body"], "");
  EXPECT_EQ(log[3]["path"], "/api/catalogs/abc/changes?limit=2000&since=15");
  // GET requests are included, although their body is empty.
  for (const auto& r : log) EXPECT_EQ(r["content_type"], "application/json") << r["path"];
  // Here members keep a fixed order of their own, not the alphabetical one of the login body.
  // Empty lists are written as null, and unset texts, numbers and flags are written out as "", 0
  // and false, not left out.
  EXPECT_EQ(log[4]["body"],
            R"({"groups":null,"fields":[{"uid":"f1","group_uid":"g1","key":"price","title":"","type":"","unit":"",)"
            R"("required":false,"system":false,"options":null,"parser":"","sort":0,"updated_at":0,"deleted":false}],)"
            R"("products":[{"uid":"p1","group_uid":"g1","name":"","attrs":{"price":100,"tester":true,"volume":50.5},)"
            R"("created_at":0,"updated_at":0,"deleted":false}]})");
}

// The uid has to stay one path segment. Its slash, question mark, equals sign and hash become %2F,
// %3F, %3D and %23, so the only query the server sees is the client's own limit=10&since=0. The
// call's result is ignored because only the logged path matters.
TEST_F(CloudTest, ACatalogueUidCannotChangeThePath) {
  Cloud cloud = loggedIn();
  (void)cloud.Changes("../x?since=9#", 0, 10);
  auto log = server.requests();
  EXPECT_EQ(log.back()["path"], "/api/catalogs/..%2Fx%3Fsince%3D9%23/changes?limit=10&since=0");
}

TEST_F(CloudTest, PushedRowsComeBackUnchanged) {
  Cloud cloud = loggedIn();
  ASSERT_TRUE(cloud.CreateCatalog("cat1", "Каталог"));
  SyncBatch batch;
  batch.Groups.push_back({"g1", "Парфюм", "perfume", 1, 10, false});
  SyncField field{"f1", "g1", "gender", "Пол", "select", "", false, false, {"Ж", "М"}, "gender", 7, 11, false};
  batch.Fields.push_back(field);
  // The product is pushed as deleted and still has its name, attributes and creation time. A
  // deletion travels as a full row, and the checks below expect all of its attributes back.
  batch.Products.push_back(
      {"p1", "g1", "Chanel", AttrMap{{"price", 1500.5}, {"tester", true}, {"code", std::string("007")}}, 5, 12, true});
  auto pushed = cloud.Push("cat1", batch);
  ASSERT_TRUE(pushed) << pushed.error().text();
  // Applied counts rows of all three kinds together: one group, one field and one product.
  EXPECT_EQ(pushed->Applied, 3);

  // Reading from revision 0 with room for 2000 rows brings all three in one page, hence More is
  // false, while Next must have moved past 0.
  auto page = cloud.Changes("cat1", 0, 2000);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_FALSE(page->More);
  EXPECT_GT(page->Next, 0);
  ASSERT_EQ(page->Batch.Len(), 3u);
  EXPECT_EQ(page->Batch.Groups[0].Name, "Парфюм");
  EXPECT_EQ(page->Batch.Fields[0].Options, (std::vector<std::string>{"Ж", "М"}));
  const auto& p = page->Batch.Products[0];
  // Types survive as well as values: the code "007" must return as text, since as a number it
  // would come back as 7.
  EXPECT_EQ(p.Attrs, (AttrMap{{"price", 1500.5}, {"tester", true}, {"code", std::string("007")}}));
  EXPECT_TRUE(p.Deleted);
  EXPECT_EQ(p.CreatedAt, 5);

  auto list = cloud.Catalogs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].UID, "cat1");
  EXPECT_EQ((*list)[0].Role, "owner");
}

// Each kind of fault is injected for one request. The call right after it must fail in the
// described way, and the next call on the same client must succeed with nothing reset in between.
TEST_F(CloudTest, FaultsBecomeClearErrors) {
  Cloud cloud = loggedIn();
  ASSERT_TRUE(cloud.CreateCatalog("cat1", "Каталог"));
  struct Case {
    const char* kind;
    std::string wantPrefix;
    bool auth;
  } cases[] = {
      {"unauthorized", "", true},
      {"not_json", "сервер ответил 200 (bad_json)", false},
      {"bad_gateway", "сервер ответил 502 (bad_json)", false},
      // An answer cut short is an answer that is not JSON; its status still counts.
      {"cut", "сервер ответил 200 (bad_json)", false},
      {"cut_unauthorized", "сервер ответил 401 (bad_json)", true},
  };
  for (const auto& c : cases) {
    // The fault has to be set before the call it is meant for; that call uses it up, which is why
    // the second Changes below gets a normal answer.
    server.injectFault(FaultSpec{.kind = c.kind});
    auto page = cloud.Changes("cat1", 0, 10);
    ASSERT_FALSE(page) << c.kind;
    // The status alone makes an authorisation error: "cut_unauthorized" has an unreadable body and
    // still counts as one because of its 401.
    EXPECT_EQ(IsAuthError(page.error()), c.auth) << c.kind;
    // rfind with position 0 asks whether the text starts with the prefix. An empty prefix matches
    // any text, so the "unauthorized" row checks only the authorisation flag.
    EXPECT_EQ(page.error().text().rfind(c.wantPrefix, 0), 0u) << c.kind << ": " << page.error().text();
    EXPECT_TRUE(cloud.Changes("cat1", 0, 10)) << "nothing is kept after " << c.kind;
  }
  EXPECT_FALSE(IsAuthError(wrap("sync", CloudError(401, "expired", "").toError())))
      << "only the error itself counts, not a cause it wraps";

  // The server holds its answer for 3000 ms while the client waits one second, so the call ends
  // without any status and is reported as a lost connection. The search for "imed out" accepts
  // both "Timed out" and "timed out".
  server.injectFault(FaultSpec{.kind = "delay", .delayMs = 3000});
  Cloud impatient = cloud;
  impatient.HTTP.Timeout = std::chrono::seconds(1);
  auto slow = impatient.Changes("cat1", 0, 10);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text().rfind("нет связи с сервером: ", 0), 0u) << slow.error().text();
  EXPECT_NE(slow.error().text().find("imed out"), std::string::npos) << slow.error().text();
}

TEST_F(CloudTest, WrongPasswordAndExpiredSession) {
  Cloud anonymous = NewCloud(server.baseURL(), "");
  auto bad = anonymous.Login(CloudServer::kEmail, "неверно", "");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text().empty());

  Cloud cloud = loggedIn();
  // Tokens expire after the client has received its own, so the client goes on to send one that
  // used to be accepted.
  server.expireTokens();
  auto list = cloud.Catalogs();
  ASSERT_FALSE(list);
  EXPECT_TRUE(IsAuthError(list.error()));
  EXPECT_EQ(list.error().text().find(cloud.Token), std::string::npos) << "the token never shows";

  EXPECT_FALSE(NewCloud("http://127.0.0.1:1", "").Catalogs()) << "nothing listens there";
}

// Answers shaped by hand: the envelope decides, the status only fills the error.
TEST(CloudEnvelope, TheEnvelopeDecidesAndTheStatusOnlyReports) {
  // Rows pair a status with a body. An envelope with "ok":true succeeds even with status 500, and
  // one with "ok":false fails even with 200. The error text is the server's message if there is
  // one, otherwise the status and the error code; a body that is no proper envelope gives
  // bad_json. A product count of 18446744073709551615 does not fit a signed 64-bit integer and is
  // refused, not wrapped. wantText and auth are compared only for calls that fail.
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string wantText;
    bool auth;
  } cases[] = {
      {200, R"({"ok":false,"error":"nope","message":"Каталог не найден."})", false, "Каталог не найден.", false},
      {200, R"({"ok":false,"error":"nope"})", false, "сервер ответил 200 (nope)", false},
      {500, R"({"ok":true,"catalogs":null})", true, "", false},
      {401, R"({"ok":false,"error":"expired","message":"Вход истёк"})", false, "Вход истёк", true},
      {401, "<html>login</html>", false, "сервер ответил 401 (bad_json)", true},
      {502, "", false, "сервер ответил 502 (bad_json)", false},
      {200, R"({"OK":true,"Catalogs":[{"UID":"u1","NAME":"Мой","Role":"owner","products":3}]})", true, "", false},
      {200, R"({"ok":true,"catalogs":{"uid":"u1"}})", false, "ответ сервера: поле \"catalogs\" должно быть списком",
       false},
      {200, R"({"ok":true,"catalogs":[{"uid":5}]})", false, "ответ сервера: поле \"uid\" должно быть строкой", false},
      {200, R"({"ok":true,"catalogs":[{"uid":"u1","products":18446744073709551615}]})", false,
       "ответ сервера: поле \"products\" должно быть целым числом", false},
      {200, R"({"ok":"yes"})", false, "сервер ответил 200 (bad_json)", false},
      {200, R"({"ok":true,"catalogs":[)", false, "сервер ответил 200 (bad_json)", false},
      {200, "[" + std::string(100000, '[') + std::string(100000, ']') + "]", false, "сервер ответил 200 (bad_json)",
       false},
  };
  httplib::Server http;
  // The handler runs on the server's thread and answers with whatever row this points to, so it
  // must be set before each request.
  const Case* current = nullptr;
  http.Get("/api/catalogs", [&](const httplib::Request&, httplib::Response& res) {
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  // Binding comes first because it picks a free port and returns it for the base URL.
  // listen_after_bind blocks until stop(), so it needs a thread, and the loop below waits until
  // the server is up.
  int port = http.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Cloud cloud = NewCloud("http://127.0.0.1:" + std::to_string(port), "t");
  for (const auto& c : cases) {
    current = &c;
    auto list = cloud.Catalogs();
    // Bodies are cut to 80 bytes in messages because one row holds 200,000 brackets.
    ASSERT_EQ(bool(list), c.ok) << c.body.substr(0, 80) << (list ? "" : " → " + list.error().text());
    if (!list) {
      EXPECT_EQ(list.error().text(), c.wantText) << c.body.substr(0, 80);
      EXPECT_EQ(IsAuthError(list.error()), c.auth) << c.body.substr(0, 80);
      if (const auto* ce = list.error().detail<CloudError>()) {
        EXPECT_EQ(ce->Status, c.status);
      }
    }
  }
  // Row 6 of the table, counted from 0, is the one with "OK", "Catalogs" and "NAME": member names
  // are matched without regard to case. Inserting a row above it shifts this index.
  current = &cases[6];
  auto list = cloud.Catalogs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Мой");
  EXPECT_EQ((*list)[0].Products, 3);
  // stop() makes listen_after_bind return. Joining first would wait forever.
  http.stop();
  serving.join();
}

// Both logins use the right password, so the certificate alone decides between refusal and
// success.
TEST(CloudTls, CertificatesAreCheckedAndATrustedCaIsAccepted) {
  testing::TempDir dir;
  auto cert = testsupport::WriteSelfSignedCertificate(dir.path());
  CloudServer server({.certFile = cert.certFile, .keyFile = cert.keyFile});
  // Makes sure the server really speaks TLS; over plain HTTP the refusal below would have no
  // certificate to come from.
  ASSERT_EQ(server.baseURL().rfind("https://", 0), 0u);

  Cloud cloud = NewCloud(server.baseURL(), "");
  auto refused = cloud.Login(CloudServer::kEmail, CloudServer::kPassword, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("нет связи с сервером: ", 0), 0u) << refused.error().text();

  // A self-signed certificate is its own issuer, so the same file can act as the CA. Setting it on
  // the existing client is enough for the next call to use it.
  cloud.HTTP.ExtraCAFile = cert.certFile.string();
  auto login = cloud.Login(CloudServer::kEmail, CloudServer::kPassword, "");
  EXPECT_TRUE(login) << login.error().text();
}

// A null in a list keeps its place as an empty record, so two products are counted and "p1" stays
// second. The answer has no "fields" member at all, and that is accepted too.
TEST(CloudEnvelope, ANullRecordReadsAsAnEmptyOne) {
  auto page = parseChangesAnswer(
      200, R"({"ok":true,"error":"","message":"","groups":[null],"products":[null,{"uid":"p1"}],"next":2,"more":false})");
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->Batch.Products.size(), 2u);
  EXPECT_TRUE(page->Batch.Products[0].UID.empty());
  EXPECT_EQ(page->Batch.Products[1].UID, "p1");
  EXPECT_EQ(page->Batch.Groups.size(), 1u);
}

// The revision that lets the next page be asked for before this one is decoded: read from the
// top level only, and only where a full reading would find the same.
TEST(CloudEnvelope, TheCursorIsReadFromTheTopLevelOnly) {
  const std::string envelope = R"("ok":true,"error":"","message":"")";
  // A cursor needs both members with the right types: an integer "next" and a boolean "more", so
  // "4", 4.5 and "more":1 all give none. The body that lacks only its closing brace gives none
  // either, although both values were already there to read.
  struct Case {
    std::string body;
    std::optional<ChangesCursor> cursor;
  } cases[] = {
      {"{" + envelope + R"(,"groups":null,"fields":null,"products":null,"next":7,"more":true})", ChangesCursor{7, true}},
      {R"( { "more" : false , "next" : 12 , )" + envelope + " }", ChangesCursor{12, false}},
      // Members of the same names deeper down, and texts holding quotes, brackets and backslashes.
      {"{" + envelope + R"(,"products":[{"uid":"p\"{[","name":"c:\\","attrs":{"next":99,"more":true}}],)" +
           R"("fields":[{"next":1}],"next":3,"more":false})",
       ChangesCursor{3, false}},
      {R"({"ok":true,"error":"","message":"\"next\":5,\"more\":true }","next":4,"more":true})", ChangesCursor{4, true}},
      // Unreadable, or not there: the page is decoded first, as without this reading.
      {"{" + envelope + R"(,"next":4})", std::nullopt},
      {"{" + envelope + R"(,"next":"4","more":true})", std::nullopt},
      {"{" + envelope + R"(,"next":4.5,"more":true})", std::nullopt},
      {"{" + envelope + R"(,"next":{"a":1},"more":true})", std::nullopt},
      {"{" + envelope + R"(,"next":4,"more":1})", std::nullopt},
      {"{" + envelope + R"(,"products":[{"uid":"p"}],"next":4,"more":true)", std::nullopt},  // cut short
      {R"({"ok":true,"error":"","message":"open)", std::nullopt},
      {R"([{"next":4,"more":true}])", std::nullopt},
      {"<html><body>Сервис временно недоступен</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto cursor = peekChangesCursor(c.body);
    ASSERT_EQ(cursor.has_value(), c.cursor.has_value());
    if (!cursor) continue;
    EXPECT_EQ(cursor->Next, c.cursor->Next);
    EXPECT_EQ(cursor->More, c.cursor->More);
    // Where a cursor is found, decoding the whole body must give the same two values. In the body
    // with 99 inside attrs and 1 inside a field, both readings must answer 3.
    auto page = parseChangesAnswer(200, c.body);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Next, cursor->Next);
    EXPECT_EQ(page->More, cursor->More);
  }
}

// The site name keeps its port, and NewCloud drops every trailing slash, not just one.
TEST(CloudSite, SiteNameIsTheBaseWithoutScheme) {
  EXPECT_EQ(CloudSiteName("https://cloud.vemra.example"), "cloud.vemra.example");
  EXPECT_EQ(CloudSiteName("http://127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(NewCloud("https://a.example//", "").Base, "https://a.example");
}

}  // namespace
}  // namespace vemra

namespace {

TEST(CloudBase, OnlyHttpsOrPlainHttpToThisComputerIsAccepted) {
  struct Case {
    std::string typed;
    std::string base;  // "" when refused
  } cases[] = {
      {"https://cloud.shop.example", "https://cloud.shop.example"},
      {"  HTTPS://Cloud.Shop.example:8443/vemra/ ", "https://Cloud.Shop.example:8443/vemra"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://192.168.1.5:8080", ""},
      {"http://127.0.0.1.evil.example", ""},
      {"http://localhost.evil.example", ""},
      {"http://1270.0.0.1", ""},
      {"cloud.shop.example", ""},
      {"ftp://cloud.shop.example", ""},
      {"https://", ""},
      {"https://user:pw@cloud.shop.example", ""},
      {"https://cloud.shop.example/?x=1", ""},
      {"https://cloud.shop.example:port", ""},
      {"https://cloud shop.example", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto base = vemra::CloudBaseFromText(c.typed);
    if (c.base.empty()) {
      ASSERT_FALSE(base) << c.typed;
      EXPECT_FALSE(base.error().text().empty());
    } else {
      ASSERT_TRUE(base) << c.typed << ": " << base.error().text();
      EXPECT_EQ(*base, c.base);
    }
  }
}

}  // namespace
