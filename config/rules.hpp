// The mail rules: which job a mail stands for, and how that job did. Programs
// that speak only mail (mdadm, smartd, unattended-upgrades, apticron,
// logwatch) tell no exit status; a rule names the job their mail is about and
// the result it tells, so that the front end's entry says so and
// quillpost-status shows the job as a row.
//
// Two files, each read only when it exists: the rules the package ships
// (kShippedRulesPath) and the administrator's (kLocalRulesPath). Both are TOML:
//
//   shipped-rules = true        # the administrator's file only: false leaves
//                               # every shipped rule out
//   [[rule]]
//   name = "mdadm-fail"         # unique in its file; how the other file names it
//   job = "mdadm"               # QUILLPOST_JOB
//   result = "error"            # ok, warning or error: QUILLPOST_RESULT, PRIORITY
//   from = "mdadm monitoring*"  # a glob over FROM (the From field, else -f)
//   subject = "Fail event on *" # a glob over SUBJECT
//   body = "contains this"      # a substring of the body
//   monitor = "mdadm"           # a Sentry monitor slug: a check-in per mail
//   enabled = false             # the rule is left out (a shipped one by name)
//
// A rule needs a name, a job, a result and at least one of from, subject and
// body; all it gives must match. The administrator's rules come first, in the
// order of the file; then the shipped rules, in theirs, less those whose name
// the administrator's file uses (a rule of the same name replaces the shipped
// one, `enabled = false` removes it). The first rule that matches wins.
//
// Globs, not regular expressions: a mail's texts come from anywhere, and a
// backtracking regex matcher (std::regex's) recurses per character and can
// take exponential time, so a crafted body could exhaust the stack or the
// run's time and lose the mail. A glob ("*" any run of characters, "?" one
// byte, every other character itself; the whole text must match) is matched
// without recursion in time bounded by the text's length times the pattern's,
// and a body is searched for a plain substring in its first kMaxBodyMatchBytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/file_system.hpp"

namespace config {

// Where the rules are read from. The shipped file is the Debian package's.
inline constexpr std::string_view kShippedRulesPath = "/usr/share/quillpost/rules.toml";
inline constexpr std::string_view kLocalRulesPath = "/etc/brindle/rules.toml";

// A rules file larger than this is refused rather than read.
inline constexpr std::size_t kMaxRulesFileBytes = std::size_t{256} << 10;
// The most rules a file may hold, and the longest pattern (from, subject,
// body) of one: together they bound the time a mail's matching takes.
inline constexpr std::size_t kMaxRules = 500;
inline constexpr std::size_t kMaxPatternBytes = 512;
// The bytes of a body that a rule's `body` is looked for in: what a program's
// report says of its result sits at its start.
inline constexpr std::size_t kMaxBodyMatchBytes = std::size_t{1} << 20;

// The type name of the failures of readRulesText and loadRules.
inline constexpr std::string_view kRulesErrorType = "quillpost::RulesError";

enum class RuleResult { kOk, kWarning, kError };

// "ok", "warning", "error".
std::string_view ruleResultName(RuleResult result);
// The entry's PRIORITY: 6 (info), 4 (warning), 3 (err).
int rulePriority(RuleResult result);

struct Rule {
  std::string name;
  std::string job;
  RuleResult result = RuleResult::kOk;
  std::optional<std::string> from;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::string monitor;  // "" when the rule sends no check-in
};

// One file as read.
struct RulesFile {
  std::vector<Rule> rules;            // the enabled rules, in the file's order
  std::vector<std::string> disabled;  // the names given `enabled = false`
  bool shippedRules = true;
};

// Reads a rules file's text. Fails, with kRulesErrorType, with
//   "line L, column C: <what is wrong>" for text that is not TOML (toml++'s words);
//   "line L: more than 1024 dots and opening brackets outside comment lines";
//   "rule N: <what is wrong>" or "rule N (NAME): <what is wrong>", N counting
//     from 1: "name is missing", "job is missing", "result is missing",
//     "result must be ok, warning or error", "KEY must be a string",
//     "enabled must be a boolean", "unknown key KEY", "nothing to match: give
//     from, subject or body", "KEY is longer than 512 bytes", "KEY is empty",
//     "monitor must be 1 to 50 of a-z, 0-9, - and _", "the name is used before";
//   "rule must be an array of tables", "shipped-rules must be a boolean",
//   "unknown key KEY" (at the top), "more than 500 rules".
[[nodiscard]] base::Result<RulesFile> readRulesText(std::string_view text);

// The rules in the order they are tried (see the top of this file).
std::vector<Rule> layerRules(const RulesFile* shipped, const RulesFile* local);

// Reads the files at `shippedPath` and `localPath` that exist and layers
// them. Fails, with kRulesErrorType, with "PATH: " + readRulesText's failure,
// or FileSystem::readFile's failure ("read PATH: file too large" above
// kMaxRulesFileBytes); a missing file is no failure.
[[nodiscard]] base::Result<std::vector<Rule>> loadRules(
    const base::FileSystem& files, std::string_view shippedPath = kShippedRulesPath,
    std::string_view localPath = kLocalRulesPath);

// What a rule looks at of a mail.
struct MailFacts {
  std::string_view from;
  std::string_view subject;
  std::string_view body;
};

// The first rule of `rules` that `mail` matches, or nullptr.
const Rule* firstMatchingRule(std::span<const Rule> rules, const MailFacts& mail);

// Whether the whole of `text` matches `pattern` ("*" any run of bytes, "?"
// one byte, any other byte itself).
bool globMatches(std::string_view pattern, std::string_view text);

}  // namespace config
