// SPDX-License-Identifier: MIT
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <httplib.h>

#include "assets.h"
#include "output/png_sink.h"
#include "description/palette.h"
#include "session/picture.h"
#include "description/presets.h"
#include "reference_cache.h"

namespace orbitshade::serve {

namespace {

using namespace std::chrono_literals;

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
        out += escaped;
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value))
    return "null";
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

void SendError(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  res.set_content("{\"error\":" + JsonString(message) + "}", "application/json");
}

Query QueryOf(const httplib::Request &req) {
  Query query;
  for (const auto &[key, value] : req.params)
    query.emplace(key, value);
  return query;
}

// A connection's socket, found by its two ports: the HTTP library does not
// hand it to a handler, and only the socket tells that its client has gone.
int FindSocket(const httplib::Request &req) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int found = -1;
  while (const dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0')
      continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &local_size) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0)
      continue;
    auto port = [](const sockaddr_storage &a) {
      if (a.ss_family == AF_INET)
        return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port));
      if (a.ss_family == AF_INET6)
        return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port));
      return -1;
    };
    if (port(local) == req.local_port && port(peer) == req.remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// Cancels the token of every registered request whose client has hung up.
class HangupWatch {
public:
  HangupWatch() : thread_([this] { Loop(); }) {}
  ~HangupWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Add(int fd, CancelToken *token) {
    {
      std::lock_guard lock(mutex_);
      watched_.emplace(token, fd);
    }
    wake_.notify_all();
  }
  void Remove(CancelToken *token) {
    std::lock_guard lock(mutex_);
    watched_.erase(token);
  }
  void CancelAll() {
    std::lock_guard lock(mutex_);
    for (auto &[token, fd] : watched_)
      token->Cancel();
  }

private:
  void Loop() {
    std::unique_lock lock(mutex_);
    std::vector<pollfd> fds;
    std::vector<CancelToken *> tokens;
    while (!stopping_) {
      // Idle until a request is watched, then a look every 10 ms.
      if (watched_.empty())
        wake_.wait(lock, [this] { return stopping_ || !watched_.empty(); });
      else
        wake_.wait_for(lock, 10ms);
      fds.clear();
      tokens.clear();
      for (const auto &[token, fd] : watched_) {
        fds.push_back({fd, POLLRDHUP, 0});
        tokens.push_back(token);
      }
      if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0)
        continue;
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
          tokens[i]->Cancel();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<CancelToken *, int> watched_;
  bool stopping_ = false;
  std::thread thread_;
};

// One request's watch, for as long as its handler runs.
class Watched {
public:
  Watched(HangupWatch &watch, const httplib::Request &req) : watch_(watch) {
    const int fd = FindSocket(req);
    if (fd >= 0)
      watch_.Add(fd, &token_);
  }
  ~Watched() { watch_.Remove(&token_); }
  CancelToken &token() { return token_; }

private:
  HangupWatch &watch_;
  CancelToken token_;
};

class Busy : public std::runtime_error {
public:
  Busy() : std::runtime_error("the server is busy; try again") {}
};

// At most `running` renders at once and `waiting` behind them.
class Admission {
public:
  Admission(int running, int waiting) : max_running_(running), max_waiting_(waiting) {}

  // False when the token was cancelled before a place came free. Throws Busy.
  bool Enter(const CancelToken &token) {
    std::unique_lock lock(mutex_);
    if (running_ >= max_running_) {
      if (waiting_ >= max_waiting_)
        throw Busy();
      ++waiting_;
      while (running_ >= max_running_ && !token.cancelled())
        free_.wait_for(lock, 10ms);
      --waiting_;
      if (token.cancelled())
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
  std::condition_variable free_;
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
  bool Enter(const CancelToken &token) { return entered_ = admission_.Enter(token); }

private:
  Admission &admission_;
  bool entered_ = false;
};

// Finished tiles by their canonical description, least recently used out
// first once the bytes exceed the bound.
class TileCache {
public:
  explicit TileCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::shared_ptr<const std::string> Find(const std::string &key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Add(const std::string &key, std::shared_ptr<const std::string> png) {
    std::lock_guard lock(mutex_);
    if (index_.count(key) != 0 || png->size() + key.size() > max_bytes_)
      return;
    bytes_ += png->size() + key.size();
    order_.emplace_front(key, std::move(png));
    index_.emplace(key, order_.begin());
    while (bytes_ > max_bytes_) {
      const auto &last = order_.back();
      bytes_ -= last.second->size() + last.first.size();
      index_.erase(last.first);
      order_.pop_back();
    }
  }
  std::pair<std::size_t, std::size_t> Size() {
    std::lock_guard lock(mutex_);
    return {order_.size(), bytes_};
  }

private:
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  std::mutex mutex_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Connections waiting for a handler thread are bounded too: when they are
// all taken, the accepting thread waits and the kernel's backlog holds the
// rest.
class BoundedTaskQueue final : public httplib::TaskQueue {
public:
  BoundedTaskQueue(int threads, int pending) : max_pending_(static_cast<std::size_t>(pending)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { Loop(); });
  }
  ~BoundedTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return tasks_.size() < max_pending_ || stopping_; });
    if (stopping_)
      return;
    tasks_.push_back(std::move(fn));
    work_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && threads_.empty())
        return;
      stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
  }

private:
  void Loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        if (tasks_.empty())
          return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::list<std::function<void()>> tasks_;
  std::size_t max_pending_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), pool(EnginePool::WorkersFor(options.workers), options.lanes),
        admission(options.running > 0 ? options.running : 2 * pool.workers(), options.queue),
        heavy(kHeavyRunning, kHeavyWaiting),
        cache(options.cache_bytes), references(options.reference_bytes) {
    const int handlers = (options.running > 0 ? options.running : 2 * pool.workers()) + options.queue +
                         kHeavyRunning + kHeavyWaiting + 16;
    http.new_task_queue = [handlers] { return new BoundedTaskQueue(handlers, handlers); };
    http.set_keep_alive_timeout(2);
    http.set_read_timeout(5);
    http.set_write_timeout(5);
    http.set_payload_max_length(64 * 1024);
    Routes();
  }

  void Routes();
  void Plugins(httplib::Response &res) const;
  void Tile(const httplib::Request &req, httplib::Response &res);
  void Range(const httplib::Request &req, httplib::Response &res);
  void Picture(const httplib::Request &req, httplib::Response &res);
  ColourPlan TilePlan(const TileRequest &tile, const CancelToken &token);
  // The reference orbit a job on `scene` would compute itself, shared: null
  // where the plain loop runs. Throws RenderError, as the job would.
  std::shared_ptr<const ReferenceOrbit> Reference(const Scene &scene, const CancelToken &token);

  // Runs `work` in a place of the bounded queue, as a tile does.
  template <typename Work>
  void Admitted(Admission &queue, const httplib::Request &req, httplib::Response &res, Work work);

  // Ranges and saved pictures may each take hundreds of megabytes: few of
  // them run at once, in a queue of their own, so tiles keep flowing.
  static constexpr int kHeavyRunning = 2;
  static constexpr int kHeavyWaiting = 16;

  ServerOptions options;
  EnginePool pool;
  Admission admission;
  Admission heavy;
  TileCache cache;
  ReferenceCache references;
  HangupWatch watch;
  httplib::Server http;
  std::atomic<std::uint64_t> rendered{0}, cached{0}, cancelled{0}, busy{0};
  // Plans of views whose tiles carry no range, so their tiles share colours.
  std::mutex plans_mutex;
  std::list<std::pair<std::string, std::shared_ptr<const ColourPlan>>> plans;
};

