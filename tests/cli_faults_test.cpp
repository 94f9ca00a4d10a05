// SPDX-License-Identifier: MIT
// The command under bad input and interruption: a one-line message, an exit
// code for each kind of fault, never a crash, and never a partial or
// overwritten picture.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command.h"
#include "plugins.h"

namespace orbitshade::testing {
namespace {

namespace fs = std::filesystem;

// Written to the output path before a command runs and compared byte for byte afterwards, so a
// command that truncates, replaces or appends to the picture before it fails is caught.
constexpr char kExisting[] = "an existing picture that must survive";

// One row of the table: a command line, and the exit code and words it must fail with. The label
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct BadInput {
  const char *label;
  std::vector<std::string> args; // $DIR and $OUT are replaced
  int exit_code;
  // Looked for anywhere in stderr, so a row pins the words that matter and not the whole line.
  const char *message_part;
};

// Puts real paths in place of the markers, because the table's rows are built without knowing the
// scratch folder: with /tmp/x as `dir`, "$DIR/missing.so" becomes "/tmp/x/missing.so" and "$OUT"
// becomes "/tmp/x/out.png". An argument without a marker passes through unchanged.
std::vector<std::string> Expand(const std::vector<std::string> &args, const fs::path &dir) {
  std::vector<std::string> out;
  // Taken by value, since the replacement below edits the string in place and the table's row must
  // stay as it was.
  for (std::string a : args) {
    for (const auto &[key, value] :
         {std::pair<std::string, std::string>{"$OUT", (dir / "out.png").string()},
          {"$DIR", dir.string()},
          {"$BIN", PluginDirectory().string()},
          {"$CORPUS", ORBITSHADE_EXPORTS_CORPUS}}) {
      // Each search starts again from the front, which replaces a marker that occurs more than
      // once. It ends because no value may contain its own marker; one that did would be found
      // again for ever.
      for (std::size_t at; (at = a.find(key)) != std::string::npos;)
        a.replace(at, key.size(), value);
    }
    out.push_back(a);
  }
  return out;
}

// The names directly in `dir`, subfolders included but not entered. They are sorted because a
// directory iterator promises no order, and the tests compare whole lists.
std::vector<std::string> Listing(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {
protected:
  // The suite's setup and each case call this separately, so the cases depend on both getting the
  // same folder with the files still in it.
  static fs::path Dir() { return ScratchDirectory("bad-input"); }

  // Runs once before the suite's first case. Everything the rows name under $DIR is made here, or
  // is left out on purpose, such as missing.so, none.map and none.toml.
  static void SetUpTestSuite() {
    const fs::path dir = Dir();
    std::ofstream(dir / "empty.so").close();
    std::ofstream(dir / "text.so") << "not a library\n";
    // Directories whose names end as a plug-in's and a picture's do, so that the refusal is about
    // what they are and not about their extension.
    fs::create_directories(dir / "a-directory.so");
    fs::create_directories(dir / "a-directory.png");
    std::ofstream(dir / "short.map") << "1 2\n";
    // The parameter is spelled `center`; this spelling has to be refused as unknown and not
    // ignored.
    std::ofstream(dir / "unknown.toml") << "centre=[0,0]\n";
    std::ofstream(dir / "nan.toml") << "epsilon=\"abc\"\n";
    // Neither a key=value pair nor a final newline, so the reader's last, unterminated line is
    // covered too.
    std::ofstream(dir / "two-letters.txt") << "ab";
    std::ofstream(dir / "comments-only.toml") << "# nothing but a comment\n\n";
    for (const int lines : {255, 257}) {
      std::ofstream map(dir / (std::to_string(lines) + ".map"));
      map << "# R G B\n";
      // The remainder keeps the last value of the longer map, i = 256, at 0, so that the count is
      // the file's one fault and not a component above 255.
      for (int i = 0; i < lines; ++i)
        map << i % 256 << " 0 0\n";
    }
  }
};

// Runs one row and checks the whole contract of a failure: the exit code, a single prefixed line
// holding the expected words, the earlier picture intact and the folder's contents unchanged.
TEST_P(BadInputTest, FailsWithOneLineAndItsExitCode) {
  const fs::path dir = Dir();
  { std::ofstream(dir / "out.png") << kExisting; }
  // Taken after out.png is written, so that the comparison at the end covers the existing picture
  // as well as the setup's files.
  const std::vector<std::string> before = Listing(dir);

  const CommandResult r = RunCommand(OrbitshadeCommand(), Expand(GetParam().args, dir));
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
  // Must stop the test here: with an empty stderr both find() and size() - 1 give npos, and the
  // one-line check below would pass.
  ASSERT_FALSE(r.err.empty());
  // The first newline being the last character means exactly one line, properly ended. Text
  // without a newline fails as well, since find() then gives npos.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("orbitshade: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().message_part), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.png"), kExisting) << "the existing picture is untouched";
  EXPECT_EQ(Listing(dir), before) << "no partial or temporary file is left";
}

// A small picture with its output at $OUT, shared by most render rows; they differ in what
// follows.
const std::vector<std::string> kRender = {"render", "-o", "$OUT", "--width", "24", "--height", "16"};

// Appends, so a row may repeat an option already in the base: `--width 24 ... --width 0` is
// refused for the 0, which relies on the later value counting.
std::vector<std::string> RenderWith(std::vector<std::string> more) {
  std::vector<std::string> args = kRender;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Exit codes here: 2 for a malformed command line, 3 a bad value, 4 a plug-in not found or not a
// regular file, 5 not a library for this program, 6 a missing export, 7 bad table contents, 8 a
// method out of range, 9 memory, 10 the output, 11 a palette or parameter file, 12 a view too
// narrow for doubles. A bad number inside a parameter file stays 3, as on the command line. A row
// has one message part, so a message with two parts worth checking has a second row ending in
// _guess.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputTest,
    ::testing::Values(
        BadInput{"missing_plugin", RenderWith({"$DIR/missing.so"}), 4, "no such file"},
        BadInput{"directory_plugin", RenderWith({"$DIR/a-directory.so"}), 4, "not a regular file"},
        BadInput{"empty_plugin", RenderWith({"$DIR/empty.so"}), 5, "empty"},
        BadInput{"text_plugin", RenderWith({"$DIR/text.so"}), 5, "not a loadable library"},
        BadInput{"no_info", RenderWith({"$BIN/fault-no-info.so"}), 6, "no exported Info"},
        BadInput{"no_total", RenderWith({"$BIN/fault-no-total.so"}), 6, "no exported Total"},
        BadInput{"null_word", RenderWith({"$BIN/fault-null-word.so"}), 7, "row 1 step is null"},
        BadInput{"absurd_total", RenderWith({"$BIN/fault-absurd-total.so"}), 7, "Total is 1000000"},
        BadInput{"total_one_high", RenderWith({"$BIN/fault-total-one-high.so"}), 7,
                 "Total 3, Info holds 2 rows"},
        // A library of another target is named as such, not by the loader's "wrong ELF class".
        BadInput{"i386_library", RenderWith({"$CORPUS/elf32-extra-export.so"}), 5,
                 "a library for i386 Linux (ELF32 i386 shared object), and this program loads "
                 "x86-64 Linux plug-ins; `orbitshade check"},
        BadInput{"windows_library", RenderWith({"$CORPUS/pe32-extra-export.dll"}), 5,
                 "a library for 32-bit Windows (PE32 i386 DLL)"},
        BadInput{"method_too_high", RenderWith({"$BIN/trapshade.so", "-m", "9"}), 8, "--method: 9 is outside"},
        BadInput{"method_negative", RenderWith({"$BIN/trapshade.so", "-m", "-1"}), 8, "--method: -1 is outside"},
        // A mistyped name or choice gets a guess, and a number past the
        // doubles is quoted as typed.
        BadInput{"plugin_misspelled", {"render", "trapshde", "-o", "$OUT"}, 4,
                 "trapshde: no plug-in of that name in "},
        BadInput{"plugin_misspelled_guess", {"render", "trapshde", "-o", "$OUT"}, 4,
                 "(ORBITSHADE_PLUGIN_PATH adds folders); did you mean 'trapshade'?"},
        BadInput{"map_misspelled", RenderWith({"trapshade", "--map", "mandlebrot"}), 2,
                 "--map: 'mandlebrot' is not one of mandelbrot, julia, "},
        BadInput{"map_misspelled_guess", RenderWith({"trapshade", "--map", "mandlebrot"}), 2,
                 "multibrot-julia; did you mean 'mandelbrot'?"},
        BadInput{"seed_misspelled", RenderWith({"trapshade", "--seed", "fixd"}), 2,
                 "--seed: 'fixd' is not one of pixel, fixed; did you mean 'fixed'?"},
        BadInput{"palette_misspelled", RenderWith({"trapshade", "--palette", "ocaen"}), 11,
                 "did you mean 'ocean'?"},
        BadInput{"center_past_doubles", RenderWith({"trapshade", "--center", "1e400", "0"}), 3,
                 "--center: '1e400' is larger than a double holds"},
        BadInput{"julia_past_doubles", RenderWith({"trapshade", "--julia", "-1e999", "0"}), 3,
                 "--julia: '-1e999' is larger than a double holds"},
        // Every value outside its range is a bad value, whatever it is.
        BadInput{"width_zero", RenderWith({"$BIN/trapshade.so", "--width", "0"}), 3, "--width: must be 1 to"},
        BadInput{"height_huge", RenderWith({"$BIN/trapshade.so", "--height", "200000"}), 3, "--height"},
        BadInput{"supersample_50", RenderWith({"trapshade", "--supersample", "50"}), 3, "--supersample: must be 1 to 16"},
        BadInput{"depth_12", RenderWith({"trapshade", "--depth", "12"}), 3, "--depth: must be 8 or 16"},
        BadInput{"maxiter_negative", RenderWith({"trapshade", "--maxiter", "-5"}), 3, "--maxiter: must be 1 to"},
        BadInput{"lanes_99", RenderWith({"trapshade", "--lanes", "99"}), 3, "--lanes: must be 0 to 4"},
        BadInput{"threads_5000", RenderWith({"trapshade", "-j", "5000"}), 3, "--threads: must be 0 to 1024"},
        BadInput{"bailout_negative", RenderWith({"trapshade", "--bailout", "-1"}), 3, "--bailout: must be positive"},
        BadInput{"range_lanes_99", {"range", "trapshade", "--lanes", "99"}, 3, "--lanes: must be 0 to 4"},
        BadInput{"animate_threads", {"animate", "--from", "$DIR/nan.toml", "--to", "$DIR/nan.toml", "--frames",
                                     "2", "-o", "$DIR/frames", "-j", "5000"}, 3, "--threads"},
        BadInput{"serve_lanes_99", {"serve", "--lanes", "99"}, 3, "--lanes: must be 0 to 4"},
        BadInput{"serve_no_connections", {"serve", "--max-connections", "0"}, 3, "--max-connections: must be 1 to"},
        BadInput{"too_large_for_memory",
                 RenderWith({"$BIN/trapshade.so", "--maxiter", "100000000", "-j", "1000"}), 9,
                 "memory"},
        BadInput{"nan_number", RenderWith({"$BIN/trapshade.so", "--epsilon", "nan"}), 3, "finite"},
        BadInput{"infinite_number", RenderWith({"$BIN/trapshade.so", "--center", "inf", "0"}), 3,
                 "finite"},
        BadInput{"too_narrow_for_doubles",
                 RenderWith({"$BIN/trapshade.so", "--map", "tricorn", "--view-width", "1e-14",
                             "--perturbation", "off"}),
                 12, "is off; use auto"},
        BadInput{"oversized_coordinate",
                 RenderWith({"$BIN/trapshade.so", "--center", "0." + std::string(10001, '3'), "0"}), 3,
                 "10000 digits"},
        BadInput{"unparsable_number", RenderWith({"$BIN/trapshade.so", "--view-width", "abc"}), 3,
                 "abc"},
        BadInput{"narrower_than_the_reach",
                 RenderWith({"$BIN/trapshade.so", "--view-width", "1e-10000"}), 3,
                 "--view-width: 1e-10000 is narrower than the deepest view, 1e-9900"},
        BadInput{"fractional_count", RenderWith({"$BIN/trapshade.so", "--maxiter", "1.5"}), 3, "1.5"},
        BadInput{"unknown_option", RenderWith({"$BIN/trapshade.so", "--bogus"}), 2, "--bogus"},
        BadInput{"missing_value", RenderWith({"$BIN/trapshade.so", "--center", "1"}), 2, "center"},
        BadInput{"bad_choice", RenderWith({"$BIN/trapshade.so", "--map", "spiral"}), 2, "spiral"},
        BadInput{"no_plugin", RenderWith({}), 2, "no plug-in"},
        BadInput{"no_subcommand", {}, 2, "a command is required: list, render, gallery"},
        BadInput{"mistyped_subcommand", {"rendr", "trapshade"}, 2, "did you mean 'render'?"},
        BadInput{"mistyped_option", RenderWith({"trapshade", "--view-widht", "1"}), 2,
                 "did you mean --view-width?"},
        BadInput{"not_png_output", {"render", "trapshade", "-o", "$DIR/out.jpg", "--width", "8"}, 2,
                 "give a picture name ending in .png"},
        BadInput{"unknown_preset", RenderWith({"trapshade", "--preset", "nope"}), 2,
                 "none, trapshade, trapshade-1,"},
        BadInput{"plugin_name_found_nowhere", RenderWith({"no-such-plugin"}), 4,
                 "no plug-in of that name"},
        BadInput{"unknown_palette_name", RenderWith({"trapshade", "--palette", "sunset"}), 11,
                 "fire, grey, ice, ocean, spectrum, twilight"},
        BadInput{"map_of_255_lines", RenderWith({"trapshade", "--palette", "$DIR/255.map"}), 11,
                 "255 \"R G B\" lines; a .map file has 256"},
        BadInput{"map_of_257_lines", RenderWith({"trapshade", "--palette", "$DIR/257.map"}), 11,
                 "line 258 is colour 257; a .map file has 256"},
        BadInput{"params_not_regular", RenderWith({"trapshade", "--params", "/dev/null"}), 11,
                 "not a regular file"},
        BadInput{"params_two_letters", RenderWith({"trapshade", "--params", "$DIR/two-letters.txt"}), 11,
                 "line 1: 'ab' is not key=value"},
        BadInput{"params_without_parameters",
                 RenderWith({"trapshade", "--params", "$DIR/comments-only.toml"}), 11,
                 "line 2: sets no parameter"},
        BadInput{"output_in_missing_directory",
                 {"render", "$BIN/trapshade.so", "-o", "$DIR/nowhere/out.png", "--width", "8"}, 10,
                 "cannot write it: there is no folder "},
        BadInput{"output_in_proc",
                 {"render", "$BIN/trapshade.so", "-o", "/proc/x.png", "--width", "8"}, 10,
                 "/proc/x.png: cannot write it: the folder /proc does not take new files"},
        BadInput{"output_is_directory",
                 {"render", "$BIN/trapshade.so", "-o", "$DIR/a-directory.png", "--width", "8"}, 10,
                 "is a directory"},
        BadInput{"missing_palette", RenderWith({"$BIN/trapshade.so", "--palette", "$DIR/none.map"}),
                 11, "palette"},
        BadInput{"short_palette", RenderWith({"$BIN/trapshade.so", "--palette", "$DIR/short.map"}),
                 11, "line 1"},
        BadInput{"missing_params", RenderWith({"$BIN/trapshade.so", "--params", "$DIR/none.toml"}),
                 11, "no such file"},
        BadInput{"unknown_parameter",
                 RenderWith({"$BIN/trapshade.so", "--params", "$DIR/unknown.toml"}), 11, "centre"},
        BadInput{"bad_number_in_params",
                 RenderWith({"$BIN/trapshade.so", "--params", "$DIR/nan.toml"}), 3, "abc"},
        BadInput{"list_missing", {"list", "$DIR/missing.so"}, 4, "no such file"},
        BadInput{"list_text", {"list", "$DIR/text.so"}, 5, "not a loadable library"},
        BadInput{"gallery_width_zero", {"gallery", "-o", "$DIR/g", "--width", "0"}, 3, "--width"},
        BadInput{"gallery_without_plugins", {"gallery", "-o", "$DIR", "--plugin-dir", "$DIR"}, 4,
                 "gallery: no plug-ins in "},
        BadInput{"gallery_unknown_plugin", {"gallery", "-o", "$DIR", "--plugin", "nosuch"}, 4,
                 "nosuch: no plug-in of that name"}),
    [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Interrupted renders

struct Interruption {
  const char *label;
  int signal;
  bool after_output_opened; // else during the preview pass
  // By the shell's convention, 128 plus the signal's number: 130 for SIGINT (2) and 143 for
  // SIGTERM (15).
  int exit_code;
};

// Holds no state; it exists to give the parameterised test its type.
class InterruptTest : public ::testing::TestWithParam<Interruption> {};

// Starts a render far too long to finish by itself, signals it at a chosen stage, and expects the
// signal's exit code, a message, the earlier picture intact and no temporary file beside it.
TEST_P(InterruptTest, StopsWorkersAndLeavesNoFileBehind) {
  const Interruption &c = GetParam();
  const fs::path dir = ScratchDirectory(std::string("interrupt-") + c.label);
  const fs::path out = dir / "existing.png";
  { std::ofstream(out) << kExisting; }
  // Nine million pixels at up to 20000 iterations on two threads keep the render busy well past
  // the signal, and the large preview lengthens the stage before any file is opened.
  std::vector<std::string> args = {"render", PluginPath("trapshade").string(), "-o", out.string(),
                                   "--width", "3000", "--height", "3000", "--maxiter", "20000",
                                   "--preview", "1024", "-j", "2", "-q"};
  // With the colour range given there is no preview to find it from, so the render goes straight
  // to opening its output.
  if (c.after_output_opened) {
    args.insert(args.end(), {"--range", "0", "1"});
  }
  RunningCommand render(OrbitshadeCommand(), args);

  // An upper bound for a slow machine; the loop leaves as soon as the file is seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (c.after_output_opened) {
    // The temporary picture appears once rows are being written.
    bool opened = false;
    // Waits for a file whose name starts with ".existing.png.", the output's own name with a dot
    // on either side. Its presence proves that the signal will land while there is something to
    // clean up.
    while (!opened && std::chrono::steady_clock::now() < deadline) {
      for (const auto &entry : fs::directory_iterator(dir))
        opened |= entry.path().filename().string().rfind(".existing.png.", 0) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(opened) << "the render never opened its temporary file";
  } else {
    // The preview leaves nothing in the folder to watch for, so this case waits a fixed time: long
    // enough for the command to start, and short against the preview's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  kill(render.pid(), c.signal);
  const CommandResult r = render.Wait();
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(out), kExisting);
  // The whole listing is compared, so a temporary file left under any name fails, not just one
  // with the prefix watched for above.
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"existing.png"});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(Interruption{"sigint_while_writing", SIGINT, true, 130},
                                           Interruption{"sigterm_while_writing", SIGTERM, true, 143},
                                           Interruption{"sigint_in_preview", SIGINT, false, 130}),
                         [](const auto &info) { return std::string(info.param.label); });

// A gallery stopped part way keeps the pictures it wrote, and says how many.
TEST(GalleryInterrupt, SaysHowManyPicturesItWrote) {
  const fs::path dir = ScratchDirectory("interrupt-gallery");
  // One thread and small pictures make them finish one after another, which leaves time to
  // interrupt between the first and the last. Without a progress bar, stderr holds plain lines to
  // search.
  RunningCommand gallery(OrbitshadeCommand(), {"gallery", "-o", (dir / "g").string(), "--width", "160", "--height",
                                               "120", "-j", "1", "--progress", "never"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A line with ".png: " reports a picture, so the signal is sent once there is at least one to
  // count.
  while (gallery.ErrorSoFar().find(".png: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(gallery.pid(), SIGINT);
  const CommandResult r = gallery.Wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  // Counted on disk rather than fixed, because how many pictures are done when the signal arrives
  // depends on timing. The message must agree with what is really there, down to "1 picture"
  // against "2 pictures".
  std::size_t written = 0;
  for (const auto &entry : fs::directory_iterator(dir / "g"))
    written += entry.path().extension() == ".png";
  const std::string said = "interrupted by SIGINT; " + std::to_string(written) +
                           (written == 1 ? " picture" : " pictures") + " written to " + (dir / "g").string() +
                           ", and no index.html";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  // The index belongs to a complete gallery; an interrupted one must not leave a page that lists
  // part of it.
  EXPECT_FALSE(fs::exists(dir / "g" / "index.html"));
}

// A plug-in that crashes: one line naming it, its method and routine, the
// plug-in's exit code, and no partial file; the server the same line, no
// answer, and it serves on.

constexpr char kCrashLine[] = "orbitshade: plug-in crasher crashed (SIGSEGV) in step";

// The checks shared by every command that meets the crashing plug-in. The start and the end of the
// line are matched separately, and what stands between them is left open.
void ExpectCrashReport(const CommandResult &r) {
  EXPECT_EQ(r.exit_code, 15) << r.err;
  EXPECT_EQ(r.err.rfind(kCrashLine, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" of method 1; no partial file is left"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// Takes the crash through each kind of command: a render with its output already open, one still
// without a range, a range, and a gallery. Each must report it alike and clean up.
TEST(PluginCrash, EndsEveryCommandWithOneLineAndNoFile) {
  const fs::path dir = ScratchDirectory("crash");
  const std::string crasher = PluginPath("crasher").string();
  // A folder holding nothing but the crasher, so that the gallery command meets no other plug-in.
  fs::create_directories(dir / "plugins");
  fs::copy_file(crasher, dir / "plugins" / "crasher.so", fs::copy_options::overwrite_existing);
  const std::vector<std::vector<std::string>> commands = {
      // Given a range, the render opens its picture before the first row.
      {"render", crasher, "-m", "1", "-o", (dir / "out.png").string(), "--width", "64", "--height", "48",
       "--range", "0", "1", "-q"},
      {"render", crasher, "-m", "1", "-o", (dir / "out.png").string(), "--width", "64", "--height", "48", "-q"},
      {"range", crasher, "-m", "1"},
      {"gallery", "-o", (dir / "gallery").string(), "--plugin-dir", (dir / "plugins").string(), "--width", "16",
       "--height", "12", "-q"},
  };
  // The existing picture is written anew for each command, so that one command's damage cannot be
  // blamed on the next.
  for (const std::vector<std::string> &args : commands) {
    { std::ofstream(dir / "out.png") << kExisting; }
    const CommandResult r = RunCommand(OrbitshadeCommand(), args);
    ExpectCrashReport(r);
    EXPECT_EQ(ReadFile(dir / "out.png"), kExisting) << args[0];
    // In the order Listing sorts: "gallery" comes before "out.png" and "plugins", which is why it
    // is inserted at the front once that folder exists.
    std::vector<std::string> expected = {"out.png", "plugins"};
    if (fs::exists(dir / "gallery"))
      expected.insert(expected.begin(), "gallery");
    EXPECT_EQ(Listing(dir), expected) << args[0] << ": no temporary file is left";
  }
  // Method 0 of the gallery is whole; method 1's picture was never left.
  EXPECT_EQ(Listing(dir / "gallery"), std::vector<std::string>{"crasher-0.png"});
}

// One request on a connection of its own: the status and the body, or
// status 0 when the server closed the connection without an answer.
std::pair<int, std::string> Ask(int port, const std::string &target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Both the port and the address go into the structure in network byte order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    // Asking the server to close after its answer is what ends the receive loop below; on a kept
    // connection recv would wait for more.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // A return of 0 is the peer closing and a negative one an error, such as a reset when the
      // server dies. Both end the loop with whatever has arrived.
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  // Also reached when connecting or sending failed, as the answer is then empty. Status 0
  // therefore means that no HTTP answer came, whatever the cause.
  if (answer.rfind("HTTP/1.1 ", 0) != 0)
    return {0, answer};
  const auto body = answer.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters, so atoi starts at the status and stops at the space after it. The
  // body starts past the 4 characters of the blank line's separator.
  return {std::atoi(answer.c_str() + 9), body == std::string::npos ? "" : answer.substr(body + 4)};
}

// The server a crash ends is started again on its port, refusing that
// plug-in until its file changes, and serving the others; each of its ways
// into a plug-in (tiles, ranges, the orbit inspector, saved pictures) ends
// with one line and no answer.
TEST(PluginCrash, StartsTheServerAgainWithoutThatPlugin) {
  // The repair of the plug-in is tried in the first round and skipped for the other targets.
  bool first = true;
  for (const std::string target : {"/api/tile/0/0/0.png?plugin=crasher&method=1&range=0,1",
                                   "/api/range?plugin=crasher&method=1", "/api/orbit?plugin=crasher&method=1&point=0,0",
                                   "/api/picture.png?plugin=crasher&method=1&width=64&height=48&range=0,1"}) {
    SCOPED_TRACE(target);
    const fs::path dir = ScratchDirectory("crash-serve");
    // Overwriting matters: the first round ends with a working library under crasher.so, and each
    // round has to start with the crashing one.
    fs::copy_file(PluginPath("crasher"), dir / "crasher.so", fs::copy_options::overwrite_existing);
    fs::copy_file(PluginPath("fault-none"), dir / "fault-none.so", fs::copy_options::overwrite_existing);
    // Port 0 lets the system choose a free one, so the test has to read the port from what the
    // server prints.
    RunningCommand serve(OrbitshadeCommand(), {"serve", "--plugins", dir.string(), "--listen", "127.0.0.1:0"});
    int port = 0;
    // At most 500 waits of 20 ms, about ten seconds, for the server to say where it listens.
    for (int i = 0; i < 500 && port == 0; ++i) {
      const std::string out = serve.OutputSoFar();
      // The prefix is 17 characters long, so the port starts at `at + 17`. Requiring the slash
      // after it keeps a half-written line from being read as a shorter port, 80 out of 8080.
      if (const auto at = out.find("http://127.0.0.1:"); at != std::string::npos && out.find('/', at + 17) != std::string::npos)
        port = std::atoi(out.c_str() + at + 17);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(port, 0) << serve.ErrorSoFar();
    // This request makes the plug-in crash, so the connection must close unanswered.
    const auto [status, body] = Ask(port, target);
    EXPECT_EQ(status, 0) << "an answer from a crashed plug-in: " << body;
    constexpr char kAgain[] = "serve: started again on port ";
    // The new server is ready for requests once this line is out; asking earlier could find nobody
    // listening.
    for (int i = 0; i < 500 && serve.ErrorSoFar().find(kAgain) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string said = serve.ErrorSoFar();
    EXPECT_EQ(said.rfind(kCrashLine, 0), 0u) << said;
    EXPECT_NE(said.find(" of method 1; no partial file is left"), std::string::npos) << said;
    // The newline before the text shows that it starts a line of its own after the crash report.
    // The semicolon ends the number, so a longer port beginning with the same digits does not
    // match.
    EXPECT_NE(said.find(std::string("\n") + kAgain + std::to_string(port) + ";"), std::string::npos) << said;

    // The same request again now gets an answer, a 500 that names the crash, instead of bringing
    // the server down a second time.
    const auto refused = Ask(port, target);
    EXPECT_EQ(refused.first, 500) << refused.second;
    EXPECT_NE(refused.second.find("crasher crashed (SIGSEGV) in step"), std::string::npos) << refused.second;
    EXPECT_NE(refused.second.find("takes it again once its file changes"), std::string::npos) << refused.second;
    // The refusal covers the crashed plug-in alone: its neighbour in the same folder still
    // renders.
    EXPECT_EQ(Ask(port, "/api/tile/0/0/0.png?plugin=fault-none&method=1&range=0,1").first, 200);
    if (first) {
      // Mended: taken again.
      fs::copy_file(PluginPath("fault-none"), dir / "crasher.so.next");
      // A rename within one folder replaces the file in a single step, so the server sees either
      // the old library or the whole new one, never a copy in progress.
      fs::rename(dir / "crasher.so.next", dir / "crasher.so");
      int mended = 0;
      // The server needs some time to notice the changed file, and answers until then may still be
      // refusals, so the request is repeated until it succeeds or the tries run out.
      for (int i = 0; i < 500 && mended != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mended = Ask(port, target).first;
      }
      EXPECT_EQ(mended, 200) << serve.ErrorSoFar();
      first = false;
    }
    kill(serve.pid(), SIGTERM);
    const CommandResult end = serve.Wait();
    // The server that was started again still answers to the process the test launched: signalling
    // that pid ends it with 128 + 15.
    EXPECT_EQ(end.exit_code, 143) << end.err;
    EXPECT_NE(end.err.find("interrupted by SIGTERM"), std::string::npos) << end.err;
  }
}

// A render of 10 gigapixels says so, with the preview's estimate of its
// time (or why there is none), before its first row; its bar shows the time
// left from the first row on.
struct HugeRender {
  const char *label;
  std::vector<std::string> options;
  // What must directly follow the size in the message: the start of an estimate, or the statement
  // that there is none.
  const char *estimate;
};

class HugeRenderTest : public ::testing::TestWithParam<HugeRender> {};

// Lets the render run until its progress bar appears, interrupts it, and then checks the order of
// what it said. The picture is never finished, so its size costs the test little time.
TEST_P(HugeRenderTest, StatesItsSizeAndTimeBeforeItsRows) {
  const HugeRender &c = GetParam();
  const fs::path dir = ScratchDirectory(std::string("huge-") + c.label);
  // The bar has to be forced on, because stderr is captured here rather than shown on a terminal.
  std::vector<std::string> args = {"render", PluginPath("trapshade").string(), "-o",
                                   (dir / "huge.png").string(), "--width", "100000", "--height",
                                   "100000", "--progress", "always", "-j", "2"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  RunningCommand render(OrbitshadeCommand(), args);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string err;
  // The bar is drawn from the start of the rows, so by then the size and the estimate must have
  // been printed.
  while (err.find("rendering [") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    err = render.ErrorSoFar();
  }
  kill(render.pid(), SIGINT);
  const CommandResult r = render.Wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  // 100000 x 100000 is 10^10 pixels, or 10000 million; the 40000 million samples are four for each
  // pixel, with no supersampling option given.
  const std::string size = "orbitshade: 10000 Mpixel (100000 x 100000, 40000 M samples): ";
  const std::size_t said = r.err.find(size + c.estimate);
  // Stops the test when the text is absent, since the comparison of positions below means
  // something only if both were found.
  ASSERT_NE(said, std::string::npos) << r.err;
  const std::size_t bar = r.err.find("rendering [");
  ASSERT_NE(bar, std::string::npos) << r.err;
  EXPECT_LT(said, bar);
  // With a fixed range there is no preview to time, so the time left is required only of the case
  // without options.
  if (c.options.empty()) {
    // The bar is redrawn after a carriage return, so the text from its start to the next one is
    // its first drawing. The time left has to be in that one, not just in a later one.
    EXPECT_NE(r.err.substr(bar, r.err.find('\r', bar) - bar).find(" left"), std::string::npos) << r.err;
  }
  // Interrupted among its rows, the render must leave neither huge.png nor a temporary file.
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// The two ways to a range: found by a preview, whose speed gives the estimate, or given, which
// leaves nothing to measure beforehand.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeRenderTest,
    ::testing::Values(HugeRender{"from_its_preview", {}, "about "},
                      HugeRender{"fixed_range", {"--range", "0", "1"}, "no estimate"}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace orbitshade::testing
