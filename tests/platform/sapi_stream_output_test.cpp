// A voice whose output is a stream object of the caller's: what it writes
// (the synthetic voice, silences, leading silence, in the stream's format),
// in chunks from its own thread as fast as Write returns; the events' byte
// offsets against the bytes written; a Write that blocks, takes part, or
// fails; purges and late purges on a stream; the references it holds.
#include <algorithm>
#include <functional>
#include <memory>

#include "sapi_stream_support.h"
#include "sapi_test_support.h"

namespace {

using streamtest::Join;
using streamtest::kAll;
using streamtest::kAsync;
using streamtest::kPurge;
using streamtest::NowUs;
using streamtest::Pcm;
using streamtest::TestStream;
using streamtest::Tone;
using streamtest::Zeros;
typedef std::vector<std::string> Lines;

// The defaults describe the plainest voice: no leading silence and every bookmark raised. A test
// names only the trait it is about.
vxtest::VoiceSpec Spec(const std::string& name, unsigned leadingMs = 0,
                       vxtest::BookmarkEvents events = vxtest::BookmarkEvents::All) {
  vxtest::VoiceSpec v = streamtest::NamedVoice(name);
  v.leadingSilenceMs = leadingMs;
  v.bookmarkEvents = events;
  return v;
}

// The fixture owns the streams and the voice only borrows references to them, so the reference
// counts can still be read after the voice has let go. Automatic notification is off unless a test
// turns it on, and speech is the synthetic tone, which makes byte counts exact.
class StreamOutputTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    vxtest::UseSyntheticSpeech(true);
    vxtest::SetAutoNotify(false);
    voice_ = NewVoice();
  }
  void TearDown() override {
    // Order matters here. A voice thread still blocked in a closed stream's Write, or held at a
    // point in the OnCue pace, would not go idle, so the streams are opened and the pace reset
    // before the wait below.
    for (auto& s : streams_) s->Open();
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    if (voice_) {
      EXPECT_TRUE(vxtest::WaitSpeechIdle(10000));
      // Sinks are locals of the tests and are gone by now, so the voice must not keep one while
      // its last events are drained.
      EXPECT_EQ(voice_->SetNotifySink(nullptr), S_OK);
      Drain();
      voice_->Release();
      voice_ = nullptr;
    }
    // Checked only after the voice is released, since until then it rightly holds its current
    // output. A count other than 0 means a reference was leaked or released twice.
    for (size_t i = 0; i < streams_.size(); ++i) EXPECT_EQ(streams_[i]->refs, 0) << "stream " << i << " still held";
    ComTest::TearDown();
  }

  ISpVoice* NewVoice() {
    auto* v = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    EXPECT_EQ(v->SetInterest(kAll, kAll), S_OK);
    return v;
  }
  // Installs the voices, the first the default, and makes voice_ anew.
  void UseVoices(const std::vector<vxtest::VoiceSpec>& voices) {
    // The new voice starts without a stream output, so a test calls Output after this and not
    // before it.
    vxtest::SetVoices(voices);
    vxtest::SetDefaultVoice(voices.front().id);
    if (voice_) voice_->Release();
    voice_ = NewVoice();
  }

  // The vector holds pointers, so a reference returned here stays valid when later streams make
  // the vector grow.
  TestStream& NewStream(WAVEFORMATEX format = Pcm(22050, 1)) {
    streams_.push_back(std::make_unique<TestStream>(format));
    return *streams_.back();
  }
  // Each call replaces the voice's output, and the event offsets count from 0 again. Earlier
  // streams stay in streams_, so their contents can still be compared.
  TestStream& Output(unsigned rate = 22050, unsigned channels = 1) {
    TestStream& s = NewStream(Pcm(rate, channels));
    EXPECT_EQ(voice_->SetOutput(&s, TRUE), S_OK);
    return s;
  }

  Lines Drain() { return streamtest::Drain(voice_); }
  // The number starts as 99, which no test expects, so a Speak that leaves it unset shows up.
  // Without SPF_ASYNC the call returns only when the text is finished, and the tests can read the
  // stream and the queue straight away.
  ULONG Speak(const char16_t* text, DWORD flags = SPF_IS_XML) {
    ULONG stream = 99;
    EXPECT_EQ(voice_->Speak(text, flags, &stream), S_OK);
    return stream;
  }

  ISpVoice* voice_ = nullptr;
  std::vector<std::unique_ptr<TestStream>> streams_;  // outlive the voice
};

struct Format {
  unsigned rate, channels;
};
// The list covers both ends of the accepted range, 8000 and 48000 Hz, and 11025 Hz, where 10 ms is
// not a whole number of frames and is cut down to 110.
const Format kFormats[] = {{22050, 1}, {16000, 2}, {44100, 1}, {8000, 2}, {48000, 2}, {11025, 1}};

