// A second unit of the fixture program, sharing types with the first, so that
// dwz has debug information to move into a partial unit that both import.
#include <map>
#include <string>
#include <vector>

namespace fixture {

std::size_t countWords(const std::vector<std::string>& words) {
  std::map<std::string, std::size_t> counts;
  for (const std::string& word : words) ++counts[word];
  return counts.size();
}

}  // namespace fixture
