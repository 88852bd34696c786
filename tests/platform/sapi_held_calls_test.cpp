// Voices that misbehave inside the call: a Speak stuck until the test lets
// it go, a purge that does not return, and real-time delays; how such a
// call ends when released, at Reset, or when its voice is destroyed.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sapi_test_support.h"

namespace {

const DWORD kAsync = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;
const DWORD kPurge = kAsync | SPF_PURGEBEFORESPEAK;
const HRESULT kAborted = static_cast<HRESULT>(0x80004004u);  // E_ABORT

bool Spoke(const std::string& text) {
  for (const std::string& line : vxtest::SpokenLog()) {
    if (line.find("text=" + text) != std::string::npos) return true;
  }
  return false;
}

int Purges() {
  int n = 0;
  for (const std::string& line : vxtest::SpokenLog()) n += line == "purge";
  return n;
}

// A Speak on its own thread, remembering what it returned.
struct Call {
  Call(ISpVoice* voice, std::u16string text, DWORD flags)
      : thread([this, voice, text, flags] {
          ULONG s = 99;
          result = voice->Speak(text.empty() ? nullptr : text.c_str(), flags, &s);
          stream = s;
          returned = true;
        }) {}
  ~Call() {
    if (thread.joinable()) thread.join();
  }
  void Join() { thread.join(); }

  std::atomic<bool> returned{false};
  std::atomic<HRESULT> result{E_FAIL};
  std::atomic<ULONG> stream{0};
  std::thread thread;
};

class HeldCallsTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
  }
  void TearDown() override {
    vxtest::ReleaseHeldCalls();
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    if (voice_) voice_->Release();
    ComTest::TearDown();
  }

  ISpVoice* voice_ = nullptr;
};

TEST_F(HeldCallsTest, AHeldSpeakBlocksUntilReleasedThenItsTextIsSpoken) {
  EXPECT_FALSE(vxtest::WaitHeldCalls(1, 0));
  vxtest::HoldSpeakOf("stuck");
  Call held(voice_, u"<bookmark mark=\"1\"/>a stuck text", kAsync);
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 10000));
  EXPECT_EQ(vxtest::HeldCallCount(), 1);
  EXPECT_FALSE(held.returned) << "an asynchronous Speak returned while held";
  // Other texts, and other calls of the same voice, go on meanwhile.
  ULONG stream = 0;
  ASSERT_EQ(voice_->Speak(u"free", SPF_IS_XML, &stream), S_OK);
  EXPECT_EQ(stream, 1u);
  EXPECT_TRUE(Spoke("free"));
  EXPECT_FALSE(Spoke("a stuck text")) << "the held text was queued before its release";
  EXPECT_FALSE(held.returned);

  vxtest::ReleaseHeldCalls();
  held.Join();
  EXPECT_EQ(held.result, S_OK);
  EXPECT_EQ(held.stream, 1u);  // numbered when queued, after the release, by an idle voice
  EXPECT_EQ(vxtest::HeldCallCount(), 0);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_TRUE(Spoke("a stuck text"));

  // The release disarmed the hold.
  ASSERT_EQ(voice_->Speak(u"stuck again", SPF_IS_XML, nullptr), S_OK);
  EXPECT_TRUE(Spoke("stuck again"));
}

TEST_F(HeldCallsTest, SeveralFragmentsHoldSeveralCallsAndTheMarkupCounts) {
  vxtest::HoldSpeakOf("first");
  vxtest::HoldSpeakOf("mark=\"9\"");  // the text as given, markup included
  ISpVoice* other = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
  {
    Call a(voice_, u"the first text", SPF_IS_XML);  // synchronous, too
    Call b(other, u"<bookmark mark=\"9\"/>second", kAsync);
    ASSERT_TRUE(vxtest::WaitHeldCalls(2, 10000));
    EXPECT_EQ(vxtest::HeldCallCount(), 2);
    EXPECT_TRUE(vxtest::SpokenLog().empty());
    vxtest::ReleaseHeldCalls();
    a.Join();
    b.Join();
    EXPECT_EQ(a.result, S_OK);
    EXPECT_EQ(b.result, S_OK);
  }
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_TRUE(Spoke("the first text"));
  EXPECT_TRUE(Spoke("second"));
  other->Release();
}

