// Wave output: winmm's waveOut functions on the stand-in's simulated devices
// (devices and formats, header states, playing by the device's clock, reset,
// position, callbacks, unplugged and silent devices, faults) and the records
// of what was played.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/audio_device.h"
#include "native/testctl.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

using vxtest::WaveDeviceState;

// The waveOut header calls take the structure's size and reject a smaller one, which the header
// test checks with one byte less.
constexpr UINT kHeaderSize = sizeof(WAVEHDR);

// Fills in the two derived fields so that they agree with the rest, since a mismatch is refused on
// opening. For 44100 Hz, 16 bits and 2 channels the block is 4 bytes and the rate 176400 bytes per
// second.
WAVEFORMATEX Pcm(DWORD rate = 16000, WORD bits = 16, WORD channels = 1) {
  WAVEFORMATEX f = {};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// `ms` milliseconds of a format. The samples are never silent and differ
// from buffer to buffer (by `seed`), so that the played record can be
// matched to what was written; `silent` fills it with silence instead.
struct Buffer {
  // Owns the sample bytes that the header points to. A Buffer must therefore outlive its time in
  // the device's queue.
  std::vector<char> data;
  WAVEHDR header = {};
  Buffer(const WAVEFORMATEX& f, int ms, int seed = 1, bool silent = false) {
    // Multiplies before dividing, so short lengths are not rounded to 0. At 16000 Hz, 20 ms give
    // 320 frames, which is 640 bytes in 16-bit mono.
    const size_t frames = static_cast<size_t>(f.nSamplesPerSec) * ms / 1000;
    data.resize(frames * f.nBlockAlign);
    for (size_t i = 0; i < data.size(); ++i) {
      if (silent) {
        // 8-bit samples are unsigned with their centre at 128, while 16-bit samples are signed and
        // silent at 0.
        data[i] = static_cast<char>(f.wBitsPerSample == 8 ? 128 : 0);
      } else {
        // Every byte lies between 1 and 100, so no sample is zero and a 16-bit one is at most 100
        // * 256 + 100 = 25700. The first byte is 32 for seed 1, 63 for seed 2 and 94 for seed 3.
        data[i] = static_cast<char>(1 + (i * 7 + seed * 31) % 100);
      }
    }
    // Taken after the resize, which may move the storage.
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(data.size());
  }
  Buffer(const Buffer&) = delete;  // the header points into the data
  Buffer& operator=(const Buffer&) = delete;
  DWORD Flags() const { return header.dwFlags; }
};

// What a CALLBACK_FUNCTION callback was told, with when and on which thread.
struct Calls {
  // header is null for the open and close messages. timeUs comes from the device's clock, so it
  // can be compared with the times in the write and play records.
  struct Call {
    HWAVEOUT handle;
    UINT message;
    WAVEHDR* header;
    long long timeUs;
    std::thread::id thread;
  };
  // Guards calls, which the device's thread fills while the test reads it. The inside function is
  // not covered, so it has to be set before the device is opened.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;
  // Run inside the callback, on the device's thread, after it is recorded.
  std::function<void(const Call&)> inside;

  // Static because the API takes a plain function pointer. The object comes back through the
  // instance value that was given to waveOutOpen.
  static void CALLBACK Proc(HWAVEOUT handle, UINT message, DWORD_PTR instance, DWORD_PTR first, DWORD_PTR) {
    Calls* self = reinterpret_cast<Calls*>(instance);
    Call call{handle, message, reinterpret_cast<WAVEHDR*>(first), vxtest::WaveClockMicros(),
              std::this_thread::get_id()};
    {
      // The lock is held only for the push. It is free again before inside runs, so that function
      // may use Count or Snapshot without locking itself out.
      std::lock_guard<std::mutex> guard(self->lock);
      self->calls.push_back(call);
    }
    self->changed.notify_all();
    if (self->inside) self->inside(call);
  }

  // Counts what has come so far and does not wait. After a reset or close that is enough, since
  // their notifications come before the call returns.
  size_t Count(UINT message) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (const Call& c : calls) n += c.message == message;
    return n;
  }
  // Waits (real time) until `count` calls of `message` have come.
  bool WaitFor(UINT message, size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked before the first wait and after each wake-up, so calls that came
    // earlier count and a spurious wake-up does no harm. More than count calls also satisfy it.
    return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      size_t n = 0;
      for (const Call& c : calls) n += c.message == message;
      return n >= count;
    });
  }
  // Returns a copy, so the caller can walk through it while the device's thread goes on adding
  // calls.
  std::vector<Call> Snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
};

// The device keeps the address of calls, so the object must live until the handle is closed. A
// failed open is reported and the handle comes back as null.
HWAVEOUT OpenWith(Calls* calls, const WAVEFORMATEX& format = Pcm(), UINT id = WAVE_MAPPER) {
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, id, &format, reinterpret_cast<DWORD_PTR>(&Calls::Proc), reinterpret_cast<DWORD_PTR>(calls),
                        CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  return h;
}

// Opens without any notification. Tests that use it learn that a buffer is finished from
// WaitAllDone or from the header's flags.
HWAVEOUT OpenPlain(const WAVEFORMATEX& format = Pcm(), UINT id = WAVE_MAPPER) {
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, id, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  return h;
}

// Returns the error of whichever step failed first. Preparing a prepared header again changes
// nothing, so the same buffer can be passed twice, but not while it is queued.
MMRESULT Play(HWAVEOUT h, Buffer& b) {
  const MMRESULT prepared = waveOutPrepareHeader(h, &b.header, kHeaderSize);
  if (prepared != MMSYSERR_NOERROR) return prepared;
  return waveOutWrite(h, &b.header, kHeaderSize);
}

