// SPDX-License-Identifier: MIT
#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <optional>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include <httplib.h>

#include "assets.h"
#include "connections.h"
#include "deep/reference_orbit.h"
#include "description/limits.h"
#include "description/palette.h"
#include "description/presets.h"
#include "json_text.h"
#include "lru_cache.h"
#include "prefetch.h"
#include "output/png_sink.h"
#include "reference_cache.h"
#include "session/picture.h"
#include "session/render_context.h"

namespace orbitshade::serve {

namespace {

using namespace std::chrono_literals;

// JSON as it is: the library would compress it on every request at its
// slowest setting (an orbit's points may be megabytes), which a client on
// loopback only waits for. It compresses bodies, not content providers.
void SendJson(httplib::Response &res, const Json &json) {
  auto body = std::make_shared<const std::string>(JsonText(json));
  res.set_content_provider(body->size(), "application/json",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                             sink.write(body->data() + offset, length);
                             return true;
                           });
}

// The exception being handled, as a log says it: its type, and its message
// when it has one.
std::string CurrentExceptionText() {
  const std::type_info *type = abi::__cxa_current_exception_type();
  std::string name = type != nullptr ? type->name() : "an unknown type";
  int status = 0;
  if (char *readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
    name = readable;
    std::free(readable);
  }
  try {
    throw;
  } catch (const std::exception &e) {
    return name + ": " + e.what();
  } catch (...) {
    return name;
  }
}

// A body, so that the error handler below leaves it be.
void SendError(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  res.set_content(ErrorJson(message), "application/json");
}

// A page's file as a client is sent it: gzip-compressed when it takes that.
struct Body {
  const unsigned char *bytes;
  std::size_t size;
  bool gzip;
};
Body AssetBody(const Asset &asset, std::string_view accept_encoding) {
  if (accept_encoding.find("gzip") != std::string_view::npos)
    return {asset.gzip, asset.gzip_size, true};
  return {asset.data, asset.size, false};
}

// The picture's keys: `generation` says which plug-ins the page knows, not
// what to render.
Query QueryOf(const httplib::Request &req) {
  Query query;
  for (const auto &[key, value] : req.params)
    if (key != "generation")
      query.emplace(key, value);
  return query;
}

// Stops the request of every registered socket whose client has hung up.
// One thread waits in poll() for a hangup on any of them, or for a change
// of the set, which an eventfd announces.
class HangupWatch {
public:
  HangupWatch() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Loop(); }) {}
  ~HangupWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    Wake();
    thread_.join();
    close(wake_);
  }

  // Watches `fd` for `request`; the number Remove takes.
  std::uint64_t Add(int fd, std::stop_source *request) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
      watched_.emplace(id, Entry{fd, request});
    }
    Wake();
    return id;
  }
  void Remove(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      watched_.erase(id);
    }
    Wake();
  }
  void StopAll() {
    std::lock_guard lock(mutex_);
    for (auto &[id, entry] : watched_)
      entry.request->request_stop();
  }

private:
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_)
          return;
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        ids.assign(1, 0);
        for (const auto &[id, entry] : watched_) {
          // One that has hung up waits for its handler to leave.
          if (entry.request->stop_requested())
            continue;
          fds.push_back({entry.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      if (poll(fds.data(), fds.size(), -1) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read_bytes = read(wake_, &count, sizeof count);
      }
      // By number: while poll waited, a request may have left and another
      // taken its place, its socket or its stop source's address.
      std::lock_guard lock(mutex_);
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
          if (const auto it = watched_.find(ids[i]); it != watched_.end())
            it->second.request->request_stop();
    }
  }

  struct Entry {
    int fd;
    std::stop_source *request;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> watched_;
  std::uint64_t last_id_ = 0;
  bool stopping_ = false;
  const int wake_;
  std::thread thread_;
};

// One request's stop, requested when its client hangs up, for as long as
// its handler runs.
class Watched {
public:
  explicit Watched(HangupWatch &watch) : watch_(watch) {
    const int fd = Connections::CurrentSocket();
    if (fd >= 0)
      id_ = watch_.Add(fd, &source_);
  }
  ~Watched() {
    if (id_ != 0)
      watch_.Remove(id_);
  }
  std::stop_token token() const { return source_.get_token(); }

private:
  HangupWatch &watch_;
  std::stop_source source_;
  std::uint64_t id_ = 0;
};

class Busy : public std::runtime_error {
public:
  Busy() : std::runtime_error("the server is busy; try again") {}
};

// At most `running` renders at once and `waiting` behind them.
class Admission {
public:
  Admission(int running, int waiting) : max_running_(running), max_waiting_(waiting) {}

  // False when the request was stopped before a place came free. Throws Busy.
  bool Enter(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (running_ >= max_running_) {
      if (waiting_ >= max_waiting_)
        throw Busy();
      ++waiting_;
      const bool admitted = free_.wait(lock, stop, [this] { return running_ < max_running_; });
      --waiting_;
      if (!admitted)
        return false;
    }
    ++running_;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    free_.notify_one();
  }
  std::pair<int, int> Counts() {
    std::lock_guard lock(mutex_);
    return {running_, waiting_};
  }

private:
  std::mutex mutex_;
  std::condition_variable_any free_;
  int max_running_, max_waiting_;
  int running_ = 0, waiting_ = 0;
};

class Place {
public:
  explicit Place(Admission &admission) : admission_(admission) {}
  ~Place() {
    if (entered_)
      admission_.Leave();
  }
  bool Enter(std::stop_token stop) { return entered_ = admission_.Enter(std::move(stop)); }

private:
  Admission &admission_;
  bool entered_ = false;
};

// An LruCache for several threads.
template <typename Value> class SharedLru {
public:
  explicit SharedLru(std::size_t max_cost) : cache_(max_cost) {}
  std::optional<Value> Find(const std::string &key) {
    std::lock_guard lock(mutex_);
    const Value *value = cache_.Find(key);
    return value ? std::optional<Value>(*value) : std::nullopt;
  }
  void Add(const std::string &key, Value value, std::size_t cost) {
    std::lock_guard lock(mutex_);
    cache_.Add(key, std::move(value), cost);
  }
  // Adds `value` in place of what is kept under `key`.
  void Replace(const std::string &key, Value value, std::size_t cost) {
    std::lock_guard lock(mutex_);
    cache_.Erase(key);
    cache_.Add(key, std::move(value), cost);
  }
  std::pair<std::size_t, std::size_t> Size() {
    std::lock_guard lock(mutex_);
    return {cache_.size(), cache_.cost()};
  }
  void ErasePrefix(const std::string &prefix) {
    std::lock_guard lock(mutex_);
    cache_.ErasePrefix(prefix);
  }

private:
  std::mutex mutex_;
  LruCache<Value> cache_;
};

// The HTTP library with its connections handed to ours: its accepting
// thread gives each socket to a task queue, which gives it straight on, so
// that thread only accepts; what a request asks is still the library's.
class Http final : public httplib::Server {
public:
  // The head it is handed has the target's path alone: the query, which
  // may be longer than the library reads, is the connection layer's.
  bool Answer(httplib::Stream &stream, bool close_connection, bool &connection_closed) {
    return process_request(stream, close_connection, connection_closed, [](httplib::Request &req) {
      if (const std::string *query = Connections::CurrentQuery(); query != nullptr && !query->empty())
        httplib::detail::parse_query_text(*query, req.params);
    });
  }
  // The library listens with a short backlog: a burst of connections
  // waits in a longer one until the accepting thread takes them.
  void WidenBacklog() {
    const int fd = svr_sock_;
    if (fd >= 0)
      ::listen(fd, SOMAXCONN);
  }
  Connections *connections = nullptr;

private:
  bool process_and_close_socket(socket_t sock) override {
    connections->Adopt(sock);
    return true;
  }
};

class HandOn final : public httplib::TaskQueue {
public:
  explicit HandOn(Connections &connections) : connections_(connections) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { connections_.Stop(); }

private:
  Connections &connections_;
};

} // namespace