TEST_F(HeldCallsTest, AHeldPurgeBlocksBeforeItPurges) {
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>b", kAsync, nullptr), S_OK);
  ASSERT_FALSE(vxtest::WaitSpeechIdle(0));
  vxtest::HoldPurges(true);
  {
    Call purge(voice_, u"c", kPurge);
    ASSERT_TRUE(vxtest::WaitHeldCalls(1, 10000));
    EXPECT_EQ(Purges(), 0);
    // The voice keeps speaking the text the purge has not reached.
    vxtest::ReleasePoints(1);
    ASSERT_TRUE([] {
      for (int i = 0; i < 5000 && !Spoke("b"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Spoke("b");
    }());
    EXPECT_FALSE(purge.returned);
    vxtest::HoldPurges(false);  // disarming alone lets no held call go
    EXPECT_EQ(vxtest::HeldCallCount(), 1);
    vxtest::ReleaseHeldCalls();
    purge.Join();
    EXPECT_EQ(purge.result, S_OK);
    EXPECT_EQ(purge.stream, 1u);  // the purge left nothing before the new text
  }
  EXPECT_EQ(Purges(), 1);
  vxtest::ReleasePoints(10);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_TRUE(Spoke("c"));
  // Not held any more: a purge goes through at once.
  ASSERT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);
  EXPECT_EQ(Purges(), 2);
}

TEST_F(HeldCallsTest, ResetLetsHeldCallsGoOnAndDisarmsEverything) {
  vxtest::HoldSpeakOf("stuck");
  vxtest::HoldPurges(true);
  {
    Call speak(voice_, u"stuck", SPF_IS_XML);
    Call purge(voice_, u"", kPurge);
    ASSERT_TRUE(vxtest::WaitHeldCalls(2, 10000));
    vxtest::Reset();
    speak.Join();
    purge.Join();
    EXPECT_EQ(speak.result, S_OK);
    EXPECT_EQ(purge.result, S_OK);
  }
  EXPECT_EQ(vxtest::HeldCallCount(), 0);
  ASSERT_EQ(voice_->Speak(u"stuck", kPurge & ~SPF_ASYNC, nullptr), S_OK);  // neither hold is armed
  EXPECT_TRUE(Spoke("stuck"));
}

// No thread stays blocked for ever: destroying the voice object ends a call
// held inside it, which then reports the abort and touches nothing of the
// object.
TEST_F(HeldCallsTest, DestroyingTheVoiceEndsACallHeldInsideIt) {
  vxtest::HoldSpeakOf("stuck");
  vxtest::HoldPurges(true);
  {
    Call speak(voice_, u"stuck", SPF_IS_XML);
    Call purge(voice_, u"", kPurge);
    ASSERT_TRUE(vxtest::WaitHeldCalls(2, 10000));
    voice_->Release();  // the last reference, while both calls are inside
    voice_ = nullptr;
    speak.Join();
    purge.Join();
    EXPECT_EQ(speak.result, kAborted);
    EXPECT_EQ(purge.result, kAborted);
  }
  EXPECT_EQ(vxtest::HeldCallCount(), 0);
  EXPECT_TRUE(vxtest::SpokenLog().empty());
  EXPECT_EQ(vxtest::LiveComObjects(), objects_);
}

TEST_F(HeldCallsTest, DelaysLastInRealTimeWhateverTheTimeoutScale) {
  vxtest::SetTimeoutScale(0.001);
  vxtest::DelaySpeakOf("slow", 150);
  vxtest::SetPurgeDelay(100);
  struct Case {
    const char* what;
    const char16_t* text;
    DWORD flags;
    long atLeastMs;
  } cases[] = {
      {"delayed text", u"a slow text", kAsync, 150},
      {"purge", nullptr, kPurge, 100},
      {"purge with a delayed text: the longer counts", u"slow", kPurge, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(voice_->Speak(c.text, c.flags, nullptr), S_OK);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), c.atLeastMs);
    EXPECT_EQ(vxtest::HeldCallCount(), 0);
  }
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_TRUE(Spoke("slow"));
  vxtest::SetTimeoutScale(1.0);
}

// A delay far longer than the case's time-out: only Reset can end it in time
// (whether it comes before the call reaches the delay or during it).
TEST_F(HeldCallsTest, ResetEndsADelay) {
  vxtest::DelaySpeakOf("slow", 3600 * 1000);
  vxtest::SetPurgeDelay(3600 * 1000);
  {
    Call slow(voice_, u"slow", kAsync);
    Call purge(voice_, u"", kPurge);
    while (vxtest::CallCount("ISpVoice::Speak") < 2) std::this_thread::yield();
    vxtest::Reset();
    slow.Join();
    purge.Join();
    EXPECT_EQ(slow.result, S_OK);
    EXPECT_EQ(purge.result, S_OK);
  }
  ASSERT_EQ(voice_->Speak(u"slow", kPurge & ~SPF_ASYNC, nullptr), S_OK);  // the delays are gone
}

}  // namespace