std::string Name(const Format& f) { return std::to_string(f.rate) + " Hz x" + std::to_string(f.channels); }

TEST_F(StreamOutputTest, EventsCarryTheByteOffsetsOfWhatWasWrittenOverAllTextsOfTheStream) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(Name(f));
    TestStream& s = Output(f.rate, f.channels);
    // unit and silence are in frames and block is bytes per 16-bit frame. At 22050 Hz mono they
    // are 220, 441 and 2, so end1 is (660 + 441) * 2 = 2202 and end2 is 2202 + 440 = 2642.
    const size_t unit = f.rate / 100, silence = 20 * f.rate / 1000, block = 2 * f.channels;
    EXPECT_EQ(Speak(u"a<bookmark mark=\"1\"/>bc<silence msec=\"20\"/><bookmark mark=\"2\"/>"), 1u);
    // The number is 1 again because the first Speak was synchronous and left the voice idle. The
    // offsets do not start over: they run on for as long as the output stays the same.
    EXPECT_EQ(Speak(u"d<bookmark mark=\"3\"/>"), 1u);
    const size_t end1 = (3 * unit + silence) * block, end2 = end1 + unit * block;
    EXPECT_EQ(Drain(), (Lines{"start 1 @0", "bookmark 1 m=1 @" + std::to_string(unit * block),
                              "bookmark 1 m=2 @" + std::to_string(end1), "end 1 @" + std::to_string(end1),
                              "start 1 @" + std::to_string(end1), "bookmark 1 m=3 @" + std::to_string(end2),
                              "end 1 @" + std::to_string(end2)}));
    EXPECT_EQ(s.ByteCount(), end2);
    // The bookmark between "a" and "bc" must leave no trace in the audio, so the expected samples
    // are one unbroken tone of three units.
    EXPECT_EQ(s.Samples(), Join({Tone(3, f.rate, f.channels), Zeros(silence, f.channels), Tone(1, f.rate, f.channels)}));
    // Every Write came from the voice's own thread.
    for (const auto& c : s.Calls()) EXPECT_NE(c.thread, std::this_thread::get_id());
  }
}

