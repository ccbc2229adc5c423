// Transport streams as they arrive in practice: ffmpeg's mpegts muxer sends at the stream's
// own rate over loopback UDP (seven packets a datagram, or its own default size), and
// `quillcast receive udp://...` opens the address as a player does. Every pin's samples are
// whole payloads of ffmpeg's extraction of that stream, one after another; their times
// follow the stream's time stamps; the media types say what ffprobe says, and are those the
// same streams get in a program stream. Beside that: each of several programs, a constant
// mux rate with null packets, a receiver that joins mid-stream, senders that loop, and a
// relay of the test's own that drops or repeats datagrams on the way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolOutput.h"
#include "common/PortTable.h"
#include "streams/MediaFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tool_output::Quote;
using tool_output::ReadTable;
using tool_output::ReadText;
using tool_output::SummaryNumbers;

const size_t kChunkBytes = 32768;
const long long kTicksPerSecond = 10000000;  // REFERENCE_TIME
const char kMajorVideo[] = "{73646976-0000-0010-8000-00AA00389B71}";
const char kMajorAudio[] = "{73647561-0000-0010-8000-00AA00389B71}";
const char kSubtypeMpeg2Video[] = "{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}";
const char kSubtypeMpegAudio[] = "{00000050-0000-0010-8000-00AA00389B71}";
const char kSubtypeAc3[] = "{E06D802C-DB46-11CF-B4D1-00805F6CBBEA}";

// 32 ports of the run's own, below the range the system hands out for senders' sockets (from
// 32768 on Linux, where ffmpeg's sending socket could take one of ours) and outside the
// filter's scan, picked by the process so that two runs on one machine do not meet.
const int kFirstPort = 20000 + int(::getpid() % 380) * 32;

std::string DataPath(const std::string& name) { return std::string(QUILLCAST_TEST_DATA_DIR) + "/e2e-ts/" + name; }

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t Little32(const Bytes& b, size_t at) {
  return at + 4 > b.size()
             ? 0
             : uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t Little16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t(b[at] | (b[at + 1] << 8)); }
long long Little64(const Bytes& b, size_t at) {
  return (long long)(uint64_t(Little32(b, at)) | (uint64_t(Little32(b, at + 4)) << 32));
}

// ---- What one run of the tool wrote --------------------------------------------------------

struct Sample {
  size_t nBytes = 0;
  bool bHasStart = false;
  long long rtStart = 0;
  bool bDiscontinuity = false;
};

struct PinOutput {
  std::string name, major, subtype, formattype;
  Bytes payload;
  Bytes format;
  std::vector<Sample> samples;
};

struct ToolRun {
  int nExit = -1;
  std::string out, err;
  std::map<std::string, PinOutput> pins;  // by name
};

ToolRun LoadOutputs(const std::string& dir, int nExit, const std::string& out, const std::string& err) {
  ToolRun run;
  run.nExit = nExit;
  run.out = out;
  run.err = err;
  std::map<int, std::string> names;
  const auto pins = ReadTable(dir + "/pins.tsv");
  for (size_t i = 1; i < pins.size(); i++) {
    if (pins[i].size() < 8) continue;
    const std::string stem = dir + "/" + pins[i][0] + "-" + pins[i][1];
    PinOutput& pin = run.pins[pins[i][1]];
    pin.name = pins[i][1];
    pin.major = pins[i][2];
    pin.subtype = pins[i][3];
    pin.formattype = pins[i][4];
    pin.payload = streams::ReadFile(stem + ".es");
    pin.format = streams::ReadFile(stem + ".format");
    names[std::atoi(pins[i][0].c_str())] = pins[i][1];
  }
  const auto samples = ReadTable(dir + "/samples.tsv");
  for (size_t i = 1; i < samples.size(); i++) {
    if (samples[i].size() < 7 || !names.count(std::atoi(samples[i][0].c_str()))) continue;
    Sample sample;
    sample.nBytes = size_t(std::atoll(samples[i][2].c_str()));
    sample.bHasStart = samples[i][3] != "-";
    sample.rtStart = std::atoll(samples[i][3].c_str());
    sample.bDiscontinuity = samples[i][6] == "1";
    run.pins[names[std::atoi(samples[i][0].c_str())]].samples.push_back(sample);
  }
  return run;
}

// ---- Running it ----------------------------------------------------------------------------

