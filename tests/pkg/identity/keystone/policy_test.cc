/*
 * Checks how a policy list is read from a file and from ConfigMap text, and how it is written
 * back. One table runs both readers on the same input, because they agree on the JSON shapes but
 * differ on what may follow the first value and on how cut-off input is reported. Each result is
 * reduced to one string, compact JSON or an error text, so that a row is a plain comparison. The
 * fixture gives each of its tests a temporary directory, which also holds the FIFO used to show
 * where the file reader stops.
 */
#include "pkg/identity/keystone/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

namespace {

using keystone::policyList;

// The written form with its layout white space taken out, so that table rows
// stay on one line. (No test text holds ": " or a line end inside a string.)
std::string Compact(const policyList& pl) {
  std::string in = keystone::WritePolicyList(pl), out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A line end is dropped together with the indentation after it. The inner loop stops on the
    // last blank, and the outer ++i then steps past it.
    if (in[i] == '\n') {
      while (i + 1 < in.size() && in[i + 1] == ' ') ++i;
      continue;
    }
    // Keeps the colon and skips the blank after it, so "path": "*" becomes "path":"*".
    if (in[i] == ':' && i + 1 < in.size() && in[i + 1] == ' ') {
      out += ':';
      ++i;
      continue;
    }
    out += in[i];
  }
  return out;
}

class PolicyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/policy-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The counter gives each call a path of its own, so earlier files stay as they were. The stream
  // is a temporary that closes at the end of its statement, so the text is in the file before the
  // path is returned.
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/policy-" + std::to_string(++n_) + ".json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The list's compact written form, or the error text.
  static std::string Outcome(const base::Result<policyList>& r) {
    if (!r.ok()) {
      // The value of a failed result has to be empty, so that a partly read list cannot pass for a
      // whole one.
      EXPECT_TRUE(r.value.empty()) << "a list read with an error is handed out";
      return "error: " + r.err.message();
    }
    return Compact(r.value);
  }

  std::string dir_;
  int n_ = 0;
};

