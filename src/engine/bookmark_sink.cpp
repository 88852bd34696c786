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

HRESULT STDMETHODCALLTYPE BookmarkSink::QueryInterface(REFIID iid, void** object) {
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISpNotifySink)) {
    *object = static_cast<ISpNotifySink*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// The count is only reported; the sink lives as long as the driver.
ULONG STDMETHODCALLTYPE BookmarkSink::AddRef() { return static_cast<ULONG>(++Owner(this)->SinkReferenceCount); }
ULONG STDMETHODCALLTYPE BookmarkSink::Release() { return static_cast<ULONG>(--Owner(this)->SinkReferenceCount); }

HRESULT STDMETHODCALLTYPE BookmarkSink::Notify() { return Owner(this)->RelayBookmarks(); }

HRESULT SapiVoiceDriver::RelayBookmarks() {
  // Counted in before Voice is read and out after its last use: EndVoice
  // does not release the voice while a notification is inside (see there).
  NotifiersInside_.fetch_add(1);
  HRESULT result = S_OK;
  if (Voice.load() == nullptr) {
    result = E_FAIL;
  } else if (DrainRequests_.fetch_add(1) == 0) {
    // One drain at a time, so that the events are handled in the order they
    // were taken (two threads may notify at once: a voice left behind with
    // its worker, and the current one). A notification that comes while
    // another drains leaves it one more round instead of waiting; nothing
    // is held across a call into SAPI.
    for (;;) {
      result = DrainEvents();
      int requests = DrainRequests_.load();
      if (DrainRequests_.compare_exchange_strong(requests, requests == 1 ? 0 : 1) && requests == 1) break;
    }
  }
  NotifiersInside_.fetch_sub(1);
  return result;
}

HRESULT SapiVoiceDriver::DrainEvents() {
  if (Voice.load() == nullptr) return E_FAIL;
  HWND window = HostWindow.load();
  if (!IsWindow(window)) {
    // The recorded window is gone (or was never given): the host's main
    // window has the class "QKR".
    window = FindWindowA("QKR", nullptr);
    HostWindow = window;
  }
  // No window: the events stay queued for a later notification.
  if (window == nullptr) return S_OK;
  const UINT message = HostMessage.load();
  for (;;) {
    SPEVENT event = {};
    ISpVoice* voice = Voice.load();
    if (voice == nullptr) break;
    // The ticket says whether the event was taken before or after a stop's
    // purge; the tracker posts the bookmarks it completes.
    const uint64_t ticket = Bookmarks.Take();
    if (voice->GetEvents(1, &event, nullptr) != S_OK) break;
    Bookmarks.Handle(ticket, event, window, message);
    FreeEventParameter(event);
  }
  return S_OK;
}

}  // namespace vorlix