// quillcast receive on a udp:// address, in the background until the stream has been quiet.
class Receive {
 public:
  Receive(const std::string& address, const std::string& options, const std::string& tag) : m_dir(DataPath(tag)) {
    RunCommand("rm -rf " + Quote(m_dir) + " && mkdir -p " + Quote(DataPath("")));
    m_outPath = m_dir + ".stdout";
    m_errPath = m_dir + ".stderr";
    const std::string command = "QUILLCAST_LOG_DIR=" + Quote(DataPath("")) + " timeout 120 " + Quote(QUILLCAST_TOOL) +
                                " receive " + Quote(address) + " --out " + Quote(m_dir) +
                                (options.find("--idle") == std::string::npos ? " --idle 3 " : " ") + options + " >" +
                                Quote(m_outPath) + " 2>" + Quote(m_errPath) + " </dev/null";
    m_thread = std::thread([this, command] { m_nExit = RunCommand(command); });
  }
  ~Receive() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Load listens on the address's port from the moment it is called.
  bool WaitUntilListening(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!IsUdpPortHeld(port)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  ToolRun Finish() {
    if (m_thread.joinable()) m_thread.join();
    return LoadOutputs(m_dir, m_nExit, ReadText(m_outPath), ReadText(m_errPath));
  }

 private:
  std::string m_dir, m_outPath, m_errPath;
  std::thread m_thread;
  int m_nExit = -1;
};

// ffmpeg as the real-time sender: -re, the file's streams copied into its mpegts muxer.
// pktSize 0: ffmpeg's own datagram size.
int SendWithFfmpeg(const std::string& input, const std::string& inputOptions, const std::string& outputOptions,
                   int port, int pktSize) {
  std::string url = "udp://127.0.0.1:" + std::to_string(port);
  if (pktSize > 0) url += "?pkt_size=" + std::to_string(pktSize);
  return RunCommand("timeout 120 /usr/bin/ffmpeg -nostdin -v error -re " + inputOptions + " -i " + Quote(input) +
                    " -map 0 -c copy " + outputOptions + " -f mpegts " + Quote(url) + " </dev/null");
}

// A path between sender and receiver that passes datagrams on, all but those it is told to
// drop (by number, from 0), and sends some twice. It ends once nothing has come for a while
// after the first datagram.
class Relay {
 public:
  struct Plan {
    size_t nSkipFirst = 0;    // a receiver that joins later: the first datagrams never reach it
    size_t nDropEvery = 0;    // every Nth after those is lost
    size_t nRepeatEvery = 0;  // every Nth is sent twice in a row
  };
  Relay(int listenPort, int toPort, const Plan& plan) : m_plan(plan) {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(listenPort));
    m_bOpen = m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int cbBuffer = 4 << 20;
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &cbBuffer, sizeof cbBuffer);
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_to.sin_port = htons(uint16_t(toPort));
    if (m_bOpen) m_thread = std::thread([this] { Pass(); });
  }
  ~Relay() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_socket >= 0) ::close(m_socket);
  }
  bool IsOpen() const { return m_bOpen; }
  size_t Received() const { return m_nReceived; }
  size_t Dropped() const { return m_nDropped; }
  size_t Repeated() const { return m_nRepeated; }
  void Finish() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Pass() {
    std::vector<uint8_t> datagram(65536);
    int nQuietPolls = 0;
    while (!m_bStop) {
      pollfd fd = {m_socket, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) {
        if (m_nReceived > 0 && ++nQuietPolls >= 30) return;  // 3 s after the stream
        continue;
      }
      nQuietPolls = 0;
      const ssize_t cb = ::recv(m_socket, datagram.data(), datagram.size(), 0);
      if (cb < 0) continue;
      const size_t n = m_nReceived++;
      if (n < m_plan.nSkipFirst) continue;
      const size_t nAfter = n - m_plan.nSkipFirst;
      if (m_plan.nDropEvery > 0 && nAfter % m_plan.nDropEvery == m_plan.nDropEvery - 1) {
        m_nDropped++;
        continue;
      }
      const int nCopies = m_plan.nRepeatEvery > 0 && nAfter % m_plan.nRepeatEvery == m_plan.nRepeatEvery - 1 ? 2 : 1;
      for (int i = 0; i < nCopies; i++)
        ::sendto(m_socket, datagram.data(), size_t(cb), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
      if (nCopies == 2) m_nRepeated++;
    }
  }

  Plan m_plan;
  int m_socket = -1;
  bool m_bOpen = false;
  sockaddr_in m_to = {};
  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<size_t> m_nReceived{0}, m_nDropped{0}, m_nRepeated{0};
};

// ---- What ffmpeg says about the stream -----------------------------------------------------

// One elementary stream of the input: ffmpeg's extraction, where each of its packets starts
// in it, and their time stamps.
struct Oracle {
  std::string codec;
  int nIndex = -1;
  Bytes bytes;
  std::vector<size_t> starts;       // packet start offsets in bytes, in order
  std::map<size_t, int64_t> ptsAt;  // offset -> 90 kHz stamp
  size_t cbLargestPacket = 0;
  streams::StreamProperties properties;
};

