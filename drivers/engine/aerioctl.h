// Control codes of the Aerlo port drivers beyond the standard serial interface: the vendor codes
// every port answers, and the administrative codes of the legacy driver's control device.
// Applications and tools use them through DeviceIoControl, so they stay fixed.
#pragma once

#include "platform/base/serial.h"

// Vendor control codes of the Aerlo port drivers.
#define IOCTL_AER_INTERFACE_VERSION AER_SERIAL_CODE(0x800)
#define IOCTL_AER_LINE_INPUT AER_SERIAL_CODE(0x806)
#define IOCTL_AER_OUTPUT_PENDING AER_SERIAL_CODE(0x80B)
#define IOCTL_AER_INPUT_PENDING AER_SERIAL_CODE(0x80D)
#define IOCTL_AER_VIEW_INPUT AER_SERIAL_CODE(0x80E)
#define IOCTL_AER_NO_OPERATION AER_SERIAL_CODE(0x80F)
#define IOCTL_AER_WAIT_UNTIL_SENT AER_SERIAL_CODE(0x81E)
#define AER_INTERFACE_VERSION 0x405u

// Administrative codes of the legacy driver's control device.
#define IOCTL_AERCOM_ADD_PORT AER_SERIAL_CODE(0x864)
#define IOCTL_AERCOM_REMOVE_PORT AER_SERIAL_CODE(0x865)

static_assert(IOCTL_AER_INTERFACE_VERSION == 0x1B2000);
static_assert(IOCTL_AER_LINE_INPUT == 0x1B2018);
static_assert(IOCTL_AER_OUTPUT_PENDING == 0x1B202C);
static_assert(IOCTL_AER_INPUT_PENDING == 0x1B2034);
static_assert(IOCTL_AER_VIEW_INPUT == 0x1B2038);
static_assert(IOCTL_AER_NO_OPERATION == 0x1B203C);
static_assert(IOCTL_AER_WAIT_UNTIL_SENT == 0x1B2078);
static_assert(IOCTL_AERCOM_ADD_PORT == 0x1B2190);
static_assert(IOCTL_AERCOM_REMOVE_PORT == 0x1B2194);
