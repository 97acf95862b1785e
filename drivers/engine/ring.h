// The 4096-byte receive and transmit rings of a port. Count = (write - read) mod 4096; a ring
// holds at most 4095 bytes; clearing sets read = write. Callers hold the lock that guards the
// ring (the I/O cancel lock) and never put more than the free space.
#pragma once

#include "platform/base/wintypes.h"

#define LIB_RING_SIZE 4096u

struct LibRing {
  UCHAR* Data;       // LIB_RING_SIZE bytes while the port is open, else nullptr
  ULONG WriteIndex;  // where the next byte goes
  ULONG ReadIndex;   // where the next byte is taken from
};

inline ULONG LibRingCount(const LibRing* r) { return (r->WriteIndex - r->ReadIndex) & (LIB_RING_SIZE - 1); }
inline ULONG LibRingFree(const LibRing* r) { return LIB_RING_SIZE - 1 - LibRingCount(r); }
inline void LibRingClear(LibRing* r) { r->ReadIndex = r->WriteIndex; }

// Appends `length` bytes (at most the free space).
void LibRingPut(LibRing* r, const UCHAR* bytes, ULONG length);
// Appends one byte (free space at least 1).
inline void LibRingPutByte(LibRing* r, UCHAR b) {
  r->Data[r->WriteIndex] = b;
  r->WriteIndex = (r->WriteIndex + 1) & (LIB_RING_SIZE - 1);
}
// Copies min(count, length) bytes out; `take` also removes them. Returns the number copied.
ULONG LibRingCopyOut(LibRing* r, UCHAR* out, ULONG length, bool take);
// 1-based position of the first `value` from the read index, 0 when absent.
ULONG LibRingFind(const LibRing* r, UCHAR value);
