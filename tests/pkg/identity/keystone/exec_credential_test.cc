/*
 * Fixes the exact bytes and exit codes with which a token result is reported as a Kubernetes
 * ExecCredential document. The document tests compare text built from one sample token, and the
 * escaping tests replace its id with awkward ones. The outcome tests pass a result through
 * WriteCredential, with descriptors of their own in place of standard output and standard error,
 * and then compare the exit code and what was written.
 */
#include "pkg/identity/keystone/exec_credential.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace keystone {
namespace {

// A fixed token, so that whole documents can be compared as text. The time is parsed with a
// fraction of six zeros that the document leaves out: 10:20:30.000000Z is written as 10:20:30Z.
Token SampleToken() {
  Token t;
  t.ID = "gAAAAABm-abc_DEF-123";
  base::Result<ExpiryTime> when = ParseRFC3339("2024-05-06T10:20:30.000000Z");
  EXPECT_TRUE(when.ok());
  t.ExpiresAt = when.value;
  return t;
}

TEST(ExecCredentialTest, SuccessDocumentIsEightTabIndentedLines) {
  EXPECT_EQ(SuccessDocument(SampleToken()),
            "{\n"
            "\t\"apiVersion\": \"client.authentication.k8s.io/v1beta1\",\n"
            "\t\"kind\": \"ExecCredential\",\n"
            "\t\"status\": {\n"
            "\t\t\"token\": \"gAAAAABm-abc_DEF-123\",\n"
            "\t\t\"expirationTimestamp\": \"2024-05-06T10:20:30Z\"\n"
            "\t}\n"
            "}\n");
}

TEST(ExecCredentialTest, RejectionDocumentHasAnEmptyStatus) {
  EXPECT_EQ(RejectionDocument(),
            "{\n"
            "\t\"apiVersion\": \"client.authentication.k8s.io/v1beta1\",\n"
            "\t\"kind\": \"ExecCredential\",\n"
            "\t\"status\": {}\n"
            "}\n");
}

TEST(ExecCredentialTest, TokenIsWrittenAsAJSONString) {
  struct Case {
    std::string id;
    // The whole line is given, with its tabs and comma, so a match also shows that nothing spilled
    // out of the string.
    std::string line;
  } cases[] = {
      // what Keystone sends needs no escape and stays byte for byte
      {"gAAAAABm-abc_DEF-123=", "\t\t\"token\": \"gAAAAABm-abc_DEF-123=\",\n"},
      {"", "\t\t\"token\": \"\",\n"},
      {"a\"b\\c", "\t\t\"token\": \"a\\\"b\\\\c\",\n"},
      {"a\nb\r\t", "\t\t\"token\": \"a\\nb\\r\\t\",\n"},
      {std::string("a\x01", 2), "\t\t\"token\": \"a\\u0001\",\n"},
      {"a\xff"
       "b",
       "\t\t\"token\": \"a\\ufffdb\",\n"},  // a byte that is no UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Token t = SampleToken();
    t.ID = c.id;
    std::string doc = SuccessDocument(t);
    EXPECT_NE(doc.find(c.line), std::string::npos) << doc;
  }
  // A hostile answer cannot add members or lines to the document.
  Token hostile = SampleToken();
  // This id closes the string itself and goes on with a second expirationTimestamp. With its
  // quotes and line feed escaped it remains one string, so the count stays at the 8 line ends of
  // an ordinary document.
  hostile.ID = "x\",\n\t\t\"expirationTimestamp\": \"9999-01-01T00:00:00Z";
  std::string doc = SuccessDocument(hostile);
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 8) << doc;
  EXPECT_NE(doc.find("\"expirationTimestamp\": \"2024-05-06T10:20:30Z\"\n"), std::string::npos);
}

// Runs WriteCredential with pipes for both outputs.
struct Written {
  int code;
  std::string out;
  std::string err;
};

// Reads to the end and then closes the descriptor, so each one can be drained once.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

Written Write(const base::Result<Token>& result) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  // Nobody reads the pipes while this runs, so the output has to fit their buffers.
  int code = WriteCredential(result, out[1], err[1]);
  // Both write ends must be closed before draining, or Drain would wait for an end of file that
  // never comes.
  close(out[1]);
  close(err[1]);
  return {code, Drain(out[0]), Drain(err[0])};
}

TEST(ExecCredentialTest, OutcomesAndExitCodes) {
  Written ok = Write(SampleToken());
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, SuccessDocument(SampleToken()));
  EXPECT_EQ(ok.err, "");

  // A refused login still exits with 0 and writes a document, one with an empty status. Standard
  // error gets a fixed sentence here and not the error's own message.
  Written refused = Write(base::Error("Authentication failed", base::ErrorKind::kUnauthorized, 401));
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(refused.out, RejectionDocument());
  EXPECT_EQ(refused.err, "Invalid user credentials were provided\n");

  // An error of another kind leaves standard output empty, exits with 1 and passes its own message
  // on.
  Written failed = Write(base::Error("Resource not found", base::ErrorKind::kNotFound, 404));
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "An error occurred: Resource not found\n");
}

TEST(ExecCredentialTest, ADocumentThatCannotBeWrittenIsAFailure) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  // Writing to a descriptor opened only for reading fails with EBADF, so the write error is
  // reached even though the token itself is good.
  int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  int code = WriteCredential(SampleToken(), read_only, err[1]);
  close(read_only);
  close(err[1]);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(Drain(err[0]), "An error occurred: write /dev/stdout: Bad file descriptor\n");
}

}  // namespace
}  // namespace keystone
