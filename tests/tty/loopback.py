#!/usr/bin/python3
"""Sends N random bytes through a loop-back tty with pyserial while reading them back on another
thread; prints "ok" and exits 0 when every byte came back in order."""
import os
import sys
import threading

import serial


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(path, 115200, timeout=20)
    data = os.urandom(count)
    received = bytearray()

    def reader():
        while len(received) < count:
            chunk = port.read(count - len(received))
            if not chunk:
                return
            received.extend(chunk)

    thread = threading.Thread(target=reader)
    thread.start()
    for offset in range(0, count, 65536):
        port.write(data[offset:offset + 65536])
    thread.join()
    port.close()
    if bytes(received) != data:
        same = next((i for i, (a, b) in enumerate(zip(received, data)) if a != b), len(received))
        print("got %d of %d bytes, first difference at %d" % (len(received), count, same))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