const char* RawFormat(const std::string& codec) {
  return codec == "mpeg2video" ? "mpeg2video" : codec == "mp2" ? "mp2" : codec == "ac3" ? "ac3" : nullptr;
}

const char* PinName(const std::string& codec) {
  return codec == "mpeg2video" ? "Video" : codec == "mp2" ? "Audio" : codec == "ac3" ? "AC3" : "";
}

// The streams the filter types, of the whole input or of one program ("p:N").
std::vector<Oracle> Oracles(const std::string& input, const std::string& select = "") {
  std::vector<Oracle> oracles;
  const auto packets = streams::ProbePackets(input);
  for (const auto& stream : streams::ProbeStreams(input, select)) {
    Oracle oracle;
    oracle.codec = stream.count("codec_name") ? stream.at("codec_name") : "";
    if (RawFormat(oracle.codec) == nullptr || !stream.count("index")) continue;
    oracle.nIndex = std::atoi(stream.at("index").c_str());
    oracle.properties = stream;
    oracle.bytes = streams::ReadFile(
        streams::ExtractElementaryStream(input, std::to_string(oracle.nIndex), RawFormat(oracle.codec)));
    size_t offset = 0;
    for (const auto& packet : packets) {
      if (packet.streamIndex != oracle.nIndex) continue;
      oracle.starts.push_back(offset);
      if (packet.pts != INT64_MIN) oracle.ptsAt[offset] = packet.pts;
      oracle.cbLargestPacket = std::max(oracle.cbLargestPacket, size_t(packet.size));
      offset += size_t(packet.size);
    }
    if (offset != oracle.bytes.size()) return {};  // the packets must add up to the extraction
    oracles.push_back(oracle);
  }
  return oracles;
}

// Where each sample lies in the extraction: each at one of its packet starts, each right
// after the one before unless some went missing between them (a gap).
struct Placement {
  bool bPlaced = false;
  std::string why;
  std::vector<size_t> offsets;    // one per sample
  std::vector<size_t> afterGaps;  // the samples that follow a gap
  size_t cbEnd = 0;               // where the last sample ends
};

Placement Place(const PinOutput& pin, const Oracle& oracle) {
  Placement placement;
  size_t cbPayload = 0, cbNext = 0;
  for (size_t i = 0; i < pin.samples.size(); i++) {
    const size_t cb = pin.samples[i].nBytes;
    if (cbPayload + cb > pin.payload.size()) {
      placement.why = "the payload file is shorter than its samples";
      return placement;
    }
    const uint8_t* p = pin.payload.data() + cbPayload;
    auto fits = [&](size_t at) {
      return at + cb <= oracle.bytes.size() && std::memcmp(oracle.bytes.data() + at, p, cb) == 0;
    };
    const bool bFollows =
        i > 0 && fits(cbNext) && std::binary_search(oracle.starts.begin(), oracle.starts.end(), cbNext);
    size_t at = cbNext;
    if (!bFollows) {
      auto start = std::lower_bound(oracle.starts.begin(), oracle.starts.end(), i == 0 ? 0 : cbNext);
      while (start != oracle.starts.end() && !fits(*start)) ++start;
      if (start == oracle.starts.end()) {
        placement.why = "sample " + std::to_string(i) + " (" + std::to_string(cb) +
                        " bytes) is no run of whole packets of ffmpeg's extraction after the one before";
        return placement;
      }
      at = *start;
      if (i > 0) placement.afterGaps.push_back(i);
    }
    placement.offsets.push_back(at);
    cbNext = at + cb;
    cbPayload += cb;
  }
  if (cbPayload != pin.payload.size()) {
    placement.why = "the payload file holds more than its samples";
    return placement;
  }
  placement.cbEnd = cbNext;
  placement.bPlaced = !pin.samples.empty();
  if (!placement.bPlaced) placement.why = "no samples";
  return placement;
}

// Sample times follow the stamps: the distance of each stamped sample from the first is the
// distance of their stamps (to within the rounding of each to 100 ns).
void ExpectTimesFollowTheStamps(const PinOutput& pin, const Oracle& oracle, const Placement& placement) {
  bool bFirst = true;
  long long rtFirst = 0;
  int64_t ptsFirst = 0;
  size_t nChecked = 0;
  for (size_t i = 0; i < pin.samples.size(); i++) {
    if (!pin.samples[i].bHasStart) continue;
    auto pts = oracle.ptsAt.find(placement.offsets[i]);
    ASSERT_NE(pts, oracle.ptsAt.end()) << "sample " << i << " has a time but its packet has no stamp";
    if (bFirst) {
      bFirst = false;
      rtFirst = pin.samples[i].rtStart;
      ptsFirst = pts->second;
      continue;
    }
    const long long expected = (pts->second - ptsFirst) * kTicksPerSecond / 90000;
    EXPECT_NEAR(double(pin.samples[i].rtStart - rtFirst), double(expected), 1.0) << "sample " << i;
    nChecked++;
  }
  EXPECT_GE(nChecked * 2, pin.samples.size()) << "most samples carry a time";
}