struct Server::Impl final : RenderCaches {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), context(ContextSettings{options.workers, options.lanes}),
        admission(options.running > 0 ? options.running : 2 * context.Pool().workers(), options.queue),
        views(kHeavyRunning, kHeavyWaiting), pictures(kHeavyRunning, kHeavyWaiting), tiles(options.cache_bytes),
        plans(kPlans), samples(options.samples_bytes), limits(kLimits), references(options.reference_bytes),
        shelf(options.plugins, options.reload, [this](const std::filesystem::path &copy) { Forget(copy); },
              options.report),
        access(options.access) {
    // Every worker, before any handler runs: the context would size its
    // pool for whatever came first (an orbit's one row), and a server
    // renders any size.
    context.Pool();
    // Enough handlers that requests waiting for a render leave some for
    // the page, cached tiles and refusals.
    ConnectionLimits &limits = options.connections;
    limits.handlers = (options.running > 0 ? options.running : 2 * context.Pool().workers()) + options.queue +
                      2 * (kHeavyRunning + kHeavyWaiting) + 16;
    http.set_keep_alive_max_count(static_cast<std::size_t>(limits.requests));
    http.set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.idle).count());
    http.set_payload_max_length(limits.body_bytes);
    Routes();
    connections = std::make_unique<Connections>(
        limits,
        [this](httplib::Stream &stream, bool close, bool &closed) { return http.Answer(stream, close, closed); },
        [this](const RequestHead &head, const Local &local) {
          Screening screening = access.Screen(head, local);
          // A byte range of the page's files, which are whole in memory;
          // of nothing else.
          for (std::size_t i = 0; i < kAssetCount; ++i)
            if (head.path == kAssets[i].path)
              screening.ranged = AssetBody(kAssets[i], head.Field("Accept-Encoding").value_or("")).size;
          return screening;
        });
    http.connections = connections.get();
    http.new_task_queue = [this] { return new HandOn(*connections); };
    if (options.prefetch)
      prefetch = std::make_unique<IdlePrefetch>(
          kPrefetchIdle, [this](const PrefetchAim &aim, std::stop_token stop) { Prefetch(aim, stop); });
  }

  void Routes();
  // One line of the server's log.
  void Report(const std::string &line) const {
    if (options.report)
      options.report(line);
    else
      std::fprintf(stderr, "serve: %s\n", line.c_str());
  }
  void Plugins(const PluginGeneration &plugins, httplib::Response &res) const;
  // The plug-ins a request is served with, from start to end. Throws
  // RequestError (409) when it names a generation other than the current.
  std::shared_ptr<const PluginGeneration> PluginsFor(const httplib::Request &req) const;
  // A version of a plug-in no request uses any more: its instances and
  // everything kept of it go.
  void Forget(const std::filesystem::path &copy) {
    context.Pool().Forget(copy);
    // Every key of theirs starts with the plug-in's path and a newline (SceneKey).
    const std::string prefix = copy.string() + "\n";
    tiles.ErasePrefix(prefix);
    plans.ErasePrefix(prefix);
    samples.ErasePrefix(prefix);
    limits.ErasePrefix(prefix);
  }
  void Tile(const httplib::Request &req, httplib::Response &res);
  void Range(const httplib::Request &req, httplib::Response &res);
  void Preview(const httplib::Request &req, httplib::Response &res);
  void Orbit(const httplib::Request &req, httplib::Response &res);
  void Picture(const httplib::Request &req, httplib::Response &res);
  // The four tiles of the next level in over the aim's, those not kept yet.
  void Prefetch(const PrefetchAim &aim, std::stop_token stop);

  // What renders share: each level's reference orbit, and the colours of
  // views whose tiles carry no range.
  std::shared_ptr<const ReferenceOrbit> Reference(const Scene &scene, std::stop_token stop) override {
    return references.Get(scene, std::move(stop));
  }
  std::shared_ptr<const ViewPlan>
  Plan(const std::string &key, const std::function<std::shared_ptr<const ViewPlan>()> &make) override {
    if (auto kept = plans.Find(key))
      return *kept;
    auto plan = make();
    plans.Add(key, plan, 1);
    return plan;
  }
  // Samples of a part of a rectangle (a tile's, or a whole preview's).
  struct KeptPart {
    PixelRect rect;
    Samples samples; // of `rect`, row after row
    int passes = kPassCount; // of kPasses computed over all of `rect`
  };
  Samples KeptSamples(const std::string &key, const PixelRect &rect,
                      const std::function<Samples()> &make) override {
    if (auto kept = samples.Find(key); kept && kept->rect == rect && kept->passes == kPassCount)
      return kept->samples;
    Samples made = make();
    samples.Replace(key, {rect, made}, SamplesCost(key, *made));
    return made;
  }
  AutoProbes KeptLimit(const std::string &key, const std::function<AutoProbes()> &make) override {
    if (auto kept = limits.Find(key))
      return *kept;
    AutoProbes made = make();
    limits.Add(key, made, 1);
    return made;
  }
  static std::size_t SamplesCost(const std::string &key, const std::vector<OrbitOutputs> &kept) {
    return kept.size() * sizeof(OrbitOutputs) + key.size();
  }
  // A tile's samples, `kept` or else those kept, brought to `passes` over
  // at least `want`: what they lack there computed now and kept with them;
  // the iterations it cost.
  KeptPart KeptTo(const TileRequest &tile, const PreparedRender &prepared, const RenderOptions &render,
                  std::optional<KeptPart> kept, const PixelRect &want, int passes, std::uint64_t &iterations);
  // A tile's PNG from its samples, as KeptTo brings them to all passes.
  std::shared_ptr<const std::string> TilePng(const TileRequest &tile, const PreparedRender &prepared,
                                             const RenderOptions &render, std::optional<KeptPart> kept,
                                             std::uint64_t &iterations);
  // With `pass=8` ... 1: the picture of the passes' pixels over the tile's
  // part, computed as KeptTo brings them, or of more passes when more are
  // kept; with all kept, the tile itself. Sent with the step it is of.
  void SendPass(const TileRequest &tile, const PreparedRender &prepared, const RenderOptions &render,
                std::optional<KeptPart> kept, httplib::Response &res);
  // With `pass=kept`: the tile at half its supersampling from the samples
  // kept of the level before, or nullptr when they are not all kept.
  std::shared_ptr<const std::string> KeptPassPng(const TileRequest &tile);
  RenderOptions Options(std::stop_token stop, Priority priority, const Urgency &urgency = {}) {
    RenderOptions o;
    o.stop = std::move(stop);
    o.priority = priority;
    o.client = urgency.client;
    o.order = urgency.order;
    o.caches = this;
    o.auto_maxiter_cap = options.limits.max_iter;
    return o;
  }

  // Runs `work` in a place of the bounded queue, as a tile does.
  template <typename Work>
  void Admitted(Admission &queue, httplib::Response &res, Work work);

  // Ranges and saved pictures may each take hundreds of megabytes: few of
  // them run at once, in queues of their own, so tiles keep flowing. A
  // range or an orbit is what a viewer waits for: it never waits behind
  // saved pictures, whose rows the workers also take after everyone's
  // interactive ones.
  static constexpr int kHeavyRunning = 2;
  static constexpr int kHeavyWaiting = 16;
  static constexpr std::size_t kPlans = 32;
  // How long no request runs before the workers prefetch: a viewer's burst
  // of tiles has gaps far shorter.
  static constexpr std::chrono::milliseconds kPrefetchIdle{250};
  static constexpr std::size_t kLimits = 256;

  ServerOptions options;
  RenderContext context;
  Admission admission;
  Admission views;    // ranges and orbits
  Admission pictures; // saved pictures
  SharedLru<std::shared_ptr<const std::string>> tiles; // finished tiles' PNGs, bounded in bytes
  SharedLru<std::shared_ptr<const ViewPlan>> plans;
  SharedLru<KeptPart> samples; // bounded in bytes
  SharedLru<AutoProbes> limits; // auto's, by the samples' key
  ReferenceCache references;
  // After the context's pool and the caches, which its versions' last holder clears.
  PluginShelf shelf;
  Access access;
  HangupWatch watch;
  std::atomic<std::uint64_t> rendered{0}, cached{0}, recoloured{0}, cancelled{0}, busy{0}, prefetched{0}, passes{0};
  std::unique_ptr<IdlePrefetch> prefetch; // with options.prefetch
  Http http;
  // Last: its handler threads use everything above.
  std::unique_ptr<Connections> connections;
};

