// SPDX-License-Identifier: MIT
#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "json_text.h"

namespace orbitshade::serve {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int tl_socket = -1;
thread_local const std::string *tl_query = nullptr;

// Files the process needs besides its connections: plug-ins, pictures,
// the engine's and this layer's own descriptors.
constexpr int kOtherFiles = 128;

enum class State {
  kReading,  // waiting for a request: in the poll set, on the waiting lists
  kReady,    // a whole request, queued for a handler
  kHandling, // a handler thread owns it
  kSending,  // an answer going out: in the poll set for writing, on the waiting lists
  kClosing,  // ended: its last answer still in the kernel, or its client not yet gone
  kClosed,
};

struct Connection;
using Timers = std::multimap<Clock::time_point, Connection *>;
using Waiting = std::list<Connection *>;

struct Address {
  int open = 0;
  Waiting waiting; // its connections in the order they began to wait
};

struct Connection {
  explicit Connection(const HeadLimits &limits) : scanner(limits) {}
  int fd = -1;
  std::string address, local_address;
  std::string client; // what the bound per address counts by
  int port = 0, local_port = 0;
  Address *from = nullptr; // its entry in the reactor's table, which stays where it is
  State state = State::kReady; // until the reactor takes it in
  std::string in;          // read and not yet answered; the request at its front in the library's form
  HeadScanner scanner;     // of the head at the front of `in`
  std::size_t request = 0; // bytes of the whole request at the front of `in`; 0 until its head has come
  std::string query;       // that request's, which the library's head leaves out
  std::size_t charged = 0; // of `in`, taken from the room for long heads
  bool peer_done = false;  // the client sends no more
  std::string out;         // the answer; `sent` of it has gone
  std::size_t sent = 0;
  bool close_after = false;
  bool shut = false; // closing, with its last answer sent and its side of the connection shut
  int answered = 0;
  Timers::iterator timer;
  bool timed = false;
  Waiting::iterator in_all, in_address;
  bool listed = false;
  bool polled = false;
};

// Fixed answers sent from the connection layer, as the server's other errors
// look, and the connection closed after them.
std::string Refusal(int status, const char *reason, std::string_view message,
                    const std::vector<std::string> &headers = {}) {
  const std::string body = ErrorJson(message);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       (status == 503 ? "\r\nRetry-After: 1" : "") + "\r\nConnection: close\r\n";
  for (const std::string &line : headers)
    answer += line + "\r\n";
  return answer + "\r\n" + body;
}

// A socket's address and port, and for the peer the client it counts
// against: its IPv4 address, or its IPv6 address's /64 network, which one
// client commonly holds whole.
void Name(int fd, bool peer, std::string &address, int &port, std::string *client = nullptr) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &size)
                       : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
  char text[INET6_ADDRSTRLEN] = "";
  std::string key;
  if (got == 0 && a.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
    key = text;
  } else if (got == 0 && a.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
    in6_addr network = v6.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&network)) {
      key = text;
    } else {
      std::memset(network.s6_addr + 8, 0, 8);
      char prefix[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &network, prefix, sizeof prefix);
      key = std::string(prefix) + "/64";
    }
  }
  address = text;
  if (client != nullptr)
    *client = std::move(key);
}

// Sends what the socket takes now; false when the connection is gone.
bool SendSome(int fd, const char *data, std::size_t size, std::size_t &sent) {
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// Bytes the kernel holds for the socket and has not yet sent.
int Unsent(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQNSD, &unsent) == 0 ? unsent : 0;
}

// Reads and drops what the client sends; false once it sends no more (or
// the connection has failed).
bool Discard(int fd) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0)
      continue;
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Headers the library is not handed: this layer's own business (the
// connection's, the screen's), or what no route serves.
bool Kept(std::string_view name) {
  for (const char *dropped : {"Connection", "Keep-Alive", "Range", "If-Range", "Cookie", "Authorization", "Expect"})
    if (SameName(name, dropped))
      return false;
  return true;
}

