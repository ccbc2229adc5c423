// The host tool's sample rows: every field as the table's readers parse it, also the
// extreme and negative times a re-based or joined stream can carry.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "Outputs.h"

namespace {

// Payload bytes and line ends come back unaltered. A missing file reads as an empty string, which
// fails the comparisons below.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns an empty string when no directory could be made; the tests assert on that before they
// build paths from it.
std::string MakeDirectory() {
  char szTemplate[] = "/tmp/quillcast-rows-XXXXXX";
  const char* pszDirectory = mkdtemp(szTemplate);
  return pszDirectory ? pszDirectory : "";
}

}  // namespace

TEST(SampleRecorderTest, RowsCarryEveryFieldAndEveryTime) {
  const std::string directory = MakeDirectory();
  ASSERT_FALSE(directory.empty());
  SampleRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(directory, &error)) << error;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  ASSERT_TRUE(recorder.AddPin("Video", mt, &error)) << error;
  ASSERT_TRUE(recorder.AddPin("Audio", mt, &error)) << error;

  // All records share this buffer, and the first field of a record says how many bytes of it
  // count: 5 takes everything, 3 takes {1, 2, 3}, 0 takes nothing.
  const BYTE payload[] = {1, 2, 3, 4, 5};
  struct Case {
    int nPin;
    SampleRecord record;
  } cases[] = {
      {0, {5, true, true, 0, 400000, true, false}},
      {0, {3, true, false, -2999, 0, false, true}},
      {1, {0, false, false, 7, 9, false, false}},
      {1,
       {1, true, true, std::numeric_limits<REFERENCE_TIME>::min(), std::numeric_limits<REFERENCE_TIME>::max(), true,
        true}},
  };
  for (const Case& c : cases) recorder.Record(c.nPin, c.record, payload);
  ASSERT_TRUE(recorder.Finish(&error)) << error;

  // A time whose flag is false is written as "-" whatever its value: the third record's 7 and 9 do
  // not appear. The sample number starts again at 0 for each pin, while the rows keep the order of
  // the calls.
  EXPECT_EQ(
      "pin\tsample\tbytes\tstart\tstop\tsync\tdiscontinuity\n"
      "0\t0\t5\t0\t400000\t1\t0\n"
      "0\t1\t3\t-2999\t-\t0\t1\n"
      "1\t0\t0\t-\t-\t0\t0\n"
      "1\t1\t1\t-9223372036854775808\t9223372036854775807\t1\t1\n",
      ReadWhole(directory + "/samples.tsv"));
  // The pin's file is its payloads end to end, 5 bytes and then 3, with nothing between them.
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x01\x02\x03", 8), ReadWhole(directory + "/0-Video.es"));
  std::filesystem::remove_all(directory);
}

// Counting only: every pin's samples and bytes, for the summary, and no file anywhere (the
// test runs it in an empty working directory).
TEST(SampleRecorderTest, CountOnlyCountsEveryPinAndWritesNothing) {
  const std::string directory = MakeDirectory();
  ASSERT_FALSE(directory.empty());
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before this directory is
  // checked and deleted.
  std::filesystem::current_path(directory);
  SampleRecorder recorder;
  // This takes the place of Open, so the recorder is never given a directory.
  recorder.CountOnly();
  std::string error;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  ASSERT_TRUE(recorder.AddPin("Video", mt, &error)) << error;
  ASSERT_TRUE(recorder.AddPin("Audio", mt, &error)) << error;
  const BYTE payload[] = {1, 2, 3, 4, 5};
  recorder.Record(0, {5, true, true, 0, 400000, true, false}, payload);
  recorder.Record(0, {3, false, false, 0, 0, false, false}, payload);
  recorder.Record(1, {4, true, false, 7, 0, false, true}, payload);
  // An index past the last pin is ignored: its 4 bytes are missing from the totals below, which
  // come to 5 + 3 + 4 = 12 bytes in 3 samples.
  recorder.Record(2, {4, true, false, 7, 0, false, true}, payload);  // no such pin
  ASSERT_TRUE(recorder.Finish(&error)) << error;
  std::filesystem::current_path(before);

  EXPECT_EQ(3u, recorder.TotalSamples());
  EXPECT_EQ(12u, recorder.TotalBytes());
  const std::string summary = recorder.PinSummary();
  EXPECT_NE(std::string::npos, summary.find("Video")) << summary;
  EXPECT_NE(std::string::npos, summary.find(": 2 samples, 8 bytes\n")) << summary;
  EXPECT_NE(std::string::npos, summary.find(": 1 samples, 4 bytes\n")) << summary;
  // Checked after Finish, so a file written only at the end would be noticed as well.
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  std::filesystem::remove_all(directory);
}
