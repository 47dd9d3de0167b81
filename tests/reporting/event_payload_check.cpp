/*
 * Walks a JSON event from the top down and gathers every problem it meets instead of stopping at
 * the first. eventPayloadProblems makes a Checker and calls event(), which tests the required
 * members and hands optional parts, when present, to the method for their shape; exception() goes
 * deeper in turn, through mechanism(), stacktrace() and frame(). Callers pass down a growing path
 * in `where`, and fail() joins it with the reason in the shared problems list. A value is tested
 * for its type before it is converted, since the JSON library throws on a wrong conversion.
 */
#include "event_payload_check.hpp"

#include <set>

namespace reporting_test {
namespace {

// JSON knows no signedness: 0 written from an int is as good as from a size_t.
bool isWholeNumber(const nlohmann::json& v) {
  // Unsigned values pass at once, so the conversion to long long runs for signed ones only. -1
  // fails, and so does 1.0, which the library holds as a float.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
}

// One Checker serves one event, since problems is only appended to. A method that gives up on a
// malformed value has recorded why, so its caller goes on with the next member.
class Checker {
 public:
  std::vector<std::string> problems;

  void fail(const std::string& where, const std::string& what) {
    problems.push_back(where + ": " + what);
  }

  // The result speaks of the type alone: an empty text under nonEmpty is recorded as "empty" and
  // still gives true. Callers take true as leave to call get<std::string>().
  bool string(const nlohmann::json& v, const std::string& where, bool nonEmpty = false) {
    if (!v.is_string()) {
      fail(where, "not a string");
      return false;
    }
    if (nonEmpty && v.get<std::string>().empty()) fail(where, "empty");
    return true;
  }

  void optionalString(const nlohmann::json& parent, const char* key, const std::string& where) {
    // An absent key is fine, but a present one must hold text: a release of "" gives
    // "event.release: empty".
    if (parent.contains(key)) string(parent.at(key), where + "." + key, true);
  }

  void stringMap(const nlohmann::json& v, const std::string& where) {
    if (!v.is_object()) return fail(where, "not an object");
    for (const auto& [key, value] : v.items()) string(value, where + "." + key);
  }

  void level(const nlohmann::json& v, const std::string& where) {
    static const std::set<std::string> kLevels = {"fatal", "error", "warning", "info", "debug"};
    // The type test comes first, so a number yields one problem and get does not throw. Matching
    // is exact: "Warning" is refused.
    if (string(v, where) && !kLevels.contains(v.get<std::string>())) {
      fail(where, "not one of fatal, error, warning, info, debug");
    }
  }

  void frame(const nlohmann::json& f, const std::string& where) {
    if (!f.is_object()) return fail(where, "not an object");
    // One of the three is enough; a frame with only lineno or module is refused. There is no
    // return here, so the other members are still tested.
    if (!f.contains("filename") && !f.contains("function") && !f.contains("instruction_addr")) {
      fail(where, "none of filename, function, instruction_addr");
    }
    for (const char* key : {"filename", "abs_path", "function", "module", "package", "context_line",
                            "instruction_addr"}) {
      if (f.contains(key)) string(f.at(key), where + "." + key);
    }
    // isWholeNumber guards the conversion, so text or a fraction is refused before get runs. A
    // lineno of 0 passes that guard and fails the test for > 0.
    if (f.contains("lineno") &&
        !(isWholeNumber(f.at("lineno")) && f.at("lineno").get<long long>() > 0)) {
      fail(where + ".lineno", "not a positive integer");
    }
    if (f.contains("in_app") && !f.at("in_app").is_boolean())
      fail(where + ".in_app", "not a boolean");
    for (const char* key : {"pre_context", "post_context"}) {
      if (!f.contains(key)) continue;
      if (!f.at(key).is_array()) {
        fail(where + "." + key, "not an array");
        continue;
      }
      for (const auto& line : f.at(key)) string(line, where + "." + key + "[]");
    }
  }

  void stacktrace(const nlohmann::json& s, const std::string& where) {
    if (!s.is_object()) return fail(where, "not an object");
    if (!s.contains("frames") || !s.at("frames").is_array() || s.at("frames").empty()) {
      return fail(where + ".frames", "not a non-empty array");
    }
    for (std::size_t i = 0; i < s.at("frames").size(); ++i) {
      // The index goes into the path, so a bad line number in the third frame of the first
      // exception reads "exception.values[0].stacktrace.frames[2].lineno: not a positive integer".
      frame(s.at("frames")[i], where + ".frames[" + std::to_string(i) + "]");
    }
  }

