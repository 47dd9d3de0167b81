/*
 * Turns TOML rule text into checked rules, merges two such sets into one ordered list, and tests a
 * mail against that list. Text passes a structure bound, the TOML parser, then a check of the
 * top-level keys and of each rule table; the first problem refuses the whole file. Matching relies
 * on what reading enforced: patterns are non-empty and bounded in length, and an enabled rule has
 * at least one of them. The functions share no state, so a list once built can be matched against
 * many mails.
 */
#include "config/rules.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <utility>

#include "config/toml.hpp"
#include "config/tree.hpp"

namespace config {
namespace {

base::Failure rulesFailure(std::string text) {
  return base::Failure(std::move(text), kRulesErrorType);
}

bool isSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The message about `monitor` in readRule spells this number out, so the two must change together.
constexpr std::size_t kMaxSlugBytes = 50;

// The string at `key` of `table`: nothing when absent, the problem when it is
// no string, is empty or is too long.
std::optional<std::string> stringAt(const toml::table& table, std::string_view key,
                                    std::string& problem, std::size_t maxBytes) {
  // Absent and faulty both return nullopt; only `problem` tells them apart. It is left untouched
  // when the key is absent, so callers pass it in empty and test it before they test the result.
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const toml::value<std::string>* value = node->as_string();
  if (value == nullptr) {
    problem = std::string(key) + " must be a string";
    return std::nullopt;
  }
  if (value->get().empty()) {
    problem = std::string(key) + " is empty";
    return std::nullopt;
  }
  // Counts bytes, not characters, and the limit itself is allowed: with 512, a text of 512 bytes
  // passes and one of 513 is refused.
  if (value->get().size() > maxBytes) {
    problem = std::string(key) + " is longer than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
  }
  return value->get();
}

// Inverts ruleResultName by trying each result, so the two cannot disagree on spelling. The
// comparison is exact: "Error" names nothing.
std::optional<RuleResult> resultNamed(std::string_view name) {
  for (RuleResult result : {RuleResult::kOk, RuleResult::kWarning, RuleResult::kError}) {
    if (ruleResultName(result) == name) return result;
  }
  return std::nullopt;
}

// One [[rule]] table: the rule, or `enabled = false` (disabled set), or the
// problem.
struct ReadRule {
  // Filled in as the table is read, so a rule refused after its name was accepted still carries
  // that name for the failure's text.
  Rule rule;
  bool enabled = true;
  std::string problem;
};

ReadRule readRule(const toml::table& table) {
  constexpr std::string_view kKeys[] = {"name",    "job",  "result",  "from",
                                        "subject", "body", "monitor", "enabled"};
  ReadRule read;
  std::string& problem = read.problem;
  // Unknown keys are looked for before anything else, so a misspelt `subjct` is reported even in a
  // rule that is switched off, rather than silently widening what the rule matches.
  for (const auto& [key, node] : table) {
    static_cast<void>(node);
    if (std::ranges::find(kKeys, key.str()) == std::end(kKeys)) {
      problem = "unknown key " + std::string(key.str());
      return read;
    }
  }
  Rule& rule = read.rule;
  const std::optional<std::string> name = stringAt(table, "name", problem, kMaxPatternBytes);
  if (!problem.empty()) return read;
  if (!name) {
    problem = "name is missing";
    return read;
  }
  rule.name = *name;
  if (const toml::node* enabled = table.get("enabled")) {
    if (!enabled->is_boolean()) {
      problem = "enabled must be a boolean";
      return read;
    }
    // The return below comes before job, result and the patterns are looked at, so faults in their
    // values go unreported while the rule is off.
    read.enabled = enabled->as_boolean()->get();
    // A rule switched off needs nothing but its name.
    if (!read.enabled) return read;
  }
  const std::optional<std::string> job = stringAt(table, "job", problem, kMaxPatternBytes);
  if (!problem.empty()) return read;
  if (!job) {
    problem = "job is missing";
    return read;
  }
  rule.job = *job;
  const std::optional<std::string> result = stringAt(table, "result", problem, kMaxPatternBytes);
  if (!problem.empty()) return read;
  if (!result) {
    problem = "result is missing";
    return read;
  }
  const std::optional<RuleResult> named = resultNamed(*result);
  if (!named) {
    problem = "result must be ok, warning or error";
    return read;
  }
  rule.result = *named;
  // A key that is absent leaves its target as nullopt, which ruleMatches takes as no condition on
  // that field.
  for (auto [key, target] : {std::pair{"from", &rule.from}, std::pair{"subject", &rule.subject},
                             std::pair{"body", &rule.body}}) {
    *target = stringAt(table, key, problem, kMaxPatternBytes);
    if (!problem.empty()) return read;
  }
  // Without this check a rule with no condition would match every mail, and no rule after it would
  // ever be reached.
  if (!rule.from && !rule.subject && !rule.body) {
    problem = "nothing to match: give from, subject or body";
    return read;
  }
  const std::optional<std::string> monitor = stringAt(table, "monitor", problem, kMaxSlugBytes);
  // Whatever stringAt found wrong (not a string, empty, over 50 bytes) is replaced by the one
  // message that states the whole rule for a slug. An absent monitor passes and becomes "" below.
  if (!problem.empty() || (monitor && !std::ranges::all_of(*monitor, isSlugChar))) {
    problem = "monitor must be 1 to 50 of a-z, 0-9, - and _";
    return read;
  }
  rule.monitor = monitor.value_or("");
  return read;
}

base::Result<RulesFile> rulesOfTable(const toml::table& parsed) {
  RulesFile file;
  for (const auto& [key, node] : parsed) {
    if (key != "rule" && key != "shipped-rules") {
      return std::unexpected(rulesFailure("unknown key " + std::string(key.str())));
    }
  }
  if (const toml::node* shipped = parsed.get("shipped-rules")) {
    if (!shipped->is_boolean()) {
      return std::unexpected(rulesFailure("shipped-rules must be a boolean"));
    }
    file.shippedRules = shipped->as_boolean()->get();
  }
  const toml::node* rules = parsed.get("rule");
  if (rules == nullptr) return file;
  const toml::array* array = rules->as_array();
  if (array == nullptr || !array->is_array_of_tables()) {
    return std::unexpected(rulesFailure("rule must be an array of tables"));
  }
  // Checked before any rule is read; rules that are switched off count towards the limit too.
  if (array->size() > kMaxRules) {
    return std::unexpected(rulesFailure("more than " + std::to_string(kMaxRules) + " rules"));
  }
  std::set<std::string, std::less<>> names;
  std::size_t number = 0;
  for (const toml::node& node : *array) {
    ++number;
    // as_table cannot give null here, since is_array_of_tables held for the whole array.
    ReadRule read = readRule(*node.as_table());
    // The name is recorded only for a rule without a problem, and before `enabled` is looked at,
    // so an enabled and a disabled rule of the same name also clash.
    if (read.problem.empty() && !names.insert(read.rule.name).second) {
      read.problem = "the name is used before";
    }
    if (!read.problem.empty()) {
      std::string where = "rule " + std::to_string(number);
      if (!read.rule.name.empty()) where += " (" + read.rule.name + ")";
      return std::unexpected(rulesFailure(where + ": " + read.problem));
    }
    if (read.enabled) {
      file.rules.push_back(std::move(read.rule));
    } else {
      file.disabled.push_back(std::move(read.rule.name));
    }
  }
  return file;
}

// The first `limit` bytes of `text`.
std::string_view headOf(std::string_view text, std::size_t limit) {
  return text.substr(0, std::min(text.size(), limit));
}

// The conditions are joined by "and", with the body search last because it may have to go through
// far more text than the globs.
bool ruleMatches(const Rule& rule, const MailFacts& mail) {
  if (rule.from && !globMatches(*rule.from, mail.from)) return false;
  if (rule.subject && !globMatches(*rule.subject, mail.subject)) return false;
  if (rule.body) {
    // The text sought must lie wholly within this head; one that begins inside it and ends beyond
    // does not match.
    const std::string_view body = headOf(mail.body, kMaxBodyMatchBytes);
    // Boyer-Moore: linear in the body whatever the pattern.
    const std::boyer_moore_searcher searcher(rule.body->begin(), rule.body->end());
    if (std::search(body.begin(), body.end(), searcher) == body.end()) return false;
  }
  return true;
}

}  // namespace

std::string_view ruleResultName(RuleResult result) {
  switch (result) {
    case RuleResult::kOk:
      return "ok";
    case RuleResult::kWarning:
      return "warning";
    case RuleResult::kError:
      return "error";
  }
  return "ok";
}

// A lower number is more severe, so these values do not follow the enumerators' order.
int rulePriority(RuleResult result) {
  switch (result) {
    case RuleResult::kOk:
      return 6;
    case RuleResult::kWarning:
      return 4;
    case RuleResult::kError:
      return 3;
  }
  return 6;
}

base::Result<RulesFile> readRulesText(std::string_view text) {
  // Done ahead of the parse, so that text over the bound never reaches the parser.
  if (const std::optional<std::size_t> line = lineOfExcessStructure(text)) {
    return std::unexpected(rulesFailure("line " + std::to_string(*line) + ": more than " +
                                        std::to_string(kMaxStructureMarks) +
                                        " dots and opening brackets outside comment lines"));
  }
  // toml::parse_error derives from std::exception, so its handler has to stand first or the line
  // and column would be lost. rulesOfTable runs inside the block as well, which turns an exception
  // from building the rules into a failure too.
  try {
    const toml::table parsed = toml::parse(text);
    return rulesOfTable(parsed);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return std::unexpected(rulesFailure("line " + std::to_string(at.line) + ", column " +
                                        std::to_string(at.column) + ": " +
                                        std::string(e.description())));
  } catch (const std::exception& e) {
    // The reader reports running out of memory by throwing too.
    return std::unexpected(rulesFailure(e.what()));
  }
}

std::vector<Rule> layerRules(const RulesFile* shipped, const RulesFile* local) {
  std::vector<Rule> rules;
  // Holds views into the names owned by `local`, not by the copies in `rules`, whose strings may
  // move as that vector grows.
  std::set<std::string_view> named;
  if (local != nullptr) {
    for (const Rule& rule : local->rules) {
      rules.push_back(rule);
      named.insert(rule.name);
    }
    // With local rules A and B, B disabled, and shipped rules B, C and A, the result is A (local),
    // then C.
    named.insert(local->disabled.begin(), local->disabled.end());
  }
  // Only the local file's switch is consulted; `shippedRules` in the shipped file has no effect
  // here.
  if (shipped == nullptr || (local != nullptr && !local->shippedRules)) return rules;
  for (const Rule& rule : shipped->rules) {
    if (!named.contains(rule.name)) rules.push_back(rule);
  }
  return rules;
}

base::Result<std::vector<Rule>> loadRules(const base::FileSystem& files,
                                          std::string_view shippedPath,
                                          std::string_view localPath) {
  // Index 0 is the shipped file and 1 the local one, in step with `paths`. A slot left empty
  // becomes the null pointer that layerRules takes for a missing file.
  std::optional<RulesFile> read[2];
  const std::string paths[2] = {std::string(shippedPath), std::string(localPath)};
  for (int i = 0; i < 2; ++i) {
    // One look per file: most machines have no administrator's file.
    const std::optional<base::FileKind> kind = files.kindOf(paths[i]);
    if (!kind) continue;
    base::Result<std::string> text = files.readFile(paths[i], kMaxRulesFileBytes);
    // Passed on unchanged, whereas a failure from readRulesText knows no path and gets it put in
    // front below.
    if (!text) return std::unexpected(text.error());
    base::Result<RulesFile> rules = readRulesText(*text);
    if (!rules) return std::unexpected(rulesFailure(paths[i] + ": " + rules.error().message()));
    read[i] = std::move(*rules);
  }
  return layerRules(read[0] ? &*read[0] : nullptr, read[1] ? &*read[1] : nullptr);
}

// The pointer leads into the caller's `rules` and is valid only as long as that storage is.
const Rule* firstMatchingRule(std::span<const Rule> rules, const MailFacts& mail) {
  for (const Rule& rule : rules) {
    if (ruleMatches(rule, mail)) return &rule;
  }
  return nullptr;
}

// The classic two-index walk: on a mismatch after a "*", the star takes one
// byte more and matching resumes after it. Each byte of `text` is passed over
// at most once per byte of `pattern`, and nothing recurses.
bool globMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  // Only the latest star is remembered: whatever an earlier one could still take, the later one
  // can take instead.
  std::optional<std::size_t> star;  // the pattern's index after the last "*"
  std::size_t starText = 0;         // where in `text` that star's run ends now
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star) {
      // For "a*c" over "abcc", the star first takes nothing, then "b"; "c" matches but text is
      // left over, so it takes "bc" and the last "c" ends both.
      p = *star;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too soon: "ab" over "a" stops with p at 1 of 2.
  return p == pattern.size();
}

}  // namespace config
