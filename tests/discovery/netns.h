// A private network for one test process: its own network, host-name and mount namespaces, with
// a veth pair whose two ends carry 10.77.0.1/24 and 10.77.0.2/24, loopback up, and a host name
// whose /etc/hosts lines the test chooses. Broadcasts of a search stay inside; programs the test
// starts afterwards share the namespaces. A machine that cannot make them fails the test with the
// reason (searching the real interfaces is never an option).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace aer::test {

inline constexpr const char* kNetA = "10.77.0.1";
inline constexpr const char* kNetB = "10.77.0.2";
inline constexpr const char* kTestHostName = "aerlo-search-test";

namespace detail {

inline bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return bool(out.flush());
}

// Without privileges, a user namespace maps the caller to root inside it.
inline bool EnterUserNamespace(std::string* why) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER) != 0) {
    *why = std::string("unshare(CLONE_NEWUSER): ") + std::strerror(errno);
    return false;
  }
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    *why = "cannot write the user namespace's id maps";
    return false;
  }
  return true;
}

}  // namespace detail

// `hostAddresses`: what the host name resolves to, in order (may be empty). `scratchDir` holds the
// hosts file. False with the reason in `why`.
inline bool MakePrivateNetwork(const std::vector<std::string>& hostAddresses,
                               const std::string& scratchDir, std::string* why) {
  const int flags = CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS;
  if (unshare(flags) != 0) {
    std::string first = std::string("unshare(net, uts, mount): ") + std::strerror(errno);
    std::string userWhy;
    if (!detail::EnterUserNamespace(&userWhy)) {
      *why = first + "; " + userWhy;
      return false;
    }
    if (unshare(flags) != 0) {
      *why = first + "; inside a user namespace: " + std::strerror(errno);
      return false;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return false;
  }
  std::string hosts = "127.0.0.1 localhost\n";
  for (const std::string& a : hostAddresses) hosts += a + " " + kTestHostName + "\n";
  std::string hostsPath = scratchDir + "/hosts";
  // An earlier test of this process may have left its own (now deleted) file mounted there.
  umount2("/etc/hosts", MNT_DETACH);
  if (!detail::WriteFile(hostsPath, hosts) ||
      mount(hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("bind-mount of a private /etc/hosts: ") + std::strerror(errno);
    return false;
  }
  if (sethostname(kTestHostName, std::strlen(kTestHostName)) != 0) {
    *why = std::string("sethostname: ") + std::strerror(errno);
    return false;
  }
  std::string script = std::string("ip link set lo up && ip link add sv0 type veth peer name sv1") +
                       " && ip addr add " + kNetA + "/24 dev sv0 && ip addr add " + kNetB +
                       "/24 dev sv1 && ip link set sv0 up && ip link set sv1 up";
  int rc = std::system(script.c_str());
  if (rc != 0) {
    *why = "cannot make the veth pair with ip(8) (status " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace aer::test
