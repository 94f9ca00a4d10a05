// SPDX-License-Identifier: MIT
// orbitshade animate [PLUGIN] --from A --to B --frames N -o DIR: one
// parameter file per frame of a zoom from view A to view B, numbered for
// ffmpeg; with --render the frames too, and with --video the video.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "child_process.h"
#include "commands.h"
#include "description/spelling.h"
#include "exit_codes.h"
#include "output/output_file.h"
#include "output/zoom.h"
#include "picture_file.h"
#include "progress_bar.h"
#include "session/session.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;

// The option values as parsed. The initial values here are the defaults that take effect; the
// default_str texts in AddAnimateCommand only appear in the help, so the two must be changed
// together.
struct AnimateCommand {
  std::string plugin;
  std::string from, to, output;
  int frames = 0;
  bool grow_iterations = false;
  std::string colour_range = "one";
  bool render = false;
  std::string video;
  int fps = 25;
  int threads = 0;
  bool quiet = false;
  std::string progress = "auto";
};

// The frames' numbers have at least five digits, so that the names sort and
// ffmpeg reads them with one pattern.
int Digits(int frames) { return std::max(5, static_cast<int>(std::to_string(frames).size())); }

// Pads with zeros on the left: 7 with five digits and "png" gives frame-00007.png. The max keeps a
// number wider than `digits` from giving a negative count, which would become a huge size_t.
std::string FrameName(int number, int digits, const char *extension) {
  std::string n = std::to_string(number);
  n.insert(0, static_cast<std::size_t>(std::max(0, digits - static_cast<int>(n.size()))), '0');
  return "frame-" + n + "." + extension;
}

// Draws one line for the whole sequence from each frame's progress.
class SequenceProgress final : public ProgressObserver {
public:
  // Keeps a reference to the bar, so the bar must outlive this object.
  SequenceProgress(ProgressBar &bar, int frames) : bar_(bar), frames_(frames) {}
  // Takes the frame's number from 0, and must be called before that frame renders; the text adds
  // 1.
  void Frame(int frame) { frame_ = frame; }
  void OnProgress(Phase phase, std::int64_t done, std::int64_t total) override {
    const auto now = std::chrono::steady_clock::now();
    // A total of 0 would divide by zero below. Other reports are held to one in 100 ms, except the
    // one with done equal to total, so that the end of a phase is still drawn.
    if (total <= 0 || (done < total && now - last_ < std::chrono::milliseconds(100)))
      return;
    last_ = now;
    // A preview counts as no progress, or the bar would run forward and fall back when the real
    // rendering starts. Half of the third of ten frames gives (2 + 0.5) / 10, a quarter of the
    // bar.
    const double part = phase == Phase::kPreview ? 0.0 : static_cast<double>(done) / total;
    bar_.Draw("frame " + std::to_string(frame_ + 1) + "/" + std::to_string(frames_),
              (frame_ + part) / frames_);
  }

private:
  ProgressBar &bar_;
  int frames_;
  int frame_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// Returns the first entry of PATH that holds an executable of this name, or an empty path when
// there is none or PATH is unset. Empty entries are passed over, not read as the current
// directory.
fs::path FindOnPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  for (std::size_t start = 0; start < dirs.size();) {
    // The last entry has no colon after it, so find gives npos and min turns that into the length.
    // For "/bin:/usr/bin" the ends are 4 and 13, and the start of 14 then ends the loop.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// The ffmpeg command that turns the frames into a video. Paths are absolute,
// so that neither can pass for an option or a protocol, and a % in the
// directory stays a %.
std::vector<std::string> VideoCommand(const fs::path &frames, int digits, int fps,
                                      const fs::path &video) {
  std::string pattern = fs::absolute(frames).string();
  // ffmpeg reads the input name as a pattern, in which %% stands for one %. Stepping by 2 passes
  // both signs; a step of 1 would find the inserted one again and never end.
  for (std::size_t at = 0; (at = pattern.find('%', at)) != std::string::npos; at += 2)
    pattern.insert(at, "%");
  // Has to match FrameName: five digits give frame-%05d.png.
  pattern += "/frame-%0" + std::to_string(digits) + "d.png";
  // The frame rate and start number describe the input, so they stand before -i. The output must
  // stay the last element, because Animate replaces it through back().
  return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
          "-framerate", std::to_string(fps), "-start_number", "1", "-i", pattern,
          // Even sizes, for the 4:2:0 colour every player reads.
          "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p",
          fs::absolute(video).string()};
}

int RunProgram(const fs::path &program, const std::vector<std::string> &args) {
  ChildRequest request;
  request.argv = args;
  request.program = program.string();
  // The stop signals are blocked here for the signal watch; not in ffmpeg.
  request.unblock_signals = true;
  const ChildEnd end = RunChild(request);
  if (end.spawn_error != 0)
    return -1;
  return end.signal != 0 ? 128 + end.signal : end.exit_code;
}

std::string ShellLine(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args)
    line += (line.empty() ? "" : " ") + ShellWord(a);
  return line;
}

