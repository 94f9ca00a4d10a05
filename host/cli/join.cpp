// SPDX-License-Identifier: MIT
// orbitshade join PIECES... -o PICTURE: the pieces of one picture, rendered
// anywhere with render --tile, as the picture a single render writes.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "output/pieces.h"
#include "output/png_sink.h"
#include "output/savers.h"
#include "picture_file.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;

struct JoinCommand {
  std::vector<std::string> pieces;
  std::string output;
  bool quiet = false;
};

int Join(const JoinCommand &command) {
  // Every piece is checked before anything is written.
  // Pieces keep colours only, not the outputs an OpenEXR picture holds.
  if (const Saver *saver = SaverFor(command.output); saver == nullptr || saver->suffix != ".png")
    throw RenderError(ErrorKind::kUsage, "output",
                      command.output + ": pieces join into a PNG picture; give a name ending in .png");
  const PieceSet set = CheckPieces(command.pieces);
  std::error_code error;
  for (const std::string &piece : command.pieces)
    if (fs::equivalent(command.output, piece, error))
      throw RenderError(ErrorKind::kOutput, "output", command.output + ": is one of the pieces; give another");
  const View &view = set.scene.view;
  // The sink a render writes with, fed the same rows and text: the same bytes.
  PngFileSink sink(command.output, view.pixels_wide, view.pixels_high, set.scene.depth,
                   set.picture_text);
  // A signal stops the join so that the sink removes its temporary file.
  StoppableBySignals([&](std::stop_token stop) { ReadPieceRows(set, sink, stop); });
  sink.Commit();
  if (!command.quiet)
    std::fprintf(stderr, "%s: %dx%d from %zu pieces\n", command.output.c_str(), view.pixels_wide,
                 view.pixels_high, set.files.size());
  return kExitOk;
}

} // namespace

void AddJoinCommand(CLI::App &app, CommandRun &run) {
  auto command = std::make_shared<JoinCommand>();
  CLI::App *join = app.add_subcommand(
      "join", "Put the pieces of one picture (render --tile) together into the picture");
  join->add_option("pieces", command->pieces, "Piece files, in any order")->required();
  join->add_option("-o,--output", command->output, "Picture to write (.png)")->required();
  join->add_flag("-q,--quiet", command->quiet, "No summary");
  join->callback([&run, command] { run = [command] { return Join(*command); }; });
}

} // namespace orbitshade
