// Whole receiving programs over loopback UDP, fed by the same paced sender: `quillcast
// receive` and ffmpeg's own UDP input (`ffmpeg -i "udp://...?overrun_nonfatal=1" -c copy -f
// null -`), each a process of its own, so that its CPU time is the whole program's. A run is
// judged by the bytes that came out and by the kernel's drop count for the receiving socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class Receiver { kQuillcast, kFfmpeg };

const char* ReceiverName(Receiver receiver);

// A receiver and the buffers it is given: quillcast's `--buffer BYTES` (the socket's receive
// buffer), ffmpeg's `buffer_size=BYTES` (the same) and `fifo_size=N` (its circular buffer
// between the socket and the demultiplexer, in 188-byte packets). 0: the program's default.
struct ReceiverConfig {
  Receiver receiver = Receiver::kQuillcast;
  size_t cbSocketBuffer = 0;
  size_t nFifoPackets = 0;  // ffmpeg only
  // quillcast only: receive without --out, so that the samples are counted and nothing is
  // written, as ffmpeg's -f null writes nothing.
  bool bNoOutputs = false;
};

struct ReceiverSetup {
  std::string toolPath;    // the quillcast program
  std::string ffmpegPath;  // ffmpeg
  // The stream's first 64 KiB, for quillcast's --header (which reads the whole file it is
  // given before it keeps the first 64 KiB).
  std::string headerPath;
  std::string workDirectory;  // the receivers' output and logs go below it, one run at a time
  int nFfmpegPort = 5004;
};

struct SenderFigures {
  uint64_t nDatagrams = 0;
  uint64_t nBytes = 0;
  double dSeconds = 0;       // from the first send to the last
  double dLatenessP99Us = 0;  // how late a datagram went out against its time
  double dLatenessMaxUs = 0;
  bool bFailed = false;       // a send failed
  bool bRealTime = false;     // it ran at a real-time priority
};

struct ReceiverRun {
  std::string error;  // the run could not be made; the figures below mean nothing
  SenderFigures sender;
  int64_t nDrops = -1;  // the kernel's drops for the receiving socket; -1 when not read
  // quillcast: payload bytes in the pins' files (without outputs, the summary's counts);
  // ffmpeg: bytes read from its UDP input.
  uint64_t nBytesOut = 0;
  uint64_t nBytesExpected = 0;
  uint64_t nOverruns = 0;   // ffmpeg: "Circular buffer overrun" messages
  // The receive buffer the system granted the receiving socket (Linux doubles the size asked
  // for, capped at twice net.core.rmem_max): quillcast's own summary says it; ffmpeg's is
  // read from its socket. -1: not known.
  int64_t nSocketBuffer = -1;
  double dCpuSeconds = 0;   // the whole receiving process, from its start to its exit
  uint64_t nSwitches = 0;   // its context switches
  double dWallSeconds = 0;  // its life
  bool bLossless = false;   // every byte out and no drop
  std::string tail;         // the end of its output, when something went wrong
};

// Starts the receiver, sends nDatagrams datagrams of cbDatagram bytes from the start of the
// stream at dBytesPerSecond, waits until the receiver has taken everything in, reads the
// socket's drop count, stops the receiver and waits for it. nExpectedBytes is what
// quillcast's pins deliver for the bytes sent (ffmpeg's figure is the bytes sent).
void RunReceiver(const ReceiverConfig& config, const ReceiverSetup& setup, const std::vector<uint8_t>& stream,
                 size_t cbDatagram, uint64_t nDatagrams, double dBytesPerSecond, uint64_t nExpectedBytes,
                 ReceiverRun* pRun);

}  // namespace bench