TEST_F(StreamOutputTest, StartComesBeforeTheFirstByteABookmarkAfterTheAudioBeforeItTheEndAfterTheLast) {
  TestStream& s = Output();
  Speak(u"ab<bookmark mark=\"1\"/>c");
  // Events the voice held as each Write began: the start before the first,
  // the bookmark only after the audio before it was written.
  std::vector<int> held;
  for (const auto& c : s.Calls()) held.push_back(c.queuedEvents);
  // Three units make three Writes of 440 bytes. The first two find only the start queued; the
  // third, for "c", finds the start and the bookmark. The end is not there yet, as it follows the
  // last Write.
  EXPECT_EQ(held, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(Drain(), (Lines{"start 1 @0", "bookmark 1 m=1 @880", "end 1 @1320"}));
}

TEST_F(StreamOutputTest, WritesComeInChunksOfTheChosenLength) {
  // Sizes are in bytes. With 25 ms chunks at 22050 Hz, 551 frames make 1102 bytes, and "abcde" is
  // 1100 frames or 2200 bytes, which leaves 1098. The 15 ms silence at 44100 Hz stereo is 661
  // frames: one chunk of 441 and a rest of 220, or 880 bytes. In the last case 2205 frames of
  // leading silence and 220 of tone make 4850 bytes: eleven chunks of 440 and 10 left over.
  struct Case {
    int chunkMs;  // 0: the default
    Format format;
    unsigned leadingMs;
    const char16_t* text;
    std::vector<size_t> sizes;
  } cases[] = {
      {0, {22050, 1}, 0, u"abcde", {440, 440, 440, 440, 440}},
      {25, {22050, 1}, 0, u"abcde", {1102, 1098}},  // 551 frames a chunk
      // Each run and each silence is written on its own.
      {0, {44100, 2}, 0, u"ab<silence msec=\"15\"/>", {1764, 1764, 1764, 880}},
      {1, {8000, 1}, 0, u"a", std::vector<size_t>(10, 16)},
      // The leading silence goes with the text's first audio.
      {0, {22050, 1}, 100, u"a", {440, 440, 440, 440, 440, 440, 440, 440, 440, 440, 440, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunkMs) + " ms, " + Name(c.format));
    UseVoices({Spec("Lead", c.leadingMs)});
    if (c.chunkMs) vxtest::SetStreamChunkMs(c.chunkMs);
    TestStream& s = Output(c.format.rate, c.format.channels);
    Speak(c.text);
    EXPECT_EQ(s.Sizes(), c.sizes);
    // A case with chunkMs 0 does not touch the setting, so the 10 ms default is put back for
    // whichever case comes next.
    vxtest::SetStreamChunkMs(10);
  }
}

TEST_F(StreamOutputTest, AWriteThatTakesPartIsGivenTheRest) {
  TestStream& s = NewStream();
  // Each Write accepts at most 100 bytes, so a 440-byte chunk takes five calls, each offering what
  // is left: 440, 340, 240, 140, 40. The next chunk is not begun until the first is used up, and
  // the event offsets count bytes taken, not bytes offered.
  s.takeAtMost = 100;
  ASSERT_EQ(voice_->SetOutput(&s, TRUE), S_OK);
  Speak(u"ab<bookmark mark=\"1\"/>");
  EXPECT_EQ(s.Samples(), Tone(2, 22050, 1));
  EXPECT_EQ(s.Sizes(), (std::vector<size_t>{440, 340, 240, 140, 40, 440, 340, 240, 140, 40}));
  EXPECT_EQ(Drain(), (Lines{"start 1 @0", "bookmark 1 m=1 @880", "end 1 @880"}));
}

TEST_F(StreamOutputTest, ABlockingWritePacesTheVoice) {
  TestStream& s = Output();
  // Closed before Speak, so that the very first Write blocks and none slips through.
  s.Close();
  Speak(u"abc<bookmark mark=\"1\"/>d", kAsync);
  // A Write is recorded as it begins but its bytes count only once it is let through. During the
  // second Write there are thus two calls and 440 bytes. Only the start event is queued
  // throughout, since the bookmark lies after all three units.
  for (size_t write = 1; write <= 3; ++write) {
    SCOPED_TRACE(write);
    ASSERT_TRUE(s.WaitBlocked(write));
    EXPECT_EQ(s.ByteCount(), 440 * (write - 1));
    EXPECT_EQ(s.Calls().size(), write);  // the next waits for this one
    EXPECT_EQ(vxtest::QueuedEventCount(), 1);
    EXPECT_FALSE(vxtest::WaitSpeechIdle(0));
    s.Permit(1);
  }
  ASSERT_TRUE(s.WaitBlocked(4));  // the bookmark is raised once the audio before it is written
  EXPECT_EQ(vxtest::QueuedEventCount(), 2);
  s.Permit(1);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
  EXPECT_EQ(Drain(), (Lines{"start 1 @0", "bookmark 1 m=1 @1320", "end 1 @1760"}));
}

TEST_F(StreamOutputTest, APurgeWhileAWriteBlocksReturnsAndTheEndFollowsThatWrite) {
  // One Write is let through and the second is caught inside, so the purged text ends at 2 * 440 =
  // 880 bytes. A text spoken with the purge adds 440 and ends at 1320. It is numbered 1 again,
  // although the purge also dropped a queued text numbered 2.
  struct Case {
    bool withText, purgeEnds;
    Lines afterRelease;
  } cases[] = {
      {false, true, {"end 1 @880"}},
      {false, false, {}},
      {true, true, {"end 1 @880", "start 1 @880", "end 1 @1320"}},
      {true, false, {"start 1 @880", "end 1 @1320"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.withText ? "purge and speak" : "purge") + (c.purgeEnds ? ", ends" : ", no end"));
    vxtest::SetPurgeEndsStream(c.purgeEnds);
    TestStream& s = Output();
    s.Close();
    EXPECT_EQ(Speak(u"abcd<bookmark mark=\"1\"/>", kAsync), 1u);
    EXPECT_EQ(Speak(u"queued", kAsync), 2u);
    ASSERT_TRUE(s.WaitBlocked(1));
    s.Permit(1);
    ASSERT_TRUE(s.WaitBlocked(2));
    // The purge does not wait for the Write: it returns while the voice's
    // thread is still inside it.
    EXPECT_EQ(Speak(c.withText ? u"e" : nullptr, kPurge), c.withText ? 1u : 0u);
    // Drained before the stream is opened: the end cannot be queued yet, because its offset
    // depends on the Write that is still blocked.
    EXPECT_EQ(Drain(), (Lines{"start 1 @0"}));
    s.Open();
    ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
    EXPECT_EQ(Drain(), c.afterRelease);
    EXPECT_EQ(s.ByteCount(), c.withText ? 1320u : 880u);  // nothing more of the purged text
    EXPECT_EQ(s.Calls().size(), c.withText ? 3u : 2u);
    EXPECT_EQ(voice_->SetOutput(nullptr, TRUE), S_OK);
  }
}

TEST_F(StreamOutputTest, ALatePurgeLeavesTheStoppedTextToWriteAndRaiseWhatItHadComingBeforeTheNextStarts) {
  const int kLateMs = 50;
  // After the purge the text still gets through the rest of "aaaa", bookmark 1, the 10 ms silence
  // and bookmark 2, but not "b" or bookmark 3. That is 4 * 440 = 1760 bytes up to bookmark 1 and
  // 2200 up to the end.
  const char16_t* text = u"aaaa<bookmark mark=\"1\"/><silence msec=\"10\"/><bookmark mark=\"2\"/>b<bookmark mark=\"3\"/>";
  for (bool inAWrite : {true, false}) {
    SCOPED_TRACE(inAWrite ? "stopped inside a Write" : "stopped waiting before a bookmark");
    vxtest::SetLatePurge(kLateMs);
    TestStream& s = Output();
    if (inAWrite) {
      s.Close();
    } else {
      // The stream stays open here. The pace holds the voice at bookmark 1 instead, after the four
      // Writes of "aaaa".
      vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
    }
    Speak(text, kAsync);
    if (inAWrite) {
      ASSERT_TRUE(s.WaitBlocked(1));
      s.Permit(1);
      ASSERT_TRUE(s.WaitBlocked(2));
    } else {
      ASSERT_TRUE(s.WaitReturned(4));  // "aaaa" written; the voice waits before bookmark 1
    }
    // Cleared after the first text was logged, so the log checked at the end holds only the purge
    // and "c".
    vxtest::ClearSpokenLog();
    // The time is taken before the purge, so the delay measured from it can only come out longer
    // than the real one, and the lower bound below holds on a slow machine too.
    const long long purgeUs = NowUs();
    Speak(nullptr, kPurge);
    // This count is the index of the first Write made after the purge: 2 when stopped inside the
    // second Write, 4 when stopped before the bookmark.
    const size_t callsAtPurge = s.Calls().size();
    EXPECT_EQ(Drain(), (Lines{"start 1 @0"}));
    // The Speak of "c" below is synchronous, and in the OnCue pace the end of a text is a point as
    // well, so without this the call would wait for a release that does not come.
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    s.Open();
    // Begins only after the stopped text's late events.
    Speak(u"c");
    EXPECT_EQ(Drain(),
              (Lines{"bookmark 1 m=1 @1760", "bookmark 1 m=2 @2200", "end 1 @2200", "start 1 @2200", "end 1 @2640"}));
    // The rest of "aaaa" and the silence, then "c"; nothing of "b".
    EXPECT_EQ(s.Samples(), Join({Tone(4, 22050, 1), Zeros(220, 1), Tone(1, 22050, 1)}));
    const auto calls = s.Calls();
    ASSERT_GT(calls.size(), callsAtPurge);
    EXPECT_GE(calls[callsAtPurge].atUs, purgeUs + kLateMs * 1000) << "written late, when its events are due";
    EXPECT_EQ(vxtest::SpokenLog(), (Lines{"purge", "voice=Anna rate=0 pitch=0 volume=100 text=c"}));
    EXPECT_EQ(voice_->SetOutput(nullptr, TRUE), S_OK);
  }
}

TEST_F(StreamOutputTest, LeadingSilenceComesBeforeEachTextsFirstAudio) {
  const Format formats[] = {{22050, 1}, {16000, 2}};
  for (unsigned lead : {0u, 100u}) {
    for (const Format& f : formats) {
      SCOPED_TRACE(std::to_string(lead) + " ms, " + Name(f));
      UseVoices({Spec("Lead", lead)});
      TestStream& s = Output(f.rate, f.channels);
      vxtest::ClearAudioRecords();
      // At 22050 Hz mono with 100 ms, L is 2205 frames and both unit and ten are 220. So e1 is
      // (2205 + 440) * 2 = 5290, and e2 is 5290 + (2205 + 220 + 220) * 2 = 10580. With no leading
      // silence L is 0 and the same sums hold.
      const size_t L = lead * f.rate / 1000, unit = f.rate / 100, ten = f.rate / 100, block = 2 * f.channels;
      Speak(u"<bookmark mark=\"0\"/>ab<bookmark mark=\"1\"/>");
      Speak(u"<silence msec=\"10\"/>c");
      Speak(u"<bookmark mark=\"9\"/>");  // no audio: no leading silence either
      const size_t e1 = (L + 2 * unit) * block, e2 = e1 + (L + ten + unit) * block;
      // A bookmark before the first audio sits at the text's start.
      EXPECT_EQ(Drain(),
                (Lines{"start 1 @0", "bookmark 1 m=0 @0", "bookmark 1 m=1 @" + std::to_string(e1),
                       "end 1 @" + std::to_string(e1), "start 1 @" + std::to_string(e1), "end 1 @" + std::to_string(e2),
                       "start 1 @" + std::to_string(e2), "bookmark 1 m=9 @" + std::to_string(e2),
                       "end 1 @" + std::to_string(e2)}));
      // In the second text the leading silence comes before the text's own silence element, so the
      // two run together as L + ten frames of zeros.
      EXPECT_EQ(s.Samples(), Join({Zeros(L, f.channels), Tone(2, f.rate, f.channels), Zeros(L + ten, f.channels),
                                   Tone(1, f.rate, f.channels)}));
      const auto records = vxtest::AudioRecords();
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].firstAudibleOffset, L * block);
      EXPECT_EQ(records[1].firstAudibleOffset, e1 + (L + ten) * block);
      // The third text writes nothing, so it has a record but no audible moment, shown as -1.
      EXPECT_EQ(records[2].firstAudibleUs, -1);
    }
  }
}

