// Fuzzes the mail rules: the input read as a rules file, and split at its
// first NUL byte into a pattern and a text for the glob. Properties:
//   - a file read holds at most kMaxRules rules, each with a name, a job and
//     something to match, no pattern longer than kMaxPatternBytes;
//   - a pattern without "*" and "?" matches only itself;
//   - "*" + s + "*" matches exactly the texts that contain s (s without "*"
//     and "?"), as a substring search says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/rules.hpp"
#include "property.hpp"

namespace {

bool withinBound(const std::optional<std::string>& pattern) {
  return !pattern || (!pattern->empty() && pattern->size() <= config::kMaxPatternBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (base::Result<config::RulesFile> file = config::readRulesText(input)) {
    fuzz::require(file->rules.size() <= config::kMaxRules, "at most kMaxRules rules");
    for (const config::Rule& rule : file->rules) {
      fuzz::require(!rule.name.empty() && !rule.job.empty(), "a rule has a name and a job");
      fuzz::require(rule.from || rule.subject || rule.body, "a rule has something to match");
      fuzz::require(withinBound(rule.from) && withinBound(rule.subject) && withinBound(rule.body),
                    "a pattern is within its bound");
    }
  }

  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view text = input.substr(nul + 1);
  const bool literal = pattern.find_first_of("*?") == std::string_view::npos;
  const bool matches = config::globMatches(pattern, text);
  if (literal) {
    fuzz::require(matches == (pattern == text), "a literal pattern matches only itself");
    const std::string around = "*" + std::string(pattern) + "*";
    fuzz::require(config::globMatches(around, text) == (text.find(pattern) != std::string::npos),
                  "*s* matches the texts that contain s");
  }
  return 0;
}
