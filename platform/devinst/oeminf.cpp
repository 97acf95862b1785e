// INF files: the setup class of an INF, and copies into the root's INF store.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/api/api.h"
#include "platform/devinst/devicedb.h"
#include "platform/devinst/inf.h"
#include "platform/devinst/setupapi.h"
#include "platform/sysroot/sysroot.h"

using namespace aer::devinst;

namespace {

// The store keeps at most this many OEM INFs (oem0.inf ... oem9999.inf).
constexpr int kMaxOemInfs = 10000;

// Lets callers write `return Fail(code);` to set the thread's last error and return FALSE in one
// step.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Errors here come from writing into the store; a missing store directory becomes
// ERROR_PATH_NOT_FOUND, and unlisted errors become ERROR_CANTWRITE.
DWORD ErrnoError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_CANTWRITE;
  }
}

// The whole file, or false. At most one more byte than `limit` is read.
bool ReadFile(const std::string& path, size_t limit, std::string* text, int* error) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  char buffer[16384];
  ssize_t got;
  // The loop stops as soon as the text exceeds the limit. A true return with size above limit
  // therefore means too large, not the whole file. EINTR is not retried.
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text->size() <= limit)
    text->append(buffer, static_cast<size_t>(got));
  *error = errno;
  close(fd);
  return got == 0 || text->size() > limit;
}

bool WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to a new file in `dir` and returns its path; empty on failure (errno set).
std::string WriteTemporary(const std::string& dir, const std::string& text) {
  // The leading dot keeps this file out of the store scan, which only takes names that begin with
  // `oem`.
  std::string path = dir + "/.oeminf-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return "";
  // mkostemp creates the file readable by its owner alone, so the mode is widened to 0644 before
  // the data is written.
  bool ok = fchmod(fd, 0644) == 0 && WriteWhole(fd, text);
  // Saved before close and unlink can overwrite errno. A failing close also counts, since written
  // data can still fail there.
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    errno = saved;
    return "";
  }
  return path;
}

// The .pnf of the store: what the installer knows of the INF beside the INF itself.
std::string PnfText(const std::string& source, const char* media) {
  // OriginalInfName is the last path component: `/media/drv/serial.inf` gives `serial.inf`.
  // MediaLocation is empty when no media is given.
  size_t slash = source.rfind('/');
  return "[Source]\nOriginalInfName=" + (slash == std::string::npos ? source : source.substr(slash + 1)) +
         "\nMediaLocation=" +
         (media != nullptr ? media : "") + "\n";
}

}  // namespace

