// The engine's tools: the service program and the system's programs run, the app closed,
// the service program's answers read, and trees removed and measured without entering
// reparse points.
#include "cmd/numir-setup/engine_jobs.h"
#include "cmd/numir-setup/text_internal.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::setup {

using detail::BaseOf;
using detail::LowerAscii;
using detail::Trim;

using windowsdll::JoinPath;

namespace {

// The system's text without its closing full stop, so that it is found inside a sentence.
std::string Sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

bool HasSystemText(std::string_view output, std::string text) {
  text = Sentence(std::move(text));
  return !text.empty() && output.find(text) != std::string_view::npos;
}

}  // namespace

std::pair<std::string, base::Error> engineTools::run(std::string_view program, const std::vector<std::string>& args) {
  if (!fs_.Exists(program)) return {"", base::Errorf("%s не найден", BaseOf(program))};
  RunResult r = host_.Run(program, args, std::nullopt);
  if (r.start_error) return {"", r.start_error};
  std::string out = Trim(r.output);
  if (r.exit_code != 0) return {out, base::NewError(base::Sprintf("exit status %d", r.exit_code))};
  return {out, {}};
}

std::pair<std::string, base::Error> engineTools::runFor(base::Duration limit, std::string_view program,
                                                   const std::vector<std::string>& args) {
  if (!fs_.Exists(program)) return {"", base::Errorf("%s не найден", BaseOf(program))};
  RunResult r = host_.Run(program, args, limit);
  if (r.start_error) return {"", r.start_error};
  std::string out = Trim(r.output);
  if (r.timed_out) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) joined += ' ';
      joined += args[i];
    }
    return {out, base::Errorf("%s %s: no answer in %s", BaseOf(program), joined, limit.String())};
  }
  if (r.exit_code != 0) return {out, base::NewError(base::Sprintf("exit status %d", r.exit_code))};
  return {out, {}};
}

bool engineTools::markedForDeletion(std::string_view output) {
  return output.find("1072") != std::string_view::npos ||
         LowerAscii(output).find("marked for delet") != std::string::npos ||
         HasSystemText(output, host_.SystemMessage(1072));
}

bool engineTools::goneOrGoing(std::string_view output) {
  // The service program prints the system's texts without their codes, in the system's
  // language: look for those texts as well as for the codes and the English words.
  return markedForDeletion(output) || output.find("1060") != std::string_view::npos ||
         LowerAscii(output).find("does not exist") != std::string::npos ||
         HasSystemText(output, host_.SystemMessage(1060));
}

void engineTools::closeApp() {
  for (int i = 0; i < 30; ++i) {
    uint64_t w = host_.FindAppWindow();
    if (w == 0) break;
    host_.PostClose(w);
    host_.Sleep(100 * base::Millisecond);
  }
  // From the system directory, never from a folder the environment names. A taskkill that
  // hangs must not hold the removal for ever.
  (void)host_.Run(JoinPath(host_.SystemDir(), "taskkill.exe"), {"/F", "/IM", "numir-app.exe"},
                  30 * base::Second);  // its outcome is ignored
}

base::Status removeAllUnder(Fs& fs, std::string_view path, bool top_refuses_links) {
  auto st = fs.Stat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(st.error());
  }
  if (st->is_link) {
    if (top_refuses_links) return base::Fail(base::Errorf("%s ведёт в другое место; не удаляю", path));
    return fs.Remove(path);  // the point itself, never what it leads to
  }
  if (!st->is_dir) return fs.Remove(path);
  base::Error first;
  if (auto entries = fs.ReadDir(path)) {
    for (const auto& e : *entries) {
      if (auto r = removeAllUnder(fs, JoinPath(path, e.name), false); !r && !first) first = r.error();
    }
  } else if (!base::Is(entries.error(), base::ErrNotExist)) {
    first = entries.error();
  }
  if (auto r = fs.Remove(path); !r && !first) first = r.error();
  if (first) return base::Fail(first);
  return base::Ok();
}

int64_t bytesUnder(Fs& fs, std::string_view dir) {
  int64_t sum = 0;
  auto entries = fs.ReadDir(dir);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    std::string p = JoinPath(dir, e.name);
    if (e.is_link) continue;  // what a reparse point leads to is not ours
    if (e.is_dir) {
      sum += bytesUnder(fs, p);
    } else if (auto st = fs.Stat(p)) {
      sum += st->size;
    }
  }
  return sum;
}

}  // namespace numir::setup
