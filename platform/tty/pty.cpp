// Pty pairs and the termios fields they carry. termios2 (TCGETS2/TCSETS2) is used throughout so
// that rates outside the B-constants (BOTHER) pass; this file alone includes the kernel's termios
// header, which cannot live beside glibc's <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tty/ttyport.h"

namespace aer::tty {
namespace {

struct BaudCode {
  ULONG rate;
  unsigned code;
};

constexpr BaudCode kBaudCodes[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// Standard rates keep their B-constant so that programs reading the speed with cfgetospeed see
// it; any other rate is BOTHER with the rate itself.
void SetSpeed(termios2* t, ULONG rate) {
  unsigned code = BOTHER;
  for (const BaudCode& b : kBaudCodes)
    if (b.rate == rate) code = b.code;
  t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed 0: the same as the output
  t->c_cflag |= code;
  t->c_ospeed = rate;
  t->c_ispeed = rate;
}

// The fields a pty carries.
void Carry(termios2* t, const PortSettings& settings) {
  SetSpeed(t, settings.baudRate);
  t->c_cflag = settings.stopBits != STOP_BIT_1 ? (t->c_cflag | CSTOPB) : (t->c_cflag & ~CSTOPB);
  t->c_cflag = settings.rtsCts ? (t->c_cflag | CRTSCTS) : (t->c_cflag & ~CRTSCTS);
  t->c_iflag = settings.xonOutput ? (t->c_iflag | IXON) : (t->c_iflag & ~IXON);
  t->c_iflag = settings.xonInput ? (t->c_iflag | IXOFF) : (t->c_iflag & ~IXOFF);
  t->c_cc[VSTART] = settings.xonChar;
  t->c_cc[VSTOP] = settings.xoffChar;
}

bool Get(int master, termios2* t) { return ioctl(master, TCGETS2, t) == 0; }
void Set(int master, const termios2& t) { ioctl(master, TCSETS2, &t); }

// Our own termios change leaves a TIOCPKT_IOCTL status in the master; an idle master must not
// look like an application's.
void DropStatus(int master) {
  unsigned char status;
  while (read(master, &status, 1) == 1 && status != TIOCPKT_DATA) {
  }
}

}  // namespace

int PtyCreate(const PortSettings& settings, std::string* slavePath) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return -1;
  char path[64];
  int one = 1;
  termios2 t;
  // Members of the system's group (aerlo under its service unit) may open the port's tty:
  // grantpt leaves it at group tty, mode 0620.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0 ||
      chown(path, static_cast<uid_t>(-1), getegid()) != 0 || chmod(path, 0660) != 0 ||
      ioctl(master, TIOCPKT, &one) != 0 || !Get(master, &t)) {
    int error = errno;
    close(master);
    errno = error;
    return -1;
  }
  Carry(&t, settings);
  t.c_lflag |= EXTPROC;
  Set(master, t);
  // A master reports POLLHUP only once a slave has been closed: open and close it once.
  int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int error = errno;
    close(master);
    errno = error;
    return -1;
  }
  close(slave);
  DropStatus(master);
  *slavePath = path;
  return master;
}

bool PtyReadSettings(int master, const PortSettings& defaults, PortSettings* settings, bool* extprocLost) {
  termios2 t;
  if (!Get(master, &t)) return false;
  *settings = defaults;
  // B0 asks a modem to hang up; the port keeps its rate.
  if (t.c_ospeed != 0) settings->baudRate = t.c_ospeed;
  if (t.c_cflag & CSTOPB)
    settings->stopBits = defaults.dataBits == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
  else
    settings->stopBits = STOP_BIT_1;
  settings->rtsCts = (t.c_cflag & CRTSCTS) != 0;
  settings->xonOutput = (t.c_iflag & IXON) != 0;
  settings->xonInput = (t.c_iflag & IXOFF) != 0;
  settings->xonChar = t.c_cc[VSTART];
  settings->xoffChar = t.c_cc[VSTOP];
  *extprocLost = (t.c_lflag & EXTPROC) == 0;
  return true;
}

bool PtyDropUnread(int master) {
  // The master's own flush reaches only the flip buffers of the slave, not the bytes its line
  // discipline already holds: the slave is flushed through a descriptor of its own.
  int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return false;
  bool flushed = ioctl(slave, TCFLSH, TCIFLUSH) == 0;
  close(slave);
  return flushed;
}

void PtySetExtproc(int master) {
  termios2 t;
  if (!Get(master, &t)) return;
  t.c_lflag |= EXTPROC;
  Set(master, t);
}

void PtyRestore(int master, const PortSettings& settings, unsigned fields) {
  termios2 t;
  if (!Get(master, &t)) return;
  if (fields & kFieldBaud) SetSpeed(&t, settings.baudRate);
  if (fields & kFieldStopBits)
    t.c_cflag = settings.stopBits != STOP_BIT_1 ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~CSTOPB);
  if (fields & kFieldChars) {
    t.c_cc[VSTART] = settings.xonChar;
    t.c_cc[VSTOP] = settings.xoffChar;
  }
  if (fields & kFieldFlow) {
    t.c_cflag = settings.rtsCts ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
    t.c_iflag = settings.xonOutput ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
    t.c_iflag = settings.xonInput ? (t.c_iflag | IXOFF) : (t.c_iflag & ~IXOFF);
  }
  Set(master, t);
}

void PtyWriteSettings(int master, const PortSettings& settings, bool quiet) {
  termios2 t;
  if (!Get(master, &t)) return;
  Carry(&t, settings);
  Set(master, t);
  if (quiet) DropStatus(master);
}

}  // namespace aer::tty
