/*
 * Checks the mode-argument parser and applier with no port at all. Each argument is parsed into
 * one ModeChanges, which ApplyModeChanges then writes over the DCB and time-outs of a freshly
 * opened port, so a test can see that only the named fields change. Refused arguments must give a
 * message that quotes the argument and lists the allowed values. FormatPortReport must print one
 * labelled line for each DCB, time-out, modem, error, queue and counter item.
 */
#include "platform/aermode/modeargs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using aer::mode::ModeChanges;

// A port as it is after an open: 9600,n,8,1, DTR and RTS on, no flow control, no time-outs.
DCB FreshDcb() {
  // Zeroing the whole structure first means every field the helper does not set starts at 0. The
  // tests rely on that, for example to check that fOutxDsrFlow stays 0 when ODSR is not named.
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 9600;
  dcb.ByteSize = 8;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

// Parses all arguments into one shared ModeChanges, so they add up before a single apply. A parse
// failure is recorded as a test failure, but the other arguments still apply. With a null
// `timeouts`, the time-outs go to a local throwaway, so callers that only look at the DCB can
// leave them out.
DCB Apply(const std::vector<std::string>& arguments, COMMTIMEOUTS* timeouts = nullptr) {
  ModeChanges changes;
  for (const std::string& argument : arguments) {
    std::string error;
    // `error` is new for each argument, so a message streamed for one failure never carries text
    // from an earlier argument.
    EXPECT_TRUE(aer::mode::ParseModeArgument(argument, &changes, &error)) << argument << ": " << error;
  }
  DCB dcb = FreshDcb();
  COMMTIMEOUTS ignored = {};
  aer::mode::ApplyModeChanges(changes, &dcb, timeouts != nullptr ? timeouts : &ignored);
  return dcb;
}

TEST(ModeArgsTest, SettingsChangeOnlyWhatTheyName) {
  // Upper-case names and values here, and lower-case ones in the second set, show that the parser
  // accepts either case.
  DCB dcb = Apply({"BAUD=14400", "PARITY=E", "DATA=7", "STOP=1", "XON=ON", "DTR=OFF", "RTS=ON", "OCTS=ON"});
  EXPECT_EQ(dcb.BaudRate, 14400u);
  EXPECT_EQ(dcb.Parity, EVENPARITY);
  EXPECT_EQ(dcb.fParity, 1u);
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fOutX, 1u);
  EXPECT_EQ(dcb.fInX, 1u);
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u) << "ODSR was not named";
  EXPECT_EQ(dcb.XonChar, 0x11);

  // "baud=96" is two digits, so it expands to the classic 9600 rather than being taken as 96 baud.
  dcb = Apply({"parity=n", "stop=1.5", "data=5", "rts=tg", "dtr=hs", "odsr=on", "idsr=on", "baud=96"});
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.fParity, 0u);
  EXPECT_EQ(dcb.StopBits, ONE5STOPBITS);
  EXPECT_EQ(dcb.ByteSize, 5);
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_TOGGLE));
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_HANDSHAKE));
  EXPECT_EQ(dcb.fOutxDsrFlow, 1u);
  EXPECT_EQ(dcb.fDsrSensitivity, 1u);
  EXPECT_EQ(dcb.BaudRate, 9600u) << "two digits stand for the classic rate, as in mode";

  // "19" expands to 19200, while "921600" has more than two digits and is taken as written.
  EXPECT_EQ(Apply({"BAUD=19"}).BaudRate, 19200u);
  EXPECT_EQ(Apply({"BAUD=921600"}).BaudRate, 921600u);
  EXPECT_EQ(Apply({"PARITY=SPACE"}).Parity, SPACEPARITY);
}

TEST(ModeArgsTest, TimeoutSwitchesTheWriteLimit) {
  // The fields are, in order, ReadInterval, ReadTotalMultiplier, ReadTotalConstant,
  // WriteTotalMultiplier and WriteTotalConstant. Nonzero starting values show which ones TO
  // overwrites: it sets the read interval and the write multiplier to 0.
  COMMTIMEOUTS timeouts = {5, 6, 7, 8, 9};
  Apply({"TO=ON"}, &timeouts);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, aer::mode::kWriteTimeoutMs);
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  Apply({"TO=OFF"}, &timeouts);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
  // BAUD alone must leave the third field, ReadTotalTimeoutConstant 7, as it was.
  COMMTIMEOUTS kept = {5, 6, 7, 8, 9};
  Apply({"BAUD=1200"}, &kept);
  EXPECT_EQ(kept.ReadTotalTimeoutConstant, 7u) << "time-outs stay unless TO is named";
}

