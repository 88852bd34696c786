// Private-profile reading from real files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "native/testctl.h"
#include "platform.h"

namespace {

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    char pattern[] = "/tmp/vx-profile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/settings.ini";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string String(const char* section, const char* key, const char* fallback, DWORD size = 128,
                     DWORD* result = nullptr) {
    std::string buffer(size + 8, '\x55');
    DWORD n = GetPrivateProfileStringA(section, key, fallback, &buffer[0], size, path_.c_str());
    if (result) *result = n;
    EXPECT_EQ(buffer[size + 1], '\x55') << "written past the size";
    return std::string(buffer.c_str());
  }
  std::string dir_;
  std::string path_;
};

struct StringCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  const char* expected;  // with the default "dflt"
};

class ProfileStrings : public Profile, public ::testing::WithParamInterface<StringCase> {};

TEST_P(ProfileStrings, Reads) {
  const StringCase& c = GetParam();
  Write(c.file);
  DWORD n = 0;
  EXPECT_EQ(String(c.section, c.key, "dflt", 128, &n), c.expected);
  EXPECT_EQ(n, std::strlen(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ProfileStrings,
    ::testing::Values(StringCase{"Plain", "[DefaultValues]\nVoiceName=Voice One\n", "DefaultValues", "VoiceName",
                                 "Voice One"},
                      StringCase{"CaseOfNames", "[defaultvalues]\nVOICENAME=x\n", "DefaultValues", "VoiceName", "x"},
                      StringCase{"BlanksTrimmed", "  [ DefaultValues ]  \n\t VoiceName \t=  Voice  One \t\n",
                                 "DefaultValues", "VoiceName", "Voice  One"},
                      StringCase{"CrLf", "[A]\r\nk=v\r\nj=w\r\n", "A", "k", "v"},
                      StringCase{"LastLineWithoutEnd", "[A]\nk=v", "A", "k", "v"},
                      StringCase{"CommentLine", "[A]\n;k=commented\nk=real\n", "A", "k", "real"},
                      StringCase{"IndentedComment", "[A]\n   ; k=commented\n", "A", "k", "dflt"},
                      StringCase{"FirstDuplicateKey", "[A]\nk=first\nk=second\n", "A", "k", "first"},
                      StringCase{"RepeatedSectionIgnored", "[A]\nk=1\n[B]\n[A]\nk=2\nj=3\n", "A", "j", "dflt"},
                      // A key line without "=" hides the later entries of its key.
                      StringCase{"LineWithoutEquals", "[A]\nk\nk=v\n", "A", "k", "dflt"},
                      StringCase{"LineWithoutEqualsOfAnotherKey", "[A]\nj\nk=v\n", "A", "k", "v"},
                      StringCase{"SectionEndsAtLastBracket", "[A]]\nk=v\n", "A", "k", "dflt"},
                      StringCase{"SectionNameWithBracket", "[A] x ]\nk=v\n", "A] x", "k", "v"},
                      StringCase{"CtrlZIsABlank", "[A]\n\x1Ak=\x1Av\x1A\n", "A", "k", "v"},
                      StringCase{"NoBreakSpaceIsNoBlank", "[A]\nk=\xA0v\xA0\n", "A", "k", "\xA0v\xA0"},
                      StringCase{"DoubleQuotes", "[A]\nk=\"  quoted  \"\n", "A", "k", "  quoted  "},
                      StringCase{"SingleQuotes", "[A]\nk='q'\n", "A", "k", "q"},
                      StringCase{"UnmatchedQuotes", "[A]\nk=\"q'\n", "A", "k", "\"q'"},
                      StringCase{"LoneQuote", "[A]\nk=\"\n", "A", "k", "\""},
                      StringCase{"EmptyValue", "[A]\nk=\n", "A", "k", ""},
                      StringCase{"EqualsInValue", "[A]\nk=a=b\n", "A", "k", "a=b"},
                      StringCase{"KeyInOtherSection", "[A]\nk=v\n[B]\n", "B", "k", "dflt"},
                      StringCase{"KeyBeforeAnySection", "k=v\n[A]\n", "A", "k", "dflt"},
                      StringCase{"MissingSection", "[A]\nk=v\n", "C", "k", "dflt"},
                      StringCase{"SectionWithoutBracketIsNoSection", "[A\nk=v\n", "A", "k", "dflt"},
                      StringCase{"LoneCarriageReturns", "[A]\rk=v\rj=w\r", "A", "j", "w"},
                      StringCase{"Utf8ByteOrderMark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
                      StringCase{"TextAfterBracket", "[A] trailing\nk=v\n", "A", "k", "v"},
                      StringCase{"HighBytes", "[A]\nk=\xE9t\xE9\n", "A", "k", "\xE9t\xE9"}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST_F(Profile, MissingFileGivesTheDefaultWithoutTrailingSpaces) {
  DWORD n = 0;
  EXPECT_EQ(String("A", "k", "fallback  ", 128, &n), "fallback");
  EXPECT_EQ(n, 8u);
  // Only spaces go, and never the first character.
  EXPECT_EQ(String("A", "k", "fallback  \t", 128, &n), "fallback  \t");
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(String("A", "k", "   ", 128, &n), " ");
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(String("A", "k", "\t ", 128, &n), "\t");
  EXPECT_EQ(String("A", "k", nullptr, 128, &n), "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 77, path_.c_str()), 77u);
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", -1, path_.c_str()), 0xFFFFFFFFu);
}

TEST_F(Profile, ValueIsCutToSizeMinusOneAndTerminated) {
  Write("[A]\nk=" + std::string(200, 'v') + "\n");
  DWORD n = 0;
  EXPECT_EQ(String("A", "k", "", 128, &n), std::string(127, 'v'));
  EXPECT_EQ(n, 127u);
  EXPECT_EQ(String("A", "k", "", 1, &n), "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(String(nullptr, nullptr, "", 0, &n), "\x55\x55\x55\x55\x55\x55\x55\x55") << "size 0 writes nothing";
}

TEST_F(Profile, DefaultAndBufferMayBeTheSameField) {
  char field[128] = "Keep Me  ";
  EXPECT_EQ(GetPrivateProfileStringA("A", "VoiceName", field, field, sizeof field, path_.c_str()), 7u);
  EXPECT_STREQ(field, "Keep Me");
  Write("[A]\nVoiceName=From File\n");
  EXPECT_EQ(GetPrivateProfileStringA("A", "VoiceName", field, field, sizeof field, path_.c_str()), 9u);
  EXPECT_STREQ(field, "From File");
  std::string longDefault(200, 'd');
  std::strcpy(field, "x");
  char big[256];
  std::strcpy(big, longDefault.c_str());
  EXPECT_EQ(GetPrivateProfileStringA("A", "Missing", big, big, 128, path_.c_str()), 127u);
  EXPECT_EQ(std::string(big), std::string(127, 'd'));
}

// A value is cut as Wine's reader cuts it: through UTF-16, into the whole
// characters that fit in size - 1 bytes. A cut leaves the byte after the
// last whole character as it was, terminates at size - 1 and returns size - 1.
TEST_F(Profile, MultibyteValuesAreCutBetweenWholeCharacters) {
  struct Row {
    unsigned codePage;
    std::string value;
    std::string kept;  // what the first bytes of the buffer hold
    DWORD result;
  } rows[] = {
      {932, std::string(10, 'a') + "\x88\x9F\x88\x9F", std::string(10, 'a') + "\x88\x9F", 13},
      {932, std::string(11, 'a') + "\x88\x9F", std::string(11, 'a') + "\x88\x9F", 13},  // fits whole
      {CP_UTF8, std::string(11, 'a') + "\xE2\x82\xAC", std::string(11, 'a'), 13},
      {CP_UTF8, std::string(10, 'a') + "\xE2\x82\xAC", std::string(10, 'a') + "\xE2\x82\xAC", 13},
      {CP_UTF8, std::string(10, 'a') + "\xF0\x9F\x98\x80", std::string(10, 'a'), 13},
      {CP_UTF8, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 13},
      {1252, std::string(20, 'a'), std::string(13, 'a'), 13},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    vxtest::SetAnsiCodePage(r.codePage);
    Write("[A]\nk=" + r.value + "\n");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetPrivateProfileStringA("A", "k", "", buffer, 14, path_.c_str()), r.result);
    EXPECT_EQ(r.kept, std::string(buffer, r.kept.size()));
    if (r.kept.size() < 13) {
      EXPECT_EQ('#', buffer[r.kept.size()]) << "the byte after the cut is not written";
    }
    EXPECT_EQ(0, buffer[13]);
    EXPECT_EQ('#', buffer[14]);
  }
}

TEST_F(Profile, FifoReadsAsAMissingFileWithoutBlocking) {
  const std::string fifo = dir_ + "/fifo.ini";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // No writer ever opens it: a reader that waited for one would hang here
  // (the test's time-out ends that).
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 6, fifo.c_str()), 6u);
  char buffer[16];
  EXPECT_EQ(GetPrivateProfileStringA("A", "k", "d", buffer, sizeof buffer, fifo.c_str()), 1u);
  EXPECT_STREQ(buffer, "d");
  std::remove(fifo.c_str());
}

TEST_F(Profile, DirectoryReadsAsAMissingFile) {
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 6, dir_.c_str()), 6u);
  char buffer[16];
  EXPECT_EQ(GetPrivateProfileStringA("A", "k", "d", buffer, sizeof buffer, dir_.c_str()), 1u);
  EXPECT_STREQ(buffer, "d");
}

TEST_F(Profile, FileIsReadAfreshOnEveryCall) {
  Write("[A]\nk=1\n");
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 0, path_.c_str()), 1u);
  Write("[A]\nk=2\n");
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 0, path_.c_str()), 2u);
  std::remove(path_.c_str());
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 9, path_.c_str()), 9u);
}

