/*
 * Checks where the program looks for its configuration file and which one it picks. The
 * environment, working directory and files are all made up per test, so the machine's own HOME and
 * /etc play no part. configSearchDirectories turns HOME into an ordered directory list, and
 * findConfigFile returns the first existing candidate, going through the file names in one
 * directory before moving to the next.
 */
#include "config/search.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_file_system.hpp"

namespace config {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// With HOME "a/../../b//" and working directory /w/x, the first dot-dot cancels a, the second
// cancels x, and the doubled slash collapses, giving /w/b. An unset variable becomes nothing,
// "$1b" reads the variable 1 and keeps the b, and an unclosed "${x" leaves just x.
TEST(ConfigSearchDirectories, HomeExpansionAndNormalisation) {
  const struct {
    const char* name;
    base::Environment env;
    // No value stands for an unknown working directory. That costs only the directory under a
    // relative HOME; the two under /etc remain.
    std::optional<std::string> cwd;
    const char* directories;
  } kCases[] = {
      {"HOME unset", {}, "/w", "/etc/brindle /etc"},
      {"HOME set", {{"HOME", "/home/ann"}}, "/w", "/home/ann/.config/brindle /etc/brindle /etc"},
      {"HOME empty is relative to the working directory",
       {{"HOME", ""}},
       "/w/x",
       "/w/x/.config/brindle /etc/brindle /etc"},
      {"relative HOME with dot-dot",
       {{"HOME", "a/../../b//"}},
       "/w/x",
       "/w/b/.config/brindle /etc/brindle /etc"},
      {"dot-dot past the root",
       {{"HOME", "/../../h"}},
       "/w",
       "/h/.config/brindle /etc/brindle /etc"},
      {"variables in HOME",
       {{"HOME", "$BASE/${USER}x/$UNSET"}, {"BASE", "/srv"}, {"USER", "ann"}},
       "/w",
       "/srv/annx/.config/brindle /etc/brindle /etc"},
      {"bad references: ${} dropped, lone $ kept",
       {{"HOME", "/a${}b$/c${x"}},
       "/w",
       "/ab$/cx/.config/brindle /etc/brindle /etc"},
      {"a special variable name",
       {{"HOME", "/a$1b"}, {"1", "one"}},
       "/w",
       "/aoneb/.config/brindle /etc/brindle /etc"},
      // HOME is joined and normalised before its variables are replaced.
      {"dot-dot before expansion",
       {{"HOME", "$D/../.."}, {"D", "/etc/x"}},
       "/w",
       "/.config/brindle /etc/brindle /etc"},
      {"dot-dot after expansion",
       {{"HOME", "$D"}, {"D", "/etc/x/../../y"}},
       "/w",
       "/y/.config/brindle /etc/brindle /etc"},
      {"unknown working directory drops a relative HOME",
       {{"HOME", ""}},
       std::nullopt,
       "/etc/brindle /etc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    files.cwd = c.cwd;
    EXPECT_EQ(joined(configSearchDirectories(c.env, files)), c.directories);
  }
}

// Directory order outweighs name order: a file in the home directory without an extension beats a
// JSON file under /etc/brindle.
TEST(FindConfigFile, FirstPresentCandidateWins) {
  const struct {
    const char* name;
    std::vector<std::string> present;
    const char* chosen;  // nullptr: none
  } kCases[] = {
      {"nothing anywhere", {}, nullptr},
      {"an earlier directory hides the later ones",
       {"/etc/quillpost.toml", "/etc/brindle/quillpost.toml"},
       "/etc/brindle/quillpost.toml"},
      {"json before toml",
       {"/etc/brindle/quillpost.toml", "/etc/brindle/quillpost.json"},
       "/etc/brindle/quillpost.json"},
      {"home first",
       {"/etc/brindle/quillpost.json", "/home/ann/.config/brindle/quillpost"},
       "/home/ann/.config/brindle/quillpost"},
      {"no extension last", {"/etc/quillpost", "/etc/quillpost.ini"}, "/etc/quillpost.ini"},
      {"unknown extensions are not candidates",
       {"/etc/quillpost.conf", "/etc/quillpost.TOML"},
       nullptr},
      {"a file where a directory was expected is passed over",
       {"/home/ann/.config/brindle", "/etc/brindle", "/etc/quillpost.toml"},
       "/etc/quillpost.toml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeFileSystem files;
    // The contents stay empty because only the presence of a path counts here.
    for (const std::string& path : c.present) files.files[path] = "";
    std::optional<std::string> chosen = findConfigFile({{"HOME", "/home/ann"}}, files);
    // The null case is split off first, since a string must not be compared with a null pointer.
    // The dereference in the message runs only if the check fails, when there is a value to print.
    if (c.chosen == nullptr) {
      EXPECT_FALSE(chosen) << *chosen;
    } else {
      EXPECT_EQ(chosen.value_or("(none)"), c.chosen);
    }
  }
}

TEST(FindConfigFile, TriesTheNamesInOrder) {
  base::FakeFileSystem files;
  std::vector<std::string> expected;
  // The expected paths come from the list itself, so the rounds below show that the search follows
  // it, whatever its order.
  for (std::string_view name : kConfigFileNames) expected.push_back("/etc/" + std::string(name));
  // Each round removes the winner; the next name in the list must follow.
  for (const std::string& path : expected) files.files[path] = "";
  for (const std::string& path : expected) {
    // Without HOME only /etc/brindle and /etc are searched, and the first holds no files, so the
    // names in /etc alone decide.
    EXPECT_EQ(findConfigFile({}, files).value_or("(none)"), path);
    files.files.erase(path);
  }
  // Spelling the names out fixes the list's contents and order, which the rounds above would
  // accept in any arrangement.
  EXPECT_EQ(joined(expected),
            "/etc/quillpost.json /etc/quillpost.toml /etc/quillpost.yaml /etc/quillpost.yml "
            "/etc/quillpost.properties /etc/quillpost.props /etc/quillpost.prop "
            "/etc/quillpost.hcl /etc/quillpost.tfvars /etc/quillpost.dotenv /etc/quillpost.env "
            "/etc/quillpost.ini /etc/quillpost");
}

}  // namespace
}  // namespace config
