// The test SAPI itself, as COM hands it out in the prefix: that it is the
// server the test program controls, that its accounting sees a leak, that
// its voice raises bookmark events as SAPI does, and that its late purge
// leaves the stopped text's last events to come from the voice's thread
// after the purge returned. The driver's tests lean on all of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"
#include "sapi_headers.h"

extern "C" {
extern const CLSID CLSID_SpVoice;
extern const IID IID_ISpVoice;
extern const CLSID CLSID_SpObjectTokenCategory;
extern const IID IID_ISpObjectTokenCategory;
}

namespace {

struct Apartment {
  Apartment() { CoInitialize(nullptr); }
  ~Apartment() { CoUninitialize(); }
};

TEST(TestSapi, ComCreatesObjectsOfTheControlledServerAndCountsThem) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  sapi.Reset();
  Apartment apartment;
  const long before = sapi.LiveObjects();
  ISpObjectTokenCategory* category = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                         reinterpret_cast<void**>(&category)),
        S_OK);
  ASSERT_NE(category, nullptr);
  EXPECT_EQ(sapi.LiveObjects(), before + 1);
  EXPECT_EQ(sapi.CallCount("ClassFactory::SpObjectTokenCategory"), 1);
  EXPECT_EQ(category->SetId(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices", FALSE), S_OK);
  LPWSTR id = nullptr;
  EXPECT_EQ(category->GetDefaultTokenId(&id), S_OK);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(lstrcmpW(id, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\VorlixAnna") == 0);
  // A text handed out and not yet freed is seen, and so is its freeing.
  EXPECT_EQ(sapi.OutstandingTaskMem(), 1);
  CoTaskMemFree(id);
  EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
  category->Release();
  EXPECT_EQ(sapi.LiveObjects(), before);

  // A fault on the nth use, then normal again.
  sapi.FailCall("ClassFactory::SpObjectTokenCategory", 2, static_cast<long>(E_OUTOFMEMORY));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("creation " + std::to_string(i));
    category = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                                  reinterpret_cast<void**>(&category));
    EXPECT_EQ(hr, i == 2 ? E_OUTOFMEMORY : S_OK);
    if (category) category->Release();
  }
  EXPECT_EQ(sapi.LiveObjects(), before);
}

TEST(TestSapi, VoiceRaisesBookmarkEventsWithTheMarkText) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  sapi.Reset();
  sapi.SetAutoNotify(0);
  Apartment apartment;
  ISpVoice* voice = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)), S_OK);
  ASSERT_NE(voice, nullptr);
  const ULONGLONG interest = SPFEI(SPEI_TTS_BOOKMARK);
  EXPECT_EQ(voice->SetInterest(interest, interest), S_OK);
  EXPECT_EQ(voice->Speak(L"a<bookmark mark=\"5\"/>b<bookmark mark=\"12\"/>", SPF_IS_XML, nullptr), S_OK);
  EXPECT_EQ(sapi.QueuedEvents(), 2);
  const struct {
    WPARAM number;
    const wchar_t* text;
  } expected[] = {{5, L"5"}, {12, L"12"}};
  for (const auto& e : expected) {
    SPEVENT event = {};
    EXPECT_EQ(voice->GetEvents(1, &event, nullptr), S_OK);
    EXPECT_EQ(static_cast<int>(event.eEventId), static_cast<int>(SPEI_TTS_BOOKMARK));
    EXPECT_EQ(static_cast<int>(event.elParamType), static_cast<int>(SPET_LPARAM_IS_STRING));
    EXPECT_EQ(event.wParam, e.number);
    EXPECT_TRUE(event.lParam != 0 && lstrcmpW(reinterpret_cast<LPCWSTR>(event.lParam), e.text) == 0);
    CoTaskMemFree(reinterpret_cast<void*>(event.lParam));
  }
  SPEVENT none = {};
  EXPECT_EQ(voice->GetEvents(1, &none, nullptr), S_FALSE);
  EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
  LONG rate = 99;
  EXPECT_EQ(voice->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 0L);
  voice->Release();
}

// Drains the voice's events on the notifying thread; records each as
// "start 1", "bookmark 1 m=5", "end 1" with that thread's id.
class DrainingSink : public ISpNotifySink {
 public:
  explicit DrainingSink(ISpVoice* voice) : voice_(voice) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Notify() override {
    SPEVENT e = {};
    while (voice_->GetEvents(1, &e, nullptr) == S_OK) {
      std::string line = "event " + std::to_string(static_cast<int>(e.eEventId));
      const std::string stream = std::to_string(e.ulStreamNum);
      if (e.eEventId == SPEI_START_INPUT_STREAM) line = "start " + stream;
      if (e.eEventId == SPEI_END_INPUT_STREAM) line = "end " + stream;
      if (e.eEventId == SPEI_TTS_BOOKMARK) {
        line = "bookmark " + stream + " m=" + std::to_string(static_cast<int>(e.wParam));
        CoTaskMemFree(reinterpret_cast<void*>(e.lParam));
      }
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
      threads_.push_back(GetCurrentThreadId());
      e = SPEVENT{};
    }
    return S_OK;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }

