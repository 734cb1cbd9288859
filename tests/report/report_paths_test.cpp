// Where DumpCAP may and may not write: every path that cannot be opened
// gives 0, creates or changes no file and keeps the data, whatever
// FMT_CLEAR says, and so does a file that refuses the report's bytes;
// non-ASCII paths and files others hold open work.
#include <cstdio>

#include "tests/support/fake_debug_help.h"
#include "tests/support/report_files.h"
#include "tests/support/session.h"

#ifdef _WIN32
#include <share.h>
#endif

namespace {

namespace fs = std::filesystem;
using report_files::ReadBytes;

class ReportPaths : public SessionTest {
 protected:
  void SetUp() override {
    fake_debug_help::Reset();
    ASSERT_EQ(StartCAP(), 1);
    Enter(0x140001000, 0, 100, 200);
    Enter(0x140002000, 0, 300, 400);
    Exit(500, 600);
    Exit(700, 800);
    ASSERT_EQ(StopCAP(), 1);
    FormatProfiler(TUPO_DEFAULT_FORMAT);  // FMT_CLEAR set
  }
  bool DataKept() {
    const ThreadProfile* record = OwnRecord();
    return CapState() == static_cast<std::uint32_t>(CAP_STOPPED) && record != nullptr &&
           record->functions.size() == 2;
  }

  report_files::Scratch scratch_;
};

TEST_F(ReportPaths, PathsThatCannotBeOpened) {
  const fs::path directory = scratch_.File(L"sub");
  fs::create_directory(directory);
  const fs::path readOnly = scratch_.File(L"read-only.txt");
  report_files::WriteBytes(readOnly, "keep");
  fs::permissions(readOnly, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const std::wstring longName = scratch_.File(std::wstring(300, L'x') + L".txt").wstring();
  std::wstring veryLong = scratch_.Dir().wstring();
  while (veryLong.size() < 40000) veryLong += L"\\abcdefgh";
  const std::wstring missingDirectory = (scratch_.File(L"missing") / L"report.txt").wstring();
  const std::wstring directoryPath = directory.wstring(), readOnlyPath = readOnly.wstring();

  struct Case {
    const char* what;
    const wchar_t* path;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"empty", L""},
      {"a name longer than any file system allows", longName.c_str()},
      {"a path beyond the system's limit", veryLong.c_str()},
      {"a directory that does not exist", missingDirectory.c_str()},
      {"a directory", directoryPath.c_str()},
      {"a read-only file", readOnlyPath.c_str()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpCAP(c.path), 0) << c.what;
    EXPECT_TRUE(DataKept()) << c.what;
    EXPECT_EQ(scratch_.EntryCount(), 2) << c.what;  // still just the directory and the read-only file
  }
  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_EQ(ReadBytes(readOnly), "keep");

  // The data is all there for a path that works.
  const fs::path good = scratch_.File(L"good.txt");
  EXPECT_EQ(DumpCAP(good.wstring().c_str()), 1);
  EXPECT_NE(ReadBytes(good).find("Profile report generated in "), std::string::npos);
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
}

TEST_F(ReportPaths, AReportTheDeviceRefusesIsNotWrittenAndKeepsTheData) {
  EXPECT_EQ(DumpCAP(report_files::kRefusingDevice), 0);
  EXPECT_TRUE(DataKept());

  // Nothing was lost: a later dump has every row.
  const fs::path good = scratch_.File(L"good.txt");
  EXPECT_EQ(DumpCAP(good.wstring().c_str()), 1);
  const std::string report = ReadBytes(good);
  EXPECT_NE(report.find("\t0000000140001000\t"), std::string::npos) << report;
  EXPECT_NE(report.find("\t0000000140002000\t"), std::string::npos) << report;
  EXPECT_NE(report.find("Profile report generated in "), std::string::npos) << report;
  EXPECT_EQ(CapState(), static_cast<std::uint32_t>(CAP_IDLE));
}

TEST_F(ReportPaths, NonAsciiPathsWork) {
  // The same names as wide text, which DumpCAP takes, and as UTF-8, which
  // the native file system takes.
  const std::wstring dirName = L"\u00E9t\u00E9 \u6F22\u5B57", fileName = L"r\u00E9sum\u00E9-\u0416.txt";
#ifdef _WIN32
  const fs::path dir = scratch_.Dir() / dirName, path = dir / fileName;
  const std::wstring wide = path.wstring();
#else
  const fs::path dir = scratch_.Dir() / fs::u8path(u8"\u00E9t\u00E9 \u6F22\u5B57");
  const fs::path path = dir / fs::u8path(u8"r\u00E9sum\u00E9-\u0416.txt");
  const std::wstring wide = scratch_.Dir().wstring() + L"/" + dirName + L"/" + fileName;
#endif
  fs::create_directory(dir);
  EXPECT_EQ(DumpCAP(wide.c_str()), 1);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_NE(ReadBytes(path).find("Profile report generated in "), std::string::npos);
}

TEST_F(ReportPaths, FileHeldOpenByAnotherWithDenyNoneSharingIsReplaced) {
  const fs::path path = scratch_.File(L"shared.txt");
  report_files::WriteBytes(path, std::string(10000, 'o'));
#ifdef _WIN32
  FILE* other = _wfsopen(path.wstring().c_str(), L"r+b", _SH_DENYNO);
#else
  FILE* other = std::fopen(path.string().c_str(), "r+b");
#endif
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(DumpCAP(path.wstring().c_str()), 1);
  std::fclose(other);
  const std::string bytes = ReadBytes(path);
  EXPECT_EQ(bytes.find(std::string(10, 'o')), std::string::npos);  // truncated, not overwritten in part
  EXPECT_NE(bytes.find("Profile report generated in "), std::string::npos);
}

}  // namespace
