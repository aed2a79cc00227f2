/*
 * Runs the console reader and the credential prompts against real file descriptors: pipes for
 * plain input and pseudo-terminals where echo matters. The plain tests fill a pipe, close its
 * write end and read words or lines up to the EOF error. The fixture's tests mostly type into the
 * master side of a pseudo-terminal, let the code read the slave side, and collect the questions
 * from a separate pipe. That pipe can be drained only after its write end is closed, so the
 * questions are compared once the prompting is over.
 */
#include "pkg/identity/keystone/credential_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace keystone {
namespace {

// A pipe whose read end holds the given text and then ends.
int PipeWith(const std::string& text) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The whole text is written before anyone reads, so it has to fit the pipe's buffer; a longer
  // text would block here.
  EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the only write end closed, a reader gets the text and then end of file instead of waiting
  // for more.
  close(fds[1]);
  return fds[0];
}

// Reads until read returns 0 or fails, so each write end of the pipe must be closed first or this
// blocks. The descriptor itself stays open and is left to the caller.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(ConsoleTest, WordsSkipWhiteSpaceAndLeaveTheRestOfTheLine) {
  int in = PipeWith("  alice  bob\n\n\n \t carol\ndave s3 cr3t \r\nerin");
  int null_out = open("/dev/null", O_WRONLY);
  Console console(in, null_out);
  EXPECT_EQ(console.ReadWord().value, "alice");
  EXPECT_EQ(console.ReadWord().value, "bob");
  EXPECT_EQ(console.ReadWord().value, "carol");
  EXPECT_EQ(console.ReadWord().value, "dave");
  // The blank after a word is consumed, the rest of the line is the next answer.
  EXPECT_EQ(console.ReadLine().value, "s3 cr3t ");
  // A word that input ends: the word, then EOF.
  EXPECT_EQ(console.ReadWord().value, "erin");
  // Nothing is left after "erin", so the end is reported as an error with a kind of its own and
  // not as an empty word.
  base::Result<std::string> end = console.ReadWord();
  EXPECT_EQ(end.err.message(), "EOF");
  EXPECT_EQ(end.err.kind(), base::ErrorKind::kEndOfInput);
  close(in);
  close(null_out);
}

TEST(ConsoleTest, HiddenLines) {
  // The second line loses its carriage return and line feed but keeps both trailing blanks. The
  // third is ended by the input alone and still counts as an answer; only the read after it fails.
  int in = PipeWith("\nwith blanks  \r\nno line end");
  Console console(in, -1);
  EXPECT_EQ(console.ReadLine().value, "");  // an empty line is an empty answer
  EXPECT_EQ(console.ReadLine().value, "with blanks  ");
  EXPECT_EQ(console.ReadLine().value, "no line end");
  EXPECT_EQ(console.ReadLine().err.message(), "EOF");
  close(in);
}

TEST(ConsoleTest, OnlyBlankLinesBeforeTheEndAreEOF) {
  // ReadWord skips line ends as well as blanks while it looks for a word, so it runs through all
  // of this and meets the end without one.
  int in = PipeWith(" \n\n\t\n");
  Console console(in, -1);
  EXPECT_EQ(console.ReadWord().err.message(), "EOF");
  close(in);
}

TEST(ConsoleTest, AFailingReadIsAnError) {
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
  // dependable read error that is not an end of input.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  Console console(dir, -1);
  // The message says /dev/stdin whatever descriptor the console was built on.
  EXPECT_EQ(console.ReadWord().err.message(), "read /dev/stdin: Is a directory");
  EXPECT_EQ(console.ReadLine().err.message(), "read /dev/stdin: Is a directory");
  close(dir);
}

TEST(IsTerminalTest, TellsTerminalsFromOtherInputs) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(IsTerminal(slave));
  // /dev/null is a character device, as a terminal is, so a check of the file type alone would
  // give the wrong answer here.
  int null = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(IsTerminal(null));
  int in = PipeWith("");
  EXPECT_FALSE(IsTerminal(in));
  close(in);
  close(null);
  close(slave);
  close(master);
}