// The pin's type as ffprobe sees the stream, field by field of the format block.
void ExpectTypeAgreesWithFfprobe(const PinOutput& pin, const Oracle& oracle) {
  const auto& props = oracle.properties;
  auto number = [&](const char* pszKey) { return props.count(pszKey) ? std::atoll(props.at(pszKey).c_str()) : -1; };
  if (oracle.codec == "mpeg2video") {
    EXPECT_EQ(pin.major, kMajorVideo);
    EXPECT_EQ(pin.subtype, kSubtypeMpeg2Video);
    // MPEG1VIDEOINFO: the VIDEOINFOHEADER, then the start time code, the sequence header's
    // length and the header itself.
    ASSERT_GE(pin.format.size(), 96u);
    EXPECT_EQ((long long)Little32(pin.format, 52), number("width"));
    EXPECT_EQ((long long)Little32(pin.format, 56), number("height"));
    const std::string rate = props.count("r_frame_rate") ? props.at("r_frame_rate") : "";
    const long long num = std::atoll(rate.c_str()), den = std::atoll(rate.substr(rate.find('/') + 1).c_str());
    ASSERT_GT(num, 0);
    EXPECT_EQ(Little64(pin.format, 40), kTicksPerSecond * den / num) << "time per frame";
    const size_t cbHeader = Little32(pin.format, 92);
    ASSERT_EQ(pin.format.size(), 96 + cbHeader);
    const Bytes header(pin.format.begin() + 96, pin.format.end());
    EXPECT_TRUE(std::search(oracle.bytes.begin(), oracle.bytes.end(), header.begin(), header.end()) !=
                oracle.bytes.end())
        << "the sequence header is the stream's";
  } else {
    EXPECT_EQ(pin.major, kMajorAudio);
    EXPECT_EQ(pin.subtype, oracle.codec == "mp2" ? kSubtypeMpegAudio : kSubtypeAc3);
    ASSERT_GE(pin.format.size(), 18u);
    EXPECT_EQ(Little16(pin.format, 0), oracle.codec == "mp2" ? 0x0050 : 0x2000) << "format tag";
    // The AC-3 type names six channels whatever the frames carry (its decoders read them from
    // the frames); MPEG audio names the stream's.
    EXPECT_EQ((long long)Little16(pin.format, 2), oracle.codec == "mp2" ? number("channels") : 6);
    EXPECT_EQ((long long)Little32(pin.format, 4), number("sample_rate"));
    if (oracle.codec == "mp2") {
      ASSERT_GE(pin.format.size(), 24u);
      EXPECT_EQ(Little16(pin.format, 18), 2) << "Layer II";
      EXPECT_EQ((long long)Little32(pin.format, 20), number("bit_rate"));
    } else {
      EXPECT_EQ((long long)Little32(pin.format, 8) * 8, number("bit_rate"));
    }
  }
}

// A run's pins are the streams ffmpeg names, and each pin's samples are whole packets of its
// extraction, one after another, reaching to about the end: only the last chunk, which never
// completes, and the payload still open at the end may be missing.
void ExpectPinsAreTheStreams(const ToolRun& run, const std::vector<Oracle>& oracles, bool bTimes = true) {
  ASSERT_EQ(run.pins.size(), oracles.size()) << run.out << run.err;
  for (const Oracle& oracle : oracles) {
    SCOPED_TRACE(PinName(oracle.codec));
    auto found = run.pins.find(PinName(oracle.codec));
    ASSERT_NE(found, run.pins.end()) << run.out;
    const PinOutput& pin = found->second;
    ExpectTypeAgreesWithFfprobe(pin, oracle);
    const Placement placement = Place(pin, oracle);
    ASSERT_TRUE(placement.bPlaced) << placement.why;
    EXPECT_TRUE(placement.afterGaps.empty())
        << placement.afterGaps.size() << " gaps, the first before sample " << placement.afterGaps.front();
    EXPECT_GE(placement.cbEnd + 2 * kChunkBytes + oracle.cbLargestPacket, oracle.bytes.size())
        << "the samples end at " << placement.cbEnd << " of " << oracle.bytes.size();
    if (bTimes) ExpectTimesFollowTheStamps(pin, oracle, placement);
  }
}

