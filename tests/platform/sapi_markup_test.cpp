// How the simulated voice reads SAPI XML: what it speaks, with which voice
// and prosody, and which state carries from one text to the next.
#include "sapi_test_support.h"

namespace {

// Feeds texts to a simulated SAPI voice and compares its log of spoken runs and bookmarks with the
// expected lines. Every test speaks through one voice object created in SetUp, so prosody or voice
// changes could leak from one text to the next, and whether they may is part of what is tested.
// Say clears the log, speaks and returns the new entries, while Line builds an expected entry from
// the state a run should have. Some tests also replace the installed voices, which the voice
// element then selects by name.
class Markup : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
  }
  void TearDown() override {
    // Create may have failed and left the pointer null. The voice is released before the base
    // class tears down.
    if (voice_) voice_->Release();
    ComTest::TearDown();
  }

  // Speaks synchronously and returns what was spoken.
  std::vector<std::string> Say(const char16_t* text, DWORD flags = SPF_IS_XML) {
    // Without this the result would also hold the lines of earlier texts. The flags used here
    // leave out SPF_ASYNC, so Speak returns once the text is spoken and the log is complete.
    vxtest::ClearSpokenLog();
    EXPECT_EQ(voice_->Speak(text, flags, nullptr), S_OK);
    return vxtest::SpokenLog();
  }

  ISpVoice* voice_ = nullptr;
};

// The defaults are the state of a voice that no markup has touched, so a case names just what its
// text changes: Line("x", "Anna", 5) expects rate 5 with pitch 0 and volume 100.
std::string Line(const std::string& text, const char* voice = "Anna", int rate = 0, int pitch = 0, int volume = 100) {
  return "voice=" + std::string(voice) + " rate=" + std::to_string(rate) + " pitch=" + std::to_string(pitch) +
         " volume=" + std::to_string(volume) + " text=" + text;
}

// The first member serves as the trace label when a case fails. An empty list of spoken entries
// means that the text must leave no log line at all.
struct Case {
  const char* what;
  const char16_t* text;
  std::vector<std::string> spoken;
};

// The cases share one voice and do not persist their markup, so each starts from the plain state
// and their order does not matter.
TEST_F(Markup, TextsAndWhatIsSpoken) {
  // State changes, bookmarks and silence split the text into separate runs, while unknown elements
  // and comments do not: a, b and c around an emph element stay "abc". Relative values add to the
  // current one, so pitch -3 and then +2 gives -1, and results are clamped, so an absolute rate of
  // 30 becomes 10. Faulty values are ignored without losing the text after them.
  const Case cases[] = {
      {"plain text", u"Hello", {Line("Hello")}},
      {"absolute rate", u"<rate absspeed=\"3\"/>Hello", {Line("Hello", "Anna", 3)}},
      {"names ignore case, single quotes", u"<RATE AbsSpeed='-4'/>Hi", {Line("Hi", "Anna", -4)}},
      {"relative rates add up", u"<rate speed=\"2\"/><rate speed=\"3\"/>x", {Line("x", "Anna", 5)}},
      {"rate is clamped", u"<rate absspeed=\"30\"/>x", {Line("x", "Anna", 10)}},
      {"non-numeric rate is ignored", u"<rate absspeed=\"fast\"/>x", {Line("x")}},
      {"unquoted value is ignored", u"<rate absspeed=3/>x", {Line("x")}},
      {"rate container is scoped", u"a<rate absspeed=\"5\">b</rate>c", {Line("a"), Line("b", "Anna", 5), Line("c")}},
      {"closing restores inner scopes too",
       u"<rate absspeed=\"2\"><pitch absmiddle=\"4\">a</rate>b",
       {Line("a", "Anna", 2, 4), Line("b")}},
      {"stray closing tag", u"</rate>x", {Line("x")}},
      {"absolute and relative pitch",
       u"<pitch absmiddle=\"-3\"/>a<pitch middle=\"2\"/>b",
       {Line("a", "Anna", 0, -3), Line("b", "Anna", 0, -1)}},
      {"volume", u"<volume level=\"40\"/>x", {Line("x", "Anna", 0, 0, 40)}},
      {"volume is clamped", u"<volume level=\"250\"/>x", {Line("x", "Anna", 0, 0, 100)}},
      {"voice by name, any case", u"<voice required=\"Name=bert\"/>x", {Line("x", "Bert")}},
      {"voice among other attributes", u"<voice required=\"Gender=Male;Name=Bert\"/>x", {Line("x", "Bert")}},
      {"unknown voice keeps the current one", u"<voice required=\"Name=Nobody\"/>x", {Line("x")}},
      {"voice container", u"<voice required=\"Name=Bert\">a</voice>b", {Line("a", "Bert"), Line("b")}},
      {"bookmarks between runs", u"a<bookmark mark=\"7\"/>b", {Line("a"), "bookmark=7", Line("b")}},
      {"bookmark mark with entity", u"<bookmark mark=\"a&amp;b\"/>", {"bookmark=a&b"}},
      {"bookmark without mark", u"<bookmark/>x", {Line("x")}},
      {"entities", u"&lt;tag&gt; &amp; &quot;q&quot; &apos;s&apos;", {Line("<tag> & \"q\" 's'")}},
      {"numeric references, unknown entity", u"&#65;&#x42;&nope;", {Line("AB&nope;")}},
      {"silence is not spoken", u"a<silence msec=\"500\"/>b", {Line("a"), Line("b")}},
      {"unknown elements vanish, their text stays", u"a<emph level=\"1\">b</emph>c", {Line("abc")}},
      {"comments vanish", u"a<!-- <bookmark mark=\"1\"/> -->b", {Line("ab")}},
      {"a CDATA section is text", u"a<![CDATA[<bookmark mark=\"3\"/> \" ]]>b<bookmark mark=\"8\"/>",
       {Line("a<bookmark mark=\"3\"/> \" b"), "bookmark=8"}},
      {"unterminated tag drops the rest", u"a<bookmark mark=\"1\"", {Line("a")}},
      {"unterminated comment drops the rest", u"a<!-- b", {Line("a")}},
      {"processing instruction", u"<?xml version=\"1.0\"?>x", {Line("x")}},
      {"root element", u"<sapi>x</sapi>", {Line("x")}},
      {"white space only", u"  <bookmark mark=\"1\"/>  ", {"bookmark=1"}},
      {"non-ASCII text",
       u"Gr\u00fc\u00dfe",
       {Line("Gr\xc3\xbc\xc3\x9f"
             "e")}},
      {"empty", u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Say(c.text), c.spoken);
  }
}

