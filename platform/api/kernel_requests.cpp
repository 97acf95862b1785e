/*
 * Tracks each request from Submit through its completion in a list of entries under one mutex, so
 * that no thread hands the kernel an IRP whose completion is already under way. Submit adds the
 * entry before KernelSubmit. Then it either reports a failed submit itself, or cancels the new IRP
 * when a Cancel came in the meantime. Completion waits out other threads' cancels, calls done_ and
 * marks the entry completed. ReleaseLocked drops an entry once it is submitted and completed and
 * has no cancellers, and WaitIdle returns when the list is empty.
 */
#include "platform/api/kernel_requests.h"

#include <algorithm>

namespace aer {

// Runs with mutex_ held; the notify lets WaitIdle, and so the destructor, see the list shrink.
void KernelRequestSet::ReleaseLocked(std::list<Entry>::iterator entry) {
  if (entry->submitted && entry->completed && entry->cancellers.empty()) {
    entries_.erase(entry);
    changed_.notify_all();
  }
}

void KernelRequestSet::Completion(void* context, NTSTATUS status, ULONG_PTR information,
                                  const void* output) {
  Entry* entry = static_cast<Entry*>(context);
  KernelRequestSet* set = entry->set;
  {
    std::unique_lock<std::mutex> lock(set->mutex_);
    std::thread::id self = std::this_thread::get_id();
    // Goes on when nobody is cancelling, or when this thread is one of the cancellers, that is,
    // the completion runs inside its own KernelCancel; waiting there would never end.
    set->changed_.wait(lock, [&] {
      const auto& c = entry->cancellers;
      return c.empty() || std::find(c.begin(), c.end(), self) != c.end();
    });
    // From here Cancel and Submit skip this entry, so no new canceller can appear.
    entry->completing = true;
  }
  // For example, information 100 with output_length 64 copies 64 bytes, while information 10
  // copies 10.
  ULONG outputBytes = information < entry->output_length ? static_cast<ULONG>(information)
                                                         : entry->output_length;
  if (output == nullptr) outputBytes = 0;
  set->done_(set->context_, entry->id, status, information, output, outputBytes);
  std::lock_guard<std::mutex> lock(set->mutex_);
  entry->completed = true;
  // The list is searched for the iterator because only a pointer was passed; the entry is still
  // there, since completed was false until now.
  for (auto it = set->entries_.begin(); it != set->entries_.end(); ++it) {
    if (&*it == entry) {
      set->ReleaseLocked(it);
      break;
    }
  }
  set->changed_.notify_all();
}

void KernelRequestSet::Submit(FILE_OBJECT* file, uint32_t id, UCHAR majorFunction,
                              ULONG ioControlCode, const void* input, ULONG inputLength,
                              ULONG outputLength) {
  std::list<Entry>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // std::list keeps &*entry stable while other entries come and go, so it can serve as the
    // completion context.
    entries_.push_back(Entry{this, id, outputLength});
    entry = std::prev(entries_.end());
  }
  IRP* irp = nullptr;
  NTSTATUS status = kernel::KernelSubmit(file, majorFunction, ioControlCode, input, inputLength,
                                         outputLength, Completion, &*entry, &irp);
  if (!NT_SUCCESS(status) && irp == nullptr) {
    // Nothing was sent and no completion will come.
    done_(context_, id, status, 0, nullptr, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Both flags are set so that ReleaseLocked can drop the entry; an earlier cancel_wanted no
    // longer matters.
    entry->submitted = entry->completed = true;
    ReleaseLocked(entry);
    return;
  }
  std::vector<std::pair<std::list<Entry>::iterator, IRP*>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry->submitted = true;
    entry->irp = irp;
    // A Cancel during KernelSubmit only set cancel_wanted. If the completion has already started,
    // the IRP may be gone and is left alone.
    if (entry->cancel_wanted && !entry->completing) {
      entry->cancellers.push_back(std::this_thread::get_id());
      targets.emplace_back(entry, irp);
    } else {
      ReleaseLocked(entry);
    }
  }
  CancelMarked(&targets);
}

void KernelRequestSet::CancelMarked(std::vector<std::pair<std::list<Entry>::iterator, IRP*>>* targets) {
  for (auto& [entry, irp] : *targets) {
    // Called without the lock, because the completion may run inside KernelCancel and take mutex_.
    kernel::KernelCancel(irp);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& c = entry->cancellers;
    c.erase(std::find(c.begin(), c.end(), std::this_thread::get_id()));
    ReleaseLocked(entry);
    changed_.notify_all();
  }
}

void KernelRequestSet::Cancel(uint32_t id) {
  std::vector<std::pair<std::list<Entry>::iterator, IRP*>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // An id of 0 matches every entry. Entries whose completion has started are skipped, since
      // their IRP may no longer be valid.
      if ((id != 0 && it->id != id) || it->completing) continue;
      if (!it->submitted) {
        it->cancel_wanted = true;  // Submit cancels it as soon as the IRP is known
        continue;
      }
      it->cancellers.push_back(std::this_thread::get_id());
      targets.emplace_back(it, it->irp);
    }
  }
  CancelMarked(&targets);
}

void KernelRequestSet::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return entries_.empty(); });
}

}  // namespace aer