struct IntCase {
  const char* value;
  UINT expected;  // with the default 555
};

class ProfileInts : public Profile, public ::testing::WithParamInterface<IntCase> {};

TEST_P(ProfileInts, Parses) {
  Write(std::string("[General]\nWordsCapacity=") + GetParam().value + "\n");
  EXPECT_EQ(GetPrivateProfileIntA("General", "wordscapacity", 555, path_.c_str()), GetParam().expected)
      << "value '" << GetParam().value << "'";
}

INSTANTIATE_TEST_SUITE_P(Values, ProfileInts,
                         ::testing::Values(IntCase{"300", 300}, IntCase{"  42", 42}, IntCase{"+7", 7},
                                           IntCase{"-1", 0xFFFFFFFFu}, IntCase{"-70000", 0u - 70000u},
                                           IntCase{"70000", 70000}, IntCase{"12abc", 12}, IntCase{"1 2", 1},
                                           IntCase{"4294967296", 0}, IntCase{"4294967297", 1},
                                           IntCase{"99999999999999999999", 1661992959u},  // 10^20 - 1 modulo 2^32
                                           IntCase{"0x10", 16}, IntCase{"0x1f", 31}, IntCase{"\"25\"", 25},
                                           IntCase{"abc", 0}, IntCase{"-", 0}, IntCase{"", 555},
                                           // The platform's string-to-integer conversion: lower-case
                                           // base prefixes, controls skipped, 29 characters read.
                                           IntCase{"0o17", 15}, IntCase{"0b11", 3}, IntCase{"0b102", 2},
                                           IntCase{"0o8", 0}, IntCase{"0X1A", 0}, IntCase{"0x", 0},
                                           IntCase{"0xfF", 255}, IntCase{"-0x10", 0u - 16u}, IntCase{"\x01\x02 7", 7},
                                           IntCase{"- 5", 0},
                                           IntCase{"0000000000000000000000000009", 9},    // 28 characters
                                           IntCase{"00000000000000000000000000009", 9},   // 29
                                           IntCase{"000000000000000000000000000009", 0},  // 30
                                           IntCase{"0000000000000000000000000000000000000000123", 0},
                                           IntCase{"12345678901234567890123456789012345", 1849262357u}));