// The session of one end of the zoom: its file over the preset, the plug-in
// as the command line gives it or else the file's.
Session ReadEnd(const std::string &option, const std::string &path, const std::string &plugin) {
  SessionRequest request;
  request.plugin = plugin;
  // Covers both reading the file and opening the session, so that an error from either carries the
  // option's name and the two ends can be told apart.
  try {
    request.sources.push_back(ReadDescriptionFile(path));
    return OpenSession(request, PluginCatalog::Installed());
  } catch (const RenderError &e) {
    throw e.Within(option + " ");
  }
}

// The command's own options, checked, and the run settings they give.
RunSettings CheckedRunSettings(const AnimateCommand &c) {
  if (c.frames < 1 || c.frames > 1'000'000)
    throw RenderError(ErrorKind::kBadValue, "frames", "must be 1 to 1000000");
  if (c.colour_range != "one" && c.colour_range != "grow" && c.colour_range != "per-frame")
    throw RenderError(ErrorKind::kUsage, "colour-range",
                      "'" + c.colour_range + "' is not one of one, grow, per-frame" +
                          DidYouMean(c.colour_range, {"one", "grow", "per-frame"}));
  if (!c.video.empty() && !c.render)
    throw RenderError(ErrorKind::kUsage, "video", "needs {render}");
  if (c.fps < 1 || c.fps > 240)
    throw RenderError(ErrorKind::kBadValue, "fps", "must be 1 to 240");
  RunSettings run;
  run.threads = c.threads;
  run.quiet = c.quiet;
  {
    RenderParameters mode;
    FindParameter("progress")->set(mode, {c.progress});
    run.progress = mode.run.progress;
  }
  CheckRunSettings(run);
  return run;
}

// The zoom being planned: the first frame's scene and the last's, which
// planning completes with limits and colour ranges.
struct ZoomPlan {
  const AnimateCommand &c;
  RenderContext &context;
  const Session &from;
  Scene first;
  Scene last;
  std::optional<ValueRange> last_range; // grow: the last frame's range

  int rows() const { return first.view.pixels_high; }
  ZoomSettings zoom() const { return {c.frames, c.grow_iterations}; }
  template <typename Work> auto OnPool(Work work, const char *left = "no picture written") {
    return StoppableBySignals([&](std::stop_token stop) {
      RenderOptions options;
      options.stop = stop;
      return work(context.Pool(rows()), options);
    }, left);
  }
};

void RequireOneRange(const Scene &scene, const std::string &mode) {
  RequireOneRangeColours(scene.colour, "colour-range", mode + ": ", "use per-frame");
}

// {maxiter} auto at an end: that end's limit from its own preview, once,
// so that every frame file holds a number and the limits grow steadily.
void ResolveEndIterations(ZoomPlan &plan) {
  const bool grow = plan.c.grow_iterations && plan.last.maxiter_auto;
  if (!plan.first.maxiter_auto && !grow)
    return;
  const fs::path &plugin = plan.from.plugin.entry.path;
  plan.OnPool([&](EnginePool &pool, const RenderOptions &options) {
    plan.first = ResolveIterations(pool, plugin, plan.first, options);
    if (grow) {
      // The last frame as it will be rendered: the end's view at the first's size.
      Scene end = ZoomFrame(plan.first, plan.last, {plan.c.frames, false}, plan.c.frames - 1);
      end.maxiter_auto = true;
      plan.last.maxiter = ResolveIterations(pool, plugin, end, options).maxiter;
      plan.last.maxiter_auto = false;
    }
    return 0;
  });
}

