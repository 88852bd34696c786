#include "engine/bookmarks.h"

#include <cstdlib>
#include <new>

namespace vorlix {

// ---- MarkList ---------------------------------------------------------------

MarkList::~MarkList() { std::free(marks_); }

bool MarkList::Append(WPARAM mark) {
  if (count_ == capacity_) {
    const size_t wanted = capacity_ ? capacity_ * 2 : 16;
    if (wanted > static_cast<size_t>(-1) / sizeof(WPARAM)) return false;
    void* grown = std::realloc(marks_, wanted * sizeof(WPARAM));
    if (grown == nullptr) return false;
    marks_ = static_cast<WPARAM*>(grown);
    capacity_ = wanted;
  }
  marks_[count_++] = mark;
  return true;
}

void MarkList::TakeFrom(MarkList& other) {
  std::free(marks_);
  marks_ = other.marks_;
  count_ = other.count_;
  capacity_ = other.capacity_;
  other.marks_ = nullptr;
  other.count_ = other.capacity_ = 0;
}

// ---- The scan ---------------------------------------------------------------

namespace {

bool IsBlank(vx_wchar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
vx_wchar Lower(vx_wchar c) { return (c >= 'A' && c <= 'Z') ? static_cast<vx_wchar>(c - 'A' + 'a') : c; }

bool StartsWith(const vx_wchar* text, size_t length, size_t at, const char* prefix) {
  for (size_t k = 0; prefix[k]; ++k) {
    if (at + k >= length || text[at + k] != static_cast<vx_wchar>(prefix[k])) return false;
  }
  return true;
}

// Where `what` next starts at or after `from`; `length` when nowhere.
size_t Find(const vx_wchar* text, size_t length, size_t from, const char* what) {
  for (size_t i = from; i < length; ++i) {
    if (StartsWith(text, length, i, what)) return i;
  }
  return length;
}

bool NameIs(const vx_wchar* name, size_t length, const char* wanted) {
  size_t k = 0;
  for (; k < length; ++k) {
    if (wanted[k] == '\0' || Lower(name[k]) != static_cast<vx_wchar>(wanted[k])) return false;
  }
  return wanted[k] == '\0';
}

// Reads an attribute value's characters, entities decoded, as the integer
// SAPI makes of a mark: blanks, a sign, digits; no digits read as 0; kept
// within 32 bits.
class MarkNumber {
 public:
  void Feed(uint32_t c) {
    if (done_) return;
    if (!signSeen_ && digits_ == 0 && (c == ' ' || (c >= '\t' && c <= '\r'))) return;
    if (!signSeen_ && digits_ == 0 && (c == '+' || c == '-')) {
      signSeen_ = true;
      negative_ = c == '-';
      return;
    }
    if (c >= '0' && c <= '9') {
      if (value_ <= static_cast<int64_t>(INT32_MAX) + 1) value_ = value_ * 10 + (c - '0');
      ++digits_;
      return;
    }
    done_ = true;
  }
  WPARAM Value() const {
    int64_t v = negative_ ? -value_ : value_;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<WPARAM>(static_cast<intptr_t>(static_cast<int32_t>(v)));
  }

 private:
  bool signSeen_ = false;
  bool negative_ = false;
  bool done_ = false;
  size_t digits_ = 0;
  int64_t value_ = 0;
};

// Decodes one reference starting at value[i] == '&' into `c`; returns the
// units it took, or 0 when it is no reference (the '&' then stands for
// itself).
size_t DecodeReference(const vx_wchar* value, size_t length, size_t i, uint32_t* c) {
  size_t semi = i + 1;
  while (semi < length && semi - i <= 10 && value[semi] != ';') ++semi;
  if (semi >= length || value[semi] != ';') return 0;
  const vx_wchar* name = value + i + 1;
  const size_t size = semi - i - 1;
  static const struct {
    const char* name;
    uint32_t ch;
  } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& entity : kNamed) {
    size_t k = 0;
    while (k < size && entity.name[k] && name[k] == static_cast<vx_wchar>(entity.name[k])) ++k;
    if (k == size && entity.name[k] == '\0') {
      *c = entity.ch;
      return size + 2;
    }
  }
  if (size < 2 || name[0] != '#') return 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  size_t k = hex ? 2 : 1;
  if (k >= size) return 0;
  uint32_t code = 0;
  for (; k < size; ++k) {
    const vx_wchar d = Lower(name[k]);
    uint32_t digit;
    if (d >= '0' && d <= '9') {
      digit = d - '0';
    } else if (hex && d >= 'a' && d <= 'f') {
      digit = d - 'a' + 10;
    } else {
      return 0;
    }
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x10FFFF) return 0;
  }
  *c = code;
  return size + 2;
}

WPARAM ReadMark(const vx_wchar* value, size_t length) {
  MarkNumber number;
  for (size_t i = 0; i < length;) {
    uint32_t c = value[i];
    size_t used = 1;
    bool skip = false;
    if (c == '&') {
      const size_t reference = DecodeReference(value, length, i, &c);
      if (reference) {
        used = reference;
        // A reference to no character (NUL, a surrogate half) adds none.
        skip = c == 0 || (c >= 0xD800 && c < 0xE000);
      } else {
        c = '&';
      }
    }
    if (!skip) number.Feed(c);
    i += used;
  }
  return number.Value();
}

// The inside of one tag, between '<' and '>'. True with the number when it
// is a bookmark with a mark.
bool ParseBookmark(const vx_wchar* body, size_t length, WPARAM* mark) {
  size_t i = 0;
  while (i < length && !IsBlank(body[i]) && body[i] != '/') ++i;
  if (!NameIs(body, i, "bookmark")) return false;
  for (;;) {
    while (i < length && IsBlank(body[i])) ++i;
    if (i >= length || body[i] == '/') return false;
    const size_t nameStart = i;
    while (i < length && !IsBlank(body[i]) && body[i] != '=' && body[i] != '/') ++i;
    const size_t nameEnd = i;
    while (i < length && IsBlank(body[i])) ++i;
    if (i >= length || body[i] != '=') return false;
    ++i;
    while (i < length && IsBlank(body[i])) ++i;
    if (i >= length || (body[i] != '"' && body[i] != '\'')) return false;
    const vx_wchar quote = body[i++];
    const size_t valueStart = i;
    while (i < length && body[i] != quote) ++i;
    if (i >= length) return false;
    if (NameIs(body + nameStart, nameEnd - nameStart, "mark")) {
      *mark = ReadMark(body + valueStart, i - valueStart);
      return true;
    }
    ++i;
  }
}

}  // namespace