// Waits (real time) until no handle has a buffer queued. The control takes
// the wave lock, so the flags the device set are seen after it.
bool WaitAllDone(int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (vxtest::QueuedWaveBuffers() != 0) {
    // The time limit keeps a device that never finishes from hanging the test. The caller asserts
    // on the result.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A device may answer in another unit than the one asked for and says so in wType, so the type is
// checked before cb is read.
DWORD PositionBytes(HWAVEOUT h) {
  MMTIME t = {};
  t.wType = TIME_BYTES;
  EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.wType, TIME_BYTES);
  return t.u.cb;
}

// waveOutGetDevCapsA accepts an open handle in place of a device id. That shows which device the
// mapper really chose.
std::string DeviceOf(HWAVEOUT h) {
  WAVEOUTCAPSA caps = {};
  EXPECT_EQ(waveOutGetDevCapsA(reinterpret_cast<UINT_PTR>(h), &caps, sizeof caps), MMSYSERR_NOERROR);
  return caps.szPname;
}

// Joins the buffers in the given order, which is what one gapless stretch of the played record
// should contain.
std::vector<char> Concat(std::initializer_list<const Buffer*> buffers) {
  std::vector<char> all;
  for (const Buffer* b : buffers) all.insert(all.end(), b->data.begin(), b->data.end());
  return all;
}

std::vector<char> Bytes(const vxtest::WaveSpan& span) { return std::vector<char>(span.data.begin(), span.data.end()); }

class WaveOutput : public ::testing::Test {
 protected:
  // The Reset does not close wave handles, so one left open by an earlier test is still counted
  // and is reported here.
  void SetUp() override {
    vxtest::Reset();
    ASSERT_EQ(vxtest::OpenWaveHandleCount(), 0) << "an earlier test left a wave handle open";
  }
  // The counts are read before the Reset, which belongs to the next test's clean start. Each test
  // has to close its own handles.
  void TearDown() override {
    EXPECT_EQ(vxtest::OpenWaveHandleCount(), 0) << "the test left a wave handle open";
    EXPECT_EQ(vxtest::WaveThreads(), 0) << "a thread of a wave device outlived its close";
    vxtest::Reset();
  }
};

// ---- Devices, formats, opening ---------------------------------------------

TEST_F(WaveOutput, DevicesAndTheirCapabilities) {
  // With no devices configured there is one default device, with id 0.
  EXPECT_EQ(waveOutGetNumDevs(), 1u);
  WAVEOUTCAPSA caps = {};
  ASSERT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Stand-in Speakers");
  EXPECT_NE(caps.dwFormats, 0u);
  EXPECT_EQ(caps.wChannels, 2u);

  const std::string longName(40, 'x');
  vxtest::SetWaveDevices({"Front", longName});
  EXPECT_EQ(waveOutGetNumDevs(), 2u);
  ASSERT_EQ(waveOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
  // MAXPNAMELEN is 32 including the terminator, so 31 of the 40 letters remain.
  EXPECT_EQ(std::string(caps.szPname), std::string(MAXPNAMELEN - 1, 'x')) << "cut to 31 characters and terminated";
  ASSERT_EQ(waveOutGetDevCapsA(WAVE_MAPPER, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Microsoft Sound Mapper");
  // Two devices have the ids 0 and 1, so 2 is the first id beyond the end.
  EXPECT_EQ(waveOutGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutGetDevCapsA(0, nullptr, sizeof caps), MMSYSERR_INVALPARAM);

  // A size of 0 copies nothing and succeeds; a short size copies that much.
  std::memset(&caps, 0x5A, sizeof caps);
  EXPECT_EQ(waveOutGetDevCapsA(0, &caps, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(static_cast<unsigned char>(caps.szPname[0]), 0x5Au);
  // The size ends three characters into the name, so of "Front" only "Fro" is copied. The next
  // byte keeps the 0x5A fill, which shows that no terminator is added either.
  const UINT toName = static_cast<UINT>(offsetof(WAVEOUTCAPSA, szPname)) + 3;
  EXPECT_EQ(waveOutGetDevCapsA(0, &caps, toName), MMSYSERR_NOERROR);
  EXPECT_EQ(std::string(caps.szPname, 3), "Fro");
  EXPECT_EQ(static_cast<unsigned char>(caps.szPname[3]), 0x5Au);

  // An open handle names its device.
  HWAVEOUT h = OpenPlain(Pcm(), 1);
  EXPECT_EQ(DeviceOf(h), std::string(MAXPNAMELEN - 1, 'x'));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

  vxtest::SetWaveDeviceState(0, WaveDeviceState::Unplugged);
  EXPECT_EQ(waveOutGetNumDevs(), 2u) << "ids do not shift when a device goes";
  // An unplugged device still has its id, so the answer is MMSYSERR_NODRIVER and not the bad id
  // error.
  EXPECT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NODRIVER);

  vxtest::SetWaveDevices({});
  EXPECT_EQ(waveOutGetNumDevs(), 0u);
  // Without devices the mapper is still a valid id that leads nowhere, whereas 0 is now beyond the
  // end. That is why the two errors differ.
  EXPECT_EQ(waveOutGetDevCapsA(WAVE_MAPPER, &caps, sizeof caps), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
}

// Gives the open cases a real function to call where nobody looks at the notifications.
void CALLBACK IgnoreCall(HWAVEOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// One row of the open table. The callback kind chooses the callback value passed, or which pointer
// argument is replaced by null, and a null opened means that no handle may come out.
struct OpenCase {
  const char* what;
  std::vector<std::string> devices;
  std::vector<std::pair<unsigned, WaveDeviceState>> states;
  UINT id;
  WAVEFORMATEX format;
  DWORD flags;
  enum Callback { None, Function, NullFunction, Event, NotAnEvent, NullFormat, NullHandle } callback;
  MMRESULT expected;
  const char* opened;  // the device's name when it opens
};

// Takes the format by value and returns the changed copy, so that each broken format can be a
// constant that differs from a good one in a single field.
WAVEFORMATEX Changed(WAVEFORMATEX f, std::function<void(WAVEFORMATEX&)> change) {
  change(f);
  return f;
}

TEST_F(WaveOutput, OpenCases) {
  const std::vector<std::string> one = {"Stand-in Speakers"};
  const std::vector<std::string> two = {"A", "B"};
  const auto unplugA = std::vector<std::pair<unsigned, WaveDeviceState>>{{0, WaveDeviceState::Unplugged}};
  const char* const spk = "Stand-in Speakers";
  const char* const no = nullptr;  // it does not open
  using C = OpenCase;
  const UINT M = WAVE_MAPPER;
  const WAVEFORMATEX ieeeFloat = Changed(Pcm(16000, 16), [](WAVEFORMATEX& f) { f.wFormatTag = 3; });
  // 16-bit mono needs a block of 2 bytes, so 4 contradicts the other fields.
  const WAVEFORMATEX badAlign = Changed(Pcm(), [](WAVEFORMATEX& f) { f.nBlockAlign = 4; });
  // 32002 instead of 32000 bytes per second, a small error that only an exact check notices.
  const WAVEFORMATEX badRate = Changed(Pcm(), [](WAVEFORMATEX& f) { f.nAvgBytesPerSec += 2; });
  const OpenCase cases[] = {
      {"mapper", one, {}, M, Pcm(), 0, C::None, MMSYSERR_NOERROR, spk},
      {"device 0", one, {}, 0, Pcm(), 0, C::None, MMSYSERR_NOERROR, spk},
      {"second device", two, {}, 1, Pcm(), 0, C::None, MMSYSERR_NOERROR, "B"},
      {"beyond the last device", one, {}, 1, Pcm(), 0, C::None, MMSYSERR_BADDEVICEID, no},
      {"mapper without devices", {}, {}, M, Pcm(), 0, C::None, MMSYSERR_NODRIVER, no},
      {"device 0 without devices", {}, {}, 0, Pcm(), 0, C::None, MMSYSERR_BADDEVICEID, no},
      {"unplugged device", two, unplugA, 0, Pcm(), 0, C::None, MMSYSERR_NODRIVER, no},
      {"mapper passes an unplugged device", two, unplugA, M, Pcm(), 0, C::None, MMSYSERR_NOERROR, "B"},
      {"mapper, every device unplugged", one, unplugA, M, Pcm(), 0, C::None, MMSYSERR_NODRIVER, no},
      {"silent device opens", two, {{0, WaveDeviceState::Silent}}, 0, Pcm(), 0, C::None, MMSYSERR_NOERROR, "A"},
      {"8-bit stereo at 8000 Hz", one, {}, 0, Pcm(8000, 8, 2), 0, C::None, MMSYSERR_NOERROR, spk},
      {"16-bit stereo at 192000 Hz", one, {}, 0, Pcm(192000, 16, 2), 0, C::None, MMSYSERR_NOERROR, spk},
      {"7999 Hz", one, {}, 0, Pcm(7999), 0, C::None, WAVERR_BADFORMAT, no},
      {"192001 Hz", one, {}, 0, Pcm(192001), 0, C::None, WAVERR_BADFORMAT, no},
      {"24 bits", one, {}, 0, Pcm(16000, 24), 0, C::None, WAVERR_BADFORMAT, no},
      {"3 channels", one, {}, 0, Pcm(16000, 16, 3), 0, C::None, WAVERR_BADFORMAT, no},
      {"not PCM (IEEE float)", one, {}, 0, ieeeFloat, 0, C::None, WAVERR_BADFORMAT, no},
      {"block alignment that does not fit", one, {}, 0, badAlign, 0, C::None, WAVERR_BADFORMAT, no},
      {"byte rate that does not fit", one, {}, 0, badRate, 0, C::None, WAVERR_BADFORMAT, no},
      {"a bad device before a bad format", one, {}, 3, Pcm(7999), 0, C::None, MMSYSERR_BADDEVICEID, no},
      {"query", one, {}, M, Pcm(), WAVE_FORMAT_QUERY, C::NullHandle, MMSYSERR_NOERROR, no},
      {"query, bad format", one, {}, M, Pcm(16000, 24), WAVE_FORMAT_QUERY, C::NullHandle, WAVERR_BADFORMAT, no},
      {"query without devices", {}, {}, M, Pcm(), WAVE_FORMAT_QUERY, C::NullHandle, MMSYSERR_NODRIVER, no},
      {"function callback", one, {}, M, Pcm(), CALLBACK_FUNCTION, C::Function, MMSYSERR_NOERROR, spk},
      {"null function", one, {}, M, Pcm(), CALLBACK_FUNCTION, C::NullFunction, MMSYSERR_INVALPARAM, no},
      {"event callback", one, {}, M, Pcm(), CALLBACK_EVENT, C::Event, MMSYSERR_NOERROR, spk},
      {"event callback, no event", one, {}, M, Pcm(), CALLBACK_EVENT, C::NotAnEvent, MMSYSERR_INVALPARAM, no},
      {"window callback (not modelled)", one, {}, M, Pcm(), CALLBACK_WINDOW, C::None, MMSYSERR_NOTSUPPORTED, no},
      {"thread callback (not modelled)", one, {}, M, Pcm(), CALLBACK_THREAD, C::None, MMSYSERR_NOTSUPPORTED, no},
      {"unknown callback kind", one, {}, M, Pcm(), 0x00040000u, C::None, MMSYSERR_INVALFLAG, no},
      {"unknown flag", one, {}, M, Pcm(), 0x00000100u, C::None, MMSYSERR_INVALFLAG, no},
      {"no format", one, {}, M, Pcm(), 0, C::NullFormat, MMSYSERR_INVALPARAM, no},
      {"nowhere for the handle", one, {}, M, Pcm(), 0, C::NullHandle, MMSYSERR_INVALPARAM, no},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::SetWaveDevices(c.devices);
    // The states are set after the device list, because they refer to devices by their index in
    // it.
    for (const auto& state : c.states) vxtest::SetWaveDeviceState(state.first, state.second);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD_PTR callback = 0;
    if (c.callback == OpenCase::Function) callback = reinterpret_cast<DWORD_PTR>(&IgnoreCall);
    if (c.callback == OpenCase::Event) callback = reinterpret_cast<DWORD_PTR>(event);
    // An arbitrary value that is not an event handle. The kinds not listed here leave the callback
    // at 0, among them the null function.
    if (c.callback == OpenCase::NotAnEvent) callback = 0x12345;
    // A value that is neither null nor a real handle. A failed open has to leave it alone, and
    // writing null over it would be noticed too.
    HWAVEOUT sentinel = reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(0x77));
    HWAVEOUT h = sentinel;
    const MMRESULT result = waveOutOpen(c.callback == OpenCase::NullHandle ? nullptr : &h, c.id,
                                        c.callback == OpenCase::NullFormat ? nullptr : &c.format, callback, 0, c.flags);
    EXPECT_EQ(result, c.expected);
    if (c.opened) {
      // Asserted, since the checks below use the handle and would say nothing about an open that
      // failed.
      ASSERT_NE(h, sentinel);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(vxtest::OpenWaveHandleCount(), 1);
      // An open handle has one thread of its own, which must be gone again after the close.
      EXPECT_EQ(vxtest::WaveThreads(), 1);
      EXPECT_EQ(DeviceOf(h), c.opened);
      EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    } else {
      EXPECT_EQ(h, sentinel) << "a failed open hands out nothing";
    }
    EXPECT_EQ(vxtest::OpenWaveHandleCount(), 0);
    EXPECT_EQ(vxtest::WaveThreads(), 0);
    CloseHandle(event);
    // Clears devices, states and records, so that no row depends on the one before it.
    vxtest::Reset();
  }
}

TEST_F(WaveOutput, TheMapperOpensThePreferredDeviceWhileItIsPlugged) {
  const struct {
    const char* what;
    unsigned preferred;
    bool unplugPreferred;
    const char* opened;
  } cases[] = {
      {"the preferred device", 1, false, "B"},
      {"the first, when the preferred one is unplugged", 1, true, "A"},
      {"the first, when the preferred one is beyond the last", 5, false, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::SetWaveDevices({"A", "B", "C"});
    // The preference is only a wish: an index beyond the list, such as 5 with three devices, is
    // accepted and the mapper falls back to the first device.
    vxtest::SetWavePreferredDevice(c.preferred);
    if (c.unplugPreferred) vxtest::SetWaveDeviceState(c.preferred, WaveDeviceState::Unplugged);
    HWAVEOUT h = OpenPlain();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DeviceOf(h), c.opened);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    vxtest::Reset();
  }
  // Reset forgets the preference.
  vxtest::SetWaveDevices({"A", "B"});
  // Without the earlier preference for device 1 the mapper is back at the first device.
  HWAVEOUT h = OpenPlain();
  EXPECT_EQ(DeviceOf(h), std::string("A"));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// ---- Headers --------------------------------------------------------------

TEST_F(WaveOutput, HeaderStatesThroughPrepareWriteAndUnprepare) {
  HWAVEOUT h = OpenPlain();
  Buffer b(Pcm(), 40);
  // A flag from an earlier use must neither stand in for the preparation nor be cleared by it, as
  // the next checks show.
  b.header.dwFlags = WHDR_DONE;  // left from an earlier use
  EXPECT_EQ(waveOutWrite(h, &b.header, kHeaderSize), WAVERR_UNPREPARED);
  EXPECT_EQ(vxtest::QueuedWaveBuffers(), 0);

  ASSERT_EQ(waveOutPrepareHeader(h, &b.header, kHeaderSize), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(waveOutPrepareHeader(h, &b.header, kHeaderSize), MMSYSERR_NOERROR) << "preparing again changes nothing";
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED);

  ASSERT_EQ(waveOutWrite(h, &b.header, kHeaderSize), MMSYSERR_NOERROR);
  // What the call set is read before the device can have finished: the
  // buffer sounds only after the latency.
  EXPECT_EQ(vxtest::QueuedWaveBuffers(), 1);
  {
    // Queued: it cannot be written again, unprepared, prepared, nor the
    // device closed.
    EXPECT_EQ(waveOutWrite(h, &b.header, kHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutUnprepareHeader(h, &b.header, kHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutPrepareHeader(h, &b.header, kHeaderSize), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  }
  ASSERT_TRUE(WaitAllDone());
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED) << "done, no longer in the queue, still prepared";

  ASSERT_EQ(waveOutUnprepareHeader(h, &b.header, kHeaderSize), MMSYSERR_NOERROR);
  EXPECT_EQ(b.Flags(), WHDR_DONE);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.header, kHeaderSize), MMSYSERR_NOERROR) << "not prepared: no effect";
  EXPECT_EQ(b.Flags(), WHDR_DONE);

  // Bad arguments.
  EXPECT_EQ(waveOutPrepareHeader(h, nullptr, kHeaderSize), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutPrepareHeader(h, &b.header, kHeaderSize - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutUnprepareHeader(h, nullptr, kHeaderSize), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutWrite(h, nullptr, kHeaderSize), MMSYSERR_INVALPARAM);
  WAVEHDR noData = {};
  noData.dwBufferLength = 10;
  // A length without data is already refused when preparing, so such a header never gets to the
  // queue.
  EXPECT_EQ(waveOutPrepareHeader(h, &noData, kHeaderSize), MMSYSERR_INVALPARAM);

  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // A closed handle is no handle.
  MMTIME t = {};
  // The handle is checked before the header: b is a good header here, and the closed handle alone
  // decides the answer.
  EXPECT_EQ(waveOutPrepareHeader(h, &b.header, kHeaderSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutUnprepareHeader(h, &b.header, kHeaderSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutWrite(h, &b.header, kHeaderSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutReset(h), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(nullptr), MMSYSERR_INVALHANDLE);
}

// ---- Playing by the device's clock ------------------------------------------

TEST_F(WaveOutput, BuffersPlayInOrderEachDoneAfterItsLength) {
  Calls calls;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenWith(&calls, f);
  // The first is long, so that the others are surely written while it plays.
  Buffer a(f, 500, 1), b(f, 100, 2), c(f, 200, 3);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h, c), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 3));

  const std::vector<vxtest::WaveWrite> writes = vxtest::WaveWrites();
  ASSERT_EQ(writes.size(), 3u);
  // The first write found the device idle, so its sound starts 15 ms after it. The later writes
  // follow the queue and add no latency of their own.
  const long long sounding = writes[0].timeUs + 15000;  // the default latency
  std::vector<WAVEHDR*> order;
  std::vector<long long> doneAt;
  for (const Calls::Call& call : calls.Snapshot()) {
    // The open notification is in the record as well and carries no header.
    if (call.message != WOM_DONE) continue;
    order.push_back(call.header);
    doneAt.push_back(call.timeUs);
  }
  ASSERT_EQ(order, (std::vector<WAVEHDR*>{&a.header, &b.header, &c.header}));
  // Never done before its last sample has played; the upper bounds only
  // catch a device that hangs.
  const long long ends[] = {500000, 600000, 800000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(doneAt[i], sounding + ends[i]) << "buffer " << i;
    // The ends add up the lengths: 500, then 600, then 800 ms after the sound began. The 5 s on
    // top allow for a slow machine.
    EXPECT_LT(doneAt[i], sounding + ends[i] + 5000000) << "buffer " << i;
  }
  for (const Buffer* buffer : {&a, &b, &c}) EXPECT_EQ(buffer->Flags(), WHDR_DONE | WHDR_PREPARED);

  // One stretch of sound, without a gap: the later writes follow on.
  const std::vector<vxtest::WaveSpan> played = vxtest::WavePlayed();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].startUs, sounding);
  EXPECT_EQ(played[0].endUs - played[0].startUs, 800000);
  EXPECT_EQ(played[0].handle, h);
  EXPECT_EQ(played[0].device, 0u);
  EXPECT_EQ(played[0].format.nSamplesPerSec, 16000u);
  EXPECT_EQ(Bytes(played[0]), Concat({&a, &b, &c}));
  // At 32000 bytes per second, 800 ms come to 25600 bytes: 16000 + 3200 + 6400.
  EXPECT_EQ(PositionBytes(h), static_cast<DWORD>(a.data.size() + b.data.size() + c.data.size()));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveOutput, AWriteToAnIdleDeviceWaitsTheLatency) {
  // Differs from the default of 15 ms, so the exact comparison below also proves that the setting
  // is used.
  vxtest::SetWaveLatency(40);
  Calls calls;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenWith(&calls, f);
  Buffer a(f, 20, 1), b(f, 20, 2);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  // b must not be written before a is done. It would join the running stretch and there would be
  // only one span.
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 1));
  // The device has run dry: the next write waits the latency again.
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 2));
  const auto writes = vxtest::WaveWrites();
  const auto played = vxtest::WavePlayed();
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_EQ(played.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Both times come from the device's own records, so they are compared exactly in spite of any
    // scheduling delay.
    EXPECT_EQ(played[i].startUs - writes[i].timeUs, 40000) << "stretch " << i;
    EXPECT_EQ(played[i].endUs - played[i].startUs, 20000) << "stretch " << i;
  }
  EXPECT_EQ(Bytes(played[0]), Concat({&a}));
  EXPECT_EQ(Bytes(played[1]), Concat({&b}));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveOutput, ResetReturnsEverythingAtOnceAndSilences) {
  Calls calls;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenWith(&calls, f);
  Buffer a(f, 2000, 1), b(f, 2000, 2);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some of `a` sounds
  // The two clock readings enclose the reset, and both notifications have to fall between them.
  const long long before = vxtest::WaveClockMicros();
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  const long long after = vxtest::WaveClockMicros();

  // Both returned, in order, notified before the call came back.
  EXPECT_EQ(a.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(vxtest::QueuedWaveBuffers(), 0);
  std::vector<WAVEHDR*> order;
  for (const Calls::Call& call : calls.Snapshot()) {
    if (call.message != WOM_DONE) continue;
    order.push_back(call.header);
    // Neither buffer could have ended by itself in this interval, being 2 s long, so the reset
    // returned them.
    EXPECT_GE(call.timeUs, before);
    EXPECT_LE(call.timeUs, after);
  }
  EXPECT_EQ(order, (std::vector<WAVEHDR*>{&a.header, &b.header}));
  EXPECT_EQ(PositionBytes(h), 0u);

  // What sounded before the reset is in the record, nothing after it.
  std::vector<vxtest::WaveSpan> played = vxtest::WavePlayed();
  ASSERT_EQ(played.size(), 1u);
  // Kept as a copy, because played is read again later to see whether the record has grown.
  const vxtest::WaveSpan cut = played[0];
  EXPECT_GT(cut.data.size(), 0u) << "100 ms had passed, the latency is 15";
  EXPECT_LT(cut.data.size(), a.data.size());
  EXPECT_LE(cut.endUs, after);
  EXPECT_GT(cut.endUs, before - 1000) << "cut within a frame of the reset";
  // The record must be a beginning of a's data, which rules out any byte from b or from after the
  // cut.
  EXPECT_EQ(Bytes(cut), std::vector<char>(a.data.begin(), a.data.begin() + cut.data.size()));
  // Two bytes make a frame, so 2720 bytes, for example, are 1360 frames and must span 85000
  // microseconds.
  EXPECT_EQ(cut.endUs - cut.startUs, static_cast<long long>(cut.data.size() / 2) * 1000000 / 16000);
  // Without the cut the device would have played on during this pause, and both the record and the
  // number of notifications would have changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  played = vxtest::WavePlayed();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].data.size(), cut.data.size());
  EXPECT_EQ(calls.Count(WOM_DONE), 2u);

  // After a reset the device is idle: a new write waits the latency.
  Buffer c(f, 20, 3);
  ASSERT_EQ(waveOutWrite(h, &c.header, kHeaderSize), WAVERR_UNPREPARED);
  ASSERT_EQ(Play(h, c), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 3));
  played = vxtest::WavePlayed();
  ASSERT_EQ(played.size(), 2u);
  // back() is the write of c. The refused write just before it must not appear as the last record.
  EXPECT_EQ(played[1].startUs - vxtest::WaveWrites().back().timeUs, 15000);
  EXPECT_EQ(Bytes(played[1]), Concat({&c}));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(WaveOutput, PositionFollowsTheClock) {
  // Stereo with 16 bits gives 4-byte blocks, so the 1000 ms buffer holds 44100 samples per
  // channel, or 176400 bytes.
  const WAVEFORMATEX f = Pcm(44100, 16, 2);
  HWAVEOUT h = OpenPlain(f);
  EXPECT_EQ(PositionBytes(h), 0u);
  Buffer a(f, 1000);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read about 100 ms after the write, when the latency is over and the buffer is still far from
  // its end.
  const DWORD first = PositionBytes(h);
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, a.data.size());
  EXPECT_EQ(first % 4, 0u) << "whole blocks";
  MMTIME t = {};
  t.wType = TIME_SAMPLES;
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.wType, TIME_SAMPLES);
  // The sample position is read later than the byte position, so it may be further on but not
  // behind it.
  EXPECT_GE(t.u.sample, first / 4) << "the position does not go back";
  ASSERT_TRUE(WaitAllDone());
  EXPECT_EQ(PositionBytes(h), 176400u);
  t.wType = TIME_SAMPLES;
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.u.sample, 44100u);
  t.wType = TIME_MS;
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.wType, TIME_MS);
  EXPECT_EQ(t.u.ms, 1000u);
  // A format the device does not give: bytes instead, and wType says so.
  t.wType = 0x0008;  // TIME_SMPTE
  ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.wType, TIME_BYTES);
  EXPECT_EQ(t.u.cb, 176400u);
  EXPECT_EQ(waveOutGetPosition(h, nullptr, sizeof t), MMSYSERR_INVALPARAM);
  // A structure one byte too small is refused, unlike waveOutGetDevCapsA, which copies as much as
  // fits.
  EXPECT_EQ(waveOutGetPosition(h, &t, sizeof t - 1), MMSYSERR_INVALPARAM);
  // Running dry keeps the position; a reset sets it to 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(PositionBytes(h), 176400u);
  ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(PositionBytes(h), 0u);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// ---- Callbacks ------------------------------------------------------------------