// Gives the process's free memory back to the system once a burst has left
// some: answers and heads, and thousands of connections' records, freed,
// would otherwise stay with the allocator's arenas.
class Trimmer {
public:
  Trimmer() : thread_([this] { Loop(); }) {}
  ~Trimmer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

private:
  void Loop() {
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      const struct mallinfo2 info = mallinfo2();
      if (info.fordblks > kFree)
        malloc_trim(0);
    }
  }
  static constexpr std::size_t kFree = std::size_t{1} << 20;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace

struct Connections::Impl {
  Impl(ConnectionLimits l, Answer a, Screen s) : limits(l), answer(std::move(a)), screen(std::move(s)) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      limits.total = static_cast<int>(
          std::min<rlim_t>(static_cast<rlim_t>(limits.total),
                           std::max<rlim_t>(files.rlim_cur, kOtherFiles + 16) - kOtherFiles));
    send_buffer = std::clamp<std::size_t>(limits.kernel_bytes / static_cast<std::size_t>(std::max(limits.total, 1)),
                                          16 << 10, 4 << 20);
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    for (int i = 0; i < limits.handlers; ++i)
      handlers.emplace_back([this] { Handle(); });
    reactor = std::thread([this] { Loop(); });
  }
  ~Impl() {
    Stop();
    close(wake);
    close(epoll);
  }

  void StopTaking() {
    {
      std::lock_guard lock(queue_mutex);
      stopping = true;
    }
    ready_changed.notify_all();
    Wake();
  }

  void Stop() {
    // A second caller returns once the first has stopped everything.
    std::lock_guard stop(stop_mutex);
    if (stopped)
      return;
    StopTaking();
    for (std::thread &t : handlers)
      t.join();
    Wake();
    reactor.join();
    stopped = true;
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake, &one, sizeof one);
  }

  // --- the reactor thread -------------------------------------------------

  void Loop() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), Timeout());
      now = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto *c = static_cast<Connection *>(events[i].data.ptr);
        if (c == nullptr) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t read_bytes = read(wake, &count, sizeof count);
          if (!TakeInbox())
            return CloseAll();
        } else if (c->state == State::kReading) {
          Read(*c);
        } else if (c->state == State::kSending) {
          Send(*c);
        } else if (c->state == State::kClosing) {
          Closing(*c, events[i].events);
        }
      }
      Expire();
      Reclaim();
      closed.clear();
    }
  }

  int Timeout() const {
    if (timers.empty())
      return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
  }

  // New sockets and connections handlers are done with. False once
  // stopping and no handler holds a connection.
  bool TakeInbox() {
    std::vector<int> fds;
    std::vector<Connection *> back;
    bool stop = false;
    {
      std::lock_guard lock(queue_mutex);
      fds.swap(adopted);
      back.swap(returned);
      stop = stopping && handling == 0;
    }
    for (const int fd : fds)
      Open(fd);
    for (Connection *c : back)
      Returned(*c);
    return !stop;
  }

  void Open(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      close(fd);
      return;
    }
    // The kernel doubles what it is given, for its own bookkeeping.
    const int buffer = static_cast<int>(send_buffer / 2);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::string address, client;
    int port = 0;
    Name(fd, true, address, port, &client);
    // Room for it: the longest waiting of its client, or of all.
    const auto crowded = [&] {
      const auto here = addresses.find(client);
      return limits.per_address > 0 && here != addresses.end() && here->second.open >= limits.per_address;
    };
    if (crowded()) {
      Connection *idlest = Idlest(addresses.find(client)->second.waiting);
      if (crowded()) {
        if (idlest == nullptr)
          return Refuse(fd);
        ++made_room;
        Close(*idlest);
      }
    }
    if (open >= limits.total) {
      Connection *idlest = Idlest(waiting);
      if (open >= limits.total) {
        if (idlest == nullptr)
          return Refuse(fd);
        ++made_room;
        Close(*idlest);
      }
    }
    auto owned = std::make_unique<Connection>(limits.head_sizes);
    Connection &c = *owned;
    c.fd = fd;
    c.address = std::move(address);
    c.client = std::move(client);
    c.port = port;
    Name(fd, false, c.local_address, c.local_port);
    c.from = &addresses.try_emplace(c.client).first->second;
    ++c.from->open;
    ++open;
    ++accepted;
    connections.emplace(&c, std::move(owned));
    Wait(c, now + limits.head);
  }

  // The longest waiting of `list`: for its next request with nothing more
  // to read, for its reader, or for its client to go. New sockets are
  // taken before the round's reads, so a request may have come on one
  // that looks idle: it is read (and handed on, or answered) instead of
  // lost. Reading may leave `list` at its address or take it away.
  Connection *Idlest(Waiting &list) {
    for (std::size_t tries = list.size(); tries > 0 && !list.empty(); --tries) {
      Connection &c = *list.front();
      int pending = 0;
      if (c.state != State::kReading || ioctl(c.fd, FIONREAD, &pending) != 0 || pending <= 0)
        return &c;
      Read(c);
      if (c.state == State::kClosed)
        return nullptr; // room made, and `list` may be gone with its address
    }
    return list.empty() ? nullptr : list.front();
  }

  void Refuse(int fd) {
    ++refused;
    static const std::string busy = Refusal(503, "Service Unavailable", "the server is busy; try again");
    std::size_t sent = 0;
    // What came of its request is read first: closing on unread bytes
    // would reset the connection, and the answer with it.
    Discard(fd);
    SendSome(fd, busy.data(), busy.size(), sent);
    shutdown(fd, SHUT_WR);
    close(fd);
  }

  // Waits for the connection's next request until `deadline`.
  void Wait(Connection &c, Clock::time_point deadline) {
    Enter(c, State::kReading);
    List(c);
    Poll(c, EPOLLIN | EPOLLRDHUP);
    Time(c, deadline);
    if (!c.in.empty() || c.peer_done)
      Scan(c); // a request that came behind the last one
  }

  void List(Connection &c) {
    if (c.listed)
      return;
    c.in_all = waiting.insert(waiting.end(), &c);
    c.in_address = c.from->waiting.insert(c.from->waiting.end(), &c);
    c.listed = true;
  }
  void Unlist(Connection &c) {
    if (!c.listed)
      return;
    waiting.erase(c.in_all);
    c.from->waiting.erase(c.in_address);
    c.listed = false;
  }
  // To the back of the waiting lists: it has just made progress.
  void Relist(Connection &c) {
    Unlist(c);
    List(c);
  }

  void Poll(Connection &c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    epoll_ctl(epoll, c.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event);
    c.polled = true;
  }
  void Unpoll(Connection &c) {
    if (c.polled)
      epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.polled = false;
  }

  void Time(Connection &c, Clock::time_point deadline) {
    Untime(c);
    c.timer = timers.emplace(deadline, &c);
    c.timed = true;
  }
  void Untime(Connection &c) {
    if (c.timed)
      timers.erase(c.timer);
    c.timed = false;
  }

  void Read(Connection &c) {
    const bool first = c.in.empty();
    char buffer[16384];
    // No more than a request may hold, and the byte past it that tells.
    const std::size_t most = limits.head_sizes.line_bytes + limits.head_sizes.fields_bytes + 4 + limits.body_bytes + 1;
    while (c.in.size() < most) {
      const ssize_t n = recv(c.fd, buffer, std::min(sizeof buffer, most - c.in.size()), 0);
      if (n > 0) {
        const std::size_t size = c.in.size() + static_cast<std::size_t>(n);
        if (size > c.in.capacity())
          c.in.reserve(std::min(std::max(size, 2 * c.in.capacity()), most));
        c.in.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        c.peer_done = true;
        break;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        return Close(c);
      }
    }
    if (!Charge(c))
      return Last(c, 503, "Service Unavailable", "the server is busy; try again");
    // A kept connection's head is timed from its first byte.
    if (first && !c.in.empty() && c.answered > 0)
      Time(c, now + limits.head);
    Scan(c);
  }

  // Room for what `in` holds past a short head, from what all long heads
  // share; false when there is none.
  bool Charge(Connection &c) {
    const std::size_t want = c.in.capacity() > limits.small_head ? c.in.capacity() - limits.small_head : 0;
    if (want > c.charged && long_held + (want - c.charged) > limits.long_heads)
      return false;
    long_held += want - c.charged;
    c.charged = want;
    return true;
  }
  void Uncharge(Connection &c) {
    long_held -= c.charged;
    c.charged = 0;
  }

  // Hands on a whole request, refuses a malformed one, or waits for more.
  void Scan(Connection &c) {
    if (c.request == 0) {
      const HeadScanner::State state = c.scanner.Feed(c.in);
      if (state == HeadScanner::State::kBad)
        return Malformed(c, c.scanner.problem());
      if (state == HeadScanner::State::kMore) {
        if (c.peer_done)
          Close(c);
        return;
      }
      const std::size_t head_size = c.scanner.size();
      const ParsedHead parsed = ParseHead(std::string_view(c.in).substr(0, head_size));
      if (parsed.problem)
        return Malformed(c, *parsed.problem);
      const RequestHead &h = parsed.head;
      if (h.body > limits.body_bytes)
        return Malformed(c, {413, "Payload Too Large", "the request's body is too large"});
      if (h.path.size() > limits.path_bytes)
        return Malformed(c, {414, "URI Too Long", "the request's path is longer than any this server has"});
      if (h.method != "GET" && h.method != "HEAD") {
        ++malformed;
        return Last(c, 405, "Method Not Allowed", "this server answers GET and HEAD", {"Allow: GET, HEAD"});
      }
      Screening screening;
      if (screen)
        screening = screen(h, {c.local_address, c.local_port});
      if (screening.status != 0) {
        ++screened;
        return Last(c, screening.status, screening.reason, screening.message, screening.headers);
      }
      // The library's head: the path alone, the headers it may act on, and
      // the connection's end said as it reads it.
      // One byte range within the body, or none; never one that If-Range
      // makes conditional, as no answer here has a validator to match.
      std::string range;
      if (screening.ranged && h.Count("Range") == 1 && h.Count("If-Range") == 0) {
        const ByteRange r = RangeOf(*h.Field("Range"), *screening.ranged);
        if (r.kind == ByteRange::Kind::kNone) {
          ++screened;
          return Last(c, 416, "Range Not Satisfiable", "the range is past the end of the body",
                      {"Content-Range: bytes */" + std::to_string(*screening.ranged)});
        }
        if (r.kind == ByteRange::Kind::kPart)
          range = "Range: bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last) + "\r\n";
      }
      std::string head;
      head.reserve(head_size < 4096 ? head_size + 64 : 4096);
      head.append(h.method).append(" ").append(h.path).append(" ").append(h.version).append("\r\n");
      for (const HeadField &f : h.fields)
        if (Kept(f.name))
          head.append(f.name).append(": ").append(f.value).append("\r\n");
      head += range;
      if (h.close)
        head += "Connection: close\r\n";
      else if (h.version == "HTTP/1.0")
        head += "Connection: Keep-Alive\r\n";
      head += "\r\n";
      c.query = screening.query ? std::move(*screening.query) : std::string(h.query);
      c.in.replace(0, head_size, head);
      c.request = head.size() + h.body;
    }
    if (c.in.size() >= c.request)
      return Ready(c);
    if (c.peer_done)
      Close(c);
  }

  void Malformed(Connection &c, const HeadProblem &problem) {
    ++malformed;
    Last(c, problem.status, problem.reason, problem.message);
  }

  // A fixed answer, and the end.
  void Last(Connection &c, int status, const char *reason, std::string_view message,
            const std::vector<std::string> &headers = {}) {
    // What came of its request is not needed any more.
    std::string().swap(c.in);
    Uncharge(c);
    Released(c);
    c.out = Refusal(status, reason, message, headers);
    held += c.out.size();
    c.close_after = true;
    if (!SendSome(c.fd, c.out.data(), c.out.size(), c.sent))
      return Close(c);
    Unpoll(c);
    Returned(c);
  }

  void Ready(Connection &c) {
    Unlist(c);
    Untime(c);
    Unpoll(c);
    Enter(c, State::kReady);
    {
      std::lock_guard lock(queue_mutex);
      ready.push_back(&c);
    }
    ready_changed.notify_one();
  }

  // Back from a handler: the rest of its answer to send, or the next request.
  void Returned(Connection &c) {
    // A long head's room is given back once none is held.
    if (c.charged > 0 && c.in.size() <= limits.small_head) {
      std::string(c.in).swap(c.in);
      Uncharge(c);
      Charge(c);
    }
    if (c.sent < c.out.size()) {
      Enter(c, State::kSending);
      Relist(c);
      Poll(c, EPOLLOUT);
      return Time(c, now + limits.stall);
    }
    Released(c);
    Next(c);
  }

  void Send(Connection &c) {
    const std::size_t before = c.sent;
    if (!SendSome(c.fd, c.out.data(), c.out.size(), c.sent))
      return Close(c);
    if (c.sent > before) {
      Time(c, now + limits.stall);
      Relist(c);
    }
    if (c.sent < c.out.size())
      return;
    Released(c);
    Next(c);
  }

  // An answer wholly sent: the connection's next request, or its end.
  void Next(Connection &c) {
    if (c.close_after)
      return Finish(c);
    Wait(c, c.in.empty() ? now + limits.idle : now + limits.head);
  }

  // The end of a connection whose answers are all with the kernel: it
  // stays until the kernel has sent them (never an orphan that holds an
  // unsent answer), then shuts its side and reads what the client still
  // sends until the client closes, so that no unread request resets the
  // connection before the client has read its answer.
  void Finish(Connection &c) {
    Enter(c, State::kClosing);
    Relist(c);
    if (Unsent(c.fd) > 0) {
      // Writable again once nothing is left unsent.
      const int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &one, sizeof one);
      Poll(c, EPOLLOUT | (c.peer_done ? 0u : EPOLLIN | EPOLLRDHUP));
      return Time(c, now + limits.stall);
    }
    Shut(c);
  }

  void Shut(Connection &c) {
    shutdown(c.fd, SHUT_WR);
    c.shut = true;
    if (c.peer_done)
      return Close(c);
    Poll(c, EPOLLIN | EPOLLRDHUP);
    Time(c, now + limits.linger);
  }

  void Closing(Connection &c, std::uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP))
      return Close(c);
    if ((events & (EPOLLIN | EPOLLRDHUP)) && !c.peer_done && !Discard(c.fd)) {
      c.peer_done = true;
      if (c.shut)
        return Close(c);
      Poll(c, EPOLLOUT);
    }
    if (!c.shut && (events & EPOLLOUT) && Unsent(c.fd) == 0)
      Shut(c);
  }

  void Expire() {
    while (!timers.empty() && timers.begin()->first <= now) {
      Connection &c = *timers.begin()->second;
      ++timed_out;
      if (c.state == State::kReading && !c.in.empty())
        Last(c, 408, "Request Timeout", "the request's headers came too slowly");
      else
        Close(c, c.state == State::kSending || (c.state == State::kClosing && !c.shut));
    }
  }

  void Release(Connection &c) {
    held -= c.out.size();
    std::string().swap(c.out);
    c.sent = 0;
  }
  // In the reactor, whose releases a handler waiting for room may take.
  void Released(Connection &c) {
    Release(c);
    if (wanted > 0) {
      std::lock_guard lock(reclaim_mutex);
      reclaimed.notify_all();
    }
  }

  // The reactor's change of a connection's state, and of the counts.
  void Enter(Connection &c, State state) {
    if (c.state == State::kReading)
      --reading;
    if (c.state == State::kSending)
      --sending;
    if (c.state == State::kClosing)
      --closing;
    c.state = state;
    if (state == State::kReading)
      ++reading;
    if (state == State::kSending)
      ++sending;
    if (state == State::kClosing)
      ++closing;
  }

  // With `reset`, or with an answer the kernel has not sent, the connection
  // is reset: the kernel lets go of it at once instead of sending on.
  void Close(Connection &c, bool reset = false) {
    Unlist(c);
    Untime(c);
    Unpoll(c);
    Released(c);
    Uncharge(c);
    if (reset || Unsent(c.fd) > 0) {
      const linger now_and_drop{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now_and_drop, sizeof now_and_drop);
      ++resets;
    }
    close(c.fd);
    Enter(c, State::kClosed);
    if (--c.from->open == 0)
      addresses.erase(c.client);
    --open;
    // Freed once this round's events are handled: one may still name it.
    auto owned = connections.find(&c);
    closed.push_back(std::move(owned->second));
    connections.erase(owned);
  }

  void CloseAll() {
    std::vector<Connection *> all;
    {
      std::lock_guard lock(queue_mutex);
      for (Connection *c : ready)
        all.push_back(c);
      ready.clear();
      for (Connection *c : returned)
        all.push_back(c);
      returned.clear();
      for (const int fd : adopted)
        close(fd);
      adopted.clear();
    }
    for (Connection *c : all)
      c->state = State::kHandling; // neither reading nor sending any more
    while (!connections.empty())
      Close(*connections.begin()->second);
    closed.clear();
  }

  // --- handler threads ----------------------------------------------------

  void Handle() {
    for (;;) {
      Connection *c = nullptr;
      {
        std::unique_lock lock(queue_mutex);
        ready_changed.wait(lock, [this] { return !ready.empty() || stopping; });
        if (stopping)
          return;
        c = ready.front();
        ready.pop_front();
        ++handling;
      }
      c->state = State::kHandling;
      AnswerOne(*c);
      {
        std::lock_guard lock(queue_mutex);
        --handling;
        returned.push_back(c);
      }
      Wake();
    }
  }

  // The request at the front of a connection, seen by the HTTP library as
  // a stream that ends with it; what it writes is held and sent in one go.
  class RequestStream final : public httplib::Stream {
  public:
    RequestStream(Impl &impl, Connection &c) : impl_(impl), c_(c) {}
    bool is_readable() const override { return at_ < c_.request; }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
      const std::size_t n = std::min(size, c_.request - at_);
      std::memcpy(ptr, c_.in.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
      return impl_.Hold(c_, ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
      ip = c_.address;
      port = c_.port;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
      ip = c_.local_address;
      port = c_.local_port;
    }
    int socket() const override { return c_.fd; }
    std::size_t read_bytes() const { return at_; }

  private:
    Impl &impl_;
    Connection &c_;
    std::size_t at_ = 0;
  };

  void AnswerOne(Connection &c) {
    tl_socket = c.fd;
    tl_query = &c.query;
    const bool last = stopping || ++c.answered >= limits.requests || c.peer_done;
    bool closed_by_request = false;
    bool kept = false;
    std::size_t read_bytes = 0;
    {
      RequestStream stream(*this, c);
      try {
        kept = answer(stream, last, closed_by_request);
      } catch (...) {
        kept = false;
      }
      read_bytes = stream.read_bytes();
    }
    // A request the library read otherwise than its head says leaves the
    // next one's start unknown: the connection ends with this answer.
    c.close_after = !kept || last || closed_by_request || read_bytes != c.request;
    c.in.erase(0, c.request);
    c.request = 0;
    c.scanner.Reset();
    if (!SendSome(c.fd, c.out.data(), c.out.size(), c.sent)) {
      Release(c);
      c.close_after = true;
    } else if (c.sent == c.out.size()) {
      Release(c);
    }
    tl_socket = -1;
    tl_query = nullptr;
  }

  // Holds what the library writes, within the budget of held answers.
  // Past it, room is made by resetting the connections whose answers have
  // waited longest for their readers; failing that, what is held and this
  // are sent at once, waiting on the reader.
  bool Hold(Connection &c, const char *data, std::size_t size) {
    bool taken = Take(size);
    if (!taken) {
      wanted += size;
      Wake();
      std::unique_lock lock(reclaim_mutex);
      taken = reclaimed.wait_for(lock, kReclaimWait, [&] { return Take(size) || stopping; }) && !stopping;
      wanted -= size;
    }
    if (taken) {
      c.out.append(data, size);
      return true;
    }
    return SendWaiting(c.fd, c.out.data() + c.sent, c.out.size() - c.sent) && (Release(c), true) &&
           SendWaiting(c.fd, data, size);
  }

  bool Take(std::size_t size) {
    std::size_t was = held.load();
    while (was + size <= limits.held_bytes && !held.compare_exchange_weak(was, was + size)) {
    }
    return was + size <= limits.held_bytes;
  }

  // On the reactor: room for the answers handlers wait to hold.
  void Reclaim() {
    if (wanted == 0)
      return;
    for (auto it = waiting.begin(); it != waiting.end() && held + wanted > limits.held_bytes;) {
      Connection &c = **it++;
      if (c.state == State::kSending) {
        ++made_room;
        Close(c, true);
      }
    }
    std::lock_guard lock(reclaim_mutex);
    reclaimed.notify_all();
  }

  bool SendWaiting(int fd, const char *data, std::size_t size) {
    std::size_t sent = 0;
    while (SendSome(fd, data, size, sent)) {
      if (sent == size)
        return true;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(limits.stall.count())) <= 0 || stopping)
        return false;
    }
    return false;
  }

  ConnectionLimits limits;
  Answer answer;
  Screen screen;
  std::size_t send_buffer = 0; // each socket's, in the kernel
  int epoll = -1;
  int wake = -1;
  Trimmer trimmer;

  // The reactor's own.
  Clock::time_point now = Clock::now(); // of the round
  std::unordered_map<Connection *, std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Connection>> closed;
  std::unordered_map<std::string, Address> addresses;
  Waiting waiting;
  Timers timers;

  // Between threads, under queue_mutex.
  std::mutex queue_mutex;
  std::condition_variable ready_changed;
  std::deque<Connection *> ready;
  std::vector<int> adopted;
  std::vector<Connection *> returned;
  int handling = 0;
  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  bool stopped = false;

  std::atomic<std::size_t> held{0}, long_held{0};
  // Held bytes that handlers wait for, and their wait.
  static constexpr std::chrono::milliseconds kReclaimWait{200};
  std::atomic<std::size_t> wanted{0};
  std::mutex reclaim_mutex;
  std::condition_variable reclaimed;
  std::atomic<int> open{0}, reading{0}, sending{0}, closing{0};
  std::atomic<std::uint64_t> accepted{0}, made_room{0}, refused{0}, timed_out{0}, malformed{0}, screened{0},
      resets{0};

  std::vector<std::thread> handlers;
  std::thread reactor;
};

