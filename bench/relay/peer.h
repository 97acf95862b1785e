// The reference of the many-port runs: one socat per port joining a raw pty to the data listener
// of that port on a fresh `aerlosim --flat-out` on 127.0.0.2, the same echo device our ports
// meet. socat has no command channel, so the device's command side stays unused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/relay/portio.h"
#include "bench/support/socat_echo.h"
#include "tests/aerlosim/simproc.h"

namespace relaybench {

class SocatPeer {
 public:
  // The device and every socat with its pty made; ok() tells whether it got there, error() why
  // not. Must be made by the thread that outlives it (the socats end with that thread).
  explicit SocatPeer(unsigned ports);
  // Ends every socat, then the device.
  ~SocatPeer();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // From the first socat launched until the last pty is there.
  double startSeconds() const { return startSeconds_; }
  // The pty of COM`number`'s socat (1..N), opened raw.
  std::unique_ptr<PortIo> Open(unsigned number, std::string* error) const;
  std::vector<pid_t> SocatPids() const;
  pid_t SimulatorPid() const;

 private:
  std::string CheckLimits(unsigned ports) const;
  // Waits for the pty of socats_[index]; sets error_ when it does not come.
  void WaitMade(size_t index);

  std::unique_ptr<simtest::SimProcess> sim_;
  std::vector<std::unique_ptr<aer::bench::SocatEcho>> socats_;
  double startSeconds_ = 0;
  std::string error_;
};

}  // namespace relaybench