bool ScanBookmarks(const vx_wchar* text, size_t length, MarkList* marks) {
  size_t i = 0;
  while (i < length) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (StartsWith(text, length, i, "<!--")) {
      i = Find(text, length, i + 4, "-->") + 3;
      continue;
    }
    if (StartsWith(text, length, i, "<![CDATA[")) {
      i = Find(text, length, i + 9, "]]>") + 3;
      continue;
    }
    // The tag ends at the first '>' outside quotes; a '<' before it makes
    // this one broken, and the next tag starts there.
    size_t j = i + 1;
    vx_wchar quote = 0;
    for (; j < length; ++j) {
      if (quote) {
        if (text[j] == quote) quote = 0;
      } else if (text[j] == '"' || text[j] == '\'') {
        quote = text[j];
      } else if (text[j] == '>' || text[j] == '<') {
        break;
      }
    }
    if (j >= length) break;
    if (text[j] == '<') {
      i = j;
      continue;
    }
    WPARAM mark = 0;
    if (ParseBookmark(text + i + 1, j - i - 1, &mark) && !marks->Append(mark)) return false;
    i = j + 1;
  }
  return true;
}

// ---- The tracker --------------------------------------------------------------

struct BookmarkTracker::Record {
  Record* next = nullptr;
  uint32_t id = 0;
  ULONG stream = 0;
  bool streamKnown = false;
  bool started = false;
  bool stopped = false;  // sent before a stop: nothing of it is posted
  size_t posted = 0;     // marks [0, posted) have gone to the host
  // The text's start event's offset, and where its audio begins in the
  // outlet's positions.
  uint64_t eventStart = 0;
  uint64_t audioStart = 0;
  MarkList marks;