// Within a section an absent member and a null one are both written as null, while [] and "" are
// kept as they are. A null among texts becomes the empty text, but a null policy stays null.
// Member names match in any case: the exact spelling wins, and without one the first in byte order
// does, so VERBS beats Verbs because E sorts before e.
TEST_F(PolicyFiles, FileAndConfigMapReadingsSideBySide) {
  // For [null][{}] the file reader returns [null] and ignores the second array, while the
  // ConfigMap reader fails at its opening bracket. Input that breaks off inside a value is
  // "unexpected EOF" from a file, and a file with no value at all is plain "EOF"; the ConfigMap
  // reader has one message for both.
  struct Case {
    const char* name;
    std::string text;
    std::string file;       // newFromFile
    std::string configmap;  // parsePolicies
  } cases[] = {
      {"null is an empty list", "null", "[]", "[]"},
      {"empty array", " [ ] ", "[]", "[]"},
      {"trailing text", "[]\n# trailing text \xff", "[]",
       "error: invalid character '#' after top-level value"},
      {"two arrays", "[null][{}]", "[null]", "error: invalid character '[' after top-level value"},
      {"empty", "", "error: EOF", "error: unexpected end of JSON input"},
      {"white space alone", " \n\t", "error: EOF", "error: unexpected end of JSON input"},
      {"cut short", R"([{"resource": {"verbs": ["get")", "error: unexpected EOF",
       "error: unexpected end of JSON input"},
      {"syntax error names the character", R"([{"resource" {}}])",
       "error: invalid character '{' after object key", "error: invalid character '{' after object key"},
      {"empty policy", "[{}]", R"([{"match":null}])", R"([{"match":null}])"},
      {"member names fold case; apiGroup is no field",
       R"([{"RESOURCE":{"Verbs":["get"],"Version":"apps","NameSpace":"*","apiGroup":"x"}},)"
       R"( {"resource":{"verbs":["get"],"apiGroup":"apps"}}])",
       R"([{"resource":{"verbs":["get"],"resources":null,"version":"apps","namespace":"*"},"match":null},)"
       R"({"resource":{"verbs":["get"],"resources":null,"version":null,"namespace":null},"match":null}])",
       ""},
      {"empty version is present, null is absent",
       R"([{"resource":{"version":"","namespace":null,"resources":[]}}])",
       R"([{"resource":{"verbs":null,"resources":[],"version":"","namespace":null},"match":null}])", ""},
      {"null elements",
       R"([{"nonresource":{"verbs":["get",null],"path":"/healthz"},)"
       R"("match":[null,{"type":"user","values":["*"]}]}, null])",
       R"([{"nonresource":{"verbs":["get",""],"path":"/healthz"},)"
       R"("match":[{"type":"","values":null},{"type":"user","values":["*"]}]},null])",
       ""},
      {"null sections and match", R"([{"resource":null,"nonresource":null,"match":null}])",
       R"([{"match":null}])", ""},
      {"unknown members ignored",
       R"([{"other":{"x":[1,{}]},"resource":{"verbs":[],"extra":5},"match":[{"type":"role","x":1}]}])",
       R"([{"resource":{"verbs":[],"resources":null,"version":null,"namespace":null},)"
       R"("match":[{"type":"role","values":null}]}])",
       ""},
      {"exact spelling beats other cases", R"([{"resource":{"VERBS":["b"],"verbs":["a"],"Verbs":["c"]}}])",
       R"([{"resource":{"verbs":["a"],"resources":null,"version":null,"namespace":null},"match":null}])", ""},
      {"first other case in byte order", R"([{"resource":{"Verbs":["c"],"VERBS":["b"]}}])",
       R"([{"resource":{"verbs":["b"],"resources":null,"version":null,"namespace":null},"match":null}])", ""},
      {"escapes decoded and written back", R"([{"nonresource":{"path":"/a\u003cb&\u00e9","verbs":["*"]}}])",
       "[{\"nonresource\":{\"verbs\":[\"*\"],\"path\":\"/a\\u003cb\\u0026\xC3\xA9\"},\"match\":null}]", ""},
      {"section given a string", R"([{"resource":"pods"}])",
       "error: json: cannot unmarshal string into field [0].resource of type resourcePolicySpec", ""},
      {"array where a section is expected", R"([{"nonresource":[]}])",
       "error: json: cannot unmarshal array into field [0].nonresource of type nonResourcePolicySpec", ""},
      {"element that is a number", R"([{}, 1])",
       "error: json: cannot unmarshal number into field [1] of type policy", ""},
      {"top level object", R"({"resource":{}})",
       "error: json: cannot unmarshal object into value of type policyList", ""},
      {"number in a text list", R"([{"resource":{"verbs":["get",1]}}])",
       "error: json: cannot unmarshal number into field [0].resource.verbs[1] of type string", ""},
      {"string where a list is expected", R"([{"Resource":{"Resources":"pods"}}])",
       "error: json: cannot unmarshal string into field [0].resource.resources of type []string", ""},
      {"match not an array", R"([{"match":{"type":"user"}}])",
       "error: json: cannot unmarshal object into field [0].match of type []policyMatch", ""},
      {"match entry not an object", R"([{"match":["user"]}])",
       "error: json: cannot unmarshal string into field [0].match[0] of type policyMatch", ""},
      {"type not a string", R"([{"match":[{"type":1}]}])",
       "error: json: cannot unmarshal number into field [0].match[0].type of type string", ""},
      {"bool path", R"([{"nonresource":{"path":true}}])",
       "error: json: cannot unmarshal bool into field [0].nonresource.path of type string", ""},
      {"first type error in reading order", R"([{"resource":{"verbs":1,"namespace":2}},{"match":3}])",
       "error: json: cannot unmarshal number into field [0].resource.verbs of type []string", ""},
  };
  // A type error gives the path with indexes from 0 and the field's own lower-case name, whatever
  // the input's spelling: a text under Resource.Resources is reported at [0].resource.resources.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the two readings cannot differ, one column says it for both.
    std::string configmap = c.configmap.empty() ? c.file : c.configmap;
    EXPECT_EQ(Outcome(keystone::newFromFile(Write(c.text))), c.file);
    EXPECT_EQ(Outcome(keystone::parsePolicies(c.text)), configmap);
  }
}

