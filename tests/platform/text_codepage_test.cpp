// Code pages, conversions, lstrcmpiA and the _mbs routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "native/testctl.h"
#include "platform.h"

namespace {

// These tests pin down how the platform layer turns bytes into UTF-16 and back, and how its string
// comparisons and bounded copies treat characters. The ANSI code page is the state they share: a
// test switches it through vxtest, and CP_ACP, lstrcmpiA and the _mbs routines then act on the new
// value. ToWide and ToAnsi carry most conversions, while tests about buffer sizes, flags and
// errors call the platform functions directly. Resetting before and after each fixture test keeps
// a switched code page from reaching the next one.
class Text : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override { vxtest::Reset(); }
};

// Converts in two calls: a null buffer asks for the length, then the text is written into a string
// of that size. The byte count is explicit, so no terminator is counted or returned. A failed
// first call gives 0 and so an empty string, which is also what empty input yields.
std::u16string ToWide(UINT cp, const std::string& bytes) {
  int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  // Skipped when nothing was converted, since a length of 0 with a real buffer would be another
  // size query and not a conversion.
  if (n) {
    EXPECT_EQ(MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], n), n);
  }
  return out;
}

// The reverse of ToWide, with the same query-then-fill pattern. usedDefault goes to both calls, so
// the caller sees the flag as the last call left it. It must stay null for UTF-8, which refuses a
// request for that flag.
std::string ToAnsi(UINT cp, const std::u16string& text, BOOL* usedDefault = nullptr) {
  int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, usedDefault);
  std::string out(static_cast<size_t>(n), '\0');
  if (n) {
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, usedDefault),
              n);
  }
  return out;
}

TEST_F(Text, AnsiCodePageFollowsTheMachine) {
  EXPECT_EQ(GetACP(), 1252u);
  vxtest::SetAnsiCodePage(932);
  EXPECT_EQ(GetACP(), 932u);
  // Reset also puts the machine's code page back to 1252, and the other tests rely on that as
  // their starting point.
  vxtest::Reset();
  EXPECT_EQ(GetACP(), 1252u);
}

TEST_F(Text, CodePage1252MapsEveryByteAndRoundTrips) {
  // Pairs one byte with its UTF-16 unit. The range from 0x80 to 0x9F is where 1252 departs from
  // Latin-1: 0x80 is U+20AC. 0x81 has no character assigned and is expected to pass through as
  // U+0081.
  struct Case {
    unsigned char byte;
    char16_t unit;
  } cases[] = {{'A', u'A'},    {0x80, 0x20AC}, {0x85, 0x2026}, {0x8A, 0x0160}, {0x92, 0x2019},
               {0x9F, 0x0178}, {0x81, 0x0081}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF}};
  for (const Case& c : cases) {
    std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(ToWide(1252, byte), std::u16string(1, c.unit)) << int(c.byte);
    // The way back goes through CP_ACP and not 1252, so it also checks that the alias resolves to
    // the default code page.
    EXPECT_EQ(ToAnsi(CP_ACP, std::u16string(1, c.unit)), byte) << int(c.byte);
  }
  std::string all;
  // Covers the 255 nonzero byte values. The round trip can only succeed if no two bytes share a
  // UTF-16 unit.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(ToAnsi(1252, ToWide(1252, all)), all);
}

TEST_F(Text, UnmappableUnitsBecomeTheDefaultCharacter) {
  BOOL used = FALSE;
  EXPECT_EQ(ToAnsi(1252, u"a\u4E00b", &used), "a?b");
  EXPECT_TRUE(used);
  // The same variable is passed again while still TRUE, so this shows that a clean conversion
  // writes FALSE and does not merely leave the flag alone.
  EXPECT_EQ(ToAnsi(1252, u"plain", &used), "plain");
  EXPECT_FALSE(used);
  EXPECT_EQ(ToAnsi(1252, u"\U0001F600"), "?") << "one default character for a surrogate pair";
  char out[8];
  // With a length of -1 the terminator is converted too: 'x', the caller's '*' and the zero make 3
  // bytes.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"x\u4E00", -1, out, sizeof out, "*", nullptr), 3);
  EXPECT_STREQ(out, "x*");
}