TEST_F(StreamOutputTest, TheSyntheticVoiceIsATenMillisecondToneAUnitWhateverTheMarkup) {
  TestStream& s = Output(8000, 1);  // 20 samples a period of 400 Hz
  // The markup asks for another volume, rate and pitch. The tone must ignore all three, or the
  // byte counts in the other tests would depend on the markup.
  Speak(u"<volume level=\"10\"/><rate absspeed=\"10\"/><pitch absmiddle=\"-10\"/>a b");
  const std::vector<int16_t> samples = s.Samples();
  ASSERT_EQ(samples.size(), 240u);  // three units, the space included
  EXPECT_EQ(samples, Tone(3, 8000, 1));
  EXPECT_EQ(samples[0], 8000);
  EXPECT_EQ(samples[10], -8000);
  EXPECT_EQ(samples[20], 8000);
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 8000);
  EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), -8000);
  // A silence element is that many ms of exact zeros.
  for (long ms : {0L, 1L, 37L, 1000L}) {
    SCOPED_TRACE(ms);
    TestStream& z = Output(48000, 2);
    Speak((u"<silence msec=\"" + sapitest::U(std::to_string(ms)) + u"\"/>").c_str());
    // At 48000 Hz a millisecond is exactly 48 frames, so nothing is rounded: 37 ms gives 1776
    // frames, and 0 ms gives no samples at all.
    EXPECT_EQ(z.Samples(), Zeros(static_cast<size_t>(ms * 48), 2));
  }
}