 private:
  ISpVoice* voice_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<DWORD> threads_;
};

bool SpokenLogHas(wt::TestSapi& sapi, const std::string& suffix) {
  for (int i = 0; i < 5000; ++i) {
    for (const std::string& line : sapi.SpokenLog()) {
      if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    Sleep(1);
  }
  return false;
}

const DWORD kAsyncXml = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;
const DWORD kPurge = kAsyncXml | SPF_PURGEBEFORESPEAK;  // 43, as the driver purges
const ULONGLONG kAllEvents = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK);

TEST(TestSapi, LatePurgeReturnsAtOnceAndTheStoppedTextEndsFromTheVoicesThreadBeforeTheNextStarts) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  sapi.Reset();
  Apartment apartment;
  const long before = sapi.LiveObjects();
  ISpVoice* voice = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)), S_OK);
  DrainingSink sink(voice);
  ASSERT_EQ(voice->SetInterest(kAllEvents, kAllEvents), S_OK);
  ASSERT_EQ(voice->SetNotifySink(&sink), S_OK);
  sapi.SetLatePurge(100);
  sapi.SetPace(1);
  ULONG stream = 0;
  ASSERT_EQ(voice->Speak(L"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>", kAsyncXml, &stream), S_OK);
  EXPECT_EQ(stream, 1u);
  ASSERT_EQ(voice->Speak(L"queued<bookmark mark=\"3\"/>", kAsyncXml, &stream), S_OK);
  EXPECT_EQ(stream, 2u);
  ASSERT_TRUE(SpokenLogHas(sapi, "text=a"));  // waiting before bookmark 1
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(voice->Speak(nullptr, kPurge, nullptr), S_OK);
  sapi.SetPace(0);
  // Synchronous: returns once this text is over, which it begins only after
  // the stopped text's late events.
  ASSERT_EQ(voice->Speak(L"c<bookmark mark=\"4\"/>", SPF_IS_XML, &stream), S_OK);
  EXPECT_EQ(stream, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(sapi.WaitIdle(10000), 1);
  ASSERT_EQ(voice->SetNotifySink(nullptr), S_OK);
  EXPECT_EQ(sink.Lines(),
            (std::vector<std::string>{"start 1", "bookmark 1 m=1", "end 1", "start 1", "bookmark 1 m=4", "end 1"}));
  for (DWORD thread : sink.Threads()) EXPECT_NE(thread, GetCurrentThreadId());
  voice->Release();
  EXPECT_EQ(sapi.LiveObjects(), before);
  EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
}

TEST(TestSapi, LatePurgeEventsStillToComeAreDroppedWithTheVoiceOrAtReset) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "voice released");
    sapi.Reset();
    sapi.SetAutoNotify(0);
    Apartment apartment;
    const long before = sapi.LiveObjects();
    ISpVoice* voice = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)),
              S_OK);
    ASSERT_EQ(voice->SetInterest(kAllEvents, kAllEvents), S_OK);
    sapi.SetLatePurge(3600 * 1000);  // never, in this case's time
    sapi.SetPace(1);
    ASSERT_EQ(voice->Speak(L"a<bookmark mark=\"1\"/>b", kAsyncXml, nullptr), S_OK);
    ASSERT_TRUE(SpokenLogHas(sapi, "text=a"));
    ASSERT_EQ(voice->Speak(nullptr, kPurge, nullptr), S_OK);  // returns although they are an hour away
    EXPECT_EQ(sapi.QueuedEvents(), 1);                        // the start only
    EXPECT_EQ(sapi.WaitIdle(0), 0);                           // busy until they have come
    if (reset) {
      sapi.Reset();
      sapi.SetAutoNotify(0);
      EXPECT_EQ(sapi.WaitIdle(10000), 1);
      EXPECT_EQ(sapi.QueuedEvents(), 1);
    }
    voice->Release();
    EXPECT_EQ(sapi.WaitIdle(10000), 1);
    EXPECT_EQ(sapi.QueuedEvents(), 0);
    EXPECT_EQ(sapi.LiveObjects(), before);
    EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
  }
}

}  // namespace
