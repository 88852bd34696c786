// Bookmarks reach the host window on Wine's real windows and message queues:
// posted in order with wParam 0 and lParam the number, found again by the
// window class "QKR" when the recorded window is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"
#include "sapi_headers.h"

namespace {

using wt::HostWindow;
using wt::Module;
using wt::Session;

std::string Marked(Module& m, std::initializer_list<uint32_t> marks) {
  std::string text;
  for (uint32_t mark : marks) text += "word " + std::string(m.Text(wt::kMakeBookmarkTag, {mark}));
  return text + " end";
}

void CheckReceived(const std::vector<HostWindow::Received>& got, std::initializer_list<LPARAM> expected) {
  EXPECT_EQ(got.size(), expected.size());
  size_t i = 0;
  for (LPARAM number : expected) {
    if (i >= got.size()) break;
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(got[i].wParam, static_cast<WPARAM>(0));
    EXPECT_EQ(got[i].lParam, number);
    ++i;
  }
}

TEST(Bookmarks, MarksArriveInOrderAndTheirTextsAreFreed) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  EXPECT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  EXPECT_EQ(m.Speak(Marked(m, {1, 2, 3}).c_str()), 0);
  CheckReceived(window.WaitFor(3, 10000), {1, 2, 3});
  EXPECT_EQ(m.Speak(Marked(m, {0, 65535, 70000}).c_str()), 0);
  std::vector<HostWindow::Received> got = window.WaitFor(6, 10000);
  CheckReceived(got, {1, 2, 3, 0, 65535, 4464});
  EXPECT_EQ(s.sapi.QueuedEvents(), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Bookmarks, QueuedMarksGoOutInOneNotification) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  s.sapi.SetAutoNotify(0);
  EXPECT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  EXPECT_EQ(m.Speak(Marked(m, {1, 2, 3}).c_str()), 0);
  EXPECT_TRUE(s.sapi.WaitIdle(10000));
  // Each text between its start and end of stream: Initialize's two voice
  // tags, then the three bookmarks of this one.
  EXPECT_EQ(s.sapi.QueuedEvents(), 9);
  auto* sink = static_cast<ISpNotifySink*>(s.sapi.CurrentSink());
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink->Notify(), S_OK);
  CheckReceived(window.WaitFor(3, 10000), {1, 2, 3});
  EXPECT_EQ(s.sapi.QueuedEvents(), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
  // No voice any more: the sink refuses and posts nothing.
  EXPECT_EQ(sink->Notify(), E_FAIL);
}

TEST(Bookmarks, AReCreatedWindowAndANullWindowAreFoundByClass) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  HWND first = window.Handle();
  EXPECT_EQ(m.Initialize(nullptr, first, HostWindow::kMessage), 0);
  window.Recreate();
  EXPECT_NE(window.Handle(), nullptr);
  EXPECT_TRUE(!IsWindow(first) || window.Handle() != first);
  EXPECT_EQ(m.Speak(Marked(m, {4}).c_str()), 0);
  CheckReceived(window.WaitFor(1, 10000), {4});
  EXPECT_EQ(m.Shutdown(), 0);

  HostWindow other;  // a new host window; the driver is given none
  EXPECT_EQ(m.Initialize(nullptr, nullptr, HostWindow::kMessage), 0);
  EXPECT_EQ(m.Speak(Marked(m, {5}).c_str()), 0);
  std::vector<HostWindow::Received> a = window.WaitFor(2, 3000);
  std::vector<HostWindow::Received> b = other.Messages();
  // FindWindowA picks one of the two windows of the class.
  EXPECT_EQ(a.size() + b.size(), 2u);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Bookmarks, WithoutAWindowEventsWaitForTheNextNotification) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  EXPECT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  // Initialize's voice tags' stream events go out while the window exists.
  EXPECT_TRUE(s.sapi.WaitIdle(10000));
  for (int i = 0; i < 500 && s.sapi.QueuedEvents() != 0; ++i) Sleep(10);
  window.Destroy();
  EXPECT_EQ(FindWindowA("QKR", nullptr), static_cast<HWND>(nullptr));
  EXPECT_EQ(m.Speak(Marked(m, {7}).c_str()), 0);
  EXPECT_TRUE(s.sapi.WaitIdle(10000));
  // The bookmark between the text's start and end of stream.
  EXPECT_EQ(s.sapi.QueuedEvents(), 3);
  window.Recreate();
  EXPECT_EQ(m.Speak(Marked(m, {8}).c_str()), 0);
  CheckReceived(window.WaitFor(2, 10000), {7, 8});
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Bookmarks, TheSinkAnswersComAsSpecified) {
  Session s;
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  auto* sink = static_cast<ISpNotifySink*>(s.sapi.CurrentSink());
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(m.Shutdown(), 0);
  // The voice gave its reference back: the count is the driver's own 1.
  EXPECT_EQ(sink->AddRef(), 2ul);
  EXPECT_EQ(sink->Release(), 1ul);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(sink));
  EXPECT_EQ(sink->Release(), 1ul);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sink->AddRef(), 2ul);
  EXPECT_EQ(sink->Release(), 1ul);
  EXPECT_EQ(sink->Notify(), E_FAIL);
  EXPECT_TRUE(s.Released());
}

}  // namespace
