// Rendered speech: the simulated voice speaking through espeak-ng into a WAV
// file, with the markup's rate, volume and silence, bookmarks raised as the
// audio reaches them, and purges that silence it at once.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include "native/audio_device.h"
#include "sapi_test_support.h"
#include "temp_dir.h"

namespace {

// Renders marked-up text into a WAV file, reads the file back and compares its length, loudness
// and content with what the markup asked for. The fixture gives a test its own path and one voice;
// Render starts the file afresh, speaks synchronously and hands the result to ReadWav, which
// rejects a header that disagrees with the file. Tests of content call Unpaced first so that they
// need not wait for playback, while tests of timing keep the default pace, speak with kAsync and
// wait for idle before the final read. The simulation's settings are global, so what a test
// changes has to be undone afterwards.
const ULONGLONG kBookmarks = SPFEI(SPEI_TTS_BOOKMARK) | SPFEI_FLAGCHECK;
// Speak returns at once with these flags, so the caller must wait for idle before it treats the
// file as finished.
const DWORD kAsync = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;

struct Wav {
  // ReadWav fills rate and samples only when it sets this, so a missing or malformed file also
  // shows no samples. A polling loop can therefore just try again.
  bool valid = false;
  std::string why;  // what is wrong when not valid
  unsigned rate = 0;
  std::vector<int16_t> samples;

  // Root mean square, a measure of loudness: samples 3 and -4 give sqrt(25 / 2), about 3.5. The
  // cast comes before the multiplication because the sum of a few loud squares would overflow an
  // int. No samples give 0 instead of a division by zero.
  double Rms() const {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
  }
  size_t NonZero() const {
    size_t n = 0;
    for (int16_t s : samples) n += s != 0;
    return n;
  }
};

// Reads n bytes, at most 4, as a little-endian number by starting at the highest byte: 44 AC 00 00
// gives 0xAC44, which is 44100. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended. The caller makes sure that at + n lies within b.
uint32_t Le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Reads the file as a player would, checking every field of the header
// against the file itself.
Wav ReadWav(const std::string& path) {
  Wav w;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    w.why = "cannot open " + path;
    return w;
  }
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Must come first: the checks below read header fields up to byte 43 without testing the length
  // again.
  if (b.size() < 44) {
    w.why = "shorter than a header: " + std::to_string(b.size());
  } else if (b.compare(0, 4, "RIFF") || b.compare(8, 8, "WAVEfmt ") || b.compare(36, 4, "data")) {
    w.why = "chunk tags";
  } else if (Le(b, 4, 4) != b.size() - 8) {
    // The RIFF size leaves out its own tag and size field, 8 bytes in all: a file of 1044 bytes
    // must say 1036.
    w.why = "RIFF size " + std::to_string(Le(b, 4, 4)) + " for a file of " + std::to_string(b.size());
  } else if (Le(b, 40, 4) != b.size() - 44) {
    // The data size leaves out the whole 44-byte header: the same file of 1044 bytes must say
    // 1000.
    w.why = "data size " + std::to_string(Le(b, 40, 4)) + " for a file of " + std::to_string(b.size());
  } else if (Le(b, 16, 4) != 16 || Le(b, 20, 2) != 1 || Le(b, 22, 2) != 1 || Le(b, 34, 2) != 16 || Le(b, 32, 2) != 2 ||
             Le(b, 28, 4) != 2 * Le(b, 24, 4) || Le(b, 24, 4) == 0) {
    // The fields must also agree with each other: one 16-bit channel makes 2 bytes per frame, so
    // the byte rate is twice the sample rate. A rate of 0 is refused because the tests derive
    // expected lengths from it.
    w.why = "not mono 16-bit PCM";
  } else {
    w.valid = true;
    w.rate = Le(b, 24, 4);
    // The bound at + 1 keeps the two-byte read inside the file if the data has an odd length. The
    // cast restores the sign: 0xFFFF becomes -1.
    for (size_t at = 44; at + 1 < b.size(); at += 2) w.samples.push_back(static_cast<int16_t>(Le(b, at, 2)));
  }
  return w;
}

