// Engine behaviour at its less travelled edges, through the host's table:
// the steps an Initialize whose voice table fails still did, the window a
// bookmark goes to once one was found by its class, how the voice is
// connected, how Shutdown waits for a notification, and the module's hold on
// itself when its file name cannot be had whole.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 29;

class EngineEdgesTest : public HostTest {
 protected:
  HostWindow window_;
};

// The increments are set by Initialize before it builds the voice table, so
// a build that fails still leaves them at 1, whatever the settings file said;
// the steps after the build (the language, the ranges) are not done.
TEST_F(EngineEdgesTest, AFailedVoiceTableStillLeavesTheIncrementsAtOne) {
  vxtest::VoiceSpec unreadable;
  unreadable.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\U";
  unreadable.values[""] = "Unreadable";
  unreadable.hasAttributes = false;
  const struct {
    const char* what;
    std::vector<vxtest::VoiceSpec> voices;
  } cases[] = {{"no voice installed", {}}, {"a token without attributes", {unreadable}}};
  TempFile settings("[General]\r\nVolumeIncrease=5\r\nPitchIncrease=2\r\nSpeedIncrease=3\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reload();
    vxtest::SetVoices(c.voices);
    ASSERT_EQ(0, T().LoadSettings(settings.Path()));
    ASSERT_EQ(3, T().Int(kGetSpeedIncrease));
    ASSERT_EQ(5, T().Int(kGetVolumeIncrease));
    ASSERT_EQ(2, T().Word(kGetPitchIncrease));
    EXPECT_EQ(4, T().Initialize(nullptr, window_.Handle(), kMessage));
    EXPECT_EQ(1, T().Int(kGetSpeedIncrease));
    EXPECT_EQ(1, T().Int(kGetVolumeIncrease));
    EXPECT_EQ(1, T().Word(kGetPitchIncrease));
    EXPECT_STREQ("", T().Text(kGetDefaultLanguage));
    EXPECT_EQ(0, T().Shutdown());
  }
}

// Once the host's window has been found by its class it is kept: a newer
// window of the same class does not take the bookmarks while the first one
// is still a window.
TEST_F(EngineEdgesTest, TheWindowFoundByItsClassKeepsTheBookmarks) {
  ASSERT_EQ(0, T().Initialize(nullptr, nullptr, kMessage));
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"1\"/>"));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  // The fixture's windows report to the newest of them, each message with
  // the window it was sent to.
  HostWindow newer;
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"2\"/>"));
  ASSERT_TRUE(newer.WaitFor(kMessage, 1));
  const std::vector<ReceivedMessage> later = newer.Received(kMessage);
  ASSERT_EQ(1u, later.size());
  EXPECT_EQ(2, later[0].lParam);
  EXPECT_EQ(window_.Handle(), later[0].window) << "the newer window took the bookmark";
  // When the first window goes, the next notification finds the newer one.
  window_.Destroy();
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"3\"/>"));
  ASSERT_TRUE(newer.WaitFor(kMessage, 2));
  const std::vector<ReceivedMessage> last = newer.Received(kMessage);
  EXPECT_EQ(3, last.back().lParam);
  EXPECT_EQ(newer.Handle(), last.back().window);
  EXPECT_EQ(0, T().Shutdown());
}

// The voice is connected once per Initialize: SAPI's default output (no
// output object) with format changes allowed, before anything is spoken.
TEST_F(EngineEdgesTest, TheVoiceSpeaksOnTheDefaultOutputWithFormatChangesAllowed) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const std::vector<std::string> log = vxtest::SapiLog();
  int outputs = 0;
  size_t firstOutput = log.size(), firstSpeak = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].rfind("ISpVoice::SetOutput", 0) == 0) {
      EXPECT_EQ("ISpVoice::SetOutput output=null allowFormatChanges=1", log[i]);
      ++outputs;
      firstOutput = std::min(firstOutput, i);
    }
    if (log[i].rfind("ISpVoice::Speak", 0) == 0) firstSpeak = std::min(firstSpeak, i);
  }
  EXPECT_EQ(1, outputs);
  EXPECT_LT(firstOutput, firstSpeak);
  EXPECT_EQ(0, T().Shutdown());
}