// With SPF_IS_NOT_XML the tag is spoken literally. With SPF_DEFAULT the start of the text decides:
// one that opens with a tag is parsed, while "a <b>" is spoken as it stands.
TEST_F(Markup, OnlyXmlTextsAreParsed) {
  const char16_t* text = u"<rate absspeed=\"3\"/>x";
  EXPECT_EQ(Say(text, SPF_IS_NOT_XML), (std::vector<std::string>{Line("<rate absspeed=\"3\"/>x")}));
  EXPECT_EQ(Say(text, SPF_DEFAULT), (std::vector<std::string>{Line("x", "Anna", 3)}));  // starts with a tag
  EXPECT_EQ(Say(u"a <b>", SPF_DEFAULT), (std::vector<std::string>{Line("a <b>")}));
}

// The steps build on each other: once rate 3 and Bert have been persisted they show up in every
// later expectation, so moving or dropping a step changes those after it.
TEST_F(Markup, StateCarriesOnlyWithPersist) {
  const DWORD persist = SPF_IS_XML | SPF_PERSIST_XML;
  // Without the persist flag both changes end with this text, so the next one is back to Anna at
  // rate 0.
  Say(u"<rate absspeed=\"3\"/><voice required=\"Name=Bert\"/>a");
  EXPECT_EQ(Say(u"b"), (std::vector<std::string>{Line("b")}));

  Say(u"<rate absspeed=\"3\"/>a", persist);
  EXPECT_EQ(Say(u"b"), (std::vector<std::string>{Line("b", "Anna", 3)}));
  // Nothing is spoken here, yet the voice change persists, and the rate of 3 from the earlier text
  // survives the switch.
  Say(u"<voice required=\"Name=Bert\"/>", persist);
  EXPECT_EQ(Say(u"c"), (std::vector<std::string>{Line("c", "Bert", 3)}));

  // A text without persist sees the carried state but leaves it as it was.
  EXPECT_EQ(Say(u"<pitch absmiddle=\"5\"/>d"), (std::vector<std::string>{Line("d", "Bert", 3, 5)}));
  EXPECT_EQ(Say(u"e"), (std::vector<std::string>{Line("e", "Bert", 3)}));

  // A closed container restores even with persist; one left open carries.
  Say(u"<volume level=\"10\">f</volume>", persist);
  EXPECT_EQ(Say(u"g"), (std::vector<std::string>{Line("g", "Bert", 3)}));
  Say(u"<volume level=\"10\">h", persist);
  // The volume element was never closed, so its level of 10 outlasts the text. In the closed case
  // above it went back to 100.
  EXPECT_EQ(Say(u"i"), (std::vector<std::string>{Line("i", "Bert", 3, 0, 10)}));
}

