#include "pkg/identity/keystone/credential_collector.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

#include "pkg/base/format.h"

namespace keystone {
namespace {

base::Error EndOfInput() { return base::Error("EOF", base::ErrorKind::kEndOfInput); }

base::Error ReadFailed(int err) {
  return base::Error(base::format::Sprintf("read /dev/stdin: %s", strerror(err)));
}

// Takes an int because Next yields 0 to 255 or -1; -1 is not a space, so the skipping loop stops
// at end of input.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---- echo off, restored on every way out --------------------------------------
//
// A terminating signal that arrives while the echo is off would otherwise
// leave the user's terminal without echo. The handler puts the saved
// settings back (tcsetattr is async-signal-safe) and lets the signal take its
// default course.

constexpr int kRestoreSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Doubles as the handler's switch: -1 means there is nothing to restore.
volatile sig_atomic_t g_restore_fd = -1;
struct termios g_saved_termios;

// The signal is blocked while its own handler runs, so the raised one stays pending and takes its
// default effect once the handler returns.
void RestoreAndReraise(int sig) {
  int saved_errno = errno;
  if (g_restore_fd >= 0) tcsetattr(g_restore_fd, TCSANOW, &g_saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

// Scoped guard for the echo. The caller must check error() before reading, since a failed
// constructor leaves the terminal's echo as it was.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) {
      error_ = base::Error(strerror(errno));
      return;
    }
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line mode and CR-to-LF mapping make Enter deliver the '\n' that ReadLine stops at; ISIG
    // keeps Ctrl-C raising a signal.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    // The settings are stored before the descriptor is published, and the handlers installed
    // before the echo goes off, so a signal at any point finds complete data.
    g_saved_termios = saved_;
    g_restore_fd = fd_;
    struct sigaction action {};
    action.sa_handler = RestoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      sigaction(kRestoreSignals[i], &action, &previous_[i]);
    }
    // TCSANOW leaves unread input in place, whereas TCSAFLUSH would discard what was typed ahead.
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      error_ = base::Error(strerror(errno));
      Undo();
      return;
    }
    active_ = true;
  }
  ~EchoOff() {
    if (active_) {
      // The terminal comes first: a signal before Undo finishes merely restores the same settings
      // again.
      tcsetattr(fd_, TCSANOW, &saved_);
      Undo();
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  const base::Error& error() const { return error_; }

 private:
  void Undo() {
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i)
      sigaction(kRestoreSignals[i], &previous_[i], nullptr);
    g_restore_fd = -1;
  }

  int fd_;
  bool active_ = false;
  struct termios saved_ {};
  struct sigaction previous_[std::size(kRestoreSignals)]{};
  base::Error error_;
};

}  // namespace

bool IsTerminal(int fd) {
  struct termios t;
  return tcgetattr(fd, &t) == 0;
}

void Console::Write(std::string_view text) const {
  while (!text.empty()) {
    ssize_t n = write(out_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<int> Console::Next() {
  // The cast keeps byte 0xFF at 255; as a signed char it would become -1 and look like end of
  // input.
  if (pos_ < len_) return static_cast<unsigned char>(buffer_[pos_++]);
  for (;;) {
    ssize_t n = read(in_fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailed(errno);
    // End of input is not remembered, so the next call reads the descriptor again.
    if (n == 0) return -1;
    len_ = static_cast<size_t>(n);
    pos_ = 1;
    return static_cast<unsigned char>(buffer_[0]);
  }
}

// For "alice demo\n" the first call returns "alice" and the second "demo". The line feed is
// consumed with "demo", so a following ReadLine does not see an empty line.
base::Result<std::string> Console::ReadWord() {
  base::Result<int> c = Next();
  while (c.ok() && IsSpace(c.value)) c = Next();
  if (!c.ok()) return c.err;
  if (c.value < 0) return EndOfInput();
  std::string word;
  while (c.ok() && c.value >= 0 && !IsSpace(c.value)) {
    word.push_back(static_cast<char>(c.value));
    c = Next();
  }
  // End of input or a failing read after part of a word ends the word; a
  // failure shows again on the next read.
  return word;
}

base::Result<std::string> Console::ReadLine() {
  std::string line;
  // Tells an empty line from no input: a lone "\n" is a successful empty answer.
  bool any = false;
  for (;;) {
    base::Result<int> c = Next();
    // Unlike ReadWord, a failing read discards the part already collected.
    if (!c.ok()) return c.err;
    if (c.value < 0) break;
    any = true;
    if (c.value == '\n') return line;
    if (c.value != '\r') line.push_back(static_cast<char>(c.value));
  }
  if (!any) return EndOfInput();
  return line;
}

base::Result<std::string> promptForString(std::string_view label, Console& console, bool echo) {
  console.Write(base::format::Sprintf("Please enter %s: ", label));
  if (echo) return console.ReadWord();
  base::Result<std::string> answer;
  {
    EchoOff quiet(console.in_fd());
    answer = quiet.error() ? base::Result<std::string>(quiet.error()) : console.ReadLine();
  }
  // The typed line end was not echoed; the cursor moves on whatever happened.
  console.Write("\n");
  return answer;
}

// The settings are taken by value, so answers are written into this local copy through the
// pointers in the table.
base::Result<openstack::AuthOptions> prompt(Console& console, CredentialSettings s) {
  struct Question {
    std::string* value;
    bool asked;
    const char* label;
    bool echo;
  };
  // Either an id or a name drops the project and password questions; the secret is never asked
  // for, only passed on.
  bool no_app_credential = s.ApplicationCredentialID.empty() && s.ApplicationCredentialName.empty();
  const Question questions[] = {
      {&s.KeystoneURL, s.KeystoneURL.empty(), "Keystone Auth URL", true},
      {&s.DomainName, s.DomainName.empty(), "domain name", true},
      {&s.UserName, s.UserName.empty(), "user name", true},
      {&s.ProjectName, s.ProjectName.empty() && no_app_credential, "project name", true},
      {&s.Password, s.Password.empty() && no_app_credential, "password", false},
  };
  for (const Question& q : questions) {
    // The conditions were evaluated when the table was built, so an empty password answer is
    // accepted and not asked again.
    if (!q.asked) continue;
    base::Result<std::string> answer = promptForString(q.label, console, q.echo);
    if (!answer.ok()) return answer.err;
    *q.value = std::move(answer.value);
  }
  openstack::AuthOptions options;
  options.IdentityEndpoint = std::move(s.KeystoneURL);
  options.Username = std::move(s.UserName);
  options.Password = std::move(s.Password);
  options.DomainName = std::move(s.DomainName);
  options.TenantName = std::move(s.ProjectName);
  options.ApplicationCredentialID = std::move(s.ApplicationCredentialID);
  options.ApplicationCredentialName = std::move(s.ApplicationCredentialName);
  options.ApplicationCredentialSecret = std::move(s.ApplicationCredentialSecret);
  return options;
}

}  // namespace keystone