template <typename Work>
void Server::Impl::Admitted(Admission &queue, const httplib::Request &req, httplib::Response &res,
                            Work work) {
  Watched watched(watch, req);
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
    } else if (e.kind() == ErrorKind::kBadSize) {
      SendError(res, 413, e.what());
    } else {
      SendError(res, 500, e.what());
    }
  }
}

void Server::Impl::Routes() {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    const Asset &asset = kAssets[i];
    http.Get(asset.path, [&asset](const httplib::Request &, httplib::Response &res) {
      const std::string type = asset.type;
      res.set_content(reinterpret_cast<const char *>(asset.data), asset.size,
                      type.rfind("text/", 0) == 0 ? type + "; charset=utf-8" : type);
      res.set_header("Cache-Control", "no-cache");
    });
  }
  http.Get("/api/plugins", [this](const httplib::Request &, httplib::Response &res) { Plugins(res); });
  http.Get(R"(/api/tile/(.*))",
           [this](const httplib::Request &req, httplib::Response &res) { Tile(req, res); });
  http.Get("/api/range", [this](const httplib::Request &req, httplib::Response &res) { Range(req, res); });
  http.Get("/api/command", [this](const httplib::Request &req, httplib::Response &res) {
    try {
      const ViewRequest view = ParseViewQuery(QueryOf(req), options.plugins, options.limits);
      res.set_content("{\"command\":" + JsonString(CommandLine(view)) + "}", "application/json");
    } catch (const RequestError &e) {
      SendError(res, e.status(), e.what());
    }
  });
  http.Get("/api/picture.png",
           [this](const httplib::Request &req, httplib::Response &res) { Picture(req, res); });
  http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty())
      SendError(res, res.status, res.status == 404 ? "no such path" : "bad request");
  });
  http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
    SendError(res, 500, "internal error");
  });
}