TEST_F(WaveOutput, EventIsSetOnOpenEachBufferAndClose) {
  // The device sets the event as winmm does, not through SetEvent.
  vxtest::FailAlways("SetEvent");
  // Auto-reset, so that each successful wait uses up one signal and the next wait has to get its
  // own.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const WAVEFORMATEX f = Pcm();
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "open";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  Buffer a(f, 30, 1), b(f, 30, 2);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  // The buffers are written one after the other, each after the wait for the last. Two signals
  // close together would merge in the event and one of them would be missed.
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "first buffer";
  // The flags are already set when the event wakes the waiter, so a player may reuse the buffer
  // right away.
  EXPECT_EQ(a.Flags(), WHDR_DONE | WHDR_PREPARED);
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "second buffer";
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "close, before the call returned";
  // The failure set for SetEvent would have shown itself in the waits. The count proves in
  // addition that it was never called.
  EXPECT_EQ(vxtest::CallCount("SetEvent"), 0);
  vxtest::ClearFaults();
  CloseHandle(event);
}

TEST_F(WaveOutput, FunctionGetsOpenDoneAndCloseOnTheDevicesThread) {
  Calls calls;
  const WAVEFORMATEX f = Pcm();
  HWAVEOUT h = OpenWith(&calls, f);
  Buffer a(f, 30, 1), b(f, 30, 2);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 2));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  const std::vector<Calls::Call> seen = calls.Snapshot();  // WOM_CLOSE came before the close returned
  // One open, two done and one close, with nothing sent twice.
  ASSERT_EQ(seen.size(), 4u);
  const UINT messages[] = {WOM_OPEN, WOM_DONE, WOM_DONE, WOM_CLOSE};
  // Only the done messages carry a header, and they carry the very pointer that was written.
  WAVEHDR* const headers[] = {nullptr, &a.header, &b.header, nullptr};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].message, messages[i]);
    EXPECT_EQ(seen[i].header, headers[i]);
    EXPECT_EQ(seen[i].handle, h);
    EXPECT_EQ(seen[i].thread, seen[0].thread) << "one thread of the device";
  }
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
}

