// SPDX-License-Identifier: MIT
// How this process runs renders, apart from what they render: one engine
// pool with its workers and lanes, made when the first render needs it and
// kept for every render after, and the checks that belong to running (the
// memory the renders need with the lanes they really run). Front ends say
// what they want (a session's picture into a file or a sink, its plan) and
// never build a pool or size one themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/engine_pool.h"
#include "output/pieces.h"
#include "session/picture.h"
#include "session/session.h"

namespace orbitshade {

struct ContextSettings {
  int threads = 0; // workers; 0: every core
  int lanes = 0;   // orbits in lockstep per worker; 0: the measured best
};

// A session's run settings, as a context runs them.
ContextSettings ContextSettingsOf(const RunSettings &run);

class RenderContext {
public:
  explicit RenderContext(ContextSettings settings = {});
  ~RenderContext();
  RenderContext(const RenderContext &) = delete;
  RenderContext &operator=(const RenderContext &) = delete;

  // The session's picture, or `piece` of it as a piece file, into `output`,
  // written by the saver its suffix chooses; the file appears only when
  // complete. The time includes the file's last band. Throws RenderError.
  RenderSummary Render(const Session &session, const std::filesystem::path &output,
                       const PieceIndex *piece = nullptr, const RenderOptions &options = {});
  // The whole picture's rows, in the scene's RGB format, into `sink`.
  RenderSummary Render(const Session &session, RowSink &sink, const RenderOptions &options = {});

  // The plug-in's outputs of every pixel, row after row, as the picture
  // Render gives would colour them. Throws RenderError: usage for a
  // supersampled picture, which has no one orbit a pixel.
  std::vector<OrbitOutputs> RenderOutputs(const Session &session, const RenderOptions &options = {});

  // What the session's preview decides: its colours and its limit.
  ViewPlan Plan(const Session &session, const RenderOptions &options = {});

  // The pool, sized for a picture of `rows` rows when the context has none
  // yet; after that the one every render shares.
  EnginePool &Pool(int rows);

private:
  // The pool for `scene` (of `rows` rows to render), once its memory is
  // known to fit with the workers and lanes that will run it.
  EnginePool &PoolFor(const Scene &scene, int rows);

  ContextSettings settings_;
  std::unique_ptr<EnginePool> pool_;
};

} // namespace orbitshade