// A pseudo-terminal as the console's input; questions go to a pipe so that
// the test sees exactly what was written.
class TerminalConsoleTest : public ::testing::Test {
 protected:
  // Opens a new terminal and a new pipe. The table test below also calls this by hand between its
  // rows, so it has to set all four descriptors anew.
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    prompts_read_ = fds[0];
    prompts_write_ = fds[1];
  }
  void TearDown() override {
    close(master_);
    close(slave_);
    close(prompts_read_);
    // Prompts() may have closed this end already and left -1. Closing the old number again could
    // hit an unrelated file that has since been given it.
    if (prompts_write_ >= 0) close(prompts_write_);
  }
  // Writes to the master side, which reaches the slave as keyboard input. The terminal holds it
  // until it is read, so answers can be typed before the console exists.
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string Prompts() {
    // Drain returns only when the write end is gone. This therefore works once per SetUp, and a
    // console built on that descriptor must have asked its last question.
    close(prompts_write_);
    prompts_write_ = -1;
    return Drain(prompts_read_);
  }
  struct termios Settings() const {
    struct termios t {};
    // On Linux the master side reports the settings of the slave, so they can be watched while
    // another thread reads there.
    tcgetattr(master_, &t);
    return t;
  }

  int master_ = -1;
  int slave_ = -1;
  int prompts_read_ = -1;
  int prompts_write_ = -1;
};

TEST_F(TerminalConsoleTest, HiddenAnswerTurnsEchoOffAndRestoresTheSettings) {
  // Settings of our own before, to see that these come back and not a default.
  struct termios before = Settings();
  // ICRNL is cleared and ECHO set, each the opposite of what the hidden read needs, so that both
  // the change and its undoing can be seen.
  before.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  before.c_lflag |= ECHO;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);

  Console console(slave_, prompts_write_);
  // The prompt blocks until a line is typed, so it runs on its own thread while this one watches
  // the terminal.
  auto answer = std::async(std::launch::async, [&] { return promptForString("password", console, false); });
  // Echo goes off at some moment on the other thread, and typing has to wait for it. The deadline
  // turns a prompt that never switches it off into a failed expectation instead of an endless
  // loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct termios during = Settings();
  while ((during.c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    during = Settings();
  }
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  // Line editing and the signal keys stay on during the hidden read. ICRNL is switched on, without
  // which the carriage return typed below would not end the line.
  EXPECT_NE(during.c_lflag & ICANON, 0u);
  EXPECT_NE(during.c_lflag & ISIG, 0u);
  EXPECT_NE(during.c_iflag & ICRNL, 0u);
  Type(" pass word \r");  // carriage return becomes the line end
  base::Result<std::string> got = answer.get();
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, " pass word ");
  // get() has returned, so the prompt is finished and the settings can be compared without a race.
  struct termios after = Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // The typed line end is not echoed while echo is off, so the line feed seen here is written by
  // the prompt itself.
  EXPECT_EQ(Prompts(), "Please enter password: \n");
}

TEST_F(TerminalConsoleTest, EchoThatCannotBeSwitchedOffIsAnError) {
  // A pipe has no terminal settings, so switching echo off fails with ENOTTY, and the prompt
  // returns that error before it reads anything.
  int in = PipeWith("secret\n");
  Console console(in, prompts_write_);
  base::Result<std::string> got = promptForString("password", console, false);
  EXPECT_EQ(got.err.message(), "Inappropriate ioctl for device");
  EXPECT_EQ(Prompts(), "Please enter password: \n");
  // Nothing was read: the text is still there.
  EXPECT_EQ(console.ReadWord().value, "secret");
  close(in);
}