// Waits (real time, generously) until `done` holds; a wait, not a timing check.
bool Eventually(const std::function<bool()>& done) {
  // At least ten seconds of sleeping in total before giving up; a condition that already holds
  // costs no wait.
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, since the condition may have come true during the last sleep.
  return done();
}

// Takes the running test's name, so it can be called only while a test runs. The tag keeps apart
// several files of one test.
std::string TempWav(const std::string& tag) {
  return vxtesting::TempDir() + "sapi_audio_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + tag +
         ".wav";
}

class AudioTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    // The skip leaves SetUp before voice_ is created, but TearDown still runs, which is why it
    // checks the pointer.
    if (!vxtest::CanRenderAudio()) GTEST_SKIP() << "built without espeak-ng";
    path_ = TempWav("");
    vxtest::SetAudioOutput(path_);
    // An empty problem means the output was accepted; without it no later check of the file would
    // mean anything.
    ASSERT_EQ(vxtest::AudioProblem(), "");
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    ASSERT_EQ(voice_->SetInterest(kBookmarks, kBookmarks), S_OK);
  }
  void TearDown() override {
    if (voice_) voice_->Release();
    // Output goes off before the file is removed, so that the path is no longer in use and the
    // next test starts without audio.
    vxtest::SetAudioOutput("");
    std::remove(path_.c_str());
    ComTest::TearDown();
  }

  // Points pass freely in the OnCue pace and audio is written as fast as it
  // is made: for tests about what is written, not when.
  void Unpaced() {
    vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
    // About a million points, far more than the texts here contain, so speech does not stop to
    // wait for a release.
    vxtest::ReleasePoints(1 << 20);
  }

  // Speaks `text` into a fresh file and reads it back.
  Wav Render(const std::u16string& text) {
    // Setting the same path again empties the file, so the samples read back belong to this text
    // alone.
    vxtest::SetAudioOutput(path_);
    // Without SPF_ASYNC the call returns when the text has been spoken, so the file can be read
    // right after it.
    EXPECT_EQ(voice_->Speak(text.c_str(), SPF_IS_XML, nullptr), S_OK);
    return ReadWav(path_);
  }

  std::string path_;
  ISpVoice* voice_ = nullptr;
};

TEST_F(AudioTest, HelloIsAValidWavWithSound) {
  Wav w = Render(u"hello");
  ASSERT_TRUE(w.valid) << w.why;
  EXPECT_GT(w.samples.size(), w.rate / 10);  // a word lasts more than 100 ms
  // Guards against a file of the right length that holds mostly silence.
  EXPECT_GT(w.NonZero(), w.samples.size() / 4);
  EXPECT_GT(w.Rms(), 300.0);
  // The simulation goes on as without audio.
  EXPECT_EQ(vxtest::SpokenLog(), (std::vector<std::string>{"voice=Anna rate=0 pitch=0 volume=100 text=hello"}));
}

TEST_F(AudioTest, FileIsValidAndGrowsWhileSpeaking) {
  ASSERT_TRUE(ReadWav(path_).valid) << "a header from the start";
  EXPECT_TRUE(ReadWav(path_).samples.empty());
  // Unpaced is not called here: the audio has to take real time for the file to be caught half
  // written.
  ASSERT_EQ(voice_->Speak(u"one two three four five six", kAsync, nullptr), S_OK);
  ASSERT_TRUE(Eventually([&] { return !ReadWav(path_).samples.empty(); }));
  Wav during = ReadWav(path_);  // read while the voice writes
  ASSERT_TRUE(vxtest::WaitSpeechIdle(20000));
  Wav after = ReadWav(path_);
  ASSERT_TRUE(during.valid) << during.why;
  ASSERT_TRUE(after.valid) << after.why;
  EXPECT_LT(during.samples.size(), after.samples.size()) << "played in real time, not written at once";
  // Appended, never rewritten: what was there stays.
  EXPECT_TRUE(std::equal(during.samples.begin(), during.samples.end(), after.samples.begin()));
}