TEST_F(Text, TerminatedLengthsCountTheTerminatorAndShortBuffersFail) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  char16_t wide[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
  // Clears the error left by earlier calls, so the code read below must come from the failing
  // call.
  SetLastError(0);
  // Three units would hold the letters but not the terminator, and that already counts as too
  // small.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 4);
  char narrow[4];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 4, nullptr, nullptr), 4);
  EXPECT_STREQ(narrow, "abc");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Only -1 means "up to the terminator". A length of 0 is an error even though the text is
  // terminated.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, wide, 4), 0) << "an empty length is invalid";
  EXPECT_EQ(MultiByteToWideChar(1250, 0, "abc", -1, wide, 4), 0) << "an unknown code page";
}

TEST_F(Text, ShortBufferNeverGetsHalfADoubleByteCharacter) {
  char out[3] = {'x', 'x', 'x'};
  // The letter takes one byte and U+4E00 takes two, so two bytes of room are one short. The call
  // reports failure, yet the whole characters before the cut have already been written.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"a\u4E00", 2, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 'x') << "the lead byte alone must not be written";
}

// The double-byte mapping checked here is a plain sequence starting at U+4E00, not the real 932
// table. Each lead byte covers 188 trails (0x40 to 0xFC without 0x7F), so a character's offset is
// lead index * 188 + trail index.
TEST_F(Text, CodePage932Structure) {
  vxtest::SetAnsiCodePage(932);
  // Halfwidth katakana are single bytes.
  EXPECT_EQ(ToWide(CP_ACP, "\xA1\xDF"), u"\uFF61\uFF9F");
  // First and last lead with first and last trail.
  EXPECT_EQ(ToWide(CP_ACP, "\x81\x40"), u"\u4E00");
  // Trail 0x7E has index 62 and 0x80 has index 63: the unused 0x7F takes no place in the sequence.
  EXPECT_EQ(ToWide(CP_ACP, "\x81\x7E\x81\x80"), std::u16string({0x4E00 + 62, 0x4E00 + 63}));
  // There are 31 leads from 0x81 to 0x9F and 29 from 0xE0 to 0xFC, 60 in all, so the last
  // character has offset 60 * 188 - 1 = 11279.
  EXPECT_EQ(ToWide(CP_ACP, "\xFC\xFC"), std::u16string(1, static_cast<char16_t>(0x4E00 + 60 * 188 - 1)));
  // 0xE0 follows 0x9F directly in the numbering, which makes it lead index 31. The gap between the
  // two lead ranges uses up no code points.
  EXPECT_EQ(ToWide(CP_ACP, "\xE0\x40"), std::u16string(1, static_cast<char16_t>(0x4E00 + 31 * 188)));
  // A lead without a valid trail: U+30FB, and the next byte stands alone.
  EXPECT_EQ(ToWide(CP_ACP,
                   "\x81"
                   "A"),
            u"\u4E01")
      << "0x41 is a trail byte: one character";
  // 0x20 is below the trail range, so the lead alone is replaced and the space survives as a
  // character of its own.
  EXPECT_EQ(ToWide(CP_ACP, std::string("\x81\x20", 2)), u"\u30FB ");
  EXPECT_EQ(ToWide(CP_ACP, "\x81"), u"\u30FB") << "lead at the end of the input";
  char16_t out[4];
  // With this flag the same bytes make the whole call fail, where the lenient form substitutes
  // U+30FB.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\x81\x20", 2, out, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

// Walks the 60 * 188 = 11280 lead and trail pairs in byte order, so the wide text must come out as
// an unbroken run of code points. One wrong table boundary would shift everything after it.
TEST_F(Text, CodePage932RoundTripsEveryDoubleByteCharacter) {
  std::string all;
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    // Bytes from 0xA0 to 0xDF are not lead bytes; the halfwidth katakana among them stand alone.
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      all += static_cast<char>(lead);
      all += static_cast<char>(trail);
    }
  }
  std::u16string wide = ToWide(932, all);
  EXPECT_EQ(wide.size(), all.size() / 2);
  // The assertion stops at the first mismatch, since one shifted entry would otherwise report
  // thousands of failures.
  for (size_t i = 0; i < wide.size(); ++i) ASSERT_EQ(wide[i], 0x4E00 + i) << "consecutive code points";
  EXPECT_EQ(ToAnsi(932, wide), all);
}

