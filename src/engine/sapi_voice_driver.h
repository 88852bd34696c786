// The one concrete driver: speaks through a SAPI 5 voice owned by a private
// worker thread, relays bookmarks to the host window, and answers the table.
#pragma once

#include <atomic>
#include <cstdint>

#include "interface/tts_interface.h"

namespace vorlix {

// Mailbox command codes.
enum EngineCommand : uint32_t {
  CMD_INITIALIZE = 0x8000,
  CMD_SHUTDOWN = 0x8001,
  CMD_SPEAK = 0x8002,
  CMD_STOP = 0x8003,
};

// Status codes of the speech operations.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusWaitFailed = 1;
constexpr int32_t kStatusNoVoice = 4;
constexpr int32_t kStatusNoWorker = 143;

// SAPI speak flags: asynchronous, SAPI XML, tag state kept across texts; a
// purge adds SPF_PURGEBEFORESPEAK.
constexpr DWORD kSpeakFlags = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;
constexpr DWORD kPurgeFlags = kSpeakFlags | SPF_PURGEBEFORESPEAK;
static_assert(kSpeakFlags == 41 && kPurgeFlags == 43, "speak flags");

// Module-wide target of the bookmark messages; written by Initialize and the
// sink, read by the sink on SAPI's thread.
extern std::atomic<HWND> HostWindow;
extern std::atomic<uint32_t> HostMessage;

// The ISpNotifySink side of the driver. It is a base of its own so that its
// four COM operations live in the sink's table only and the driver's first
// table stays exactly the host's 60 positions.
class BookmarkSink : public ISpNotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Notify() override;

 protected:
  ~BookmarkSink() = default;
};

class SapiVoiceDriver final : public TTSInterface, public BookmarkSink {
 public:
  SapiVoiceDriver();
  ~SapiVoiceDriver();
  SapiVoiceDriver(const SapiVoiceDriver&) = delete;
  SapiVoiceDriver& operator=(const SapiVoiceDriver&) = delete;

  // Table operations the driver supplies or replaces.
  int32_t GetMaxSpeed() override;
  int32_t GetMinSpeed() override;
  uint16_t GetMaxPitch() override;
  uint16_t GetMinPitch() override;
  int32_t GetMaxVolume() override;
  int32_t GetMinVolume() override;
  const char* MakeBookmarkTag(uint32_t number) override;
  const char* MakeVoiceTag(const char* name) override;
  const char* MakeSpeedTag(uint32_t speed) override;
  const char* MakePitchTag(uint32_t pitch) override;
  const char* MakeBlankTagA(int32_t value) override;
  const char* MakeBlankTagB(int32_t value) override;
  const char* MakeBlankTagC() override;
  int32_t Speak(const char* text) override;
  int32_t StopSpeaking() override;
  int32_t NoOpA() override;
  int32_t NoOpB() override;
  uint16_t GetVoiceDefaultPitch(const char* name) override;
  int32_t GetVoiceDefaultVolume(const char* name) override;
  int32_t GetVoiceDefaultSpeed(const char* name) override;
  int32_t Initialize(const char* synthesizerName, int32_t reserved, HWND hostWindow, uint32_t hostMessage) override;
  int32_t Shutdown() override;
  void RelayToCallback(int32_t first, int32_t second, int32_t third) override;
  int32_t QueryDriverFlag() override;
  int32_t ResetRanges() override;
  int32_t BuildVoiceTable() override;
  void* DestroyFromTable(unsigned int flags) override;

  // Worker and mailbox.
  bool StartWorker();
  int32_t SendCommand(uint32_t code, const char* argument);
  uint32_t WorkerLoop();
  // Voice.
  bool StartVoice();
  int32_t EndVoice();
  int32_t SpeakNow(const char* text);
  // Bookmark relay (the sink's Notify).
  HRESULT RelayBookmarks();

  // Fields, in declaration order after the two bases.
  std::atomic<int32_t> SinkReferenceCount{1};
  HANDLE WorkerThread = nullptr;
  HANDLE CommandEvent = nullptr;
  HANDLE DoneEvent = nullptr;
  uint32_t CommandCode = 0;
  const char* CommandArgument = nullptr;
  int32_t CommandResult = 0;
  std::atomic<ISpVoice*> Voice{nullptr};
  char* LastTaggedVoice = nullptr;

 private:
  // How a wait for the worker's answer ended.
  enum class Outcome { Answered, WorkerEnded, WaitFailed };
  Outcome AwaitAnswer();
  // SendCommand, saying whether the command reached the worker.
  int32_t Exchange(uint32_t code, const char* argument, bool* delivered);
  void DropCommandText();
  // The worker leaves its loop on its own, giving back the voice and COM.
  void LeaveWorker();
  int32_t RunCommand(uint32_t code, const char* argument);
  HRESULT DrainEvents();
  int32_t InitializeWork(const char* synthesizerName);
  int32_t ShutdownLocked();
  void ReleaseResources();
  int32_t SpeakVoiceTag(const char* name);

  // Serialises mailbox operations made from several host threads: the
  // mailbox has room for one command.
  CRITICAL_SECTION MailboxLock_{};
  // Set when the worker left its loop on its own (a wait that keeps failing),
  // so the mailbox no longer waits for answers that cannot come.
  std::atomic<bool> WorkerGone_{false};
  // A command's answer was not taken (its wait failed); the next mailbox
  // operation takes it first. Only touched under MailboxLock_.
  bool AnswerPending_ = false;
  // The mailbox's own copy of the command's text, which CommandArgument
  // points at while the worker may read it (std::malloc). Under MailboxLock_.
  char* CommandText_ = nullptr;
  // Where Shutdown posts its quit when the command cannot be signalled.
  DWORD WorkerThreadId_ = 0;
  // Notifications inside RelayBookmarks; EndVoice waits for none before it
  // releases the voice.
  std::atomic<int32_t> NotifiersInside_{0};
};

}  // namespace vorlix