TEST_F(StreamOutputTest, EngineSpeechIsConvertedIntoTheStreamsFormat) {
  if (!vxtest::CanRenderAudio()) GTEST_SKIP() << "built without espeak-ng";
  vxtest::UseSyntheticSpeech(false);
  TestStream& mono = Output(22050, 1);
  Speak(u"hello there<bookmark mark=\"1\"/>");
  TestStream& stereo = Output(44100, 2);
  Speak(u"hello there<bookmark mark=\"1\"/>");
  const std::vector<int16_t> a = mono.Samples(), b = stereo.Samples();
  ASSERT_GT(a.size(), 22050u / 5);  // more than 200 ms of speech
  // "hello there" has 11 characters, so this is the tone the synthetic voice would have written.
  // It shows that the engine really spoke.
  EXPECT_NE(a, Tone(11, 22050, 1));
  // More than one sample in twenty must be well above silence. Length alone would also pass for a
  // stream of zeros.
  size_t loud = 0;
  for (int16_t v : a) loud += std::abs(v) > 1000;
  EXPECT_GT(loud, a.size() / 20);
  // Twice the rate, two channels: four times the samples (the engine's two
  // renderings may differ by a few), both channels alike.
  EXPECT_NEAR(static_cast<double>(b.size()), 4.0 * a.size(), 0.01 * b.size());
  for (size_t i = 0; i + 1 < b.size(); i += 2) ASSERT_EQ(b[i], b[i + 1]) << i;
  // A sample is two bytes, so twice the sample count is the length in bytes. Both texts are
  // drained together, yet the second starts at 0 because it went to a new output.
  EXPECT_EQ(Drain(), (Lines{"start 1 @0", "bookmark 1 m=1 @" + std::to_string(2 * a.size()),
                            "end 1 @" + std::to_string(2 * a.size()), "start 1 @0",
                            "bookmark 1 m=1 @" + std::to_string(2 * b.size()), "end 1 @" + std::to_string(2 * b.size())}));
}

