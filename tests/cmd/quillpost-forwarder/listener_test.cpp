/*
 * Checks which DSNs the listener accepts and when it refuses to take over a socket passed by the
 * service manager. Both functions get what they decide on as arguments, so no socket is opened and
 * the real environment is not touched.
 */
#include "cmd/quillpost-forwarder/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace forwarder {
namespace {

TEST(Admits, TakesTheSystemsDsnOrAnyWhenAllowed) {
  const std::string system = "https://pub@sentry.example/1";
  // The flag in the rules lifts the comparison with the system's DSN but not the checks on the
  // text: it must still parse and hold no control character. An empty system DSN matches nothing,
  // so without the flag all are refused.
  const struct {
    const char* name;
    AdmissionRules rules;
    std::string dsn;
    bool taken;
  } kCases[] = {
      {"the system's", {system, false}, system, true},
      {"another", {system, false}, "https://other@sentry.example/2", false},
      {"another, allowed", {system, true}, "https://other@sentry.example/2", true},
      {"none configured", {"", false}, system, false},
      {"unreadable, allowed", {system, true}, "not a dsn", false},
      {"control character, allowed", {system, true}, "https://pub@sentry.example/1\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admits(c.rules, c.dsn), c.taken);
  }
}

TEST(ActivatedSocket, TakesDescriptorThreeOnlyWhenPassedToThisProcess) {
  const int pid = ::getpid();
  const std::string self = std::to_string(pid);
  // In the protocol of socket activation, LISTEN_PID names the process the descriptors are meant
  // for. A process that inherits the variables from its parent must not take descriptor 3, which
  // may be something else there. A count of 0 is reported like a missing variable.
  const struct {
    const char* name;
    base::Environment environment;
    std::string failure;
  } kCases[] = {
      {"nothing passed", {}, "socket activation: LISTEN_FDS not set"},
      {"no descriptors",
       {{"LISTEN_FDS", "0"}, {"LISTEN_PID", self}},
       "socket activation: LISTEN_FDS not set"},
      {"another process's",
       {{"LISTEN_FDS", "1"}, {"LISTEN_PID", "1"}},
       "socket activation: LISTEN_PID is not this process"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<base::UniqueFd> fd = activatedSocket(c.environment, pid);
    // error() may be read only from a failed result, hence the ASSERT.
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), c.failure);
  }
}

}  // namespace
}  // namespace forwarder
