/*
 * Sends spooled envelopes to the service and decides what becomes of each one. The thread's loop
 * calls runOnce, which goes through the spool's items in order, drops the expired ones, passes
 * over DSNs in their retry delay and hands the rest to deliver. The outcome deliver returns tells
 * runOnce whether the DSN's later envelopes may still go in this pass. Per-DSN state carries the
 * failure count, the retry time and the rate limits from one pass to the next, while the statuses
 * sit apart under a mutex because other threads may read them. A pass ends by syncing removals,
 * telling of recoveries and writing the status file, in that order.
 */
#include "cmd/quillpost-forwarder/drain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <set>
#include <system_error>

#include "base/field_names.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "base/unique_fd.hpp"
#include "transport/identity.hpp"

namespace forwarder {
namespace {

using nlohmann::json;

constexpr absl::Duration kFirstDelay = absl::Seconds(1);
constexpr absl::Duration kLongestDelay = absl::Minutes(5);
// How long the thread sleeps at most when nothing is due: the next expiry
// check, and a limit's end (which RateLimits does not tell).
constexpr absl::Duration kLongestSleep = absl::Seconds(1);

// The rate-limit category of an item type, as the service counts them.
std::string categoryOf(std::string_view type) {
  // These names must match the categories that RateLimits is asked about. A type without a line
  // here is its own category.
  if (type == "event") return "error";
  if (type == "check_in") return "monitor";
  if (type == "sessions") return "session";
  return std::string(type);
}

// Gives "" alike for a missing key, a value that is no string and an `object` that is no object.
// The last case covers text that failed to parse, since a discarded json value is not an object.
std::string textAt(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string timeText(absl::Time time) {
  return base::formatRfc3339(time, 0, base::Fraction::kNone);
}

}  // namespace

// The first failure doubles nothing, so the delays before the random cut are 1, 2, 4 and so on to
// 256 s, and the tenth failure's 512 s is cut to 300 s. With 4 failures and `random` 0.5, 8 s
// times 0.75 gives 6 s. The loop ends once the limit is reached, so a very large count costs no
// more steps.
absl::Duration retryDelay(int failures, double random) {
  absl::Duration delay = kFirstDelay;
  for (int i = 1; i < failures && delay < kLongestDelay; ++i) delay *= 2;
  delay = std::min(delay, kLongestDelay);
  const double kept = 1.0 - 0.5 * std::clamp(random, 0.0, 1.0);
  return delay * kept;
}

base::Result<StoredEnvelope> readStoredEnvelope(std::string_view bytes) {
  StoredEnvelope stored;
  try {
    std::size_t at = bytes.find('\n');
    // With exceptions off, bad JSON comes back as a discarded value, which the is_object check
    // turns into the failure.
    stored.header = json::parse(bytes.substr(0, at), nullptr, false);
    if (!stored.header.is_object()) {
      return std::unexpected(base::Failure("envelope: unreadable header"));
    }
    // A header with no newline after it is a whole envelope without items: the loop is then not
    // entered.
    at = at == std::string_view::npos ? bytes.size() : at + 1;
    std::string checkInId, monitor;
    while (at < bytes.size()) {
      const std::size_t end = bytes.find('\n', at);
      // On a last line without a newline `end` is npos; `end - at` is then still at least as long
      // as the rest, and substr stops at the end of the bytes.
      const json itemHeader = json::parse(bytes.substr(at, end - at), nullptr, false);
      if (!itemHeader.is_object()) {
        return std::unexpected(base::Failure("envelope: unreadable item header"));
      }
      const std::string type = textAt(itemHeader, "type");
      if (type.empty()) return std::unexpected(base::Failure("envelope: unreadable item header"));
      at = end == std::string_view::npos ? bytes.size() : end + 1;
      std::size_t length = 0;
      const auto lengthAt = itemHeader.find("length");
      // A length that is missing, negative or not a whole number is passed over, and the payload
      // is taken to run to the next newline or the end.
      if (lengthAt != itemHeader.end() && lengthAt->is_number_unsigned()) {
        length = lengthAt->get<std::size_t>();
      } else {
        const std::size_t payloadEnd = bytes.find('\n', at);
        length = (payloadEnd == std::string_view::npos ? bytes.size() : payloadEnd) - at;
      }
      // Compared by subtraction because `at + length` could overflow with a huge length; `at` is
      // never past the end here, so the difference cannot wrap.
      if (length > bytes.size() - at) {
        return std::unexpected(base::Failure("envelope: item longer than the envelope"));
      }
      if (type == "check_in") {
        // A payload that does not parse does not fail the envelope; it only leaves the check-in
        // without a name. With several check-ins the last one names the envelope.
        const json payload = json::parse(bytes.substr(at, length), nullptr, false);
        checkInId = textAt(payload, "check_in_id");
        monitor = textAt(payload, "monitor_slug");
      }
      at += length;
      // Skips one newline and no more, so a further blank line would be read as an item header and
      // fail. For a 3-byte header line and a 28-byte item header line with length 2, `at` goes
      // from 31 to 33, then past the newline to 34.
      if (at < bytes.size() && bytes[at] == '\n') ++at;
      stored.itemTypes.push_back(type);
      stored.categories.push_back(categoryOf(type));
    }
    // An event ID in the header goes before a check-in found among the items.
    if (const std::string id = textAt(stored.header, "event_id"); !id.empty()) {
      stored.description = "event " + id;
    } else if (!checkInId.empty()) {
      stored.description = "check-in " + checkInId + " of monitor " + monitor;
    } else {
      stored.description = "envelope";
    }
  } catch (const json::exception&) {
    return std::unexpected(base::Failure("envelope: unreadable header"));
  }
  return stored;
}

// Rewrites the header line alone. All from its newline on is copied byte for byte, so the lengths
// in the item headers stay right.
base::Result<std::string> restamped(std::string_view bytes, absl::Time now) {
  const std::size_t end = bytes.find('\n');
  json header = json::parse(bytes.substr(0, end), nullptr, false);
  if (!header.is_object()) return std::unexpected(base::Failure("envelope: unreadable header"));
  try {
    header["sent_at"] = base::formatRfc3339(now, 0, base::Fraction::kMicroseconds);
    // Indent -1 keeps the header on one line, which the format needs because the first newline
    // ends it. The replace handler writes a substitute for invalid UTF-8 where the default one
    // throws.
    std::string out = header.dump(-1, ' ', false, json::error_handler_t::replace);
    if (end != std::string_view::npos) out.append(bytes.substr(end));
    return out;
  } catch (const json::exception& error) {
    return std::unexpected(base::Failure(std::string("envelope: ") + error.what()));
  }
}

std::string endpointOf(const transport::Dsn& dsn) {
  const bool ipv6 = dsn.host.find(':') != std::string::npos;
  return dsn.scheme + "://" + (ipv6 ? "[" + dsn.host + "]" : dsn.host) + ":" +
         std::to_string(dsn.port) + dsn.pathPrefix + "/" + dsn.projectId;
}

Drain::Drain(Spool& spool, DrainParts parts) : spool_(spool), parts_(std::move(parts)) {}

// The thread uses the members, so it must have ended before they go; destroying a std::thread that
// is still joinable would also end the process.
Drain::~Drain() { stop(); }

bool Drain::start() {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Drain::stop() {
  // Set before the wake, so that the woken thread finds it when it looks. It is not set back, so a
  // stopped drain does not run again.
  stopping_ = true;
  spool_.wake();
  // Not joinable when start was not called, failed, or stop has already run, so stop may be called
  // in each of these cases.
  if (thread_.joinable()) thread_.join();
}

void Drain::run() {
  // The version known before a pass is what the wait after it compares with, so a change made
  // during the pass is not slept through.
  std::uint64_t seen = spool_.version();
  while (!stopping_) {
    absl::Time next;
    try {
      next = runOnce();
    } catch (const std::bad_alloc&) {
      // No memory for an envelope now: the next pass tries again.
      next = parts_.clock() + kLongestSleep;
    }
    if (stopping_) return;
    // The pass itself takes time, so `next` may already lie behind the clock; the wait is then
    // zero instead of negative.
    const absl::Duration wait = std::max(next - parts_.clock(), absl::ZeroDuration());
    // An arrival wakes the thread early; a DSN in its retry delay skips it.
    seen = spool_.waitForChange(seen, absl::ToChronoMilliseconds(wait));
  }
}

// Makes the state when a DSN is first met. A DSN that does not parse gets one too, with `dsn`
// empty, which deliver answers by dropping the envelope. The reference stays good while other DSNs
// are added, as std::map does not move its elements.
Drain::DsnState& Drain::stateFor(const std::string& dsnText) {
  auto [it, added] = states_.try_emplace(dsnText);
  if (added) {
    base::Result<transport::Dsn> dsn = transport::parseDsn(dsnText);
    if (dsn) it->second.dsn = std::move(*dsn);
    it->second.limits = std::make_unique<transport::RateLimits>(parts_.clock);
    std::lock_guard lock(statusMutex_);
    // Reads the endpoint from the state because the parsed DSN was moved there; `dsn` still tells
    // whether parsing succeeded.
    statuses_[dsnText].endpoint = dsn ? endpointOf(*it->second.dsn) : "(unreadable DSN)";
  }
  return it->second;
}

transport::HttpSender& Drain::senderFor(const transport::Dsn& dsn) {
  // Project and key are left out, so DSNs that differ only in these share one sender. The full URL
  // goes with each request.
  const std::string key = dsn.scheme + "://" + dsn.host + ":" + std::to_string(dsn.port);
  auto& sender = senders_[key];
  if (!sender) sender = parts_.makeSender(dsn);
  return *sender;
}

void Drain::drop(const SpoolItem& item, std::string_view why, std::string_view description) {
  categoriesSeen_.erase(item.sequence);
  base::Result<void> removed = spool_.remove(item, false);
  // The removal above was not synced, so this asks runOnce to do it at the end of the pass.
  unsynced_ = true;
  std::map<std::string, std::string> fields{
      {std::string(base::field::kForwarderItem), std::string(description)}};
  // Parsed again here because runOnce drops an expired item before stateFor is called for it, so
  // there may be no state or status to take the endpoint from.
  if (base::Result<transport::Dsn> dsn = transport::parseDsn(item.dsn)) {
    fields.emplace(base::field::kForwarderEndpoint, endpointOf(*dsn));
  }
  std::string message = "quillpost-forwarder dropped ";
  message += description;
  message += ": ";
  message += why;
  if (!removed) message += " (and could not remove it: " + removed.error().message() + ")";
  parts_.notify(message, fields);
}

void Drain::noteSuccess(const std::string& dsnText, DsnState& state, absl::Time now) {
  std::optional<absl::Time> wasUnreachable;
  {
    std::lock_guard lock(statusMutex_);
    DsnStatus& status = statuses_[dsnText];
    status.lastSuccess = now;
    // Reads and clears the start of the outage in one step under the lock. The notice comes after
    // the lock is released, since endpointFor takes the same mutex.
    wasUnreachable = std::exchange(status.unreachableSince, std::nullopt);
  }
  state.failures = 0;
  state.retryAt = absl::InfinitePast();
  if (wasUnreachable) {
    parts_.notify("quillpost-forwarder reached " + endpointFor(dsnText) +
                      " again, unreachable since " + timeText(*wasUnreachable),
                  {{std::string(base::field::kForwarderEndpoint), endpointFor(dsnText)}});
    state.deliveredSinceOutage = 0;
  }
  // The delivery that ends an outage counts as 1 and later ones add to it until noteRecoveries
  // reports and clears the count. Without an outage it stays 0, so ordinary deliveries are not
  // reported.
  if (wasUnreachable || state.deliveredSinceOutage > 0) ++state.deliveredSinceOutage;
}

void Drain::noteFailure(const std::string& dsnText, DsnState& state, absl::Time now,
                        const std::string& reason) {
  // Counted before the delay is worked out, as retryDelay expects 1 for the first failure.
  ++state.failures;
  state.retryAt = now + retryDelay(state.failures, parts_.random());
  bool first = false;
  {
    std::lock_guard lock(statusMutex_);
    DsnStatus& status = statuses_[dsnText];
    status.lastFailure = now;
    status.lastFailureReason = reason;
    // Only the failure that begins an outage is told; later ones update the status and the delay,
    // and the mark stays until noteSuccess clears it.
    if (!status.unreachableSince) {
      status.unreachableSince = now;
      first = true;
    }
  }
  if (first) {
    parts_.notify(
        "quillpost-forwarder cannot reach " + endpointFor(dsnText) +
            ", keeping its envelopes in the spool: " + reason,
        {{std::string(base::field::kForwarderEndpoint), endpointFor(dsnText)},
         {std::string(base::field::kForwarderDepth), std::to_string(spool_.summary().depth)}});
  }
}

// Of the outcomes, only kKept makes runOnce hold back the DSN's later envelopes, and noteFailure
// has then set retryAt, which runOnce reads. kWaiting lets them go on, because a limit covers
// categories and not the whole DSN.
Drain::Outcome Drain::deliver(const SpoolItem& item, DsnState& state, absl::Time now) {
  if (!state.dsn) {
    drop(item, "its DSN cannot be read", "envelope");
    return Outcome::kDropped;
  }
  // An envelope seen before and still limited is not read again: a backlog
  // under a rate limit costs no reading each pass.
  const auto limited = [&](const std::vector<std::string>& categories) {
    // One limited item makes the whole envelope wait, as it is sent in one piece.
    return std::any_of(categories.begin(), categories.end(),
                       [&](const std::string& c) { return state.limits->isLimited(c); });
  };
  if (const auto known = categoriesSeen_.find(item.sequence);
      known != categoriesSeen_.end() && limited(known->second)) {
    return Outcome::kWaiting;
  }
  base::Result<std::string> bytes = spool_.readEnvelope(item);
  if (!bytes) {
    drop(item, bytes.error().message(), "envelope");
    return Outcome::kDropped;
  }
  base::Result<StoredEnvelope> stored = readStoredEnvelope(*bytes);
  if (!stored) {
    drop(item, stored.error().message(), "envelope");
    return Outcome::kDropped;
  }
  if (limited(stored->categories)) {
    // Noted only for envelopes found limited. Once the limit has passed, the lookup above lets the
    // envelope through to be read and sent.
    categoriesSeen_[item.sequence] = stored->categories;
    return Outcome::kWaiting;
  }
  base::Result<std::string> body = restamped(*bytes, now);
  if (!body) {
    drop(item, body.error().message(), stored->description);
    return Outcome::kDropped;
  }
  // From here on the request's body is the restamped copy. `stored` has its own strings, so its
  // description can still be used below.
  bytes = std::string();

  transport::HttpRequest request;
  request.url = state.dsn->envelopeUrl();
  request.headers = {
      "Content-Type: application/x-sentry-envelope",
      "X-Sentry-Auth: " + state.dsn->authHeader(transport::kClientName, transport::kClientVersion),
      "User-Agent: " + std::string(transport::kClientName) + "/" +
          std::string(transport::kClientVersion),
  };
  request.body = std::move(*body);
  const base::Result<transport::HttpAnswer> answer = senderFor(*state.dsn).post(request);
  // Read again because the request may have taken long: the retry delay runs from the answer, not
  // from the start of the request.
  const absl::Time answeredAt = parts_.clock();
  if (!answer) {
    noteFailure(item.dsn, state, answeredAt, answer.error().message());
    return Outcome::kKept;
  }
  // Done for every answer before the status is looked at, since a 2xx can carry limits too and the
  // next envelope of this pass must meet them.
  state.limits->update(answer->status, answer->sentryRateLimits, answer->retryAfter);
  if (answer->status >= 200 && answer->status < 300) {
    // The removals are synced once at the end of the pass.
    categoriesSeen_.erase(item.sequence);
    base::Result<void> removed = spool_.remove(item, false);
    unsynced_ = true;
    noteSuccess(item.dsn, state, answeredAt);
    if (!removed) {
      parts_.notify(
          "quillpost-forwarder could not remove a delivered envelope: " + removed.error().message(),
          {{std::string(base::field::kForwarderItem), stored->description}});
    }
    return Outcome::kDelivered;
  }
  // Not counted as a failure: the DSN is reachable, so retryAt stays as it is and the limits just
  // updated decide what waits.
  if (answer->status == 429) {
    // The service asks again only once the limit has passed, so this is one
    // line per limit.
    const auto shown = [](std::string_view value) {
      // The value comes from the other side, so at most 200 bytes of it go into the journal line.
      return base::quoteIfNeeded(value.substr(0, 200));
    };
    const std::string limit = answer->sentryRateLimits
                                  ? "X-Sentry-Rate-Limits " + shown(*answer->sentryRateLimits)
                              : answer->retryAfter ? "Retry-After " + shown(*answer->retryAfter)
                                                   : std::string("no limit named: 60 seconds");
    parts_.notify("quillpost-forwarder is rate limited by " + endpointFor(item.dsn) + " (" + limit +
                      "): the envelopes it limits wait in the spool",
                  {{std::string(base::field::kForwarderEndpoint), endpointFor(item.dsn)},
                   {std::string(base::field::kForwarderItem), stored->description}});
    return Outcome::kWaiting;
  }
  // Status 408 is a time-out and may pass, so it is handled like a 5xx although it is in the 4xx
  // range.
  if (answer->status >= 500 || answer->status == 408) {
    noteFailure(item.dsn, state, answeredAt, "HTTP status " + std::to_string(answer->status));
    return Outcome::kKept;
  }
  drop(item, "the service answered HTTP status " + std::to_string(answer->status),
       stored->description);
  return Outcome::kDropped;
}

void Drain::noteRecoveries() {
  std::set<std::string> waiting;
  for (const SpoolItem& item : spool_.items()) waiting.insert(item.dsn);
  for (auto& [dsnText, state] : states_) {
    // An envelope still in the spool, even one waiting for a rate limit, puts the line off, so the
    // number covers the whole backlog: three deliveries after an outage give one line saying 3.
    if (state.deliveredSinceOutage == 0 || waiting.contains(dsnText)) continue;
    const std::string endpoint = endpointFor(dsnText);
    parts_.notify("quillpost-forwarder delivered " + std::to_string(state.deliveredSinceOutage) +
                      " envelopes to " + endpoint + " after its outage",
                  {{std::string(base::field::kForwarderEndpoint), endpoint}});
    state.deliveredSinceOutage = 0;
  }
}

absl::Time Drain::runOnce() {
  const absl::Time start = parts_.clock();
  absl::Time next = start + kLongestSleep;
  // A DSN whose envelope is kept is passed over for the rest of the pass, so
  // that its later envelopes do not overtake it.
  std::set<std::string> heldBack;
  for (const SpoolItem& item : spool_.items()) {
    // Leaves the loop but not the pass, so what was removed before the stop is still synced and
    // the status still written.
    if (stopping_) break;
    // Read for each item, as sending the one before may have taken long enough for an age or a
    // retry time to pass.
    const absl::Time now = parts_.clock();
    // Comes before the held-back and retry checks, so that envelopes of an unreachable DSN expire
    // too. One exactly as old as the maximum is still kept.
    if (now - item.received > spool_.limits().maxAge) {
      // Read only to name the envelope in the journal line; if it cannot be read it is dropped all
      // the same.
      base::Result<std::string> bytes = spool_.readEnvelope(item);
      base::Result<StoredEnvelope> stored =
          bytes ? readStoredEnvelope(*bytes) : std::unexpected(bytes.error());
      drop(item,
           "older than the spool's maximum age of " +
               std::to_string(absl::ToInt64Seconds(spool_.limits().maxAge)) + " s",
           stored ? stored->description : "envelope");
      continue;
    }
    if (heldBack.contains(item.dsn)) continue;
    DsnState& state = stateFor(item.dsn);
    if (now < state.retryAt) {
      heldBack.insert(item.dsn);
      next = std::min(next, state.retryAt);
      continue;
    }
    if (deliver(item, state, now) == Outcome::kKept) {
      heldBack.insert(item.dsn);
      next = std::min(next, state.retryAt);
    }
  }
  // A member and not a local, so that removals of a pass cut short by bad_alloc are synced by the
  // next one.
  if (unsynced_) {
    static_cast<void>(spool_.syncRemovals());  // a failure: the next pass syncs again
    unsynced_ = false;
  }
  noteRecoveries();
  publishStatus();
  return next;
}

void Drain::publishStatus() {
  if (parts_.statusFile.empty()) return;
  std::string text = spoolLine(spool_.summary()) + statusLines(status());
  if (text == published_) return;
  // Beside the status file, so that the rename stays in one file system and readers see the old
  // text or the new, never a part.
  const std::string partial = parts_.statusFile + ".partial";
  // O_TRUNC clears what a broken-off write left behind, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  base::UniqueFd fd(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t written = ::write(fd.get(), left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    // Leaves the partial file unrenamed and `published_` unchanged, so the next pass tries again.
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  fd.reset();
  // The status is a report, not a promise: no sync.
  if (::rename(partial.c_str(), parts_.statusFile.c_str()) == 0) published_ = std::move(text);
}

std::string spoolLine(const SpoolSummary& summary) {
  return "spool depth=" + std::to_string(summary.depth) +
         " bytes=" + std::to_string(summary.bytes) +
         " oldest-received=" + (summary.oldest ? timeText(*summary.oldest) : std::string("-")) +
         "\n";
}

std::string statusLines(const std::vector<DsnStatus>& statuses) {
  const auto when = [](const std::optional<absl::Time>& time) {
    return time ? timeText(*time) : std::string("-");
  };
  std::string text;
  for (const DsnStatus& status : statuses) {
    text += status.endpoint + " last-success=" + when(status.lastSuccess) +
            " last-failure=" + when(status.lastFailure) +
            " unreachable-since=" + when(status.unreachableSince);
    // Left out for a DSN that has had no failure. After a recovery the last reason is still shown,
    // as noteSuccess does not clear it.
    if (!status.lastFailureReason.empty()) {
      text += " reason=" + base::quoteIfNeeded(status.lastFailureReason);
    }
    text += '\n';
  }
  return text;
}

// Takes statusMutex_, which is not recursive, so it must not be called with that lock held. Gives
// "" for a DSN that stateFor has not met.
std::string Drain::endpointFor(const std::string& dsnText) const {
  std::lock_guard lock(statusMutex_);
  const auto it = statuses_.find(dsnText);
  return it == statuses_.end() ? "" : it->second.endpoint;
}

std::vector<DsnStatus> Drain::status() const {
  std::lock_guard lock(statusMutex_);
  std::vector<DsnStatus> out;
  // Copied under the lock so that the caller can read them without it. The order is that of the
  // DSN texts, which keeps the status text the same from pass to pass when nothing changed.
  for (const auto& [dsn, status] : statuses_) out.push_back(status);
  return out;
}

}  // namespace forwarder
