// The real source, through sd-bus (sd-bus(3)): the manager's
// ListUnitsByPatterns for the timers, LoadUnit for a unit's object path (it
// loads a unit not yet loaded, and answers "not-found" for one the machine
// lacks), and each property read on its own (sd_bus_get_property(3)) from the
// interfaces org.freedesktop.systemd1.Unit, .Timer and .Service, as
// org.freedesktop.systemd1(5) lists them. A time of 0 or UINT64_MAX
// (infinity) is none.
#include "cmd/quillpost-status/unit_source.hpp"

#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/errors.hpp"

namespace status {
namespace {

// Names the bus peer for every call and property read below. managerOnBus also passes it to the
// bus daemon as the name whose owner it looks for, so the two cannot drift apart.
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kTimer = "org.freedesktop.systemd1.Timer";
constexpr const char* kService = "org.freedesktop.systemd1.Service";
// The manager's own socket, which systemctl uses as root when there is no bus.
constexpr const char* kPrivateAddress = "unix:path=/run/systemd/private";

// An sd_bus_error freed at the end of its scope.
struct BusError {
  // Starts as the null error, which sd_bus_error_free accepts, so a call that never set it needs
  // no special case on any return path.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// An sd_bus_message reference dropped at the end of its scope.
struct Message {
  // Null until a call fills it. sd_bus_message_unref does nothing on null, so a failed call can
  // leave the scope by the same path. Strings read from a message point into it, so it must
  // outlive their use.
  sd_bus_message* message = nullptr;
  ~Message() { sd_bus_message_unref(message); }
};

// Prefers the text that came back in the bus error and falls back to the errno text when there is
// none. sd-bus returns errors as negative errno values, so the sign is turned before the lookup.
// Callers pass a null `error` for failures while reading a reply, where no bus error was filled
// in.
base::Failure managerFailure(std::string_view what, int negativeErrno, const sd_bus_error* error) {
  std::string reason = error != nullptr && sd_bus_error_is_set(error) && error->message != nullptr
                           ? std::string(error->message)
                           : base::systemText(-negativeErrno);
  return base::Failure("ask the service manager for " + std::string(what) + ": " + reason,
                       kManagerErrorType);
}

// Both "none" values are sifted out before the cast: UINT64_MAX would turn into -1, a time just
// before 1970, and 0 into 1970 itself.
std::optional<absl::Time> timeOfMicros(std::uint64_t micros) {
  if (micros == 0 || micros == UINT64_MAX) return std::nullopt;
  return absl::FromUnixMicros(static_cast<std::int64_t>(micros));
}

// Whole microseconds on `clock`, the unit of the manager's own times, so the two can be subtracted
// directly. For example 2 s and 1500 ns give 2000001.
std::uint64_t clockMicros(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Owns the bus connection. timers() lists the units first and then reads each one through
// readTimer, which goes through readUnitState, text and trivial for the single properties;
// unitState takes the same readUnitState path after unitPath. Every step hands a failure straight
// up, so a caller gets a complete answer or an error, never a half-filled one.
class SdBusUnits : public UnitSource {
 public:
  explicit SdBusUnits(sd_bus* bus) : bus_(bus) {}
  // Flushes, closes and drops the reference the constructor took over. Copying is deleted because
  // a second copy would release the same connection again.
  ~SdBusUnits() override { sd_bus_flush_close_unref(bus_); }
  SdBusUnits(const SdBusUnits&) = delete;
  SdBusUnits& operator=(const SdBusUnits&) = delete;

  base::Result<std::vector<TimerUnit>> timers() override {
    BusError error;
    Message reply;
    // The "asas" arguments are two string arrays, each given as a count and then its elements: 0
    // states, which filters nothing out by state, and 1 pattern, "*.timer".
    int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "ListUnitsByPatterns",
                               &error.error, &reply.message, "asas", 0, 1, "*.timer");
    if (r < 0) return std::unexpected(managerFailure("its timers", r, &error.error));
    std::vector<std::pair<std::string, std::string>> found;  // name, object path
    r = sd_bus_message_enter_container(reply.message, 'a', "(ssssssouso)");
    if (r < 0) return std::unexpected(managerFailure("its timers", r, nullptr));
    // sd-bus hands out pointers into `reply`, not copies. The pairs in `found` hold std::string
    // copies, so they stay valid whatever happens to the message.
    const char* name = nullptr;
    const char* path = nullptr;
    const char* unused = nullptr;
    std::uint32_t jobId = 0;
    // The read gives a positive number for each entry, 0 at the end of the array and a negative
    // errno on failure, so the check after the loop tells a finished list from a broken one. The
    // format must name all ten members of the struct, even those dropped into `unused`.
    while ((r = sd_bus_message_read(reply.message, "(ssssssouso)", &name, &unused, &unused, &unused,
                                    &unused, &unused, &path, &jobId, &unused, &unused)) > 0) {
      found.emplace_back(name, path);
    }
    if (r < 0) return std::unexpected(managerFailure("its timers", r, nullptr));
    // Gives the order by name that the interface promises; readTimer is then called in that order
    // and the result needs no sorting of its own.
    std::sort(found.begin(), found.end());

    std::vector<TimerUnit> timers;
    for (const auto& [timerName, timerPath] : found) {
      base::Result<TimerUnit> timer = readTimer(timerName, timerPath);
      // One timer that cannot be read fails the whole list. A timer that merely did not load is no
      // failure here: readTimer returns it with its state.
      if (!timer) return std::unexpected(timer.error());
      timers.push_back(std::move(*timer));
    }
    return timers;
  }

  base::Result<UnitState> unitState(const std::string& name) override {
    base::Result<std::string> path = unitPath(name);
    if (!path) return std::unexpected(path.error());
    return readUnitState(name, *path);
  }

 private:
  // Asks for the path rather than building it from the name, because object paths escape
  // characters such as "." and "-". A path in the answer does not mean the unit exists; the caller
  // has to look at its LoadState.
  base::Result<std::string> unitPath(const std::string& name) {
    BusError error;
    Message reply;
    int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "LoadUnit", &error.error,
                               &reply.message, "s", name.c_str());
    if (r < 0) return std::unexpected(managerFailure(name, r, &error.error));
    const char* path = nullptr;
    r = sd_bus_message_read(reply.message, "o", &path);
    if (r < 0) return std::unexpected(managerFailure(name, r, nullptr));
    return std::string(path);
  }