BOOL SetupDiGetINFClassA(PCSTR infName, GUID* classGuid, char* className, DWORD classNameSize,
                         DWORD* requiredSize) {
  if (infName == nullptr || classGuid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  InfFile inf;
  DWORD error = InfLoad(infName, &inf);
  if (error != ERROR_SUCCESS) return Fail(error);
  InfDriver driver;
  error = InfReadDriver(inf, &driver);
  if (error != ERROR_SUCCESS) return Fail(error);
  // MAX_CLASS_NAME_LEN counts the NUL, so a name of 32 or more characters is refused.
  if (driver.className.size() >= MAX_CLASS_NAME_LEN) return Fail(ERROR_INVALID_CLASS);
  // The needed size is reported before the buffer check, so a caller can call with a null buffer
  // to learn it; classGuid is written only on success.
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(driver.className.size() + 1);
  if (className == nullptr || classNameSize < driver.className.size() + 1)
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  *classGuid = driver.classGuid;
  memcpy(className, driver.className.c_str(), driver.className.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupCopyOEMInfA(PCSTR sourceInfFileName, PCSTR oemSourceMediaLocation,
                      DWORD oemSourceMediaType, DWORD copyStyle, char* destinationInfFileName,
                      DWORD destinationInfFileNameSize, DWORD* requiredSize,
                      char** destinationInfFileNameComponent) {
  // Only copyStyle 0 and the SPOST_PATH and SPOST_NONE media types are handled.
  if (sourceInfFileName == nullptr || sourceInfFileName[0] == '\0' || copyStyle != 0 ||
      (oemSourceMediaType != SPOST_PATH && oemSourceMediaType != SPOST_NONE))
    return Fail(ERROR_INVALID_PARAMETER);
  std::string source;
  int readError = 0;
  constexpr size_t kMaxInf = 1 << 20;
  // The raw bytes are kept for comparison with stored copies; InfLoad below reads the file again
  // to check its structure. A missing source gives FILE_NOT_FOUND rather than ErrnoError's
  // PATH_NOT_FOUND.
  if (!ReadFile(sourceInfFileName, kMaxInf, &source, &readError))
    return Fail(readError == ENOENT || readError == ENOTDIR ? ERROR_FILE_NOT_FOUND : ErrnoError(readError));
  if (source.size() > kMaxInf) return Fail(ERROR_INVALID_DATA);
  InfFile inf;
  DWORD error = InfLoad(sourceInfFileName, &inf);
  if (error != ERROR_SUCCESS) return Fail(error);
  if (inf.Find("Version") == nullptr) return Fail(ERROR_WRONG_INF_STYLE);

  const std::string store = aer::InfDir();
  // The media location is recorded only for SPOST_PATH and ignored otherwise.
  const char* media = oemSourceMediaType == SPOST_PATH ? oemSourceMediaLocation : nullptr;
  std::string name;
  // An INF with the same bytes is already in the store: that copy is the one.
  if (DIR* dir = opendir(store.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string candidate = entry->d_name;
      // A name qualifies when it starts with `oem`, ends with `.inf` in any case and has at least
      // 8 characters, as in `oem0.inf`. The first byte-identical file in readdir order is reused.
      // When the store cannot be opened, no reuse is tried.
      if (strncasecmp(candidate.c_str(), "oem", 3) != 0 || candidate.size() < 8 ||
          strcasecmp(candidate.c_str() + candidate.size() - 4, ".inf") != 0)
        continue;
      std::string held;
      int ignored = 0;
      // A stored file over the limit returns true but can never equal a source within the limit.
      if (ReadFile(store + "/" + candidate, kMaxInf, &held, &ignored) && held == source) {
        name = candidate;
        break;
      }
    }
    closedir(dir);
  }
  bool copied = name.empty();
  if (copied) {
    std::string temporary = WriteTemporary(store, source);
    if (temporary.empty()) return Fail(ErrnoError(errno));
    // A hard link takes the lowest free name in one step, whoever else copies at the same time.
    for (int n = 0; n < kMaxOemInfs && name.empty(); ++n) {
      std::string candidate = "oem" + std::to_string(n) + ".inf";
      // link fails with EEXIST when a name is taken, so the loop moves to the next one. With oem0
      // and oem1 present, the copy becomes oem2.inf.
      if (link(temporary.c_str(), (store + "/" + candidate).c_str()) == 0) name = candidate;
      else if (errno != EEXIST) break;
    }
    int saved = errno;
    // The temporary name is always removed; a successful link keeps the data under its oemN name.
    // When all 10000 names are taken, the result is ERROR_FILE_EXISTS.
    unlink(temporary.c_str());
    if (name.empty()) return Fail(saved == EEXIST ? ERROR_FILE_EXISTS : ErrnoError(saved));
  }
  std::string stem = name.substr(0, name.size() - 4);
  std::string pnf = WriteTemporary(store, PnfText(sourceInfFileName, media));
  // rename replaces an existing .pnf in one step, so a reused INF gets its .pnf rewritten with
  // this source and media.
  if (pnf.empty() || rename(pnf.c_str(), (store + "/" + stem + ".pnf").c_str()) != 0) {
    int saved = errno;
    if (!pnf.empty()) unlink(pnf.c_str());
    // A reused INF stays in place; only a copy made by this call is removed.
    if (copied) unlink((store + "/" + name).c_str());  // no INF in the store without its .pnf
    return Fail(ErrnoError(saved));
  }

  std::string path = store + "/" + name;
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(path.size() + 1);
  if (destinationInfFileName != nullptr) {
    // A buffer too small fails after the copy is already in the store, while *requiredSize still
    // reports the length.
    if (destinationInfFileNameSize < path.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(destinationInfFileName, path.c_str(), path.size() + 1);
    if (destinationInfFileNameComponent != nullptr)
      *destinationInfFileNameComponent = destinationInfFileName + (path.size() - name.size());
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
