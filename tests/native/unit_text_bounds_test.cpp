// The bounded store under code page 65001 at each edge of the UTF-8 lead
// bytes: a sequence that does not fit whole is left out, a byte that starts
// none is kept as it is.
#include <gtest/gtest.h>

#include <string>

#include "native/testctl.h"
#include "support/text.h"

namespace vorlix {
namespace {

TEST(Utf8BoundsTest, EachLeadByteEdgeIsCutOrKeptAsItsSequenceFits) {
  vxtest::Reset();
  vxtest::SetAnsiCodePage(CP_UTF8);
  const struct {
    const char* what;
    std::string text;
    std::string stored;
  } cases[] = {
      {"C2 cut", std::string(126, 'a') + "\xC2\xA9", std::string(126, 'a')},
      {"DF cut", std::string(126, 'a') + "\xDF\xBF", std::string(126, 'a')},
      {"E0 cut", std::string(125, 'a') + "\xE0\xA0\x80", std::string(125, 'a')},
      {"EF cut", std::string(125, 'a') + "\xEF\xBF\xBD", std::string(125, 'a')},
      {"F0 cut", std::string(124, 'a') + "\xF0\x90\x80\x80", std::string(124, 'a')},
      {"F4 cut", std::string(124, 'a') + "\xF4\x8F\xBF\xBF", std::string(124, 'a')},
      {"F0 whole", std::string(123, 'a') + "\xF0\x9F\x98\x80", std::string(123, 'a') + "\xF0\x9F\x98\x80"},
      {"F5 starts nothing", std::string(126, 'a') + "\xF5\x80", std::string(126, 'a') + "\xF5"},
      {"C1 starts nothing", std::string(126, 'a') + "\xC1\x80", std::string(126, 'a') + "\xC1"},
      {"short text ending in half a sequence", "\xE2\x82", ""},
      {"continuation bytes only", "\x80\x80", "\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char field[kTextField];
    StoreBoundedAnsi(field, c.text.c_str());
    EXPECT_EQ(c.stored, std::string(field));
    for (size_t i = c.stored.size(); i < sizeof field; ++i) ASSERT_EQ('\0', field[i]) << i;
  }
}

}  // namespace
}  // namespace vorlix
