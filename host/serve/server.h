// SPDX-License-Identifier: MIT
// The explorer's HTTP server: the page and its assets from the binary, and
// a JSON API over the render library. Tiles are jobs on one engine pool;
// at most a fixed number run and a fixed number wait, and a request whose
// client has gone is dropped before it starts or stopped while it runs.
// Finished tiles are kept in an LRU cache bounded in bytes, and so are the
// reference orbits of deep views, which the tiles of a level share, and
// the samples of tiles and previews, from which a change of colours alone
// is painted without an orbit. A plug-in whose file changes is served anew
// from then on (plugin_reload.h), the caches of the version before dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access.h"
#include "connections.h"
#include "description/limits.h"
#include "plugin_reload.h"
#include "session/plugin_catalog.h"
#include "tile_request.h"

namespace orbitshade::serve {

struct ServerOptions {
  std::vector<PluginEntry> plugins;
  int workers = 0;    // of the engine pool; 0: every core
  int lanes = 0;      // orbits in lockstep per worker; 0: the pool's choice
  Limits limits;
  int running = 0;    // tiles rendered at once; 0: twice the workers
  int queue = 64;     // tiles waiting beyond those; more get 503
  std::size_t cache_bytes = 64u << 20;
  std::size_t reference_bytes = 32u << 20;
  // Every sample's outputs of finished tiles and previews, which colour
  // changes colour again without an orbit: a few screens of 2x2 tiles.
  std::size_t samples_bytes = 384u << 20;
  // Once idle, the workers compute the tiles of the next level in around
  // the screen's centre of the latest viewer, at the lowest priority.
  bool prefetch = false;
  // What a screen of maxiter auto may cost the workers, in seconds, at
  // which its limit is lowered (/api/range says from what); 0: no bound.
  double step_budget = kStepBudgetSeconds;
  ConnectionLimits connections; // its handler threads follow from the queues above
  AccessOptions access;         // who may use it, beyond the addresses it listens at
  // Plug-ins whose files change are taken again for new requests.
  ReloadOptions reload;
  // Where a reload, why one was refused, or a fault of the server's is
  // said: one line each (none: faults to stderr).
  std::function<void(const std::string &line)> report;
};

struct ServerStats {
  std::uint64_t tiles_rendered = 0;
  std::uint64_t tiles_cached = 0;    // answered from the cache
  std::uint64_t tiles_recoloured = 0; // coloured from kept samples, no orbit run
  std::uint64_t tiles_prefetched = 0; // rendered while idle, for a zoom to come
  bool prefetching = false;           // doing so now
  std::uint64_t tile_passes = 0;      // pictures of a tile's coarser passes
  std::uint64_t tiles_cancelled = 0; // dropped or stopped: the client went away
  std::uint64_t busy = 0;            // answered 503
  std::size_t cache_entries = 0;
  std::size_t cache_bytes = 0;
  std::uint64_t references_computed = 0; // deep views' reference orbits, once per level while kept
  std::size_t reference_entries = 0;
  std::size_t reference_bytes = 0;
  std::size_t samples_entries = 0;
  std::size_t samples_bytes = 0;
  int running = 0; // tiles
  int waiting = 0;
  int pictures_running = 0; // saved pictures
  int pictures_waiting = 0;
  ConnectionStats connections;
};

class Server {
public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds `host`:`port` (0: a free port), which no other socket may share,
  // and returns the port. Throws RenderError (listen) naming the cause when
  // it cannot.
  int Bind(const std::string &host, int port);
  // Serves until Stop(); call after Bind.
  void Run();
  // From any thread: stops serving, cancels running tiles.
  void Stop();

  ServerStats Stats() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `host` is a loopback address, where no one else can connect:
// localhost, 127.0.0.0/8 or ::1 in any of its forms, bracketed or not.
bool IsLoopback(const std::string &host);

} // namespace orbitshade::serve
