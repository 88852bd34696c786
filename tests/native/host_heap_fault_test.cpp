// The driver when the C heap refuses it a block: every allocation the module
// makes in a host session is made to fail in turn. No operation crashes, each
// answers one of its documented statuses, nothing is half-written (a text is
// spoken whole or empty, a voice name is the new one or empty, never an older
// one), the module gives back every block it took, and the next session
// works as if nothing had happened.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 23;
const char kVoicesRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

vxtest::VoiceSpec MakeVoice(const std::string& key, const std::string& description, const std::string& name) {
  vxtest::VoiceSpec v;
  v.id = kVoicesRoot + key;
  v.values[""] = description;
  v.name = name;
  return v;
}

// The texts that reached ISpVoice::Speak since the log was cleared ("(null)"
// for a purge).
std::vector<std::string> SpokenTexts() {
  static const std::string kPrefix = "ISpVoice::Speak flags=41 text=";
  std::vector<std::string> texts;
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.rfind(kPrefix, 0) == 0) texts.push_back(line.substr(kPrefix.size()));
  }
  return texts;
}

class HeapFaultTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    TwoVoices();
  }
  static void TwoVoices() {
    vxtest::SetVoices({MakeVoice("A", "Voice Alpha", "Alpha"), MakeVoice("B", "Voice Beta", "Beta")});
    vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "A");
  }
  // A fresh driver in a fresh machine with the two voices.
  void Fresh() {
    vxtest::Reset();
    Reload();
    TwoVoices();
  }
  // Unloads the module and says how many of its blocks are still taken
  // compared with `before`.
  long BlocksLeftAfterUnload(long before) {
    T().Shutdown();
    module_.Unload();
    const long left = vxtest::ModuleHeapBlocks() - before;
    std::string error;
    EXPECT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
    table_ = module_.Table();
    return left;
  }
  HostWindow window_;
};

// The fault point sees the module's blocks and only those: without that the
// sweeps below would prove nothing.
TEST_F(HeapFaultTest, TheModulesAllocationsAreCountedAndNoOneElses) {
  const int before = vxtest::ModuleAllocationCount();
  void* own = std::malloc(32);
  std::free(own);
  EXPECT_EQ(before, vxtest::ModuleAllocationCount()) << "the test's own block was counted";
  const long blocks = vxtest::ModuleHeapBlocks();
  ASSERT_EQ(0, T().Initialize("Counted", window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak("counted text"));
  EXPECT_STREQ("<voice required=\"Name=Beta\"/>", T().Text(kMakeVoiceTag, "Voice Beta"));
  EXPECT_LT(before, vxtest::ModuleAllocationCount());
  EXPECT_LT(blocks, vxtest::ModuleHeapBlocks()) << "the last tagged voice's copy is a block of the module's";
  // That copy is kept until the module unloads.
  EXPECT_EQ(0, BlocksLeftAfterUnload(blocks));
  const std::vector<std::string> known = vxtest::KnownFaultPoints();
  EXPECT_NE(known.end(), std::find(known.begin(), known.end(), "malloc")) << "the fault sweep cannot reach it";
}

// One host session with the module's Nth allocation refused, for every N the
// session reaches.
TEST_F(HeapFaultTest, EachRefusedBlockOfASessionIsAnsweredCleanly) {
  const std::string text = "one <bookmark mark=\"1\"/> two";
  auto session = [&](int nth, std::vector<std::string>* problems) {
    Fresh();
    const long blocks = vxtest::ModuleHeapBlocks();
    const int start = vxtest::ModuleAllocationCount();
    if (nth > 0) vxtest::FailModuleAllocation(nth);
    const std::string at = "block " + std::to_string(nth) + ": ";
    const int32_t initialized = T().Initialize("Heap", window_.Handle(), kMessage);
    if (initialized != 0 && initialized != 1 && initialized != 4 && initialized != 143) {
      problems->push_back(at + "Initialize answered " + std::to_string(initialized));
    }
    vxtest::WaitSpeechIdle(5000);
    vxtest::ClearSapiLog();
    const int32_t spoken = T().Speak(text.c_str());
    if (spoken != 0 && spoken != 1 && spoken != 4) {
      problems->push_back(at + "Speak answered " + std::to_string(spoken));
    }
    // Without a voice table the tag names VoiceName, which may be empty.
    const std::string tag = T().Text(kMakeVoiceTag, "Voice Beta");
    if (tag != "" && tag != "<voice required=\"Name=Beta\"/>" && tag != "<voice required=\"Name=Alpha\"/>" &&
        tag != "<voice required=\"Name=\"/>") {
      problems->push_back(at + "MakeVoiceTag gave " + tag);
    }
    vxtest::WaitSpeechIdle(5000);
    for (const std::string& heard : SpokenTexts()) {
      if (heard != text && !heard.empty()) problems->push_back(at + "the voice was given \"" + heard + "\"");
    }
    const int32_t stopped = T().StopSpeaking();
    if (stopped != 0 && stopped != 1) problems->push_back(at + "StopSpeaking answered " + std::to_string(stopped));
    if (T().Shutdown() != 0) problems->push_back(at + "Shutdown did not answer 0");
    const int used = vxtest::ModuleAllocationCount() - start;
    const long left = BlocksLeftAfterUnload(blocks);
    if (left != 0) problems->push_back(at + std::to_string(left) + " block(s) not given back");
    return used;
  };
  std::vector<std::string> problems;
  const int blocks = session(0, &problems);
  ASSERT_TRUE(problems.empty()) << problems.front();
  ASSERT_GT(blocks, 0);
  for (int nth = 1; nth <= blocks; ++nth) session(nth, &problems);
  for (const std::string& problem : problems) ADD_FAILURE() << problem;

  // And the driver is whole again afterwards.
  Fresh();
  ASSERT_EQ(0, T().Initialize("Heap", window_.Handle(), kMessage));
  vxtest::WaitSpeechIdle(5000);
  vxtest::ClearSapiLog();
  EXPECT_EQ(0, T().Speak(text.c_str()));
  vxtest::WaitSpeechIdle(5000);
  EXPECT_EQ(std::vector<std::string>{text}, SpokenTexts());
}

// The ways a text can meet a refused block: Speak answers 1 (no copy for the
// worker, nothing reaches SAPI), or 0 with the text given to the voice
// whole, or empty when only its UTF-16 copy could not be had. Both refusals
// are reached, and the next text is spoken whole.
TEST_F(HeapFaultTest, ASpokenTextIsRefusedWholeOrSpokenEmpty) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::WaitSpeechIdle(5000);
  const std::string text = "Hello there";
  std::set<std::string> outcomes;
  bool reached = true;
  for (int nth = 1; reached && nth <= 20; ++nth) {
    SCOPED_TRACE(nth);
    vxtest::ClearSapiLog();
    const int start = vxtest::ModuleAllocationCount();
    vxtest::FailModuleAllocation(nth);
    const int32_t status = T().Speak(text.c_str());
    vxtest::WaitSpeechIdle(5000);
    reached = vxtest::ModuleAllocationCount() - start >= nth;
    vxtest::ClearFaults();
    const std::vector<std::string> heard = SpokenTexts();
    if (status == 1) {
      EXPECT_TRUE(heard.empty()) << heard.front();
      outcomes.insert("refused");
    } else {
      EXPECT_EQ(0, status);
      ASSERT_EQ(1u, heard.size());
      EXPECT_TRUE(heard[0] == text || heard[0].empty()) << heard[0];
      if (heard[0].empty()) outcomes.insert("spoken empty");
    }
    vxtest::ClearSapiLog();
    EXPECT_EQ(0, T().Speak(text.c_str()));
    vxtest::WaitSpeechIdle(5000);
    EXPECT_EQ(std::vector<std::string>{text}, SpokenTexts());
  }
  EXPECT_FALSE(reached) << "a Speak asks for more blocks than this test tries";
  EXPECT_EQ((std::set<std::string>{"refused", "spoken empty"}), outcomes);
}