TEST_F(WaveOutput, WaveCallsInsideTheCallbackAreReportedAndRefused) {
  Calls calls;
  const WAVEFORMATEX f = Pcm();
  Buffer a(f, 20, 1), other(f, 20, 2);
  std::vector<MMRESULT> answers;
  // Starts with a value the call cannot give here, so the 0 expected later must have been written
  // inside the callback.
  UINT devices = 99;
  HWAVEOUT h = nullptr;
  // Set before the open, because the device's thread reads it without a lock from the first
  // notification on.
  calls.inside = [&](const Calls::Call& call) {
    if (call.message != WOM_DONE) return;
    // What a player that refills from its callback would do: a deadlock on Windows.
    answers.push_back(waveOutWrite(call.handle, &other.header, kHeaderSize));
    devices = waveOutGetNumDevs();
    answers.push_back(waveOutClose(call.handle));
  };
  h = OpenWith(&calls, f);
  // Prepared outside the callback, so that the refused write cannot be explained by an unprepared
  // header.
  ASSERT_EQ(waveOutPrepareHeader(h, &other.header, kHeaderSize), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 1));
  ASSERT_TRUE(WaitAllDone());
  // The callback ran to its end before the next note; a close waits for that.
  EXPECT_EQ(vxtest::OpenWaveHandleCount(), 1) << "the close inside the callback did nothing";
  EXPECT_EQ(other.Flags(), WHDR_PREPARED) << "the write inside the callback queued nothing";
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // answers and devices are filled on the device's thread without a lock. They are read only after
  // the close, which waits for the callback to end.
  EXPECT_EQ(answers, (std::vector<MMRESULT>{MMSYSERR_ERROR, MMSYSERR_ERROR}));
  EXPECT_EQ(devices, 0u);
  EXPECT_EQ(vxtest::WaveCallsInCallback(),
            (std::vector<std::string>{"waveOutWrite", "waveOutGetNumDevs", "waveOutClose"}));
  vxtest::ClearWaveRecords();
  EXPECT_TRUE(vxtest::WaveCallsInCallback().empty());
}

