// SPDX-License-Identifier: MIT
// orbitshade serve: the explorer, a page that renders tiles on demand.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "commands.h"
#include "description/limits.h"
#include "exit_codes.h"
#include "orbitshade/plugin_list.h"
#include "plugin_crash.h"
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
  std::string token_file;
  std::vector<std::string> host_names;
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
  bool prefetch = false;
  double step_budget = serve::ServerOptions{}.step_budget;
};

// Without --plugins, every plug-in of the folders in ORBITSHADE_PLUGIN_PATH,
// as render and list find them, and the plug-ins this build makes, from the
// build tree or the install; never the test fixtures that sit beside them.
// Folders by absolute path: a saved picture records its plug-in as the
// render command does. A library that is skipped is said, one line each.
std::vector<PluginEntry> FindPlugins(const ServeOptions &o) {
  std::vector<std::string> skipped;
  std::vector<PluginEntry> found;
  if (!o.plugin_dirs.empty()) {
    std::vector<fs::path> folders;
    for (const std::string &folder : o.plugin_dirs) {
      if (!fs::is_directory(folder))
        throw RenderError(ErrorKind::kPluginMissing, "serve: " + folder + " is not a folder");
      folders.push_back(fs::absolute(folder));
    }
    found = ListPlugins(folders, &skipped);
  } else {
    const fs::path program = ProgramDirectory();
    std::vector<fs::path> from_environment = EnvironmentPluginFolders();
    for (fs::path &folder : from_environment)
      folder = fs::absolute(folder);
    found = ListPlugins(from_environment, &skipped);
    std::set<std::string> names;
    for (const PluginEntry &entry : found)
      names.insert(entry.name);
    const std::set<std::string> ours(std::begin(kPluginNames), std::end(kPluginNames));
    std::vector<std::string> ignored; // the build tree's fixtures and other libraries
    for (PluginEntry &entry : ListPlugins(DefaultPluginFolders(program), &ignored))
      if (ours.count(entry.name) != 0 && names.insert(entry.name).second)
        found.push_back(std::move(entry));
  }
  for (const std::string &why : skipped)
    std::fprintf(stderr, "serve: skipped %s\n", why.c_str());
  return found;
}

// Each connection is a file: as many as the system lets this process have,
// within which the server bounds its connections.
void RaiseFileLimit() {
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privilege. If either call fails,
  // the old limit simply stays.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// HOST:PORT, or [ADDRESS]:PORT for an IPv6 address, as the server prints it.
std::pair<std::string, int> ListenAddress(const std::string &listen) {
  const auto not_one = [&] {
    return RenderError(ErrorKind::kUsage, "listen",
                       "'" + listen + "' is not HOST:PORT (an IPv6 address in brackets: [::1]:8080)");
  };
  std::string host, port_text;
  if (!listen.empty() && listen.front() == '[') {
    const auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      throw not_one();
    host = listen.substr(1, close - 1);
    port_text = listen.substr(close + 2);
  } else {
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
      throw not_one();
    host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      throw not_one();
  }
  if (host.empty())
    throw RenderError(ErrorKind::kUsage, "listen",
                      "'" + listen + "' names no host: give 127.0.0.1:PORT or [::1]:PORT for this machine alone, "
                      "or 0.0.0.0:PORT or [::]:PORT for every address (with {allow-remote})");
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c); }))
    port = std::stoi(port_text);
  if (port < 0 || port > 65535)
    throw RenderError(ErrorKind::kBadValue, "listen", "the port must be 0 to 65535");
  return {host, port};
}

