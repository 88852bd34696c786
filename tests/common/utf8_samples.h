// UTF-8 texts for the code page 65001 tests of both builds: characters of 1,
// 2, 3 and 4 bytes (U+0061, U+00E9, U+20AC, U+1F600), repeated so that a text
// crosses the 127-byte limit of a field at each position within a character.
#pragma once

#include <cstddef>
#include <string>

namespace utf8samples {

const std::string k1 = "a";
const std::string k2 = "\xC3\xA9";
const std::string k3 = "\xE2\x82\xAC";
const std::string k4 = "\xF0\x9F\x98\x80";

inline std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace utf8samples