TEST_F(StreamOutputTest, TheFirstAudibleSampleIsRecordedWithTheTimeItsWriteBeganAndItsOffset) {
  TestStream& s = Output();
  // Taken before the first Speak and after the last, these two times bracket every time in the
  // records.
  const long long before = NowUs();
  Speak(u"<silence msec=\"30\"/>ab");
  Speak(u"c", SPF_IS_XML);
  const long long after = NowUs();
  const auto records = vxtest::AudioRecords();
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[0];
  EXPECT_TRUE(r.toStream);
  EXPECT_EQ(r.stream, 1u);
  EXPECT_TRUE(r.ended);
  EXPECT_FALSE(r.writeFailed);
  EXPECT_LE(before, r.speakUs);
  EXPECT_LE(r.speakUs, r.startUs);
  EXPECT_LE(r.startUs, r.firstAudibleUs);
  EXPECT_LE(records[1].firstAudibleUs, after);
  EXPECT_EQ(r.startOffset, 0u);
  // 30 ms at 22050 Hz is 661.5 frames, cut down to 661, so the first audible byte is at 1322. "ab"
  // adds 440 frames and ends the text at 2202.
  EXPECT_EQ(r.firstAudibleOffset, 661u * 2);  // after 30 ms of zeros
  EXPECT_EQ(r.endOffset, (661u + 440u) * 2);
  EXPECT_EQ(records[1].startOffset, r.endOffset);
  EXPECT_EQ(records[1].firstAudibleOffset, r.endOffset);
  // The Write that carried it is the fifth (four of silence: 220, 220, 220
  // and 1 frames; then "ab"): its time is taken as that Write begins.
  const auto calls = s.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[3].size, 2u);
  // The voice notes the time just before it calls Write and the stream notes its own on entry, so
  // the recorded time falls between the fourth call's and the fifth's.
  EXPECT_LE(r.firstAudibleUs, calls[4].atUs);
  EXPECT_GE(r.firstAudibleUs, calls[3].atUs);
  vxtest::ClearAudioRecords();
  EXPECT_TRUE(vxtest::AudioRecords().empty());
}

TEST_F(StreamOutputTest, OnlyASampleAboveTheThresholdIsAudible) {
  // The tone begins at its peak of 8000. A threshold of 7999 is passed by the very first sample,
  // at offset 0, while 8000 is passed by none: the sample has to be above the threshold, not equal
  // to it.
  struct Case {
    int threshold;
    long long offset;  // -1: none
  } cases[] = {{0, 0}, {7999, 0}, {8000, -1}, {20000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    vxtest::SetAudibleThreshold(c.threshold);
    vxtest::ClearAudioRecords();
    Output();
    Speak(u"a");
    const auto records = vxtest::AudioRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].firstAudibleUs >= 0, c.offset >= 0);
    if (c.offset >= 0) {
      EXPECT_EQ(records[0].firstAudibleOffset, static_cast<unsigned long long>(c.offset));
    }
  }
}

TEST_F(StreamOutputTest, AFailedWriteEndsThatTextAndTheNextGoesOn) {
  // A Write that succeeds but takes no bytes must count as a failure, since offering the rest
  // again might never come to an end.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "a Write that takes nothing" : "a Write that fails");
    vxtest::ClearAudioRecords();
    TestStream& s = NewStream();
    (empty ? s.emptyCall : s.failCall) = 2;
    ASSERT_EQ(voice_->SetOutput(&s, TRUE), S_OK);
    vxtest::ClearSpokenLog();
    // The helper expects S_OK here too: the failed Write is not reported through Speak, only in
    // the audio record.
    Speak(u"aaa<bookmark mark=\"1\"/>b");
    Speak(u"c<bookmark mark=\"2\"/>");
    // The first text's audio ends at the failure; its bookmark and the rest
    // of it never come, its end does.
    EXPECT_EQ(Drain(), (Lines{"start 1 @0", "end 1 @440", "start 1 @440", "bookmark 1 m=2 @880", "end 1 @880"}));
    EXPECT_EQ(s.Samples(), Tone(2, 22050, 1));
    // "aaa" is logged whole although only its first unit was written, and bookmark 1 is missing
    // because the text stopped before it.
    EXPECT_EQ(vxtest::SpokenLog(), (Lines{"voice=Anna rate=0 pitch=0 volume=100 text=aaa",
                                          "voice=Anna rate=0 pitch=0 volume=100 text=c", "bookmark=2"}));
    const auto records = vxtest::AudioRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].writeFailed);
    EXPECT_TRUE(records[0].ended);
    EXPECT_EQ(records[0].endOffset, 440u);
    EXPECT_FALSE(records[1].writeFailed);
  }
}

TEST_F(StreamOutputTest, PointsHoldTheVoiceInTheOnCuePace) {
  TestStream& s = Output();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  EXPECT_EQ(Speak(u"ab<bookmark mark=\"1\"/>c", kAsync), 1u);
  EXPECT_EQ(Speak(u"d", kAsync), 2u);
  ASSERT_TRUE(s.WaitReturned(2));  // all that comes before the bookmark, written at once
  EXPECT_EQ(Drain(), (Lines{"start 1 @0"}));
  // One release lets the voice pass bookmark 1, write "c" and stop again at the end of the text.
  // The ten released next are more than the points that remain, so the voice runs to the end.
  vxtest::ReleasePoints(1);
  ASSERT_TRUE(s.WaitReturned(3));
  vxtest::ReleasePoints(10);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
  EXPECT_EQ(Drain(), (Lines{"bookmark 1 m=1 @880", "end 1 @1320", "start 2 @1320", "end 2 @1760"}));
}