  // Reads one string property. `unit` and `member` serve the failure text, so a failed read names
  // both, as in "backup.timer LoadState".
  base::Result<std::string> text(const std::string& unit, const std::string& path,
                                 const char* interface, const char* member) {
    BusError error;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus_, kDestination, path.c_str(), interface, member,
                                             &error.error, &value);
    if (r < 0) return std::unexpected(managerFailure(unit + " " + member, r, &error.error));
    std::string result(value);
    // sd_bus_get_property_string allocates the string with malloc and leaves it to the caller, so
    // it is copied and then given to free, not delete.
    std::free(value);
    return result;
  }

  // Reads one fixed-size property. sd-bus writes through a plain pointer as many bytes as `type`
  // calls for, and the compiler cannot check that against T: 'b' needs an int, 'i' an int32_t and
  // 't' a uint64_t.
  template <typename T>
  base::Result<T> trivial(const std::string& unit, const std::string& path, const char* interface,
                          const char* member, char type) {
    BusError error;
    T value{};
    const int r = sd_bus_get_property_trivial(bus_, kDestination, path.c_str(), interface, member,
                                              &error.error, type, &value);
    if (r < 0) return std::unexpected(managerFailure(unit + " " + member, r, &error.error));
    return value;
  }

  base::Result<UnitState> readUnitState(const std::string& name, const std::string& path) {
    UnitState state;
    // Pairs each property with the field it fills, so the three share one read and one failure
    // path. The pointers aim into the local `state`, which is returned only after all of them are
    // written.
    for (auto [member, target] :
         {std::pair{"LoadState", &state.loadState}, std::pair{"ActiveState", &state.activeState},
          std::pair{"UnitFileState", &state.unitFileState}}) {
      base::Result<std::string> value = text(name, path, kUnit, member);
      if (!value) return std::unexpected(value.error());
      *target = std::move(*value);
    }
    // Read as int, since sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small
    // for what it writes.
    base::Result<int> result = trivial<int>(name, path, kUnit, "ConditionResult", 'b');
    if (!result) return std::unexpected(result.error());
    base::Result<std::uint64_t> checked =
        trivial<std::uint64_t>(name, path, kUnit, "ConditionTimestamp", 't');
    if (!checked) return std::unexpected(checked.error());
    // The timestamp is what separates "checked and failed" from "never checked": a result of 0
    // with a timestamp of 0 leaves this false.
    state.conditionFailed = *checked != 0 && *result == 0;
    return state;
  }