// Covers sequences of two, three and four bytes. The first is U+00E9: 0xC3 gives 3 and 0xA9 gives
// 0x29, and 3 * 64 + 0x29 = 0xE9. The four-byte one becomes a surrogate pair.
TEST_F(Text, Utf8Conversions) {
  EXPECT_EQ(ToWide(CP_UTF8, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"\u00E9\u20AC\U0001F600");
  EXPECT_EQ(ToAnsi(CP_UTF8, u"\u00E9\u20AC\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ToWide(CP_UTF8, "\xC3"), u"\uFFFD");
}

TEST_F(Text, ConversionFaults) {
  // Arms a failure for the next call of the named function only. The first conversion returns 0
  // and leaves the buffer alone, and the second works normally with 3 letters and the terminator.
  vxtest::FailCall("WideCharToMultiByte");
  char out[8] = "keep";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, out, 8, nullptr, nullptr), 0);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, out, 8, nullptr, nullptr), 4);
}

// One pair of texts with the expected sign for each function. The two signs are kept apart because
// lstrcmpiA folds case by the locale's letters, while _mbsicmp folds only ASCII ones.
struct CompareCase {
  unsigned cp;
  const char* a;
  const char* b;
  int lstrcmpi;  // sign
  int mbsicmp;   // sign
};

// WithParamInterface adds the parameter without a second ::testing::Test base, because Text
// already brings one along with its resets.
class Comparisons : public Text, public ::testing::WithParamInterface<CompareCase> {};

// The comparison functions promise a sign and not a magnitude, so results are reduced to -1, 0 or
// 1 before they are checked.
int SignOf(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST_P(Comparisons, SignsOfBothComparisons) {
  const CompareCase& c = GetParam();
  vxtest::SetAnsiCodePage(c.cp);
  EXPECT_EQ(SignOf(lstrcmpiA(c.a, c.b)), c.lstrcmpi);
  // Swapping the arguments must negate the sign. This catches a comparison that folds or measures
  // only one of its sides.
  EXPECT_EQ(SignOf(lstrcmpiA(c.b, c.a)), -c.lstrcmpi);
  const auto* a = reinterpret_cast<const unsigned char*>(c.a);
  const auto* b = reinterpret_cast<const unsigned char*>(c.b);
  EXPECT_EQ(SignOf(_mbsicmp(a, b)), c.mbsicmp);
  EXPECT_EQ(SignOf(_mbsicmp(b, a)), -c.mbsicmp);
}

// The pair "B" and "a" shows that folding happens before ordering: as raw bytes 0x42 is below
// 0x61, but folded, b comes after a. In the accented row _mbsicmp folds H and then finds 0xC9
// below 0xE9, hence -1. The 932 literals are split because a hex escape would otherwise swallow
// the following A as another digit.
INSTANTIATE_TEST_SUITE_P(Cases, Comparisons,
                         ::testing::Values(CompareCase{1252, "Voice One", "VOICE one", 0, 0},
                                           CompareCase{1252, "abc", "abd", -1, -1},
                                           CompareCase{1252, "ab", "abc", -1, -1}, CompareCase{1252, "", "", 0, 0},
                                           CompareCase{1252, "B", "a", 1, 1},
                                           // Latin-1 letters fold for the locale, not for the "C" run time.
                                           CompareCase{1252, "H\xC9L\xC8NE", "h\xE9l\xE8ne", 0, -1},
                                           CompareCase{1252, "\x8A", "\x9A", 0, -1},
                                           // 932: a trail byte that looks like a letter is not folded.
                                           CompareCase{932,
                                                       "\x82"
                                                       "A",
                                                       "\x82"
                                                       "a",
                                                       -1, -1},
                                           CompareCase{932,
                                                       "X\x82"
                                                       "A",
                                                       "x\x82"
                                                       "A",
                                                       0, 0},
                                           CompareCase{932, "\xB1", "\xB1", 0, 0}));

// A null text equals another null and sorts before a text with characters, so callers get an
// ordering and not a crash.
TEST_F(Text, LstrcmpiHandlesNullTexts) {
  EXPECT_EQ(lstrcmpiA(nullptr, nullptr), 0);
  EXPECT_LT(lstrcmpiA(nullptr, "a"), 0);
  EXPECT_GT(lstrcmpiA("a", nullptr), 0);
}

// The run time's _mbs routines end the program on a null pointer (its
// default invalid-parameter handler); a count of 0 reads nothing.
TEST(TextDeathTest, MbsRoutinesEndTheProgramOnANullText) {
  // In this style the test program is started again for each death check, so the child does not
  // carry on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned char* text = reinterpret_cast<const unsigned char*>("a");
  unsigned char field[4];
  EXPECT_DEATH(_mbsicmp(nullptr, text), "_mbsicmp was handed a null pointer");
  EXPECT_DEATH(_mbsicmp(text, nullptr), "_mbsicmp was handed a null pointer");
  EXPECT_DEATH(_mbsnbicmp(nullptr, text, 1), "_mbsnbicmp was handed a null pointer");
  EXPECT_DEATH(_mbsnbcpy(field, nullptr, 2), "_mbsnbcpy was handed a null pointer");
  // These two run in the test process itself: a count of 0 must return before the pointers are
  // checked.
  EXPECT_EQ(_mbsnbicmp(nullptr, text, 0), 0);
  EXPECT_EQ(_mbsnbcpy(field, nullptr, 0), field);
}

TEST_F(Text, MbsnbicmpComparesAPrefixOfBytes) {
  // Wraps the casts and the reduction to a sign. The count n is in bytes, not characters, which
  // matters for the 932 cases below.
  auto cmp = [](const char* a, const char* b, size_t n) {
    return SignOf(_mbsnbicmp(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b), n));
  };
  EXPECT_EQ(cmp("Mic", "microsoft anna", 3), 0);
  EXPECT_EQ(cmp("Mix", "microsoft anna", 3), 1);
  EXPECT_EQ(cmp("", "anything", 0), 0);
  EXPECT_EQ(cmp("abc", "abc", 10), 0) << "stops at the shared terminator";
  // The shorter text ends within the count, and its terminator sorts before the 'd'.
  EXPECT_EQ(cmp("abc", "abcd", 10), -1);
  vxtest::SetAnsiCodePage(932);
  EXPECT_EQ(cmp("\x82"
                "A",
                "\x82"
                "a",
                2),
            -1)
      << "a double-byte character is one unit, not folded";
  // Two bytes cover the letter and only the lead 0x82. The cut character is left out, so just 'a'
  // and 'A' are compared, and they fold to equal.
  EXPECT_EQ(cmp("a\x82"
                "A",
                "A\x82"
                "B",
                2),
            0)
      << "the lead alone at the end does not count";
  // With a third byte the double-byte characters are complete, and their trails 0x41 and 0x42
  // decide.
  EXPECT_EQ(cmp("a\x82"
                "A",
                "A\x82"
                "B",
                3),
            -1);
}

