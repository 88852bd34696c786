// The table of settings files that both builds read: Wine's private-profile
// functions on the Windows build, the stand-in's on the native one. Each case
// is loaded over a baseline that gives every key a value of its own, and
// lists the fields that differ afterwards.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "table_slots.h"

namespace vxini {

using namespace vxslots;

struct Field {
  const char* name;
  int slot;
  enum Kind { Int, Word, Text } kind;
};

inline const Field kFields[] = {
    {"Volume", kGetDefaultVolume, Field::Int},
    {"Speed", kGetDefaultSpeed, Field::Int},
    {"Pitch", kGetDefaultPitch, Field::Word},
    {"Punctuation", kGetDefaultPunctuation, Field::Word},
    {"UpperCasePitchIncrement", kGetUpperCasePitchIncrement, Field::Word},
    {"VoiceName", kGetDefaultVoiceName, Field::Text},
    {"Language", kGetDefaultLanguage, Field::Text},
    {"VolumeIncrease", kGetVolumeIncrease, Field::Int},
    {"PitchIncrease", kGetPitchIncrease, Field::Word},
    {"SpeedIncrease", kGetSpeedIncrease, Field::Int},
    {"MinWordsInClause", kGetMinWordsInClause, Field::Int},
    {"MaxWordsInClause", kGetMaxWordsInClause, Field::Int},
    {"MaxIndexDiff", kGetMaxIndexDiff, Field::Int},
    {"WordsCapacity", kGetWordsCapacity, Field::Word},
    {"WordsForceSpeak", kGetWordsForceSpeak, Field::Word},
    {"WordsAverageLength", kGetWordsAverageLength, Field::Word},
};

// Every key with a value of its own, so that "unchanged" can be told apart
// from any value a case gives.
inline const char kBaseline[] =
    "[DefaultValues]\r\nVolume=11\r\nSpeed=12\r\nPitch=13\r\nPunctuation=14\r\nUpperCasePitchIncrement=15\r\n"
    "VoiceName=Base voice\r\nLanguage=Base language\r\n[General]\r\nVolumeIncrease=16\r\nPitchIncrease=17\r\n"
    "SpeedIncrease=18\r\nMinWordsInClause=19\r\nMaxWordsInClause=20\r\nMaxIndexDiff=21\r\nWordsCapacity=22\r\n"
    "WordsForceSpeak=23\r\nWordsAverageLength=24\r\n";

// Shows control bytes so that the table stays one line per field.
inline std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct IniCase {
  const char* name;
  std::string bytes;  // the file; a case named "missing file" has none
  // The fields that differ from the baseline afterwards, as
  // "Field=value|Field=value" in table order.
  std::string changed;
  // The ANSI code page the case is read in; 0 is the machine's usual 1252.
  // A reader runs only the cases of the code page it has.
  unsigned codePage = 0;
  // The state the case is loaded over, when not kBaseline.
  std::string baseline = std::string();
};

inline std::string Bytes(const char* data, size_t size) { return std::string(data, size); }

inline const std::string k200(200, 'v');

inline std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// One double-byte character of code page 932 (U+4E9C), whose trail byte is
// not an ASCII letter.
inline const std::string kDbcs = "\x88\x9F";

inline std::string Zeros(size_t n) { return std::string(n, '0'); }

// UTF-8 characters of 2, 3 and 4 bytes (U+00E9, U+20AC, U+1F600).
inline const std::string kUtf8Two = "\xC3\xA9";
inline const std::string kUtf8Three = "\xE2\x82\xAC";
inline const std::string kUtf8Four = "\xF0\x9F\x98\x80";

inline std::vector<IniCase> Cases() {
  return {
      {"names in any case", "[defaultvalues]\r\nVOLUME=80\r\nspeed=5\r\n[GENERAL]\r\nwordscapacity=300\r\n",
       "Volume=80|Speed=5|WordsCapacity=300"},
      {"blanks around names and values",
       "  [DefaultValues]  \r\n  Volume  =  81  \r\n VoiceName =   Spaced Voice   \r\n\t[ General ]\r\n"
       "WordsCapacity=310\r\n",
       "Volume=81|VoiceName=Spaced Voice|WordsCapacity=310"},
      {"comment lines and trailing comments",
       "; first\r\n[DefaultValues]\r\n;Volume=1\r\n  ; Speed=2\r\nPitch=6 ; six\r\nLanguage=Text ; not a comment\r\n",
       "Pitch=6|Language=Text ; not a comment"},
      {"LF line ends", "[DefaultValues]\nVolume=82\nLanguage=Lf\n", "Volume=82|Language=Lf"},
      {"CR line ends only", "[DefaultValues]\rVolume=79\rLanguage=Cr\r", "Volume=79|Language=Cr"},
      {"last line without line end", "[DefaultValues]\r\nVolume=83\r\nLanguage=Last", "Volume=83|Language=Last"},
      {"duplicate keys", "[DefaultValues]\r\nVolume=84\r\nVolume=85\r\nLanguage=First\r\nLanguage=Second\r\n",
       "Volume=84|Language=First"},
      {"duplicate sections",
       "[General]\r\nWordsCapacity=301\r\n[General]\r\nWordsCapacity=302\r\nWordsForceSpeak=303\r\n",
       "WordsCapacity=301"},
      {"values beyond 32 bits", "[DefaultValues]\r\nVolume=4294967296\r\nSpeed=99999999999\r\nPitch=4294967297\r\n",
       "Volume=0|Speed=1215752191|Pitch=1"},
      {"values beyond 16 bits", "[DefaultValues]\r\nPitch=70000\r\nPunctuation=70000\r\nVolume=70000\r\n",
       "Volume=70000|Pitch=4464|Punctuation=4464"},
      {"negative values",
       "[DefaultValues]\r\nVolume=-5\r\nPunctuation=-1\r\n[General]\r\nSpeedIncrease=-2\r\nMinWordsInClause=-7\r\n",
       "Volume=-5|Punctuation=65535|SpeedIncrease=65534|MinWordsInClause=-7"},
      {"empty values", "[DefaultValues]\r\nVolume=\r\nVoiceName=\r\nPitch=   \r\n", "VoiceName="},
      {"quotes", "[DefaultValues]\r\nVoiceName=\"Quoted Voice\"\r\nLanguage='Single'\r\nVolume=\"86\"\r\n",
       "Volume=86|VoiceName=Quoted Voice|Language=Single"},
      {"unbalanced quotes", "[DefaultValues]\r\nVoiceName=\"Open\r\nLanguage=Close\"\r\n",
       "VoiceName=\"Open|Language=Close\""},
      {"200 characters", "[DefaultValues]\r\nVoiceName=" + k200 + "\r\nLanguage=" + k200 + "\r\n",
       "VoiceName=" + std::string(127, 'v') + "|Language=" + std::string(127, 'v') + ""},
      {"hexadecimal, signs and trailing text",
       "[DefaultValues]\r\nVolume=0x10\r\nSpeed=31abc\r\nPitch=+7\r\nPunctuation=0x1f\r\n",
       "Volume=16|Speed=31|Pitch=7|Punctuation=31"},
      {"keys before any section", "Volume=89\r\n[General]\r\nWordsCapacity=304\r\n", "WordsCapacity=304"},
      {"key without equals sign", "[DefaultValues]\r\nVolume\r\nSpeed=8\r\n", "Speed=8"},
      {"section without closing bracket", "[DefaultValues\r\nVolume=90\r\n", ""},
      {"binary garbage", Bytes("\x01\x02\x03junk\r\n[DefaultValues]\r\nVolume=87\r\n\x00\x00Speed=7\r\n", 47),
       "Volume=87"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF[DefaultValues]\r\nVolume=88\r\n", "Volume=88"},
      {"UTF-16 file",
       Bytes("\xFF\xFE[\0D\0e\0f\0a\0u\0l\0t\0V\0a\0l\0u\0e\0s\0]\0\r\0\n\0V\0o\0l\0u\0m\0e\0=\0"
             "9\0"
             "1\0\r\0\n\0",
             58),
       "Volume=91"},
      {"octal and binary prefixes",
       "[DefaultValues]\r\nVolume=0o17\r\nSpeed=0b11\r\nPitch=0o19\r\nPunctuation=0b\r\n"
       "UpperCasePitchIncrement=0b102\r\n",
       "Volume=15|Speed=3|Pitch=1|Punctuation=0|UpperCasePitchIncrement=2"},
      {"prefixes in capitals", "[DefaultValues]\r\nVolume=0X1A\r\nSpeed=0O17\r\nPitch=0B11\r\nPunctuation=0X1A\r\n",
       "Volume=0|Speed=0|Pitch=0|Punctuation=0"},
      {"only the first characters are read",
       "[DefaultValues]\r\nVolume=" + Zeros(40) + "123\r\nSpeed=" + Zeros(25) + "123\r\nPitch=" + Zeros(26) +
           "123\r\nPunctuation=" + Zeros(27) + "123\r\n[General]\r\nMinWordsInClause=" + Zeros(28) +
           "123\r\nMaxWordsInClause=0x" + Zeros(26) + "1F\r\nMaxIndexDiff=  " + Zeros(26) + "9\r\n",
       "Volume=0|Speed=123|Pitch=123|Punctuation=12|MinWordsInClause=1|MaxWordsInClause=1|MaxIndexDiff=9"},
      {"35 digits",
       "[DefaultValues]\r\nVolume=12345678901234567890123456789012345\r\nSpeed=-"
       "12345678901234567890123456789012345\r\n",
       "Volume=1849262357|Speed=1103563954"},
      {"controls and blanks before the digits",
       "[DefaultValues]\r\nVolume=\x01\x02 7\r\nSpeed=- 5\r\nPitch=\" -0x10\"\r\nPunctuation=\"\x7F"
       "4\"\r\n",
       "Volume=7|Speed=0|Pitch=65520|Punctuation=0"},
      {"section name ends at its last bracket",
       "[DefaultValues]]\r\nVolume=92\r\n[General] x ] y\r\nWordsCapacity=305\r\n[DefaultValues] ; c\r\nSpeed=9\r\n",
       "Speed=9"},
      {"key line without equals sign before the key",
       "[DefaultValues]\r\nVolume\r\nVolume=94\r\nSpeed=8\r\nVoiceName\r\nVoiceName=Later\r\n", "Speed=8"},
      {"other blanks around values",
       "[DefaultValues]\r\nVoiceName=\x1A"
       "Ctrl Z\x1A\r\nLanguage=\xA0Nbsp\xA0\r\n\x1AVolume=95\r\n",
       "Volume=95|VoiceName=Ctrl Z|Language=\\xA0Nbsp\\xA0"},
      {"default keeps a trailing tab", "[DefaultValues]\r\nVolume=93\r\n", "Volume=93|VoiceName=Spaced", 0,
       "[DefaultValues]\r\nVoiceName=\"Spaced  \"\r\nLanguage=\"Tabbed\t\"\r\n[General]\r\nWordsCapacity=22\r\n"},
      {"default of blanks only", "[General]\r\nWordsCapacity=306\r\n", "VoiceName= |Language= \\x09|WordsCapacity=306",
       0, "[DefaultValues]\r\nVoiceName=\"   \"\r\nLanguage=\" \t \"\r\n[General]\r\nWordsCapacity=22\r\n"},
      {"double-byte text beyond 127 bytes",
       "[DefaultValues]\r\nVoiceName=" + Repeat(kDbcs, 100) + "\r\nLanguage=a" + Repeat(kDbcs, 100) + "\r\n",
       "VoiceName=" + Printable(Repeat(kDbcs, 63)) + "|Language=a" + Printable(Repeat(kDbcs, 63)), 932},
      {"double-byte text over a longer one", "[DefaultValues]\r\nVoiceName=" + Repeat(kDbcs, 100) + "\r\n",
       "VoiceName=" + Printable(Repeat(kDbcs, 63)), 932,
       "[DefaultValues]\r\nVoiceName=" + std::string(127, 'v') + "\r\n"},
      {"double-byte text at most 127 bytes",
       "[DefaultValues]\r\nVoiceName=" + Repeat(kDbcs, 63) + "\r\nLanguage=a" + Repeat(kDbcs, 63) + "\r\n",
       "VoiceName=" + Printable(Repeat(kDbcs, 63)) + "|Language=a" + Printable(Repeat(kDbcs, 63)), 932},
      // Code page 65001: the reader takes whole characters that fit in 127
      // bytes, as Wine's does through its UTF-16 form.
      {"UTF-8 texts of 1- and 2-byte characters beyond 127 bytes",
       "[DefaultValues]\r\nVoiceName=a" + Repeat(kUtf8Two, 70) + "\r\nLanguage=" + Repeat(kUtf8Two, 70) + "\r\n",
       "VoiceName=a" + Printable(Repeat(kUtf8Two, 63)) + "|Language=" + Printable(Repeat(kUtf8Two, 63)), 65001},
      {"UTF-8 texts of 3- and 4-byte characters beyond 127 bytes",
       "[DefaultValues]\r\nVoiceName=" + Repeat(kUtf8Three, 50) + "\r\nLanguage=" + Repeat(kUtf8Four, 40) + "\r\n",
       "VoiceName=" + Printable(Repeat(kUtf8Three, 42)) + "|Language=" + Printable(Repeat(kUtf8Four, 31)), 65001},
      {"UTF-8 text of mixed widths beyond 127 bytes",
       "[DefaultValues]\r\nVoiceName=" + Repeat("a" + kUtf8Two + kUtf8Three + kUtf8Four, 13) + "\r\n",
       "VoiceName=" + Printable(Repeat("a" + kUtf8Two + kUtf8Three + kUtf8Four, 12) + "a" + kUtf8Two + kUtf8Three),
       65001},
      {"UTF-8 text over a longer one", "[DefaultValues]\r\nVoiceName=" + Repeat(kUtf8Three, 50) + "\r\n",
       "VoiceName=" + Printable(Repeat(kUtf8Three, 42)), 65001,
       "[DefaultValues]\r\nVoiceName=" + std::string(127, 'v') + "\r\n"},
      {"UTF-8 texts of exactly 127 bytes",
       "[DefaultValues]\r\nVoiceName=a" + Repeat(kUtf8Three, 42) + "\r\nLanguage=abc" + Repeat(kUtf8Four, 31) + "\r\n",
       "VoiceName=a" + Printable(Repeat(kUtf8Three, 42)) + "|Language=abc" + Printable(Repeat(kUtf8Four, 31)), 65001},
      {"missing file", "", ""},
  };
}

}  // namespace vxini
