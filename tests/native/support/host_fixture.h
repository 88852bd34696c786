// Host-style test fixture: every test loads the built module afresh, as the
// host does, and calls it only through its exports and table positions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "driver_threads.h"
#include "module_loader.h"
#include "native/testctl.h"
#include "raw_table.h"

namespace vxhosttest {

using vxhost::RawTable;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    // The fixture's own threads (a host window's) are running already.
    setUpThreads_ = vxtest::RunningThreads();
    std::string error;
    ASSERT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
    table_ = module_.Table();
  }

  void TearDown() override {
    if (module_.Loaded()) {
      table_.Shutdown();
      module_.Unload();
    }
    vxtest::ClearFaults();
    // A worker that Shutdown gave up on (or one a test held) is let go
    // here and must end before the next test, or the program's exit, starts.
    const std::string left = vxtesting::LetDriverThreadsEnd(setUpThreads_);
    if (!left.empty()) ADD_FAILURE() << "a driver thread outlived the test: " << left;
  }

  // Unloads and loads the module again: a new driver, as after a restart.
  void Reload() {
    module_.Unload();
    std::string error;
    ASSERT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
    table_ = module_.Table();
  }

  const RawTable& T() const { return table_; }

  // The texts that reached ISpVoice::Speak since the SAPI log was cleared,
  // in order; a purge as "(purge)".
  static std::vector<std::string> Handed();
  // Waits until `count` texts (or purges) have reached the voice, then until
  // speech is idle: the worker hands over what waited once the voice lets it.
  static bool WaitHanded(size_t count);

  // The voices EnumVoices lists, in its order.
  std::vector<std::string> Listed() {
    const char* names[50] = {};
    uint16_t count = 0;
    EXPECT_EQ(0, T().EnumVoices(names, &count));
    return std::vector<std::string>(names, names + count);
  }

  vxhost::DriverModule module_;
  RawTable table_{nullptr};
  int setUpThreads_ = 0;
};

// A file in a fresh temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content, const std::string& name = "settings.ini") {
    char pattern[] = "/tmp/vorlix-test-XXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/" + name;
    std::ofstream out(path_, std::ios::binary);
    out << content;
  }
  ~TempFile() {
    std::remove(path_.c_str());
    std::remove(folder_.c_str());
  }
  const char* Path() const { return path_.c_str(); }

 private:
  std::string folder_;
  std::string path_;
};

struct ReceivedMessage {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  long long atUs;  // std::chrono::steady_clock, when the window got it
};

// The host's main window: class "QKR", on a thread of its own with a message
// loop, recording every message it receives.
class HostWindow {
 public:
  HostWindow();
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND Handle() const { return window_; }
  // Destroys the window (on its own thread) and creates a new one of the
  // same class; the old handle stops being a window.
  void Recreate();
  void Destroy();
  // Waits until `count` messages of `message` have arrived.
  bool WaitFor(UINT message, size_t count, int timeoutMs = 5000);
  std::vector<ReceivedMessage> Received(UINT message) const;

 private:
  static unsigned __stdcall ThreadMain(void* self);
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void RunOnWindowThread(UINT request);

  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  DWORD threadId_ = 0;
  std::atomic<HWND> window_{nullptr};
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<ReceivedMessage> received_;
};

}  // namespace vxhosttest