// A voice that raises no bookmark events: the host gets the marks the scan
// could keep. When the list of a text's marks cannot grow, it keeps those
// found before, so that what reaches the host is always the text's first
// marks in order, never a later one without those before it.
TEST_F(HeapFaultTest, AMarkListWithoutRoomKeepsTheMarksFoundBeforeIt) {
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = vxtest::BookmarkEvents::None;
  vxtest::SetVoices(voices);
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  std::string text;
  std::vector<LPARAM> all;
  for (int mark = 1; mark <= 20; ++mark) {
    text += "w<bookmark mark=\"" + std::to_string(mark) + "\"/>";
    all.push_back(mark);
  }
  auto received = [&] {
    std::vector<LPARAM> marks;
    for (const ReceivedMessage& m : window_.Received(kMessage)) marks.push_back(m.lParam);
    return marks;
  };
  std::set<size_t> kept;
  bool reached = true;
  for (int nth = 1; reached && nth <= 40; ++nth) {
    SCOPED_TRACE(nth);
    const size_t before = received().size();
    const int start = vxtest::ModuleAllocationCount();
    vxtest::FailModuleAllocation(nth);
    T().Speak(text.c_str());  // 1 when refused before it reached the voice
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    reached = vxtest::ModuleAllocationCount() - start >= nth;
    vxtest::ClearFaults();
    // The marks come when the text's stream ends, before those of a text
    // spoken after it.
    ASSERT_EQ(0, T().Speak("end<bookmark mark=\"999\"/>"));
    std::vector<LPARAM> marks = received();
    for (int i = 0; i < 1000 && (marks.size() == before || marks.back() != 999); ++i) {
      window_.WaitFor(kMessage, marks.size() + 1, 10);
      marks = received();
    }
    ASSERT_TRUE(marks.size() > before && marks.back() == 999);
    const std::vector<LPARAM> got(marks.begin() + before, marks.end() - 1);
    ASSERT_LE(got.size(), all.size()) << ::testing::PrintToString(got);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << ::testing::PrintToString(got);
    kept.insert(got.size());
  }
  EXPECT_FALSE(reached) << "a Speak asks for more blocks than this test tries";
  // The list's first block was refused, and later its growth, part of the
  // way through the marks.
  EXPECT_TRUE(kept.count(0) && kept.count(all.size())) << ::testing::PrintToString(kept);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](size_t n) { return n > 0 && n < all.size(); }))
      << ::testing::PrintToString(kept);
}

