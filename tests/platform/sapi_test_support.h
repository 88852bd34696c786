// Helpers for the tests of the stand-in's COM and SAPI objects.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/testctl.h"
#include "platform.h"

namespace sapitest {

// Resets the stand-in, initialises COM on the test thread and checks at the
// end that the test gave back every reference and task-memory block it got.
class ComTest : public ::testing::Test {
 public:
  void SetUp() override {
    vxtest::Reset();
    objects_ = vxtest::LiveComObjects();
    refs_ = vxtest::OutstandingComRefs();
    memory_ = vxtest::OutstandingTaskMem();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
    EXPECT_EQ(vxtest::LiveComObjects(), objects_);
    EXPECT_EQ(vxtest::OutstandingComRefs(), refs_);
    EXPECT_EQ(vxtest::OutstandingTaskMem(), memory_);
    vxtest::Reset();
  }

  template <class T>
  T* Create(REFCLSID clsid, REFIID iid) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, 7, iid, &object), S_OK);
    return static_cast<T*>(object);
  }

  long objects_ = 0, refs_ = 0, memory_ = 0;
};

inline std::u16string U(const std::string& utf8) {
  std::u16string out;
  for (unsigned char c : utf8) out += static_cast<char16_t>(c);  // tests use ASCII here
  return out;
}

// Takes a SAPI text (as UTF-8) and frees it as the driver does.
inline std::string Take(LPWSTR text) {
  std::string out;
  for (LPWSTR p = text; p && *p; ++p) {  // UTF-8; the tests' texts stay in the BMP
    char16_t c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  CoTaskMemFree(text);
  return out;
}

struct Bookmark {
  std::string mark;
  WPARAM wParam;
  ULONG stream;
};

// A notify sink that drains the voice's events from the thread that notifies
// it, frees each event's string and records what it saw.
class RecordingSink : public ISpNotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISpNotifySink) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE Notify() override {
    ++notifications;
    {
      std::lock_guard<std::mutex> guard(lock);
      threads.push_back(std::this_thread::get_id());
    }
    ISpVoice* v = voice.load();
    if (!v) return S_OK;
    SPEVENT e{};
    while (v->GetEvents(1, &e, nullptr) == S_OK) {
      std::lock_guard<std::mutex> guard(lock);
      if (e.eEventId == SPEI_TTS_BOOKMARK && e.elParamType == SPET_LPARAM_IS_STRING) {
        bookmarks.push_back({Take(reinterpret_cast<LPWSTR>(e.lParam)), e.wParam, e.ulStreamNum});
      } else {
        ++others;
      }
      e = SPEVENT{};
    }
    return S_OK;
  }

  std::vector<std::string> Marks() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> marks;
    for (const auto& b : bookmarks) marks.push_back(b.mark);
    return marks;
  }

  std::atomic<ISpVoice*> voice{nullptr};  // drained when set
  std::atomic<long> refs{0};
  std::atomic<int> notifications{0};
  std::mutex lock;
  std::vector<std::thread::id> threads;
  std::vector<Bookmark> bookmarks;
  int others = 0;
};

}  // namespace sapitest
