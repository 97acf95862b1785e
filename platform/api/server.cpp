// The API socket server.
//
// Threads: one accept thread, and one thread per client connection (small stack) which reads
// the client's messages, opens its file and submits its requests. Replies are written by the
// thread that completes the request (a kernel thread, or the connection thread when a request
// completes at once): it sends what the socket takes without blocking and leaves the rest in the
// connection's output queue for the connection thread, which it wakes. A client that stops
// reading fills the queue up to a bound and is then disconnected; a kernel thread never waits
// for a client. When a client goes away (or sends a malformed message), its connection thread
// cancels what is pending, cleans up and closes its file, and ends.
#include "platform/api/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "platform/api/kernel_requests.h"
#include "platform/api/protocol.h"
#include "platform/api/request.h"

namespace aer {
namespace {

// A client that leaves this much unread is disconnected.
constexpr size_t kMaxQueuedOutput = 64u << 20;
// Requests one handle may have pending at once.
constexpr size_t kMaxPending = 256;
constexpr size_t kConnectionStack = 256u << 10;

struct Connection {
  Connection();
  ~Connection();
  void Queue(const std::vector<uint8_t>& body);
  // Writes queued bytes without blocking; false when the client is gone.
  bool FlushLocked();

  int fd = -1;
  int wake = -1;  // eventfd: output was queued for the connection thread
  FILE_OBJECT* file = nullptr;  // written only by the connection thread

  std::mutex mutex;
  std::vector<uint8_t> output;  // guarded by mutex: bytes not yet written
  bool broken = false;          // guarded by mutex: the client cannot be written to
  size_t pending = 0;           // guarded by mutex: requests submitted and not completed

  KernelRequestSet requests;  // completes into Connection::Completed
  static void Completed(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information,
                        const void* output, ULONG outputBytes);
};

Connection::Connection() : requests(Completed, this) { wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Connection::~Connection() {
  if (fd >= 0) close(fd);
  if (wake >= 0) close(wake);
}

bool Connection::FlushLocked() {
  size_t done = 0;
  while (done < output.size()) {
    ssize_t n = send(fd, output.data() + done, output.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken = true;
    break;
  }
  output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(done));
  return !broken;
}

void Connection::Queue(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame = FrameOf(body);
  std::lock_guard<std::mutex> lock(mutex);
  if (broken) return;
  bool idle = output.empty();
  output.insert(output.end(), frame.begin(), frame.end());
  if (idle) FlushLocked();
  if (output.size() > kMaxQueuedOutput) broken = true;
  if (broken) {
    shutdown(fd, SHUT_RDWR);  // the connection thread sees the end and cleans up
    output.clear();
  }
  if (!output.empty() || broken) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
  }
}

std::vector<uint8_t> ReplyOf(uint32_t id, NTSTATUS status, ULONG_PTR information,
                             const void* data, uint32_t length) {
  WireWriter reply;
  reply.PutU8(kApiReply);
  reply.PutU32(id);
  reply.PutU32(static_cast<uint32_t>(status));
  reply.PutU32(static_cast<uint32_t>(information));
  reply.PutBytes(data, length);
  return std::move(reply.bytes());
}

void Connection::Completed(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information,
                           const void* output, ULONG outputBytes) {
  Connection* c = static_cast<Connection*>(context);
  c->Queue(ReplyOf(id, status, information, output, outputBytes));
  std::lock_guard<std::mutex> lock(c->mutex);
  c->pending--;
}

// ---------------------------------------------------------------------------------------------
// Server state

std::mutex gMutex;
std::condition_variable gChanged;
ApiManageHandler* gHandler = nullptr;                  // set before the accept thread starts
int gListen = -1;                                      // accept thread's
int gStopWake = -1;                                    // eventfd: stop accepting
std::string gPath;                                     // guarded by gMutex
std::list<std::shared_ptr<Connection>> gConnections;  // guarded by gMutex
bool gStopping = false;                                // guarded by gMutex
pthread_t gAcceptThread;

bool AllowedMajor(uint8_t major) {
  switch (major) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
      return true;
    default:
      return false;
  }
}

void ServeManage(Connection* c, const ApiClientMessage& request) {
  WireWriter payload;
  DWORD error = gHandler(request.op, request.name, request.argument, &payload);
  WireWriter reply;
  reply.PutU8(kApiManageReply);
  reply.PutU32(request.id);
  reply.PutU32(error);
  reply.PutBytes(payload.bytes().data(), static_cast<uint32_t>(payload.bytes().size()));
  SendFrame(c->fd, reply.bytes());
}

// Handles one message of an open handle. False ends the connection; *closeId is set when the
// client asked for the close.
bool ServeMessage(Connection* c, const std::vector<uint8_t>& body, uint32_t* closeId) {
  ApiClientMessage message;
  if (!DecodeHandleMessage(body.data(), body.size(), &message)) return false;
  if (message.type == kApiCancel) {
    c->requests.Cancel(message.id);
    return true;
  }
  if (message.type == kApiClose) {
    *closeId = message.id;
    return false;
  }
  NTSTATUS refusal = STATUS_SUCCESS;
  if (!AllowedMajor(message.major)) refusal = STATUS_INVALID_DEVICE_REQUEST;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (refusal == STATUS_SUCCESS && c->pending >= kMaxPending) refusal = STATUS_INSUFFICIENT_RESOURCES;
    if (refusal == STATUS_SUCCESS) c->pending++;
  }
  if (refusal != STATUS_SUCCESS) {
    c->Queue(ReplyOf(message.id, refusal, 0, nullptr, 0));
    return true;
  }
  c->requests.Submit(c->file, message.id, message.major, message.code, message.input,
                     message.inputLength, message.outputLength);
  return true;
}