// The summary's transport counts: packets, continuity errors, error packets, scrambled,
// section CRC errors, payloads dropped for a break, streams without a pin.
void ExpectTransportCounts(const ToolRun& run, bool bBreaks) {
  EXPECT_NE(run.out.find("stream: MPEG-2 transport stream\n"), std::string::npos) << run.out;
  const std::vector<long long> counts = SummaryNumbers(run.out, "transport stream: ");
  ASSERT_EQ(counts.size(), 7u) << run.out;
  const std::vector<long long> received = SummaryNumbers(run.out, "datagrams received: ");
  ASSERT_GE(received.size(), 2u) << run.out;
  // Every whole packet of the chunks handed on, give or take the one cut at the end; the
  // datagrams the first-bytes wait took in are handed on too, but counted on their own.
  const std::vector<long long> first = SummaryNumbers(run.out, "first bytes: ");
  ASSERT_GE(first.size(), 1u) << run.out;
  EXPECT_GE(counts[0] * 188 + 2 * (long long)kChunkBytes, received[1]) << run.out;
  EXPECT_LE(counts[0] * 188, received[1] + first[0] * (long long)kChunkBytes) << run.out;
  if (bBreaks) {
    EXPECT_GT(counts[1], 0) << run.out;
    EXPECT_GT(counts[5], 0) << run.out;
  } else {
    EXPECT_EQ(counts[1], 0) << run.out;
    EXPECT_EQ(counts[5], 0) << run.out;
  }
  EXPECT_EQ(counts[2], 0) << run.out;
  EXPECT_EQ(counts[3], 0) << run.out;
  EXPECT_EQ(counts[4], 0) << run.out;
  EXPECT_EQ(counts[6], 0) << run.out;
}

class TransportRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!streams::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe are not installed: the transport tests need them";
  }
};

// ---- The cases -----------------------------------------------------------------------------

TEST_F(TransportRoad, OneProgramFromFfmpegAtItsOwnRate) {
  const std::string input = streams::TransportStreamSingle();
  ASSERT_FALSE(input.empty());
  const std::vector<Oracle> oracles = Oracles(input);
  ASSERT_EQ(oracles.size(), 3u) << "ffprobe sees MPEG-2 video, mp2 and AC-3";
  struct Case {
    const char* pszName;
    int nPktSize;
  };
  const Case cases[] = {{"1316", 1316}, {"ffmpeg-default", 0}};
  int port = kFirstPort;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Receive receive("udp://@:" + std::to_string(port) + "?wait=30", "", std::string("single-") + c.pszName);
    ASSERT_TRUE(receive.WaitUntilListening(port));
    EXPECT_EQ(0, SendWithFfmpeg(input, "", "", port, c.nPktSize));
    const ToolRun run = receive.Finish();
    ASSERT_EQ(0, run.nExit) << run.out << run.err;
    ExpectPinsAreTheStreams(run, oracles);
    ExpectTransportCounts(run, false);
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    port++;
  }
}

// The same streams in a program stream (ffmpeg's remux of them) get the same pins, types and
// format blocks: every decoder that connects to a program stream's pins connects here.
TEST_F(TransportRoad, PinsAndTypesAreThoseOfTheSameStreamsInAProgramStream) {
  const std::string input = streams::TransportStreamSingle();
  const std::string programStream = streams::Remux(input, "", "-f vob", "quillcast-single.ts.vob");
  ASSERT_FALSE(programStream.empty());
  const std::string tsDir = DataPath("demux-ts"), psDir = DataPath("demux-ps");
  RunCommand("rm -rf " + Quote(tsDir) + " " + Quote(psDir) + " && mkdir -p " + Quote(DataPath("")));
  const std::string tool = "QUILLCAST_LOG_DIR=" + Quote(DataPath("")) + " timeout 180 " + Quote(QUILLCAST_TOOL);
  ASSERT_EQ(0, RunCommand(tool + " demux " + Quote(input) + " --out " + Quote(tsDir) + " >/dev/null 2>&1"));
  ASSERT_EQ(0, RunCommand(tool + " demux " + Quote(programStream) + " --out " + Quote(psDir) + " >/dev/null 2>&1"));
  const ToolRun ts = LoadOutputs(tsDir, 0, "", ""), ps = LoadOutputs(psDir, 0, "", "");
  ASSERT_EQ(ps.pins.size(), 3u);
  ASSERT_EQ(ts.pins.size(), ps.pins.size());
  for (const auto& pin : ps.pins) {
    SCOPED_TRACE(pin.first);
    ASSERT_TRUE(ts.pins.count(pin.first));
    const PinOutput& other = ts.pins.at(pin.first);
    EXPECT_EQ(other.major, pin.second.major);
    EXPECT_EQ(other.subtype, pin.second.subtype);
    EXPECT_EQ(other.formattype, pin.second.formattype);
    EXPECT_TRUE(other.format == pin.second.format) << "the format blocks differ";
    // A whole file sent from its start: every payload, but that a video payload of a transport
    // stream, whose length its header leaves open, ends only where the next one starts: the
    // last one never does.
    ASSERT_LE(other.payload.size(), pin.second.payload.size());
    EXPECT_TRUE(std::equal(other.payload.begin(), other.payload.end(), pin.second.payload.begin()));
    if (pin.first == "Video") {
      EXPECT_LT(pin.second.payload.size() - other.payload.size(), 65536u);
    } else {
      EXPECT_EQ(other.payload.size(), pin.second.payload.size()) << "an audio payload's length is in its header";
    }
  }
}

