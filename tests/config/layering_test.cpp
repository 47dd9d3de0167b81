#include "config/layering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/tree.hpp"
#include "describe_settings.hpp"

namespace config {
namespace {

constexpr const char* kDefaults = "[d]\nj = true\ns = false\n[sentry]\ndsn = ''\n";

// The resolved tree of `defaults` under `file` (none: no file) and `env`.
std::string resolved(const char* defaults, std::optional<const char*> file,
                     const base::Environment& env) {
  base::Result<SettingsTable> defaultTree = readSettingsText(defaults);
  if (!defaultTree) return "defaults: " + defaultTree.error().message();
  std::optional<SettingsTable> fileTree;
  if (file) {
    base::Result<SettingsTable> parsed = readSettingsText(*file);
    if (!parsed) return "file: " + parsed.error().message();
    fileTree = std::move(*parsed);
  }
  return describeTree(resolveSettings(*defaultTree, fileTree ? &*fileTree : nullptr, env));
}

TEST(ResolveSettings, EnvironmentOverFileOverDefaults) {
  const struct {
    const char* name;
    std::optional<const char*> file;
    base::Environment env;
    const char* tree;
  } kCases[] = {
      {"defaults alone",
       std::nullopt,
       {},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"a file key replaces its default, the others stay",
       "[d]\ns = 1\n",
       {},
       "{d={j=boolean:true s=integer:1} sentry={dsn=string:}}"},
      {"keys of the file alone are kept",
       "top = 'x'\n[t]\nu = 2\n",
       {},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:} t={u=integer:2} top=string:x}"},
      {"a file value where the defaults have a table replaces the whole table",
       "d = 1\n",
       {},
       "{d=integer:1 sentry={dsn=string:}}"},
      {"an empty table of the file hides nothing",
       "[d]\n",
       {},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"a variable over the file, as text",
       "[sentry]\ndsn = 'file'\n",
       {{"QUILLPOST_SENTRY__DSN", "env"}},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:env}}"},
      {"a variable over a default",
       std::nullopt,
       {{"QUILLPOST_D__J", "0"}},
       "{d={j=string:0 s=boolean:false} sentry={dsn=string:}}"},
      {"an empty variable is unset",
       "[sentry]\ndsn = 'file'\n",
       {{"QUILLPOST_SENTRY__DSN", ""}},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:file}}"},
      {"a variable for a key that neither source has adds nothing",
       std::nullopt,
       {{"QUILLPOST_NOT__IN__FILE", "x"}, {"QUILLPOST_SENTRY__OTHER", "y"}},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"variable names are upper case",
       std::nullopt,
       {{"quillpost_sentry__dsn", "x"}, {"QUILLPOST_sentry__dsn", "y"}},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"a table variable hides the table in the file and the defaults",
       "[d]\nj = 1\nextra = 2\n",
       {{"QUILLPOST_D", "x"}},
       "{sentry={dsn=string:}}"},
      {"a key's own variable beats its table variable",
       std::nullopt,
       {{"QUILLPOST_D", "x"}, {"QUILLPOST_D__S", "1"}},
       "{d={s=string:1} sentry={dsn=string:}}"},
      {"an empty table variable hides nothing",
       std::nullopt,
       {{"QUILLPOST_D", ""}},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"an inner table variable hides that table only",
       "[a.b]\nc = 1\n[a]\nd = 2\n",
       {{"QUILLPOST_A__B", "x"}},
       "{a={d=integer:2} d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"a variable named like the start of a table's name hides nothing",
       std::nullopt,
       {{"QUILLPOST_SENT", "x"}, {"QUILLPOST_D__", "y"}},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
      {"a quoted dotted key is tried before the nested one",
       "\"d.j\" = 'quoted'\n[d]\nj = 'nested'\n",
       {},
       "{d={j=string:quoted s=boolean:false} sentry={dsn=string:}}"},
      {"a quoted key holding the first parts of the path",
       "[\"sentry.x\"]\ny = 1\n",
       {},
       "{d={j=boolean:true s=boolean:false} sentry={dsn=string: x={y=integer:1}}}"},
      {"a value where a later key needs a table gives way to it",
       "a = 1\n\"a.b\" = 2\n",
       {},
       "{a={b=integer:2} d={j=boolean:true s=boolean:false} sentry={dsn=string:}}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolved(kDefaults, c.file, c.env), c.tree);
  }
}

// A variable named after a table that a key's path crosses hides the key
// however deep it lies, at a cost that grows with the key's length only.
TEST(ResolveSettings, TableVariablesAtEveryDepth) {
  const char* file = "a.b.c.d.e = 1\na.b.x = 2\na.y = 3\n";
  const struct {
    const char* variable;
    const char* tree;
  } kCases[] = {
      {"QUILLPOST_A__B__C__D", "{a={b={x=integer:2} y=integer:3}}"},
      {"QUILLPOST_A__B", "{a={y=integer:3}}"},
      {"QUILLPOST_A", "{}"},
      {"QUILLPOST_A__B__C__D__E", "{a={b={c={d={e=string:v}} x=integer:2} y=integer:3}}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(resolved("", file, {{c.variable, "v"}}), c.tree);
  }
}

}  // namespace
}  // namespace config