namespace {

// What a method's preset sets over the plain defaults, by key, so that the
// page starts a method where the gallery shows it.
std::string PresetJson(const PluginEntry &entry, int method) {
  const Preset *preset = FindPresetForTable(entry.table, entry.name, method);
  if (preset == nullptr)
    return "null";
  const RenderParameters defaults;
  RenderParameters p;
  preset->apply(p);
  std::string settings;
  for (const Parameter &parameter : Parameters()) {
    const std::vector<std::string> values = parameter.get(p);
    if (parameter.scope != Scope::kPicture || values.empty() || values == parameter.get(defaults))
      continue;
    settings += (settings.empty() ? "" : ",") + JsonString(parameter.key) + ":" +
                JsonString(values.size() == 2 ? values[0] + "," + values[1] : values[0]);
  }
  return "{\"name\":" + JsonString(preset->name) + ",\"settings\":{" + settings + "}}";
}

} // namespace

void Server::Impl::Plugins(httplib::Response &res) const {
  std::string json = "{\"plugins\":[";
  for (std::size_t i = 0; i < options.plugins.size(); ++i) {
    const PluginEntry &p = options.plugins[i];
    json += (i ? "," : "") + std::string("{\"name\":") + JsonString(p.name) + ",\"methods\":[";
    for (std::size_t m = 0; m < p.methods.size(); ++m)
      json += (m ? "," : "") + std::string("{\"index\":") + std::to_string(m) +
              ",\"title\":" + JsonString(p.methods[m].title) + ",\"note\":" + JsonString(p.methods[m].note) +
              ",\"preset\":" + PresetJson(p, static_cast<int>(m)) + "}";
    json += "]}";
  }
  json += "],\"choices\":{";
  const char *choices[] = {"map", "seed", "channel", "scale", "palette"};
  for (std::size_t i = 0; i < std::size(choices); ++i) {
    json += (i ? "," : "") + JsonString(choices[i]) + ":[";
    const std::string list = ChoiceList(choices[i]);
    std::size_t start = 0;
    bool first = true;
    while (start < list.size()) {
      std::size_t end = list.find(", ", start);
      if (end == std::string::npos)
        end = list.size();
      json += (first ? "" : ",") + JsonString(list.substr(start, end - start));
      first = false;
      start = end + 2;
    }
    json += "]";
  }
  json += "},\"defaults\":{";
  const RenderParameters defaults;
  bool first = true;
  for (const Parameter &p : Parameters()) {
    const std::vector<std::string> values = p.get(defaults);
    if (p.scope != Scope::kPicture || values.empty())
      continue;
    json += (first ? "" : ",") + JsonString(p.key) + ":" +
            JsonString(values.size() == 2 ? values[0] + "," + values[1] : values[0]);
    first = false;
  }
  const Limits &l = options.limits;
  json += "},\"limits\":{\"maxiter\":" + std::to_string(l.max_iter) +
          ",\"pixels\":" + std::to_string(l.max_pixels) +
          ",\"supersample\":" + std::to_string(l.max_supersample) + "},\"tile_size\":" +
          std::to_string(kTileSize) + ",\"max_level\":" + std::to_string(kMaxLevel) +
          ",\"deep\":" + DeepReachJson() + "}";
  res.set_content(json, "application/json");
}

ColourPlan Server::Impl::TilePlan(const TileRequest &tile, const CancelToken &token) {
  const Scene &scene = tile.view.parameters.scene;
  if (scene.colour.range)
    return ColourPlan(scene, FixedScales(scene, *scene.colour.range));
  {
    std::lock_guard lock(plans_mutex);
    for (auto it = plans.begin(); it != plans.end(); ++it)
      if (it->first == tile.level0_key) {
        plans.splice(plans.begin(), plans, it);
        return *it->second;
      }
  }
  const Scene level0 = LevelScene(scene, 0);
  const auto reference = Reference(PreviewScene(level0), token);
  auto plan = std::make_shared<const ColourPlan>(
      PlanColours(pool, tile.view.parameters.plugin, level0, &token, nullptr, nullptr, reference.get()));
  std::lock_guard lock(plans_mutex);
  plans.emplace_front(tile.level0_key, plan);
  if (plans.size() > 32)
    plans.pop_back();
  return *plan;
}

