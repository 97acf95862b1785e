// The socket backend: one connection to aersys per open handle.
//
// Threads: none of its own. A thread that waits for a reply takes the reader's role while no
// other thread has it, reads frames and hands each reply to the thread that waits for it (by
// request id); the others wait on the condition variable. So a lone caller reads its own reply
// with no hand-over, and a WaitCommEvent in one thread and a ReadFile in another complete in
// whichever order the device completes them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/api/api.h"
#include "platform/api/backend.h"
#include "platform/api/protocol.h"
#include "platform/api/wire.h"
#include "platform/sysroot/sysroot.h"

namespace aer {
namespace {

struct Waiter {
  void* output;
  ULONG outputLength;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

class SocketFile : public ApiFile {
 public:
  explicit SocketFile(int fd) : fd_(fd) {}
  ~SocketFile() override { close(fd_); }

  NTSTATUS Open(const char* name);
  NTSTATUS Request(UCHAR majorFunction, ULONG ioControlCode, const void* input, ULONG inputLength,
                   void* output, ULONG outputLength, ULONG_PTR* information) override;
  void CancelAll() override;
  void Close() override;

 private:
  // Sends a message that expects a reply and waits for the reply.
  NTSTATUS Exchange(WireWriter* message, uint32_t id, Waiter* waiter);
  bool Send(const WireWriter& message);
  void DispatchLocked(const std::vector<uint8_t>& body);
  void EndLocked(NTSTATUS status);
  uint32_t NewIdLocked() {
    uint32_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;  // 0 means "every request" in a cancel
    return id;
  }

  const int fd_;
  std::mutex send_mutex_;  // one frame at a time on the socket

  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t next_id_ = 1;                // guarded by mutex_
  bool reader_active_ = false;          // guarded by mutex_: a thread is reading frames
  NTSTATUS ended_ = STATUS_SUCCESS;     // guarded by mutex_: why the connection is over, if it is
  std::map<uint32_t, Waiter*> waiters_;  // guarded by mutex_
};

bool SocketFile::Send(const WireWriter& message) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return SendFrame(fd_, message.bytes());
}

void SocketFile::EndLocked(NTSTATUS status) {
  if (ended_ == STATUS_SUCCESS) ended_ = status;
  for (auto& [id, waiter] : waiters_) {
    waiter->done = true;
    waiter->status = ended_;
  }
  waiters_.clear();
  changed_.notify_all();
}

void SocketFile::DispatchLocked(const std::vector<uint8_t>& body) {
  WireReader in(body.data(), body.size());
  uint8_t type;
  uint32_t id;
  int32_t status;
  uint32_t information;
  const uint8_t* data;
  uint32_t length;
  if (!in.GetU8(&type) || type != kApiReply || !in.GetU32(&id) || !in.GetI32(&status) ||
      !in.GetU32(&information) || !in.GetBytes(&data, &length, kApiMaxData) || !in.AtEnd()) {
    EndLocked(STATUS_PIPE_BROKEN);
    return;
  }
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;  // a reply nobody waits for any more
  Waiter* waiter = it->second;
  waiters_.erase(it);
  if (length > waiter->outputLength) length = waiter->outputLength;
  if (length > 0) std::memcpy(waiter->output, data, length);
  waiter->status = status;
  waiter->information = information;
  waiter->done = true;
  changed_.notify_all();
}

NTSTATUS SocketFile::Exchange(WireWriter* message, uint32_t id, Waiter* waiter) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ended_ != STATUS_SUCCESS) return ended_;
  waiters_[id] = waiter;
  lock.unlock();
  if (!Send(*message)) {
    lock.lock();
    EndLocked(STATUS_PIPE_BROKEN);
    return waiter->status;
  }
  lock.lock();
  std::vector<uint8_t> body;
  while (!waiter->done) {
    if (reader_active_) {
      changed_.wait(lock);
      continue;
    }
    reader_active_ = true;
    lock.unlock();
    bool ok = ReadFrame(fd_, &body);
    lock.lock();
    reader_active_ = false;
    if (ok)
      DispatchLocked(body);
    else
      EndLocked(STATUS_PIPE_BROKEN);
    changed_.notify_all();  // someone else may take the reader's role now
  }
  return waiter->status;
}

NTSTATUS SocketFile::Open(const char* name) {
  WireWriter message;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = NewIdLocked();
  }
  message.PutU8(kApiOpen);
  message.PutU32(id);
  message.PutString(name);
  Waiter waiter{nullptr, 0};
  return Exchange(&message, id, &waiter);
}

NTSTATUS SocketFile::Request(UCHAR majorFunction, ULONG ioControlCode, const void* input,
                             ULONG inputLength, void* output, ULONG outputLength,
                             ULONG_PTR* information) {
  WireWriter message;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = NewIdLocked();
  }
  message.PutU8(kApiRequest);
  message.PutU32(id);
  message.PutU8(majorFunction);
  message.PutU32(ioControlCode);
  message.PutU32(outputLength);
  message.PutBytes(input, inputLength);
  Waiter waiter{output, outputLength};
  NTSTATUS status = Exchange(&message, id, &waiter);
  *information = waiter.information;
  return status;
}

void SocketFile::CancelAll() {
  WireWriter message;
  message.PutU8(kApiCancel);
  message.PutU32(0);
  Send(message);
}

void SocketFile::Close() {
  WireWriter message;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = NewIdLocked();
  }
  message.PutU8(kApiClose);
  message.PutU32(id);
  Waiter waiter{nullptr, 0};
  Exchange(&message, id, &waiter);
  std::lock_guard<std::mutex> lock(mutex_);
  EndLocked(STATUS_CANCELLED);
  shutdown(fd_, SHUT_RDWR);  // a thread still reading returns at once
}

}  // namespace

int ApiConnect() {
  std::string path = ApiSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

NTSTATUS SocketOpenFile(const char* name, std::shared_ptr<ApiFile>* file) {
  // Without a running system there is no device of that name.
  int fd = ApiConnect();
  if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto socketFile = std::make_shared<SocketFile>(fd);
  NTSTATUS status = socketFile->Open(name);
  if (!NT_SUCCESS(status)) return status;
  *file = std::move(socketFile);
  return STATUS_SUCCESS;
}

DWORD ApiManage(uint8_t op, const std::string& name, uint32_t argument,
                std::vector<uint8_t>* payload) {
  int fd = ApiConnect();
  if (fd < 0) return ERROR_NOT_READY;
  WireWriter message;
  message.PutU8(kApiManage);
  message.PutU32(1);
  message.PutU8(op);
  message.PutString(name);
  message.PutU32(argument);
  std::vector<uint8_t> body;
  DWORD error = ERROR_BROKEN_PIPE;
  if (SendFrame(fd, message.bytes()) && ReadFrame(fd, &body)) {
    WireReader in(body.data(), body.size());
    uint8_t type;
    uint32_t id, result;
    const uint8_t* data;
    uint32_t length;
    if (in.GetU8(&type) && type == kApiManageReply && in.GetU32(&id) && in.GetU32(&result) &&
        in.GetBytes(&data, &length, kApiMaxData) && in.AtEnd()) {
      error = result;
      if (payload != nullptr) payload->assign(data, data + length);
    }
  }
  close(fd);
  return error;
}

}  // namespace aer
