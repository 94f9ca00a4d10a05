// SPDX-License-Identifier: MIT
// Work split for batch engines, end to end: pieces rendered by real GNU
// parallel and joined, the join's refusals, and zoom sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "plugins.h"

#include <unistd.h>

namespace orbitshade::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a separate process and judges it by exit code, messages and the files
// it writes. Job turns options into a parameter file, ParallelPieces renders that job's tiles
// through GNU parallel, Join puts them together, and the animate tests hand two jobs over as the
// ends of a zoom and read the frame files back with Values. Steps pass their results on as files
// in a scratch directory, so each command must have succeeded before the next one reads its
// output. The tests need GNU parallel, ffmpeg and ffprobe on the PATH.
CommandResult Orbitshade(const std::vector<std::string> &args) {
  return RunCommand(OrbitshadeCommand(), args);
}

// A tool the dependency script installs, from the PATH.
fs::path Tool(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The last entry has no colon after it, so its end is the string's size and the next start lies
  // one past that. "/a:/b" gives starts 0 and 3, then 6, which is beyond 5 and ends the loop. An
  // empty entry leaves the bare name, looked up in the current directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  // An empty path means the tool was not found, and callers test for it with empty().
  return {};
}

// Writes the parameters of a picture, as --dump-params prints them.
fs::path Job(const fs::path &dir, const std::string &name, std::vector<std::string> options) {
  std::vector<std::string> args = {"render", PluginPath("trapshade").string(), "--dump-params",
                                   "--maxiter", "150"};
  // The caller's options follow the default --maxiter 150, so a second --maxiter among them takes
  // its place: kFirstView asks for 100, and its frame file says 100.
  args.insert(args.end(), options.begin(), options.end());
  const CommandResult r = Orbitshade(args);
  // The ASSERT macros return without a value and do not compile in a function that returns one, so
  // the helpers use EXPECT and carry on.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = dir / (name + ".params");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // command reads it.
  std::ofstream(file) << r.out;
  return file;
}

