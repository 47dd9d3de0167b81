// The envelope, as quillpost writes it: three lines, each JSON but the last
// exactly as many bytes as its item header says.
//
//   {"dsn":DSN,"event_id":ID,"sdk":{"name":NAME,"version":VERSION},
//    "sent_at":"2026-03-01T14:05:09.123456Z",
//    "trace":{"environment":ENV,"public_key":KEY,"release":RELEASE,"trace_id":TRACE}}\n
//   {"length":N,"type":"event"}\n
//   EVENT\n
//
// The envelope header (one line, shown wrapped) names the event, the moment of
// sending, the DSN the envelope is for, the client, and the trace the event
// belongs to: `trace_id` from the event's contexts.trace, `public_key` from the
// DSN, `release` and `environment` from the event (each left out when the event
// has none). The item header gives the type, "event", and N, the length in
// bytes of the payload EVENT, the event as compact JSON in UTF-8. Object keys
// are written in sorted order. The final line feed is optional in the format
// and always written here.
#include "delivery/envelope.hpp"

#include "base/time_text.hpp"
#include "delivery/identity.hpp"

namespace delivery {
namespace {

using nlohmann::json;

// The text at `key` of `object`, when it is one.
const json* stringAt(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::string dump(const json& value) {
  // Invalid UTF-8 cannot reach here through the client, which cleans every
  // text; should it, it is replaced rather than thrown about.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

base::Result<std::string> buildEnvelope(const json& event, const Dsn& dsn, absl::Time sentAt) {
  if (!event.is_object()) {
    return std::unexpected(base::Failure("envelope: the event is not a JSON object"));
  }
  try {
    json header = json::object();
    if (const json* id = stringAt(event, "event_id")) header["event_id"] = *id;
    header["sent_at"] = base::formatRfc3339(sentAt, 0, base::Fraction::kMicroseconds);
    header["dsn"] = dsn.text;

    json sdk = {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}};
    if (const auto it = event.find("sdk"); it != event.end()) {
      if (const json* name = stringAt(*it, "name")) sdk["name"] = *name;
      if (const json* version = stringAt(*it, "version")) sdk["version"] = *version;
    }
    header["sdk"] = std::move(sdk);

    json trace = {{"public_key", dsn.publicKey}};
    if (const auto contexts = event.find("contexts");
        contexts != event.end() && contexts->is_object()) {
      if (const auto context = contexts->find("trace"); context != contexts->end()) {
        if (const json* traceId = stringAt(*context, "trace_id")) trace["trace_id"] = *traceId;
      }
    }
    if (const json* release = stringAt(event, "release")) trace["release"] = *release;
    if (const json* environment = stringAt(event, "environment"))
      trace["environment"] = *environment;
    header["trace"] = std::move(trace);

    const std::string payload = dump(event);
    std::string envelope = dump(header);
    envelope += '\n';
    envelope += dump(json{{"type", "event"}, {"length", payload.size()}});
    envelope += '\n';
    envelope += payload;
    envelope += '\n';
    return envelope;
  } catch (const json::exception& error) {
    return std::unexpected(base::Failure(std::string("envelope: ") + error.what()));
  }
}

}  // namespace delivery
