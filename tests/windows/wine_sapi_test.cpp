// Initialize against Wine's own SAPI, in a prefix where the test SAPI is not
// registered: Wine 8 creates an SpVoice but cannot give a voice's
// description, so the voice table cannot be built. The driver must answer
// as for a description it cannot read, keep the voice, and shut down
// cleanly. Also the destructor's position, which only a process of its own
// can call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host.h"
#include "sapi_headers.h"

extern "C" {
extern const CLSID CLSID_SpVoice;
extern const IID IID_ISpVoice;
extern const CLSID CLSID_SpObjectTokenCategory;
extern const IID IID_ISpObjectTokenCategory;
}

namespace {

using wt::HostWindow;
using wt::Module;

// What Wine's SAPI offers, seen from a thread of the test: the voice can be
// created; the first voice token, if any, has no readable description.
void ProbeWineSapi() {
  CoInitialize(nullptr);
  ISpVoice* voice = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice));
  std::printf("  Wine's SpVoice: 0x%08lX\n", static_cast<unsigned long>(hr));
  EXPECT_EQ(hr, S_OK);
  if (voice) voice->Release();
  ISpObjectTokenCategory* category = nullptr;
  hr = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                        reinterpret_cast<void**>(&category));
  std::printf("  Wine's SpObjectTokenCategory: 0x%08lX\n", static_cast<unsigned long>(hr));
  if (category) {
    hr = category->SetId(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices", FALSE);
    std::printf("  SetId(voices): 0x%08lX\n", static_cast<unsigned long>(hr));
    IEnumSpObjectTokens* tokens = nullptr;
    if (SUCCEEDED(hr)) hr = category->EnumTokens(nullptr, nullptr, &tokens);
    std::printf("  EnumTokens: 0x%08lX\n", static_cast<unsigned long>(hr));
    if (tokens) {
      ULONG count = 0;
      hr = tokens->GetCount(&count);
      std::printf("  GetCount: 0x%08lX, %lu tokens\n", static_cast<unsigned long>(hr), count);
      ISpObjectToken* token = nullptr;
      if (count > 0 && tokens->Next(1, &token, nullptr) == S_OK && token) {
        LPWSTR text = nullptr;
        hr = token->GetStringValue(L"409", &text);
        std::printf("  token GetStringValue(409): 0x%08lX\n", static_cast<unsigned long>(hr));
        EXPECT_NE(hr, S_OK);
        if (text) CoTaskMemFree(text);
        token->Release();
      }
      tokens->Release();
    }
    category->Release();
  }
  CoUninitialize();
}

TEST(WineSapi, InitializeFailsAsForAnUnreadableDescription) {
  ProbeWineSapi();
  Module& m = Module::Reload();
  HostWindow window;
  EXPECT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 4);
  // The voice was created: the steps before the table ran ...
  EXPECT_STREQ(m.Text(wt::kGetSynthesizerName), "Vorlix");
  EXPECT_EQ(m.Int(wt::kGetMinWordsInClause), 10);
  EXPECT_EQ(m.Int(wt::kGetMaxWordsInClause), 500);
  EXPECT_EQ(m.Word(wt::kGetWordsAverageLength), 20);
  EXPECT_EQ(m.Int(wt::kGetSpeedIncrease), 1);
  // ... and none after it.
  EXPECT_EQ(m.Voices().size(), 0u);
  EXPECT_STREQ(m.Text(wt::kGetDefaultVoiceName), "");
  EXPECT_STREQ(m.Text(wt::kGetDefaultLanguage), "");
  EXPECT_EQ(m.Word(wt::kGetDefaultPunctuation), 0);
  EXPECT_EQ(m.Word(wt::kGetUpperCasePitchIncrement), 0);
  EXPECT_EQ(m.Int(wt::kGetDefaultVolume), 0);
  // The voice stays: texts are handed to it, whatever Wine makes of them.
  EXPECT_EQ(m.Speak("Hello from the driver"), 0);
  EXPECT_EQ(m.StopSpeaking(), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  // Initialize again answers the same; the module unloads afterwards.
  EXPECT_EQ(m.Initialize("Again", nullptr, 0), 4);
  EXPECT_STREQ(m.Text(wt::kGetSynthesizerName), "Again");
  EXPECT_EQ(m.Shutdown(), 0);
  Module::Reload();
}

TEST(Destructor, TheDestructorPositionReleasesTheDriver) {
  Module& m = Module::Reload();
  void* object = m.Object();
  // The one-slot destructor of the Microsoft ABI takes a flags word; the
  // module's storage is never freed, so the object's address comes back.
  EXPECT_EQ(reinterpret_cast<void*>(m.Call(wt::kDestructor, {0})), object);
  // The positions after it are still the driver's own.
  EXPECT_EQ(m.Word(wt::kGetWordsCapacity), 0);
  EXPECT_EQ(m.Int(wt::kGetVersion), 0x03200000);
  EXPECT_EQ(m.Int(wt::kInvokeCallback, {3}), 0);
  // Its events are gone, so no worker can be started any more.
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 143);
  EXPECT_EQ(m.Shutdown(), 0);
  // Unloading destroys it once more, harmlessly; a new load is a new driver.
  Module& again = Module::Reload();
  EXPECT_EQ(again.Int(wt::kGetMaxPitch), 200);
  EXPECT_STREQ(again.Text(wt::kGetSynthesizerName), "");
}

}  // namespace
