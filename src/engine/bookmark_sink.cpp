// The bookmark relay: SAPI's notifications become posted window messages.
#include "engine/sapi_voice_driver.h"

namespace vorlix {

namespace {

SapiVoiceDriver* Owner(BookmarkSink* sink) { return static_cast<SapiVoiceDriver*>(sink); }

}  // namespace

void FreeEventParameter(const SPEVENT& event) {
  switch (event.elParamType) {
    case SPET_LPARAM_IS_TOKEN:
    case SPET_LPARAM_IS_OBJECT:
      if (event.lParam) reinterpret_cast<IUnknown*>(event.lParam)->Release();
      break;
    case SPET_LPARAM_IS_POINTER:
    case SPET_LPARAM_IS_STRING:
      if (event.lParam) CoTaskMemFree(reinterpret_cast<void*>(event.lParam));
      break;
    default:
      break;
  }
}

namespace {

HRESULT Answer(ISpNotifySink* sink, REFIID iid, void** object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISpNotifySink)) {
    *object = sink;
    sink->AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// One pass over the session's voice queue: each event goes to the tracker,
// which posts the bookmarks it completes, and is freed.
void DrainSession(WorkerSession* session) {
  BookmarkTracker& bookmarks = session->bookmarks;
  // A session the driver gave up on posts nothing and looks for no window:
  // its events are only taken and freed.
  HWND window = nullptr;
  if (!bookmarks.Closed()) {
    window = session->HostWindow.load();
    if (!IsWindow(window)) {
      // The recorded window is gone (or was never given): the host's main
      // window has the class "QKR".
      window = FindWindowA("QKR", nullptr);
      session->HostWindow = window;
    }
    // No window: the events stay queued for a later notification.
    if (window == nullptr) return;
  }
  for (;;) {
    ISpVoice* voice = session->voice.load();
    if (voice == nullptr) break;
    SPEVENT event = {};
    if (voice->GetEvents(1, &event, nullptr) != S_OK) break;
    bookmarks.Handle(bookmarks.Take(), event, window, session->HostMessage);
    FreeEventParameter(event);
  }
}

HRESULT RelaySession(WorkerSession* session) {
  if (session->voice.load() == nullptr) return E_FAIL;
  // One drain at a time, so that the events are handled in the order they
  // were taken (SAPI may notify from several threads at once). A
  // notification that comes while another drains leaves it one more round
  // instead of waiting; nothing is held across a call into SAPI.
  if (session->drainRequests.fetch_add(1) != 0) return S_OK;
  for (;;) {
    DrainSession(session);
    int requests = session->drainRequests.load();
    if (session->drainRequests.compare_exchange_strong(requests, requests == 1 ? 0 : 1) && requests == 1) break;
  }
  return S_OK;
}

}  // namespace

// ---- A session's sink ----------------------------------------------------------

HRESULT STDMETHODCALLTYPE SessionSink::QueryInterface(REFIID iid, void** object) { return Answer(this, iid, object); }
ULONG STDMETHODCALLTYPE SessionSink::AddRef() { return static_cast<ULONG>(++references); }
ULONG STDMETHODCALLTYPE SessionSink::Release() { return static_cast<ULONG>(--references); }

HRESULT STDMETHODCALLTYPE SessionSink::Notify() {
  // Counted in before the session's voice is read and out after its last
  // use: EndVoice does not release the voice while a notification is
  // inside, nor does a worker give up its session.
  inside.fetch_add(1);
  WorkerSession* owner = session.load();
  const HRESULT result = owner ? RelaySession(owner) : E_FAIL;
  inside.fetch_sub(1);
  return result;
}

// ---- The driver's own sink -------------------------------------------------------

HRESULT STDMETHODCALLTYPE BookmarkSink::QueryInterface(REFIID iid, void** object) { return Answer(this, iid, object); }

// The count is only reported; the sink lives as long as the driver.
ULONG STDMETHODCALLTYPE BookmarkSink::AddRef() { return static_cast<ULONG>(++Owner(this)->SinkReferenceCount); }
ULONG STDMETHODCALLTYPE BookmarkSink::Release() { return static_cast<ULONG>(--Owner(this)->SinkReferenceCount); }

HRESULT STDMETHODCALLTYPE BookmarkSink::Notify() { return Owner(this)->RelayBookmarks(); }

HRESULT SapiVoiceDriver::RelayBookmarks() {
  // The current session's relay. Counted in before the session is read:
  // the driver lets go of a session only when no call is inside.
  NotifiersInside_.fetch_add(1);
  WorkerSession* session = Session_.load();
  const HRESULT result = session ? session->sink->Notify() : E_FAIL;
  NotifiersInside_.fetch_sub(1);
  return result;
}

}  // namespace vorlix
