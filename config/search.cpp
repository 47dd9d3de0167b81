#include "config/search.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace config {

const std::array<std::string_view, 13> kConfigFileNames = {
    "quillpost.json",   "quillpost.toml",       "quillpost.yaml",
    "quillpost.yml",    "quillpost.properties", "quillpost.props",
    "quillpost.prop",   "quillpost.hcl",        "quillpost.tfvars",
    "quillpost.dotenv", "quillpost.env",        "quillpost.ini",
    "quillpost"};

namespace {

bool isShellSpecial(char c) {
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

bool isNameChar(char c) { return c == '_' || base::isAsciiAlnum(c); }

// The name of the reference that follows a "$" and how many bytes it spans. An
// empty name with a nonzero width is bad syntax ("${}", an unclosed "${"), whose
// bytes are dropped; an empty name with width zero leaves the "$" as it is.
std::pair<std::string_view, std::size_t> referenceAfterDollar(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '}') continue;
      if (i == 1) return {{}, 2};
      return {s.substr(1, i - 1), i + 1};
    }
    return {{}, 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string expandVariables(std::string_view text, const base::Environment& environment) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t j = 0; j + 1 < text.size(); ++j) {
    if (text[j] != '$') continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = referenceAfterDollar(text.substr(j + 1));
    if (!name.empty()) {
      auto variable = environment.find(name);
      if (variable != environment.end()) out += variable->second;
    } else if (width == 0) {
      out += '$';
    }
    j += width;
    copied = j + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// Lexical normalisation: single slashes, no "." elements, each ".." taking away
// the element before it (or dropped at the root), no trailing slash.
std::string normalisedPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string pathInDirectory(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::vector<std::string> configSearchDirectories(const base::Environment& environment,
                                                 const base::FileSystem& files) {
  std::vector<std::string> candidates;
  if (auto home = environment.find("HOME"); home != environment.end()) {
    // Empty parts are dropped, so an empty HOME leaves a relative directory.
    candidates.push_back(normalisedPath(home->second.empty() ? ".config/brindle"
                                                             : home->second + "/.config/brindle"));
  }
  candidates.push_back("/etc/brindle");
  candidates.push_back("/etc");

  std::vector<std::string> directories;
  std::optional<std::optional<std::string>> workingDirectory;
  for (const std::string& candidate : candidates) {
    std::string directory = expandVariables(candidate, environment);
    if (!directory.starts_with('/')) {
      if (!workingDirectory) workingDirectory = files.workingDirectory();
      if (!*workingDirectory) continue;
      directory = **workingDirectory + "/" + directory;
    }
    directory = normalisedPath(directory);
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
  }
  return directories;
}

std::optional<std::string> findConfigFile(const base::Environment& environment,
                                          const base::FileSystem& files) {
  for (const std::string& directory : configSearchDirectories(environment, files)) {
    // Nothing can be found in a directory that is not there (nor in one whose
    // status cannot be read): one look instead of one per name, at each start.
    if (files.kindOf(directory) != base::FileKind::kDirectory) continue;
    for (std::string_view name : kConfigFileNames) {
      std::string path = pathInDirectory(directory, name);
      const std::optional<base::FileKind> kind = files.kindOf(path);
      if (kind && *kind != base::FileKind::kDirectory) return path;
    }
  }
  return std::nullopt;
}

}  // namespace config
