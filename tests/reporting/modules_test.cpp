#include "reporting/modules.hpp"

#include <curl/curlver.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <boost/version.hpp>
#include <string>

#include "reporting/event_contexts.hpp"

namespace {

TEST(BuiltInModules, NamesTheProgramAndEachLibraryWithItsVersion) {
  const nlohmann::json modules = reporting::builtInModules("v0.0.0-20260301140509-0123456789ab");
  EXPECT_EQ(modules["quillpost"], "v0.0.0-20260301140509-0123456789ab");
  EXPECT_EQ(modules["utf8proc"], utf8proc_version());
  EXPECT_EQ(modules["boost"], reporting::boostVersionText(BOOST_VERSION));
  for (const char* name :
       {"abseil", "boost", "nlohmann-json", "tomlplusplus", "utf8proc", "glibc", "libstdc++"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(modules.contains(name));
    ASSERT_TRUE(modules[name].is_string());
    EXPECT_FALSE(modules[name].get<std::string>().empty());
  }
}

TEST(BuiltInModules, NameTheHttpLibraryOnceLoaded) {
  EXPECT_FALSE(reporting::builtInModules("v1").contains("libcurl"));
  // Loaded as the transport loads it, and left loaded as the transport leaves
  // it: unloading runs the finalisers of its TLS libraries, whose thread-local
  // blocks LeakSanitizer's exit scan can then trip over.
  ASSERT_NE(::dlopen("libcurl.so.4", RTLD_NOW), nullptr);
  EXPECT_EQ(reporting::builtInModules("v1")["libcurl"], LIBCURL_VERSION);
}

TEST(BoostVersionText, SplitsTheVersionNumber) {
  const struct {
    long number;
    const char* text;
  } kCases[] = {{107400, "1.74.0"}, {108302, "1.83.2"}, {200000, "2.0.0"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(reporting::boostVersionText(c.number), c.text);
  }
}

TEST(RuntimeContext, TakesTheCountersFromTheProcessStatus) {
  const struct {
    const char* name;
    const char* status;
    nlohmann::json threads;
    nlohmann::json resident;
  } kCases[] = {
      {"both", "Name:\tquillpost\nVmRSS:\t    2048 kB\nThreads:\t3\n", 3, 2048 * 1024},
      {"none", "Name:\tquillpost\n", nullptr, nullptr},
      {"empty", "", nullptr, nullptr},
      {"unreadable numbers", "Threads:\tmany\nVmRSS:\t12 MB\n", nullptr, nullptr},
      {"prefix of another key", "ThreadsX:\t9\nVmRSSy:\t1 kB\n", nullptr, nullptr},
      {"overflowing", "VmRSS:\t18446744073709551615 kB\nThreads:\t99999999999999999999999\n",
       nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json runtime = reporting::runtimeContext(c.status);
    EXPECT_EQ(runtime.value("threads", nlohmann::json()), c.threads);
    EXPECT_EQ(runtime.value("resident_memory_bytes", nlohmann::json()), c.resident);
    EXPECT_EQ(runtime["name"], "libstdc++");
    EXPECT_FALSE(runtime["version"].get<std::string>().empty());
  }
}

TEST(RuntimeContext, ReadsThisProcess) {
  const nlohmann::json runtime = reporting::runtimeContext(reporting::readProcessStatus());
  EXPECT_GE(runtime["threads"].get<int>(), 1);
  EXPECT_GT(runtime["resident_memory_bytes"].get<long long>(), 0);
}

TEST(DescriptiveContexts, NameTheMachine) {
  const nlohmann::json device = reporting::deviceContext(8);
  EXPECT_EQ(device["processor_count"], 8);
#if defined(__x86_64__)
  EXPECT_EQ(device["arch"], "amd64");
#endif
  EXPECT_EQ(reporting::osContext()["name"], "linux");
}

}  // namespace