Connections::Connections(ConnectionLimits limits, Answer answer, Screen screen)
    : impl_(std::make_unique<Impl>(limits, std::move(answer), std::move(screen))) {}

Connections::~Connections() = default;

void Connections::Adopt(int fd) {
  {
    std::lock_guard lock(impl_->queue_mutex);
    if (!impl_->stopping) {
      impl_->adopted.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0)
    close(fd);
  else
    impl_->Wake();
}

void Connections::StopTaking() { impl_->StopTaking(); }

void Connections::Stop() { impl_->Stop(); }

ConnectionStats Connections::Stats() const {
  ConnectionStats s;
  {
    std::lock_guard lock(impl_->queue_mutex);
    s.ready = static_cast<int>(impl_->ready.size());
    s.handling = impl_->handling;
  }
  s.open = impl_->open;
  s.reading = impl_->reading;
  s.sending = impl_->sending;
  s.held_bytes = impl_->held;
  s.accepted = impl_->accepted;
  s.made_room = impl_->made_room;
  s.refused = impl_->refused;
  s.timed_out = impl_->timed_out;
  s.malformed = impl_->malformed;
  s.screened = impl_->screened;
  s.reset = impl_->resets;
  s.closing = impl_->closing;
  s.long_head_bytes = impl_->long_held;
  return s;
}

int Connections::CurrentSocket() { return tl_socket; }

const std::string *Connections::CurrentQuery() { return tl_query; }

} // namespace orbitshade::serve
