// The polling report, byte for byte, from a hit table with known contents:
// a fixed date and version word, scripted tick counts, and a debug-help
// library with known names. Paths that cannot be opened change nothing.
#include <filesystem>
#include <string>

#include "sampling/hit_table.h"
#include "sampling/sampler.h"
#include "state/profiler_state.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/fake_sampling.h"
#include "tests/support/fake_system.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

namespace fs = std::filesystem;
using report_files::OnDisk;
using report_files::ReadBytes;

// Its low 28 bits are 0x1000, above the 0x100 of kOutside, so Render's rows come second although
// its full address is smaller.
constexpr std::uint64_t Render = 0x140001000;
constexpr std::uint64_t kOutside = 0x7FF800000100;  // nothing is known of it; low 28 bits 0x100

// A test calls Poll to fill a stopped Sampler, then Dump to write the report and get its bytes
// back. Expected text is written with plain line feeds and passed through OnDisk before it is
// compared with those bytes.
class PollReport : public SessionTest {
 protected:
  void SetUp() override {
    fake_system::Reset();
    fake_sampling::Reset();  // no instruction pointer: the sampler thread books nothing itself
    fake_debug_help::Reset();
    fake_debug_help::AddModule(0x140000000, 0x10000, "app");
    fake_debug_help::AddSymbol(Render, 0x100, L"Render");
    fake_debug_help::AddLine(Render, 0x10, L"C:\\src\\draw.cpp", 80);
    fake_debug_help::AddLine(Render + 0x10, 0xF0, L"C:\\src\\draw.cpp", 88);
    InitProfiler(nullptr);
    gMicroSecsPerTick = 2.5;
  }
  // Needed after tests whose last dump leaves FMT_CLEAR out, since they still hold a Sampler here.
  void TearDown() override { ClearPoll(); }

  // Polling ran from tick 5000 to 5250; 40 passes booked 37 hits 0x1F into
  // Render, one at its start and two outside any module. Booked here, as
  // the sampler thread would, while it is paused.
  void Poll() {
    // The clock is set before each call so that the report's millisecs is 5250 - 5000 = 250.
    fake_clock::SetTick(5000);
    ASSERT_EQ(StartPoll(), 1);
    fake_clock::SetTick(5250);
    ASSERT_EQ(StopPoll(), 1);
    for (int i = 0; i < 37; ++i) BookSample(*gSampler, Render + 0x1F);
    BookSample(*gSampler, Render);
    BookSample(*gSampler, kOutside);
    BookSample(*gSampler, kOutside);
    // The "total hits" line prints this field and not the sum of the rows, so it has to be set by
    // hand. Here both are 37 + 1 + 2 = 40.
    gSampler->samples = 40;
  }

  // The options must be set first, because DumpPoll takes only the path. The bytes are returned
  // even when the result check fails.
  std::string Dump(int flags, const std::wstring& name = L"poll.txt", int expected = 1) {
    FormatProfiler(flags);
    const fs::path path = scratch_.File(name);
    EXPECT_EQ(DumpPoll(path.wstring().c_str()), expected);
    return ReadBytes(path);
  }

  report_files::Scratch scratch_;
  // As fixture members, these two are constructed before SetUp and destroyed after TearDown, so
  // they cover InitProfiler and every dump.
  test_env::Scoped utf8_{"ARDO_TEXT_UTF8", nullptr};
  test_env::Scoped codePage_{"ARDO_LANGUAGE_CODEPAGE", "1252"};
};

// Stops before the lines from "starts" to "millisecs", whose values each test supplies.
const std::string kHeader =
    "Polling summary\n"
    "Tue Mar 03 09:05:07 2026\n"
    "WinNT 6.2\n"
    "\n"
    "gMicroSecsPerTick\t2.5\n";

// Both blank lines belong to the list: with FMT_MODULES alone they are still printed, and without
// it the column heading directly follows what comes before.
const std::string kModuleList =
    "\n"
    "module\t\tbase\n"
    "app\t\t0000000140000000\n"
    "\n";

