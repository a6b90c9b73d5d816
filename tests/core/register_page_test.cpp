// The registration page as a person uses it: headless Chromium opens /register on a server run
// with --open-registration, fills the form and sends it; the program's client then logs in with
// the new account. Chromium is driven over its DevTools pipe (file descriptors 3 and 4).
#include "core/cloud/cloud.h"
#include "support/cloud_server.h"
#include "tests/core/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. posix_spawn gets it, so Chromium starts with the
// same environment as the test.
extern char** environ;

namespace {

using nlohmann::json;
using vemra::testsupport::CloudServer;
using vemra::testsupport::CloudServerOptions;
using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";
// Hang limit: Chromium starts slowly on a busy machine.
constexpr auto kPatience = std::chrono::seconds(90);

// A headless Chromium on one page, spoken to over its DevTools pipe: one JSON message per
// NUL-terminated line each way.
class Browser {
 public:
  // Starts Chromium with two pipes: it reads commands on descriptor 3 and writes answers on 4. All
  // four pipe ends are opened close-on-exec, and a dup2 copy does not carry that flag, so the
  // child keeps the two copies and not the ends the test holds for itself.
  explicit Browser(const std::filesystem::path& profile) {
    int toBrowser[2], fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string(),
                                     "--remote-debugging-pipe",
                                     "about:blank"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so `args` must not change between this loop
    // and the spawn. The null pointer after them ends the list, as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kChromium, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies of these two ends. If the test kept the write end of the answer
    // pipe open, read() would never report end of file after Chromium exits, and next() would wait
    // out its whole timeout.
    close(toBrowser[0]);
    close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
    if (rc != 0) throw std::runtime_error("cannot start chromium");
  }

  // Closes the pipes, asks Chromium to stop, and looks every 50 ms for up to ten seconds whether
  // it has. A process that is still running then is killed and waited for, so none is left as a
  // zombie.
  ~Browser() {
    close(out_);
    close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      auto deadline = Clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // If the loop above has already reaped the child, this waitpid gives -1 and not 0, so no
      // signal goes to a process id that may belong to someone else by now.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }

  // Sends a command and waits for its answer's result; throws on an error answer.
  json call(const std::string& method, const json& params = json::object(), const std::string& session = "") {
    // Ids count up from 1, and call() waits for each answer before it returns, so at most one id
    // is awaited at a time.
    json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    // The NUL ends the message. It cannot occur earlier in the text, because dump() writes control
    // characters as escapes.
    text.push_back('\0');
    // A pipe may take only part of a long message, so the rest is sent from where the last write
    // stopped.
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = write(out_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("chromium went away");
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      json answer = next();
      // A message without an id counts as -1, which lastId_ never equals once a command has been
      // sent.
      if (answer.value("id", -1) != lastId_) continue;  // events, and answers to nobody
      if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
      return answer["result"];
    }
  }

  // Opens `url` in a new page and attaches to it.
  void open(const std::string& url) {
    json target = call("Target.createTarget", {{"url", url}});
    // With `flatten` the page's commands travel over the same pipe and are told apart by the
    // sessionId in each message. evaluate() relies on session_, so open() has to come first;
    // waiting for the page to load is left to waitFor().
    session_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
  }

  // Runs the script in the attached page and returns its value as JSON. A result that carries no
  // value, such as undefined, comes back as null, which waitFor() takes as "not yet".
  json evaluate(const std::string& expression) {
    json result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    return result["result"].value("value", json());
  }

  // Evaluates until the expression gives a non-empty text.
  std::string waitFor(const std::string& expression) {
    auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      json value;
      try {
        value = evaluate(expression);
      } catch (const std::runtime_error&) {
        // the page is being replaced by the next one
      }
      if (value.is_string() && !value.get<std::string>().empty()) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An empty text means the time ran out, so callers compare the result with what they expect
    // and the test fails there.
    return "";
  }

 private:
  // Returns the next whole message. One read may bring half a message or several at once, so bytes
  // gather in buffer_, the text up to the first NUL is cut off, and the rest stays for the next
  // call.
  json next() {
    for (;;) {
      if (auto end = buffer_.find('\0'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(text);
      }
      pollfd pfd{in_, POLLIN, 0};
      // The limit holds for each wait for bytes, not for the whole answer: a stream of events
      // starts it anew every time.
      if (poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        throw std::runtime_error("chromium does not answer");
      }
      char buf[65536];
      ssize_t n = read(in_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("chromium went away");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int lastId_ = 0;
  std::string buffer_;
  std::string session_;
};

TEST(RegisterPageTest, ANewAccountMadeInABrowserLogsInWithTheProgram) {
  vemra::testing::TempDir dir;
  CloudServerOptions options;
  options.extraArgs = {"--open-registration"};
  CloudServer server(options);
  const std::string email = "new.colleague@example.com";
  const std::string password = "длинный пароль 7";
  {
    // The inner braces end the browser before the login below, and `dir` is declared earlier, so
    // the profile folder outlives the process that writes to it.
    Browser browser(dir.path() / "profile");
    browser.open(server.baseURL() + "/register");
    // The script gives an empty text until the form's button exists, so the title is read only
    // from a page that has the form.
    ASSERT_EQ(browser.waitFor("document.getElementById('create') ? document.title : ''"), "Регистрация");
    // dump() turns each value into a quoted, escaped JavaScript string, so the Cyrillic password
    // and its blanks arrive unchanged. The closing 'sent' gives the script a plain text as its
    // result.
    browser.evaluate("document.getElementById('email').value = " + json(email).dump() + ";" +
                     "document.getElementById('password').value = " + json(password).dump() + ";" +
                     "document.getElementById('again').value = " + json(password).dump() + ";" +
                     "document.getElementById('create').click(); 'sent'");
    std::string done = browser.waitFor("document.getElementById('done') ? document.getElementById('done').textContent : ''");
    EXPECT_NE(done.find(email), std::string::npos) << done;
    EXPECT_NE(done.find("создан"), std::string::npos) << done;
  }
  // Logging in needs no token, so this client has an empty one. The token it receives goes into a
  // second client, whose catalogue list must be readable and, for a new account, empty.
  vemra::Cloud anonymous = vemra::NewCloud(server.baseURL(), "");
  auto login = anonymous.Login(email, password, "касса-2");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->Email, email);
  auto catalogs = vemra::NewCloud(server.baseURL(), login->Token).Catalogs();
  ASSERT_TRUE(catalogs);
  EXPECT_TRUE(catalogs->empty());
}

}  // namespace