// Behind a voice stuck in Speak, texts wait in the worker's backlog; one
// without room for its place there is dropped (its Speak answers 1, like
// every Speak behind a stuck voice) and the others are spoken in order once
// the voice is free.
TEST_F(HeapFaultTest, ATextWithoutRoomBehindAStuckVoiceIsDroppedAlone) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  vxtest::HoldSpeakOf("stuck");
  EXPECT_EQ(1, T().Speak("stuck words"));
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  std::vector<std::string> expected = {"stuck words"};
  int refused = 0;
  for (int nth = 1; nth <= 6; ++nth) {
    const std::string text = "behind " + std::to_string(nth);
    const int start = vxtest::ModuleAllocationCount();
    vxtest::FailModuleAllocation(nth);
    EXPECT_EQ(1, T().Speak(text.c_str())) << text;
    if (vxtest::ModuleAllocationCount() - start >= nth) {
      ++refused;
    } else {
      expected.push_back(text);
    }
    vxtest::ClearFaults();
  }
  EXPECT_LT(0, refused);
  EXPECT_LT(1u, expected.size()) << "every text behind the voice was refused";
  vxtest::ReleaseHeldCalls();
  for (int i = 0; i < 1000 && SpokenTexts().size() < expected.size(); ++i) Sleep(5);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(expected, SpokenTexts());
  EXPECT_EQ(0, T().Shutdown());
}

// MakeVoiceTag without room for the copy of the chosen name: the constant
// empty text, and the last tagged voice stays what it was, so the same
// voice's tag is handed out by the next call.
TEST_F(HeapFaultTest, AVoiceTagWithoutRoomForItsCopyIsNotHandedOut) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const char kTagAlpha[] = "<voice required=\"Name=Alpha\"/>";
  const char kTagBeta[] = "<voice required=\"Name=Beta\"/>";
  EXPECT_STREQ(kTagBeta, T().Text(kMakeVoiceTag, "Voice Beta"));
  const int start = vxtest::ModuleAllocationCount();
  vxtest::FailModuleAllocation(1);
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Voice Alpha"));
  EXPECT_EQ(start + 1, vxtest::ModuleAllocationCount()) << "the copy was not asked for";
  EXPECT_STREQ(kTagAlpha, T().Text(kMakeVoiceTag, "Voice Alpha"));
  EXPECT_STREQ(kTagBeta, T().Text(kMakeVoiceTag, "Voice Beta"));
}

// A voice table rebuilt while the machine's voices changed: a name whose
// conversion has no room is left empty, never the name an earlier build left
// in that row.
TEST_F(HeapFaultTest, ARebuiltVoiceNameIsTheNewOneOrEmptyNeverTheOld) {
  const std::vector<vxtest::VoiceSpec> before = {MakeVoice("A", "Voice Alpha", "Alpha"),
                                                 MakeVoice("B", "Voice Beta", "Beta")};
  const std::vector<vxtest::VoiceSpec> after = {MakeVoice("A", "Voice Gamma", "Gamma"),
                                                MakeVoice("B", "Voice Delta", "Delta")};
  const std::vector<std::string> rows = {"Voice Gamma", "Voice Delta"};
  int emptied = 0;
  int clean = 0;
  for (int nth = 1; clean == 0 && nth <= 40; ++nth) {
    SCOPED_TRACE(nth);
    Fresh();
    vxtest::SetVoices(before);
    vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "B");
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_EQ(0, T().Shutdown());
    vxtest::SetVoices(after);
    const int start = vxtest::ModuleAllocationCount();
    vxtest::FailModuleAllocation(nth);
    const int32_t status = T().Initialize(nullptr, window_.Handle(), kMessage);
    if (vxtest::ModuleAllocationCount() - start < nth) ++clean;
    vxtest::ClearFaults();
    EXPECT_TRUE(status == 0 || status == 1 || status == 4 || status == 143) << status;
    // Without a worker (143) or its answer (1) the build did not run, and
    // the table is the earlier one.
    if (status == 1 || status == 143) continue;
    // Rows are filled in order: the Nth listed name is the Nth voice's.
    const std::vector<std::string> listed = Listed();
    ASSERT_GE(rows.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_TRUE(listed[i] == rows[i] || listed[i].empty()) << "row " << i << " holds \"" << listed[i] << "\"";
      if (listed[i].empty()) ++emptied;
    }
    const std::string voiceName = T().Text(kGetDefaultVoiceName);
    EXPECT_TRUE(voiceName == "Delta" || voiceName.empty() || status != 0) << voiceName;
  }
  EXPECT_EQ(1, clean) << "the rebuild's allocations were not all reached";
  EXPECT_LT(0, emptied) << "no name was stored without room";
}

}  // namespace
}  // namespace vxhosttest
