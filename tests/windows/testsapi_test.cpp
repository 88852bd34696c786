// The test SAPI itself, as COM hands it out in the prefix: that it is the
// server the test program controls, that its accounting sees a leak, and
// that its voice raises bookmark events as SAPI does. The driver's tests
// lean on all three.
#include <gtest/gtest.h>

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

}  // namespace