TEST_F(TerminalConsoleTest, PromptAsksOnlyForWhatIsMissing) {
  struct Case {
    const char* name;
    CredentialSettings settings;
    std::string typed;
    std::string prompts;
    openstack::AuthOptions want;
  };
  // Takes its arguments in the order in which the rows fill CredentialSettings, so a row's
  // settings and its wanted options can be compared by position.
  auto Options = [](std::string url, std::string domain, std::string user, std::string project,
                    std::string password, std::string app_id, std::string app_name, std::string app_secret) {
    openstack::AuthOptions o;
    o.IdentityEndpoint = url;
    o.DomainName = domain;
    o.Username = user;
    o.TenantName = project;
    o.Password = password;
    o.ApplicationCredentialID = app_id;
    o.ApplicationCredentialName = app_name;
    o.ApplicationCredentialSecret = app_secret;
    return o;
  };
  // A visible question reads one word and the password question reads a line, so "se cret" keeps
  // its blank. With "alice demo" typed at the user name, "alice" is taken up to the blank and
  // "demo" stays in the input; the project question is still printed, but it is answered at once.
  const Case cases[] = {
      {"nothing given: five questions, the last hidden",
       {},
       "http://k/v3\nDefault\nalice\ndemo\nse cret\n",
       "Please enter Keystone Auth URL: Please enter domain name: Please enter user name: "
       "Please enter project name: Please enter password: \n",
       Options("http://k/v3", "Default", "alice", "demo", "se cret", "", "", "")},
      {"everything given: no question",
       {"http://k", "d", "u", "p", "pw", "", "", ""},
       "",
       "",
       Options("http://k", "d", "u", "p", "pw", "", "", "")},
      {"an application credential id: no project, no password",
       {"", "", "", "", "", "app-id", "", "s3"},
       "http://k\nDefault\nalice\n",
       "Please enter Keystone Auth URL: Please enter domain name: Please enter user name: ",
       Options("http://k", "Default", "alice", "", "", "app-id", "", "s3")},
      {"an application credential name: no project, no password",
       {"http://k", "Default", "alice", "", "", "", "app", "s3"},
       "",
       "",
       Options("http://k", "Default", "alice", "", "", "", "app", "s3")},
      {"two words at user name answer the project question at once",
       {"http://k", "Default", "", "", "pw", "", "", ""},
       "alice demo\n",
       "Please enter user name: Please enter project name: ",
       Options("http://k", "Default", "alice", "demo", "pw", "", "", "")},
      {"two words at user name: the second is the password",
       {"http://k", "Default", "", "demo", "", "", "", ""},
       "alice s3cret\n",
       "Please enter user name: Please enter password: \n",
       Options("http://k", "Default", "alice", "demo", "s3cret", "", "", "")},
      {"blank lines are skipped at a visible question",
       {"http://k", "Default", "", "demo", "pw", "", "", ""},
       "\n\n   \nalice\n",
       "Please enter user name: ",
       Options("http://k", "Default", "alice", "demo", "pw", "", "", "")},
      {"an empty password is an answer",
       {"http://k", "Default", "alice", "demo", "", "", "", ""},
       "\n",
       "Please enter password: \n",
       Options("http://k", "Default", "alice", "demo", "", "", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, hence TearDown comes first. Each row needs a new
    // pipe because Prompts() closes the old one, and a new terminal so that leftover input cannot
    // answer the next row.
    TearDown();
    SetUp();
    // All answers are typed before the first question. Hiding the password must therefore keep
    // pending input; changing the settings with TCSAFLUSH would throw it away.
    Type(c.typed);
    Console console(slave_, prompts_write_);
    base::Result<openstack::AuthOptions> got = prompt(console, c.settings);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(Prompts(), c.prompts);
    const openstack::AuthOptions& o = got.value;
    EXPECT_EQ(o.IdentityEndpoint, c.want.IdentityEndpoint);
    EXPECT_EQ(o.DomainName, c.want.DomainName);
    EXPECT_EQ(o.Username, c.want.Username);
    EXPECT_EQ(o.TenantName, c.want.TenantName);
    EXPECT_EQ(o.Password, c.want.Password);
    EXPECT_EQ(o.ApplicationCredentialID, c.want.ApplicationCredentialID);
    EXPECT_EQ(o.ApplicationCredentialName, c.want.ApplicationCredentialName);
    EXPECT_EQ(o.ApplicationCredentialSecret, c.want.ApplicationCredentialSecret);
    // No row sets these fields or is asked for them, so they have to come out empty.
    EXPECT_EQ(o.UserID, "");
    EXPECT_EQ(o.DomainID, "");
    EXPECT_EQ(o.TenantID, "");
    EXPECT_FALSE(o.AllowReauth);
  }
}

TEST_F(TerminalConsoleTest, TheFirstFailedReadEndsThePrompt) {
  Type("http://k\n");
  // The end-of-file character is taken from the terminal's own settings. It follows a line end, so
  // no text is pending and read on the slave returns 0.
  Type(std::string(1, static_cast<char>(Settings().c_cc[VEOF])));  // end of input at "domain name"
  Console console(slave_, prompts_write_);
  base::Result<openstack::AuthOptions> got = prompt(console, {});
  EXPECT_EQ(got.err.message(), "EOF");
  // The user, project and password questions are absent, because the error at the second question
  // stopped the sequence.
  EXPECT_EQ(Prompts(), "Please enter Keystone Auth URL: Please enter domain name: ");
}

}  // namespace
}  // namespace keystone