TEST_F(AudioTest, FasterRateGivesShorterAudio) {
  Unpaced();
  // The pairs cover both ends of the range and steps as small as 3, which must still make a clear
  // difference.
  struct Case {
    int slow, fast;
  } cases[] = {{-10, 0}, {-5, 5}, {0, 10}, {-3, 0}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slow) + " vs " + std::to_string(c.fast));
    auto text = [](int rate) {
      return u"<rate absspeed=\"" + sapitest::U(std::to_string(rate)) + u"\"/>one two three four";
    };
    Wav slow = Render(text(c.slow));
    Wav fast = Render(text(c.fast));
    ASSERT_TRUE(slow.valid && fast.valid);
    ASSERT_GT(fast.samples.size(), 0u);
    // Multiplied out to stay in integers: against 1000 slow samples, 799 fast ones pass (3995 <
    // 4000) and 800 do not.
    EXPECT_LT(fast.samples.size() * 5, slow.samples.size() * 4);  // at least a fifth shorter
  }
}

TEST_F(AudioTest, RelativeRateAndVoiceBaseRateCountToo) {
  Unpaced();
  Wav normal = Render(u"one two three four");
  Wav faster = Render(u"<rate speed=\"8\">one two three four</rate>");
  ASSERT_TRUE(normal.valid && faster.valid);
  EXPECT_LT(faster.samples.size() * 5, normal.samples.size() * 4);
  // After the scope closes, the rate is back to normal.
  Wav after = Render(u"<rate speed=\"8\"></rate>one two three four");
  // The opposite bound to the one above: with 1000 normal samples this needs more than 800, so a
  // rate leaking out of the closed element would fail.
  EXPECT_GT(after.samples.size() * 5, normal.samples.size() * 4);
}

TEST_F(AudioTest, SilenceAddsExactlyItsLength) {
  Unpaced();
  for (long ms : {0L, 1L, 20L, 250L, 1000L, 1234L}) {
    SCOPED_TRACE(ms);
    Wav w = Render(u"<silence msec=\"" + sapitest::U(std::to_string(ms)) + u"\"/>");
    ASSERT_TRUE(w.valid) << w.why;
    // Rounded down to whole samples: at 22050 Hz, 1 ms is 22 samples and 1234 ms is 27209. For 0
    // ms the file holds just its header.
    EXPECT_EQ(w.samples.size(), static_cast<size_t>(ms * w.rate / 1000));
    EXPECT_EQ(w.NonZero(), 0u);
  }
  // Between words: the speech, then exactly that much silence, then speech.
  Wav before = Render(u"hello");
  Wav both = Render(u"hello<silence msec=\"500\"/>");
  ASSERT_TRUE(before.valid && both.valid);
  const size_t silence = 500 * both.rate / 1000;
  // Also keeps end() - silence below from reaching before the first sample.
  ASSERT_GT(both.samples.size(), silence);
  EXPECT_TRUE(std::all_of(both.samples.end() - silence, both.samples.end(), [](int16_t s) { return s == 0; }));
  EXPECT_GT(both.NonZero(), both.samples.size() / 10);
  // The speech part may differ by a tenth from the word spoken alone; the silence itself was
  // checked exactly.
  EXPECT_NEAR(static_cast<double>(both.samples.size() - silence), static_cast<double>(before.samples.size()),
              0.1 * before.samples.size());
}