  base::Result<TimerUnit> readTimer(const std::string& name, const std::string& path) {
    TimerUnit timer;
    timer.name = name;
    base::Result<UnitState> state = readUnitState(name, path);
    if (!state) return std::unexpected(state.error());
    timer.state = std::move(*state);
    // A timer that did not load has no Timer interface to ask; the service it
    // would trigger is named after it.
    if (timer.state.loadState != "loaded") {
      // The listing asked for "*.timer", so the name is at least as long as the suffix cut off:
      // "backup.timer" has 12 characters, 6 are kept, and "backup.service" comes out.
      timer.service = name.substr(0, name.size() - std::string_view(".timer").size()) + ".service";
      return timer;
    }
    base::Result<std::string> service = text(name, path, kTimer, "Unit");
    if (!service) return std::unexpected(service.error());
    timer.service = std::move(*service);

    BusError error;
    Message reply;
    int r = sd_bus_get_property(bus_, kDestination, path.c_str(), kTimer, "TimersCalendar",
                                &error.error, &reply.message, "a(sst)");
    if (r < 0) return std::unexpected(managerFailure(name + " TimersCalendar", r, &error.error));
    r = sd_bus_message_enter_container(reply.message, 'a', "(sst)");
    // These point into the message being read and are copied by emplace_back. `next` is read only
    // because the struct has a third member; the next elapse comes from the timer's own properties
    // further down.
    const char* base = nullptr;
    const char* calendar = nullptr;
    std::uint64_t next = 0;
    // Testing `r` first lets a failed enter_container skip the loop and reach the check below, so
    // one check covers both the entering and the reading.
    while (r >= 0 &&
           (r = sd_bus_message_read(reply.message, "(sst)", &base, &calendar, &next)) > 0) {
      timer.calendars.emplace_back(base, calendar);
    }
    if (r < 0) return std::unexpected(managerFailure(name + " TimersCalendar", r, nullptr));

    // A second holder, because filling `reply` again would overwrite its pointer and lose the
    // first message's reference.
    Message spans;
    r = sd_bus_get_property(bus_, kDestination, path.c_str(), kTimer, "TimersMonotonic",
                            &error.error, &spans.message, "a(stt)");
    if (r < 0) return std::unexpected(managerFailure(name + " TimersMonotonic", r, &error.error));
    r = sd_bus_message_enter_container(spans.message, 'a', "(stt)");
    std::uint64_t span = 0;
    while (r >= 0 && (r = sd_bus_message_read(spans.message, "(stt)", &base, &span, &next)) > 0) {
      timer.spans.emplace_back(base, absl::Microseconds(static_cast<std::int64_t>(span)));
    }
    if (r < 0) return std::unexpected(managerFailure(name + " TimersMonotonic", r, nullptr));

    base::Result<std::uint64_t> realtime =
        trivial<std::uint64_t>(name, path, kTimer, "NextElapseUSecRealtime", 't');
    if (!realtime) return std::unexpected(realtime.error());
    base::Result<std::uint64_t> monotonic =
        trivial<std::uint64_t>(name, path, kTimer, "NextElapseUSecMonotonic", 't');
    if (!monotonic) return std::unexpected(monotonic.error());
    base::Result<std::uint64_t> last =
        trivial<std::uint64_t>(name, path, kTimer, "LastTriggerUSec", 't');
    if (!last) return std::unexpected(last.error());
    timer.nextElapse = timeOfMicros(*realtime);
    // Both "none" values must be kept out of the subtraction.
    if (*monotonic != 0 && *monotonic != UINT64_MAX) {
      // On the wall clock, as systemctl list-timers shows it.
      const std::int64_t ahead = static_cast<std::int64_t>(*monotonic) -
                                 static_cast<std::int64_t>(clockMicros(CLOCK_MONOTONIC));
      const absl::Time at =
          absl::FromUnixMicros(static_cast<std::int64_t>(clockMicros(CLOCK_REALTIME)) + ahead);
      // A timer may have both calendar and monotonic triggers, and whichever comes first starts
      // the service.
      if (!timer.nextElapse || at < *timer.nextElapse) timer.nextElapse = at;
    }
    timer.lastTrigger = timeOfMicros(*last);

    // The service is a unit of its own with its own object path, so its properties cannot be read
    // through the timer's.
    base::Result<std::string> servicePath = unitPath(timer.service);
    if (!servicePath) return std::unexpected(servicePath.error());
    base::Result<std::string> serviceLoad = text(timer.service, *servicePath, kUnit, "LoadState");
    if (!serviceLoad) return std::unexpected(serviceLoad.error());
    // A timer may trigger a unit that is no service (a path, a target), or
    // one that did not load: no run to tell.
    if (*serviceLoad != "loaded" || !timer.service.ends_with(".service")) return timer;
    base::Result<std::string> result = text(timer.service, *servicePath, kService, "Result");
    if (!result) return std::unexpected(result.error());
    base::Result<std::int32_t> code =
        trivial<std::int32_t>(timer.service, *servicePath, kService, "ExecMainCode", 'i');
    if (!code) return std::unexpected(code.error());
    base::Result<std::int32_t> status =
        trivial<std::int32_t>(timer.service, *servicePath, kService, "ExecMainStatus", 'i');
    if (!status) return std::unexpected(status.error());
    base::Result<std::uint64_t> started = trivial<std::uint64_t>(
        timer.service, *servicePath, kService, "ExecMainStartTimestamp", 't');
    if (!started) return std::unexpected(started.error());
    base::Result<std::uint64_t> exited =
        trivial<std::uint64_t>(timer.service, *servicePath, kService, "ExecMainExitTimestamp", 't');
    if (!exited) return std::unexpected(exited.error());
    // Filled only once all five reads have succeeded. On the earlier return for a unit without a
    // run, serviceRun keeps its defaults: an empty result, code 0 and no times.
    timer.serviceRun = {.result = std::move(*result),
                        .code = *code,
                        .status = *status,
                        .started = timeOfMicros(*started),
                        .exited = timeOfMicros(*exited)};
    return timer;
  }

