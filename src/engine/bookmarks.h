// The bookmarks of the texts handed to SAPI, so that each reaches the host
// once and in order even when the voice raises no event for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace vorlix {

// The bookmark numbers of one text, in the order of the text (std::malloc).
class MarkList {
 public:
  MarkList() = default;
  MarkList(const MarkList&) = delete;
  MarkList& operator=(const MarkList&) = delete;
  ~MarkList();
  // False when memory runs out; the list then keeps what it had.
  bool Append(WPARAM mark);
  void TakeFrom(MarkList& other);
  size_t Count() const { return count_; }
  WPARAM operator[](size_t index) const { return marks_[index]; }

 private:
  WPARAM* marks_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// Finds the bookmark tags of a SAPI XML text as SAPI's reader sees them: the
// element name in any letter case, the mark attribute in either quote with
// blanks around '=', entities decoded; nothing inside comments or CDATA
// sections, nothing in escaped text. Each number is the mark's text read as
// an integer, as SAPI puts it in the event's wParam. False when memory ran
// out (the list then holds the marks found so far).
bool ScanBookmarks(const vx_wchar* text, size_t length, MarkList* marks);

// Gives back what an event carries, by its type.
void FreeEventParameter(const SPEVENT& event);

// The texts handed to the voice, oldest first, each with the bookmarks not
// yet posted. SAPI speaks its texts one after another and queues each one's
// events between its start-of-stream and end-of-stream events, so the n-th
// start event belongs to the n-th text still waiting; a stream number is
// only a check, since SAPI gives 1 again whenever its queue has run empty.
//
// Written by the worker (Add, SetStream, Resume), by a host thread
// (Stop) and by SAPI's notification thread (Take, Handle); every member is
// guarded by one lock that is never held across a call into SAPI.
class BookmarkTracker {
 public:
  BookmarkTracker();
  ~BookmarkTracker();
  BookmarkTracker(const BookmarkTracker&) = delete;
  BookmarkTracker& operator=(const BookmarkTracker&) = delete;

  // A text about to be handed to SAPI, with its marks (taken over). Its
  // events may come before its Speak returns. Returns the record's id; 0
  // when it is not tracked (out of memory, or a stop is under way, which
  // makes the text one of the stopped ones).
  uint32_t Add(MarkList* marks);
  // The stream number SAPI gave the text (Speak's third argument).
  void SetStream(uint32_t id, ULONG stream);
  // A text SAPI did not take: it raises no events, and its bookmarks never
  // come.
  void Forget(uint32_t id);
  // StopSpeaking, before the purge: every text handed so far is stopped,
  // none of its bookmarks is posted from now on. Returns the stop's number,
  // which its purge hands to Resume.
  uint32_t Stop();
  // After the purge of stop `stop` has returned and the voice's queue has
  // been drained: events taken from here on belong to texts handed after
  // it. The purge of an older stop (one behind which another was made, or
  // one a worker left behind finishes late) changes nothing.
  void Resume(uint32_t stop);
  // A new voice: nothing tracked, nothing stopped.
  void Reset();

  // The relay, before each GetEvents: a ticket that says when the event was
  // taken, relative to the stops and resumes.
  uint64_t Take();
  // One event taken with `ticket`: posts (message, 0, number) to `window`
  // for each bookmark it completes.
  void Handle(uint64_t ticket, const SPEVENT& event, HWND window, UINT message);

  // Texts tracked now (tests and the stress program).
  size_t TrackedTexts();

 private:
  struct Record;
  void RemoveFront(HWND window, UINT message, bool post);
  Record* FirstStarted() const;

  CRITICAL_SECTION lock_{};
  Record* head_ = nullptr;
  Record* tail_ = nullptr;
  size_t count_ = 0;
  uint32_t nextId_ = 1;
  bool stopped_ = false;
  // The last stop's number; a reset counts as one, so that no older purge
  // can resume the texts of a new voice.
  uint32_t lastStop_ = 0;
  uint64_t nextTicket_ = 0;
  // Events taken with an earlier ticket were queued before the last purge.
  uint64_t firstValidTicket_ = 0;
};

}  // namespace vorlix
