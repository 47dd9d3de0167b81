// sendmail's end of input: unless called with -i (or -oi), a line holding
// only "." ends the message, and nothing after it belongs to the mail. The
// filter applies that rule to the input as it streams in, chunk by chunk, and
// never copies the chunks: it says which part of each chunk is message text.
// Standard library only.
//
//   quillpost::LoneDotFilter filter(command.loneDotEnds);
//   while (reading a chunk) {
//     quillpost::FilteredChunk part = filter.filter(chunk);
//     use part.carried, then part.text;
//     if (part.ended) break;   // sendmail stops reading here too
//   }
//
// The end line is "." followed by LF or by CR LF, at the start of the input or
// right after an LF; the line and everything after it are dropped, and the
// LF before it stays with the message. A "." with anything else on its line
// ("..", ". ", ".\rx") is message text, unchanged: outside SMTP, sendmail
// removes no leading dots. When the input ends right after a "." or ".\r"
// that began a line, that last line holds only the dot and is dropped as well.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillpost {

// What of one chunk belongs to the message, in order: `carried`, then `text`.
struct FilteredChunk {
  // Bytes from the end of earlier chunks that the filter held back while it
  // could not tell whether they began the end line, and now knows to be
  // message text: ".", ".\r" or nothing. Static storage.
  std::string_view carried;
  // The leading part of the chunk that is message text.
  std::string_view text;
  // The end line was found: the input after it is not part of the mail.
  bool ended = false;
};

class LoneDotFilter {
 public:
  // A filter that looks for the end line when `loneDotEnds`, and otherwise
  // passes every chunk whole.
  explicit LoneDotFilter(bool loneDotEnds) : loneDotEnds_(loneDotEnds) {}

  // The message text of `chunk`, the next bytes of the input (any size, empty
  // included). The returned views point into `chunk` and into static storage.
  // After a chunk that ended the message, every call returns nothing, ended.
  // Cannot fail.
  FilteredChunk filter(std::string_view chunk);

  // Whether the end line was found.
  bool ended() const { return state_ == State::kEnded; }

 private:
  enum class State : std::uint8_t {
    kLineStart,  // at the start of the input or right after an LF
    kMidLine,    // inside a line
    kDot,        // held: "." at the start of a line
    kDotCr,      // held: ".\r" at the start of a line
    kEnded,
  };

  bool loneDotEnds_;
  State state_ = State::kLineStart;
};

}  // namespace quillpost