void ServeHandle(Connection* c) {
  uint32_t closeId = 0;
  std::vector<uint8_t> body;
  for (;;) {
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {c->wake, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->broken) break;
      if (!c->output.empty()) fds[0].events |= POLLOUT;
    }
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(c->wake, &count, sizeof count);
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (!c->FlushLocked()) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadFrame(c->fd, &body) || !ServeMessage(c, body, &closeId)) break;
    }
  }
  c->requests.Cancel(0);
  kernel::KernelCloseFile(c->file);
  c->requests.WaitIdle();
  if (closeId != 0) c->Queue(ReplyOf(closeId, STATUS_SUCCESS, 0, nullptr, 0));
  // Whatever is still queued goes out, as long as the client reads it.
  std::unique_lock<std::mutex> lock(c->mutex);
  while (!c->broken && !c->output.empty()) {
    lock.unlock();
    pollfd fd = {c->fd, POLLOUT, 0};
    int ready = poll(&fd, 1, 5000);
    lock.lock();
    if (ready <= 0 || !c->FlushLocked()) break;
  }
}

void Serve(Connection* c) {
  std::vector<uint8_t> body;
  ApiClientMessage first;
  if (!ReadFrame(c->fd, &body) || !DecodeFirstMessage(body.data(), body.size(), &first)) return;
  if (first.type == kApiManage) {
    ServeManage(c, first);
    return;
  }
  NTSTATUS status = kernel::KernelOpenFile(first.name.c_str(), &c->file);
  if (!SendFrame(c->fd, ReplyOf(first.id, status, 0, nullptr, 0))) {
    if (NT_SUCCESS(status)) kernel::KernelCloseFile(c->file);
    return;
  }
  if (NT_SUCCESS(status)) ServeHandle(c);
}

void* ConnectionThread(void* argument) {
  std::shared_ptr<Connection>* held = static_cast<std::shared_ptr<Connection>*>(argument);
  std::shared_ptr<Connection> c = std::move(*held);
  delete held;
  Serve(c.get());
  std::lock_guard<std::mutex> lock(gMutex);
  gConnections.remove(c);
  gChanged.notify_all();
  return nullptr;
}

bool StartConnection(int fd) {
  auto c = std::make_shared<Connection>();
  c->fd = fd;
  if (c->wake < 0) return false;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gConnections.push_back(c);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  auto* held = new std::shared_ptr<Connection>(c);
  int result = pthread_create(&thread, &attr, ConnectionThread, held);
  pthread_attr_destroy(&attr);
  if (result != 0) {
    delete held;
    std::lock_guard<std::mutex> lock(gMutex);
    gConnections.remove(c);
    return false;
  }
  return true;
}

// The accept thread: takes new clients until the server stops.
void* AcceptThread(void*) {
  for (;;) {
    pollfd fds[2] = {{gListen, POLLIN, 0}, {gStopWake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(gListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && !StartConnection(fd)) close(fd);
    }
  }
  return nullptr;
}

}  // namespace

bool ApiServerStart(const std::string& path, ApiManageHandler* handler, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  // The socket is made with no access for others from the start, not opened up and narrowed.
  mode_t old = umask(0117);
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!bound || chmod(path.c_str(), 0660) != 0 || listen(fd, 64) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  gHandler = handler;
  gListen = fd;
  gStopWake = eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gPath = path;
    gStopping = false;
  }
  if (gStopWake < 0 || pthread_create(&gAcceptThread, nullptr, AcceptThread, nullptr) != 0) {
    *error = std::string("cannot start the API server: ") + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  return true;
}

void ApiServerStop() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gListen < 0 || gStopping) return;
    gStopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(gStopWake, &one, sizeof one);
  pthread_join(gAcceptThread, nullptr);
  close(gListen);
  close(gStopWake);
  gListen = gStopWake = -1;
  std::unique_lock<std::mutex> lock(gMutex);
  unlink(gPath.c_str());
  for (auto& c : gConnections) shutdown(c->fd, SHUT_RDWR);
  gChanged.wait(lock, [] { return gConnections.empty(); });
}

}  // namespace aer
