#include "cmd/quillpost/lone_dot_filter.hpp"

namespace quillpost {

FilteredChunk LoneDotFilter::filter(std::string_view chunk) {
  if (!loneDotEnds_) return {.carried = {}, .text = chunk, .ended = false};
  if (state_ == State::ended) return {.carried = {}, .text = {}, .ended = true};

  // The bytes held back at the end of the earlier chunks. They are message
  // text once this chunk shows their line goes on.
  const std::string_view carriedIn = state_ == State::dot     ? "."
                                     : state_ == State::dotCr ? ".\r"
                                                              : "";
  bool holdBeganEarlier = !carriedIn.empty();
  size_t holdStart = 0;  // where in the chunk the current hold began, if it began here

  size_t at = 0;
  while (at < chunk.size() && state_ != State::ended) {
    switch (state_) {
      case State::midLine: {
        size_t lf = chunk.find('\n', at);
        if (lf == std::string_view::npos) {
          at = chunk.size();
        } else {
          at = lf + 1;
          state_ = State::lineStart;
        }
        break;
      }
      case State::lineStart:
        if (chunk[at] == '.') {
          state_ = State::dot;
          holdStart = at++;
          holdBeganEarlier = false;
        } else {
          state_ = State::midLine;
        }
        break;
      case State::dot:
        if (chunk[at] == '\n') {
          state_ = State::ended;
        } else if (chunk[at] == '\r') {
          state_ = State::dotCr;
          ++at;
        } else {
          state_ = State::midLine;  // the line goes on: the dot is text
        }
        break;
      case State::dotCr:
        state_ = chunk[at] == '\n' ? State::ended : State::midLine;
        break;
      case State::ended:
        break;
    }
  }

  const bool ended = state_ == State::ended;
  const bool holding = ended || state_ == State::dot || state_ == State::dotCr;
  if (!holding) return {.carried = carriedIn, .text = chunk, .ended = false};
  // The held bytes, or the end line, began before this chunk: none of the
  // chunk is text, and neither is what was carried in.
  if (holdBeganEarlier) return {.carried = {}, .text = {}, .ended = ended};
  return {.carried = carriedIn, .text = chunk.substr(0, holdStart), .ended = ended};
}

}  // namespace quillpost
