#include "reporting/modules.hpp"

#include <absl/base/config.h>
#include <curl/curlver.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <utf8proc.h>
// toml++ 3.4 (Debian 13) names its inner headers .hpp, 3.3 (Debian 12) .h.
#if __has_include(<toml++/impl/version.hpp>)
#include <toml++/impl/version.hpp>
#else
#include <toml++/impl/version.h>
#endif

#include <boost/version.hpp>

// Library versions are known only as macros of their headers.
#define QUILLPOST_STRINGIFY_(x) #x
#define QUILLPOST_STRINGIFY(x) QUILLPOST_STRINGIFY_(x)

namespace reporting {
namespace {

// The transport loads libcurl at run time, so it counts only once it is in the
// process; RTLD_NOLOAD never loads it here. Its version is the one the
// transport was built against: asking the library itself could race with the
// send worker still initialising it.
void addLoadedCurl(nlohmann::json& modules) {
  void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return;
  modules["libcurl"] = LIBCURL_VERSION;
  ::dlclose(handle);
}

}  // namespace

std::string cxxRuntimeVersion() {
#if defined(__clang__)
  return QUILLPOST_STRINGIFY(_GLIBCXX_RELEASE);
#else
  return QUILLPOST_STRINGIFY(__GNUC__) "." QUILLPOST_STRINGIFY(
      __GNUC_MINOR__) "." QUILLPOST_STRINGIFY(__GNUC_PATCHLEVEL__);
#endif
}

std::string boostVersionText(long version) {
  return std::to_string(version / 100000) + "." + std::to_string(version / 100 % 1000) + "." +
         std::to_string(version % 100);
}

nlohmann::json builtInModules(std::string_view release) {
  nlohmann::json modules = nlohmann::json::object();
  modules["quillpost"] = std::string(release);
  modules["abseil"] = QUILLPOST_STRINGIFY(ABSL_LTS_RELEASE_VERSION) "." QUILLPOST_STRINGIFY(
      ABSL_LTS_RELEASE_PATCH_LEVEL);
  modules["boost"] = boostVersionText(BOOST_VERSION);
  modules["nlohmann-json"] =
      QUILLPOST_STRINGIFY(NLOHMANN_JSON_VERSION_MAJOR) "." QUILLPOST_STRINGIFY(
          NLOHMANN_JSON_VERSION_MINOR) "." QUILLPOST_STRINGIFY(NLOHMANN_JSON_VERSION_PATCH);
  modules["tomlplusplus"] = QUILLPOST_STRINGIFY(TOML_LIB_MAJOR) "." QUILLPOST_STRINGIFY(
      TOML_LIB_MINOR) "." QUILLPOST_STRINGIFY(TOML_LIB_PATCH);
  modules["utf8proc"] = utf8proc_version();
  modules["glibc"] = gnu_get_libc_version();
  modules["libstdc++"] = cxxRuntimeVersion();
#if defined(__clang__)
  modules["clang"] = __clang_version__;
#else
  modules["gcc"] = cxxRuntimeVersion();
#endif
  addLoadedCurl(modules);
  return modules;
}

}  // namespace reporting
