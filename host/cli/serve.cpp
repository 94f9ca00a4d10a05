// SPDX-License-Identifier: MIT
// orbitshade serve: the explorer, a page that renders tiles on demand.
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "commands.h"
#include "description/limits.h"
#include "exit_codes.h"
#include "orbitshade/plugin_list.h"
#include "server.h"
#include "session/session.h"
#include "stop_signals.h"

namespace orbitshade {

namespace {

namespace fs = std::filesystem;

struct ServeOptions {
  std::vector<std::string> plugin_dirs;
  std::string listen = "127.0.0.1:8080";
  bool allow_remote = false;
  int threads = 0;
  int lanes = 0;
  int max_iter = 100'000;
  int max_size = 4096;
  int max_supersample = 4;
  int queue = 64;
  int cache_mb = 64;
  int reference_mb = 32;
  int samples_mb = static_cast<int>(serve::ServerOptions{}.samples_bytes >> 20);
  int max_connections = serve::ConnectionLimits{}.total;
  int max_per_address = 64;
  bool per_address_given = false;
};

// Without --plugins, the plug-ins this build makes, from the build tree or
// the install; never the test fixtures that sit beside them.
// Folders by absolute path: a saved picture records its plug-in as the
// render command does.
std::vector<PluginEntry> FindPlugins(const ServeOptions &o) {
  if (!o.plugin_dirs.empty()) {
    std::vector<fs::path> folders;
    for (const std::string &folder : o.plugin_dirs) {
      if (!fs::is_directory(folder))
        throw RenderError(ErrorKind::kPluginMissing, "serve: " + folder + " is not a folder");
      folders.push_back(fs::absolute(folder));
    }
    return ListPlugins(folders);
  }
  const std::set<std::string> ours(std::begin(kPluginNames), std::end(kPluginNames));
  std::vector<PluginEntry> found;
  for (PluginEntry &entry : ListPlugins(DefaultPluginFolders(ProgramDirectory())))
    if (ours.count(entry.name) != 0)
      found.push_back(std::move(entry));
  return found;
}

// Each connection is a file: as many as the system lets this process have,
// within which the server bounds its connections.
void RaiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

int Serve(const ServeOptions &o) {
  const auto colon = o.listen.rfind(':');
  if (colon == std::string::npos)
    throw RenderError(ErrorKind::kUsage, "listen", "'" + o.listen + "' is not HOST:PORT");
  const std::string host = o.listen.substr(0, colon);
  int port = -1;
  try {
    std::size_t used = 0;
    port = std::stoi(o.listen.substr(colon + 1), &used);
    if (used != o.listen.size() - colon - 1)
      port = -1;
  } catch (const std::exception &) {
  }
  if (port < 0 || port > 65535)
    throw RenderError(ErrorKind::kBadValue, "listen", "the port must be 0 to 65535");
  if (!serve::IsLoopback(host) && !o.allow_remote)
    throw RenderError(ErrorKind::kUsage, "listen",
                      host + " is reachable from other machines; give {allow-remote} to serve there anyway");
  auto within = [](const char *key, int value, int high) {
    if (value < 1 || value > high)
      throw RenderError(ErrorKind::kBadValue, key,
                        "must be 1 to " + std::to_string(high) + ", not " + std::to_string(value));
  };
  within("max-iter", o.max_iter, kMaxIterations);
  within("max-size", o.max_size, kMaxDimension);
  within("max-supersample", o.max_supersample, kMaxSupersample);
  within("queue", o.queue, 1 << 20);
  within("cache-mb", o.cache_mb, 1 << 20);
  within("reference-mb", o.reference_mb, 1 << 20);
  within("samples-mb", o.samples_mb, 1 << 20);
  within("max-connections", o.max_connections, 1 << 20);
  within("max-per-address", o.max_per_address, 1 << 20);
  RunSettings run;
  run.threads = o.threads;
  run.lanes = o.lanes;
  CheckRunSettings(run);

  serve::ServerOptions options;
  options.plugins = FindPlugins(o);
  if (options.plugins.empty())
    throw RenderError(ErrorKind::kPluginMissing, "serve: no plug-ins found; give --plugins DIR");
  options.workers = o.threads;
  options.lanes = o.lanes;
  options.limits = {o.max_iter, o.max_size * o.max_size, o.max_supersample};
  options.queue = o.queue;
  options.cache_bytes = static_cast<std::size_t>(o.cache_mb) << 20;
  options.reference_bytes = static_cast<std::size_t>(o.reference_mb) << 20;
  options.samples_bytes = static_cast<std::size_t>(o.samples_mb) << 20;
  options.connections.total = o.max_connections;
  // On loopback every client has the same address: only the total counts,
  // unless told otherwise.
  options.connections.per_address = serve::IsLoopback(host) && !o.per_address_given ? 0 : o.max_per_address;
  RaiseFileLimit();
  serve::Server server(std::move(options));
  const int bound = server.Bind(host, port);
  if (!serve::IsLoopback(host))
    std::fprintf(stderr, "orbitshade: warning: serving on %s with no authentication: anyone who "
                         "reaches this address can use the server\n", host.c_str());

  std::stop_source stop;
  const StopOnSignals signals(stop);
  const std::stop_callback stop_serving(stop.get_token(), [&server] { server.Stop(); });
  std::printf("http://%s:%d/\n", host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(),
              bound);
  std::fflush(stdout);
  server.Run();
  // Stopped by SIGINT or SIGTERM: the exit code says which, as for any
  // command they stop.
  if (StopSignal() != 0)
    throw RenderError(ErrorKind::kCancelled, std::string("serve: interrupted by ") + StopSignalName() +
                                                 "; the explorer has stopped");
  return kExitOk;
}

} // namespace

void AddServeCommand(CLI::App &app, CommandRun &run) {
  auto o = std::make_shared<ServeOptions>();
  CLI::App *serve = app.add_subcommand("serve", "Explore every method live in a browser");
  serve->add_option("--plugins", o->plugin_dirs,
                    "Folder of plug-ins to offer (repeatable); default: the build's or the installed ones");
  serve->add_option("--listen", o->listen, "HOST:PORT to listen on (port 0: any free one)")
      ->capture_default_str();
  serve->add_flag("--allow-remote", o->allow_remote,
                  "Allow an address other than loopback (there is no authentication)");
  serve->add_option("-j,--threads", o->threads,
                    "Worker threads (up to " + std::to_string(kMaxThreads) + "; 0: every core)")
      ->capture_default_str();
  serve->add_option("--lanes", o->lanes,
                    "Orbits each worker runs side by side (1 to " + std::to_string(kMaxLanes) +
                        "; 0: the fastest measured)")
      ->capture_default_str();
  serve->add_option("--max-iter", o->max_iter, "Largest maxiter a request may ask")->capture_default_str();
  serve->add_option("--max-size", o->max_size,
                    "Largest saved picture: N x N pixels")->capture_default_str();
  serve->add_option("--max-supersample", o->max_supersample, "Largest supersampling a request may ask")
      ->capture_default_str();
  serve->add_option("--queue", o->queue, "Tiles that may wait for a worker; more get 503")
      ->capture_default_str();
  serve->add_option("--cache-mb", o->cache_mb, "Memory for finished tiles, in MB")->capture_default_str();
  serve->add_option("--reference-mb", o->reference_mb, "Memory for deep views' reference orbits, in MB")
      ->capture_default_str();
  serve->add_option("--samples-mb", o->samples_mb,
                    "Memory for the samples of rendered tiles, which new colours are painted from, in MB")
      ->capture_default_str();
  serve->add_option("--max-connections", o->max_connections,
                    "Connections open at once; past them a new one closes the one waiting longest for a request")
      ->capture_default_str();
  serve->add_option("--max-per-address", o->max_per_address,
                    "Connections open at once from one address (beyond loopback, or when given)")
      ->capture_default_str()
      ->each([o](const std::string &) { o->per_address_given = true; });
  serve->callback([&run, o] { run = [o] { return Serve(*o); }; });
}

} // namespace orbitshade
