/*
 * Turns a sendmail-style command line into a SendmailCommand and supplies the names that go with
 * it. A caller first asks frontEndName whether the program was called under a front-end name, then
 * passes that name to parseSendmailCommand, where it sets the starting mode. Parsing makes one
 * pass over the arguments and stops at the first usage error; a -q is only judged after the pass.
 * For a mail without a From field, fromWithoutHeader combines the parsed -f and -F values with a
 * user name such as callingUserName gives.
 */
#include "cmd/quillpost/sendmail_command.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace quillpost {
namespace {

// A password database entry larger than this is not read: the user is then
// named by number.
constexpr std::size_t kMaxPasswordEntryBytes = 1 << 20;

constexpr std::array<std::string_view, 4> kFrontEndNames = {"sendmail", "quillpost-sendmail",
                                                            "mailq", "newaliases"};

// A path without a slash is its own base name, and one ending in a slash has an empty one, which
// matches no front-end name.
std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns the table's own literal rather than a view into `path`, so the result stays valid after
// the argument is gone.
std::optional<std::string_view> knownName(std::string_view path) {
  std::string_view base = baseName(path);
  for (std::string_view name : kFrontEndNames) {
    if (base == name) return name;
  }
  return std::nullopt;
}

// sendmail's reading of a boolean option value: empty, or beginning with t, T,
// y or Y, is true.
bool sendmailBoolean(std::string_view value) {
  // The empty test must come first: front() on an empty view is undefined.
  return value.empty() || value.front() == 't' || value.front() == 'T' || value.front() == 'y' ||
         value.front() == 'Y';
}

// A letter of the command line as a usage error shows it.
std::string echoedLetter(char letter) {
  // A space, a control character, DEL or a byte above ASCII fails this test whether char is signed
  // or not, and is escaped below instead.
  if (letter > ' ' && letter < 0x7f) return "'" + std::string(1, letter) + "'";
  return base::quoted(std::string_view(&letter, 1));
}

// A text of the command line as a usage error shows it.
std::string echoed(std::string_view text) { return base::quoteIfNeeded(text); }

std::unexpected<app::UsageProblem> usageError(std::string option, std::string text) {
  return std::unexpected(app::UsageProblem{std::move(option), std::move(text)});
}

// The modes sendmail has and this front end does not serve, with what each is.
std::optional<std::string_view> unservedMode(char letter) {
  switch (letter) {
    case 'a':
      return "ARPANET protocol";
    case 'd':
      return "daemon";
    case 'D':
      return "daemon in the foreground";
    case 'h':
      return "host status";
    case 'H':
      return "host status purge";
    case 'P':
      return "queue counts";
    case 's':
      return "SMTP on standard input";
    case 't':
      return "address test";
    case 'v':
      return "address verification";
    default:
      return std::nullopt;
  }
}

// Options whose value is the rest of the argument or the next argument.
constexpr std::string_view kOptionsWithValue = "ABbFfhLNOopRrV";

// Options without a value that change nothing here.
constexpr std::string_view kIgnoredFlags = "GmnUv";

bool isOneOf(char letter, std::string_view letters) {
  return letters.find(letter) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> frontEndName(std::string_view argv0,
                                             std::string_view executedPath) {
  // argv[0] wins when both names are known; the executed path only decides when argv[0] matches
  // nothing.
  if (std::optional<std::string_view> name = knownName(argv0)) return name;
  return knownName(executedPath);
}

std::string fromWithoutHeader(const SendmailCommand& command, std::string_view callingUser) {
  const std::string address = command.envelopeSender.value_or(std::string(callingUser));
  if (command.fullName) return *command.fullName + " <" + address + ">";
  return address;
}

std::string callingUserName() { return userName(::getuid()); }

std::string userName(uid_t uid) {
  // sysconf returns -1 when the system suggests no size; the search then starts at 1024 bytes.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. Starting at 1024, ten doublings reach the limit, and
    // a further ERANGE there falls through to the number.
    if (error == ERANGE && size < kMaxPasswordEntryBytes) {
      size *= 2;
      continue;
    }
    // A user without an entry is reported as error 0 with a null `found`. The name lies inside
    // `buffer`, so it has to be copied into the returned string before the buffer goes.
    if (error == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
      return found->pw_name;
    }
    return std::to_string(uid);
  }
}

std::expected<SendmailCommand, app::UsageProblem> parseSendmailCommand(
    std::string_view name, std::span<const std::string> args) {
  SendmailCommand command;
  if (name == "mailq") command.mode = SendmailMode::kPrintQueue;
  if (name == "newaliases") command.mode = SendmailMode::kInitialiseAliases;
  // -q is judged once the mode is known: "-qRroot -bp" lists, "-q" alone runs.
  std::optional<std::string> queueOption;

  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg == "--") {
      ++next;
      break;
    }
    // `next` is not advanced here, so this argument, which may be "-" or empty, becomes the first
    // recipient.
    if (arg.size() < 2 || arg.front() != '-') break;
    if (arg.starts_with("--")) {
      const std::string shown = echoed(arg);
      return usageError(shown, "unrecognized option " + (shown == arg ? "'" + shown + "'" : shown));
    }
    // Advanced before the letters are read, so that args[next] is already the argument an option
    // may take as its value.
    ++next;
    for (size_t at = 1; at < arg.size(); ++at) {
      char letter = arg[at];
      // The value of -q is only ever the rest of its own argument: "-vq30m" is kept as "-q30m",
      // and in "-q 30m" the "30m" is a recipient.
      if (letter == 'q') {
        queueOption = echoed("-" + std::string(arg.substr(at)));
        break;
      }
      if (letter == 'i') {
        command.loneDotEnds = false;
        continue;
      }
      if (letter == 't') continue;  // TO is the header's To field anyway
      if (letter == 'I') {
        command.mode = SendmailMode::kInitialiseAliases;
        continue;
      }
      if (isOneOf(letter, kIgnoredFlags)) continue;
      if (!isOneOf(letter, kOptionsWithValue))
        return usageError(echoed(std::string{'-', letter}),
                          "invalid option -- " + echoedLetter(letter));

      std::string value;
      if (at + 1 < arg.size()) {
        value = arg.substr(at + 1);
      } else if (next < args.size()) {
        // The next argument is taken whatever it looks like: "-f" followed by "-t" makes "-t" the
        // sender.
        value = args[next++];
      } else {
        return usageError(echoed(std::string{'-', letter}),
                          "option requires an argument -- " + echoedLetter(letter));
      }
      at = arg.size();  // the value took the rest of the argument

      switch (letter) {
        case 'b': {
          // Only the first letter of the value counts. An empty value becomes a null character,
          // which no mode matches, and so ends as an invalid mode.
          char mode = value.empty() ? '\0' : value.front();
          if (mode == 'm') {
            command.mode = SendmailMode::kDeliver;
          } else if (mode == 'p') {
            command.mode = SendmailMode::kPrintQueue;
          } else if (mode == 'i') {
            command.mode = SendmailMode::kInitialiseAliases;
          } else if (std::optional<std::string_view> what = unservedMode(mode)) {
            return usageError(echoed("-b" + value), "operation mode " + echoed("-b" + value) +
                                                        " (" + std::string(*what) +
                                                        ") is not supported");
          } else {
            return usageError(echoed("-b" + value),
                              "invalid operation mode " + echoed("-b" + value));
          }
          break;
        }
        case 'f':
        case 'r':
          command.envelopeSender = value;
          break;
        case 'F':
          command.fullName = value;
          break;
        case 'o':
          // For "-oi" nothing follows the i, which reads as true and turns the lone dot off;
          // "-oifalse" turns it on again.
          if (!value.empty() && value.front() == 'i') {
            command.loneDotEnds = !sendmailBoolean(std::string_view(value).substr(1));
          }
          break;
        case 'O': {
          std::string_view option = value;
          // Without "=", substr takes the whole text as the name and the value is empty, hence
          // true: "IgnoreDots" acts like "IgnoreDots=true".
          size_t equals = option.find('=');
          std::string_view optionName = option.substr(0, equals);
          std::string_view optionValue =
              equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
          if (base::equalsIgnoringAsciiCase(optionName, "IgnoreDots")) {
            command.loneDotEnds = !sendmailBoolean(optionValue);
          }
          break;
        }
        default:
          break;  // -A, -B, -h, -L, -N, -p, -R, -V: nothing to do
      }
    }
  }

  if (queueOption && command.mode != SendmailMode::kPrintQueue) {
    return usageError(*queueOption,
                      "queue runs (" + *queueOption + ") are not supported: there is no queue");
  }
  command.recipients.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return command;
}

}  // namespace quillpost