// The colour ranges the mode asks for: one, the first frame's for every
// frame; grow, the last frame's too, from the end's own file or else its
// preview (B's view at A's size, with its limit), for the frames between to
// go from one to the other in step with the depth; per-frame, none.
void PlanRanges(ZoomPlan &plan, const Session &to) {
  const std::string &mode = plan.c.colour_range;
  const fs::path &plugin = plan.from.plugin.entry.path;
  if (mode == "grow") {
    RequireOneRange(plan.first, mode);
    plan.last_range = to.parameters.scene.colour.range;
    if (!plan.last_range) {
      Scene end = ZoomFrame(plan.first, plan.last, plan.zoom(), plan.c.frames - 1);
      end.colour.range.reset();
      plan.last_range = plan.OnPool([&](EnginePool &pool, const RenderOptions &options) {
        return PlanColours(pool, plugin, end, options)->ranges().front();
      }, "no frame written");
    }
  }
  if ((mode == "one" || mode == "grow") && !plan.first.colour.range) {
    RequireOneRange(plan.first, mode);
    plan.first.colour.range = plan.OnPool([&](EnginePool &pool, const RenderOptions &options) {
      return PlanColours(pool, plugin, plan.first, options)->ranges().front();
    }, "no frame written");
  } else if (mode == "per-frame") {
    plan.first.colour.range.reset();
  }
}

// Frame k's session: its view along the zoom, its range between the ends'.
Session FrameSession(const ZoomPlan &plan, const RunSettings &run, int k) {
  Session frame = plan.from;
  frame.parameters.scene = ZoomFrame(plan.first, plan.last, plan.zoom(), k);
  if (plan.last_range && k > 0) {
    const int frames = plan.c.frames;
    const ValueRange a = *plan.first.colour.range, b = *plan.last_range;
    const double t = static_cast<double>(k) / (frames - 1);
    frame.parameters.scene.colour.range =
        k == frames - 1 ? b : ValueRange{a.low + (b.low - a.low) * t, a.high + (b.high - a.high) * t};
  }
  frame.parameters.run = run;
  CheckValid(frame.parameters.scene);
  return frame;
}

// Every frame's parameter file, each complete or absent.
std::vector<Session> WriteFrameFiles(const ZoomPlan &plan, const RunSettings &run, const fs::path &dir,
                                     int digits) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    throw RenderError(ErrorKind::kOutput, "output",
                      plan.c.output + ": cannot make the directory: " + error.message());
  std::vector<Session> frames;
  for (int k = 0; k < plan.c.frames; ++k) {
    Session frame = FrameSession(plan, run, k);
    AtomicOutputFile file(dir / FrameName(k + 1, digits, "params"));
    const std::string text = JobText(frame);
    std::fwrite(text.data(), 1, text.size(), file.file());
    file.Commit();
    frames.push_back(std::move(frame));
  }
  return frames;
}

