/*
 * Feeds small TOML texts and mails to the rule reader, loader and matchers, and compares what
 * comes back with expected values in case tables. Reading and loading results are flattened to one
 * line by describeRules, directly or through describeFile, so one expected string covers both the
 * rules and a failure message. The loader tests place their texts in an in-memory file system
 * under the two rules paths. The matching tests call globMatches directly, and firstMatchingRule
 * on rules that were parsed first.
 */
#include "config/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_file_system.hpp"

namespace config {
namespace {

// "name:job:result:monitor" for each rule, " | " between them; or the failure.
std::string describeRules(const base::Result<std::vector<Rule>>& rules) {
  // An empty rule list gives an empty string, so a failure needs this prefix to be told apart from
  // it.
  if (!rules) return "failed: " + rules.error().message();
  std::string text;
  for (const Rule& rule : *rules) {
    if (!text.empty()) text += " | ";
    // A rule without a monitor ends in a bare colon, as in "a:mdadm:ok:".
    text += rule.name + ":" + rule.job + ":" + std::string(ruleResultName(rule.result)) + ":" +
            rule.monitor;
  }
  return text;
}

// Only the rules reach the text. The shipped-rules setting is not shown, so its effect is checked
// through loadRules instead.
std::string describeFile(std::string_view text) {
  base::Result<RulesFile> file = readRulesText(text);
  if (!file) return "failed: " + file.error().message();
  return describeRules(file->rules);
}

// The failure cases also fix which fault is reported first: the rule with only a name lacks job,
// result and patterns, yet the message is about job. Rules are numbered from 1, and the name
// follows in brackets except when it is missing or a key is unknown. A rule switched off yields no
// entry but still claims its name, so using that name twice fails.
TEST(ReadRulesText, ReadsRulesAndNamesWhatIsWrong) {
  const struct {
    const char* name;
    // Owned strings, because some cases are built at run time: 1025 brackets is one past the limit
    // of 1024, and 513 bytes one past that of 512.
    std::string text;
    std::string rules;
  } kCases[] = {
      {"no rules", "", ""},
      {"two rules in the file's order",
       "[[rule]]\nname = 'b'\njob = 'mdadm'\nresult = 'error'\nsubject = 'Fail event *'\n"
       "monitor = 'md-raid'\n"
       "[[rule]]\nname = 'a'\njob = 'mdadm'\nresult = 'ok'\nfrom = 'mdadm*'\n",
       "b:mdadm:error:md-raid | a:mdadm:ok:"},
      {"a rule switched off needs only its name",
       "[[rule]]\nname = 'x'\nenabled = false\n[[rule]]\nname = 'y'\njob = 'j'\n"
       "result = 'warning'\nbody = 'text'\nenabled = true\n",
       "y:j:warning:"},
      {"not TOML", "[[rule]\n", "failed: line 1, column 8: "},
      {"too deep", "a = 1\n" + std::string(1025, '['),
       "failed: line 2: more than 1024 dots and opening brackets outside comment lines"},
      {"unknown key at the top", "rules = 1\n", "failed: unknown key rules"},
      {"rule is no array of tables", "rule = 'x'\n", "failed: rule must be an array of tables"},
      {"shipped-rules no boolean", "shipped-rules = 'no'\n",
       "failed: shipped-rules must be a boolean"},
      {"no name", "[[rule]]\njob = 'j'\n", "failed: rule 1: name is missing"},
      {"no job", "[[rule]]\nname = 'n'\n", "failed: rule 1 (n): job is missing"},
      {"no result", "[[rule]]\nname = 'n'\njob = 'j'\n", "failed: rule 1 (n): result is missing"},
      {"unknown result", "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'failed'\nfrom = 'x'\n",
       "failed: rule 1 (n): result must be ok, warning or error"},
      {"nothing to match", "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'ok'\n",
       "failed: rule 1 (n): nothing to match: give from, subject or body"},
      {"misspelt key", "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'ok'\nsubjet = 'x'\n",
       "failed: rule 1: unknown key subjet"},
      {"a pattern no string", "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'ok'\nfrom = 1\n",
       "failed: rule 1 (n): from must be a string"},
      {"an empty pattern", "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'ok'\nbody = ''\n",
       "failed: rule 1 (n): body is empty"},
      {"a pattern too long",
       "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'ok'\nsubject = '" + std::string(513, 'x') +
           "'\n",
       "failed: rule 1 (n): subject is longer than 512 bytes"},
      {"a monitor slug Sentry refuses",
       "[[rule]]\nname = 'n'\njob = 'j'\nresult = 'ok'\nfrom = 'x'\nmonitor = 'Md RAID'\n",
       "failed: rule 1 (n): monitor must be 1 to 50 of a-z, 0-9, - and _"},
      {"enabled no boolean", "[[rule]]\nname = 'n'\nenabled = 'no'\n",
       "failed: rule 1 (n): enabled must be a boolean"},
      {"a name twice",
       "[[rule]]\nname = 'n'\nenabled = false\n[[rule]]\nname = 'n'\nenabled = false\n",
       "failed: rule 2 (n): the name is used before"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string described = describeFile(c.text);
    // For a syntax error only the position is compared, as the rest is the TOML parser's own
    // wording. "[[rule]" has 7 characters, so the missing bracket is noticed at column 8. The
    // nesting failure names a line without a column and is therefore compared in full.
    if (c.rules.starts_with("failed: line 1, column")) {
      EXPECT_TRUE(described.starts_with(c.rules)) << described;
    } else {
      EXPECT_EQ(described, c.rules);
    }
  }
}

// The merged list starts with the administrator's rules in their own order, followed by the
// shipped rules whose names that file does not use. With one, two and three shipped, and a local
// file of mine, three and a disabled one, the result is mine, the local three, then two. The
// disabled entry adds nothing itself but still hides the shipped rule.
TEST(LoadRules, TheAdministratorsFileComesFirstAndOverridesByName) {
  const std::string shipped =
      "[[rule]]\nname = 'one'\njob = 'a'\nresult = 'ok'\nfrom = 'x'\n"
      "[[rule]]\nname = 'two'\njob = 'b'\nresult = 'ok'\nfrom = 'x'\n"
      "[[rule]]\nname = 'three'\njob = 'c'\nresult = 'ok'\nfrom = 'x'\n";
  const struct {
    const char* name;
    // No value means the file does not exist, which is not a failure: with both absent the list is
    // empty.
    std::optional<std::string> shipped;
    std::optional<std::string> local;
    const char* rules;
  } kCases[] = {
      {"no files", std::nullopt, std::nullopt, ""},
      {"the shipped rules alone", shipped, std::nullopt, "one:a:ok: | two:b:ok: | three:c:ok:"},
      {"the administrator's alone", std::nullopt,
       "[[rule]]\nname = 'mine'\njob = 'm'\nresult = 'warning'\nsubject = '*'\n",
       "mine:m:warning:"},
      {"one replaced, one switched off, one added", shipped,
       "[[rule]]\nname = 'mine'\njob = 'm'\nresult = 'ok'\nsubject = '*'\n"
       "[[rule]]\nname = 'three'\njob = 'c'\nresult = 'error'\nfrom = 'y'\nmonitor = 'c'\n"
       "[[rule]]\nname = 'one'\nenabled = false\n",
       "mine:m:ok: | three:c:error:c | two:b:ok:"},
      {"every shipped rule left out", shipped,
       "shipped-rules = false\n[[rule]]\nname = 'mine'\njob = 'm'\nresult = 'ok'\nbody = 'b'\n",
       "mine:m:ok:"},
      {"a broken shipped file", "[[rule]]\nname = 1\n", std::nullopt,
       "failed: /usr/share/quillpost/rules.toml: rule 1: name must be a string"},
      {"a broken administrator's file", shipped, "[[rule]]\nname = 'n'\n",
       "failed: /etc/brindle/rules.toml: rule 1 (n): job is missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new file system for each case, so a file from an earlier case cannot turn up in a later
    // one.
    base::FakeFileSystem files;
    if (c.shipped) files.files[std::string(kShippedRulesPath)] = *c.shipped;
    if (c.local) files.files[std::string(kLocalRulesPath)] = *c.local;
    // A failure in a file's contents carries its path in front of the reader's message, which
    // shows which of the two files is broken.
    EXPECT_EQ(describeRules(loadRules(files)), c.rules);
  }
}

TEST(LoadRules, AFileTooLargeIsRefused) {
  base::FakeFileSystem files;
  // One byte over the limit. The text is a single TOML comment, so its size is the only ground for
  // refusing it.
  files.files[std::string(kLocalRulesPath)] = std::string(kMaxRulesFileBytes + 1, '#');
  EXPECT_EQ(describeRules(loadRules(files)),
            "failed: read /etc/brindle/rules.toml: file too large");
}

// A star stands for any run of characters, even none, and a question mark for exactly one; case
// counts. In "*a*b*c" over "xxaxxbxxbxxc" the last star has to take "xxbxx" to reach the final c.
// One more x after that c leaves text over, so the match fails.
TEST(GlobMatches, MatchesTheWholeText) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } kCases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"Fail event on *", "Fail event on /dev/md0:host", true},
      {"Fail event on *", "FailSpare event on /dev/md0:host", false},
      {"*: SUCCESS", "unattended-upgrades result for host: SUCCESS", true},
      {"*: SUCCESS", "unattended-upgrades result for host: SUCCESS.", false},
      {"*a*b*c", "xxaxxbxxbxxc", true},
      {"*a*b*c", "xxaxxbxxbxxcx", false},
      {"**", "x", true},
      {"a*", "A", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(globMatches(c.pattern, c.text), c.matches);
  }
}

// A pattern of many stars over a long text that never matches: the walk
// stays within the text's length times the pattern's, and uses no stack per
// character (a backtracking matcher would recurse here).
TEST(GlobMatches, AHostileTextEndsInBoundedWork) {
  const std::string text(1 << 20, 'a');
  // The text holds no b, so the match must fail however the stars are stretched. The pattern has
  // 29 characters and the text 1,048,576, which bounds the walk at about 30 million steps.
  const std::string pattern = std::string(20, '*') + "a*a*a*a*b";
  EXPECT_FALSE(globMatches(pattern, text));
}

// The first two rules share a from pattern, so their order decides: a mail matching both gets the
// first, and one whose subject fails the first falls through to the second. The body pattern has
// no stars yet matches "2 packages upgraded", so it is looked for inside the body rather than
// against all of it.
TEST(FirstMatchingRule, TheFirstRuleWhoseEveryPatternMatchesWins) {
  base::Result<RulesFile> file = readRulesText(
      "[[rule]]\nname = 'both'\njob = 'a'\nresult = 'error'\nfrom = 'mdadm*'\n"
      "subject = 'Fail *'\n"
      "[[rule]]\nname = 'from'\njob = 'a'\nresult = 'ok'\nfrom = 'mdadm*'\n"
      "[[rule]]\nname = 'body'\njob = 'b'\nresult = 'warning'\nbody = 'upgraded'\n");
  ASSERT_TRUE(file);
  // The word starts exactly at the limit, so none of it lies in the part that is searched.
  const std::string farBody = std::string(kMaxBodyMatchBytes, 'x') + "upgraded";
  const struct {
    const char* name;
    MailFacts mail;
    const char* rule;
  } kCases[] = {
      {"every pattern of the first", {"mdadm monitoring <root>", "Fail event", ""}, "both"},
      {"the first's subject not", {"mdadm monitoring <root>", "TestMessage event", ""}, "from"},
      {"the body", {"root", "report", "2 packages upgraded\n"}, "body"},
      {"the body beyond what is searched", {"root", "report", farBody}, ""},
      {"none", {"root", "Cron <root@host> x", "upgrade"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Rule* rule = firstMatchingRule(file->rules, c.mail);
    // A null pointer means no rule matched and is shown as an empty name.
    EXPECT_EQ(rule ? rule->name : "", c.rule);
  }
}

}  // namespace
}  // namespace config