// An address without a symbol prints itself as the function and leaves only the separators "!@" of
// module!file@line. An offset is added in hexadecimal, and left out when it is 0.
TEST_F(PollReport, DefaultOptions) {
  Poll();
  // Rows in walk order: the outside address, larger but with the smallest
  // low 28 bits, comes first.
  EXPECT_EQ(Dump(TUPO_DEFAULT_FORMAT),
            OnDisk(kHeader +
                   "starts\t1\n"
                   "total hits\t40\n"
                   "total addrs\t3\n"
                   "millisecs\t250\n" +
                   kModuleList +
                   " Hits\tFunction\tModule\t\n"
                   "    2\t00007FF800000100\t!@\t\n"
                   "    1\tRender\tapp!C:\\src\\draw.cpp@80\t\n"
                   "   37\tRender + 1f\tapp!C:\\src\\draw.cpp@88\t\n"));
  // FMT_CLEAR is in the defaults.
  EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_IDLE));
  // Clearing destroys the Sampler and gives back every block that the hit table took.
  EXPECT_EQ(gSampler, nullptr);
  EXPECT_EQ(fake_sampling::LiveBlocks(), 0);
}

TEST_F(PollReport, AddressColumnAndTwoDumpsWithoutClear) {
  Poll();
  // FMT_CLEAR has to be masked out of the defaults, or the first dump would end the Sampler and
  // leave the second nothing to report.
  const int flags = (TUPO_DEFAULT_FORMAT | FMT_ADDRESS) & ~FMT_CLEAR;
  const std::string first = Dump(flags, L"first.txt");
  EXPECT_EQ(first, OnDisk(kHeader +
                          "starts\t1\n"
                          "total hits\t40\n"
                          "total addrs\t3\n"
                          "millisecs\t250\n" +
                          kModuleList +
                          " Hits\t         Address\tFunction\tModule\t\n"
                          "    2\t00007FF800000100\t\t!@\t\n"
                          "    1\t0000000140001000\tRender\tapp!C:\\src\\draw.cpp@80\t\n"
                          "   37\t000000014000101F\tRender + 1f\tapp!C:\\src\\draw.cpp@88\t\n"));
  // The first dump paused again; that added nothing, and the data stayed.
  fake_clock::SetTick(9000);
  // The clock has moved to 9000, so a dump that measured up to the present would print 9000 - 5000
  // = 4000 instead of 250.
  EXPECT_EQ(Dump(flags, L"second.txt"), first);
  EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_STOPPED));
}

TEST_F(PollReport, SectionsAndColumnsFollowTheOptions) {
  struct Case {
    const char* name;
    int flags;
    std::string expected;
  };
  // Without FMT_MODULE the heading loses its column, but each row keeps the tab of the empty cell,
  // so rows have one tab more than the heading. None of these options includes FMT_CLEAR, so one
  // Poll serves all the cases.
  const Case cases[] = {
      {"no header, no module list: the heading comes first", FMT_MODULE,
       " Hits\tFunction\tModule\t\n"
       "    2\t00007FF800000100\t!@\t\n"
       "    1\tRender\tapp!C:\\src\\draw.cpp@80\t\n"
       "   37\tRender + 1f\tapp!C:\\src\\draw.cpp@88\t\n"},
      {"no module column", FMT_ADDRESS,
       " Hits\t         Address\tFunction\t\n"
       "    2\t00007FF800000100\t\t\t\n"
       "    1\t0000000140001000\tRender\t\t\n"
       "   37\t000000014000101F\tRender + 1f\t\t\n"},
      {"the module list without a header", FMT_MODULES,
       kModuleList +
           " Hits\tFunction\t\n"
           "    2\t00007FF800000100\t\t\n"
           "    1\tRender\t\t\n"
           "   37\tRender + 1f\t\t\n"},
  };
  Poll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same poll.txt, so an exact match also requires that a dump replaces the
    // earlier contents instead of appending.
    EXPECT_EQ(Dump(c.flags), OnDisk(c.expected));
  }
}

TEST_F(PollReport, ControlCharactersInNamesKeepTheLayout) {
  // A name whose line feed would start a line that reads as a row of its own.
  fake_debug_help::Reset();
  // Each control character becomes one question mark, so "app\tx" prints as "app?x" both in the
  // module list and in the rows, and a carriage return with line feed prints as two.
  fake_debug_help::AddModule(0x140000000, 0x10000, "app\tx");
  fake_debug_help::AddSymbol(Render, 0x100, L"Render\r\n 9999\tFake");
  fake_debug_help::AddLine(Render, 0x100, L"C:\\src\\draw\x1B.cpp", 80);
  Poll();
  EXPECT_EQ(Dump(FMT_MODULES | FMT_ADDRESS | FMT_MODULE),
            OnDisk("\n"
                   "module\t\tbase\n"
                   "app?x\t\t0000000140000000\n"
                   "\n"
                   " Hits\t         Address\tFunction\tModule\t\n"
                   "    2\t00007FF800000100\t\t!@\t\n"
                   "    1\t0000000140001000\tRender?? 9999?Fake\tapp?x!C:\\src\\draw?.cpp@80\t\n"
                   "   37\t000000014000101F\tRender?? 9999?Fake + 1f\tapp?x!C:\\src\\draw?.cpp@80\t\n"));
}