TEST_F(StreamOutputTest, EachVoicesBookmarkBehaviourHoldsOnAStream) {
  struct Case {
    // Bookmarks 1 and 2 have no audio between them. SkipAdjacent drops the earlier one and keeps
    // the last, while bookmark 3 stands alone after "a" and is raised.
    vxtest::BookmarkEvents behaviour;
    Lines events;
  } cases[] = {
      {vxtest::BookmarkEvents::All,
       {"start 1 @0", "bookmark 1 m=1 @0", "bookmark 1 m=2 @0", "bookmark 1 m=3 @440", "end 1 @440"}},
      {vxtest::BookmarkEvents::SkipAdjacent, {"start 1 @0", "bookmark 1 m=2 @0", "bookmark 1 m=3 @440", "end 1 @440"}},
      {vxtest::BookmarkEvents::None, {"start 1 @0", "end 1 @440"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behaviour));
    UseVoices({Spec("Marks", 0, c.behaviour)});
    Output();
    Speak(u"<bookmark mark=\"1\"/><bookmark mark=\"2\"/>a<bookmark mark=\"3\"/>");
    EXPECT_EQ(Drain(), c.events);
  }
}

TEST_F(StreamOutputTest, TheSinkIsNotifiedFromTheThreadThatWrites) {
  vxtest::SetAutoNotify(true);
  sapitest::RecordingSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  TestStream& s = Output();
  Speak(u"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>");
  // Taken off before the results are read, and before the sink, a local, goes out of scope.
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
  EXPECT_EQ(sink.Marks(), (Lines{"1", "2"}));
  EXPECT_EQ(sink.others, 2);  // start and end
  std::lock_guard<std::mutex> guard(sink.lock);
  ASSERT_FALSE(sink.threads.empty());
  for (const auto& c : s.Calls()) EXPECT_EQ(c.thread, sink.threads.front());
  EXPECT_NE(sink.threads.front(), std::this_thread::get_id());
}

// ---- References and formats -------------------------------------------------------

TEST_F(StreamOutputTest, TheStreamIsHeldWhileItIsTheOutputAndReleasedWhenItChangesOrTheVoiceGoes) {
  const long memory = vxtest::OutstandingTaskMem();
  TestStream& a = NewStream();
  ASSERT_EQ(voice_->SetOutput(&a, TRUE), S_OK);
  // SetOutput takes exactly one reference and asks for the format once. The format block the
  // stream allocates for that belongs to the caller, so the voice has to free it.
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(a.formatCalls, 1);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory) << "the format block is freed";
  ISpStreamFormat* got = nullptr;
  ASSERT_EQ(voice_->GetOutputStream(&got), S_OK);
  EXPECT_EQ(got, static_cast<ISpStreamFormat*>(&a));
  // GetOutputStream hands out a reference of its own, which the caller releases. Without the
  // Release below, the count would not reach 0 when the output is replaced.
  EXPECT_EQ(a.refs, 2);
  got->Release();
  // Replaced: the first is let go, the second held.
  TestStream& b = NewStream();
  ASSERT_EQ(voice_->SetOutput(&b, FALSE), S_OK);
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(b.refs, 1);
  ASSERT_EQ(voice_->SetOutput(nullptr, TRUE), S_OK);
  EXPECT_EQ(b.refs, 0);
  ASSERT_EQ(voice_->GetOutputStream(&got), S_OK);
  EXPECT_NE(got, static_cast<ISpStreamFormat*>(&b));  // the default output's own object
  got->Release();
  // Speaking to a stream and releasing the voice lets go of it too.
  TestStream& c = NewStream();
  ASSERT_EQ(voice_->SetOutput(&c, TRUE), S_OK);
  Speak(u"a", kAsync);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
  Drain();
  voice_->Release();
  // Set to null so that TearDown does not use or release the voice a second time.
  voice_ = nullptr;
  EXPECT_EQ(c.refs, 0);
  EXPECT_EQ(c.ByteCount(), 440u);
}

