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

  // The plug-in's outputs of every sample of the picture Render gives, laid
  // out as the sample grid (W n x H n for n x n samples a pixel; sample
  // (sx, sy) of pixel (x, y) at (x n + sx, y n + sy)): the OpenEXR
  // picture's. The sink is handed, for each row of pixels in order, its n
  // rows of the grid at once (PixelFormat::kOutputs, W n n samples); the
  // memory check counts it as keeping every sample's outputs, as the
  // vector does. Throws RenderError.
  RenderSummary RenderOutputs(const Session &session, RowSink &sink, const RenderOptions &options = {});
  std::vector<OrbitOutputs> RenderOutputs(const Session &session, const RenderOptions &options = {});

  // What the session's preview decides: its colours and its limit.
  ViewPlan Plan(const Session &session, const RenderOptions &options = {});

  // The pool, sized for a picture of `rows` rows when the context has none
  // yet; after that the one every render shares.
  EnginePool &Pool(int rows);

private:
  // The pool for `scene` (of `rows` rows to render), once its memory is
  // known to fit with the workers and lanes that will run it and what the
  // way it is rendered holds.
  EnginePool &PoolFor(const Scene &scene, int rows, const RenderHolds &holds = {});

  ContextSettings settings_;
  std::unique_ptr<EnginePool> pool_;
};

} // namespace orbitshade