// Several programs: the first in the table by default, each when it is chosen (in the
// address, or with --program), and one that is not there is refused.
TEST_F(TransportRoad, EachProgramCanBeChosen) {
  const std::string input = streams::TransportStreamPrograms();
  ASSERT_FALSE(input.empty());
  const std::string programs = "-program program_num=101:st=0:st=1 -program program_num=202:st=2:st=3";
  struct Case {
    const char* pszName;
    const char* pszQuery;
    const char* pszOptions;
    const char* pszProgram;
  };
  // ffmpeg's muxer starts the first program's audio 69184 bytes into the stream: past the
  // default first bytes, so these runs wait for more.
  const Case cases[] = {
      {"default", "", "", "p:101"},
      {"address-202", "&program=202", "", "p:202"},
      {"address-101", "&program=101", "", "p:101"},
      {"option-202", "", "--program 202", "p:202"},
  };
  int port = kFirstPort + 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::vector<Oracle> oracles = Oracles(input, c.pszProgram);
    ASSERT_EQ(oracles.size(), 2u);
    Receive receive("udp://@:" + std::to_string(port) + "?wait=30&bytes=262144" + c.pszQuery, c.pszOptions,
                    std::string("program-") + c.pszName);
    ASSERT_TRUE(receive.WaitUntilListening(port));
    EXPECT_EQ(0, SendWithFfmpeg(input, "", programs, port, 1316));
    const ToolRun run = receive.Finish();
    ASSERT_EQ(0, run.nExit) << run.out << run.err;
    ExpectPinsAreTheStreams(run, oracles);
    port++;
  }

  // A program the table does not hold: refused, and no pin is made.
  Receive receive("udp://@:" + std::to_string(port) + "?wait=30&program=303", "", "program-missing");
  ASSERT_TRUE(receive.WaitUntilListening(port));
  SendWithFfmpeg(input, "", programs, port, 1316);
  const ToolRun run = receive.Finish();
  EXPECT_NE(0, run.nExit) << run.out;
  EXPECT_NE(run.err.find("303"), std::string::npos) << "the refusal names the program: " << run.err;
  EXPECT_TRUE(run.pins.empty());
}

// A constant mux rate: null packets fill the stream between the payloads.
TEST_F(TransportRoad, ConstantMuxRateWithNullPackets) {
  const std::string input = streams::TransportStreamMuxrate();
  ASSERT_FALSE(input.empty());
  const Bytes bytes = streams::ReadFile(input);
  size_t nNull = 0;
  for (size_t i = 0; i + 188 <= bytes.size(); i += 188)
    nNull += (((bytes[i + 1] & 0x1F) << 8) | bytes[i + 2]) == 0x1FFF;
  ASSERT_GT(nNull * 4, bytes.size() / 188) << "a quarter of the packets are null packets";
  const int port = kFirstPort + 7;
  Receive receive("udp://@:" + std::to_string(port) + "?wait=30", "", "muxrate");
  ASSERT_TRUE(receive.WaitUntilListening(port));
  EXPECT_EQ(0, SendWithFfmpeg(input, "", "-muxrate 4000k", port, 1316));
  const ToolRun run = receive.Finish();
  ASSERT_EQ(0, run.nExit) << run.out << run.err;
  ExpectPinsAreTheStreams(run, Oracles(input));
  ExpectTransportCounts(run, false);
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
}