TEST_F(PollReport, EmptyTableAndSummaryValuesBeyondThirtyOneBits) {
  fake_clock::SetTick(0);
  ASSERT_EQ(StartPoll(), 1);
  // The difference is 2147483653, which printed as a signed 32-bit number is 2147483653 -
  // 4294967296 = -2147483643. In the same way a samples value of 0xFFFFFFFF prints as -1. With
  // nothing booked, the report ends after the column heading.
  fake_clock::SetTick(0x80000005u);  // about 25 days of polling
  ASSERT_EQ(StopPoll(), 1);
  gSampler->samples = 0xFFFFFFFFu;  // every read failed, say
  EXPECT_EQ(Dump(FMT_HEADER | FMT_MODULE), OnDisk(kHeader +
                                                  "starts\t1\n"
                                                  "total hits\t-1\n"
                                                  "total addrs\t0\n"
                                                  "millisecs\t-2147483643\n"
                                                  " Hits\tFunction\tModule\t\n"));
}

TEST_F(PollReport, HitsPrintTheirLowThirtyTwoBits) {
  Poll();
  // 70000 is more than 16 bits can hold and fills the five-character hits column exactly. Offset
  // 0x40 is a new address, so its count is not mixed with the 37 hits at 0x1F.
  for (int i = 0; i < 70000; ++i) BookSample(*gSampler, Render + 0x40);
  const std::string report = Dump(FMT_MODULE);
  EXPECT_NE(report.find(OnDisk("70000\tRender + 40\tapp!C:\\src\\draw.cpp@88\t\n")), std::string::npos) << report;
}

TEST_F(PollReport, PathsThatCannotBeOpenedChangeNothing) {
  Poll();
  const fs::path directory = scratch_.File(L"sub");
  fs::create_directory(directory);
  const std::wstring missing = (scratch_.File(L"missing") / L"poll.txt").wstring();
  // Kept in named strings because the cases store only the c_str() pointers, which must stay valid
  // through the loop.
  const std::wstring directoryPath = directory.wstring();
  struct Case {
    const char* what;
    const wchar_t* path;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"empty", L""},
      {"in a directory that does not exist", missing.c_str()},
      {"a directory", directoryPath.c_str()},
  };
  // With clearing requested, a failed dump that cleared anyway would show up below as a changed
  // state or a lost Sampler.
  FormatProfiler(TUPO_DEFAULT_FORMAT);  // FMT_CLEAR set
  Sampler* sampler = gSampler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DumpPoll(c.path), 0);
    // The one entry is the directory "sub" created above.
    EXPECT_EQ(scratch_.EntryCount(), 1) << "something was created";
    EXPECT_TRUE(fs::is_empty(directory));
    EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_STOPPED));
    EXPECT_EQ(gSampler, sampler);
  }
  // After four failed dumps, the same hits still give a complete report.
  const std::string report = Dump(TUPO_DEFAULT_FORMAT);
  EXPECT_NE(report.find(OnDisk("total hits\t40\n")), std::string::npos) << report;
  EXPECT_NE(report.find(OnDisk("   37\tRender + 1f\t")), std::string::npos) << report;
}

TEST_F(PollReport, AReportTheDeviceRefusesIsNotWrittenAndKeepsTheSampler) {
  Poll();
  FormatProfiler(TUPO_DEFAULT_FORMAT);  // FMT_CLEAR set
  Sampler* sampler = gSampler;
  // The Sampler may be cleared only once the report is known to be written; clearing earlier would
  // lose the hits with no file to show for them.
  EXPECT_EQ(DumpPoll(report_files::kRefusingDevice), 0);
  EXPECT_EQ(PollState(), static_cast<std::uint32_t>(POLL_STOPPED));
  EXPECT_EQ(gSampler, sampler);

  const std::string report = Dump(TUPO_DEFAULT_FORMAT);
  EXPECT_NE(report.find(OnDisk("total hits\t40\ntotal addrs\t3\n")), std::string::npos) << report;
  EXPECT_NE(report.find(OnDisk("    2\t00007FF800000100\t")), std::string::npos) << report;
  EXPECT_NE(report.find(OnDisk("    1\tRender\t")), std::string::npos) << report;
  EXPECT_NE(report.find(OnDisk("   37\tRender + 1f\t")), std::string::npos) << report;
  // This dump succeeded with the same options, so now the clearing does take place.
  EXPECT_EQ(gSampler, nullptr);
}

}  // namespace
