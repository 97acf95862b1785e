// System threads, the thread objects of host threads, and the handle table.
//
// Threads: every PsCreateSystemThread gives one detached pthread with a small stack that runs
// the driver's start routine at PASSIVE_LEVEL, then signals its thread object and drops its
// reference to it. The kernel counts the running system threads so that KernelStop can wait for
// all of them before it unmaps a driver image. Host threads that call into the kernel get a thread
// object of their own on first use (mutex ownership needs one), freed when the thread ends.
//
// Handles are small numbers in one table (g_handleLock) naming a thread object or a registry key.
#include <pthread.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

// A port has five threads and a system may have thousands of ports: small stacks, larger under
// the sanitizers, whose instrumentation needs more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSystemThreadStack = 1024 * 1024;
#else
constexpr size_t kSystemThreadStack = 128 * 1024;
#endif

thread_local KTHREAD* t_self = nullptr;
thread_local std::unique_ptr<KTHREAD> t_hostThread;

std::mutex g_threadLock;
std::condition_variable g_threadsEnded;
LONG g_threadsRunning = 0;                     // g_threadLock
std::unordered_set<KTHREAD*> g_threadObjects;  // live thread objects (g_threadLock)

// Fault injection of thread creation: the creation that brings the count to zero fails.
std::atomic<LONG> g_threadFailCountdown{0};

std::mutex g_handleLock;
struct HandleEntry {
  HandleKind kind;
  void* object;
};
std::unordered_map<uintptr_t, HandleEntry> g_handles;  // g_handleLock
uintptr_t g_nextHandle = 0x100;                        // g_handleLock

bool IsThreadObject(void* object) {
  std::lock_guard<std::mutex> lock(g_threadLock);
  return g_threadObjects.count(static_cast<KTHREAD*>(object)) != 0;
}

void* SystemThreadMain(void* argument) {
  auto* thread = static_cast<KTHREAD*>(argument);
  t_self = thread;
  SetCurrentIrql(PASSIVE_LEVEL);
  thread->StartRoutine(thread->StartContext);
  // A thread that ends holding a spin lock left it locked for good.
  KASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
  {
    std::lock_guard<std::mutex> lock(g_dispatcherLock);
    thread->Header.SignalState = 1;
    WakeWaitersLocked(&thread->Header);
  }
  ThreadDereference(thread);
  std::lock_guard<std::mutex> lock(g_threadLock);
  if (--g_threadsRunning == 0) g_threadsEnded.notify_all();
  return nullptr;
}

}  // namespace

void KernelFailThreadCreation(ULONG nth) { g_threadFailCountdown.store(static_cast<LONG>(nth)); }

void ThreadDereference(KTHREAD* thread) {
  if (InterlockedDecrement(&thread->RefCount) != 0) return;
  {
    std::lock_guard<std::mutex> lock(g_threadLock);
    g_threadObjects.erase(thread);
  }
  delete thread;
}

bool ThreadsWaitAllEnded(int milliseconds) {
  std::unique_lock<std::mutex> lock(g_threadLock);
  return g_threadsEnded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [] { return g_threadsRunning == 0; });
}

LONG ThreadsRunning() {
  std::lock_guard<std::mutex> lock(g_threadLock);
  return g_threadsRunning;
}

HANDLE HandleCreate(HandleKind kind, void* object) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  g_handles[value] = HandleEntry{kind, object};
  return reinterpret_cast<HANDLE>(value);
}

void* HandleObject(HANDLE handle, HandleKind kind) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_handles.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

void* HandleRemove(HANDLE handle, HandleKind* kind) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_handles.end()) return nullptr;
  *kind = it->second.kind;
  void* object = it->second.object;
  g_handles.erase(it);
  return object;
}

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG, void*, HANDLE, void*,
                              KSTART_ROUTINE* startRoutine, void* startContext) {
  if (FaultCountdownHit(&g_threadFailCountdown)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* thread = new KTHREAD{};
  InitializeDispatcherHeader(&thread->Header, ThreadObject, 0);
  thread->RefCount = 2;  // the running thread and the handle
  thread->Priority = 8;
  thread->SystemThread = true;
  thread->StartRoutine = startRoutine;
  thread->StartContext = startContext;
  {
    std::lock_guard<std::mutex> lock(g_threadLock);
    g_threadObjects.insert(thread);
    g_threadsRunning++;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kSystemThreadStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int error = pthread_create(&id, &attributes, SystemThreadMain, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    {
      std::lock_guard<std::mutex> lock(g_threadLock);
      g_threadObjects.erase(thread);
      g_threadsRunning--;
    }
    delete thread;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *threadHandle = HandleCreate(HandleKind::Thread, thread);
  return STATUS_SUCCESS;
}

KTHREAD* KeGetCurrentThread() {
  if (t_self == nullptr) {
    t_hostThread = std::make_unique<KTHREAD>();
    InitializeDispatcherHeader(&t_hostThread->Header, ThreadObject, 0);
    t_hostThread->RefCount = 1;
    t_hostThread->Priority = 8;
    t_self = t_hostThread.get();
  }
  return t_self;
}

KPRIORITY KeSetPriorityThread(KTHREAD* thread, KPRIORITY priority) {
  return InterlockedExchange(&thread->Priority, priority);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG, void*, KPROCESSOR_MODE, void** object,
                                   void*) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
  if (it->second.kind != HandleKind::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  auto* thread = static_cast<KTHREAD*>(it->second.object);
  InterlockedIncrement(&thread->RefCount);
  *object = thread;
  return STATUS_SUCCESS;
}

// Thread objects and device objects are the referenced objects drivers hold.
void ObReferenceObject(void* object) {
  if (IsThreadObject(object)) {
    InterlockedIncrement(&static_cast<KTHREAD*>(object)->RefCount);
    return;
  }
  std::lock_guard<std::mutex> lock(g_ioLock);
  DeviceReferenceLocked(static_cast<DEVICE_OBJECT*>(object));
}

void ObDereferenceObject(void* object) {
  if (IsThreadObject(object)) {
    ThreadDereference(static_cast<KTHREAD*>(object));
    return;
  }
  DeviceDereference(static_cast<DEVICE_OBJECT*>(object));
}

NTSTATUS ZwClose(HANDLE handle) {
  HandleKind kind;
  void* object = HandleRemove(handle, &kind);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (kind == HandleKind::Thread)
    ThreadDereference(static_cast<KTHREAD*>(object));
  else
    RegistryCloseKeyObject(object);
  return STATUS_SUCCESS;
}