template <typename Work>
void Server::Impl::Admitted(Admission &queue, httplib::Response &res, Work work) {
  Watched watched(watch);
  Place place(queue);
  try {
    if (!place.Enter(watched.token())) {
      ++cancelled;
      SendError(res, 499, "the client went away");
      return;
    }
    work(watched.token());
  } catch (const Busy &e) {
    ++busy;
    res.set_header("Retry-After", "1");
    SendError(res, 503, e.what());
  } catch (const RequestError &e) {
    SendError(res, e.status(), e.what());
  } catch (const RenderError &e) {
    if (e.kind() == ErrorKind::kCancelled) {
      ++cancelled;
      SendError(res, 499, "the client went away");
    } else if (e.kind() == ErrorKind::kTooLarge) {
      SendError(res, 413, e.what());
    } else {
      SendError(res, 500, e.what());
    }
  }
}

void Server::Impl::Routes() {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    const Asset &asset = kAssets[i];
    http.Get(asset.path, [&asset](const httplib::Request &req, httplib::Response &res) {
      const std::string type = asset.type;
      const Body body = AssetBody(asset, req.get_header_value("Accept-Encoding"));
      const unsigned char *bytes = body.bytes;
      const std::size_t size = body.size;
      if (body.gzip)
        res.set_header("Content-Encoding", "gzip");
      res.set_header("Vary", "Accept-Encoding");
      res.set_header("Cache-Control", "no-cache");
      // Sent as they are: the library compresses only bodies, not these.
      res.set_content_provider(size, type.rfind("text/", 0) == 0 ? type + "; charset=utf-8" : type,
                               [bytes](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 sink.write(reinterpret_cast<const char *>(bytes) + offset, length);
                                 return true;
                               });
    });
  }
  http.Get("/api/plugins", [this](const httplib::Request &, httplib::Response &res) {
    Plugins(*shelf.Current(), res);
  });
  // What the page polls to notice a reload: the generation, and why a
  // changed plug-in was not taken.
  http.Get("/api/generation", [this](const httplib::Request &, httplib::Response &res) {
    Json json = Json::object();
    json["generation"] = shelf.Current()->number;
    json["problems"] = shelf.Problems();
    res.set_header("Cache-Control", "no-store");
    SendJson(res, json);
  });
  // Requests that render stop what the idle workers do.
  http.Get(R"(/api/tile/(.*))", [this](const httplib::Request &req, httplib::Response &res) {
    const IdlePrefetch::Busy busy(prefetch.get());
    Tile(req, res);
  });
  http.Get("/api/range", [this](const httplib::Request &req, httplib::Response &res) {
    const IdlePrefetch::Busy busy(prefetch.get());
    Range(req, res);
  });
  http.Get("/api/preview.png", [this](const httplib::Request &req, httplib::Response &res) { Preview(req, res); });
  http.Get("/api/orbit", [this](const httplib::Request &req, httplib::Response &res) {
    const IdlePrefetch::Busy busy(prefetch.get());
    Orbit(req, res);
  });
  http.Get("/api/command", [this](const httplib::Request &req, httplib::Response &res) {
    const auto plugins = PluginsFor(req);
    const ViewRequest view = ParseViewQuery(QueryOf(req), plugins->catalog, options.limits);
    Json json = Json::object();
    json["command"] = RenderCommand(view.session);
    SendJson(res, json);
  });
  http.Get("/api/picture.png", [this](const httplib::Request &req, httplib::Response &res) {
    const IdlePrefetch::Busy busy(prefetch.get());
    Picture(req, res);
  });
  http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty())
      SendError(res, res.status, res.status == 404 ? "no such path" : "bad request");
  });
  // A refused request, wherever a handler finds it, is answered as it says.
  // Anything else is a fault of the server's: said in its log, by its type
  // and message, with the request's path (no query: it may hold the token).
  http.set_exception_handler([this](const httplib::Request &req, httplib::Response &res, std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const RequestError &e) {
      SendError(res, e.status(), e.what());
    } catch (...) {
      Report("internal error answering " + req.method + " " + req.path + ": " + CurrentExceptionText());
      SendError(res, 500, "internal error");
    }
  });
}

