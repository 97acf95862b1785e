/*
 * Copies bytes into, out of and through the power-of-two ring declared in ring.h, splitting each
 * copy in two where it runs past the end of Data and wrapping every index with a mask of size
 * minus one.
 */
#include "drivers/engine/ring.h"

#include <cstring>

void LibRingPut(LibRing* r, const UCHAR* bytes, ULONG length) {
  // Example: write index 4090 and length 10 put 6 bytes at 4090..4095 and 4 at 0..3, and the write
  // index becomes 4100 & 4095 = 4.
  ULONG first = LIB_RING_SIZE - r->WriteIndex;
  if (first > length) first = length;
  memcpy(r->Data + r->WriteIndex, bytes, first);
  memcpy(r->Data, bytes + first, length - first);
  r->WriteIndex = (r->WriteIndex + length) & (LIB_RING_SIZE - 1);
}

ULONG LibRingCopyOut(LibRing* r, UCHAR* out, ULONG length, bool take) {
  ULONG n = LibRingCount(r);
  if (n > length) n = length;
  ULONG first = LIB_RING_SIZE - r->ReadIndex;
  if (first > n) first = n;
  memcpy(out, r->Data + r->ReadIndex, first);
  memcpy(out + first, r->Data, n - first);
  // With take false the read index stays put, so the bytes are only peeked.
  if (take) r->ReadIndex = (r->ReadIndex + n) & (LIB_RING_SIZE - 1);
  return n;
}

ULONG LibRingFind(const LibRing* r, UCHAR value) {
  ULONG n = LibRingCount(r);
  for (ULONG i = 0; i < n; ++i)
    if (r->Data[(r->ReadIndex + i) & (LIB_RING_SIZE - 1)] == value) return i + 1;
  return 0;
}
