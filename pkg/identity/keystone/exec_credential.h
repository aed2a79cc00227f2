// The credential plugin's answer to kubectl: the ExecCredential document on
// standard output and the run's exit code.
//
//   token created        the eight-line document with the token and its expiry, exit 0
//   Keystone said 401    the five-line document with an empty status, "Invalid user
//                        credentials were provided\n" on the error output, exit 0
//   any other failure    "An error occurred: %v\n" on the error output, exit 1
//
// The documents are indented with tabs and every line ends in a line feed.
// The token is written as a JSON string: a real Keystone token needs no
// escape and comes out byte for byte as Keystone sent it, while an answer
// holding a quote, a backslash, a control character or bytes that are no
// UTF-8 cannot break the document kubectl reads. Pure functions apart from WriteCredential, which writes to
// the given descriptors.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/identity/keystone/token_getter.h"

namespace keystone {

std::string SuccessDocument(const Token& token);
std::string RejectionDocument();

// Writes the outcome of GetToken, each document in one piece, and returns the
// exit code. A document that cannot be written whole is reported as a
// failure (exit 1), since kubectl would not get a credential.
int WriteCredential(const base::Result<Token>& result, int out_fd = 1, int err_fd = 2);

}  // namespace keystone