namespace {

// What a method's preset sets over the plain defaults, by key, so that the
// page starts a method where the gallery shows it.
Json PresetJson(const PluginEntry &entry, int method) {
  const Preset *preset = FindPresetFor(entry, method);
  if (preset == nullptr)
    return nullptr;
  const RenderParameters defaults;
  RenderParameters p;
  preset->Apply(p);
  Json settings = Json::object();
  for (const Parameter &parameter : Parameters()) {
    const std::vector<std::string> values = parameter.get(p);
    if (parameter.scope != Scope::kPicture || values.empty() || values == parameter.get(defaults))
      continue;
    settings[parameter.key] = values.size() == 2 ? values[0] + "," + values[1] : values[0];
  }
  Json json = Json::object();
  json["name"] = preset->name;
  json["settings"] = std::move(settings);
  return json;
}

// The inputs the plug-in (method -1) or one method reads, or null: any.
Json ReadsJson(const PluginEntry &entry, int method) {
  const std::optional<std::vector<std::string>> inputs = InputsReadBy(entry, method);
  return inputs ? Json(*inputs) : Json(nullptr);
}

// What the method calls its inputs, by key, where its declarations say.
Json InputNamesJson(const PluginEntry &entry, int method) {
  Json names = Json::object();
  if (entry.declared != nullptr) {
    const auto &methods = entry.declared->declarations.methods;
    if (const auto it = methods.find(method); it != methods.end())
      for (const auto &[key, name] : it->second.input_names)
        names[key] = name;
  }
  return names;
}

// Where tiles stop resolving, for the page to stop zooming there: the maps
// with perturbation, the sample spacing of the plain loop's reach, the
// narrowest width and the digits a centre may have.
Json DeepReachJson() {
  Json maps = Json::array();
  for (const NamedMap &m : kMapNames)
    if (HasPerturbation(PointMap{m.family, m.julia}))
      maps.push_back(m.name);
  Json json = Json::object();
  json["maps"] = std::move(maps);
  json["plain_spacing"] = kPlainRelativeSpacing;
  // As text: no double, so no number a page reads, holds it.
  json["min_width"] = kMinViewWidth.Text();
  json["digits"] = kMaxDecimalDigits;
  return json;
}

} // namespace

std::shared_ptr<const PluginGeneration> Server::Impl::PluginsFor(const httplib::Request &req) const {
  auto plugins = shelf.Current();
  if (const auto it = plugins->crashed.find(req.get_param_value("plugin")); it != plugins->crashed.end())
    throw RequestError(500, CrashedProblem(it->second));
  if (req.has_param("generation") && req.get_param_value("generation") != std::to_string(plugins->number))
    throw RequestError(409, "generation: the plug-ins were reloaded; they are at generation " +
                                std::to_string(plugins->number) + " (/api/plugins)");
  return plugins;
}

void Server::Impl::Plugins(const PluginGeneration &generation, httplib::Response &res) const {
  Json plugins = Json::array();
  for (const PluginEntry &p : generation.plugins) {
    Json methods = Json::array();
    for (std::size_t m = 0; m < p.methods.size(); ++m) {
      const int row = static_cast<int>(m);
      Json method = Json::object();
      method["index"] = row;
      method["title"] = p.DisplayTitle(row);
      method["note"] = p.methods[m].note;
      method["reads"] = ReadsJson(p, row);
      method["inputs"] = InputNamesJson(p, row);
      method["preset"] = PresetJson(p, row);
      methods.push_back(std::move(method));
    }
    Json plugin = Json::object();
    plugin["name"] = p.name;
    plugin["reads"] = ReadsJson(p, -1);
    plugin["methods"] = std::move(methods);
    plugins.push_back(std::move(plugin));
  }
  // The lists the page offers, as the parameter table has them.
  Json choices = Json::object();
  for (const char *key : {"map", "seed", "channel", "scale", "palette"})
    choices[key] = FindParameter(key)->choices();
  const RenderParameters plain;
  Json defaults = Json::object();
  for (const Parameter &p : Parameters()) {
    const std::vector<std::string> values = p.get(plain);
    if (p.scope == Scope::kPicture && !values.empty())
      defaults[p.key] = values.size() == 2 ? values[0] + "," + values[1] : values[0];
  }
  const Limits &l = options.limits;
  Json limits = Json::object();
  limits["maxiter"] = l.max_iter;
  limits["pixels"] = l.max_pixels;
  limits["supersample"] = l.max_supersample;

  Json json = Json::object();
  json["generation"] = generation.number;
  json["plugins"] = std::move(plugins);
  json["choices"] = std::move(choices);
  json["defaults"] = std::move(defaults);
  json["limits"] = std::move(limits);
  json["tile_size"] = kTileSize;
  json["max_level"] = kMaxLevel;
  json["deep"] = DeepReachJson();
  SendJson(res, json);
}

