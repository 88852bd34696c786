// Prosody, bookmark and blank tags, through the table.
#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

class MarkupTest : public HostTest {};

struct TagCase {
  int slot;
  uint32_t argument;
  const char* expected;
};

TEST_F(MarkupTest, TagsClampToTheRangesAndCutTo16BitsWhereThe16BitArgumentsAre) {
  ASSERT_EQ(0, T().ResetRanges());
  const TagCase cases[] = {
      {kMakeSpeedTag, 0, "<rate AbsSpeed=\"-10\"/>"},
      {kMakeSpeedTag, 10, "<rate AbsSpeed=\"0\"/>"},
      {kMakeSpeedTag, 20, "<rate AbsSpeed=\"10\"/>"},
      {kMakeSpeedTag, 21, "<rate AbsSpeed=\"10\"/>"},
      {kMakeSpeedTag, 0xFFFFFFFFu, "<rate AbsSpeed=\"10\"/>"},
      {kMakeSpeedTag, 0x80000000u, "<rate AbsSpeed=\"10\"/>"},
      {kMakePitchTag, 0, "<pitch AbsMiddle=\"-10\"/>"},
      {kMakePitchTag, 10, "<pitch AbsMiddle=\"0\"/>"},
      {kMakePitchTag, 100, "<pitch AbsMiddle=\"90\"/>"},
      {kMakePitchTag, 200, "<pitch AbsMiddle=\"190\"/>"},
      {kMakePitchTag, 201, "<pitch AbsMiddle=\"190\"/>"},
      {kMakePitchTag, 65535, "<pitch AbsMiddle=\"190\"/>"},
      {kMakePitchTag, 65541, "<pitch AbsMiddle=\"-5\"/>"},
      {kMakePitchTag, 0xFFFFFFFFu, "<pitch AbsMiddle=\"190\"/>"},
      {kMakeBookmarkTag, 7, "<bookmark mark=\"7\"/>"},
      {kMakeBookmarkTag, 0, "<bookmark mark=\"0\"/>"},
      {kMakeBookmarkTag, 65535, "<bookmark mark=\"65535\"/>"},
      {kMakeBookmarkTag, 65536, "<bookmark mark=\"0\"/>"},
      {kMakeBookmarkTag, 70000, "<bookmark mark=\"4464\"/>"},
      {kMakeBookmarkTag, 0xFFFFFFFFu, "<bookmark mark=\"65535\"/>"},
  };
  for (const TagCase& c : cases) {
    EXPECT_STREQ(c.expected, T().Text(c.slot, c.argument)) << "position " << c.slot << " argument " << c.argument;
  }
}

TEST_F(MarkupTest, BeforeResetRangesEveryProsodyTagClampsToZero) {
  EXPECT_STREQ("<rate AbsSpeed=\"-10\"/>", T().Text(kMakeSpeedTag, 15u));
  EXPECT_STREQ("<pitch AbsMiddle=\"-10\"/>", T().Text(kMakePitchTag, 150u));
  EXPECT_STREQ("<rate AbsSpeed=\"-10\"/>", T().Text(kMakeSpeedTag, 0xFFFFFFFFu));
  // The bookmark tag reads no range.
  EXPECT_STREQ("<bookmark mark=\"9\"/>", T().Text(kMakeBookmarkTag, 9u));
}

TEST_F(MarkupTest, TagsShareTheResultBufferAndBlanksDoNotTouchIt) {
  ASSERT_EQ(0, T().ResetRanges());
  const char* speed = T().Text(kMakeSpeedTag, 20u);
  const char* mark = T().Text(kMakeBookmarkTag, 3u);
  EXPECT_EQ(speed, mark);
  EXPECT_STREQ("<bookmark mark=\"3\"/>", mark);

  for (int blank : {kMakeBlankTagA, kMakeBlankTagB}) {
    const char* pitch = T().Text(kMakePitchTag, 50u);
    const char* empty = T().Text(blank, 5);
    ASSERT_NE(nullptr, empty) << blank;
    EXPECT_STREQ("", empty);
    EXPECT_NE(pitch, empty);
    EXPECT_STREQ("<pitch AbsMiddle=\"40\"/>", pitch);
  }

  const char* pitch = T().Text(kMakePitchTag, 50u);
  const char* cleared = T().Text(kMakeBlankTagC);
  EXPECT_EQ(pitch, cleared);
  EXPECT_STREQ("", cleared);
}

TEST_F(MarkupTest, BlankTagsIgnoreTheirArgument) {
  const char* first = T().Text(kMakeBlankTagA, 0);
  for (int32_t value : {1, -1, 0x7FFFFFFF}) {
    EXPECT_EQ(first, T().Text(kMakeBlankTagA, value));
    EXPECT_EQ(first, T().Text(kMakeBlankTagB, value));
  }
}

}  // namespace
}  // namespace vxhosttest