TEST_F(StreamOutputTest, ATextUnderWayFinishesIntoItsStreamWhenTheOutputChanges) {
  TestStream& first = Output();
  first.Close();
  EXPECT_EQ(Speak(u"ab", kAsync), 1u);
  // The voice's thread must be inside the first stream's Write before the output changes;
  // otherwise the text might not have begun yet.
  ASSERT_TRUE(first.WaitBlocked(1));
  TestStream& second = NewStream();
  ASSERT_EQ(voice_->SetOutput(&second, TRUE), S_OK);
  EXPECT_EQ(first.refs, 1) << "the voice's thread still writes into it";
  EXPECT_EQ(Speak(u"c", kAsync), 2u);
  first.Open();
  ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
  EXPECT_EQ(first.refs, 0);
  EXPECT_EQ(first.Samples(), Tone(2, 22050, 1));
  // "c" was spoken after the change and goes to the second stream, while all of "ab" stays in the
  // first. Stream numbers run on across the change because the voice never went idle.
  EXPECT_EQ(second.Samples(), Tone(1, 22050, 1));
  // A new output counts its bytes from 0.
  EXPECT_EQ(Drain(), (Lines{"start 1 @0", "end 1 @880", "start 2 @0", "end 2 @440"}));
}

TEST_F(StreamOutputTest, AFormatTheVoiceCannotRenderIsRefusedAndTheOutputStays) {
  TestStream& good = Output();
  // Starts from a format the voice accepts and spoils one thing, so each refusal has a single
  // cause.
  auto with = [](std::function<void(WAVEFORMATEX&)> change) {
    WAVEFORMATEX w = Pcm(22050, 1);
    change(w);
    return w;
  };
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    bool otherId;
    HRESULT formatResult;
    HRESULT expected;
  } cases[] = {
      {"8 bits",
       with([](WAVEFORMATEX& w) {
         // Block size and byte rate are changed to match 8 bits, so the sample size alone is what
         // gets refused.
         w.wBitsPerSample = 8;
         w.nBlockAlign = 1;
         w.nAvgBytesPerSec = 22050;
       }),
       false, S_OK, E_INVALIDARG},
      {"3 channels", Pcm(22050, 3), false, S_OK, E_INVALIDARG},
      {"7999 Hz", Pcm(7999, 1), false, S_OK, E_INVALIDARG},
      {"48001 Hz", Pcm(48001, 1), false, S_OK, E_INVALIDARG},
      {"float", with([](WAVEFORMATEX& w) { w.wFormatTag = 3; }), false, S_OK, E_INVALIDARG},
      {"block size", with([](WAVEFORMATEX& w) { w.nBlockAlign = 4; }), false, S_OK, E_INVALIDARG},
      {"byte rate", with([](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 22050; }), false, S_OK, E_INVALIDARG},
      {"not a wave format", Pcm(22050, 1), true, S_OK, E_INVALIDARG},
      {"GetFormat fails", Pcm(22050, 1), false, E_OUTOFMEMORY, E_OUTOFMEMORY},
  };
  // The baseline for every case: a refused format has been fetched as well, and its block must be
  // freed on that path too.
  const long memory = vxtest::OutstandingTaskMem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestStream& bad = NewStream(c.format);
    if (c.otherId) bad.formatId = IID_IStream;
    bad.formatResult = c.formatResult;
    EXPECT_EQ(voice_->SetOutput(&bad, TRUE), c.expected);
    EXPECT_EQ(bad.refs, 0);
    EXPECT_EQ(vxtest::OutstandingTaskMem(), memory);
  }
  // Neither a stream nor a token.
  auto* category = Create<IUnknown>(CLSID_SpObjectTokenCategory, IID_IUnknown);
  EXPECT_EQ(voice_->SetOutput(category, TRUE), E_INVALIDARG);
  category->Release();
  // Nor does a failed SetOutput change it.
  vxtest::FailCall("ISpVoice::SetOutput", 1, static_cast<long>(E_OUTOFMEMORY));
  EXPECT_EQ(voice_->SetOutput(nullptr, TRUE), E_OUTOFMEMORY);
  Speak(u"a");
  EXPECT_EQ(good.ByteCount(), 440u);
  EXPECT_EQ(good.refs, 1);
}

TEST_F(StreamOutputTest, ASynchronousSpeakReturnsOnceEverythingIsWritten) {
  TestStream& s = Output();
  // Seven bytes is an odd number, so Writes end in the middle of a 16-bit sample and the voice has
  // to go on from the exact byte. Each 440-byte chunk takes 63 calls, and the six units still add
  // up to 2640 bytes.
  s.takeAtMost = 7;
  Speak(u"abcdef<bookmark mark=\"1\"/>");
  EXPECT_EQ(s.ByteCount(), 2640u);
  EXPECT_EQ(vxtest::QueuedEventCount(), 3);
  // A wait of 0 ms only asks for the present state: the voice must already be idle when Speak
  // returns.
  EXPECT_TRUE(vxtest::WaitSpeechIdle(0));
}

}  // namespace