namespace {

bool Contains(const PixelRect &outer, const PixelRect &inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

PixelRect Bounds(const PixelRect &a, const PixelRect &b) {
  const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
}

// The parts of `box` outside `inside` (a part of it): rows above and
// below, then columns left and right of it.
std::vector<PixelRect> Outside(const PixelRect &box, const PixelRect &inside) {
  std::vector<PixelRect> parts = {
      {box.x, box.y, box.width, inside.y - box.y},
      {box.x, inside.y + inside.height, box.width, box.y + box.height - inside.y - inside.height},
      {box.x, inside.y, inside.x - box.x, inside.height},
      {inside.x + inside.width, inside.y, box.x + box.width - inside.x - inside.width, inside.height}};
  std::erase_if(parts, [](const PixelRect &r) { return r.width <= 0 || r.height <= 0; });
  return parts;
}

// The samples of `part` (within both) from those of `from` into those of `to`.
void CopySamples(const PixelRect &from, const std::vector<OrbitOutputs> &source, const PixelRect &to,
                 std::vector<OrbitOutputs> &target, const PixelRect &part, int per_pixel) {
  const auto at = [per_pixel](const PixelRect &r, int x, int y) {
    return (static_cast<std::size_t>(y - r.y) * static_cast<std::size_t>(r.width) + static_cast<std::size_t>(x - r.x)) *
           static_cast<std::size_t>(per_pixel);
  };
  for (int y = part.y; y < part.y + part.height; ++y)
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at(from, part.x, y)),
                static_cast<std::size_t>(part.width) * static_cast<std::size_t>(per_pixel),
                target.begin() + static_cast<std::ptrdiff_t>(at(to, part.x, y)));
}

} // namespace