TEST(ModeArgsTest, BadArgumentsAreNamedWithWhatIsAllowed) {
  struct Case {
    const char* argument;
    const char* mentions;
  } cases[] = {
      {"SPEED=9600", "unknown setting"}, {"BAUD", "needs a value"},   {"BAUD=", "BAUD must be"},
      {"BAUD=fast", "BAUD must be"},     {"BAUD=0", "BAUD must be"},  {"BAUD=-9600", "BAUD must be"},
      {"PARITY=X", "N, E, O, M or S"},   {"DATA=9", "5, 6, 7 or 8"},  {"DATA=78", "5, 6, 7 or 8"},
      {"STOP=3", "1, 1.5 or 2"},         {"XON=YES", "ON or OFF"},    {"DTR=TG", "ON, OFF or HS"},
      {"RTS=1", "ON, OFF, HS or TG"},    {"TO=", "ON or OFF"},        {"=ON", "unknown setting"},
  };
  // Each case gets a fresh ModeChanges. "DATA=78" must fail even though it starts with a valid
  // digit, which shows that the whole value is checked.
  for (const Case& c : cases) {
    ModeChanges changes;
    std::string error;
    EXPECT_FALSE(aer::mode::ParseModeArgument(c.argument, &changes, &error)) << c.argument;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.argument << " gave: " << error;
    EXPECT_NE(error.find(c.argument), std::string::npos) << "the message quotes the argument: " << error;
  }
}

TEST(ModeArgsTest, ReportHasOneLinePerItem) {
  aer::mode::PortReport report = {};
  report.dcb = FreshDcb();
  report.dcb.BaudRate = 14400;
  report.dcb.Parity = MARKPARITY;
  report.dcb.ByteSize = 7;
  report.dcb.StopBits = TWOSTOPBITS;
  report.dcb.fOutxCtsFlow = 1;
  report.dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  report.dcb.fDtrControl = DTR_CONTROL_DISABLE;
  // A nonzero write constant is what the report shows as "Timeout: ON".
  report.timeouts.WriteTotalTimeoutConstant = 60000;
  // CTS and RLSD set while DSR and RING are clear. RLSD is printed under the label DCD.
  report.modemStatus = MS_CTS_ON | MS_RLSD_ON;
  // CE_FRAME (0x8) | CE_RXPARITY (0x4) = 0xC, printed as four hex digits: 0x000C.
  report.errors = CE_FRAME | CE_RXPARITY;
  report.comStat.cbInQue = 12;
  report.comStat.cbOutQue = 3;
  report.stats.ReceivedCount = 1000;
  report.stats.TransmittedCount = 2000;
  report.stats.ParityErrorCount = 4;
  std::string text = aer::mode::FormatPortReport("COM5", report);
  const char* expected[] = {
      "Status for device COM5:\n-----------------------\n",
      "    Baud:                         14400\n",
      "    Parity:                       Mark\n",
      "    Data Bits:                    7\n",
      "    Stop Bits:                    2\n",
      "    Timeout:                      ON\n",
      "    Write total timeout constant: 60000\n",
      "    XON/XOFF:                     OFF\n",
      "    XON character:                0x11\n",
      "    CTS handshaking:              ON\n",
      "    DSR handshaking:              OFF\n",
      "    DTR circuit:                  OFF\n",
      "    RTS circuit:                  HANDSHAKE\n",
      "    CTS:                          ON\n",
      "    DSR:                          OFF\n",
      "    RING:                         OFF\n",
      "    DCD:                          ON\n",
      "    Errors:                       0x000C\n",
      "    In queue:                     12\n",
      "    Out queue:                    3\n",
      "    Received:                     1000\n",
      "    Transmitted:                  2000\n",
      "    Parity errors:                4\n",
  };
  // Each expected line is searched for anywhere in the text, so this checks that each line is
  // present but not their order.
  for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
}

}  // namespace