// A receiver that joins a stream already under way: its first datagram starts mid-packet
// (ffmpeg's own datagram size is no multiple of 188) and mid-payload, far from the tables.
TEST_F(TransportRoad, AReceiverJoiningMidStream) {
  const std::string input = streams::TransportStreamSingle();
  ASSERT_FALSE(input.empty());
  const int port = kFirstPort + 8, relayPort = kFirstPort + 20;
  Relay::Plan plan;
  plan.nSkipFirst = streams::ReadFile(input).size() / 1472 / 3;  // the first third
  Receive receive("udp://@:" + std::to_string(port) + "?wait=30", "", "join");
  ASSERT_TRUE(receive.WaitUntilListening(port));
  Relay relay(relayPort, port, plan);
  ASSERT_TRUE(relay.IsOpen());
  EXPECT_EQ(0, SendWithFfmpeg(input, "", "", relayPort, 0));
  relay.Finish();
  const ToolRun run = receive.Finish();
  ASSERT_EQ(0, run.nExit) << run.out << run.err;
  const std::vector<Oracle> oracles = Oracles(input);
  ExpectPinsAreTheStreams(run, oracles);
  for (const Oracle& oracle : oracles) {
    SCOPED_TRACE(PinName(oracle.codec));
    const Placement placement = Place(run.pins.at(PinName(oracle.codec)), oracle);
    ASSERT_TRUE(placement.bPlaced);
    // A third of the datagrams went by; audio is muxed a little ahead of the video it goes
    // with, so its first sample lies a little nearer the start.
    EXPECT_GT(placement.offsets.front(), oracle.bytes.size() / 6) << "joined mid-way, yet has the stream's start";
  }
}

// Senders that loop a clip. ffmpeg's -stream_loop stamps the second round on from the first:
// nothing to mark. A sender that loops the clip with its own clock going on (the clip, then
// the clip 5 s later, sent by ffmpeg with -copyts) makes the stamps and the clock jump 2 s
// ahead at the loop: times go on downstream without the jump, and the first sample after it
// on each pin is marked a discontinuity.
TEST_F(TransportRoad, ALoopingSender) {
  const std::string input = streams::TransportStreamMuxrate();
  ASSERT_FALSE(input.empty());
  const std::string later = streams::Remux(input, "", "-output_ts_offset 5 -f mpegts", "quillcast-muxrate-later.ts");
  ASSERT_FALSE(later.empty());
  const std::string jumping = DataPath("muxrate-then-later.ts");
  {
    RunCommand("mkdir -p " + Quote(DataPath("")));
    Bytes both = streams::ReadFile(input);
    const Bytes second = streams::ReadFile(later);
    both.insert(both.end(), second.begin(), second.end());
    std::ofstream(jumping, std::ios::binary)
        .write(reinterpret_cast<const char*>(both.data()), std::streamsize(both.size()));
  }
  struct Case {
    const char* pszName;
    std::string input;
    const char* pszInputOptions;
    bool bJump;
  };
  const Case cases[] = {{"restamped", input, "-stream_loop 1", false}, {"clock-jump", jumping, "-copyts", true}};
  int port = kFirstPort + 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // What ffmpeg sends, made into a file: the oracle.
    const std::string looped =
        streams::Remux(c.input, c.pszInputOptions, "-f mpegts", std::string("quillcast-loop-") + c.pszName + ".ts");
    ASSERT_FALSE(looped.empty());
    std::vector<Oracle> oracles = Oracles(looped);
    const std::vector<Oracle> once = Oracles(input);
    ASSERT_EQ(oracles.size(), 2u);
    ASSERT_EQ(once.size(), 2u);
    // ffprobe guesses the frame rate of the looped stream from stamps that jump: the clip's own.
    for (size_t k = 0; k < oracles.size(); k++) oracles[k].properties = once[k].properties;
    // ffmpeg -re waits out the jump: the receiver waits longer for the quiet at the end.
    Receive receive("udp://@:" + std::to_string(port) + "?wait=30", "--idle 6", std::string("loop-") + c.pszName);
    ASSERT_TRUE(receive.WaitUntilListening(port));
    EXPECT_EQ(0, SendWithFfmpeg(c.input, c.pszInputOptions, "", port, 1316));
    const ToolRun run = receive.Finish();
    ASSERT_EQ(0, run.nExit) << run.out << run.err;
    ExpectPinsAreTheStreams(run, oracles, !c.bJump);

    for (size_t k = 0; k < oracles.size(); k++) {
      const Oracle& oracle = oracles[k];
      SCOPED_TRACE(PinName(oracle.codec));
      const PinOutput& pin = run.pins.at(PinName(oracle.codec));
      const Placement placement = Place(pin, oracle);
      ASSERT_TRUE(placement.bPlaced) << placement.why;
      ASSERT_LT(placement.offsets.front(), once[k].bytes.size()) << "the first round reached the pin";
      // Where the second round begins in the pin's samples.
      const size_t cbRound = once[k].bytes.size();
      size_t nLoop = 0;
      while (nLoop < placement.offsets.size() && placement.offsets[nLoop] < cbRound) nLoop++;
      ASSERT_LT(nLoop, placement.offsets.size()) << "the second round reached the pin";
      EXPECT_EQ(placement.offsets[nLoop], cbRound) << "the second round starts with a whole payload";
      for (size_t i = 1; i < pin.samples.size(); i++) {
        EXPECT_EQ(pin.samples[i].bDiscontinuity, c.bJump && i == nLoop) << "sample " << i;
      }
      // Downstream the times never jump: the loop goes on at the stream's own pace.
      long long rtLast = -1;
      for (size_t i = 0; i < pin.samples.size(); i++) {
        if (!pin.samples[i].bHasStart) continue;
        if (rtLast >= 0) {
          EXPECT_GE(pin.samples[i].rtStart, rtLast) << "sample " << i;
          EXPECT_LT(pin.samples[i].rtStart - rtLast, kTicksPerSecond / 2) << "sample " << i;
        }
        rtLast = pin.samples[i].rtStart;
      }
      if (c.bJump) {
        // Within each round the times still follow the stamps.
        PinOutput first = pin, second = pin;
        first.samples.resize(nLoop);
        size_t cbFirst = 0;
        for (const Sample& sample : first.samples) cbFirst += sample.nBytes;
        first.payload.resize(cbFirst);
        second.samples.erase(second.samples.begin(), second.samples.begin() + ptrdiff_t(nLoop));
        second.payload.erase(second.payload.begin(), second.payload.begin() + ptrdiff_t(first.payload.size()));
        for (const PinOutput* pRound : {&first, &second}) {
          const Placement roundPlacement = Place(*pRound, oracle);
          ASSERT_TRUE(roundPlacement.bPlaced) << roundPlacement.why;
          ExpectTimesFollowTheStamps(*pRound, oracle, roundPlacement);
        }
      }
    }
    port++;
  }
}

