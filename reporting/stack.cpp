#include "reporting/stack.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#ifndef QUILLPOST_SOURCE_DIR
#define QUILLPOST_SOURCE_DIR ""
#endif
#ifndef QUILLPOST_BINARY_DIR
#define QUILLPOST_BINARY_DIR ""
#endif

namespace reporting {
namespace {

// Raw frames taken before filtering: the client's own frames come off the top
// and kMaxFrames must still be left for the caller's.
constexpr std::size_t kRawDepth = kMaxFrames + 64;

// The reporting client's calls and those of the capture it makes.
constexpr std::string_view kClientCalls[] = {"reporting::", "diag::captureFrames(",
                                             "boost::stacktrace::"};

bool isClientFrame(const Frame& frame) {
  return std::any_of(std::begin(kClientCalls), std::end(kClientCalls),
                     [&](std::string_view prefix) { return frame.function.starts_with(prefix); });
}

// The C library's start-up code, which calls main.
bool isStartupFrame(const Frame& frame) {
  return frame.function == "_start" || frame.function.starts_with("__libc_start");
}

bool startsWithDirectory(const std::string& file, const std::string& root) {
  if (root.empty() || file.size() <= root.size() || !file.starts_with(root)) return false;
  return root.back() == '/' || file[root.size()] == '/';
}

bool isRegularFile(const base::FileSystem& files, const std::filesystem::path& path) {
  return files.kindOf(path.string()) == base::FileKind::kRegular;
}

std::optional<std::filesystem::path> findSource(const std::string& file,
                                                const base::FileSystem& files) {
  const std::filesystem::path recorded(file);
  if (isRegularFile(files, recorded)) return recorded;
  std::vector<std::filesystem::path> parts;
  for (const auto& part : recorded.relative_path()) parts.push_back(part);
  // An absolute path's first shorter form is the same path made relative.
  for (std::size_t drop = recorded.is_absolute() ? 0 : 1; drop < parts.size(); ++drop) {
    std::filesystem::path shorter;
    for (std::size_t i = drop; i < parts.size(); ++i) shorter /= parts[i];
    if (isRegularFile(files, shorter)) return shorter;
  }
  return std::nullopt;
}

// The first `count` lines of the regular file at `path` (a CR before a line's
// LF dropped), fewer when the file has fewer or when the rest lies beyond
// kMaxSourceBytes. Anything but a regular file (checked on the open file, so
// that nothing swapped in after the lookup can block) gives none.
std::vector<std::string> readLines(const base::FileSystem& files, const std::filesystem::path& path,
                                   std::size_t count) {
  std::vector<std::string> lines;
  base::Result<std::unique_ptr<base::RandomAccessFile>> file = files.openRandomAccess(path);
  if (!file) return lines;
  std::string text(std::min<std::uint64_t>((*file)->size(), kMaxSourceBytes), '\0');
  if (!(*file)->readAt(0, text)) return lines;
  std::string_view rest = text;
  while (!rest.empty() && lines.size() < count) {
    const std::size_t lf = rest.find('\n');
    // The last line of a file may have no line end; one cut at the limit is
    // left out.
    if (lf == std::string_view::npos && text.size() < (*file)->size()) break;
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return lines;
}

// Source files read for one stack trace, each once, keeping the lines its
// frames show.
class SourceCache {
 public:
  // `needed`: for each file, the last line any frame shows of it.
  SourceCache(const base::FileSystem& files, std::map<std::string, std::size_t> needed)
      : files_(files), needed_(std::move(needed)) {}

  const std::vector<std::string>& linesOf(const std::string& file) {
    auto it = sources_.find(file);
    if (it == sources_.end()) {
      std::optional<std::filesystem::path> found = findSource(file, files_);
      it = sources_
               .emplace(file, found ? readLines(files_, *found, needed_[file])
                                    : std::vector<std::string>{})
               .first;
    }
    return it->second;
  }

 private:
  const base::FileSystem& files_;
  std::map<std::string, std::size_t> needed_;
  std::map<std::string, std::vector<std::string>> sources_;
};

void addSourceContext(nlohmann::json& out, const Frame& frame, SourceCache& sources) {
  const std::vector<std::string>& lines = sources.linesOf(frame.file);
  if (frame.line == 0 || frame.line > lines.size()) return;
  const std::size_t at = frame.line - 1;
  const std::size_t first = at >= kContextLines ? at - kContextLines : 0;
  const std::size_t last = std::min(lines.size(), at + 1 + kContextLines);
  nlohmann::json pre = nlohmann::json::array();
  for (std::size_t i = first; i < at; ++i) pre.push_back(lines[i]);
  nlohmann::json post = nlohmann::json::array();
  for (std::size_t i = at + 1; i < last; ++i) post.push_back(lines[i]);
  out["pre_context"] = std::move(pre);
  out["context_line"] = lines[at];
  out["post_context"] = std::move(post);
}

std::string hexAddress(std::uintptr_t address) {
  std::array<char, 2 + 2 * sizeof(std::uintptr_t) + 1> text{};
  std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(address));
  return text.data();
}

}  // namespace

std::vector<Frame> captureReportFrames() {
  // The client's own frames by their symbols, before the debug information
  // is read; callerFrames still drops those of its calls inlined elsewhere.
  return diag::captureFrames(kRawDepth, kClientCalls);
}

std::vector<Frame> callerFrames(std::vector<Frame> innermostFirst) {
  auto begin = innermostFirst.begin();
  auto end = innermostFirst.end();
  // Everything inside the outermost client frame belongs to the client, the
  // library calls it makes included.
  auto outermostClient = std::find_if(std::make_reverse_iterator(end),
                                      std::make_reverse_iterator(begin), isClientFrame);
  if (outermostClient != std::make_reverse_iterator(begin)) begin = outermostClient.base();
  // Frames outside main are the C library's start-up code, named or not (a
  // library's internal functions have no name in its dynamic symbol table).
  auto outermostMain =
      std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(begin),
                   [](const Frame& frame) { return frame.function == "main"; });
  if (outermostMain != std::make_reverse_iterator(begin)) end = outermostMain.base();
  while (end != begin && isStartupFrame(*(end - 1))) --end;
  if (static_cast<std::size_t>(end - begin) > kMaxFrames) end = begin + kMaxFrames;
  std::vector<Frame> oldestFirst(std::make_move_iterator(begin), std::make_move_iterator(end));
  std::reverse(oldestFirst.begin(), oldestFirst.end());
  return oldestFirst;
}