class Mbsnbcpy : public Text {
 protected:
  // Fills the destination with 0x55 before copying and returns the whole field, so a test can tell
  // copied bytes, zero padding and untouched bytes apart. The count must not exceed the field. The
  // default of 128 leaves one spare byte behind a count of 127.
  std::string Copy(const std::string& source, size_t count, size_t field = 128) {
    std::string dest(field, '\x55');
    _mbsnbcpy(reinterpret_cast<unsigned char*>(&dest[0]), reinterpret_cast<const unsigned char*>(source.c_str()),
              count);
    return dest;
  }
};

TEST_F(Mbsnbcpy, ShortSourceIsCopiedAndPaddedWithZerosToTheCount) {
  std::string d = Copy("abc", 8, 10);
  // The length is given explicitly because the expected text contains zeros: 3 letters, 5 zeros up
  // to the count of 8, then 2 untouched bytes.
  EXPECT_EQ(d, std::string("abc\0\0\0\0\0\x55\x55", 10));
}

TEST_F(Mbsnbcpy, LongSourceFillsTheCountWithoutATerminator) {
  std::string d = Copy("abcdef", 4, 6);
  // A full count leaves no room for a terminator and none is added, so a caller has to terminate
  // the field itself.
  EXPECT_EQ(d, std::string("abcd\x55\x55", 6));
}

TEST_F(Mbsnbcpy, DoubleByteCharacterAtThe127thByteIsNotSplit) {
  vxtest::SetAnsiCodePage(932);
  // 126 single bytes, then a double-byte character on bytes 127 and 128.
  std::string source = std::string(126, 'a') + "\x88\x9F" + "tail";
  std::string d = Copy(source, 127);
  EXPECT_EQ(d.substr(0, 126), std::string(126, 'a'));
  // Index 126 is the 127th byte. Writing 0x88 there would leave a lead without its trail, so a
  // zero takes its place.
  EXPECT_EQ(d[126], '\0') << "the lead that would be the 127th byte becomes the terminator";
  EXPECT_EQ(d[127], '\x55') << "nothing written past the count";
  // One byte earlier the character fits whole; the count is then full.
  std::string shifted = std::string(125, 'a') + "\x88\x9F" + "tail";
  // 125 letters and the two-byte character add up to exactly 127, so nothing is dropped and no
  // terminator is written.
  d = Copy(shifted, 127);
  EXPECT_EQ(d.substr(125, 2), "\x88\x9F");
  EXPECT_EQ(d[127], '\x55');
  // Under 1252 the same bytes are two characters and both are copied.
  vxtest::SetAnsiCodePage(1252);
  d = Copy(source, 127);
  // 1252 has no lead bytes, so 0x88 may be the last byte of the count.
  EXPECT_EQ(d[126], '\x88');
}