TEST_F(AudioTest, VolumeScalesLoudness) {
  Unpaced();
  Wav full = Render(u"hello there");
  Wav quarter = Render(u"<volume level=\"25\"/>hello there");
  Wav mute = Render(u"<volume level=\"0\"/>hello there");
  ASSERT_TRUE(full.valid && quarter.valid && mute.valid);
  // A quarter of the amplitude would make the full volume 4 times as loud; 2.5 leaves room for
  // other scaling and rounding.
  EXPECT_GT(full.Rms(), 2.5 * quarter.Rms());
  EXPECT_GT(quarter.Rms(), 0.0);
  EXPECT_LT(mute.Rms(), 0.01 * full.Rms());
}

TEST_F(AudioTest, PitchChangesTheSound) {
  Unpaced();
  // Zero crossings rise with the voice's pitch.
  auto crossings = [](const Wav& w) {
    size_t n = 0;
    // Counts sign changes between neighbours, with zero taken as positive, so a run of zeros adds
    // none: 5, -3, -1, 0 has two.
    for (size_t i = 1; i < w.samples.size(); ++i) n += (w.samples[i - 1] < 0) != (w.samples[i] < 0);
    // Per sample, so that a longer rendering does not win by length; the max avoids dividing by
    // zero for an empty file.
    return static_cast<double>(n) / std::max<size_t>(1, w.samples.size());
  };
  Wav low = Render(u"<pitch absmiddle=\"-10\"/>aaaah");
  Wav high = Render(u"<pitch absmiddle=\"10\"/>aaaah");
  ASSERT_TRUE(low.valid && high.valid);
  EXPECT_GT(crossings(high), 1.1 * crossings(low));
}