void RenderFrames(RenderContext &context, std::vector<Session> &frames, const RunSettings &run,
                  const fs::path &dir, int digits) {
  const int count = static_cast<int>(frames.size());
  ProgressBar bar(ProgressWanted(run.progress, run.quiet));
  SequenceProgress progress(bar, count);
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    Session &frame = frames[static_cast<std::size_t>(k)];
    frame.parameters.run.output = (dir / FrameName(k + 1, digits, "png")).string();
    progress.Frame(k);
    SavePicture(context, frame, nullptr, &progress);
  }
  bar.Clear();
  if (!run.quiet)
    std::fprintf(stderr, "%s: %d frames in %.1f s\n", dir.string().c_str(), count,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The video of the frames, which appears under its name only when ffmpeg
// has finished it.
int MakeVideo(const AnimateCommand &c, const fs::path &ffmpeg, const fs::path &dir, int digits) {
  const fs::path video = c.video;
  const fs::path partial =
      video.parent_path() / ("." + video.stem().string() + ".partial" + video.extension().string());
  std::vector<std::string> command = VideoCommand(dir, digits, c.fps, video);
  if (ffmpeg.empty()) {
    std::fprintf(stderr,
                 "orbitshade: ffmpeg is not installed (Debian package ffmpeg), so no video; "
                 "the frames are in %s; make it with:\n  %s\n",
                 c.output.c_str(), ShellLine(command).c_str());
    return kExitFailure;
  }
  command.back() = fs::absolute(partial).string();
  const int status = RunProgram(ffmpeg, command);
  std::error_code error;
  if (status != 0) {
    fs::remove(partial, error);
    throw RenderError(ErrorKind::kOutput, c.video + ": ffmpeg failed (status " +
                                              std::to_string(status) + "); the frames are in " +
                                              c.output);
  }
  fs::rename(partial, video, error);
  if (error) {
    fs::remove(partial, error);
    throw RenderError(ErrorKind::kOutput, c.video + ": cannot be written");
  }
  if (!c.quiet)
    std::fprintf(stderr, "%s: video of %d frames at %d frames a second\n", c.video.c_str(),
                 c.frames, c.fps);
  return kExitOk;
}

int Animate(const AnimateCommand &c) {
  const RunSettings run = CheckedRunSettings(c);
  const Session from = ReadEnd("--from", c.from, c.plugin);
  // The last view is another view of the same plug-in.
  const Session to = ReadEnd("--to", c.to, from.plugin.Recorded());
  const fs::path ffmpeg = c.video.empty() ? fs::path() : FindOnPath("ffmpeg");

  RenderContext context(ContextSettingsOf(run));
  ZoomPlan plan{c, context, from, from.parameters.scene, to.parameters.scene, std::nullopt};
  ResolveEndIterations(plan);
  PlanRanges(plan, to);

  const fs::path dir = c.output;
  const int digits = Digits(c.frames);
  std::vector<Session> frames = WriteFrameFiles(plan, run, dir, digits);
  if (!c.quiet)
    std::fprintf(stderr, "%s: %d frame parameter files\n", c.output.c_str(), c.frames);
  if (!c.render)
    return kExitOk;
  RenderFrames(context, frames, run, dir, digits);
  return c.video.empty() ? kExitOk : MakeVideo(c, ffmpeg, dir, digits);
}

} // namespace

void AddAnimateCommand(CLI::App &app, CommandRun &run) {
  auto c = std::make_shared<AnimateCommand>();
  CLI::App *animate = app.add_subcommand(
      "animate", "Write the frames of a steady zoom from one view to another");
  animate->add_option("plugin", c->plugin, "Plug-in library (the --from file's by default)");
  animate->add_option("--from", c->from, "Parameters of the first frame (a parameter file or picture)")
      ->required();
  animate->add_option("--to", c->to,
                      "The last frame's view: its centre, width and, with --grow-iterations, "
                      "iterations; the rest comes from --from")
      ->required();
  animate->add_option("--frames", c->frames, "Number of frames")->required();
  animate->add_option("-o,--output", c->output, "Directory of the frame files")->required();
  animate->add_flag("--grow-iterations", c->grow_iterations,
                    "Iterations grow from --from's to --to's in step with the depth of the zoom; "
                    "an end's maxiter auto is chosen from that end's own preview");
  animate->add_option("--colour-range", c->colour_range,
                      "one: the first frame's colour range for every frame; grow: from the first "
                      "frame's range to the last's (each from its end's file or preview) in step with "
                      "the depth; per-frame: each frame's own preview")
      ->default_str("one");
  animate->add_flag("--render", c->render, "Render the frames too (frame-NNNNN.png)");
  animate->add_option("--video", c->video, "With --render: make this video of the frames with ffmpeg");
  animate->add_option("--fps", c->fps, "Frames a second of the video")->default_str("25");
  animate->add_option("-j,--threads", c->threads, "Worker threads (0: every core)");
  animate->add_flag("-q,--quiet", c->quiet, "No progress and no summary");
  animate->add_option("--progress", c->progress, "Progress line: auto (on a terminal), always, never")
      ->default_str("auto");
  animate->callback([&run, c] { run = [c] { return Animate(*c); }; });
}

} // namespace orbitshade