namespace {

std::size_t SampleCount(const PixelRect &r, int per_pixel) {
  return static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * static_cast<std::size_t>(per_pixel);
}

// All passes of a view: the last adds nothing to one sample a pixel.
int AllPasses(const Scene &scene) { return scene.view.supersample == 1 ? kPassCount - 1 : kPassCount; }

// `rect` widened to the coarsest pass's lattice, within `whole` (a tile,
// whose edges are on it): a pass's picture paints whole blocks.
PixelRect OnLattice(const PixelRect &rect, const PixelRect &whole) {
  const int step = kPasses[0].step;
  const int x0 = rect.x / step * step, y0 = rect.y / step * step;
  const int x1 = std::min((rect.x + rect.width + step - 1) / step * step, whole.x + whole.width);
  const int y1 = std::min((rect.y + rect.height + step - 1) / step * step, whole.y + whole.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

} // namespace

Server::Impl::KeptPart Server::Impl::KeptTo(const TileRequest &tile, const PreparedRender &prepared,
                                            const RenderOptions &render, std::optional<KeptPart> kept,
                                            const PixelRect &want, int passes, std::uint64_t &iterations) {
  const std::string key = SamplesKey(prepared.plugin, prepared.scene, tile.whole);
  if (!kept)
    kept = samples.Find(key);
  const int per_pixel = prepared.scene.view.supersample * prepared.scene.view.supersample;
  const int all = AllPasses(prepared.scene);
  passes = std::min(passes, all);
  if (kept && Contains(kept->rect, want) && std::min(kept->passes, all) >= passes)
    return *kept;
  // One rectangle of one number of passes is kept: a part added to it gets
  // at least the passes it has, and the samples kept never run again.
  const PixelRect box = kept ? Bounds(kept->rect, want) : want;
  const int had = kept ? std::min(kept->passes, all) : 0;
  if (kept && box != kept->rect)
    passes = std::max(passes, had);
  std::vector<OrbitOutputs> made(SampleCount(box, per_pixel));
  if (kept)
    CopySamples(kept->rect, *kept->samples, box, made, kept->rect, per_pixel);
  // Passes from..to of `part`: all of them in one job.
  const auto run = [&](const PixelRect &part, int from, int to) {
    JobStats stats;
    if (from == 0 && to == all)
      stats = context.RenderSubset(prepared, part, {}, box, made, render);
    else
      for (int p = from; p < to; ++p) {
        const JobStats ran = context.RenderSubset(prepared, part, kPasses[p], box, made, render);
        stats.iterations += ran.iterations;
      }
    iterations += stats.iterations;
  };
  if (kept && had < passes)
    run(kept->rect, had, passes);
  for (const PixelRect &part : kept ? Outside(box, kept->rect) : std::vector<PixelRect>{box})
    run(part, 0, passes);
  KeptPart now{box, std::make_shared<const std::vector<OrbitOutputs>>(std::move(made)),
               passes == all ? kPassCount : passes};
  // A request for the same tile that ran meanwhile (a pass given up late
  // beside its tile) may have kept more: that stays.
  if (const auto since = samples.Find(key);
      since && Contains(since->rect, box) && std::min(since->passes, all) >= std::min(now.passes, all))
    return *since;
  samples.Replace(key, now, SamplesCost(key, *now.samples));
  return now;
}

std::shared_ptr<const std::string> Server::Impl::TilePng(const TileRequest &tile, const PreparedRender &prepared,
                                                         const RenderOptions &render, std::optional<KeptPart> kept,
                                                         std::uint64_t &iterations) {
  const int per_pixel = prepared.scene.view.supersample * prepared.scene.view.supersample;
  const std::uint64_t before = iterations;
  kept = KeptTo(tile, prepared, render, kept, tile.rect, kPassCount, iterations);
  ++(iterations == before ? recoloured : rendered);
  std::vector<OrbitOutputs> shown(SampleCount(tile.rect, per_pixel));
  CopySamples(kept->rect, *kept->samples, tile.rect, shown, tile.rect, per_pixel);
  PngBufferSink sink(tile.rect.width, tile.rect.height, prepared.scene.depth, {});
  ColourSamples(prepared.scene, *prepared.plan, tile.rect.width, tile.rect.height, shown, sink);
  auto png = std::make_shared<const std::string>(sink.Finish());
  tiles.Add(tile.key, png, png->size() + tile.key.size());
  return png;
}

void Server::Impl::SendPass(const TileRequest &tile, const PreparedRender &prepared, const RenderOptions &render,
                            std::optional<KeptPart> kept, httplib::Response &res) {
  std::uint64_t iterations = 0;
  const Scene &scene = prepared.scene;
  // A tile whose part is kept whole answers a pass with itself: widened to
  // the lattice, the pass would compute samples the tile never shows.
  if (!kept || kept->passes != kPassCount || !Contains(kept->rect, tile.rect))
    kept = KeptTo(tile, prepared, render, kept, OnLattice(tile.rect, tile.whole), tile.pass, iterations);
  ++passes;
  std::shared_ptr<const std::string> png;
  std::string step = "tile";
  if (kept->passes == kPassCount && Contains(kept->rect, tile.rect)) {
    png = TilePng(tile, prepared, render, kept, iterations);
  } else {
    // The lead samples of the pixels on the finest lattice kept, one
    // pixel of the picture each.
    const int s = PassStep(std::min(kept->passes, AllPasses(scene)));
    const int x0 = tile.rect.x / s, y0 = tile.rect.y / s;
    const int width = (tile.rect.x + tile.rect.width + s - 1) / s - x0;
    const int height = (tile.rect.y + tile.rect.height + s - 1) / s - y0;
    const int n = scene.view.supersample, lead = SampleSubset::Lead(n);
    std::vector<OrbitOutputs> shown;
    shown.reserve(SampleCount({0, 0, width, height}, 1));
    for (int y = y0; y < y0 + height; ++y)
      for (int x = x0; x < x0 + width; ++x)
        shown.push_back((*kept->samples)[(static_cast<std::size_t>(y * s - kept->rect.y) *
                                              static_cast<std::size_t>(kept->rect.width) +
                                          static_cast<std::size_t>(x * s - kept->rect.x)) *
                                             static_cast<std::size_t>(n * n) +
                                         static_cast<std::size_t>(lead)]);
    Scene one = scene;
    one.view.supersample = 1;
    PngBufferSink sink(width, height, scene.depth, {});
    ColourSamples(one, *prepared.plan, width, height, shown, sink);
    png = std::make_shared<const std::string>(sink.Finish());
    step = std::to_string(s);
  }
  res.set_content(png->data(), png->size(), "image/png");
  res.set_header("X-Tile-Iterations", std::to_string(iterations));
  res.set_header("X-Tile-Pass", step);
}

std::shared_ptr<const std::string> Server::Impl::KeptPassPng(const TileRequest &tile) {
  const Scene &scene = tile.view.session.parameters.scene;
  const int n = scene.view.supersample, m = n / 2;
  if (n % 2 != 0 || tile.tile.z == 0 || !scene.colour.range || scene.maxiter_auto)
    return nullptr;
  // Pixel (X, Y) of this level is the quarter (X % 2, Y % 2) of pixel
  // (X / 2, Y / 2) of the level before: its m x m samples there are those
  // of the n x n that lie in that quarter, bit for bit.
  const Scene before = LevelScene(scene, tile.tile.z - 1);
  const PixelRect whole{(tile.whole.x / 2) / kTileSize * kTileSize, (tile.whole.y / 2) / kTileSize * kTileSize,
                        kTileSize, kTileSize};
  const PixelRect needed{tile.rect.x / 2, tile.rect.y / 2, (tile.rect.x + tile.rect.width + 1) / 2 - tile.rect.x / 2,
                         (tile.rect.y + tile.rect.height + 1) / 2 - tile.rect.y / 2};
  const auto kept = samples.Find(SamplesKey(tile.view.session.plugin.entry.path, before, whole));
  if (!kept || kept->passes != kPassCount || !Contains(kept->rect, needed))
    return nullptr;
  std::vector<OrbitOutputs> shown;
  shown.reserve(static_cast<std::size_t>(tile.rect.width) * static_cast<std::size_t>(tile.rect.height) *
                static_cast<std::size_t>(m * m));
  for (int y = tile.rect.y; y < tile.rect.y + tile.rect.height; ++y)
    for (int x = tile.rect.x; x < tile.rect.x + tile.rect.width; ++x) {
      const std::size_t pixel = static_cast<std::size_t>(y / 2 - kept->rect.y) * static_cast<std::size_t>(kept->rect.width) +
                                static_cast<std::size_t>(x / 2 - kept->rect.x);
      for (int sy = 0; sy < m; ++sy)
        for (int sx = 0; sx < m; ++sx)
          shown.push_back((*kept->samples)[pixel * static_cast<std::size_t>(n * n) +
                                           static_cast<std::size_t>((y % 2 * m + sy) * n + x % 2 * m + sx)]);
    }
  Scene pass = scene;
  pass.view.supersample = m;
  PngBufferSink sink(tile.rect.width, tile.rect.height, scene.depth, {});
  ColourSamples(pass, ColourPlan(scene, FixedScales(scene, *scene.colour.range)), tile.rect.width, tile.rect.height,
                shown, sink);
  return std::make_shared<const std::string>(sink.Finish());
}

void Server::Impl::Tile(const httplib::Request &req, httplib::Response &res) {
  const auto plugins = PluginsFor(req);
  const TileRequest tile = ParseTileRequest(req.matches[1].str(), QueryOf(req), plugins->catalog, options.limits);
  if (prefetch && !tile.from_kept && !tile.recolour)
    if (auto aim = IdlePrefetch::AimOf(req.matches[1].str(), QueryOf(req)))
      prefetch->Aim(std::move(*aim));
  // A first paint that runs no orbit, or nothing: the page waits for the tile.
  if (tile.from_kept) {
    if (const auto png = KeptPassPng(tile)) {
      res.set_content(png->data(), png->size(), "image/png");
      res.set_header("X-Tile-Iterations", "0");
    } else {
      res.status = 204;
    }
    return;
  }
  // With the iterations the tile cost: none when coloured from kept samples.
  auto send = [&res](const std::shared_ptr<const std::string> &png, std::uint64_t iterations) {
    res.set_content(png->data(), png->size(), "image/png");
    res.set_header("Cache-Control", "max-age=3600");
    res.set_header("X-Tile-Iterations", std::to_string(iterations));
    res.set_header("X-Tile-Pass", "tile");
  };
  if (auto png = tiles.Find(tile.key)) {
    ++cached;
    send(*png, 0);
    return;
  }
  const Session &session = tile.view.session;
  const Scene &scene = session.parameters.scene;
  // New colours of a fixed range and limit over kept samples run no orbit
  // and need no reference: they wait for no place.
  if (scene.colour.range && !scene.maxiter_auto)
    if (auto kept = samples.Find(SamplesKey(session.plugin.entry.path, scene, tile.whole));
        kept && ((kept->passes == kPassCount && Contains(kept->rect, tile.rect)) ||
                 (Contains(kept->rect, tile.pass == 0 ? tile.rect : OnLattice(tile.rect, tile.whole)) &&
                  std::min(kept->passes, AllPasses(scene)) >= (tile.pass == 0 ? AllPasses(scene) : tile.pass)))) {
      const PreparedRender prepared{
          session.plugin.entry.path, scene, {}, nullptr,
          std::make_shared<const ColourPlan>(scene, FixedScales(scene, *scene.colour.range)), {}};
      const RenderOptions render = Options({}, Priority::kInteractive);
      if (tile.pass != 0) {
        SendPass(tile, prepared, render, kept, res);
        return;
      }
      std::uint64_t iterations = 0;
      const auto png = TilePng(tile, prepared, render, kept, iterations);
      send(png, iterations);
      return;
    }
  if (tile.recolour) {
    res.status = 204;
    return;
  }
  // A whole tile whose coarser passes are in ranks with the other tiles'
  // next pass, by distance: the centre's goes before the edges' finer ones.
  Urgency urgency = tile.urgency;
  if (tile.pass == 0)
    if (const auto kept = samples.Find(SamplesKey(session.plugin.entry.path, scene, tile.whole));
        kept && kept->passes < AllPasses(scene))
      urgency.order -= (kPassCount - 1 - kept->passes) * kPassOrder;
  Admitted(admission, res, [&](std::stop_token stop) {
    const RenderOptions render = Options(stop, Priority::kInteractive, urgency);
    // Refused (413) when its orbits would not fit this machine's memory.
    const PreparedRender prepared = context.PrepareTiles(session, tile.rect.height, render, &tile.level0);
    if (tile.pass != 0) {
      SendPass(tile, prepared, render, std::nullopt, res);
      return;
    }
    std::uint64_t iterations = 0;
    const auto png = TilePng(tile, prepared, render, std::nullopt, iterations);
    send(png, iterations);
  });
}

void Server::Impl::Prefetch(const PrefetchAim &aim, std::stop_token stop) {
  for (int k = 0; k < 4 && !stop.stop_requested(); ++k) {
    const std::string path = std::to_string(aim.z + 1) + "/" + std::to_string(2 * aim.x + k % 2) + "/" +
                             std::to_string(2 * aim.y + k / 2) + ".png";
    try {
      // The plug-ins as they are now: after a reload the aim's may be gone.
      const auto plugins = shelf.Current();
      if (const auto g = aim.query.find("generation");
          (g != aim.query.end() && g->second != std::to_string(plugins->number)))
        return;
      if (const auto p = aim.query.find("plugin"); p != aim.query.end() && plugins->crashed.contains(p->second))
        return;
      const TileRequest tile = ParseTileRequest(path, aim.query, plugins->catalog, options.limits);
      const Session &session = tile.view.session;
      const Scene &scene = session.parameters.scene;
      if (tiles.Find(tile.key))
        continue;
      if (auto kept = samples.Find(SamplesKey(session.plugin.entry.path, scene, tile.whole));
          kept && Contains(kept->rect, tile.rect))
        continue;
      const RenderOptions render = Options(stop, Priority::kIdle);
      const PreparedRender prepared = context.PrepareTiles(session, tile.rect.height, render, &tile.level0);
      std::uint64_t iterations = 0;
      TilePng(tile, prepared, render, std::nullopt, iterations);
      ++prefetched;
    } catch (const RequestError &) {
      return; // past the deepest level the server renders
    }
  }
}

void Server::Impl::Range(const httplib::Request &req, httplib::Response &res) {
  const auto plugins = PluginsFor(req);
  const RangeRequest range = ParseRangeRequest(QueryOf(req), plugins->catalog, options.limits);
  // The page waits for it before its tiles: as urgent as they are.
  Admitted(views, res, [&](std::stop_token stop) {
    RenderOptions render = Options(stop, Priority::kInteractive, range.urgency);
    if (options.step_budget > 0)
      render.auto_iterations_per_sample =
          options.step_budget * kBudgetIterationsPerSecond * context.Pool().workers() / std::max(range.samples, 1.0);
    const std::shared_ptr<const ViewPlan> plan = Plan(range.key, [&] {
      return std::make_shared<const ViewPlan>(context.Plan(range.view.session, render, range.pass ? &*range.pass : nullptr));
    });
    const std::vector<ValueRange> ranges = plan->colours->ranges();
    // One range for every channel: what a fixed range in a query can say.
    ValueRange all = ranges.front();
    Json channels = Json::array();
    for (const ValueRange &r : ranges) {
      all.low = std::min(all.low, r.low);
      all.high = std::max(all.high, r.high);
      channels.push_back({r.low, r.high});
    }
    if (!(all.high > all.low))
      all.high = all.low + 1;
    Json json = Json::object();
    json["range"] = {all.low, all.high};
    json["channels"] = std::move(channels);
    json["maxiter"] = plan->maxiter;
    json["maxiter_auto"] = plan->maxiter_auto;
    // The step budget's: the highest limit it allows, and auto's own
    // when it lowered that.
    if (plan->maxiter_bound > 0)
      json["maxiter_budget"] = plan->maxiter_bound;
    if (plan->maxiter_unbounded > 0)
      json["maxiter_unbudgeted"] = plan->maxiter_unbounded;
    SendJson(res, json);
  });
}

void Server::Impl::Preview(const httplib::Request &req, httplib::Response &res) {
  const auto plugins = PluginsFor(req);
  const RangeRequest range = ParseRangeRequest(QueryOf(req), plugins->catalog, options.limits);
  if (!range.pass)
    throw RequestError(400, "level and window: a preview is of a part of a level");
  // What the range computed, coloured as its tiles are; nothing computed
  // here, so it waits for no place.
  const auto plan = plans.Find(range.key);
  Scene scene = range.pass->scene;
  if (plan) {
    scene.maxiter = (*plan)->maxiter;
    scene.maxiter_auto = false;
  }
  const PixelRect &rect = range.pass->rect;
  const auto kept = plan ? samples.Find(SamplesKey(range.view.session.plugin.entry.path, scene, rect)) : std::nullopt;
  if (!kept || kept->rect != rect || kept->passes != kPassCount) {
    res.status = 204;
    return;
  }
  PngBufferSink sink(rect.width, rect.height, scene.depth, {});
  ColourSamples(scene, *(*plan)->colours, rect.width, rect.height, *kept->samples, sink);
  const std::string png = sink.Finish();
  res.set_content(png, "image/png");
  // Where it lies: a rectangle of the level's picture, in its pixels.
  res.set_header("X-Preview-Level", std::to_string(range.pass_level));
  res.set_header("X-Preview-Rect", std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
                                       std::to_string(rect.width) + "," + std::to_string(rect.height));
}

void Server::Impl::Orbit(const httplib::Request &req, httplib::Response &res) {
  const auto plugins = PluginsFor(req);
  const OrbitRequest orbit = ParseOrbitRequest(QueryOf(req), plugins->catalog, options.limits);
  Admitted(views, res, [&](std::stop_token stop) {
    const TracedPoint traced =
        context.Trace(orbit.view.session, orbit.point, Options(stop, Priority::kInteractive, orbit.urgency));
    const Scene &point = traced.scene;
    const OrbitTrace &trace = traced.orbit;
    Json points = Json::array();
    for (std::size_t i = 0; i + 1 < trace.points.size(); i += 2)
      points.push_back({trace.points[i], trace.points[i + 1]});
    const OrbitSetup setup = OrbitSetup::For(point);
    Json json = Json::object();
    json["points"] = std::move(points);
    json["iterations"] = trace.iterations;
    json["escaped"] = trace.escaped;
    json["out_x"] = trace.outputs.out_x;
    json["out_y"] = trace.outputs.out_y;
    json["total"] = trace.outputs.total;
    json["maxiter"] = point.maxiter;
    json["seed"] = {setup.seed_at_pixel ? point.view.center.re.value() : setup.seed_re,
                    setup.seed_at_pixel ? point.view.center.im.value() : setup.seed_im};
    SendJson(res, json);
  });
}

void Server::Impl::Picture(const httplib::Request &req, httplib::Response &res) {
  const auto plugins = PluginsFor(req);
  const ViewRequest view = ParseViewQuery(QueryOf(req), plugins->catalog, options.limits);
  Admitted(pictures, res, [&](std::stop_token stop) {
    const std::string png = context.RenderPng(view.session, Options(stop, Priority::kBatch));
    res.set_content(png, "image/png");
    res.set_header("Content-Disposition", "attachment; filename=\"" + view.session.plugin.entry.name + "-" +
                                              std::to_string(view.session.parameters.scene.inputs.method) +
                                              ".png\"");
  });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

namespace {

// Why `host`:`port` cannot be listened at, found by binding a socket there
// as the server does: the HTTP library says only that it failed.
std::string ListenFailure(const std::string &host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0)
    return std::string("cannot find that host (") + gai_strerror(error) + ")";
  int error = 0;
  for (const addrinfo *a = found; a != nullptr && error != EADDRINUSE; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0)
      continue;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    error = bind(fd, a->ai_addr, a->ai_addrlen) == 0 ? (listen(fd, 1) == 0 ? 0 : errno) : errno;
    close(fd);
  }
  freeaddrinfo(found);
  switch (error) {
  case EADDRINUSE:
    return "the port is in use: another server or program listens there; give another {listen} port, "
           "or 0 for any free one";
  case EADDRNOTAVAIL:
    return "not an address of this machine";
  case EACCES:
    return "not allowed: ports below 1024 need privileges";
  case 0:
    return "cannot listen there";
  default:
    return std::strerror(error);
  }
}

} // namespace

int Server::Bind(const std::string &host, int port) {
  // The library's default would set SO_REUSEPORT, under which a second
  // server binds a port the first listens on and takes half its requests.
  // SO_REUSEADDR alone only lets a port that an earlier server left be
  // taken again at once.
  impl_->http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0)
    throw RenderError(ErrorKind::kListen, "listen", host + ":" + std::to_string(port) + ": " + ListenFailure(host, port));
  return bound;
}

