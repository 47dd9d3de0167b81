#include "config/configuration.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/loader.hpp"
#include "config/tree.hpp"
#include "describe_settings.hpp"
#include "fake_file_system.hpp"

namespace config {
namespace {

TEST(DefaultConfig, IsTheBuiltinText) {
  EXPECT_EQ(defaultConfig.size(), 164u);
  EXPECT_EQ(defaultConfig,
            "[destinations]\n\n# Log mails to systemd journal\njournal_enabled = true\n\n"
            "# Log mails to Sentry as messages\nsentry_enabled = false\n\n[sentry]\ndsn = \"\"\n"
            "environment = \"\"\n");
}

// The example that the package installs (packaging/quillpost.toml.example)
// says that it holds the built-in defaults: it must hold exactly their keys and
// values, and a run that reads it as its file must get what a run without a
// file gets.
TEST(ExampleConfig, HoldsTheBuiltinDefaults) {
  std::ifstream file(QUILLPOST_EXAMPLE_CONFIG);
  ASSERT_TRUE(file) << "cannot open " << QUILLPOST_EXAMPLE_CONFIG;
  std::ostringstream example;
  example << file.rdbuf();

  base::Result<SettingsTable> exampleTree = readSettingsText(example.str());
  ASSERT_TRUE(exampleTree) << exampleTree.error().message();
  base::Result<SettingsTable> builtinTree = readSettingsText(defaultConfig);
  ASSERT_TRUE(builtinTree) << builtinTree.error().message();
  EXPECT_EQ(describeTree(*exampleTree), describeTree(*builtinTree));
  EXPECT_NE(describeTree(*builtinTree), "{}");

  // The example as the file found at /etc/brindle, over no built-in text.
  base::FakeFileSystem withExample;
  withExample.files["/etc/brindle/quillpost.toml"] = example.str();
  std::expected<Configuration, LoadFailure> fromExample =
      loadConfiguration("", base::Host(), withExample);
  ASSERT_TRUE(fromExample) << fromExample.error().failure.message();
  std::expected<Configuration, LoadFailure> builtin =
      loadConfiguration(defaultConfig, base::Host(), base::FakeFileSystem());
  ASSERT_TRUE(builtin) << builtin.error().failure.message();
  EXPECT_EQ(describeConfiguration(*fromExample), describeConfiguration(*builtin));
}

}  // namespace
}  // namespace config