TEST_F(Mbsnbcpy, LeadByteBeforeTheTerminatorIsDropped) {
  vxtest::SetAnsiCodePage(932);
  std::string d = Copy("ab\x88", 6, 8);
  // The lone lead at index 2 has only the terminator after it. It is dropped, and zeros run from
  // there to the count of 6.
  EXPECT_EQ(d, std::string("ab\0\0\0\0\x55\x55", 8));
}

TEST_F(Mbsnbcpy, HalfwidthKatakanaAreSingleBytes) {
  vxtest::SetAnsiCodePage(932);
  std::string d = Copy("\xB1\xB2\xB3", 2, 4);
  // These bytes lie between the two lead ranges, so a count of 2 takes two whole characters and
  // pads nothing.
  EXPECT_EQ(d, "\xB1\xB2\x55\x55");
}

// Code page 65001 as the ANSI code page: CP_ACP converts as UTF-8 does.
class Utf8AnsiCodePage : public Text {
 protected:
  // The base must run first: its reset would put 1252 back over the UTF-8 setting.
  void SetUp() override {
    Text::SetUp();
    vxtest::SetAnsiCodePage(CP_UTF8);
  }
};

TEST_F(Utf8AnsiCodePage, IsTheCodePageAnsiStandsFor) {
  EXPECT_EQ(GetACP(), 65001u);
  EXPECT_EQ(ToWide(CP_ACP, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(ToAnsi(CP_ACP, u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ToWide(CP_ACP, "\xF0\x9F\x98\x80").size(), 2u) << "a surrogate pair";
  // The refused value leaves the earlier setting in place; it does not fall back to 1252.
  vxtest::SetAnsiCodePage(1250);
  EXPECT_EQ(GetACP(), 65001u) << "a code page the stand-in does not model is ignored";
}

TEST_F(Utf8AnsiCodePage, InvalidInputBecomesReplacementCharactersOrFails) {
  // Malformed bytes and their lenient result. In these rows each bad byte gives one U+FFFD, even
  // where several belong to one broken sequence, as with 0xE2 0x82 before the letter.
  struct Row {
    std::string bytes;
    std::u16string wide;
  } rows[] = {
      {"\xC3", u"\uFFFD"},  // cut short at the end
      {"\xE2\x82"
       "a",
       u"\uFFFD\uFFFDa"},                                 // cut short before a letter
      {"\x80", u"\uFFFD"},                                // a stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // an overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ToWide(CP_ACP, r.bytes), r.wide) << r.bytes.size();
    char16_t out[8];
    SetLastError(0);
    // Eight units are enough for each row, so the failure can only come from the malformed bytes
    // and not from a short buffer.
    EXPECT_EQ(
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, r.bytes.data(), static_cast<int>(r.bytes.size()), out, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  // A lone surrogate in UTF-16 becomes U+FFFD.
  EXPECT_EQ(ToAnsi(CP_ACP, std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
}

// UTF-8 takes only the flag for invalid input, whether named CP_UTF8 or
// CP_ACP; any other flag (MB_PRECOMPOSED, WC_NO_BEST_FIT_CHARS) fails.
TEST_F(Utf8AnsiCodePage, OnlyTheInvalidInputFlagIsTaken) {
  char16_t wide[8];
  char narrow[8];
  const char16_t text[] = u"ab";
  // Runs the same checks under both names, since the flag rules must follow the code page that
  // CP_ACP resolves to and not the number passed in.
  for (UINT codePage : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    SCOPED_TRACE(codePage);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(codePage, 1 /* MB_PRECOMPOSED */, "ab", -1, reinterpret_cast<LPWSTR>(wide), 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, "ab", -1, reinterpret_cast<LPWSTR>(wide), 8), 3);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(codePage, 0x400 /* WC_NO_BEST_FIT_CHARS */, reinterpret_cast<LPCWSTR>(text), -1,
                                  narrow, 8, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(WideCharToMultiByte(codePage, WC_ERR_INVALID_CHARS, reinterpret_cast<LPCWSTR>(text), -1, narrow, 8,
                                  nullptr, nullptr),
              3);
  }
  // Other code pages take MB_PRECOMPOSED, their default.
  vxtest::SetAnsiCodePage(1252);
  // CP_ACP now means 1252, and the flag refused in the loop is accepted: two letters and the
  // terminator give 3.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 1, "ab", -1, reinterpret_cast<LPWSTR>(wide), 8), 3);
}

TEST_F(Utf8AnsiCodePage, ShortBufferGetsWholeCharactersAndNoTerminator) {
  // A buffer size and the text it should receive. Characters end at bytes 1, 3, 6 and 10, so sizes
  // between those drop the started character. Size 10 holds the text but not its terminator and
  // still fails.
  struct Row {
    int size;
    std::string written;
  } rows[] = {{1, "a"},
              {2, "a"},
              {3, "a\xC3\xA9"},
              {5, "a\xC3\xA9"},
              {6, "a\xC3\xA9\xE2\x82\xAC"},
              {9, "a\xC3\xA9\xE2\x82\xAC"},
              {10, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}};
  const char16_t text[] = u"a\u00E9\u20AC\U0001F600";  // 10 bytes and the terminator
  for (const Row& r : rows) {
    char out[16];
    // The filler shows where writing stopped, which the return value of 0 cannot tell.
    std::memset(out, '#', sizeof out);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, r.size, nullptr, nullptr), 0) << r.size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(out, r.written.size()), r.written) << r.size;
    EXPECT_EQ(out[r.written.size()], '#') << "nothing after the whole characters, no terminator";
  }
  char out[16];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 11, nullptr, nullptr), 11);
  EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), 11);
  // UTF-8 takes no default character.
  BOOL used = FALSE;
  // Merely asking whether a default character was used is an error here, although the buffer is
  // large enough.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 16, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Utf8AnsiCodePage, RunTimeSeesNoLeadBytesAndSystemComparisonFoldsEveryLetter) {
  // _mbsnbcpy copies bytes: it may end inside a character.
  unsigned char out[8];
  std::memset(out, '#', sizeof out);
  // Unlike under 932, the three-byte character is cut after its second byte, because UTF-8 bytes
  // are not lead bytes to this routine.
  _mbsnbcpy(out, reinterpret_cast<const unsigned char*>("a\xE2\x82\xAC"), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "a\xE2\x82#");
  // The run time folds ASCII letters only; the system folds every letter.
  const unsigned char* lower = reinterpret_cast<const unsigned char*>("voix \xC3\xA9");
  const unsigned char* upper = reinterpret_cast<const unsigned char*>("VOIX \xC3\x89");
  const unsigned char* asciiUpper = reinterpret_cast<const unsigned char*>("VOIX \xC3\xA9");
  EXPECT_NE(_mbsicmp(lower, upper), 0);
  EXPECT_EQ(_mbsicmp(lower, asciiUpper), 0);
  // Six bytes cover "voix " and the shared 0xC3. The seventh is 0xA9 against 0x89, and the run
  // time does not fold that difference.
  EXPECT_EQ(_mbsnbicmp(lower, upper, 6), 0);
  EXPECT_NE(_mbsnbicmp(lower, upper, 7), 0);
  EXPECT_EQ(lstrcmpiA("voix \xC3\xA9", "VOIX \xC3\x89"), 0);
  // The last letters are 0xD1 0x81 and 0xD0 0xA1, so even their first bytes differ. Folding has to
  // work on decoded characters, not on single bytes.
  EXPECT_EQ(lstrcmpiA("\xD0\xB3\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81", "\xD0\x93\xD0\x9E\xD0\x9B\xD0\x9E\xD0\xA1"), 0);
  EXPECT_EQ(lstrcmpiA("\xD1\x91", "\xD0\x81"), 0);  // U+0451 and U+0401
  EXPECT_EQ(lstrcmpiA("\xCE\xB1", "\xCE\x91"), 0);  // Greek alpha
  // Two currency signs without case: neighbouring code points must not be folded together.
  EXPECT_NE(lstrcmpiA("\xE2\x82\xAC", "\xE2\x82\xAD"), 0);
}

}  // namespace