// A path that loses or repeats datagrams. A datagram lost or repeated among seven packets
// breaks the continuity of the PIDs in it: the summary counts the errors, the payloads they
// cut are never delivered, the next sample of the pin is marked, and every sample delivered
// is still a whole payload of ffmpeg's extraction. A packet repeated on its own (one packet a
// datagram) is allowed: nothing is lost.
TEST_F(TransportRoad, APathThatDropsOrRepeatsDatagrams) {
  const std::string input = streams::TransportStreamSingle();
  ASSERT_FALSE(input.empty());
  const std::vector<Oracle> oracles = Oracles(input);
  ASSERT_EQ(oracles.size(), 3u);
  struct Case {
    const char* pszName;
    int nPktSize;
    Relay::Plan plan;
    bool bBreaks;
  };
  Relay::Plan drop, repeat;
  drop.nDropEvery = 97;
  repeat.nRepeatEvery = 89;
  const Case cases[] = {
      {"drop-1316", 1316, drop, true},
      {"repeat-1316", 1316, repeat, true},
      {"repeat-188", 188, repeat, false},
  };
  int port = kFirstPort + 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const int relayPort = port + 10;
    Receive receive("udp://@:" + std::to_string(port) + "?wait=30", "", std::string("relay-") + c.pszName);
    ASSERT_TRUE(receive.WaitUntilListening(port));
    Relay relay(relayPort, port, c.plan);
    ASSERT_TRUE(relay.IsOpen());
    EXPECT_EQ(0, SendWithFfmpeg(input, "", "", relayPort, c.nPktSize));
    relay.Finish();
    EXPECT_GT(relay.Dropped() + relay.Repeated(), 5u);
    const ToolRun run = receive.Finish();
    ASSERT_EQ(0, run.nExit) << run.out << run.err;
    ExpectTransportCounts(run, c.bBreaks);
    if (!c.bBreaks) {
      ExpectPinsAreTheStreams(run, oracles);
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
      port++;
      continue;
    }
    ASSERT_EQ(run.pins.size(), oracles.size());
    size_t nGaps = 0;
    for (const Oracle& oracle : oracles) {
      SCOPED_TRACE(PinName(oracle.codec));
      const PinOutput& pin = run.pins.at(PinName(oracle.codec));
      const Placement placement = Place(pin, oracle);
      ASSERT_TRUE(placement.bPlaced) << placement.why;
      nGaps += placement.afterGaps.size();
      // Audio repeats itself every few frames, so a gap there may not show; the video never does.
      if (oracle.codec == "mpeg2video") {
        EXPECT_FALSE(placement.afterGaps.empty());
        for (size_t i : placement.afterGaps) EXPECT_TRUE(pin.samples[i].bDiscontinuity) << "sample " << i;
      }
      EXPECT_GE(placement.cbEnd + 2 * kChunkBytes + oracle.cbLargestPacket, oracle.bytes.size());
    }
    EXPECT_GT(nGaps, 0u);
    EXPECT_NE(run.err.find("warning"), std::string::npos) << "continuity errors are losses: " << run.err;
    port++;
  }
}

}  // namespace
