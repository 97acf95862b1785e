// The requests that one user of a kernel file has in flight, with a cancel that is safe against
// completion: the API server keeps one set per client handle, the in-process backend one per
// handle.
//
// The race it closes: an IRP stays valid only until its completion callback has run, so a cancel
// must not hand the kernel an IRP whose completion is under way in another thread. A request that
// a thread is cancelling keeps its completion waiting until KernelCancel has returned (unless the
// completion runs inside that very KernelCancel, in the cancelling thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/host.h"

namespace aer {

// Called once per request, in the thread that completes it, with no lock of the set held.
// `output` holds `outputBytes` returned bytes: the byte count, bounded by the output length
// the request asked for (a write's byte count names no output).
typedef void KernelRequestDone(void* context, uint32_t id, NTSTATUS status, ULONG_PTR information,
                               const void* output, ULONG outputBytes);

class KernelRequestSet {
 public:
  KernelRequestSet(KernelRequestDone* done, void* context) : done_(done), context_(context) {}
  ~KernelRequestSet() { WaitIdle(); }

  // Submits a request; `done` follows exactly once, perhaps before Submit returns. A failure to
  // submit is reported through `done` too.
  void Submit(FILE_OBJECT* file, uint32_t id, UCHAR majorFunction, ULONG ioControlCode,
              const void* input, ULONG inputLength, ULONG outputLength);
  // Cancels the request with this id, or every request when id is 0.
  void Cancel(uint32_t id);
  // Waits until every submitted request has been completed and its `done` has returned.
  void WaitIdle();

 private:
  struct Entry {
    KernelRequestSet* set;
    uint32_t id;
    ULONG output_length;
    IRP* irp = nullptr;            // known once KernelSubmit has returned
    bool submitted = false;        // KernelSubmit has returned
    bool cancel_wanted = false;    // a cancel came before the IRP was known
    bool completing = false;       // the completion callback has started
    bool completed = false;        // `done` has returned
    std::vector<std::thread::id> cancellers;  // threads inside KernelCancel for this entry
  };
  static void Completion(void* context, NTSTATUS status, ULONG_PTR information, const void* output);
  // Marks the entries as being cancelled by this thread (under the lock), then cancels them.
  void CancelMarked(std::vector<std::pair<std::list<Entry>::iterator, IRP*>>* targets);
  void ReleaseLocked(std::list<Entry>::iterator entry);

  KernelRequestDone* const done_;
  void* const context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_. An entry leaves when it is submitted and completed and no thread is
  // cancelling it.
  std::list<Entry> entries_;
};

}  // namespace aer