void Server::Run() {
  impl_->http.WidenBacklog();
  impl_->http.listen_after_bind();
}

void Server::Stop() {
  // No request starts once the running ones are told to stop.
  impl_->connections->StopTaking();
  impl_->watch.StopAll();
  impl_->http.stop();
}

ServerStats Server::Stats() const {
  ServerStats s;
  s.tiles_rendered = impl_->rendered;
  s.tiles_cached = impl_->cached;
  s.tiles_cancelled = impl_->cancelled;
  s.busy = impl_->busy;
  s.tiles_recoloured = impl_->recoloured;
  s.tiles_prefetched = impl_->prefetched;
  s.prefetching = impl_->prefetch && impl_->prefetch->Running();
  s.tile_passes = impl_->passes;
  std::tie(s.cache_entries, s.cache_bytes) = impl_->tiles.Size();
  std::tie(s.samples_entries, s.samples_bytes) = impl_->samples.Size();
  const ReferenceCache::Stats references = impl_->references.stats();
  s.references_computed = references.computed;
  s.reference_entries = references.entries;
  s.reference_bytes = references.bytes;
  std::tie(s.running, s.waiting) = impl_->admission.Counts();
  std::tie(s.pictures_running, s.pictures_waiting) = impl_->pictures.Counts();
  s.connections = impl_->connections->Stats();
  return s;
}

bool IsLoopback(const std::string &host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  if (h == "localhost")
    return true;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 &&
         (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
}

} // namespace orbitshade::serve