SourceTree programSourceTree() {
  return SourceTree{.root = QUILLPOST_SOURCE_DIR, .excludedRoot = QUILLPOST_BINARY_DIR};
}

bool isInApp(const std::string& file, const SourceTree& tree) {
  return startsWithDirectory(file, tree.root) && !startsWithDirectory(file, tree.excludedRoot);
}

nlohmann::json stacktraceJson(const std::vector<Frame>& oldestFirst, const SourceTree& tree,
                              const base::FileSystem& files) {
  std::map<std::string, std::size_t> needed;
  for (const Frame& frame : oldestFirst) {
    if (frame.line == 0 || frame.file.empty() || !isInApp(frame.file, tree)) continue;
    std::size_t& last = needed[frame.file];
    last = std::max(last, frame.line + kContextLines);
  }
  SourceCache sources(files, std::move(needed));
  nlohmann::json frames = nlohmann::json::array();
  for (const Frame& frame : oldestFirst) {
    nlohmann::json out = nlohmann::json::object();
    if (!frame.function.empty()) out["function"] = frame.function;
    if (!frame.module.empty()) {
      out["module"] = frame.module;
      out["package"] = frame.module;
    }
    if (!frame.file.empty()) {
      out["abs_path"] = frame.file;
      out["filename"] = frame.file;
    }
    if (frame.line > 0) out["lineno"] = frame.line;
    const bool inApp = !frame.file.empty() && isInApp(frame.file, tree);
    out["in_app"] = inApp;
    out["instruction_addr"] = hexAddress(frame.address);
    if (inApp) addSourceContext(out, frame, sources);
    frames.push_back(std::move(out));
  }
  return {{"frames", std::move(frames)}};
}

nlohmann::json currentStacktrace(const SourceTree& tree, const base::FileSystem& files) {
  std::vector<Frame> frames = callerFrames(captureReportFrames());
  if (frames.empty()) return nullptr;
  return stacktraceJson(frames, tree, files);
}

}  // namespace reporting
