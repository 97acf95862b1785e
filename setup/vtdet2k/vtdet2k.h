// libvtdet2k.so: what the setup program asks of an earlier installation of the driver.
//
// CheckOldDriver is exported by name with C linkage. Windows calls it with the standard call
// convention (the callee removes its two 32-bit arguments); on Linux there is only the platform's
// one C calling convention, so the name and the arguments are the whole contract.
//
// The library classifies the emulated Windows of the system root on every call (platform.ini,
// through GetVersionExA): the Windows 95 family gives 1, NT 5.x gives 3, NT 6.x gives 4, other NT
// versions give 2; when the query fails the class of the previous call stays (0 before any). Only
// classes 3 and 4 have names in the lists: the hardware-id prefix "AERDRVPort", the INF
// "aerdrv.inf" to update from and to pre-install, and the driver file "aerdrv.sys".
//
// The Windows directory of the root is `Windows` and its system directory `Windows/System32`;
// paths are joined with "/". The folder is the setup folder that holds `vtpnpupg` and the driver
// package.
//
// Operations:
//   1  removes the old installation: every Windows/inf/*.inf whose bytes hold a prefix (exactly,
//      case-sensitive) goes with its .pnf (a file that cannot be opened ends that scan, one that
//      cannot be read is passed over); each driver file goes from Windows/System32/drivers; for
//      every prefix `FOLDER/vtpnpupg 2 PREFIX` removes the devices; then the service aerdrvsvc is
//      stopped and deleted through the service control manager (nothing happens to it when it
//      does not exist or no system runs). Result 1.
//   3  for every prefix, `FOLDER/vtpnpupg 1 PREFIX FOLDER/aerdrv.inf`. Result 1.
//   4  1 when a device known to the system, present or not, has a hardware id that begins with
//      a prefix (in any letter case), else 0.
//   other  pre-installs: every INF of the list goes from FOLDER into the INF store
//      (SetupCopyOEMInfA, FOLDER as the source media location). Result 1.
// A run of vtpnpupg is waited for at most 30 seconds; its outcome is not used. Nothing is shown
// and no error is reported.
#pragma once

extern "C" {
int CheckOldDriver(int operation, const char* folder);
typedef int CheckOldDriverFunction(int operation, const char* folder);
}
