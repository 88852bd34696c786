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

// Where a session's bookmarks go when its audio is played by the driver
// itself: each is posted when playback reaches its place in the audio, not
// when the voice raised it. Positions are bytes of the stream the voice
// writes into. Called with the tracker's lock held; it must not call back
// into the tracker.
class MarkOutlet {
 public:
  // A bookmark due for the host at `position`, in the order of posting.
  virtual void Post(HWND window, UINT message, WPARAM mark, uint64_t position) = 0;
  // A text's audio begins at `position`; `stopped` when it was sent before
  // a stop.
  virtual void TextStarted(uint64_t position, bool stopped) = 0;
  // The voice has written a text's audio up to `position` and no more.
  virtual void TextEnded(uint64_t position) = 0;

 protected:
  ~MarkOutlet() = default;
};

// The texts handed to one session's voice, oldest first, each with the
// bookmarks not yet posted. SAPI speaks its texts one after another and
// queues each one's events between its start-of-stream and end-of-stream
// events, so the n-th start event belongs to the n-th text still waiting; a
// stream number is only a check, since SAPI gives 1 again whenever its queue
// has run empty.
//
// A stop does not forget the texts sent before it: they stay, marked
// stopped, so that their events (which may come long after the stop, and
// after the purge returned) are still told apart from those of later texts,
// and nothing of them is posted.
//
// Written by the worker (Add, SetStream, Forget, Purged), by a host thread
// (Stop, Close) and by SAPI's notification threads (Take, Handle); every
// member is guarded by one lock that is never held across a call into SAPI.
class BookmarkTracker {
 public:
  BookmarkTracker();
  ~BookmarkTracker();
  BookmarkTracker(const BookmarkTracker&) = delete;
  BookmarkTracker& operator=(const BookmarkTracker&) = delete;

  // A text about to be handed to SAPI, with its marks (taken over), sent by
  // the host when Stops() was `stopsWhenSent`: a stop made since makes it
  // one of the stopped texts. Its events may come before its Speak returns.
  // Returns the record's id; 0 when it could not be tracked (no memory).
  uint32_t Add(MarkList* marks, uint32_t stopsWhenSent);
  // The stream number SAPI gave the text (Speak's third argument).
  void SetStream(uint32_t id, ULONG stream);
  // A text SAPI did not take: it raises no events, and its bookmarks never
  // come.
  void Forget(uint32_t id);
  // StopSpeaking, before anything else: every text sent so far is stopped,
  // none of its bookmarks is posted from now on.
  void Stop();
  // The stops made so far.
  uint32_t Stops();
  // After a purge has returned and the voice's queue has been drained:
  // stopped texts that had not started never will. Events taken before
  // this (their tickets say so) are of stopped texts.
  void Purged();
  // The session is given up: nothing is posted any more.
  void Close();
  bool Closed();

  // The relay, right after each GetEvents: a ticket that says whether the
  // event was taken before or after the last purge's drain.
  uint64_t Take();
  // One event taken with `ticket`: posts (message, 0, number) to `window`
  // for each bookmark it completes.
  void Handle(uint64_t ticket, const SPEVENT& event, HWND window, UINT message);

  // Texts tracked now (tests and the stress program).
  size_t TrackedTexts();
  // From now on bookmarks go to `outlet` (null: posted at once). Set by the
  // worker before it hands its voice the first text.
  void SetOutlet(MarkOutlet* outlet);

 private:
  struct Record;
  void Post(HWND window, UINT message, WPARAM mark, uint64_t position);
  // Where `event` lies in the audio, by the place of its text.
  uint64_t PositionOf(const Record& record, const SPEVENT& event) const;
  void RemoveFront(HWND window, UINT message, uint64_t position);
  Record* FirstStarted() const;
  void HandleStart(const SPEVENT& event, HWND window, UINT message);
  void HandleBookmark(const SPEVENT& event, HWND window, UINT message);

  CRITICAL_SECTION lock_{};
  Record* head_ = nullptr;
  Record* tail_ = nullptr;
  size_t count_ = 0;
  uint32_t nextId_ = 1;
  uint32_t stops_ = 0;
  // A stop has been made and no text sent after it has started yet: a
  // bookmark that no text owns is one of the stopped texts'.
  bool stoppedAhead_ = false;
  bool closed_ = false;
  // Purges so far: the ticket of an event is the count when it was taken.
  uint64_t purges_ = 0;
  MarkOutlet* outlet_ = nullptr;
  // Where the last text's audio ended, in the outlet's positions.
  uint64_t audioEnd_ = 0;
};

}  // namespace vorlix