  bool Owns(const SPEVENT& event) const { return !streamKnown || stream == event.ulStreamNum; }
};

namespace {

class Locked {
 public:
  explicit Locked(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~Locked() { LeaveCriticalSection(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace

void BookmarkTracker::Post(HWND window, UINT message, WPARAM mark, uint64_t position) {
  if (outlet_) {
    outlet_->Post(window, message, mark, position);
  } else {
    PostMessageA(window, message, 0, static_cast<LPARAM>(mark));
  }
}

uint64_t BookmarkTracker::PositionOf(const Record& record, const SPEVENT& event) const {
  const uint64_t offset = event.ullAudioStreamOffset;
  return record.audioStart + (offset > record.eventStart ? offset - record.eventStart : 0);
}

void BookmarkTracker::SetOutlet(MarkOutlet* outlet) {
  Locked hold(&lock_);
  outlet_ = outlet;
}

BookmarkTracker::BookmarkTracker() { InitializeCriticalSection(&lock_); }

BookmarkTracker::~BookmarkTracker() {
  while (head_) {
    Record* r = head_;
    head_ = r->next;
    r->~Record();
    std::free(r);
  }
  DeleteCriticalSection(&lock_);
}

uint32_t BookmarkTracker::Add(MarkList* marks, uint32_t stopsWhenSent) {
  void* block = std::malloc(sizeof(Record));
  if (block == nullptr) return 0;
  Record* record = new (block) Record;
  record->marks.TakeFrom(*marks);
  Locked hold(&lock_);
  record->stopped = stopsWhenSent != stops_;
  record->id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  if (tail_) {
    tail_->next = record;
  } else {
    head_ = record;
  }
  tail_ = record;
  ++count_;
  return record->id;
}

void BookmarkTracker::SetStream(uint32_t id, ULONG stream) {
  if (id == 0) return;
  Locked hold(&lock_);
  // The text is nearly always the newest.
  Record* r = tail_ && tail_->id == id ? tail_ : head_;
  while (r && r->id != id) r = r->next;
  if (r) {
    r->stream = stream;
    r->streamKnown = true;
  }
}

void BookmarkTracker::Forget(uint32_t id) {
  if (id == 0) return;
  Locked hold(&lock_);
  Record* before = nullptr;
  Record* r = head_;
  while (r && r->id != id) {
    before = r;
    r = r->next;
  }
  if (r == nullptr) return;
  (before ? before->next : head_) = r->next;
  if (tail_ == r) tail_ = before;
  --count_;
  r->~Record();
  std::free(r);
}

// The oldest text is done (its audio ended at `position`): what the voice
// did not report of a text that was not stopped goes now, in the order of
// the text.
void BookmarkTracker::RemoveFront(HWND window, UINT message, uint64_t position) {
  Record* r = head_;
  if (!r->stopped && !closed_) {
    for (size_t k = r->posted; k < r->marks.Count(); ++k) Post(window, message, r->marks[k], position);
  }
  head_ = r->next;
  if (head_ == nullptr) tail_ = nullptr;
  --count_;
  r->~Record();
  std::free(r);
}

void BookmarkTracker::Stop() {
  Locked hold(&lock_);
  for (Record* r = head_; r; r = r->next) r->stopped = true;
  ++stops_;
  stoppedAhead_ = true;
}

uint32_t BookmarkTracker::Stops() {
  Locked hold(&lock_);
  return stops_;
}

void BookmarkTracker::Purged() {
  Locked hold(&lock_);
  ++purges_;
  // Every text handed before the purge is purged: those that had not
  // started never will, and the one being spoken may still raise its last
  // events (SAPI's purge returns before the engine has stopped), of which
  // nothing is posted.
  Record* before = nullptr;
  for (Record* r = head_; r;) {
    Record* next = r->next;
    if (!r->started) {
      (before ? before->next : head_) = next;
      if (tail_ == r) tail_ = before;
      --count_;
      r->~Record();
      std::free(r);
    } else {
      r->stopped = true;
      before = r;
    }
    r = next;
  }
}

void BookmarkTracker::Close() {
  Locked hold(&lock_);
  closed_ = true;
}

bool BookmarkTracker::Closed() {
  Locked hold(&lock_);
  return closed_;
}

uint64_t BookmarkTracker::Take() {
  Locked hold(&lock_);
  return purges_;
}

size_t BookmarkTracker::TrackedTexts() {
  Locked hold(&lock_);
  return count_;
}

BookmarkTracker::Record* BookmarkTracker::FirstStarted() const { return head_ && head_->started ? head_ : nullptr; }

void BookmarkTracker::Handle(uint64_t ticket, const SPEVENT& event, HWND window, UINT message) {
  Locked hold(&lock_);
  if (closed_) return;
  // Taken before the last purge was drained: an event of a stopped text,
  // whose record may be gone. (A GetEvents that was waiting while the drain
  // emptied the voice's queue takes an event from after it, and its ticket,
  // taken once the call has returned, says so.)
  if (ticket != purges_) return;
  switch (event.eEventId) {
    case SPEI_START_INPUT_STREAM:
      HandleStart(event, window, message);
      return;
    case SPEI_TTS_BOOKMARK:
      HandleBookmark(event, window, message);
      return;
    case SPEI_END_INPUT_STREAM: {
      Record* r = FirstStarted();
      if (r && r->Owns(event)) {
        const uint64_t end = PositionOf(*r, event);
        if (end > audioEnd_) audioEnd_ = end;
        RemoveFront(window, message, end);
        if (outlet_) outlet_->TextEnded(end);
      }
      return;
    }
    default:
      return;
  }
}

void BookmarkTracker::HandleStart(const SPEVENT& event, HWND window, UINT message) {
  Record* next = head_;
  while (next && next->started) next = next->next;
  // A start that no waiting text can own (its number says another stream)
  // changes nothing.
  if (next == nullptr || !next->Owns(event)) return;
  // Where its audio begins: at the event's offset when the voice counts
  // its offsets over all texts, as the stream does; a voice that counts
  // each text from 0 again has its text begin where the last one ended.
  const uint64_t offset = event.ullAudioStreamOffset;
  next->eventStart = offset;
  next->audioStart = offset >= audioEnd_ ? offset : audioEnd_;
  audioEnd_ = next->audioStart;
  // Texts before it have ended without saying so: their bookmarks go now.
  while (head_ != next) RemoveFront(window, message, next->audioStart);
  next->started = true;
  if (!next->stopped) stoppedAhead_ = false;
  if (outlet_) outlet_->TextStarted(next->audioStart, next->stopped);
}

void BookmarkTracker::HandleBookmark(const SPEVENT& event, HWND window, UINT message) {
  Record* r = FirstStarted();
  if (r && r->Owns(event)) {
    if (r->stopped) return;
    for (size_t k = r->posted; k < r->marks.Count(); ++k) {
      if (r->marks[k] != event.wParam) continue;
      // The voice went past earlier bookmarks without a word: they go
      // first, in the order of the text, at this one's place.
      const uint64_t position = PositionOf(*r, event);
      for (size_t m = r->posted; m <= k; ++m) Post(window, message, r->marks[m], position);
      r->posted = k + 1;
      return;
    }
  } else if (stoppedAhead_) {
    // No text of the session's owns it, and a stopped text may: dropped.
    return;
  }
  // Not one the scan found: as the voice reports it.
  Post(window, message, event.wParam, r && r->Owns(event) ? PositionOf(*r, event) : audioEnd_);
}

}  // namespace vorlix
