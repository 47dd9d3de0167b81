#include "cmd/quillpost/lone_dot_filter.hpp"

namespace quillpost {

FilteredChunk LoneDotFilter::filter(std::string_view chunk) {
  if (!loneDotEnds_) return {.carried = {}, .text = chunk, .ended = false};
  if (state_ == State::kEnded) return {.carried = {}, .text = {}, .ended = true};

  // The bytes held back at the end of the earlier chunks. They are message
  // text once this chunk shows their line goes on.
  const std::string_view carriedIn = state_ == State::kDot     ? "."
                                     : state_ == State::kDotCr ? ".\r"
                                                               : "";
  bool holdBeganEarlier = !carriedIn.empty();
  size_t holdStart = 0;  // where in the chunk the current hold began, if it began here

  size_t at = 0;
  while (at < chunk.size() && state_ != State::kEnded) {
    switch (state_) {
      case State::kMidLine: {
        size_t lf = chunk.find('\n', at);
        if (lf == std::string_view::npos) {
          at = chunk.size();
        } else {
          at = lf + 1;
          state_ = State::kLineStart;
        }
        break;
      }
      case State::kLineStart:
        if (chunk[at] == '.') {
          state_ = State::kDot;
          holdStart = at++;
          holdBeganEarlier = false;
        } else {
          state_ = State::kMidLine;
        }
        break;
      case State::kDot:
        if (chunk[at] == '\n') {
          state_ = State::kEnded;
        } else if (chunk[at] == '\r') {
          state_ = State::kDotCr;
          ++at;
        } else {
          state_ = State::kMidLine;  // the line goes on: the dot is text
        }
        break;
      case State::kDotCr:
        state_ = chunk[at] == '\n' ? State::kEnded : State::kMidLine;
        break;
      case State::kEnded:
        break;
    }
  }

  const bool ended = state_ == State::kEnded;
  const bool holding = ended || state_ == State::kDot || state_ == State::kDotCr;
  if (!holding) return {.carried = carriedIn, .text = chunk, .ended = false};
  // The held bytes, or the end line, began before this chunk: none of the
  // chunk is text, and neither is what was carried in.
  if (holdBeganEarlier) return {.carried = {}, .text = {}, .ended = ended};
  return {.carried = carriedIn, .text = chunk.substr(0, holdStart), .ended = ended};
}

}  // namespace quillpost