// ---- Devices that fail --------------------------------------------------------

TEST_F(WaveOutput, AnUnpluggedDeviceReturnsItsBuffersAndRefusesMore) {
  // The default mapper choice would be device 0, the headset, so its unplugging also changes what
  // the mapper opens.
  vxtest::SetWaveDevices({"Headset", "Speakers"});
  Calls gone, stays;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT headset = OpenWith(&gone, f, 0);
  HWAVEOUT speakers = OpenWith(&stays, f, 1);
  Buffer a(f, 2000, 1), b(f, 2000, 2), c(f, 300, 3);
  ASSERT_EQ(Play(headset, a), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(headset, b), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(speakers, c), MMSYSERR_NOERROR);
  // Longer than the 15 ms latency, so that part of a has sounded when the device goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const long long before = vxtest::WaveClockMicros();
  ASSERT_TRUE(vxtest::SetWaveDeviceState(0, WaveDeviceState::Unplugged));
  const long long after = vxtest::WaveClockMicros();
  EXPECT_FALSE(vxtest::SetWaveDeviceState(2, WaveDeviceState::Unplugged)) << "no such device";

  // Returned done and notified at once, without sounding any further.
  EXPECT_EQ(gone.Count(WOM_DONE), 2u);
  EXPECT_EQ(a.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED);
  Buffer d(f, 20, 4);
  // Play hands back the first error it meets, so this holds whether preparing or writing is
  // refused.
  EXPECT_EQ(Play(headset, d), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveOutReset(headset), MMSYSERR_NODRIVER);
  MMTIME t = {};
  EXPECT_EQ(waveOutGetPosition(headset, &t, sizeof t), MMSYSERR_NODRIVER);
  HWAVEOUT again = nullptr;
  EXPECT_EQ(waveOutOpen(&again, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
  HWAVEOUT mapped = OpenPlain(f);
  EXPECT_EQ(DeviceOf(mapped), "Speakers") << "the mapper takes the device still there";
  EXPECT_EQ(waveOutClose(mapped), MMSYSERR_NOERROR);

  // The other device plays on.
  ASSERT_TRUE(stays.WaitFor(WOM_DONE, 1));
  std::vector<vxtest::WaveSpan> played = vxtest::WavePlayed();
  ASSERT_EQ(played.size(), 2u);
  // Spans are told apart by their device, so the test does not depend on the order in which the
  // two devices were recorded.
  for (const vxtest::WaveSpan& span : played) {
    if (span.device == 0) {
      // Cut when the control ran: within a frame of then.
      EXPECT_LE(span.endUs, after);
      EXPECT_GT(span.endUs, before - 1000);
      // a was cut off after a small part of its 2 s, and the next check compares that part with
      // the beginning of its data.
      EXPECT_LT(span.data.size(), a.data.size());
      EXPECT_EQ(Bytes(span), std::vector<char>(a.data.begin(), a.data.begin() + span.data.size()));
    } else {
      EXPECT_EQ(span.handle, speakers);
      EXPECT_EQ(Bytes(span), Concat({&c}));
    }
  }
  EXPECT_EQ(waveOutUnprepareHeader(headset, &a.header, kHeaderSize), MMSYSERR_NOERROR);
  // Cleaning up still works without the device: the header can be unprepared and the handle
  // closed, and its owner still gets WOM_CLOSE.
  EXPECT_EQ(waveOutClose(headset), MMSYSERR_NOERROR);
  EXPECT_EQ(gone.Count(WOM_CLOSE), 1u);
  EXPECT_EQ(waveOutClose(speakers), MMSYSERR_NOERROR);
}

TEST_F(WaveOutput, ASilentDeviceStopsWithoutAWord) {
  Calls calls;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenWith(&calls, f);
  // b is long enough to be still sounding when the device falls silent 60 ms later, while a is
  // finished before that.
  Buffer a(f, 20, 1), b(f, 600, 2), c(f, 20, 3);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 1));
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  // When b would have ended: its write time plus 15 ms of latency plus its 600 ms. The test waits
  // past this moment before it says that nothing completed.
  const long long bEnds = vxtest::WaveWrites().back().timeUs + 15000 + 600000;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(vxtest::SetWaveDeviceState(0, WaveDeviceState::Silent));
  const long long silenced = vxtest::WaveClockMicros();
  // The position covers the whole handle, so it includes the 640 bytes of a as well as the part of
  // b that sounded.
  const DWORD stood = PositionBytes(h);
  EXPECT_GT(stood, a.data.size()) << "some of the second buffer had sounded";
  EXPECT_LT(stood, a.data.size() + b.data.size());

  // Writes still succeed and queue; nothing completes, the position stands.
  ASSERT_EQ(Play(h, c), MMSYSERR_NOERROR);
  while (vxtest::WaveClockMicros() < bEnds + 50000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.Count(WOM_DONE), 1u);
  // b is stuck in the middle and c was accepted behind it, so both are still in the queue.
  EXPECT_EQ(vxtest::QueuedWaveBuffers(), 2);
  EXPECT_EQ(PositionBytes(h), stood);
  EXPECT_EQ(vxtest::WaveWrites().size(), 3u);
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);

  // A reset fails, yet gives the buffers back, so that the handle can close.
  EXPECT_EQ(waveOutReset(h), MMSYSERR_ERROR);
  // The one from a before the silence, and now one each for b and c.
  EXPECT_EQ(calls.Count(WOM_DONE), 3u);
  EXPECT_EQ(b.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(c.Flags(), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(PositionBytes(h), 0u);

  // Only what sounded before the silence is in the record.
  const std::vector<vxtest::WaveSpan> played = vxtest::WavePlayed();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(Bytes(played[0]), Concat({&a}));
  EXPECT_LE(played[1].endUs, silenced);
  // The position less a's 640 bytes is exactly what sounded of b, so the record and the position
  // agree.
  EXPECT_EQ(played[1].data.size(), stood - a.data.size());
  EXPECT_EQ(Bytes(played[1]), std::vector<char>(b.data.begin(), b.data.begin() + played[1].data.size()));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

  // A handle opened on the silent device is silent from the start.
  HWAVEOUT later = OpenWith(&calls, f);
  Buffer d(f, 20, 4);
  ASSERT_EQ(Play(later, d), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 ms are well past the 15 ms latency and the 20 ms length, yet the buffer is still in the
  // queue and not done.
  EXPECT_EQ(d.Flags(), WHDR_PREPARED | WHDR_INQUEUE);
  EXPECT_EQ(PositionBytes(later), 0u);
  // The error is expected here too. The call is needed all the same, since the close would be
  // refused with d still queued.
  EXPECT_EQ(waveOutReset(later), MMSYSERR_ERROR);
  EXPECT_EQ(waveOutClose(later), MMSYSERR_NOERROR);
  EXPECT_EQ(vxtest::WavePlayed().size(), 2u);
}

// ---- Faults ------------------------------------------------------------------

// One open handle, a prepared and an unprepared buffer, for a call to fail.
struct FaultScene {
  // Members are initialised in the order they are declared. The format has to come first, because
  // opening the handle and filling both buffers use it.
  WAVEFORMATEX format = Pcm();
  HWAVEOUT h = OpenPlain(format);
  // Stays null unless the waveOutOpen case succeeds, which is how that case is recognised and how
  // the destructor knows whether to close it.
  HWAVEOUT other = nullptr;
  Buffer prepared{format, 2000, 1};
  Buffer bare{format, 20, 2};
  WAVEOUTCAPSA caps = {};
  MMTIME time = {};
  FaultScene() { EXPECT_EQ(waveOutPrepareHeader(h, &prepared.header, kHeaderSize), MMSYSERR_NOERROR); }
  ~FaultScene() {
    // The order matters: the reset gives back a buffer that is still queued, without which
    // unpreparing and closing would be refused. The results are ignored, because a case may
    // already have done any of these steps.
    waveOutReset(h);
    waveOutUnprepareHeader(h, &prepared.header, kHeaderSize);
    if (h) waveOutClose(h);
    if (other) waveOutClose(other);
  }
};

// name is both the fault point to fail and the label in the trace. done looks at the effect and
// not at the result, so a call that failed and acted all the same is caught.
struct FaultCase {
  const char* name;
  std::function<void(FaultScene&)> before;  // sets the scene (not counted)
  std::function<MMRESULT(FaultScene&)> call;
  std::function<bool(FaultScene&)> done;  // whether the call had its effect
};

TEST_F(WaveOutput, EveryCallIsAFaultPoint) {
  const auto nothing = [](FaultScene&) {};
  // Every case needs an effect that can be seen from outside. For the position it is wType, which
  // starts as a unit the device does not give and turns into TIME_BYTES only when the call really
  // answers.
  const FaultCase cases[] = {
      {"waveOutGetDevCapsA", nothing, [](FaultScene& s) { return waveOutGetDevCapsA(0, &s.caps, sizeof s.caps); },
       [](FaultScene& s) { return s.caps.szPname[0] != 0; }},
      {"waveOutOpen", nothing,
       [](FaultScene& s) { return waveOutOpen(&s.other, WAVE_MAPPER, &s.format, 0, 0, CALLBACK_NULL); },
       [](FaultScene& s) { return s.other != nullptr && vxtest::OpenWaveHandleCount() == 2; }},
      {"waveOutPrepareHeader", nothing,
       [](FaultScene& s) { return waveOutPrepareHeader(s.h, &s.bare.header, kHeaderSize); },
       [](FaultScene& s) { return (s.bare.Flags() & WHDR_PREPARED) != 0; }},
      {"waveOutUnprepareHeader", nothing,
       [](FaultScene& s) { return waveOutUnprepareHeader(s.h, &s.prepared.header, kHeaderSize); },
       [](FaultScene& s) { return (s.prepared.Flags() & WHDR_PREPARED) == 0; }},
      {"waveOutWrite", nothing, [](FaultScene& s) { return waveOutWrite(s.h, &s.prepared.header, kHeaderSize); },
       [](FaultScene&) { return vxtest::QueuedWaveBuffers() == 1; }},
      {"waveOutReset",
       [](FaultScene& s) { EXPECT_EQ(waveOutWrite(s.h, &s.prepared.header, kHeaderSize), MMSYSERR_NOERROR); },
       [](FaultScene& s) { return waveOutReset(s.h); }, [](FaultScene&) { return vxtest::QueuedWaveBuffers() == 0; }},
      {"waveOutGetPosition", [](FaultScene& s) { s.time.wType = 0x0008; },
       [](FaultScene& s) { return waveOutGetPosition(s.h, &s.time, sizeof s.time); },
       [](FaultScene& s) { return s.time.wType == TIME_BYTES; }},
      {"waveOutClose", nothing, [](FaultScene& s) { return waveOutClose(s.h); },
       [](FaultScene& s) {
         const bool closed = vxtest::OpenWaveHandleCount() == 0;
         // Clearing the handle keeps the scene's destructor from closing it a second time.
         if (closed) s.h = nullptr;
         return closed;
       }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, as a successful call changes its handle or buffers.
    FaultScene scene;
    c.before(scene);
    // Read after the scene is set up, since building it already uses waveOutOpen and
    // waveOutPrepareHeader, and the reset case also writes.
    const int uses = vxtest::CallCount(c.name);
    vxtest::FailCall(c.name);
    EXPECT_EQ(c.call(scene), MMSYSERR_ERROR) << "natural failure";
    EXPECT_FALSE(c.done(scene)) << "a failed call does nothing";
    // One failure with a chosen error code, unlike the call above, which leaves the code to the
    // fault point.
    vxtest::FailCall(c.name, 1, MMSYSERR_NODRIVER);
    EXPECT_EQ(c.call(scene), MMSYSERR_NODRIVER) << "scripted failure";
    EXPECT_FALSE(c.done(scene));
    EXPECT_EQ(c.call(scene), MMSYSERR_NOERROR) << "the next use works";
    EXPECT_TRUE(c.done(scene));
    // Failed uses are counted as well: the natural failure, the scripted one and the success make
    // three.
    EXPECT_EQ(vxtest::CallCount(c.name), uses + 3);
  }
  // The count is the call's answer: 0 is its natural failure.
  vxtest::FailCall("waveOutGetNumDevs");
  EXPECT_EQ(waveOutGetNumDevs(), 0u);
  vxtest::FailCall("waveOutGetNumDevs", 1, 3);
  // The scripted value takes the place of the real count, even though only one device exists, and
  // the next call is back to 1.
  EXPECT_EQ(waveOutGetNumDevs(), 3u);
  EXPECT_EQ(waveOutGetNumDevs(), 1u);
  EXPECT_EQ(vxtest::CallCount("waveOutGetNumDevs"), 3);

  const std::vector<std::string> known = vxtest::KnownFaultPoints();
  for (const char* name :
       {"waveOutGetNumDevs", "waveOutGetDevCapsA", "waveOutOpen", "waveOutPrepareHeader", "waveOutUnprepareHeader",
        "waveOutWrite", "waveOutReset", "waveOutClose", "waveOutGetPosition"}) {
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
  }
}

// ---- Threads, accounting, Reset ------------------------------------------------

TEST_F(WaveOutput, NoThreadOutlivesItsClose) {
  const int before = vxtest::RunningThreads();
  HWAVEOUT handles[3];
  // Three handles on the same default device, each with a buffer of its own, so their threads run
  // side by side.
  Buffer buffers[3] = {{Pcm(), 20, 1}, {Pcm(), 20, 2}, {Pcm(), 20, 3}};
  for (int i = 0; i < 3; ++i) {
    handles[i] = OpenPlain();
    ASSERT_EQ(Play(handles[i], buffers[i]), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(vxtest::WaveThreads(), 3);
  EXPECT_EQ(vxtest::RunningThreads(), before) << "not _beginthreadex threads";
  // A close is refused while a buffer is queued, so all three have to finish first.
  ASSERT_TRUE(WaitAllDone());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waveOutClose(handles[i]), MMSYSERR_NOERROR);
    // The count goes 2, 1, 0 as the handles are closed, without any pause in which a late thread
    // could still end.
    EXPECT_EQ(vxtest::WaveThreads(), 2 - i) << "ended before the close returned";
  }
}

TEST_F(WaveOutput, ResetForgetsTheControlsButKeepsHandlesOpenAndCounted) {
  const vxtest::Holdings start = vxtest::CurrentHoldings();
  vxtest::SetWaveDevices({"One", "Two", "Three"});
  vxtest::SetWaveLatency(100);
  // Above the largest sample a Buffer holds, 25700, so the write below is recorded as not audible.
  vxtest::SetWaveAudibleAmplitude(30000);
  Calls calls;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenWith(&calls, f, 2);
  Buffer a(f, 20, 1), b(f, 20, 2);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 1));
  EXPECT_FALSE(vxtest::WaveWrites()[0].audible);
  const vxtest::Holdings open = vxtest::CurrentHoldings();
  EXPECT_EQ(open.waveHandles, start.waveHandles + 1);
  // The text names only what differs. The 0 relies on SetUp having found no open handle.
  EXPECT_EQ(vxtest::HoldingsDifferences(start, open), "wave handles 0 -> 1");

  vxtest::Reset();
  EXPECT_EQ(waveOutGetNumDevs(), 1u);
  WAVEOUTCAPSA caps = {};
  ASSERT_EQ(waveOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Stand-in Speakers");
  EXPECT_TRUE(vxtest::WavePlayed().empty());
  EXPECT_TRUE(vxtest::WaveWrites().empty());
  // The Reset clears settings and records but leaves the handle open, and it must go on counting
  // it or a leak would be hidden.
  EXPECT_EQ(vxtest::OpenWaveHandleCount(), 1);
  EXPECT_EQ(vxtest::CurrentHoldings().waveHandles, 1);
  EXPECT_EQ(DeviceOf(h), "Three") << "the open handle keeps its device";

  // The handle still plays, with the default latency and amplitude.
  ASSERT_EQ(Play(h, b), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 2));
  ASSERT_EQ(vxtest::WavePlayed().size(), 1u);
  // 15 ms and not the 100 ms set before, although the handle was opened under the old setting. The
  // latency is therefore looked up after the open.
  EXPECT_EQ(vxtest::WavePlayed()[0].startUs - vxtest::WaveWrites()[0].timeUs, 15000);
  EXPECT_TRUE(vxtest::WaveWrites()[0].audible);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(vxtest::HoldingsDifferences(start, vxtest::CurrentHoldings()), "");
}

TEST_F(WaveOutput, WritesRecordTheirTimeSizeAndWhetherTheyCanBeHeard) {
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenPlain(f);
  Buffer quiet(f, 20, 1, true), loud(f, 20, 2);
  // Encloses only the first two writes, which is why the loop below leaves out the third.
  const long long before = vxtest::WaveClockMicros();
  ASSERT_EQ(Play(h, quiet), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h, loud), MMSYSERR_NOERROR);
  const long long after = vxtest::WaveClockMicros();
  vxtest::SetWaveAudibleAmplitude(26000);  // above every sample of `loud` (at most 25700)
  Buffer loudAgain(f, 20, 3);
  ASSERT_EQ(Play(h, loudAgain), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitAllDone());
  const std::vector<vxtest::WaveWrite> writes = vxtest::WaveWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_FALSE(writes[0].audible);
  EXPECT_TRUE(writes[1].audible);
  EXPECT_FALSE(writes[2].audible) << "nothing above the amplitude asked for";
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(writes[i].timeUs, before);
    EXPECT_LE(writes[i].timeUs, after);
    // 20 ms at 16000 Hz are 320 frames of 2 bytes each.
    EXPECT_EQ(writes[i].bytes, 640u);
    EXPECT_EQ(writes[i].handle, h);
  }
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

  // 8-bit silence is 128.
  vxtest::ClearWaveRecords();
  // With the limit at 0 any sample off the centre counts as audible, so quiet8 tests that 128 is
  // taken as the centre.
  vxtest::SetWaveAudibleAmplitude(0);
  const WAVEFORMATEX eight = Pcm(8000, 8, 1);
  HWAVEOUT h8 = OpenPlain(eight);
  // The bytes of loud8 lie between 1 and 100, at least 28 below the centre of 128, so none of them
  // is silent.
  Buffer quiet8(eight, 20, 1, true), loud8(eight, 20, 2);
  ASSERT_EQ(Play(h8, quiet8), MMSYSERR_NOERROR);
  ASSERT_EQ(Play(h8, loud8), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitAllDone());
  ASSERT_EQ(vxtest::WaveWrites().size(), 2u);
  EXPECT_FALSE(vxtest::WaveWrites()[0].audible);
  EXPECT_TRUE(vxtest::WaveWrites()[1].audible);
  EXPECT_EQ(waveOutClose(h8), MMSYSERR_NOERROR);
}

