#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "claude_standin.hpp"
#include "test_support.hpp"
#include "tmux_server.hpp"

namespace parley::test {

// The native binary that scripts/install-claude-code.sh installed (it honours
// the same PARLEY_CLAUDE_CODE_DIR and XDG_CACHE_HOME), or nothing.
std::optional<std::filesystem::path> installedClaudeCode();
// Why the end-to-end tests skip and how to make them run.
std::string claudeCodeMissingMessage();

// Skips the current test when Claude Code is not installed.
#define PARLEY_REQUIRE_CLAUDE_CODE()                              \
  do {                                                            \
    if (!::parley::test::installedClaudeCode())                   \
      GTEST_SKIP() << ::parley::test::claudeCodeMissingMessage(); \
  } while (false)

struct ClaudeCodeOptions {
  // Runs once the HOME is written and before Claude Code starts, which reads
  // its settings only then: e.g. to register hooks with the real installer.
  // An exception from it fails the construction.
  std::function<void(const std::filesystem::path& home)> prepareHome;
};

// What the screen shows of Claude Code's input box, read from a plain-text
// capture: the lines from the last line that starts with "❯" and a no-break
// space down to the rule below it, with that prefix removed and each line's
// trailing spaces and two-space continuation indent dropped. Nothing when the
// box is not on screen (e.g. while a dialog replaces it).
std::optional<std::string> inputBoxText(const std::string& screen);
// The input box is on screen: its "❯" line right below a rule, with a rule
// further down.
bool inputBoxVisible(const std::string& screen);

// The real Claude Code 2.1.222 running in a private tmux pane with a
// temporary HOME and project directory, talking to a ClaudeStandIn. The
// constructor returns once the idle input box is on screen; it fails the test
// (and throws) when that does not happen in time. Use PARLEY_REQUIRE_CLAUDE_CODE()
// first. Destruction kills tmux (and Claude Code with it) and removes the
// directories.
class ClaudeCodeSession {
 public:
  static constexpr const char* kApiKey =
      "sk-ant-api03-parley-e2e-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";

  explicit ClaudeCodeSession(ClaudeCodeOptions options = {});
  ~ClaudeCodeSession();
  ClaudeCodeSession(const ClaudeCodeSession&) = delete;
  ClaudeCodeSession& operator=(const ClaudeCodeSession&) = delete;

  ClaudeStandIn& api() { return *api_; }
  const std::string& pane() const { return pane_.id; }
  const std::filesystem::path& socketPath() const { return tmux_->socketPath(); }
  pid_t pid() const { return pane_.pid; }  // Claude Code itself (the pane's process)
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& projectDir() const { return project_; }

  std::string screen(bool escapes = false) const { return tmux_->capture(pane_.id, escapes); }
  // Polls the plain screen until `predicate` holds; on timeout adds a test
  // failure that shows the screen, and returns false.
  bool waitForScreen(const std::function<bool(const std::string&)>& predicate,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& what = "the expected screen");
  bool waitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Input box on screen and Claude Code not working on a turn.
  bool waitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void type(const std::string& text) const { tmux_->sendLiteral(pane_.id, text); }
  void press(const std::vector<std::string>& keys) const { tmux_->sendKeys(pane_.id, keys); }
  void paste(const std::string& text) const { tmux_->paste(pane_.id, text); }
  // Types a one-line prompt of at most 800 characters (longer ones collapse),
  // waits until the input box shows it (wrapped rows count as spaces),
  // presses Enter.
  void submit(const std::string& prompt);

  // The newest HOME/.claude/projects/<project>/<session id>.jsonl, once Claude
  // Code has written one.
  std::optional<std::filesystem::path> transcriptPath() const;
  // HOME/.claude/sessions/<pid>.json
  std::filesystem::path sessionFilePath() const;
  // The session id from that file, once Claude Code has written it; empty
  // when it has not within the timeout.
  std::string waitForSessionID(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void writeHome();
  void waitUntilReady(std::chrono::milliseconds timeout);

  std::unique_ptr<ClaudeStandIn> api_;
  std::unique_ptr<TempDir> root_;
  std::filesystem::path home_;
  std::filesystem::path project_;
  std::unique_ptr<TmuxServer> tmux_;
  TmuxServer::Pane pane_;
};

}  // namespace parley::test