  void mechanism(const nlohmann::json& m, const std::string& where) {
    if (!m.is_object()) return fail(where, "not an object");
    if (!m.contains("type"))
      fail(where + ".type", "missing");
    else
      string(m.at("type"), where + ".type", true);
    // 0 must pass here: the outermost failure of a chain has exception_id 0, and its direct cause
    // has parent_id 0.
    for (const char* key : {"exception_id", "parent_id"}) {
      if (m.contains(key) && !isWholeNumber(m.at(key)))
        fail(where + "." + key, "not a non-negative integer");
    }
    if (m.contains("source")) string(m.at("source"), where + ".source");
  }

  void exception(const nlohmann::json& e, const std::string& where) {
    if (!e.is_object() || !e.contains("values") || !e.at("values").is_array() ||
        e.at("values").empty()) {
      return fail(where, "not an object with a non-empty values array");
    }
    for (std::size_t i = 0; i < e.at("values").size(); ++i) {
      const nlohmann::json& entry = e.at("values")[i];
      const std::string at = where + ".values[" + std::to_string(i) + "]";
      if (!entry.is_object()) {
        fail(at, "not an object");
        // at() throws on a non-object, so this entry is left and the next one is still checked.
        continue;
      }
      if (!entry.contains("type") && !entry.contains("value")) fail(at, "neither type nor value");
      for (const char* key : {"type", "value"}) {
        if (entry.contains(key)) string(entry.at(key), at + "." + key);
      }
      if (entry.contains("mechanism")) mechanism(entry.at("mechanism"), at + ".mechanism");
      if (entry.contains("stacktrace")) stacktrace(entry.at("stacktrace"), at + ".stacktrace");
    }
  }

  void breadcrumbs(const nlohmann::json& b, const std::string& where) {
    // Unlike exception(), this accepts an empty values array.
    if (!b.is_object() || !b.contains("values") || !b.at("values").is_array()) {
      return fail(where, "not an object with a values array");
    }
    for (std::size_t i = 0; i < b.at("values").size(); ++i) {
      const nlohmann::json& crumb = b.at("values")[i];
      const std::string at = where + ".values[" + std::to_string(i) + "]";
      if (!crumb.is_object()) {
        fail(at, "not an object");
        continue;
      }
      // At most one problem comes from a timestamp: missing, wrong type or wrong form. isRfc3339
      // takes a std::string, so the JSON value is converted on the call and must be known to be a
      // string by then.
      if (!crumb.contains("timestamp"))
        fail(at + ".timestamp", "missing");
      else if (string(crumb.at("timestamp"), at + ".timestamp") &&
               !isRfc3339(crumb.at("timestamp"))) {
        fail(at + ".timestamp", "not RFC 3339");
      }
      for (const char* key : {"type", "category", "message"}) {
        if (crumb.contains(key)) string(crumb.at(key), at + "." + key);
      }
      if (crumb.contains("level")) level(crumb.at("level"), at + ".level");
      if (crumb.contains("data") && !crumb.at("data").is_object())
        fail(at + ".data", "not an object");
    }
  }

  void contexts(const nlohmann::json& c, const std::string& where) {
    if (!c.is_object()) return fail(where, "not an object");
    for (const auto& [key, value] : c.items()) {
      if (!value.is_object()) fail(where + "." + key, "not an object");
    }
    if (!c.contains("trace")) return;
    const nlohmann::json& trace = c.at("trace");
    // contains gives false on a non-object, so a trace that is plain text throws nothing here. It
    // yields three problems: one from the loop above and one each for trace_id and span_id.
    if (!trace.contains("trace_id") || !trace.at("trace_id").is_string() ||
        !isLowerHex(trace.at("trace_id"), 32)) {
      fail(where + ".trace.trace_id", "not 32 hexadecimal digits");
    }
    if (!trace.contains("span_id") || !trace.at("span_id").is_string() ||
        !isLowerHex(trace.at("span_id"), 16)) {
      fail(where + ".trace.span_id", "not 16 hexadecimal digits");
    }
  }

  void sdk(const nlohmann::json& s, const std::string& where) {
    if (!s.is_object()) return fail(where, "not an object");
    for (const char* key : {"name", "version"}) {
      if (!s.contains(key))
        fail(where + "." + key, "missing");
      else
        string(s.at(key), where + "." + key, true);
    }
    if (s.contains("integrations")) {
      if (!s.at("integrations").is_array())
        fail(where + ".integrations", "not an array");
      else
        for (const auto& name : s.at("integrations")) string(name, where + ".integrations[]");
    }
    if (s.contains("packages")) {
      if (!s.at("packages").is_array()) return fail(where + ".packages", "not an array");
      for (const auto& package : s.at("packages")) {
        // Only the presence of name and version is tested; a package lacking both gives one
        // problem.
        if (!package.is_object() || !package.contains("name") || !package.contains("version")) {
          fail(where + ".packages[]", "not an object with name and version");
        }
      }
    }
  }

