// The process's end in the portable core: the reports `dump` asks for, and
// the own blocks the end's memory comes from. Its own program: the end,
// once marked, stays marked for the thread that marked it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/exit_reports.h"
#include "platform/ending.h"
#include "tests/support/fake_debug_help.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

namespace {

namespace fs = std::filesystem;
using report_files::ReadBytes;
using report_files::Scratch;

constexpr std::uint64_t Main = 0x140001000, Parse = 0x140001100;

TEST(ProcessEnd, OwnBlocksHoldWhatIsAskedForAndComeBackForReuse) {
  std::vector<void*> blocks;
  for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{100}, std::size_t{4096},
                           std::size_t{70000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    void* block = platform::TakeOwnBlock(size);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(platform::IsOwnBlock(block));
    EXPECT_GE(platform::OwnBlockSize(block), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, 0x5A, platform::OwnBlockSize(block));  // all of it is the caller's
    for (void* other : blocks) EXPECT_NE(other, block);
    blocks.push_back(block);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i)
    for (std::size_t j = 0; j < blocks.size(); ++j)
      if (i != j) {
        const char* a = static_cast<const char*>(blocks[i]);
        const char* b = static_cast<const char*>(blocks[j]);
        EXPECT_TRUE(a + platform::OwnBlockSize(a) <= b || b + platform::OwnBlockSize(b) <= a) << "overlap";
      }
  // A block given back is the next one of its size.
  void* given = blocks[3];
  platform::GiveBackOwnBlock(given);
  EXPECT_EQ(platform::TakeOwnBlock(100), given);
  // Nothing else is taken for one.
  int local = 0;
  void* foreign = std::malloc(64);
  EXPECT_FALSE(platform::IsOwnBlock(&local));
  EXPECT_FALSE(platform::IsOwnBlock(foreign));
  std::free(foreign);
}

class ProcessEndReports : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    fake_debug_help::AddModule(0x140000000, 0x10000, "app");
    fake_debug_help::AddSymbol(Main, 0x100, L"Main");
    fake_debug_help::AddSymbol(Parse, 0x100, L"Parse");
  }
  // The folder's entries by name.
  static std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The folder is made at load; at the end, capture is stopped as StopCAP
// stops it (the open call closes), the symbols session is begun as
// InitProfiler begins it, and the tree and the report are written whole,
// with nothing discarded, whatever FMT_CLEAR says.
TEST_F(ProcessEndReports, AreWrittenIntoTheFolderFromWhatCaptureHolds) {
  Scratch scratch;
  const fs::path folder = scratch.Dir() / "reports";
  const std::string options = "tree=on:dump=" + folder.string();
  LibrarySession library(options.c_str());
  ASSERT_TRUE(library.attached());
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(StartCAP(), 1);
  Enter(Main, 0, 1000, 1100);
  Enter(Parse, Main + 0x20, 2000, 2100);
  Exit(3000, 3100);  // Main stays open
  ASSERT_EQ(FormatHas(FMT_CLEAR), true);

  OnProcessDetach(true);
  EXPECT_TRUE(platform::ProcessEnding());
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_STOPPED)) << "stopped, not cleared";
  EXPECT_EQ(fake_debug_help::Counts().initialize, 1);
  EXPECT_EQ(Entries(folder), (std::vector<std::string>{"call-attributed.txt", "call-tree.txt"}));
  const std::string report = ReadBytes(folder / "call-attributed.txt");
  EXPECT_NE(report.find("\tMain\t"), std::string::npos) << report;
  EXPECT_NE(report.find("Total calls      2"), std::string::npos) << report;
  EXPECT_NE(report.find("Profile report generated in "), std::string::npos) << "whole";
  EXPECT_NE(ReadBytes(folder / "call-tree.txt").find("Call tree summary"), std::string::npos);
}

// Nothing is written for a mode that holds nothing, nor without a folder.
TEST_F(ProcessEndReports, AreNotWrittenForCaptureThatNeverRan) {
  Scratch scratch;
  for (const bool withFolder : {true, false}) {
    SCOPED_TRACE(withFolder);
    const std::string options = withFolder ? "dump=" + scratch.Dir().string() : std::string("tree=on");
    LibrarySession library(options.c_str());
    ASSERT_TRUE(library.attached());
    if (!withFolder) {
      ASSERT_EQ(StartCAP(), 1);
      Enter(Main, 0, 1000, 1100);
    }
    OnProcessDetach(true);
    EXPECT_EQ(scratch.EntryCount(), 0);
    EXPECT_EQ(fake_debug_help::Counts().initialize, 0);
  }
}

}  // namespace