// The token a remote server asks for: --token-file's, or a new one.
std::string Token(const ServeOptions &o) {
  if (o.token_file.empty())
    return o.allow_remote ? serve::NewToken() : std::string();
  std::ifstream in(o.token_file);
  if (!in)
    throw RenderError(ErrorKind::kBadValue, "token-file", o.token_file + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
    token.pop_back();
  if (const std::string problem = serve::TokenProblem(token); !problem.empty())
    throw RenderError(ErrorKind::kBadValue, "token-file", o.token_file + ": " + problem);
  return token;
}

// This machine's own names, by which a client beyond loopback may reach it.
std::vector<std::string> HostNames(const ServeOptions &o) {
  std::vector<std::string> names;
  char own[256] = "";
  if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0')
    names.push_back(own);
  for (const std::string &name : o.host_names)
    names.push_back(name);
  for (std::string &name : names) {
    name = serve::HostName(name);
    if (name.empty())
      throw RenderError(ErrorKind::kBadValue, "host-name", "is not a host name");
  }
  return names;
}

// What a server started again after a crash is given.
struct Restart {
  std::uint64_t first_generation = 1;
  std::map<std::string, std::string> crashed; // plug-in name: its crash's report
  int report_fd = -1;                         // where it says its port, and a crash
};

int ServeOnce(const ServeOptions &o, serve::ServerOptions options, const std::string &host, int port,
              const Restart &restart);

// Serves in a child process, and when a plug-in crashes it (its report
// said on the terminal, exit 15) starts another on the same port that
// refuses that plug-in until its file changes: a plug-in's fault ends the
// requests it was running, never the explorer. A child that ends otherwise
// (a signal, an error) ends the command with its exit code.
int Supervise(const ServeOptions &o, serve::ServerOptions options, const std::string &host, int port) {
  Restart restart;
  std::stop_source stop;
  const StopOnSignals signals(stop);
  std::atomic<pid_t> child{-1};
  // A stop for the command is the child's: it stops as it would alone.
  const std::stop_callback forward(stop.get_token(), [&child] {
    if (const pid_t pid = child.load(); pid > 0)
      kill(pid, StopSignal());
  });
  const pid_t self = getpid();
  for (std::uint64_t round = 0;; ++round) {
    int channel[2];
    if (pipe(channel) != 0)
      throw RenderError(ErrorKind::kInternal, "serve: cannot make a pipe");
    restart.report_fd = channel[1];
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
      throw RenderError(ErrorKind::kInternal, "serve: cannot start its server process");
    if (pid == 0) {
      // Stopped by this process alone, which a terminal's Ctrl-C reaches,
      // so that it is told once; and ended with it, should it be killed.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != self)
        _exit(kExitTerminated);
      // Only the forking thread lives on here: the signals' watch anew.
      close(channel[0]);
      WatchStopSignals();
      ReportPluginCrashesTo(channel[1]);
      return ServeOnce(o, options, host, port, restart);
    }
    close(channel[1]);
    child = pid;
    if (stop.stop_requested())
      kill(pid, StopSignal());
    std::string told;
    char buffer[1024];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno != EINTR)
        break;
      if (n > 0)
        told.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    std::string crashed_name, report;
    std::istringstream lines(told);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("port ", 0) == 0)
        port = std::atoi(line.c_str() + 5);
      else if (const auto tab = line.find('\t'); tab != std::string::npos)
        crashed_name = line.substr(0, tab), report = line.substr(tab + 1);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != kExitPluginCrashed || crashed_name.empty() || stop.stop_requested() || port <= 0)
      return code;
    restart.crashed[crashed_name] = report;
    restart.first_generation = (round + 1) * 1'000'000 + 1;
  }
}

int Serve(const ServeOptions &o) {
  const auto [host, port] = ListenAddress(o.listen);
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
  if (!(o.step_budget >= 0 && o.step_budget <= 1e6))
    throw RenderError(ErrorKind::kBadValue, "step-budget", "must be 0 to 1000000 seconds");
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
  options.limits = {o.max_iter, std::int64_t{o.max_size} * o.max_size, o.max_supersample};
  options.queue = o.queue;
  options.cache_bytes = static_cast<std::size_t>(o.cache_mb) << 20;
  options.reference_bytes = static_cast<std::size_t>(o.reference_mb) << 20;
  options.samples_bytes = static_cast<std::size_t>(o.samples_mb) << 20;
  options.prefetch = o.prefetch;
  options.step_budget = o.step_budget;
  options.connections.total = o.max_connections;
  // On loopback every client has the same address: only the total counts,
  // unless told otherwise.
  options.connections.per_address = serve::IsLoopback(host) && !o.per_address_given ? 0 : o.max_per_address;
  options.access.token = Token(o);
  options.access.names = HostNames(o);
  // Reloads, and why a changed plug-in was not taken, as they happen.
  options.report = [](const std::string &line) { std::fprintf(stderr, "serve: %s\n", line.c_str()); };
  RaiseFileLimit();
  // Memory a burst of answers took goes back once they are sent: a few
  // arenas, not one per thread that ever allocated, and large buffers
  // mapped on their own, returned as they are freed.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return Supervise(o, std::move(options), host, port);
}