TEST_F(AudioTest, PurgeKeepsLaterTextsOutOfTheFile) {
  struct Case {
    const char* name;
    const char16_t* after;  // spoken with the purge; null: a purge alone
  } cases[] = {{"purge with a text", u"<silence msec=\"100\"/>"}, {"purge alone", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::SetAudioOutput(path_);
    // Silence playing (real time), then speech and more silence queued.
    ASSERT_EQ(voice_->Speak(u"<silence msec=\"4000\"/>", kAsync, nullptr), S_OK);
    // The one text here with sound: any non-zero sample in the file would have to come from it.
    ASSERT_EQ(voice_->Speak(u"one two three", kAsync, nullptr), S_OK);
    ASSERT_EQ(voice_->Speak(u"<silence msec=\"4000\"/>", kAsync, nullptr), S_OK);
    // The purge must hit a text in progress, so wait until the first silence has reached the file.
    ASSERT_TRUE(Eventually([&] { return !ReadWav(path_).samples.empty(); }));
    ASSERT_EQ(voice_->Speak(c.after, kAsync | SPF_PURGEBEFORESPEAK, nullptr), S_OK);
    ASSERT_TRUE(vxtest::WaitSpeechIdle(20000));
    Wav w = ReadWav(path_);
    ASSERT_TRUE(w.valid) << w.why;
    EXPECT_EQ(w.NonZero(), 0u) << "the queued speech was never played";
    EXPECT_LT(w.samples.size(), 4000u * w.rate / 1000) << "the silence in progress stopped at the purge";
    if (c.after) {
      EXPECT_GE(w.samples.size(), 100u * w.rate / 1000) << "the text after the purge was played";
    }
    // Nothing comes later either.
    size_t settled = w.samples.size();
    // Real time in which a writer that had survived the purge would add samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadWav(path_).samples.size(), settled);
  }
}

// Records how much audio the file held when each bookmark arrived.
class AudioPositionSink : public sapitest::RecordingSink {
 public:
  HRESULT STDMETHODCALLTYPE Notify() override {
    {
      // The size is taken before the base class handles the event, so it is the position at
      // arrival. The inner block releases the lock before the base Notify is called.
      std::lock_guard<std::mutex> guard(lock);
      written.push_back(ReadWav(path).samples.size());
    }
    return RecordingSink::Notify();
  }
  // Must be set before the sink is attached, as Notify reads it.
  std::string path;
  // One entry per notification, not per bookmark; the test expects the two to match.
  std::vector<size_t> written;
};

TEST_F(AudioTest, BookmarksArriveInOrderWhenTheAudioReachesThem) {
  AudioPositionSink sink;
  sink.path = path_;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"0\"/>one<bookmark mark=\"1\"/>two<bookmark mark=\"2\"/>"
                          u"<silence msec=\"300\"/><bookmark mark=\"3\"/>",
                          kAsync, nullptr),
            S_OK);
  ASSERT_EQ(voice_->Speak(u"three<bookmark mark=\"4\"/>", kAsync, nullptr), S_OK);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(20000));
  // The sink is a local, while voice_ lives until TearDown, so it has to be detached before the
  // test returns.
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
  EXPECT_EQ(sink.Marks(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  Wav w = ReadWav(path_);
  ASSERT_TRUE(w.valid) << w.why;
  ASSERT_EQ(sink.written.size(), 5u);
  EXPECT_EQ(sink.written[0], 0u) << "nothing spoken before the first mark";
  EXPECT_GT(sink.written[1], w.rate / 10) << "'one' written before its mark";
  EXPECT_GT(sink.written[2], sink.written[1]);
  // Nothing but the silence lies between marks 2 and 3, so the distance is exact: 6615 samples at
  // 22050 Hz.
  EXPECT_EQ(sink.written[3] - sink.written[2], 300u * w.rate / 1000);
  EXPECT_GT(sink.written[4], sink.written[3]);
  // Mark 4 ends the last text, so no audio may follow it.
  EXPECT_EQ(sink.written[4], w.samples.size());
}

TEST_F(AudioTest, TurningItOffStopsWriting) {
  Unpaced();
  Wav first = Render(u"hello");
  ASSERT_TRUE(first.valid);
  vxtest::SetAudioOutput("");
  EXPECT_EQ(vxtest::AudioOutput(), "");
  ASSERT_EQ(voice_->Speak(u"hello again", SPF_IS_XML, nullptr), S_OK);
  // The same count as before: the second text neither added to the file nor emptied it.
  EXPECT_EQ(ReadWav(path_).samples.size(), first.samples.size());
  EXPECT_EQ(vxtest::SpokenLog().size(), 2u);

  vxtest::SetAudioOutput(path_);
  EXPECT_EQ(vxtest::AudioOutput(), path_);
  vxtest::Reset();  // off again, and the pace is Immediate
  EXPECT_EQ(vxtest::AudioOutput(), "");
  EXPECT_EQ(vxtest::AudioProblem(), "");
  ASSERT_EQ(voice_->Speak(u"hello", SPF_IS_XML, nullptr), S_OK);
  // Empty because the path was set again above, which dropped the first hello, and Reset came
  // before this text.
  EXPECT_TRUE(ReadWav(path_).samples.empty());
}

TEST_F(AudioTest, EachMachineVoiceSpeaksWithItsEspeakVoice) {
  Unpaced();
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  ASSERT_EQ(voices.size(), 2u);
  // The second voice is the one picked as Bert below; the change takes effect through SetVoices.
  voices[1].espeakVoice = "de";
  vxtest::SetVoices(voices);
  // A German voice reads digits in German: another sound than English.
  Wav english = Render(u"<voice required=\"Name=Anna\"/>123");
  Wav german = Render(u"<voice required=\"Name=Bert\"/>123");
  ASSERT_TRUE(english.valid && german.valid);
  EXPECT_GT(german.NonZero(), 0u);
  // A difference in length or in one sample is enough.
  EXPECT_NE(english.samples, german.samples);

  // An espeak voice that does not exist speaks English rather than nothing.
  voices[1].espeakVoice = "no-such-voice";
  vxtest::SetVoices(voices);
  Wav fallback = Render(u"<voice required=\"Name=Bert\"/>hello");
  ASSERT_TRUE(fallback.valid);
  EXPECT_GT(fallback.NonZero(), fallback.samples.size() / 4);
}

TEST(AudioControl, OffByDefaultAndProblemsAreReported) {
  vxtest::Reset();
  EXPECT_EQ(vxtest::AudioOutput(), "");
  EXPECT_EQ(vxtest::AudioProblem(), "");

  // The directory does not exist, so the file cannot be created.
  const std::string unwritable = vxtesting::TempDir() + "no-such-dir/x.wav";
  vxtest::SetAudioOutput(unwritable);
  EXPECT_EQ(vxtest::AudioOutput(), unwritable);  // recorded either way
  EXPECT_NE(vxtest::AudioProblem(), "");

  const std::string path = TempWav("");
  // A usable path must also clear the problem left by the failed one.
  vxtest::SetAudioOutput(path);
  if (vxtest::CanRenderAudio()) {
    EXPECT_EQ(vxtest::AudioProblem(), "");
    EXPECT_TRUE(ReadWav(path).valid);
  } else {
    EXPECT_NE(vxtest::AudioProblem().find("espeak-ng"), std::string::npos) << vxtest::AudioProblem();
  }
  vxtest::Reset();
  std::remove(path.c_str());
}

// Playing needs a sound server: where none answers, nothing is opened, the
// problem is said, the file set before is no longer written, and the voice
// speaks on as without audio.
TEST_F(AudioTest, PlayingWithoutAServerSaysWhyAndPlaysNothing) {
  Unpaced();
  const std::string nowhere = vxtesting::TempDir() + "no-such-dir/native";
  // The same dead address with and without the "unix:" prefix; both must fail alike.
  const std::string targets[] = {std::string(vxtest::kPlayOnSoundServer) + "unix:" + nowhere,
                                 std::string(vxtest::kPlayOnSoundServer) + nowhere};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // A working file output comes first, so that the empty file at the end of the loop shows that
    // the switch stopped it.
    vxtest::SetAudioOutput(path_);
    vxtest::SetAudioOutput(target);
    EXPECT_EQ(vxtest::AudioOutput(), target);
    EXPECT_EQ(vxtest::AudioDevice(), "");
    if (vxtest::CanPlayAudio()) {
      EXPECT_NE(vxtest::AudioProblem().find("no sound server answered"), std::string::npos) << vxtest::AudioProblem();
    } else {
      EXPECT_NE(vxtest::AudioProblem().find("libpulse"), std::string::npos) << vxtest::AudioProblem();
    }
    ASSERT_EQ(voice_->Speak(u"hello", SPF_IS_XML, nullptr), S_OK);
    EXPECT_EQ(vxtest::SpokenLog().back(), "voice=Anna rate=0 pitch=0 volume=100 text=hello");
    EXPECT_TRUE(ReadWav(path_).samples.empty());
  }
  vxtest::SetAudioOutput("");
  EXPECT_EQ(vxtest::AudioProblem(), "");
  EXPECT_EQ(vxtest::AudioDevice(), "");
}

TEST(AudioControl, MachineDescriptionTurnsItOnAndOff) {
  const std::string machine = TempWav("") + ".machine";
  const std::string wav = TempWav("-machine");
  // The temporary stream is closed at the end of this statement, so the description is on disk
  // before LoadMachine reads it.
  std::ofstream(machine) << "voice A\nname A\nespeak-voice de\naudio-output " << wav << "\n";
  std::string error;
  ASSERT_TRUE(vxtest::LoadMachine(machine, &error)) << error;
  EXPECT_EQ(vxtest::AudioOutput(), wav);
  ASSERT_EQ(vxtest::Voices().size(), 1u);
  EXPECT_EQ(vxtest::Voices()[0].espeakVoice, "de");
  if (vxtest::CanRenderAudio()) {
    EXPECT_TRUE(ReadWav(wav).valid);
  }
  vxtest::UseDefaultMachine();  // which has no audio output
  EXPECT_EQ(vxtest::AudioOutput(), "");
  vxtest::Reset();
  std::remove(machine.c_str());
  std::remove(wav.c_str());
}

}  // namespace