// Renders pieces 1 to `count` of the job with GNU parallel, into dir/piece-I.png.
std::vector<std::string> ParallelPieces(const fs::path &job, int count, const fs::path &dir,
                                        const std::string &stem = "piece") {
  const fs::path parallel = Tool("parallel");
  EXPECT_FALSE(parallel.empty()) << "GNU parallel is missing: run scripts/install-deps.sh";
  // GNU parallel runs the command once for each number after ":::" and puts that number in place
  // of {}, so 3 of 7 becomes --tile 3/7 and piece-3.png. The first -j is parallel's own, four jobs
  // at once, and the second goes to the renderer. With --halt now,fail=1 the first failure stops
  // the rest and shows in the exit code.
  std::vector<std::string> args = {"-j", "4", "--halt", "now,fail=1", OrbitshadeCommand().string(),
                                   "render", "--params", job.string(), "--tile",
                                   "{}/" + std::to_string(count), "-j", "1", "-q", "-o",
                                   (dir / (stem + "-{}.png")).string(), ":::"};
  std::vector<std::string> files;
  // Pieces count from 1 and the vector from 0: files[2] is piece 3. The tests below pick pieces by
  // that index.
  for (int i = 1; i <= count; ++i) {
    args.push_back(std::to_string(i));
    files.push_back((dir / (stem + "-" + std::to_string(i) + ".png")).string());
  }
  const CommandResult r = RunCommand(parallel, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return files;
}

// Passes the pieces on in the order given and leaves the exit code unchecked, since the refusal
// test expects failures.
CommandResult Join(const std::vector<std::string> &pieces, const fs::path &out) {
  std::vector<std::string> args = {"join", "-q", "-o", out.string()};
  args.insert(args.end(), pieces.begin(), pieces.end());
  return Orbitshade(args);
}

// One way of splitting a picture. The options go to Job. With fixed_range off, the job carries no
// range worked out beforehand, and each piece has to arrive at the same colours by itself.
struct SplitCase {
  const char *name;
  int pieces;
  std::vector<std::string> options;
  bool fixed_range; // through orbitshade range first
};

TEST(Pieces, RenderedByGnuParallelAndJoinedGiveTheBytesOfOneRender) {
  // Apart from the single piece, no height divides evenly by its number of pieces: 37 by 7 leaves
  // 2 and 70 by 64 leaves 6. Uneven pieces are therefore part of the test.
  const SplitCase cases[] = {
      {"one-piece", 1, {"--width", "40", "--height", "30"}, false},
      {"seven-16bit-supersampled", 7, {"--width", "50", "--height", "37", "--depth", "16",
                                       "--supersample", "2", "-m", "6"}, true},
      {"sixty-four", 64, {"--width", "30", "--height", "70", "--supersample", "3"}, true},
      // Neither fits a fixed range: every piece runs the whole picture's preview.
      {"seven-rgb-equalized", 7, {"--width", "41", "--height", "29", "--channel", "rgb",
                                  "--depth", "16", "--supersample", "2"}, false},
      {"seven-equalized", 7, {"--width", "41", "--height", "29", "--scale", "equalize"}, false},
      // Around c = i, far below a double's range.
      {"five-deep", 5, {"--width", "24", "--height", "16", "--supersample", "2", "--center", "0", "1",
                        "--view-width", "1e-400", "--maxiter", "1500", "-m", "6"}, true},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.name);
    // File names repeat from case to case, so each case gets its own directory.
    const fs::path dir = ScratchDirectory(std::string("split-") + c.name);
    fs::path job = Job(dir, "job", c.options);
    if (c.fixed_range) {
      const CommandResult r = Orbitshade({"range", "--params", job.string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The leading line break ties the match to the start of a line, so a longer key ending in
      // "range" does not count.
      ASSERT_NE(r.out.find("\nrange=["), std::string::npos) << r.out;
      // From here on job names the fixed file, so the single render and the pieces both work from
      // the same range.
      job = dir / "fixed.params";
      std::ofstream(job) << r.out;
    }
    const CommandResult single =
        Orbitshade({"render", "--params", job.string(), "-q", "-o", (dir / "single.png").string()});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    const std::vector<std::string> pieces = ParallelPieces(job, c.pieces, dir);
    // Any order on the command line.
    const std::vector<std::string> shuffled(pieces.rbegin(), pieces.rend());
    const CommandResult join = Join(shuffled, dir / "joined.png");
    ASSERT_EQ(join.exit_code, 0) << join.err;
    // Whole files are compared, so the stored parameters and the compression must agree as well as
    // the pixels.
    EXPECT_EQ(ReadFile(dir / "joined.png"), ReadFile(dir / "single.png"));
    // A joined picture renders again as itself.
    ASSERT_EQ(Orbitshade({"render", "--params", (dir / "joined.png").string(), "-q", "-o",
                          (dir / "again.png").string()})
                  .exit_code,
              0);
    EXPECT_EQ(ReadFile(dir / "again.png"), ReadFile(dir / "joined.png"));
  }
}

TEST(Pieces, AFixedRangeColoursLikeTheWholePicturesPreview) {
  const fs::path dir = ScratchDirectory("range");
  const fs::path job = Job(dir, "job", {"--width", "64", "--height", "48", "-m", "2"});
  const CommandResult r = Orbitshade({"range", "--params", job.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ofstream(dir / "fixed.params") << r.out;
  for (const char *params : {"job", "fixed"})
    ASSERT_EQ(Orbitshade({"render", "--params", (dir / (std::string(params) + ".params")).string(),
                          "-q", "-o", (dir / (std::string(params) + ".png")).string()})
                  .exit_code,
              0);
  // Samples are compared here and not bytes, because a picture stores its parameters and one of
  // these two was given a range.
  EXPECT_EQ(DecodePng(dir / "fixed.png").samples, DecodePng(dir / "job.png").samples);
  // What the range prints is for pieces anywhere: no output, no threads.
  EXPECT_EQ(r.out.find("output="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("threads="), std::string::npos) << r.out;
}

TEST(Pieces, BadSplitsAreRefused) {
  const fs::path dir = ScratchDirectory("bad-split");
  const fs::path job = Job(dir, "job", {"--width", "20", "--height", "10"});
  // In turn: a piece below 1, one above the count, no count, letters, a count of zero, a negative
  // piece, trailing text, and 11 pieces of a picture that is 10 high.
  for (const char *tile : {"0/3", "4/3", "3", "a/b", "1/0", "-1/2", "2/3x", "11/11"}) {
    const CommandResult r = Orbitshade({"render", "--params", job.string(), "--tile", tile, "-q",
                                        "-o", (dir / "p.png").string()});
    EXPECT_EQ(r.exit_code, 2) << tile << ": " << r.err;
    EXPECT_NE(r.err.find("--tile"), std::string::npos) << r.err;
  }
  // The refusals share one output name, so a single look at the end covers them all.
  EXPECT_FALSE(fs::exists(dir / "p.png"));
}

TEST(Join, RefusesAWrongSetOfPiecesNamingThePieceAndWritesNothing) {
  const fs::path dir = ScratchDirectory("join-refusals");
  const fs::path job = Job(dir, "job", {"--width", "24", "--height", "21"});
  const std::vector<std::string> seven = ParallelPieces(job, 7, dir, "seven");
  const std::vector<std::string> four = ParallelPieces(job, 4, dir, "four");
  // Size and split match the first job and the centre is set differently, so a foreign piece
  // cannot be told by its shape.
  const fs::path other_job = Job(dir, "other", {"--width", "24", "--height", "21", "--center", "0", "0"});
  const std::vector<std::string> other = ParallelPieces(other_job, 7, dir, "other");
  const fs::path copy = dir / "copy-of-seven-2.png";
  // The same contents under another name: the refusal has to name this path, the second to claim
  // piece 2.
  fs::copy_file(seven[1], copy);
  const fs::path picture = dir / "picture.png";
  ASSERT_EQ(Orbitshade({"render", "--params", job.string(), "-q", "-o", picture.string()}).exit_code, 0);
  // A damaged piece: its pixels cut short.
  const fs::path cut = dir / "cut-seven-5.png";
  {
    const std::string bytes = ReadFile(seven[4]);
    // A PNG ends in a 12-byte end chunk, so losing 40 bytes also costs the data before it. The
    // start of the file is left as it was.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 40);
  }

  // The set is taken by value, so seven stays whole for the other rows. The index counts from 0: 3
  // replaces piece 4.
  auto with = [&](std::vector<std::string> set, int at, const std::string &piece) {
    set[static_cast<std::size_t>(at)] = piece;
    return set;
  };
  std::vector<std::string> without_third = seven;
  without_third.erase(without_third.begin() + 2);
  std::vector<std::string> twice = seven;
  twice.push_back(copy.string());
  std::vector<std::string> mixed = seven;
  // Seven is already complete, so a quarter from the other split can only cover ground that is
  // taken.
  mixed.push_back(four[1]);

  struct Refusal {
    const char *name;
    std::vector<std::string> pieces;
    std::string named; // the message names this
  };
  const Refusal refusals[] = {
      {"missing", without_third, "piece 3/7 is missing"},
      {"duplicated", twice, copy.string()},
      {"overlapping", mixed, four[1]},
      {"foreign", with(seven, 3, other[3]), other[3]},
      {"not a piece", with(seven, 0, picture.string()), picture.string()},
      {"not a PNG", with(seven, 0, job.string()), job.string()},
      {"no such file", with(seven, 0, (dir / "nowhere.png").string()), "nowhere.png"},
      {"damaged", with(seven, 4, cut.string()), cut.string()},
  };
  const fs::path out = dir / "out.png";
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Each refusal runs twice. Without an output file none may appear, and with one its contents
    // must survive.
    for (const bool existing : {false, true}) {
      if (existing)
        std::ofstream(out) << "an earlier picture";
      else
        fs::remove(out);
      const CommandResult r = Join(refusal.pieces, out);
      EXPECT_EQ(r.exit_code, 11) << r.err;
      EXPECT_NE(r.err.find(refusal.named), std::string::npos) << r.err;
      EXPECT_EQ(fs::exists(out), existing);
      if (existing) {
        EXPECT_EQ(ReadFile(out), "an earlier picture");
      }
    }
  }
  // No temporary file is left behind either.
  for (const auto &entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().extension() == ".png" || entry.path().extension() == ".params", true)
        << entry.path();
  // And the right set still joins.
  const CommandResult r = Join(seven, out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The last refusal left the earlier text in out, so this also shows that a good join replaces an
  // existing file.
  EXPECT_EQ(ReadFile(out), ReadFile(picture));
}

// The values of `key` in parameter-file text.
std::vector<std::string> Values(const std::string &text, const std::string &key) {
  // Searching from the line break keeps a key from matching inside a longer one. It also means
  // that a key on the very first line is not found.
  const std::size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos)
    return {};
  // The value starts after the line break, the key and the equals sign. In "\nmaxiter=100\n" that
  // is 0 + 7 + 2 = 9, the next break is at 12, and 12 - 0 - 7 - 2 = 3 characters remain.
  std::string value = text.substr(at + key.size() + 2, text.find('\n', at + 1) - at - key.size() - 2);
  if (value.front() != '[')
    return {value};
  std::vector<std::string> values;
  value = value.substr(1, value.size() - 2);
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    // After the last comma the search gives npos, and substr cuts the oversized count to what is
    // left. "[-1,0.5]" has lost its brackets by now and gives "-1" and "0.5".
    values.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos)
      return values;
    start = comma + 1;
  }
}

// Used twice: Job writes the first end of the zoom from it, and the direct render of frame 3
// starts from it and overrides the view.
const std::vector<std::string> kFirstView = {"--width", "40", "--height", "30", "-m", "3",
                                             "--center", "0", "0", "--view-width", "4",
                                             "--maxiter", "100"};

TEST(Animate, FrameFilesAreDeterministicAndRenderTheViewTheyDescribe) {
  const fs::path dir = ScratchDirectory("animate");
  const fs::path a = Job(dir, "a", kFirstView);
  // This end gives no picture size. The frames take theirs from the first end, as the direct
  // render of frame 3 with kFirstView's size shows.
  const fs::path b = Job(dir, "b", {"--center", "-1", "0.5", "--view-width", "0.25", "--maxiter", "500"});
  for (const char *run : {"one", "two"}) {
    // The first run renders as well, and the second repeats -q just to fill the same place. The
    // frame files must not depend on whether pictures are made.
    const CommandResult r = Orbitshade({"animate", "--from", a.string(), "--to", b.string(),
                                        "--frames", "5", "--grow-iterations", "-q", "-o",
                                        (dir / run).string(), std::string(run) == "one" ? "--render" : "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Widths shrink by a constant factor, here (0.25 / 4)^(1/4) = 0.5 a frame, while iterations rise
  // by a constant step, (500 - 100) / 4 = 100.
  const char *widths[] = {"4", "2", "1", "0.5", "0.25"};
  const char *iterations[] = {"100", "200", "300", "400", "500"};
  std::string range;
  for (int k = 0; k < 5; ++k) {
    const std::string name = "frame-0000" + std::to_string(k + 1);
    SCOPED_TRACE(name);
    const std::string text = ReadFile(dir / "one" / (name + ".params"));
    EXPECT_EQ(ReadFile(dir / "two" / (name + ".params")), text);
    EXPECT_EQ(Values(text, "view-width"), std::vector<std::string>{widths[k]});
    EXPECT_EQ(Values(text, "maxiter"), std::vector<std::string>{iterations[k]});
    // One colour range for the sequence, the first frame's.
    ASSERT_EQ(Values(text, "range").size(), 2u) << text;
    if (k == 0)
      range = Values(text, "range")[0];
    EXPECT_EQ(Values(text, "range")[0], range);
  }
  EXPECT_EQ(Values(ReadFile(dir / "one/frame-00001.params"), "center"),
            (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(Values(ReadFile(dir / "one/frame-00005.params"), "center"),
            (std::vector<std::string>{"-1", "0.5"}));
  // The centre keeps pace with the width: 3/3.75 of the way at width 1.
  const std::vector<std::string> centre = Values(ReadFile(dir / "one/frame-00003.params"), "center");
  ASSERT_EQ(centre.size(), 2u);
  // At width 1 the zoom has covered (4 - 1) / (4 - 0.25) = 0.8 of the change in width, so the
  // centre has gone 0.8 of the way from 0, 0 to -1, 0.5.
  EXPECT_NEAR(std::stod(centre[0]), -0.8, 1e-15);
  EXPECT_NEAR(std::stod(centre[1]), 0.4, 1e-15);
  EXPECT_FALSE(fs::exists(dir / "one/frame-00006.params"));

  // Frame 3 rendered from its file and from its view on the command line.
  const fs::path frame = dir / "one/frame-00003.params";
  // The bounds are handed on as the text in the file, so no conversion here can alter a digit.
  const std::vector<std::string> low_high = Values(ReadFile(frame), "range");
  ASSERT_EQ(Orbitshade({"render", "--params", frame.string(), "-q", "-o", (dir / "file.png").string()})
                .exit_code,
            0);
  std::vector<std::string> direct = {"render", PluginPath("trapshade").string(), "-q", "-o",
                                     (dir / "direct.png").string()};
  direct.insert(direct.end(), kFirstView.begin(), kFirstView.end());
  // These repeat options already given by kFirstView, and the later ones count.
  direct.insert(direct.end(), {"--center", centre[0], centre[1], "--view-width", "1", "--maxiter",
                               "300", "--range", low_high[0], low_high[1]});
  ASSERT_EQ(Orbitshade(direct).exit_code, 0);
  EXPECT_EQ(ReadFile(dir / "direct.png"), ReadFile(dir / "file.png"));
  // Frame 3 now exists by three routes, from its file, from the command line and from animate
  // itself, and all three must agree byte for byte.
  EXPECT_EQ(ReadFile(dir / "one/frame-00003.png"), ReadFile(dir / "file.png"));
  // A frame renders again as itself.
  ASSERT_EQ(Orbitshade({"render", "--params", (dir / "one/frame-00003.png").string(), "-q", "-o",
                        (dir / "again.png").string()})
                .exit_code,
            0);
  EXPECT_EQ(ReadFile(dir / "again.png"), ReadFile(dir / "one/frame-00003.png"));

  // Each frame's own range: none fixed in the files.
  CommandResult r = Orbitshade({"animate", "--from", a.string(), "--to", b.string(), "--frames",
                                "3", "--colour-range", "per-frame", "-q", "-o",
                                (dir / "per-frame").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Values(ReadFile(dir / "per-frame/frame-00002.params"), "range").empty());
  // A range that grows: the first frame's, the last frame's own preview's,
  // and halfway between them in the middle of three.
  r = Orbitshade({"animate", "--from", a.string(), "--to", b.string(), "--frames", "3", "--colour-range", "grow",
                  "-q", "-o", (dir / "grow").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto range_of = [&](const fs::path &file) {
    const std::vector<std::string> v = Values(ReadFile(file), "range");
    EXPECT_EQ(v.size(), 2u) << file;
    // A lambda that returns a value cannot use ASSERT either, so a missing range is recorded as a
    // failure and zeros stand in to keep the test going.
    return v.size() == 2 ? std::pair{std::stod(v[0]), std::stod(v[1])} : std::pair{0.0, 0.0};
  };
  const auto first = range_of(dir / "grow/frame-00001.params");
  const auto middle = range_of(dir / "grow/frame-00002.params");
  const auto last = range_of(dir / "grow/frame-00003.params");
  EXPECT_EQ(first, range_of(dir / "one/frame-00001.params"));
  // If the ends were equal, the halfway checks below would pass without any growth.
  EXPECT_NE(first, last);
  EXPECT_NEAR(middle.first, (first.first + last.first) / 2, 1e-12);
  EXPECT_NEAR(middle.second, (first.second + last.second) / 2, 1e-12);
  // The last frame's range is the one its own view previews.
  const fs::path last_view = dir / "last-view.params";
  {
    std::string text = ReadFile(dir / "grow/frame-00003.params");
    // Drops the whole range line: "a\nrange=[1,2]\nb\n" becomes "a\nb\n". With the range gone, the
    // range command has to preview the view again.
    text = text.substr(0, text.find("range=")) + text.substr(text.find('\n', text.find("range=")) + 1);
    std::ofstream(last_view) << text;
  }
  r = Orbitshade({"range", "--params", last_view.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> previewed = Values(r.out, "range");
  ASSERT_EQ(previewed.size(), 2u) << r.out;
  // Exact equality holds only if both commands print the same doubles with enough digits to read
  // them back.
  EXPECT_EQ(std::pair(std::stod(previewed[0]), std::stod(previewed[1])), last);
  // One range cannot colour an equalised scale alike.
  const fs::path equalized = Job(dir, "equalized", {"--scale", "equalize"});
  r = Orbitshade({"animate", "--from", equalized.string(), "--to", b.string(), "--frames", "3",
                  "-q", "-o", (dir / "equalized").string()});
  // The refusal comes before any output is made, so the folder must not exist afterwards.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_FALSE(fs::exists(dir / "equalized"));
}

// maxiter auto at both ends: each end's limit from its own preview, the
// frames between growing with the depth, every frame file with a number.
TEST(Animate, AutoIterationsAtTheEndsGrowWithTheDepth) {
  const fs::path dir = ScratchDirectory("animate-auto");
  const std::vector<std::string> size = {"--width", "40", "--height", "30", "-m", "3"};
  const std::vector<std::string> ends[2] = {{"--center", "-0.7", "0.1", "--view-width", "1"},
                                            {"--center", "-0.743643887037151", "0.131825904205330",
                                             "--view-width", "1e-9"}};
  fs::path files[2];
  int chosen[2] = {};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> options = size;
    options.insert(options.end(), ends[k].begin(), ends[k].end());
    // Comes after the 150 that Job puts first, so auto is what counts.
    options.insert(options.end(), {"--maxiter", "auto"});
    files[k] = Job(dir, k ? "b" : "a", options);
    // What a picture of that end alone chooses.
    std::vector<std::string> render = {"render", PluginPath("trapshade").string(), "-q", "-o",
                                       (dir / "end.png").string()};
    render.insert(render.end(), options.begin(), options.end());
    ASSERT_EQ(Orbitshade(render).exit_code, 0);
    // The finished picture stores the number that auto settled on. at(0) throws if the key is
    // absent, which fails the test at once.
    chosen[k] = std::stoi(Values(DecodePng(dir / "end.png").Text("orbitshade-params"), "maxiter").at(0));
  }
  // With equal limits at both ends, the middle frame could not show any growth.
  ASSERT_LT(chosen[0], chosen[1]);
  const CommandResult r = Orbitshade({"animate", "--from", files[0].string(), "--to", files[1].string(),
                                      "--frames", "3", "--grow-iterations", "-q", "-o", (dir / "frames").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The middle of three frames is half the depth, and a half rounds up: 100 and 201 would give 302
  // / 2 = 151.
  const int wanted[] = {chosen[0], (chosen[0] + chosen[1] + 1) / 2, chosen[1]};
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(Values(ReadFile(dir / ("frames/frame-0000" + std::to_string(k + 1) + ".params")), "maxiter"),
              std::vector<std::string>{std::to_string(wanted[k])})
        << "frame " << k + 1;
}

// log10 of a number as files print it, at any exponent.
double Log10Of(const std::string &text) {
  // 1e-400 is below the range of double, so stod cannot read it whole. The mantissa and the
  // exponent are read apart: log10(1) + (-400) = -400. Without an e the sum is just the mantissa's
  // logarithm.
  const std::size_t e = text.find('e');
  return std::log10(std::stod(text.substr(0, e))) + (e == std::string::npos ? 0 : std::stod(text.substr(e + 1)));
}

// Zooms to 1e-45 at a Misiurewicz point, and to 1e-400 at c = i across the
// end of the doubles' range, where the pictures have arms at every depth:
// each frame's centre has the digits its width needs, the widths shrink by
// one factor, and no two frames are alike or flat. Frames between that
// moved in doubles would all sit on one double from 1e-16 on.
TEST(Animate, ADeepZoomKeepsEveryFramesCentreExact) {
  const fs::path dir = ScratchDirectory("animate-deep");
  // The centre stays text throughout, since a double keeps about 17 digits and a width of 1e-45
  // needs far more.
  const std::string re = "-0.10109636384562216102578544573862256546380544282625348387693117766";
  const std::string im = "0.95628651080914150077109605772997743580983333651052917003431432150";
  const struct {
    std::string name, re, im, width;
  } ends[] = {{"misiurewicz", re, im, "1e-45"}, {"i", "0", "1", "1e-400"}};
  const fs::path a = Job(dir, "a", {"--width", "24", "--height", "16", "-m", "1", "--center", "0", "0",
                                    "--view-width", "4", "--preview", "64"});
  for (const auto &end : ends) {
    SCOPED_TRACE(end.name);
    const fs::path b = Job(dir, end.name, {"--center", end.re, end.im, "--view-width", end.width,
                                           "--maxiter", "1500"});
    const fs::path frames = dir / ("frames-" + end.name);
    const CommandResult r = Orbitshade({"animate", "--from", a.string(), "--to", b.string(), "--frames",
                                        "6", "--grow-iterations", "--colour-range", "per-frame", "--render",
                                        "-q", "-o", frames.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::vector<std::uint16_t>> pictures;
    // Six frames make five steps. Down to 1e-45 each step is (-45 - 0.602) / 5, about -9.12 in
    // log10.
    const double step = (Log10Of(end.width) - std::log10(4.0)) / 5;
    // Frame 1 is the starting view, the same for both zooms, so the checks begin at frame 2, which
    // is k - 1 = 1 step in.
    for (int k = 2; k <= 6; ++k) {
      const fs::path name = frames / ("frame-0000" + std::to_string(k));
      SCOPED_TRACE(name.string());
      const std::string text = ReadFile(name.string() + ".params");
      const std::string width = Values(text, "view-width").at(0);
      EXPECT_NEAR(Log10Of(width), std::log10(4.0) + (k - 1) * step, 1e-9) << width;
      // The log10 of the distance between pixels, for 24 across. At a width of 1e-45 it is about
      // -46.38, so a centre needs at least 47 decimals to be placed to within a pixel.
      const double spacing = Log10Of(width) - std::log10(24.0);
      for (const std::string &coordinate : Values(text, "center")) {
        if (coordinate == "0" || coordinate == "1")
          continue; // the end's own, exact
        const std::size_t point = coordinate.find('.');
        ASSERT_NE(point, std::string::npos) << coordinate;
        EXPECT_GE(static_cast<double>(coordinate.size() - point - 1), -spacing) << coordinate.substr(0, 40);
      }
      const std::vector<std::uint16_t> samples = DecodePng(name.string() + ".png").samples;
      EXPECT_GT(std::set<std::uint16_t>(samples.begin(), samples.end()).size(), 10u) << "a flat frame";
      // Compares with all the earlier frames and not just the last one, so a picture that comes
      // back later is caught too.
      for (const auto &earlier : pictures)
        EXPECT_NE(samples, earlier) << "two frames alike";
      pictures.push_back(samples);
    }
  }
}

TEST(Animate, ASequenceBecomesAVideoWithFfmpeg) {
  const fs::path ffprobe = Tool("ffprobe");
  ASSERT_FALSE(Tool("ffmpeg").empty() || ffprobe.empty()) << "ffmpeg is missing: run scripts/install-deps.sh";
  const fs::path dir = ScratchDirectory("video");
  // Odd sizes: the video pads them.
  const fs::path a = Job(dir, "a", {"--width", "33", "--height", "25", "--view-width", "3"});
  const fs::path b = Job(dir, "b", {"--center", "-0.75", "0.1", "--view-width", "0.5"});
  const fs::path video = dir / "zoom.mp4";
  CommandResult r = Orbitshade({"animate", "--from", a.string(), "--to", b.string(), "--frames",
                                "4", "--render", "--video", video.string(), "-q", "-o",
                                (dir / "frames").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With -count_frames ffprobe decodes the stream and counts what it reads, so the number does not
  // rest on the file's header.
  r = RunCommand(ffprobe, {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_frames,width,height", "-of", "csv=p=0", video.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // ffprobe prints the fields in its own order, whatever the order asked for: width, height,
  // frames. 33 by 25 has been padded to the even 34 by 26.
  EXPECT_EQ(r.out, "34,26,4\n");

  // Without ffmpeg it says so, with the command, and keeps the frames.
  const fs::path other = dir / "other.mp4";
  // env changes the PATH for this one child, so ffmpeg cannot be found while the test's own PATH
  // stays as it is. The program itself must be given by its path for the same reason.
  r = RunCommand("/usr/bin/env", {"PATH=/nonexistent", OrbitshadeCommand().string(), "animate",
                                  "--from", a.string(), "--to", b.string(), "--frames", "2",
                                  "--render", "--video", other.string(), "-q", "-o",
                                  (dir / "without").string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("ffmpeg is not installed"), std::string::npos) << r.err;
  // The message carries the command to run by hand, with the pattern that matches names such as
  // frame-00002.png.
  EXPECT_NE(r.err.find("frame-%05d.png"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir / "without/frame-00002.png"));
  EXPECT_FALSE(fs::exists(other));
}

} // namespace
} // namespace orbitshade::testing
