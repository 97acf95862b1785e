// The far ends of a port in the engine tests: a scripted device (data and command listeners
// that answer every command-channel request and record what they received) and a relay that
// plays the service's part (reads the preamble, connects to the device, answers "OK",
// forwards bytes). Both listen on 127.0.0.1 with ephemeral ports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

using Bytes = std::string;

// A listening socket on 127.0.0.1:0 (or a given address).
int ListenLoopback(uint16_t* port, uint32_t address = 0x7F000001);
int ConnectLoopback(uint16_t port, uint32_t address = 0x7F000001);
bool SendAll(int fd, const void* data, size_t length);

class FakeDevice {
 public:
  FakeDevice();
  ~FakeDevice();
  uint16_t dataPort = 0;
  uint16_t cmdPort = 0;

  // Behaviour, changeable at any time.
  std::atomic<bool> refuseSettings{false};   // 0x2C answered with status bytes 0xFF
  std::atomic<bool> echo{false};             // data-channel bytes are sent back
  std::atomic<int> silentCode{-1};           // this request code is never answered
  std::atomic<int> refuseCode{-1};           // this request is answered code, 0xFF, 0xFF (not OK)
  std::atomic<int> answerDelayMs{0};         // every answer comes this late
  std::atomic<int> queueCount{0};            // count of 0x2F answers
  std::atomic<uint8_t> dsr{1}, cts{1}, dcd{0};
  std::atomic<bool> splitAnswers{false};     // each answer byte in its own segment
  std::atomic<bool> stallData{false};        // the data socket is not read

  // Raw bytes on a channel (reports, alive checks, serial data).
  void SendCommand(const Bytes& bytes);
  void SendData(const Bytes& bytes);
  // Closes the current connection of a channel.
  void DropCommand();
  void DropData();

  // Every request received on the command channel: code, length, parameters.
  std::vector<Bytes> Requests();
  std::vector<Bytes> RequestsWithCode(uint8_t code);
  void ClearRequests();
  Bytes DataReceived();
  size_t DataReceivedSize();
  Bytes DataOfConnection(int index);  // what the index-th data connection (from 0) brought
  void ClearData();
  int Connections(bool data);  // connections accepted so far
  // Waits until `n` requests with `code` were received.
  bool WaitRequests(uint8_t code, size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

 private:
  struct Channel {
    int listenFd = -1;
    int fd = -1;  // current connection (under lock)
    int accepted = 0;
    std::thread thread;
  };
  void Serve(bool data);
  void OnCommandBytes(int fd, Bytes& pending, const char* bytes, size_t n);
  void Answer(int fd, const Bytes& answer);

  std::mutex lock_;
  std::condition_variable changed_;
  Channel data_, cmd_;
  std::vector<Bytes> requests_;
  Bytes dataReceived_;
  std::vector<Bytes> dataByConnection_;
  std::atomic<bool> stopping_{false};
};

class Relay {
 public:
  // Forwards to the device's ports; reads preambles of `preambleLength` bytes (12 or 16).
  Relay(uint16_t deviceData, uint16_t deviceCmd, size_t preambleLength);
  ~Relay();
  uint16_t port = 0;

  std::atomic<bool> sendAck{true};  // false: close the data connection without "OK"
  // true: connections are accepted and their preambles read, then nothing is ever answered and
  // nothing reaches the device; the connections are closed once this is false again.
  std::atomic<bool> silent{false};
  std::string ack = "OK";

  std::vector<Bytes> Preambles();  // in the order of the connections; empty while unread
  int Sessions(bool data);
  bool WaitPreambles(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  // Ends the current local and device connections of a channel (as a service whose device
  // went away).
  void DropCommand();
  void DropData();

 private:
  struct Link {
    int local = -1;
    int device = -1;
  };
  void Accept();
  void Session(int local, size_t slot);
  void Drop(bool data);

  uint16_t deviceData_, deviceCmd_;
  size_t preambleLength_;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Bytes> preambles_;
  std::map<int, Link> links_;  // channel (0 command, 1 data) -> current link
  bool commandUp_ = false;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stopping_{false};
};

}  // namespace enginetest