  void event(const nlohmann::json& e) {
    if (!e.is_object()) return fail("event", "not an object");
    // Keep the order of these tests: at() needs the member to exist, and the conversion for
    // isLowerHex needs it to be a string.
    if (!e.contains("event_id") || !e.at("event_id").is_string() ||
        !isLowerHex(e.at("event_id"), 32)) {
      fail("event_id", "not 32 lower-case hexadecimal digits");
    }
    if (!e.contains("timestamp") || !e.at("timestamp").is_string() ||
        !isRfc3339(e.at("timestamp"))) {
      fail("timestamp", "not an RFC 3339 string");
    }
    static const std::set<std::string> kPlatforms = {
        "as3",   "c",      "cfml", "cocoa",      "csharp", "elixir", "haskell",
        "go",    "groovy", "java", "javascript", "native", "node",   "objc",
        "other", "perl",   "php",  "python",     "ruby"};
    if (!e.contains("platform"))
      fail("platform", "missing");
    else if (string(e.at("platform"), "platform") &&
             !kPlatforms.contains(e.at("platform").get<std::string>())) {
      fail("platform", "not an accepted platform");
    }
    if (e.contains("level")) level(e.at("level"), "level");
    if (e.contains("message")) string(e.at("message"), "message");
    for (const char* key : {"release", "environment", "server_name"})
      optionalString(e, key, "event");
    if (e.contains("exception")) exception(e.at("exception"), "exception");
    if (e.contains("breadcrumbs")) breadcrumbs(e.at("breadcrumbs"), "breadcrumbs");
    if (e.contains("contexts")) contexts(e.at("contexts"), "contexts");
    if (e.contains("tags")) stringMap(e.at("tags"), "tags");
    if (e.contains("modules")) stringMap(e.at("modules"), "modules");
    if (e.contains("user") && !e.at("user").is_object()) fail("user", "not an object");
    if (e.contains("sdk")) sdk(e.at("sdk"), "sdk");
    // The checks above let bad bytes in free text through, so a message of "\xFF" is caught only
    // here. Catching the throw adds one more problem and keeps those already gathered.
    try {
      (void)e.dump();  // strict: throws on invalid UTF-8
    } catch (const nlohmann::json::exception& error) {
      fail("event", std::string("cannot be written: ") + error.what());
    }
  }
};

}  // namespace

// g++ 12 warns inside std::regex under the sanitizers, so the form is walked
// by hand: yyyy-mm-ddThh:mm:ss[.f{1,9}](Z|+hh:mm|-hh:mm).
bool isRfc3339(const std::string& text) {
  std::size_t at = 0;
  // at never passes text.size(), so the subtraction cannot wrap. A failure may leave at midway
  // through a number, which does not matter because the first false ends the whole walk.
  auto number = [&](std::size_t digits, int low, int high) {
    if (text.size() - at < digits) return false;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      value = value * 10 + (text[at] - '0');
    }
    return value >= low && value <= high;
  };
  auto literal = [&](char c) { return at < text.size() && text[at++] == c; };
  // && runs the steps from left to right, each starting where the one before stopped. After
  // "2026-03-01T14:05:09" at is 19.
  if (!(number(4, 0, 9999) && literal('-') && number(2, 1, 12) && literal('-') &&
        number(2, 1, 31) && literal('T') && number(2, 0, 23) && literal(':') && number(2, 0, 59) &&
        literal(':') && number(2, 0, 59))) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    if (digits < 1 || digits > 9) return false;
  }
  if (at < text.size() && text[at] == 'Z') return at + 1 == text.size();
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
  ++at;
  // For "2026-03-01T14:05:09.123456789+01:00" the fraction ends at 29, the sign at 30 and the
  // offset at 35, which is the length of the text. The last test refuses anything that follows.
  return number(2, 0, 23) && literal(':') && number(2, 0, 59) && at == text.size();
}

bool isLowerHex(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> eventPayloadProblems(const nlohmann::json& event) {
  // A fresh Checker for each call keeps one event's problems out of the next; the list comes back
  // in the order the checks ran.
  Checker checker;
  checker.event(event);
  return checker.problems;
}

}  // namespace reporting_test