// One server, in a process of its own (Supervise's). Only the first says
// where it serves; the others serve there too.
int ServeOnce(const ServeOptions &o, serve::ServerOptions options, const std::string &host, int port,
              const Restart &restart) {
  options.reload.first_generation = restart.first_generation;
  options.reload.crashed = restart.crashed;
  const std::string token = options.access.token;
  serve::Server server(std::move(options));
  const int bound = server.Bind(host, port);
  const std::string told = "port " + std::to_string(bound) + "\n";
  [[maybe_unused]] const ssize_t written = write(restart.report_fd, told.data(), told.size());
  if (restart.first_generation != 1)
    std::fprintf(stderr, "serve: started again on port %d; plug-ins that crashed are refused until their file changes\n",
                 bound);
  else if (!serve::IsLoopback(host))
    std::fprintf(stderr, "orbitshade: serving on %s, beyond this machine: its API answers only with the token "
                         "in the address below, but nothing is encrypted; across networks you do not trust, "
                         "listen on 127.0.0.1 and reach it through an SSH tunnel\n", host.c_str());

  std::stop_source stop;
  const StopOnSignals signals(stop);
  const std::stop_callback stop_serving(stop.get_token(), [&server] { server.Stop(); });
  // Every address: the machine's name is one it is reached by.
  std::string shown = host;
  if (host == "0.0.0.0" || host == "::") {
    const std::vector<std::string> names = HostNames(o);
    shown = names.empty() ? "127.0.0.1" : names.front();
  }
  if (restart.first_generation == 1) {
    std::printf("http://%s:%d/%s\n", shown.find(':') != std::string::npos ? ("[" + shown + "]").c_str() : shown.c_str(),
                bound, token.empty() ? "" : ("?token=" + token).c_str());
    std::fflush(stdout);
  }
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
  serve->add_option("--listen", o->listen,
                    "HOST:PORT to listen on, [ADDRESS]:PORT for IPv6 (port 0: any free one)")
      ->capture_default_str();
  serve->add_flag("--allow-remote", o->allow_remote,
                  "Allow an address other than loopback; the API then asks for a token, printed in the "
                  "address (no encryption: tunnel it across untrusted networks)");
  serve->add_option("--token-file", o->token_file,
                    "The token the API asks for, from this file, instead of a new one each start");
  serve->add_option("--host-name", o->host_names,
                    "A name clients reach this server by, beyond its addresses and the machine's name (repeatable)");
  serve->add_option("-j,--threads", o->threads,
                    "Worker threads (up to " + std::to_string(kMaxThreads) + "; 0: every core)")
      ->capture_default_str();
  serve->add_option("--lanes", o->lanes,
                    "Orbits each worker runs side by side (1 to " + std::to_string(kMaxLanes) +
                        "; 0: the fastest measured)")
      ->capture_default_str();
  serve->add_option("--max-iter", o->max_iter, "Largest maxiter a request may ask")->capture_default_str();
  serve->add_option("--max-size", o->max_size,
                    "Largest saved picture or range preview: N x N pixels, in any shape of no more pixels (N up to " +
                        std::to_string(kMaxDimension) + ")")
      ->capture_default_str();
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
  serve->add_flag("--prefetch", o->prefetch,
                  "While idle, render the tiles of the next level in around the latest screen's centre "
                  "(off by default: it spends CPU on a guess)");
  serve->add_option("--step-budget", o->step_budget,
                    "Seconds of the workers' time a screen of maxiter auto may cost: above, its limit is "
                    "lowered (0: no bound)")
      ->type_name("SECONDS")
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
