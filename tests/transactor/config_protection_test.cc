/*
 * Feeds text to parse_protection_config and checks both outcomes: a list of classes sorted by id,
 * or an error that names the line and the problem. The accepting tests build what they expect with
 * entry() and compare through expect_classes, which goes by position, so order is part of the
 * check. The refusing test compares whole messages, so a change of wording in the parser has to be
 * made in its table too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "transactor/server.h"

namespace zetrel::transactor {
namespace {

using core::EntityId;
using core::Keyword;
using core::LegacyPlaintextPolicy;
using core::MissingKeyPolicy;
using core::ProtectionClass;
using core::ProtectionScope;

// Sets only the id, the ident and the key id and leaves the other fields at ProtectionClass's own
// defaults, so comparing with an entry also checks that omitted fields were left alone. The ident
// is written without its leading colon.
ProtectionConfig::Entry entry(std::uint64_t id, std::string_view ident, std::string key) {
  ProtectionClass cls;
  cls.id = EntityId(id);
  cls.key_id = std::move(key);
  return {Keyword::parse(ident), cls};
}

// ProtectionConfig's own == needs Entry to compare, which it does not.
void expect_classes(const ProtectionConfig& config, const std::vector<ProtectionConfig::Entry>& expected) {
  // A size mismatch returns from this helper before the loop, which indexes config.classes by the
  // positions of expected.
  ASSERT_EQ(config.classes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(config.classes[i].ident, expected[i].ident) << i;
    EXPECT_EQ(config.classes[i].cls, expected[i].cls) << i;
  }
}

TEST(ProtectionConfigTest, DefaultsFillOmittedFields) {
  // The defaults are spelled out in this test; entry() takes them from ProtectionClass and would
  // follow a changed default without a failure.
  const auto config = parse_protection_config("100 :class/pii key=pii\n");
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->classes.size(), 1u);
  const ProtectionClass& cls = config->classes[0].cls;
  EXPECT_EQ(config->classes[0].ident, Keyword("class", "pii"));
  EXPECT_EQ(cls.id, EntityId(100));
  EXPECT_EQ(cls.key_id, "pii");
  EXPECT_EQ(cls.algorithm, core::SealAlgorithm::Aes256GcmSiv);
  EXPECT_EQ(cls.scope, ProtectionScope::Attribute);
  EXPECT_EQ(cls.padding, std::nullopt);
  EXPECT_EQ(cls.on_missing_key, MissingKeyPolicy::Redact);
  EXPECT_EQ(cls.legacy_plaintext, LegacyPlaintextPolicy::Redact);
  EXPECT_EQ(cls.current_epoch, 0u);
}

TEST(ProtectionConfigTest, ReadsEveryFieldInAnyOrder) {
  const struct {
    std::string_view line;
    ProtectionConfig::Entry expected;
  } cases[] = {
      {"1000 :pii epoch=4294967295 padding=0 key=k scope=entity on-missing-key=hide legacy-plaintext=pass-through",
       [] {
         auto e = entry(1000, "pii", "k");
         // 4294967295 is the largest value the field takes; 4294967296 is refused in the table of
         // bad lines below.
         e.cls.current_epoch = 4294967295u;
         // Zero is a given value and differs from an omitted padding, which stays nullopt.
         e.cls.padding = 0;
         e.cls.scope = ProtectionScope::Entity;
         e.cls.on_missing_key = MissingKeyPolicy::Hide;
         e.cls.legacy_plaintext = LegacyPlaintextPolicy::PassThrough;
         return e;
       }()},
      {"\t 200\t:a.b/c   key=kek-01#x padding=+16 on-missing-key=error   # trailing comment key=z\r\n",
       [] {
         // The # in kek-01#x belongs to the value, while the # after blanks starts a comment, so
         // the key=z behind it does not count as a second key.
         auto e = entry(200, "a.b/c", "kek-01#x");
         // A leading plus sign is accepted: +16 reads as 16.
         e.cls.padding = 16;
         e.cls.on_missing_key = MissingKeyPolicy::Error;
         return e;
       }()},
      {"300 :dbx/notes key=n scope=attribute legacy-plaintext=redact on-missing-key=redact", entry(300, "dbx/notes", "n")},
  };
  for (const auto& c : cases) {
    const auto config = parse_protection_config(c.line);
    ASSERT_TRUE(config) << c.line << ": " << config.error().message;
    SCOPED_TRACE(c.line);
    expect_classes(*config, {c.expected});
  }
}

TEST(ProtectionConfigTest, SkipsCommentsAndBlankLinesAndSortsById) {
  const auto config = parse_protection_config(
      "# classes\n"
      "\n"
      "   \t\n"
      "300 :class/c key=c\r\n"
      "  # indented comment\n"
      "100 :class/a key=a\n"
      "200 :class/b key=b");  // no final newline
  ASSERT_TRUE(config) << config.error().message;
  // The lines came as 300, 100, 200; the result is in ascending id.
  expect_classes(*config, {entry(100, "class/a", "a"), entry(200, "class/b", "b"), entry(300, "class/c", "c")});

  // Text without a class line is a valid, empty configuration and not an error.
  for (std::string_view empty : {"", "\n\n", "# nothing here\n"}) {
    const auto none = parse_protection_config(empty);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->classes.empty());
  }
}

TEST(ProtectionConfigTest, RefusesBadLinesNamingLineAndProblem) {
  // Line numbers start at 1 and count blank and comment lines too. Columns count bytes from 1, a
  // tab as one: in the 0x7f case the k is byte 18, so the control character is at column 19. A
  // carriage return before x is refused, though one before a newline is accepted in the tests
  // above.
  const struct {
    // A string_view, so that the NUL case can give its length of 19; a plain literal would end at
    // the NUL.
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"100", "line 1: expected a class id, an ident and key=<key-id>"},
      {"100 :class/a", "line 1: missing key=<key-id>"},
      {"# c\n\nx :class/a key=k", "line 3: class id \"x\" is not a number"},
      {"-100 :class/a key=k", "line 1: class id \"-100\" is not a number"},
      {"99999999999999999999 :class/a key=k", "line 1: class id \"99999999999999999999\" is not a number"},
      {"99 :class/a key=k",
       "line 1: class id 99 is outside 100..1000 (ids below 100 belong to the built-in attributes, ids above "
       "1000 to schema entities that transactions create)"},
      {"1001 :class/a key=k",
       "line 1: class id 1001 is outside 100..1000 (ids below 100 belong to the built-in attributes, ids above "
       "1000 to schema entities that transactions create)"},
      {"100 class/a key=k", "line 1: ident \"class/a\" is not a keyword such as :class/pii"},
      {"100 : key=k", "line 1: ident \":\" is not a keyword such as :class/pii"},
      {"100 :db/pii key=k", "line 1: ident :db/pii is in a namespace reserved for built-in attributes"},
      {"100 :db.x/pii key=k", "line 1: ident :db.x/pii is in a namespace reserved for built-in attributes"},
      {"100 :class/a key", "line 1: field \"key\" is not name=value"},
      {"100 :class/a key=", "line 1: field key has no value"},
      {"100 :class/a key=k key=j", "line 1: field key is given twice"},
      {"100 :class/a key=k algorithm=aes",
       "line 1: unknown field \"algorithm\" (known: key, epoch, scope, padding, on-missing-key, legacy-plaintext)"},
      {"100 :class/a key=k epoch=4294967296", "line 1: epoch \"4294967296\" is not a number from 0 to 4294967295"},
      {"100 :class/a key=k padding=1k", "line 1: padding \"1k\" is not a number from 0 to 4294967295"},
      {"100 :class/a key=k scope=Entity", "line 1: scope \"Entity\" is not attribute or entity"},
      {"100 :class/a key=k on-missing-key=drop", "line 1: on-missing-key \"drop\" is not redact, hide or error"},
      {"100 :class/a key=k legacy-plaintext=pass",
       "line 1: legacy-plaintext \"pass\" is not redact or pass-through"},
      {"100 :class/a key=k\n100 :class/b key=k", "line 2: class id 100 is already used on line 1"},
      {"100 :class/a key=k\n\n101 :class/a key=j", "line 3: ident :class/a is already used on line 1"},
      {"100 :class/a key=k\x0b", "line 1: control character 0x0b at column 19"},
      {"100\t:class/a key=k\x7f", "line 1: control character 0x7f at column 19"},
      {"100 :class/a key=k\rx", "line 1: control character 0x0d at column 19"},
      {std::string_view("100 :class/a key=\0k", 19), "line 1: control character 0x00 at column 18"},
  };
  for (const auto& c : cases) {
    const auto config = parse_protection_config(c.text);
    // Must stop here on a result that holds a value, because error() may not be called on it.
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace zetrel::transactor
