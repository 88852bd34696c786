// COM initialisation, object creation, reference and task-memory accounting.
#include <thread>

#include "native/testctl.h"
#include "platform.h"
#include "sapi_test_support.h"

namespace {

class ComBasics : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override { vxtest::Reset(); }
};

TEST_F(ComBasics, InitialisationNestsPerThread) {
  int base = vxtest::ComInitDepth();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(vxtest::ComInitDepth(), base + 2);

  // Another thread has COM of its own: its first call is S_OK again, and its
  // initialisation does not make COM usable on this thread.
  HRESULT other = E_UNEXPECTED;
  std::thread([&] {
    other = CoInitialize(nullptr);
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, S_OK);

  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(vxtest::ComInitDepth(), base);
  CoUninitialize();  // unbalanced: ignored
  EXPECT_EQ(vxtest::ComInitDepth(), base);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST_F(ComBasics, CreateNeedsComOnTheCallingThread) {
  std::thread([] {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, 7, IID_ISpVoice, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
  }).join();
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  std::thread([] {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, 7, IID_ISpVoice, &object), CO_E_NOTINITIALIZED);
  }).join();
  CoUninitialize();
}

TEST_F(ComBasics, InitialiseFaultsLeaveNoDepth) {
  int base = vxtest::ComInitDepth();
  vxtest::FailCall("CoInitialize");
  EXPECT_EQ(CoInitialize(nullptr), E_FAIL);
  vxtest::FailCall("CoInitialize", 1, RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
  EXPECT_EQ(vxtest::ComInitDepth(), base);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the first successful one is still the first
  CoUninitialize();
  EXPECT_EQ(vxtest::CallCount("CoInitialize"), 3);
}

struct CreateCase {
  const char* what;
  const CLSID* clsid;
  bool outer;
  const IID* iid;
  HRESULT expected;
};

TEST_F(ComBasics, CreateInstanceResults) {
  static const GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  const CreateCase cases[] = {
      {"voice as ISpVoice", &CLSID_SpVoice, false, &IID_ISpVoice, S_OK},
      {"voice as IUnknown", &CLSID_SpVoice, false, &IID_IUnknown, S_OK},
      {"voice as a token", &CLSID_SpVoice, false, &IID_ISpObjectToken, E_NOINTERFACE},
      {"category", &CLSID_SpObjectTokenCategory, false, &IID_ISpObjectTokenCategory, S_OK},
      {"category as data key", &CLSID_SpObjectTokenCategory, false, &IID_ISpDataKey, S_OK},
      {"category as IUnknown", &CLSID_SpObjectTokenCategory, false, &IID_IUnknown, S_OK},
      {"category as voice", &CLSID_SpObjectTokenCategory, false, &IID_ISpVoice, E_NOINTERFACE},
      {"token", &CLSID_SpObjectToken, false, &IID_ISpObjectToken, S_OK},
      {"token as data key", &CLSID_SpObjectToken, false, &IID_ISpDataKey, S_OK},
      {"token as IUnknown", &CLSID_SpObjectToken, false, &IID_IUnknown, S_OK},
      {"token as enumerator", &CLSID_SpObjectToken, false, &IID_IEnumSpObjectTokens, E_NOINTERFACE},
      {"unknown class", &kOther, false, &IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"aggregated voice", &CLSID_SpVoice, true, &IID_IUnknown, CLASS_E_NOAGGREGATION},
  };
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  long objects = vxtest::LiveComObjects(), refs = vxtest::OutstandingComRefs();
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    IUnknown* outer = nullptr;
    void* outerObject = nullptr;
    if (c.outer) {
      ASSERT_EQ(CoCreateInstance(CLSID_SpObjectToken, nullptr, 7, IID_IUnknown, &outerObject), S_OK);
      outer = static_cast<IUnknown*>(outerObject);
    }
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, outer, 7, *c.iid, &object), c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(vxtest::LiveComObjects(), objects + 1);
      EXPECT_EQ(vxtest::OutstandingComRefs(), refs + 1);
      // Every interface an object hands out leads back to the same object.
      IUnknown* unknown = static_cast<IUnknown*>(object);
      void* again = nullptr;
      ASSERT_EQ(unknown->QueryInterface(*c.iid, &again), S_OK);
      EXPECT_EQ(again, object);
      EXPECT_EQ(vxtest::OutstandingComRefs(), refs + 2);
      EXPECT_EQ(static_cast<IUnknown*>(again)->Release(), 1u);
      EXPECT_EQ(unknown->Release(), 0u);
    } else {
      EXPECT_EQ(object, nullptr);
    }
    if (outer) outer->Release();
    EXPECT_EQ(vxtest::LiveComObjects(), objects);
    EXPECT_EQ(vxtest::OutstandingComRefs(), refs);
  }
  CoUninitialize();
}

TEST_F(ComBasics, QueryInterfaceRefusalKeepsTheCount) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, 7, IID_ISpVoice, &object), S_OK);
  auto* voice = static_cast<ISpVoice*>(object);
  long refs = vxtest::OutstandingComRefs();
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(voice->QueryInterface(IID_ISpNotifySink, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(voice->QueryInterface(IID_ISpVoice, nullptr), E_POINTER);
  EXPECT_EQ(vxtest::OutstandingComRefs(), refs);
  EXPECT_EQ(voice->AddRef(), 2u);
  EXPECT_EQ(voice->Release(), 1u);
  EXPECT_EQ(voice->Release(), 0u);
  CoUninitialize();
}

TEST_F(ComBasics, CreateInstanceFaultPoint) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  long objects = vxtest::LiveComObjects();
  vxtest::FailCall("CoCreateInstance", 2, E_OUTOFMEMORY);
  void* first = nullptr;
  void* second = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, 7, IID_ISpVoice, &first), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, 7, IID_ISpVoice, &second), E_OUTOFMEMORY);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(vxtest::LiveComObjects(), objects + 1);
  static_cast<ISpVoice*>(first)->Release();
  vxtest::FailAlways("CoCreateInstance");
  EXPECT_EQ(CoCreateInstance(CLSID_SpObjectToken, nullptr, 7, IID_ISpObjectToken, &second), E_FAIL);
  EXPECT_EQ(vxtest::CallCount("CoCreateInstance"), 3);
  EXPECT_EQ(vxtest::LiveComObjects(), objects);
  CoUninitialize();
}

TEST_F(ComBasics, TaskMemoryIsCounted) {
  long base = vxtest::OutstandingTaskMem();
  void* a = CoTaskMemAlloc(10);
  void* b = CoTaskMemAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), base + 2);
  CoTaskMemFree(a);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), base + 1);
  CoTaskMemFree(b);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), base);
  vxtest::FailCall("CoTaskMemAlloc");
  EXPECT_EQ(CoTaskMemAlloc(4), nullptr);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), base);
}

TEST_F(ComBasics, FreeingForeignMemoryStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int notTaskMemory = 0;
  EXPECT_DEATH(CoTaskMemFree(&notTaskMemory), "not a task-memory block");
}

}  // namespace
