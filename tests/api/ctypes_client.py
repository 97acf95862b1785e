#!/usr/bin/python3
"""A program in another language on the user-mode API: Python ctypes loads libaer_api.so and calls
its C names (CreateFileA, DeviceIoControl, GetLastError, WriteFile, ReadFile, CloseHandle). On an
emulated Windows NT 4 system it adds a COM port through the legacy driver's administrative device
\\\\.\\Aercomadm, sends bytes through the port to the echoing device and reads them back, and
removes the port again. Exit status 0 when every step gave what it should; what went wrong on
stderr. Arguments: the library, the device's address, data port and command port, a COM number.
"""
import ctypes
import socket
import struct
import sys

GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
OPEN_EXISTING = 3
INVALID_HANDLE_VALUE = ctypes.c_void_p(-1).value
ERROR_INSUFFICIENT_BUFFER = 122
ERROR_INVALID_PARAMETER = 87
ADD_PORT = 0x1B2190
REMOVE_PORT = 0x1B2194


def load(path):
    api = ctypes.CDLL(path)
    DWORD, HANDLE = ctypes.c_uint32, ctypes.c_void_p
    api.CreateFileA.argtypes = [ctypes.c_char_p, DWORD, DWORD, ctypes.c_void_p, DWORD, DWORD, HANDLE]
    api.CreateFileA.restype = HANDLE
    api.DeviceIoControl.argtypes = [HANDLE, DWORD, ctypes.c_void_p, DWORD, ctypes.c_void_p, DWORD,
                                    ctypes.POINTER(DWORD), ctypes.c_void_p]
    api.DeviceIoControl.restype = ctypes.c_int
    api.WriteFile.argtypes = [HANDLE, ctypes.c_void_p, DWORD, ctypes.POINTER(DWORD), ctypes.c_void_p]
    api.WriteFile.restype = ctypes.c_int
    api.ReadFile.argtypes = [HANDLE, ctypes.c_void_p, DWORD, ctypes.POINTER(DWORD), ctypes.c_void_p]
    api.ReadFile.restype = ctypes.c_int
    api.CloseHandle.argtypes = [HANDLE]
    api.CloseHandle.restype = ctypes.c_int
    api.GetLastError.argtypes = []
    api.GetLastError.restype = DWORD
    return api


def fail(text):
    print(f"ctypes_client: {text}", file=sys.stderr)
    sys.exit(1)


def admin(api, code, record):
    handle = api.CreateFileA(b"\\\\.\\Aercomadm", GENERIC_READ | GENERIC_WRITE, 0, None, OPEN_EXISTING, 0, None)
    if handle in (None, INVALID_HANDLE_VALUE):
        fail(f"cannot open \\\\.\\Aercomadm: error {api.GetLastError()}")
    buffer = ctypes.create_string_buffer(record, len(record))
    done = ctypes.c_uint32(0)
    ok = api.DeviceIoControl(handle, code, buffer, len(record), None, 0, ctypes.byref(done), None)
    error = 0 if ok else api.GetLastError()
    api.CloseHandle(handle)
    return error


def main():
    library, address, data_port, cmd_port, com = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
        int(sys.argv[5])
    api = load(library)
    number = struct.unpack(">I", socket.inet_aton(address))[0]
    record = struct.pack("<IIIIIIIIBBH", number, data_port, cmd_port, com, 0, 0, 1, 5000, 1, 0, 0)
    assert len(record) == 36
    if admin(api, ADD_PORT, record[:32]) != ERROR_INSUFFICIENT_BUFFER:
        fail("a 32-byte record was not refused as too small")
    error = admin(api, ADD_PORT, record)
    if error != 0:
        fail(f"add COM{com}: error {error}")
    if admin(api, ADD_PORT, record) != ERROR_INVALID_PARAMETER:
        fail(f"a second add of COM{com} was not refused")

    name = f"COM{com}".encode()
    port = api.CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, None, OPEN_EXISTING, 0, None)
    if port in (None, INVALID_HANDLE_VALUE):
        fail(f"cannot open COM{com}: error {api.GetLastError()}")
    data = b"through ctypes\x00\xff"
    done = ctypes.c_uint32(0)
    if not api.WriteFile(port, data, len(data), ctypes.byref(done), None) or done.value != len(data):
        fail(f"write: error {api.GetLastError()}, {done.value} bytes")
    back = ctypes.create_string_buffer(len(data))
    if not api.ReadFile(port, back, len(data), ctypes.byref(done), None) or back.raw[:done.value] != data:
        fail(f"read back {back.raw[:done.value]!r}, error {api.GetLastError()}")
    if admin(api, REMOVE_PORT, record) != ERROR_INVALID_PARAMETER:
        fail(f"COM{com} was removed while open")
    api.CloseHandle(port)

    error = admin(api, REMOVE_PORT, record)
    if error != 0:
        fail(f"remove COM{com}: error {error}")
    port = api.CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, None, OPEN_EXISTING, 0, None)
    if port not in (None, INVALID_HANDLE_VALUE):
        fail(f"COM{com} still opens after its removal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
