// Console collection of the credential plugin's Keystone credentials.
//
// When the plugin's standard input is a terminal, the items the token request
// needs and the command line left empty are asked for on the console:
// `prompt` decides which questions to ask, `promptForString` asks one.
//
// A Console owns one read buffer over the input descriptor, and both kinds of
// answer read through it: text typed ahead (two words on one line, a line
// pasted at once) is kept for the next question instead of being lost
// between a buffered word reader and a raw password reader. It writes the
// questions to its output descriptor unbuffered. It does not own the
// descriptors. Reads block until the user types a line or input ends.
//
// Hidden answers switch the terminal's echo off for as long as they read and
// restore the previous settings on every way out: return, error, and also a
// terminating signal (interrupt, quit, hang-up, terminate) that arrives while
// the echo is off. One Console per process at a time; not thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/base/error.h"
#include "pkg/openstack/auth_options.h"

namespace keystone {

// True when the descriptor is a terminal (its terminal attributes can be
// read); a pipe, a file or the null device is not.
bool IsTerminal(int fd);

class Console {
 public:
  explicit Console(int in_fd = 0, int out_fd = 2) : in_fd_(in_fd), out_fd_(out_fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int in_fd() const { return in_fd_; }
  // Writes the text as it is, retrying short writes; errors are ignored (the
  // answer is what matters).
  void Write(std::string_view text) const;

  // The next word: white space (line ends included) is skipped, the word runs
  // to the next white space character, which is consumed; the rest of that
  // line stays buffered. Errors: "EOF" (kEndOfInput) when input ends before a
  // word, the read's text when reading fails.
  base::Result<std::string> ReadWord();

  // Everything up to the next line feed, which is consumed and not part of
  // the answer; carriage returns are dropped. End of input ends the line;
  // with nothing read before it the error is "EOF" (kEndOfInput).
  base::Result<std::string> ReadLine();

 private:
  // The next byte, or -1 at end of input; errors are the read's text.
  base::Result<int> Next();
  int in_fd_;
  int out_fd_;
  char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Writes "Please enter %s: " with the label and reads the answer: a word when
// echo is true, else a hidden line (echo off, then "\n" written, also when
// reading failed). A failure to switch the echo off is an error with its own
// text. The label is only shown.
base::Result<std::string> promptForString(std::string_view label, Console& console, bool echo);

// The eight setting values of the command line, in their order.
struct CredentialSettings {
  std::string KeystoneURL;
  std::string DomainName;
  std::string UserName;
  std::string ProjectName;
  std::string Password;
  std::string ApplicationCredentialID;
  std::string ApplicationCredentialName;
  std::string ApplicationCredentialSecret;
};

// Asks for every missing item, in order and each under its condition:
//   "Keystone Auth URL"  no Keystone URL
//   "domain name"        no domain name
//   "user name"          no user name
//   "project name"       no project name and no application credential id or name
//   "password" (hidden)  no password and no application credential id or name
// and fills the options from the settings and answers. The first failed read
// ends it with that read's error; nothing further is asked.
base::Result<openstack::AuthOptions> prompt(Console& console, CredentialSettings settings);

}  // namespace keystone