TEST_F(PolicyFiles, FileErrorsNameThePath) {
  std::string missing = dir_ + "/missing.json";
  EXPECT_EQ(keystone::newFromFile(missing).err.message(), "open " + missing + ": no such file or directory");
  // A directory can be opened, so this failure comes from the read and its message begins with
  // another verb than the one above.
  EXPECT_EQ(keystone::newFromFile(dir_).err.message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(keystone::newFromFile(Write("")).err.kind(), base::ErrorKind::kEndOfInput);
}

TEST_F(PolicyFiles, FileIsReadOnlyAsFarAsItsFirstValue) {
  // A FIFO whose writer never closes: the reading must end with the value.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened too, so the writer has to run alongside
  // the reader. A child process can also be killed, which is how its end gets closed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream out(fifo);
    // The stream is never closed, so without the flush the value could stay in its buffer and the
    // reader would get nothing.
    out << R"([{"match":[]}] )" << std::flush;
    // Holds the write end open until the parent kills this process, and keeps the child from
    // running on into the rest of the test.
    for (;;) pause();
  }
  // The reading gets a thread of its own, so that one that hangs is noticed after 20 seconds
  // instead of stopping the test run.
  auto reading = std::async(std::launch::async, [&] { return keystone::newFromFile(fifo); });
  // Recorded before the kill, because the kill closes the FIFO and would let a reading that was
  // still waiting finish as well.
  bool done = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  kill(child, SIGKILL);  // also ends a reading that waits for more
  waitpid(child, nullptr, 0);
  auto r = reading.get();
  EXPECT_TRUE(done) << "the reading waited for input after the first value";
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Compact(r.value), R"([{"match":[]}])");
}

TEST(PolicyWrite, IndentedInTableOrder) {
  // The members are given in reverse order to show that the output order is fixed and not taken
  // from the input. The row also holds a null list, an empty list and an empty text, which must
  // stay distinct.
  auto r = keystone::parsePolicies(
      R"([{"match":[{"values":["a"],"type":"user"}],"nonresource":{"path":"*","verbs":[]},)"
      R"("resource":{"namespace":"ns","version":"","resources":["pods"],"verbs":null}}, null])");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // Each level is indented by two blanks, an empty list stays on one line, and no line end follows
  // the last bracket.
  EXPECT_EQ(keystone::WritePolicyList(r.value), R"([
  {
    "resource": {
      "verbs": null,
      "resources": [
        "pods"
      ],
      "version": "",
      "namespace": "ns"
    },
    "nonresource": {
      "verbs": [],
      "path": "*"
    },
    "match": [
      {
        "type": "user",
        "values": [
          "a"
        ]
      }
    ]
  },
  null
])");
  EXPECT_EQ(keystone::WritePolicyList({}), "[]");
  // With true as the second argument the policy is printed as a pointer, with a leading ampersand;
  // with false it is printed as a value. A null list appears as []string(nil) and an empty one as
  // []string{}. The JSON member "version" appears here under the field name APIGroup.
  EXPECT_EQ(keystone::GoSyntax(*r.value[0], true),
            R"(&keystone.policy{ResourceSpec:&keystone.resourcePolicySpec{Verbs:[]string(nil), )"
            R"(Resources:[]string{"pods"}, APIGroup:&"", Namespace:&"ns"}, )"
            R"(NonResourceSpec:&keystone.nonResourcePolicySpec{Verbs:[]string{}, NonResourcePath:&"*"}, )"
            R"(Match:[]keystone.policyMatch{keystone.policyMatch{Type:"user", Values:[]string{"a"}}}})");
  // A policy without sections still names their types, as typed nil pointers.
  keystone::policy empty;
  EXPECT_EQ(keystone::GoSyntax(empty, false),
            "keystone.policy{ResourceSpec:(*keystone.resourcePolicySpec)(nil), "
            "NonResourceSpec:(*keystone.nonResourcePolicySpec)(nil), Match:[]keystone.policyMatch(nil)}");
}

}  // namespace