TEST_F(Markup, VoiceThatCannotBeCreatedIsNotSelected) {
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  // This edits a local copy, which takes effect through SetVoices below. Bert stays in the list
  // but cannot be created, so the text is still spoken, by Anna.
  voices[1].creatable = false;
  vxtest::SetVoices(voices);
  EXPECT_EQ(Say(u"<voice required=\"Name=Bert\"/>x"), (std::vector<std::string>{Line("x")}));
}

// Attribute values are read as XML reads them: either quote character, the
// five predefined entities and numeric references resolved, the other quote
// character and '>' taken as they are. Then the required list is split at
// ';', so a name holding one cannot be asked for.
TEST_F(Markup, VoiceNamesInAttributeValues) {
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  // The new voices are appended, so Anna remains the one heard when a request finds no match.
  // "x;y" really is installed, so the cases that miss it fail because of the split at ';' and not
  // for want of a voice.
  for (const char* name : {"Say \"Hi\"", "O'Brien", "A&B", "<b>", "x;y"}) {
    vxtest::VoiceSpec v;
    v.id = std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\") + name;
    v.name = name;
    voices.push_back(v);
  }
  vxtest::SetVoices(voices);
  // Expecting Anna means that no voice matched. "A&amp;amp;B" resolves once to "A&amp;B", which
  // nobody is called; a second pass would wrongly pick "A&B". "x&#59;y" becomes "x;y" before the
  // split, which leaves just "x" as the name.
  const Case cases[] = {
      {"quot entity", u"<voice required=\"Name=Say &quot;Hi&quot;\"/>x", {Line("x", "Say \"Hi\"")}},
      {"numeric quote", u"<voice required=\"Name=Say &#34;Hi&#x22;\"/>x", {Line("x", "Say \"Hi\"")}},
      {"double quote inside single quotes", u"<voice required='Name=Say \"Hi\"'/>x", {Line("x", "Say \"Hi\"")}},
      {"apostrophe inside double quotes", u"<voice required=\"Name=O'Brien\"/>x", {Line("x", "O'Brien")}},
      {"apos entity inside single quotes", u"<voice required='Name=O&apos;Brien'/>x", {Line("x", "O'Brien")}},
      {"amp entity", u"<voice required=\"Name=A&amp;B\"/>x", {Line("x", "A&B")}},
      {"lt and gt entities", u"<voice required=\"Name=&lt;b&gt;\"/>x", {Line("x", "<b>")}},
      {"literal '>' in a value", u"<voice required=\"Name=&lt;b>\"/>x", {Line("x", "<b>")}},
      {"entities are resolved once", u"<voice required=\"Name=A&amp;amp;B\"/>x", {Line("x")}},
      {"';' ends the name", u"<voice required=\"Name=x;y\"/>x", {Line("x")}},
      {"';' even as a reference", u"<voice required=\"Name=x&#59;y\"/>x", {Line("x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Say(c.text), c.spoken);
  }
}

TEST_F(Markup, MalformedTextsNeverBreakTheVoice) {
  // What these texts speak is left open; Say just requires that Speak succeeds. They include tags
  // cut off at different points, empty references, and a numeric reference far above the last code
  // point, 0x10FFFF.
  const char16_t* texts[] = {u"<",
                             u">",
                             u"<<>>",
                             u"<rate",
                             u"<rate absspeed=\"",
                             u"<'>'",
                             u"</>",
                             u"<=\"x\">",
                             u"&",
                             u"&#;",
                             u"&#x;",
                             u"&#99999999;",
                             u"<voice required=\"\"/>",
                             u"<bookmark mark='x' mark='y'/>",
                             u"<a b c d/>",
                             u"<!---->"};
  // Say passes SPF_IS_XML, so texts that do not start with a tag, such as "&", go through the
  // parser too.
  for (const char16_t* text : texts) Say(text);
  // One ordinary text at the end shows that the voice still works and that no rate, voice or open
  // element was left over.
  EXPECT_EQ(Say(u"ok"), (std::vector<std::string>{Line("ok")}));
}

}  // namespace
