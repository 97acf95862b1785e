// The port table: preparation, look-up and the connection flags of the RelayPort records.
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "service/service.h"

namespace aer::svc {

namespace {

// The path sockets are closed by then: by the worker, or by the end of the process.
void ResetRedundantPaths(RelayPort& port) {
  for (uint32_t channel = 0; channel < 2; ++channel) {
    for (int path = 0; path < 2; ++path) {
      port.pathSockets[channel][path] = -1;
      port.workerPathSockets[channel][path] = -1;
    }
    port.retryDeadline[channel] = 0;
    port.redundantLocal[channel] = -1;
  }
}

}  // namespace

void PrepareRelayTable(Service& service) {
  for (RelayPort& port : service.ports) {
    port.owner = &service;
    port.config = RelayPortConfig{};
    InitEvent(&port.portStop, true, false);
    for (Event& event : port.requests) InitEvent(&event, false, false);
    InitEvent(&port.dataConnected, false, false);
    InitEvent(&port.commandConnected, false, false);
    InitEvent(&port.dataFailed, false, false);
    InitEvent(&port.commandFailed, false, false);
    port.dataSessionActive = 0;
    port.commandSessionActive = 0;
    port.localClosed = 0;
    port.connFlags = 0;
    port.plainDataSocket = -1;
    port.plainCommandSocket = -1;
    port.tlsDataSocket = -1;
    port.tlsSession = nullptr;
    port.secureCommandSocket = -1;
    port.pendingData = 0;
    port.pendingCommand = 0;
    for (Event& event : port.redundantLocalClose) InitEvent(&event, false, false);
    ResetRedundantPaths(port);
  }
}

void CleanupRelayTable(Service& service) {
  for (RelayPort& port : service.ports) JoinWorker(port);
}

// Only when the service record goes: the thread that stops the service may still be waking
// relays while the service main thread cleans up.
void CloseRelayWakes(Service& service) {
  for (RelayPort& port : service.ports) {
    for (std::atomic<int>& wake : port.relayWake) {
      const int fd = wake.exchange(-1);
      if (fd >= 0) close(fd);
    }
  }
}

void OpenRelayWake(RelayPort& port) {
  for (std::atomic<int>& wake : port.relayWake)
    if (wake.load() < 0) wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void WakeRelays(RelayPort& port) {
  const uint64_t one = 1;
  for (std::atomic<int>& wake : port.relayWake) {
    const int fd = wake.load();
    if (fd < 0) continue;
    // A write can only fail with the counter near its limit, and the descriptor is readable then.
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
}

void EndSessionRelays(RelayPort& port) {
  port.localClosed = 1;
  WakeRelays(port);
}

void SetServiceStop(Service& service) {
  SetEvent(&service.serviceStop);
  for (RelayPort& port : service.ports) WakeRelays(port);
}

void StopPort(RelayPort& port) {
  SetEvent(&port.portStop);
  WakeRelays(port);
}

int RelayPassWaitMs(const RelayPort& port, uint32_t channel) {
  return port.relayWake[channel].load() >= 0 ? -1 : kRelayPassMs;
}

// Every setter sets its mark before it writes the descriptors, and every relay looks at the marks
// again before its next wait, so a wake read empty here never hides an end.
bool RelayWakeEnds(Service& service, RelayPort& port, uint32_t channel, bool endsWithSession) {
  if ((endsWithSession && port.localClosed != 0) || EventIsSet(&service.serviceStop) ||
      EventIsSet(&port.portStop))
    return true;
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(port.relayWake[channel].load(), &count, sizeof count);
  return false;
}

uint32_t PortInUse(const RelayPort& port) { return __atomic_load_n(&port.config.inUse, __ATOMIC_ACQUIRE); }

void SetPortInUse(RelayPort& port, uint32_t inUse) { __atomic_store_n(&port.config.inUse, inUse, __ATOMIC_RELEASE); }

// The table is indexed by COM number, so the record of a number is the only candidate.
int FindPort(const Service& service, uint32_t comNumber) {
  if (comNumber > kMaxComNumber) return -1;
  const RelayPort& port = service.ports[comNumber];
  return PortInUse(port) != 0 && port.config.comNumber == comNumber ? static_cast<int>(comNumber) : -1;
}

void SetConnFlags(RelayPort& port, int operation, uint32_t mask) {
  std::lock_guard<std::mutex> guard(port.flagLock);
  if (operation == kFlagsClear) port.connFlags &= ~mask;
  else if (operation == kFlagsSet) port.connFlags |= mask;
}

void ResetPortRunTime(RelayPort& port) {
  ResetEvent(&port.portStop);
  for (Event& event : port.requests) ResetEvent(&event);
  port.connFlags = 0;
  port.dataSessionActive = 0;
  port.commandSessionActive = 0;
  port.localClosed = 0;
  port.pendingData = 0;
  port.pendingCommand = 0;
  ResetRedundantPaths(port);
}

void SleepMs(uint32_t ms) {
  timespec delay{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace aer::svc