TEST_F(WaveOutput, WithoutASoundServerTheDevicePlaysAnyway) {
  // Names a socket in the temporary directory that no server is expected to listen on, so
  // connecting to it fails.
  vxtest::SetWavePlayback(std::string(vxtest::kPlayOnSoundServer) + "unix:" + vxtesting::TempDir() + "no-server");
  Calls calls;
  const WAVEFORMATEX f = Pcm(16000);
  HWAVEOUT h = OpenWith(&calls, f);
  // The failed connection is only reported here. The open itself succeeded, and the device goes on
  // playing by its own clock.
  EXPECT_NE(vxtest::WavePlaybackProblem(), "");
  Buffer a(f, 30);
  ASSERT_EQ(Play(h, a), MMSYSERR_NOERROR);
  ASSERT_TRUE(calls.WaitFor(WOM_DONE, 1));
  ASSERT_EQ(vxtest::WavePlayed().size(), 1u);
  EXPECT_EQ(Bytes(vxtest::WavePlayed()[0]), Concat({&a}));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);

  vxtest::SetWavePlayback("speakers");
  // A setting that is not understood is reported at once, without a device being opened.
  EXPECT_NE(vxtest::WavePlaybackProblem(), "") << "not a sound server";
  vxtest::Reset();
  // The Reset clears the setting and the problem, so later tests do not inherit them.
  EXPECT_EQ(vxtest::WavePlaybackProblem(), "");
}

}  // namespace
