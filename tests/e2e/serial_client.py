#!/usr/bin/python3
"""An ordinary serial application for the end-to-end tests: pyserial opens a COM port's tty,
sets the baud rate through termios, writes a line and a block of bytes and reads them back from
the echoing device. Exit status 0 when every byte came back unchanged; what went wrong on stderr.
With --hold it keeps the port open instead, reading, until the tty hangs up. With --cycles N it
closes the port and opens it again at once N times, each time sending a few bytes and reading
them back.
"""
import argparse
import sys

import serial


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("tty", help="the port's tty, e.g. $AERLO_ROOT/dev/COM5")
    parser.add_argument("--baud", type=int, default=9600, help="rate set through termios")
    parser.add_argument("--bytes", type=int, default=0, help="also send this many binary bytes")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds to wait for the echo")
    parser.add_argument("--hold", action="store_true", help="hold the port open until a hang-up")
    parser.add_argument("--cycles", type=int, default=0, help="open, echo and close this many times")
    args = parser.parse_args()
    if args.hold:
        return hold(args)
    if args.cycles:
        return cycles(args)

    data = b"a line through the tty\n" + bytes((i * 7 + 3) & 0xFF for i in range(args.bytes))
    try:
        with serial.Serial(args.tty, args.baud, timeout=args.timeout) as port:
            port.write(data)
            back = port.read(len(data))
    except (serial.SerialException, OSError) as error:
        print(f"serial_client: {args.tty}: {error}", file=sys.stderr)
        return 1
    if back != data:
        first = next((i for i, (a, b) in enumerate(zip(data, back)) if a != b), min(len(back), len(data)))
        print(f"serial_client: sent {len(data)} bytes, {len(back)} came back, first difference at {first}",
              file=sys.stderr)
        return 1
    print(f"echoed {len(data)} bytes at {args.baud} baud")
    return 0


def cycles(args):
    for cycle in range(args.cycles):
        data = b"cycle %d\n" % cycle
        try:
            with serial.Serial(args.tty, args.baud, timeout=args.timeout) as port:
                port.write(data)
                back = port.read(len(data))
        except (serial.SerialException, OSError) as error:
            print(f"serial_client: {args.tty}: cycle {cycle}: {error}", file=sys.stderr)
            return 1
        if back != data:
            print(f"serial_client: cycle {cycle}: sent {data!r}, {back!r} came back", file=sys.stderr)
            return 1
    print(f"{args.cycles} cycles")
    return 0


def hold(args):
    with serial.Serial(args.tty, args.baud, timeout=args.timeout) as port:
        print("open", flush=True)
        try:
            while port.read(1024):
                pass
        except serial.SerialException:
            print("hung up", flush=True)
            return 0
    print("serial_client: the port stayed open without a hang-up", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