std::shared_ptr<const ReferenceOrbit> Server::Impl::Reference(const Scene &scene, const CancelToken &token) {
  const PathChoice choice = ChooseOrbitPath(scene);
  if (choice.refusal)
    throw RenderError(choice.refusal->kind, choice.refusal->message);
  return choice.path == OrbitPath::kPerturbed ? references.Get(scene, token) : nullptr;
}

void Server::Impl::Tile(const httplib::Request &req, httplib::Response &res) {
  TileRequest tile;
  try {
    tile = ParseTileRequest(req.matches[1].str(), QueryOf(req), options.plugins, options.limits);
  } catch (const RequestError &e) {
    SendError(res, e.status(), e.what());
    return;
  }
  auto send = [&res](const std::shared_ptr<const std::string> &png) {
    res.set_content(png->data(), png->size(), "image/png");
    res.set_header("Cache-Control", "max-age=3600");
  };
  if (auto png = cache.Find(tile.key)) {
    ++cached;
    send(png);
    return;
  }
  Admitted(admission, req, res, [&](const CancelToken &token) {
    const ColourPlan plan = TilePlan(tile, token);
    const Scene &scene = tile.view.parameters.scene;
    const auto reference = Reference(scene, token);
    PngBufferSink sink(tile.rect.width, tile.rect.height, scene.depth, {});
    pool.Run({tile.view.parameters.plugin, &scene, tile.rect, RgbFormat(scene.depth), &plan, reference.get()},
             sink, &token);
    auto png = std::make_shared<const std::string>(sink.Finish());
    ++rendered;
    cache.Add(tile.key, png);
    send(png);
  });
}

void Server::Impl::Range(const httplib::Request &req, httplib::Response &res) {
  ViewRequest view;
  try {
    view = ParseViewQuery(QueryOf(req), options.plugins, options.limits);
  } catch (const RequestError &e) {
    SendError(res, e.status(), e.what());
    return;
  }
  Admitted(heavy, req, res, [&](const CancelToken &token) {
    Scene scene = view.parameters.scene;
    scene.colour.range.reset();
    const auto reference = Reference(PreviewScene(scene), token);
    const std::vector<ValueRange> ranges =
        PlanColours(pool, view.parameters.plugin, scene, &token, nullptr, nullptr, reference.get()).ranges();
    // One range for every channel: what a fixed range in a query can say.
    ValueRange all = ranges.front();
    std::string list;
    for (const ValueRange &r : ranges) {
      all.low = std::min(all.low, r.low);
      all.high = std::max(all.high, r.high);
      list += (list.empty() ? "" : ",") + std::string("[") + JsonNumber(r.low) + "," + JsonNumber(r.high) + "]";
    }
    if (!(all.high > all.low))
      all.high = all.low + 1;
    res.set_content("{\"range\":[" + JsonNumber(all.low) + "," + JsonNumber(all.high) +
                        "],\"channels\":[" + list + "]}",
                    "application/json");
  });
}

void Server::Impl::Picture(const httplib::Request &req, httplib::Response &res) {
  ViewRequest view;
  try {
    view = ParseViewQuery(QueryOf(req), options.plugins, options.limits);
    CheckMemory(view.parameters.scene, pool.workers(), pool.lanes());
  } catch (const RequestError &e) {
    SendError(res, e.status(), e.what());
    return;
  } catch (const RenderError &e) {
    SendError(res, 413, e.what());
    return;
  }
  Admitted(heavy, req, res, [&](const CancelToken &token) {
    const std::string png = options.encode_picture(pool, view.parameters, view.title, &token);
    res.set_content(png, "image/png");
    res.set_header("Content-Disposition", "attachment; filename=\"" + view.plugin->name + "-" +
                                              std::to_string(view.parameters.scene.inputs.method) + ".png\"");
  });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

int Server::Bind(const std::string &host, int port) {
  const int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0)
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  return bound;
}

void Server::Run() { impl_->http.listen_after_bind(); }

void Server::Stop() {
  impl_->watch.CancelAll();
  impl_->http.stop();
}

ServerStats Server::Stats() const {
  ServerStats s;
  s.tiles_rendered = impl_->rendered;
  s.tiles_cached = impl_->cached;
  s.tiles_cancelled = impl_->cancelled;
  s.busy = impl_->busy;
  std::tie(s.cache_entries, s.cache_bytes) = impl_->cache.Size();
  const ReferenceCache::Stats references = impl_->references.stats();
  s.references_computed = references.computed;
  s.reference_entries = references.entries;
  s.reference_bytes = references.bytes;
  std::tie(s.running, s.waiting) = impl_->admission.Counts();
  return s;
}

bool IsLoopback(const std::string &host) {
  if (host == "localhost" || host == "::1")
    return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace orbitshade::serve
