/*
 * Pins how the Keystone sync settings are read from YAML, checked, and turned into namespace
 * names. Tables of cases go through ParseSyncConfig, validate and formatNamespaceName, and the
 * last test feeds a real file to newSyncConfigFromFile. Reading and checking are separate steps: a
 * text can parse without error and still give settings that validate() refuses. The table cases
 * build their own settings and do not depend on each other, while the file test rewrites one path
 * step by step and relies on that order.
 */
#include "pkg/identity/keystone/sync_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/log_capture.h"

namespace keystone {
namespace {

using Strings = std::vector<std::string>;
// Doubles as the expected default for the data types. Lists are compared element by element, so
// the order here counts.
const Strings kBoth = {"projects", "role_assignments"};

// Rows are filled by position, so the fields must stay in the order the table uses. Every row
// spells out all three settings, which also shows what its text leaves at the default.
struct ParseCase {
  std::string name;
  std::string text;
  Strings types;
  std::string format;
  Strings black_list;
};

// A key that is absent keeps its default, while a key that is present with a null value clears the
// setting: no namespace_format gives "%i", but "namespace_format: ~" gives "". The same split
// holds for documents: empty text gives the defaults, whereas "~" or "---" empties all three
// settings.
TEST(ParseSyncConfig, Readings) {
  const ParseCase cases[] = {
      {"empty text gives the defaults", "", kBoth, "%i", {}},
      {"comments only", "# nothing here\n  \n# more\n", kBoth, "%i", {}},
      {"only the format; the rest keeps its defaults", "namespace_format: \"%n-%i\"\n", kBoth, "%n-%i", {}},
      {"a list replaces the default whole",
       "data_types_to_sync: [role_assignments]\n",
       {"role_assignments"},
       "%i",
       {}},
      {"an empty value empties the list", "data_types_to_sync:\n", {}, "%i", {}},
      {"a null value empties the list", "data_types_to_sync: ~\nprojects_black_list: null\n", {}, "%i", {}},
      {"a null format is empty", "namespace_format: ~\n", kBoth, "", {}},
      {"keys match with their case", "DataTypesToSync: [projects]\nNamespace_Format: x%i\n", kBoth, "%i", {}},
      {"unknown keys are ignored", "something_else: {a: [1, 2]}\n", kBoth, "%i", {}},
      {"a repeated key takes its later value",
       "namespace_format: a%i\nnamespace_format: b%i\n",
       kBoth,
       "b%i",
       {}},
      {"scalars keep their text",
       "projects_black_list:\n- 12345\n- 0x1F\n- true\n- 1.50\n- '007'\nnamespace_format: 0012\n",
       kBoth,
       "0012",
       {"12345", "0x1F", "true", "1.50", "007"}},
      {"a null entry of a list is the empty text", "projects_black_list: [~, a]\n", kBoth, "%i", {"", "a"}},
      {"only the first document is read",
       "namespace_format: one%i\n---\nnamespace_format: [\n",
       kBoth,
       "one%i",
       {}},
      {"a null document empties everything", "~\n", {}, "", {}},
      {"a document that is null by the word", "null\n", {}, "", {}},
      {"an explicit empty document empties everything", "---\n", {}, "", {}},
      {"anchors and aliases", "namespace_format: &f x%i\nprojects_black_list: [*f]\n", kBoth, "x%i", {"x%i"}},
      {"an alias to a finished list",
       "other: &l [p1, p2]\nprojects_black_list: *l\n",
       kBoth,
       "%i",
       {"p1", "p2"}},
      {"all three",
       "data_types_to_sync:\n  - projects\nnamespace_format: '%d-%i'\nprojects_black_list: [p1, p2]\n",
       {"projects"},
       "%d-%i",
       {"p1", "p2"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<syncConfig> got = ParseSyncConfig(c.text);
    // Stops the test at the first text that fails to parse, because the value read next only has
    // meaning on success.
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.DataTypesToSync, c.types);
    EXPECT_EQ(got.value.NamespaceFormat, c.format);
    EXPECT_EQ(got.value.ProjectBlackList, c.black_list);
  }
}

TEST(ParseSyncConfig, Errors) {
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"a scalar where a list goes", "data_types_to_sync: projects\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `projects` into []string"},
      {"a number where a list goes", "projects_black_list: 5\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into []string"},
      {"a mapping where a list goes", "projects_black_list: {a: b}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into []string"},
      {"a list where the format goes", "namespace_format: [a]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"a mapping as a list entry", "x: 1\ndata_types_to_sync:\n- projects\n- {a: b}\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!map into string"},
      {"every wrong value is named", "namespace_format: {}\nprojects_black_list: yes\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string\n"
       "  line 2: cannot unmarshal !!bool `yes` into []string"},
      {"a document that is a scalar", "just text\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into keystone.syncConfig"},
      {"a document that is a sequence", "- projects\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into keystone.syncConfig"},
      // An alias to a collection that is still open would make it its own
      // child: refused, and nothing of the reading is left behind.
      {"a list holding itself, cut short", "&a [*a", "yaml: line 1: anchor value contains itself"},
      {"a list holding itself", "&a [*a]", "yaml: line 1: anchor value contains itself"},
      {"a mapping holding itself", "&m {k: *m}", "yaml: line 1: anchor value contains itself"},
      {"a setting holding itself", "data_types_to_sync: &a [*a]\n",
       "yaml: line 1: anchor value contains itself"},
      {"a mapping holding itself deeper down", "x: &m\n  y:\n    - z: *m\n",
       "yaml: line 3: anchor value contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<syncConfig> got = ParseSyncConfig(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message(), c.error);
  }
  // These texts are refused by the YAML reading itself, and only the start of the message is fixed
  // here; the wording after it is left open.
  for (const std::string bad :
       {"namespace_format: [\n", "a: b: c\n", "data_types_to_sync: *missing\n", "\t- x"}) {
    SCOPED_TRACE(bad);
    base::Result<syncConfig> got = ParseSyncConfig(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message().rfind("yaml: ", 0), 0u) << got.err.message();
  }
}

// The rules run in order and the first one broken gives the error: the format needs "%i", then it
// must make a valid name, then each data type must be known. The placeholders %i, %n and %d pass
// the character rule, so "%i.%d" is accepted, while "%x%i" is refused because %x is no
// placeholder.
TEST(SyncConfigValidate, Rules) {
  const std::string no_i = "format string should comprise a %i substring (keystone project id)";
  const std::string bad_name =
      "namespace name must consist of alphanumeric characters, '-', '_' or '.', and must start and end with "
      "an "
      "alphanumeric character";
  const struct {
    std::string format;
    Strings types;
    std::string error;
  } cases[] = {
      {"%i", kBoth, ""},
      {"a%i", kBoth, ""},
      {"%i_%n", kBoth, ""},
      {"%i.%d", kBoth, ""},
      {"%n-%i", {}, ""},
      {"%i", {"projects", "projects"}, ""},
      {"%n", kBoth, no_i},
      {"", kBoth, no_i},
      {"%I", kBoth, no_i},
      {"-%i", kBoth, bad_name},
      {"%i.", kBoth, bad_name},
      {"%x%i", kBoth, bad_name},
      {"%i %n", kBoth, bad_name},
      {"%i\n", kBoth, bad_name},
      {"é%i", kBoth, bad_name},
      {"%n", {"bogus"}, no_i},  // rules in order: the format first
      {"%i",
       {"projects", "Projects"},
       "Unsupported data type to sync: Projects. Available values: projects,role_assignments"},
      {"%i", {""}, "Unsupported data type to sync: . Available values: projects,role_assignments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    syncConfig config = defaultSyncConfig();
    config.NamespaceFormat = c.format;
    config.DataTypesToSync = c.types;
    config.ProjectBlackList = {"anything", ""};  // never examined
    base::Error err = config.validate();
    // An Error tests true when it is set, so success is mapped to the empty text that the table
    // uses for it.
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
  // The defaults have to pass their own rules, since an empty file yields exactly them.
  EXPECT_FALSE(defaultSyncConfig().validate());
}

// Replacement goes %i, then %n, then %d, each pass working on the result of the one before. With
// "%i-%n", id "abc", name "x%dy" and domain "D" the text becomes "abc-%n", "abc-x%dy", "abc-xDy".
// A result over 63 bytes is dropped in favour of the id alone: 61 'n' plus "-id" is 64 bytes and
// gives "id".
TEST(SyncConfigFormatNamespaceName, Expansion) {
  const std::string id63(63, 'i');
  const struct {
    std::string format, id, name, domain, want;
  } cases[] = {
      {"%n-%i", "abc", "dev", "d1", "dev-abc"},
      {"%i", "abc", "dev", "d1", "abc"},
      {"%i-%i", "abc", "dev", "d1", "abc-abc"},
      {"%i-%n", "abc", "x%dy", "D", "abc-xDy"},         // a %d brought in by the name is replaced too
      {"%n/%i", "a%nb", "N", "D", "N/aNb"},             // so is a %n brought in by the id
      {"%d%i", "abc", "", "%i", "%iabc"},               // but not a %i brought in by the domain
      {"%%i", "abc", "", "", "%abc"},                   // no escapes: "%%i" holds "%i"
      {"%i", id63, "", "", id63},                       // 63 bytes: kept
      {"%ix", id63, "", "", id63},                      // 64 bytes: the id alone
      {"%n-%i", "id", std::string(61, 'n'), "", "id"},  // 64 bytes
      {"%n%i", "ab", std::string(30, '\xc3') + std::string(31, 'x'), "",
       std::string(30, '\xc3') + std::string(31, 'x') + "ab"},
      {"%n%i", "ab", std::string(31, '\xc3') + std::string(31, 'x'), "", "ab"},  // bytes, not characters
      {"A B", "abc", "", "", "A B"},                                             // nothing else is checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.id);
    syncConfig config = defaultSyncConfig();
    config.NamespaceFormat = c.format;
    EXPECT_EQ(config.formatNamespaceName(c.id, c.name, c.domain), c.want);
  }
}

// The two calls sit on either side of the limit: 59 + 4 ("-abc") is 63 bytes and is kept, 59 + 5
// ("-abcd") is 64 and falls back to the id with a warning.
TEST(SyncConfigFormatNamespaceName, WarnsWhenTheNameIsTooLong) {
  testsupport::LogCapture log;
  syncConfig config = defaultSyncConfig();
  config.NamespaceFormat = "%n-%i";
  EXPECT_EQ(config.formatNamespaceName("abc", std::string(59, 'n'), "d"), std::string(59, 'n') + "-abc");
  // Checked between the calls, because the capture keeps collecting and would hold the second
  // call's warning afterwards.
  EXPECT_TRUE(log.messages("W").empty());
  EXPECT_EQ(config.formatNamespaceName("abcd", std::string(59, 'n'), "d"), "abcd");
  EXPECT_EQ(
      log.messages("W"),
      std::vector<std::string>{"Generated namespace name '" + std::string(59, 'n') +
                               "-abcd' exceeds the maximum possible length of 63 characters. Just Keystone "
                               "project id 'abcd' will be used as the namespace name."});
}

TEST(NewSyncConfigFromFile, ReadsOverTheDefaults) {
  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sync-config-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "sync.yaml").string();

  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next line reads it.
  std::ofstream(path) << "namespace_format: \"%n-%i\"\nprojects_black_list: [12345]\n";
  base::Result<syncConfig> config = newSyncConfigFromFile(path);
  ASSERT_TRUE(config.ok()) << config.err.message();
  EXPECT_EQ(config.value.DataTypesToSync, kBoth);
  EXPECT_EQ(config.value.NamespaceFormat, "%n-%i");
  EXPECT_EQ(config.value.ProjectBlackList, Strings{"12345"});

  std::ofstream(path, std::ios::trunc) << "";
  config = newSyncConfigFromFile(path);
  ASSERT_TRUE(config.ok());
  // Back to the default rather than the "%n-%i" of the earlier read: nothing carries over between
  // reads.
  EXPECT_EQ(config.value.NamespaceFormat, "%i");

  testsupport::LogCapture log;
  std::ofstream(path, std::ios::trunc) << "namespace_format: [\n";
  config = newSyncConfigFromFile(path);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.err.message().rfind("yaml: ", 0), 0u);
  EXPECT_EQ(log.messages("E"), std::vector<std::string>{"Unmarshal: " + config.err.message()});
  // Without this the parse error would still be in the list compared after the missing file.
  log.Clear();

  // The file is not validated here.
  std::ofstream(path, std::ios::trunc) << "namespace_format: nothing\n";
  config = newSyncConfigFromFile(path);
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config.value.validate());

  config = newSyncConfigFromFile((dir / "missing.yaml").string());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.err.message(), "open " + (dir / "missing.yaml").string() + ": no such file or directory");
  // The trailing space belongs to the logged text and so to the exact comparison.
  EXPECT_EQ(log.messages("E"), std::vector<std::string>{"yamlFile get err   #" + config.err.message() + " "});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keystone