TEST_F(Profile, HugeLinesAndBinaryGarbageAreSafe) {
  std::string garbage = "[A]\n";
  garbage += "k=" + std::string(150000, 'x') + "\n";
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 37) & 0xFF);
  garbage += std::string("\n[B]\nz=a\0b\n", 11);
  garbage += "[" + std::string(100000, '\x80');  // a section line that never ends
  Write(garbage);
  DWORD n = 0;
  EXPECT_EQ(String("A", "k", "", 128, &n), std::string(127, 'x'));
  EXPECT_EQ(String("B", "z", "", 128, &n), "a") << "a NUL in a value ends it";
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 3, path_.c_str()), 0u);
  EXPECT_EQ(String("C", "k", "d", 128, &n), "d");
}

TEST_F(Profile, NullSectionOrKeyListsNames) {
  Write("[One]\na=1\nb=2\na=3\n[Two]\n[one]\nc=4\n");
  char buffer[64];
  DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, path_.c_str());
  EXPECT_EQ(std::string(buffer, n + 1), std::string("One\0Two\0\0", 9));
  n = GetPrivateProfileStringA("ONE", nullptr, "", buffer, sizeof buffer, path_.c_str());
  EXPECT_EQ(std::string(buffer, n + 1), std::string("a\0b\0\0", 5));
  n = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, 6, path_.c_str());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buffer, 6), std::string("One\0T\0", 6).substr(0, 4) + std::string("\0\0", 2));
  EXPECT_EQ(GetPrivateProfileIntA(nullptr, nullptr, 5, path_.c_str()), 5u);
}

TEST_F(Profile, FaultsReadAsAMissingFile) {
  Write("[A]\nk=12\n");
  vxtest::FailCall("GetPrivateProfileIntA");
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 4, path_.c_str()), 4u);
  EXPECT_EQ(GetPrivateProfileIntA("A", "k", 4, path_.c_str()), 12u);
  vxtest::FailCall("GetPrivateProfileStringA");
  EXPECT_EQ(String("A", "k", "d"), "d");
  EXPECT_EQ(String("A", "k", "d"), "12");
}

}  // namespace