  sd_bus* bus_;
};

// No manager to reach: the socket is not there, or nothing listens on it.
bool noManager(int negativeErrno) {
  return negativeErrno == -ENOENT || negativeErrno == -ECONNREFUSED || negativeErrno == -ENOTDIR;
}

// Whether the manager's name has an owner on `bus`: a bus without systemd
// (a container whose PID 1 is another program) has none.
bool managerOnBus(sd_bus* bus) {
  BusError error;
  Message reply;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error.error, &reply.message, "s",
                         kDestination) < 0 ||
      sd_bus_message_read(reply.message, "b", &owned) < 0) {
    return true;  // the calls themselves will say what is wrong
  }
  return owned != 0;
}

}  // namespace

base::Result<std::unique_ptr<UnitSource>> openSystemManager() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  // Asked only of the system bus, as the question goes to the bus daemon, and the private socket
  // opened below has none behind it.
  if (r >= 0 && !managerOnBus(bus)) {
    sd_bus_flush_close_unref(bus);
    return std::unique_ptr<UnitSource>();
  }
  // Other failures, such as a refused permission, do not lead to the private socket and are
  // reported below. Without root the missing bus simply counts as no manager.
  if (r < 0 && noManager(r) && ::geteuid() == 0) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, kPrivateAddress);
    if (r >= 0) r = sd_bus_start(bus);
    // sd_bus_unref returns null, so `bus` does not dangle after a failed start, and it accepts
    // null if sd_bus_new itself failed.
    if (r < 0) bus = sd_bus_unref(bus);
  }
  if (r < 0) {
    // Tested again because `r` may now hold the private socket's error instead of the bus's.
    if (noManager(r)) return std::unique_ptr<UnitSource>();
    return std::unexpected(base::Failure("connect to the service manager: " + base::systemText(-r),
                                         kManagerErrorType));
  }
  // Hands the connection over: from here the SdBusUnits destructor closes it.
  return std::make_unique<SdBusUnits>(bus);
}

}  // namespace status
