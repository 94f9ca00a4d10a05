// SPDX-License-Identifier: MIT
// How this process runs renders, apart from what they render: one engine
// pool with its workers and lanes, made when the first render needs it and
// kept for every render after, and the checks that belong to running (the
// memory the renders need with the lanes they really run, and running out
// of it reported as too large). Front ends say what they want (a session's
// picture into a file, a sink or memory, its plan, a point's orbit) and
// never build a pool or size one themselves. Several threads may render
// through one context at once, as the explorer's handlers do; the first to
// need the pool makes it, for its rows.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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

// A point as a view samples it: the one-pixel picture of the point at the
// view's sample spacing and limit ({maxiter} auto's choice for the view),
// and its orbit.
struct TracedPoint {
  Scene scene;
  OrbitTrace orbit;
};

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
  // The whole picture's rows, in the scene's RGB format, into `sink`, which
  // keeps `held_bytes` of them (all of them, for a picture kept in memory):
  // the memory check counts those too, so that such a sink should take its
  // memory only with the first row.
  RenderSummary Render(const Session &session, RowSink &sink, const RenderOptions &options = {},
                       double held_bytes = 0);
  // The session's picture as a PNG in memory, byte for byte the file.
  std::string RenderPng(const Session &session, const RenderOptions &options = {});

  // The plug-in's outputs of every sample of the picture Render gives, laid
  // out as the sample grid (W n x H n for n x n samples a pixel; sample
  // (sx, sy) of pixel (x, y) at (x n + sx, y n + sy)): the OpenEXR
  // picture's. The sink is handed, for each row of pixels in order, its n
  // rows of the grid at once (PixelFormat::kOutputs, W n n samples); the
  // memory check counts it as keeping every sample's outputs, as the
  // vector does. Throws RenderError.
  RenderSummary RenderOutputs(const Session &session, RowSink &sink, const RenderOptions &options = {});
  std::vector<OrbitOutputs> RenderOutputs(const Session &session, const RenderOptions &options = {});

  // What the session's preview (or `pass`, a part of a picture of the
  // view) decides: its colours and its limit.
  ViewPlan Plan(const Session &session, const RenderOptions &options = {}, const PreviewPass *pass = nullptr);

  // The orbit of `point` in the session's view, with its points, on the
  // pool as a job of the options' priority. Throws RenderError: the
  // cancelled kind once the options' stop is requested.
  TracedPoint Trace(const Session &session, const PlanePoint &point, const RenderOptions &options = {});

  // The session's view prepared for rendering rectangles of at most `rows`
  // rows of it (tiles): its limit, path and colours, from `colour_scene`'s
  // preview when given (PrepareRender). Throws RenderError (too large).
  PreparedRender PrepareTiles(const Session &session, int rows, const RenderOptions &options = {},
                              const Scene *colour_scene = nullptr);
  // The samples of `subset` of `rect` of a prepared view into `into`, laid
  // out over `into_rect` (RenderSubset; an empty subset: all of them),
  // once their memory fits with the workers its rows can run. Throws
  // RenderError (too large).
  JobStats RenderSubset(const PreparedRender &prepared, const PixelRect &rect, const SampleSubset &subset,
                        const PixelRect &into_rect, std::vector<OrbitOutputs> &into, const RenderOptions &options = {});

  // The pool, sized for a picture of `rows` rows when the context has none
  // yet; after that the one every render shares. Without rows, every
  // worker the settings give: for a process that renders pictures of any
  // size (a server).
  EnginePool &Pool(int rows);
  EnginePool &Pool();

  // The pool for `scene` (of `rows` rows to render), once its memory is
  // known to fit with the workers and lanes that will run it and what the
  // way it is rendered holds. Throws RenderError (too large).
  EnginePool &PoolFor(const Scene &scene, int rows, const RenderHolds &holds = {});

private:
  ContextSettings settings_;
  std::mutex pool_mutex_; // over making the pool
  std::unique_ptr<EnginePool> pool_;
};

} // namespace orbitshade
