/*
 * Finds the systemd timer behind the running service and turns its calendar into five crontab
 * fields, or into the reason why that cannot be done. timerSchedule drives the chain: the cgroup
 * text gives the service, a first systemctl call its timer, a second the timer's calendars, and a
 * single calendar goes on to crontabOfCalendar. Each step needs the name found by the one before,
 * so the first failure ends the chain. The systemctl call comes in as a parameter, which lets the
 * chain run without starting a process. The conversions between work on text alone and share no
 * state.
 */
#include "cmd/quillpost-run/timer.hpp"

#include <array>
#include <cstdint>

#include "base/subprocess.hpp"
#include "base/text.hpp"

namespace runner {
namespace {

using Answer = std::variant<std::string, std::string>;

// The answer of crontabOfCalendar, its crontab (index 0) or its reason (1).
Answer crontab(std::string fields) { return Answer(std::in_place_index<0>, std::move(fields)); }
// Both alternatives have the same type, so the variant can only be built and read by index: access
// by type would not compile.
Answer noCrontab(std::string reason) { return Answer(std::in_place_index<1>, std::move(reason)); }

// Keeps empty parts: "a,,b" gives three and an empty text gives one empty part, so the result
// always has an element. The parts are views into `text` and must not outlive what it points to.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Printing the parsed value afresh drops leading zeros, so "03" becomes "3".
std::optional<std::string> number(std::string_view text, std::uint64_t max) {
  const std::optional<std::uint64_t> value = base::parseWholeNumber(text, max);
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// A field of the date or the time ("*", "01,15", "08..17", "00/15") in
// crontab form, its values at most `max`.
std::optional<std::string> cronField(std::string_view field, std::uint64_t max) {
  if (field == "*") return "*";
  std::string out;
  for (std::string_view item : split(field, ',')) {
    std::string_view step;
    // The step is cut off first, so that "08..17/2" leaves "08..17" to be read as a range and the
    // result is "8-17/2".
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      step = item.substr(slash + 1);
      item = item.substr(0, slash);
    }
    std::string range;
    if (item == "*") {
      range = "*";
    } else if (const std::size_t dots = item.find(".."); dots != std::string_view::npos) {
      const auto from = number(item.substr(0, dots), max);
      const auto to = number(item.substr(dots + 2), max);
      if (!from || !to) return std::nullopt;
      range = *from + "-" + *to;
    } else {
      // In the minutes, whose `max` is 59, "00/15" becomes "0-59/15", while "05" without a step is
      // just "5".
      const auto value = number(item, max);
      if (!value) return std::nullopt;
      // systemd's "A/N" runs from A to the field's end.
      range = step.empty() ? *value : *value + "-" + std::to_string(max);
    }
    if (!step.empty()) {
      const auto every = number(step, max);
      // A step of zero would never advance. Comparing with "0" is enough, because number has
      // already turned "00" into it.
      if (!every || *every == "0") return std::nullopt;
      range += "/" + *every;
    }
    out += (out.empty() ? "" : ",") + range;
  }
  return out;
}

// The position of a name is its crontab number, Sunday being 0, so the order must stay as it is.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

std::optional<int> weekday(std::string_view name) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
    if (base::equalsIgnoringAsciiCase(name, kWeekdays[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "Mon..Fri,Sun" as "1-5,0"; a range through Sunday ("Sat..Mon") as its days.
std::optional<std::string> cronWeekdays(std::string_view field) {
  std::string out;
  const auto add = [&](std::string item) { out += (out.empty() ? "" : ",") + item; };
  for (std::string_view item : split(field, ',')) {
    if (const std::size_t dots = item.find(".."); dots != std::string_view::npos) {
      const auto from = weekday(item.substr(0, dots));
      const auto to = weekday(item.substr(dots + 2));
      if (!from || !to) return std::nullopt;
      if (*from <= *to) {
        add(std::to_string(*from) + "-" + std::to_string(*to));
      } else {
        for (int day = *from; day != (*to + 1) % 7; day = (day + 1) % 7) add(std::to_string(day));
      }
      continue;
    }
    const auto day = weekday(item);
    if (!day) return std::nullopt;
    add(std::to_string(*day));
  }
  return out;
}

// A date starts with a digit or "*", so a leading letter tells weekdays apart from it.
bool looksLikeWeekdays(std::string_view word) {
  return !word.empty() && base::isAsciiAlpha(word.front()) &&
         word.find(':') == std::string_view::npos;
}

}  // namespace

// "Mon..Fri *-*-* 03:00:00" is cut into the weekdays, the date parts "*", "*", "*" and the time
// parts "03", "00", "00". The first four fields give "0 3 * * " and the weekdays "1-5". The forms
// that crontab lacks are refused before the fields are converted, so that the reason names the
// real obstacle and not just a field that did not parse.
std::variant<std::string, std::string> crontabOfCalendar(std::string_view calendar) {
  // systemd's "weekly" means Monday at midnight, hence the 1 in the last field.
  static constexpr std::pair<std::string_view, std::string_view> kShorthands[] = {
      {"minutely", "* * * * *"}, {"hourly", "0 * * * *"},  {"daily", "0 0 * * *"},
      {"weekly", "0 0 * * 1"},   {"monthly", "0 0 1 * *"}, {"yearly", "0 0 1 1 *"},
      {"annually", "0 0 1 1 *"}};
  calendar = base::trimBlanks(calendar);
  for (const auto& [name, fields] : kShorthands) {
    if (base::equalsIgnoringAsciiCase(calendar, name)) return crontab(std::string(fields));
  }
  std::vector<std::string_view> words;
  // split gives an empty part between two neighbouring blanks; dropping those lets words be
  // counted below.
  for (std::string_view word : split(calendar, ' ')) {
    if (!word.empty()) words.push_back(word);
  }
  std::string_view weekdays = "*";
  if (!words.empty() && looksLikeWeekdays(words.front())) {
    weekdays = words.front();
    words.erase(words.begin());
  }
  // With the weekdays gone, only the date and the time should remain, so a third word is taken as
  // the zone. This must come before the general count check, which would hide the reason.
  if (words.size() == 3) return noCrontab("a time zone (" + std::string(words[2]) + ")");
  if (words.size() != 2) return noCrontab("expected weekdays, a date and a time");
  // Checked before the split at "-", since "*-02~01" would give two parts there and end in the
  // general message.
  if (words[0].find('~') != std::string_view::npos)
    return noCrontab("the last days of a month (~)");
  const std::vector<std::string_view> date = split(words[0], '-');
  const std::vector<std::string_view> time = split(words[1], ':');
  if (date.size() != 3 || time.size() != 3)
    return noCrontab("expected weekdays, a date and a time");
  // Crontab counts in whole minutes, so a calendar firing at second 30 could only be sent wrongly.
  if (time[2] != "00" && time[2] != "0")
    return noCrontab("seconds other than 0 (" + std::string(time[2]) + ")");
  if (date[0] != "*") return noCrontab("a year (" + std::string(date[0]) + ")");
  if (weekdays.find('/') != std::string_view::npos)
    return noCrontab("a repetition in the weekdays");

  struct Field {
    std::string_view name;
    std::string_view text;
    std::uint64_t max;
  };
  // This is crontab's own order, which is why the day comes before the month although the date is
  // written the other way round. The weekdays follow last.
  const Field fields[] = {
      {"minute", time[1], 59}, {"hour", time[0], 23}, {"day", date[2], 31}, {"month", date[1], 12}};
  std::string out;
  for (const Field& field : fields) {
    const std::optional<std::string> converted = cronField(field.text, field.max);
    if (!converted) {
      return noCrontab("the field " + std::string(field.name) + " is not understood (" +
                       std::string(field.text) + ")");
    }
    out += *converted + " ";
  }
  std::string days = "*";
  if (weekdays != "*") {
    const std::optional<std::string> converted = cronWeekdays(weekdays);
    if (!converted) {
      return noCrontab("the field weekdays is not understood (" + std::string(weekdays) + ")");
    }
    days = *converted;
    // Cron runs a job when either field matches if both are restricted. "Fri *-*-13" would become
    // every Friday and every 13th, not the Fridays that are a 13th.
    if (date[2] != "*") {
      return noCrontab("both days of the month and weekdays (cron takes either, systemd both)");
    }
  }
  return crontab(out + days);
}

std::vector<std::string> calendarsOfTimersProperty(std::string_view text) {
  constexpr std::string_view kKey = "OnCalendar=";
  std::vector<std::string> calendars;
  for (std::size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + 1)) {
    std::string_view value = text.substr(at + kKey.size());
    // A missing end mark gives npos, the largest value, so min picks the mark that is there. With
    // neither, the value runs to the end of the text.
    value = value.substr(0, std::min(value.find(" ;"), value.find(" }")));
    calendars.emplace_back(base::trimBlanks(value));
  }
  return calendars;
}

std::optional<ServiceName> serviceOfCgroup(std::string_view cgroupText) {
  for (std::string_view line : split(cgroupText, '\n')) {
    // cgroup v2's one line; v1's name=systemd line holds the same path.
    if (!line.starts_with("0::") && line.find(":name=systemd:") == std::string_view::npos) {
      continue;
    }
    const std::string_view path = line.substr(line.rfind(':') + 1);
    const std::string_view last = path.substr(path.rfind('/') + 1);
    if (!last.ends_with(".service")) return std::nullopt;
    return ServiceName{std::string(last), path.find("/user@") != std::string_view::npos};
  }
  return std::nullopt;
}

base::Result<std::string> runSystemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::expected<base::Subprocess, base::StartFailure> started =
      base::Subprocess::start(argv, {.input = base::SubprocessOptions::Input::kNull,
                                     .output = base::SubprocessOptions::Output::kPipe,
                                     .defaultSignals = std::nullopt,
                                     .signalMask = std::nullopt,
                                     .ownProcessGroup = false,
                                     .variables = {}});
  if (!started) return std::unexpected(started.error().failure);
  std::string output;
  // The output arrives in chunks and is complete only once finish has returned, so it is not used
  // before.
  base::Result<base::ProcessEnd> end =
      started->finish([&](std::string_view chunk) { output += chunk; });
  if (!end) return std::unexpected(end.error());
  // Anything but a normal exit with status 0 is a failure, and the output gathered until then is
  // dropped.
  if (end->kind != base::ProcessEnd::Kind::kExited || end->code != 0) {
    std::string line = "systemctl";
    for (const std::string& argument : arguments) line += " " + argument;
    return std::unexpected(
        base::Failure(line + " exited with status " + std::to_string(end->code), kTimerErrorType));
  }
  return output;
}

base::Result<std::string> timerSchedule(const base::FileSystem& files,
                                        const RunSystemctl& systemctl) {
  const auto failure = [](std::string text) {
    return std::unexpected(base::Failure(std::move(text), kTimerErrorType));
  };
  base::Result<std::string> cgroup = files.readFile("/proc/self/cgroup", 64 << 10);
  if (!cgroup) return std::unexpected(cgroup.error());
  const std::optional<ServiceName> service = serviceOfCgroup(*cgroup);
  if (!service) return failure("not run by a systemd service");
  // Both calls below start from this, so that the service and its timer are looked up in the same
  // manager.
  std::vector<std::string> scope;
  if (service->user) scope.push_back("--user");
  const auto show = [&](std::string_view property, const std::string& unit) {
    std::vector<std::string> arguments = scope;
    // The "--" keeps a unit name that begins with a dash from being read as an option.
    arguments.insert(arguments.end(), {"show", "-P", std::string(property), "--", unit});
    return systemctl(arguments);
  };
  base::Result<std::string> triggeredBy = show("TriggeredBy", service->name);
  if (!triggeredBy) return std::unexpected(triggeredBy.error());
  std::string timer;
  // TriggeredBy may also name sockets or paths, which are passed over. Of several timers the last
  // one listed is kept.
  for (std::string_view unit : split(base::trimBlanks(*triggeredBy), ' ')) {
    unit = base::trimBlanks(unit.substr(0, unit.find('\n')));
    if (unit.ends_with(".timer")) timer = std::string(unit);
  }
  if (timer.empty()) return failure(service->name + " was not started by a timer");
  base::Result<std::string> property = show("TimersCalendar", timer);
  if (!property) return std::unexpected(property.error());
  const std::vector<std::string> calendars = calendarsOfTimersProperty(*property);
  if (calendars.empty()) return failure(timer + " has no OnCalendar=");
  // The result is a single crontab, which could stand for only one of several calendars, so none
  // is chosen.
  if (calendars.size() > 1) return failure(timer + " has several OnCalendar= values");
  std::variant<std::string, std::string> converted = crontabOfCalendar(calendars[0]);
  // Index 1 holds the reason, which is wrapped here with the calendar and the timer it concerns.
  if (converted.index() == 1) {
    return failure("OnCalendar=" + calendars[0] + " of " + timer +
                   " has no crontab form: " + std::get<1>(converted));
  }
  return std::get<0>(std::move(converted));
}

}  // namespace runner
