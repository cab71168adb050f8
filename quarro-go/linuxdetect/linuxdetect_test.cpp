/*
 * Runs Detect and ReadReleaseFile on files in a temporary directory, so the host's own release
 * files have no influence. SetUp points both paths of files_ into that directory without creating
 * the files; each test then writes the ones it needs, and a path left unwritten stands for a
 * missing file. The tests cover the order of the sources, the cleaning of values, the exact error
 * texts and the limit on line length.
 */
#include "quarro-go/linuxdetect/linuxdetect.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::linuxdetect {
namespace linuxdetect_test {

// A fresh directory for the release files of one test, removed afterwards.
class LinuxDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "linuxdetect.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ may be
    // set only after it has succeeded.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    files_.os_release = (dir_ / "os-release").string();
    files_.lsb_release = (dir_ / "lsb-release").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, const std::string& contents) {
    // Opening truncates, so a second Write replaces the file. The temporary stream is closed at
    // the end of the statement, so the contents are on file before the code under test reads them.
    std::ofstream(path, std::ios::binary) << contents;
  }

  std::filesystem::path dir_;
  ReleaseFiles files_;
};

TEST_F(LinuxDetectTest, PicksTheFirstSourceThatHasBothKeys) {
  struct Case {
    std::string name;
    std::string os_release;   // "-" for no file
    std::string lsb_release;  // "-" for no file
    std::string want;
  };
  // Some contents end without a newline, which also checks that an unterminated last line is read.
  const Case cases[] = {
      {"both files: os-release wins", "NAME=\"Distro Linux\"\nVERSION_ID=\"22.04\"\n",
       "DISTRIB_ID=Other\nDISTRIB_RELEASE=1\n", "Distro Linux 22.04"},
      {"os-release lacks VERSION_ID", "NAME=Distro\n", "DISTRIB_ID=Other\nDISTRIB_RELEASE=9.1\n",
       "Other 9.1"},
      {"no os-release", "-", "DISTRIB_ID='Lsb'\nDISTRIB_RELEASE=\"3\"", "Lsb 3"},
      {"later key wins, blank and comment lines skipped, white space trimmed",
       "\n# the host release\n  NAME=First \nNAME=Second\r\n\t\nVERSION_ID=7\n", "-", "Second 7"},
      {"only the first = splits", "NAME=a=b\nVERSION_ID=1", "-", "a=b 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so both files are removed first; otherwise a "-" case would
    // find the file of the case before it.
    std::filesystem::remove(files_.os_release);
    std::filesystem::remove(files_.lsb_release);
    if (c.os_release != "-") Write(files_.os_release, c.os_release);
    if (c.lsb_release != "-") Write(files_.lsb_release, c.lsb_release);
    base::Result<std::string> got = Detect(files_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LinuxDetectTest, ValuesLoseEndQuotesBeforeEscapesAreResolved) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Raw strings put the backslashes into the file as they stand: the file for `K=a\\b` has two of
  // them, and the wanted value has one.
  const Case cases[] = {
      {R"(K="plain")", "plain"},
      {R"(K='single')", "single"},
      {R"(K=""'unbalanced")", "unbalanced"},
      {R"(K=a\"b)", "a\"b"},
      {R"(K=a\\b)", "a\\b"},
      // The escaped quote at the end goes with the closing quote; its backslash stays.
      {R"(K="ends in quote\"")", "ends in quote\\"},
      {R"(K=)", ""},
      {R"(K="")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Write(files_.os_release, c.line + "\n");
    auto pairs = ReadReleaseFile(files_.os_release);
    ASSERT_TRUE(pairs.has_value()) << pairs.error().Message();
    EXPECT_EQ(pairs->at("K"), c.want);
  }
}

TEST_F(LinuxDetectTest, ErrorTexts) {
  const std::string os = files_.os_release;
  const std::string lsb = files_.lsb_release;
  Write(os, "NAME=Distro\n");
  Write(lsb, "DISTRIB_RELEASE=1\n");
  base::Result<std::string> got = Detect(files_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "detecting Linux platform: the `" + os +
                                       "` file does not contain an `VERSION_ID` key\n" + "the `" +
                                       lsb + "` file does not contain a `DISTRIB_ID` key");
  // The joined error unwraps to both attempts' errors.
  const auto* wrapper = base::As<quarrogo::sharederrors::MessageWrapper>(got.error());
  ASSERT_NE(wrapper, nullptr);
  // Two levels: the wrapper holds one error, the joined one, and that holds one error for each
  // file.
  ASSERT_EQ(wrapper->Unwrap().size(), 1u);
  EXPECT_EQ(wrapper->Unwrap()[0].Unwrap().size(), 2u);

  // The second round swaps which key is missing in each file, so that all four missing-key
  // messages are covered.
  Write(os, "VERSION_ID=1\n");
  Write(lsb, "DISTRIB_ID=x\n");
  got = Detect(files_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "detecting Linux platform: the `" + os +
                                       "` file does not contain an `NAME` key\n" + "the `" + lsb +
                                       "` file does not contain an `DISTRIB_RELEASE` key");

  // A line without "=" fails the whole file even though NAME was already read, unlike an overlong
  // line, which keeps the earlier pairs.
  Write(os, "NAME=x\nthis line has no equals sign\n");
  std::filesystem::remove(lsb);
  got = Detect(files_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "detecting Linux platform: could not split line `this line has no equals sign` on "
            "`=`\nopening `" +
                lsb + "` for reading: open " + lsb + ": No such file or directory");
}

TEST_F(LinuxDetectTest, PathsWithBackQuotesAreDoubleQuoted) {
  files_.os_release = (dir_ / "odd`name").string();
  // Never written, so the fallback fails as well and Detect has to return the error under test.
  files_.lsb_release = (dir_ / "missing").string();
  Write(files_.os_release, "NAME=x\n");
  base::Result<std::string> got = Detect(files_);
  ASSERT_FALSE(got.has_value());
  // The file name holds a back quote, so the message cannot use back quotes around the path and
  // takes double quotes.
  EXPECT_NE(got.error().Message().find("the \"" + files_.os_release + "\" file"), std::string::npos)
      << got.error().Message();
}

TEST_F(LinuxDetectTest, OverlongLineEndsReadingButKeepsEarlierPairs) {
  // "JUNK=" and 65536 x's make 65541 bytes, over the limit of 65536. Reading stops there, so the
  // later NAME=Replaced never takes effect.
  Write(files_.os_release,
        "NAME=Distro\nVERSION_ID=5\nJUNK=" + std::string(kMaxLineSize, 'x') + "\nNAME=Replaced\n");
  base::Result<std::string> got = Detect(files_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "Distro 5");

  // A line of exactly the maximum length is still read.
  const std::string value(kMaxLineSize - 2, 'v');
  // "K=" and 65534 v's make exactly 65536 bytes. The L line after it shows that reading went on.
  Write(files_.os_release, "K=" + value + "\nL=1\n");
  auto pairs = ReadReleaseFile(files_.os_release);
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(pairs->at("K"), value);
  EXPECT_EQ(pairs->at("L"), "1");
}

}  // namespace linuxdetect_test
}  // namespace quarrogo::linuxdetect
