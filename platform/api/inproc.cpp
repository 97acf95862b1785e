// In-process backend: API handles are kernel file objects of this process.
#include "platform/api/inproc.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/api/backend.h"
#include "platform/api/kernel_requests.h"

namespace aer {
namespace {

struct Waiter {
  void* output;
  ULONG outputLength;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

class KernelFile : public ApiFile {
 public:
  explicit KernelFile(FILE_OBJECT* file) : file_(file), requests_(Done, this) {}

  NTSTATUS Request(UCHAR majorFunction, ULONG ioControlCode, const void* input, ULONG inputLength,
                   void* output, ULONG outputLength, ULONG_PTR* information) override;
  void CancelAll() override { requests_.Cancel(0); }
  void Close() override;

 private:
  static void Done(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information,
                   const void* output, ULONG outputBytes);

  FILE_OBJECT* const file_;
  // Held shared while a request is being submitted, exclusively to close: no request reaches
  // the file object after its close has begun.
  std::shared_mutex open_lock_;
  bool closed_ = false;  // guarded by open_lock_
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t next_id_ = 1;                  // guarded by mutex_
  std::map<uint32_t, Waiter*> waiters_;  // guarded by mutex_
  KernelRequestSet requests_;             // last: it waits for its requests when destroyed
};

void KernelFile::Done(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information,
                      const void* output, ULONG outputBytes) {
  KernelFile* self = static_cast<KernelFile*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  auto it = self->waiters_.find(id);
  if (it == self->waiters_.end()) return;
  Waiter* waiter = it->second;
  self->waiters_.erase(it);
  if (outputBytes > 0) std::memcpy(waiter->output, output, outputBytes);
  waiter->status = status;
  waiter->information = information;
  waiter->done = true;
  self->changed_.notify_all();
}

NTSTATUS KernelFile::Request(UCHAR majorFunction, ULONG ioControlCode, const void* input,
                             ULONG inputLength, void* output, ULONG outputLength,
                             ULONG_PTR* information) {
  Waiter waiter{output, outputLength};
  {
    std::shared_lock<std::shared_mutex> open(open_lock_);
    if (closed_) return STATUS_CANCELLED;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_id_++;
      if (next_id_ == 0) next_id_ = 1;
      waiters_[id] = &waiter;
    }
    requests_.Submit(file_, id, majorFunction, ioControlCode, input, inputLength, outputLength);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiter.done; });
  *information = waiter.information;
  return waiter.status;
}

void KernelFile::Close() {
  {
    std::unique_lock<std::shared_mutex> open(open_lock_);
    closed_ = true;
  }
  // What is pending ends first (the driver's cleanup would cancel it too); the close follows
  // once every request has completed.
  requests_.Cancel(0);
  kernel::KernelCloseFile(file_);
  requests_.WaitIdle();
}

NTSTATUS OpenInProcess(const char* name, std::shared_ptr<ApiFile>* file) {
  FILE_OBJECT* object = nullptr;
  NTSTATUS status = kernel::KernelOpenFile(name, &object);
  if (!NT_SUCCESS(status)) return status;
  *file = std::make_shared<KernelFile>(object);
  return STATUS_SUCCESS;
}

}  // namespace

void ApiUseInProcessKernel() { ApiSetOpenRoutine(OpenInProcess); }

}  // namespace aer