// A stop takes the stopped texts' events out of the voice at once, every
// one, their texts freed: none is left queued for a later drain to take.
TEST_F(EngineEdgesTest, AStopTakesTheStoppedTextsEventsOutOfTheVoice) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::SetAutoNotify(false);
  ASSERT_EQ(0, T().Speak("one<bookmark mark=\"1\"/> two<bookmark mark=\"2\"/> three"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_EQ(4, vxtest::QueuedEventCount()) << "the text's start, two bookmarks, its end";
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_EQ(0, vxtest::QueuedEventCount());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
  EXPECT_EQ(0, T().Shutdown());
}

// While a notification is inside its drain, Shutdown waits for it by giving
// up the processor between its looks, not by spinning: at most one Sleep per
// millisecond of waiting (a spinning wait makes thousands). On the platform
// a spin at the worker's high priority can keep SAPI's thread, which must
// finish the notification, from running at all.
TEST_F(EngineEdgesTest, ShutdownSleepsWhileANotificationIsInside) {
  vxtest::SetNotifySinkWaits(false);
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  std::atomic<bool> held{false};
  vxtest::OnGetEvents([&] {
    if (held.exchange(true)) return;
    std::unique_lock<std::mutex> guard(lock);
    inside = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
  });
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"1\"/>held"));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
  }
  const int sleeps = vxtest::CallCount("Sleep");
  const auto start = std::chrono::steady_clock::now();
  std::thread shutdown([&] { EXPECT_EQ(0, T().Shutdown()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int during = vxtest::CallCount("Sleep") - sleeps;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  shutdown.join();
  EXPECT_LE(during, waited.count() + 1) << during << " Sleep calls in " << waited.count() << " ms";
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// A voice text from SAPI whose ANSI form cannot be had (its size, or the
// conversion itself) is stored empty; the other texts are whole, and the
// driver writes nothing outside its blocks on the way (the stand-in's heap
// stops the program at the first such write).
TEST_F(EngineEdgesTest, AVoiceTextThatCannotBeConvertedIsStoredEmpty) {
  auto voice = [](const char* key, const char* description, const char* name) {
    vxtest::VoiceSpec v;
    v.id = std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\") + key;
    v.values[""] = description;
    v.name = name;
    return v;
  };
  // What the host can see of the stored texts: the two descriptions and the
  // default voice's name (each row's name is stored between them).
  const std::vector<std::string> expected = {"Voice Alpha", "Voice Beta", "Beta"};
  int emptied = 0;
  bool reached = true;
  for (int nth = 1; reached && nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    Reload();
    vxtest::SetVoices({voice("A", "Voice Alpha", "Alpha"), voice("B", "Voice Beta", "Beta")});
    vxtest::SetDefaultVoice("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\B");
    const int before = vxtest::CallCount("WideCharToMultiByte");
    vxtest::FailCall("WideCharToMultiByte", nth);
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    reached = vxtest::CallCount("WideCharToMultiByte") - before >= nth;
    vxtest::ClearFaults();
    std::vector<std::string> seen = Listed();
    ASSERT_EQ(2u, seen.size());
    seen.push_back(T().Text(kGetDefaultVoiceName));
    int empty = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (seen[i].empty()) {
        ++empty;
      } else {
        EXPECT_EQ(expected[i], seen[i]) << "text " << i;
      }
    }
    EXPECT_LE(empty, 1);
    emptied += empty;
    EXPECT_EQ(0, T().Shutdown());
  }
  EXPECT_FALSE(reached) << "more conversions than this test tries";
  EXPECT_LE(3, emptied) << "each visible text should have been emptied once";
}

// The hold on the module through its file name (systems without
// GetModuleHandleExA) when it cannot be taken: no name, one cut to the
// buffer, or a LoadLibraryA that fails. Nothing is loaded by a name that may
// be another file's (loading runs that file's code), nothing is given back
// that was not taken, and the worker, holding nothing, ends by returning
// (ending a thread of _beginthreadex by ExitThread skips the run time's own
// cleanup of the thread); the driver works on.
class ModuleNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    vxtest::SetModuleHandleExExported(false);
  }
  void TearDown() override {
    if (module_.Loaded()) {
      module_.Table().Shutdown();
      module_.Unload();
    }
    vxtest::ClearFaults();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) std::remove(it->c_str());
  }
  // A copy of the module whose path is longer than MAX_PATH.
  std::string LongPathCopy() {
    char pattern[] = "/tmp/vorlix-test-XXXXXX";
    std::string folder = mkdtemp(pattern);
    made_.push_back(folder);
    while (folder.size() <= MAX_PATH) {
      folder += "/" + std::string(60, 'd');
      if (mkdir(folder.c_str(), 0700) != 0) return std::string();
      made_.push_back(folder);
    }
    const std::string path = folder + "/libvorlix.so";
    std::ifstream in(VORLIX_MODULE_PATH, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    made_.push_back(path);
    return out.good() ? path : std::string();
  }
  vxhost::DriverModule module_;
  std::vector<std::string> made_;
};

TEST_F(ModuleNameTest, AHoldThatCannotBeTakenTakesAndGivesBackNothing) {
  HostWindow window;
  enum Way { kHeld, kNoName, kCutName, kNotLoaded };
  const struct {
    const char* what;
    Way way;
  } cases[] = {{"held by its name", kHeld},
               {"no file name", kNoName},
               {"a name cut to MAX_PATH", kCutName},
               {"LoadLibraryA fails", kNotLoaded}};
  int heldFrees = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::Reset();
    vxtest::SetModuleHandleExExported(false);
    const std::string path = c.way == kCutName ? LongPathCopy() : std::string(VORLIX_MODULE_PATH);
    ASSERT_FALSE(path.empty());
    std::string error;
    ASSERT_TRUE(module_.Load(path, &error)) << error;
    const RawTable table = module_.Table();
    const int libraries = vxtest::LoadedLibraryCount();
    if (c.way == kNoName) vxtest::FailAlways("GetModuleFileNameA");
    if (c.way == kNotLoaded) vxtest::FailAlways("LoadLibraryA");
    ASSERT_EQ(0, table.Initialize(nullptr, window.Handle(), kMessage));
    EXPECT_LE(1, vxtest::CallCount("GetModuleFileNameA"));
    EXPECT_EQ(c.way == kHeld || c.way == kNotLoaded ? 1 : 0, vxtest::CallCount("LoadLibraryA"));
    EXPECT_EQ(libraries + (c.way == kHeld ? 1 : 0), vxtest::LoadedLibraryCount());
    EXPECT_EQ(0, table.Speak("still speaking"));
    EXPECT_EQ(0, table.Shutdown());
    EXPECT_EQ(libraries, vxtest::LoadedLibraryCount());
    EXPECT_EQ(c.way == kHeld ? 1 : 0, vxtest::CallCount("FreeLibraryAndExitThread"));
    // The session's other FreeLibrary calls (kernel32's, for the display
    // language) are the same whether the hold was taken or not.
    if (c.way == kHeld) {
      heldFrees = vxtest::CallCount("FreeLibrary");
    } else {
      EXPECT_EQ(heldFrees, vxtest::CallCount("FreeLibrary")) << "something was given back that was not taken";
    }
    vxtest::ClearFaults();
    module_.Unload();
  }
}

}  // namespace
}  // namespace vxhosttest
