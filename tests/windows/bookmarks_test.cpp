// Bookmarks reach the host window on Wine's real windows and message queues:
// posted in order with wParam 0 and lParam the number, found again by the
// window class "QKR" when the recorded window is gone.
#include <string>
#include <vector>

#include "harness.h"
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
  WT_EQ(got.size(), expected.size());
  size_t i = 0;
  for (LPARAM number : expected) {
    if (i >= got.size()) break;
    wt::Scope s("message " + wt::Show(i));
    WT_EQ(got[i].wParam, static_cast<WPARAM>(0));
    WT_EQ(got[i].lParam, number);
    ++i;
  }
}

WT_CASE(bookmarks, marks_arrive_in_order_and_their_texts_are_freed) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  WT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  WT_EQ(m.Speak(Marked(m, {1, 2, 3}).c_str()), 0);
  CheckReceived(window.WaitFor(3, 10000), {1, 2, 3});
  WT_EQ(m.Speak(Marked(m, {0, 65535, 70000}).c_str()), 0);
  std::vector<HostWindow::Received> got = window.WaitFor(6, 10000);
  CheckReceived(got, {1, 2, 3, 0, 65535, 4464});
  WT_EQ(s.sapi.QueuedEvents(), 0);
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(bookmarks, queued_marks_go_out_in_one_notification) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  s.sapi.SetAutoNotify(0);
  WT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  WT_EQ(m.Speak(Marked(m, {1, 2, 3}).c_str()), 0);
  WT_CHECK(s.sapi.WaitIdle(10000));
  WT_EQ(s.sapi.QueuedEvents(), 3);
  auto* sink = static_cast<ISpNotifySink*>(s.sapi.CurrentSink());
  WT_REQUIRE(sink != nullptr);
  WT_EQ(sink->Notify(), S_OK);
  CheckReceived(window.WaitFor(3, 10000), {1, 2, 3});
  WT_EQ(s.sapi.QueuedEvents(), 0);
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
  // No voice any more: the sink refuses and posts nothing.
  WT_EQ(sink->Notify(), E_FAIL);
}

WT_CASE(bookmarks, a_re_created_window_and_a_null_window_are_found_by_class) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  HWND first = window.Handle();
  WT_EQ(m.Initialize(nullptr, first, HostWindow::kMessage), 0);
  window.Recreate();
  WT_CHECK(window.Handle() != nullptr);
  WT_CHECK(!IsWindow(first) || window.Handle() != first);
  WT_EQ(m.Speak(Marked(m, {4}).c_str()), 0);
  CheckReceived(window.WaitFor(1, 10000), {4});
  WT_EQ(m.Shutdown(), 0);

  HostWindow other;  // a new host window; the driver is given none
  WT_EQ(m.Initialize(nullptr, nullptr, HostWindow::kMessage), 0);
  WT_EQ(m.Speak(Marked(m, {5}).c_str()), 0);
  std::vector<HostWindow::Received> a = window.WaitFor(2, 3000);
  std::vector<HostWindow::Received> b = other.Messages();
  // FindWindowA picks one of the two windows of the class.
  WT_EQ(a.size() + b.size(), 2u);
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(bookmarks, without_a_window_events_wait_for_the_next_notification) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  WT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  window.Destroy();
  WT_EQ(FindWindowA("QKR", nullptr), static_cast<HWND>(nullptr));
  WT_EQ(m.Speak(Marked(m, {7}).c_str()), 0);
  WT_CHECK(s.sapi.WaitIdle(10000));
  WT_EQ(s.sapi.QueuedEvents(), 1);
  window.Recreate();
  WT_EQ(m.Speak(Marked(m, {8}).c_str()), 0);
  CheckReceived(window.WaitFor(2, 10000), {7, 8});
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(bookmarks, the_sink_answers_com_as_specified) {
  Session s;
  Module& m = s.module;
  WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  auto* sink = static_cast<ISpNotifySink*>(s.sapi.CurrentSink());
  WT_REQUIRE(sink != nullptr);
  WT_EQ(m.Shutdown(), 0);
  // The voice gave its reference back: the count is the driver's own 1.
  WT_EQ(sink->AddRef(), 2ul);
  WT_EQ(sink->Release(), 1ul);
  void* out = reinterpret_cast<void*>(1);
  WT_EQ(sink->QueryInterface(IID_IUnknown, &out), S_OK);
  WT_CHECK(out == sink);
  WT_EQ(sink->Release(), 1ul);
  out = reinterpret_cast<void*>(1);
  WT_EQ(sink->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  WT_CHECK(out == nullptr);
  WT_EQ(sink->AddRef(), 2ul);
  WT_EQ(sink->Release(), 1ul);
  WT_EQ(sink->Notify(), E_FAIL);
  WT_CHECK_RELEASED(s);
}

}  // namespace
