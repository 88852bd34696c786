// A voice's own audio settings: its rate (what GetOutputStream's default
// output reports), its leading silence, and the model of SAPI's default
// output, which makes each text there start sounding later; the machine
// lines that give them, and the records of the first audible sample on the
// default output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "sapi_model/machine.h"
#include "sapi_stream_support.h"
#include "sapi_test_support.h"
#include "temp_dir.h"

namespace {

using streamtest::kAll;
using streamtest::kAsync;
using streamtest::kPurge;
using streamtest::NowUs;
using streamtest::Tone;
typedef std::vector<std::string> Lines;

// Starts from NamedVoice, so the voice's id is the usual token path ending in name. The test that
// opens token B by its full id depends on that.
vxtest::VoiceSpec Spec(const std::string& name, unsigned rate, unsigned leadingMs, unsigned delayMs) {
  vxtest::VoiceSpec v = streamtest::NamedVoice(name);
  v.sampleRate = rate;
  v.leadingSilenceMs = leadingMs;
  v.defaultOutputDelayMs = delayMs;
  return v;
}

// Parses one machine text with two voices, then checks the defaults, then feeds in texts that must
// be refused. Voice B leaves out the silence and delay lines after A set them, which shows that a
// new voice line starts from zero and inherits nothing.
TEST(VoiceOutputMachineLines, GiveTheVoicesRateLeadingSilenceAndDefaultOutputDelay) {
  vxsapi::Machine m;
  std::string error;
  ASSERT_TRUE(vxsapi::ParseMachine("voice A\nname A\nsample-rate 16000\nleading-silence 100\n"
                                   "default-output-delay 75\nvoice B\nname B\nsample-rate 0x1F40\n",
                                   &m, &error))
      << error;
  ASSERT_EQ(m.voices.size(), 2u);
  EXPECT_EQ(m.voices[0].sampleRate, 16000u);
  EXPECT_EQ(m.voices[0].leadingSilenceMs, 100u);
  EXPECT_EQ(m.voices[0].defaultOutputDelayMs, 75u);
  // Numbers may be written in hex: 0x1F40 is 8000, which is also the lowest rate accepted.
  EXPECT_EQ(m.voices[1].sampleRate, 8000u);
  EXPECT_EQ(m.voices[1].leadingSilenceMs, 0u);
  EXPECT_EQ(m.voices[1].defaultOutputDelayMs, 0u);
  // The default machine's voices: 22050 Hz, no leading silence, no delay.
  for (const auto& v : vxsapi::DefaultMachine().voices) {
    EXPECT_EQ(v.sampleRate, 22050u);
    EXPECT_EQ(v.leadingSilenceMs, 0u);
    EXPECT_EQ(v.defaultOutputDelayMs, 0u);
  }
  // Values just past a limit (7999, 48001, -1, 10001), a value left out, a word in place of a
  // number, and settings with no voice to belong to. The message is compared whole, so its wording
  // and its line number are both fixed by this table.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"voice A\nsample-rate 7999\n", "line 2: sample-rate needs a number of samples per second from 8000 to 48000"},
      {"voice A\nsample-rate 48001\n", "line 2: sample-rate needs a number of samples per second from 8000 to 48000"},
      {"voice A\nsample-rate\n", "line 2: sample-rate needs a number of samples per second from 8000 to 48000"},
      {"voice A\nleading-silence -1\n", "line 2: leading-silence needs a number of milliseconds from 0 to 10000"},
      {"voice A\nleading-silence 10001\n", "line 2: leading-silence needs a number of milliseconds from 0 to 10000"},
      {"voice A\ndefault-output-delay soon\n",
       "line 2: default-output-delay needs a number of milliseconds from 0 to 10000"},
      {"leading-silence 100\n", "line 1: 'leading-silence' before any 'voice' line"},
      {"default-output-delay 75\n", "line 1: 'default-output-delay' before any 'voice' line"},
      {"sample-rate 16000\n", "line 1: 'sample-rate' before any 'voice' line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same m and error serve each case, so a refused text must replace the message left by the
    // one before it.
    EXPECT_FALSE(vxsapi::ParseMachine(c.text, &m, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Fixture that owns one voice object at a time. A test calls UseVoice to install a spec and get a
// voice for it, speaks, then reads events through Drain or device timings through OnlyRecord.
// ComTest's checks for leaked references and task memory run last, so whatever the fixture holds
// has to be given back before them.
class VoiceOutputTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    vxtest::SetAutoNotify(false);
  }
  void TearDown() override {
    if (voice_) {
      // Speech has to be over before draining, or an event queued later would be missed. Draining
      // frees the bookmark strings, which ComTest::TearDown would otherwise count as outstanding
      // task memory.
      EXPECT_TRUE(vxtest::WaitSpeechIdle(10000));
      Drain();
      voice_->Release();
    }
    // wav_ is filled in by a test that renders to a file and stays empty otherwise. The output is
    // changed before the file it named is removed.
    if (!wav_.empty()) {
      vxtest::SetAudioOutput("");
      std::remove(wav_.c_str());
    }
    ComTest::TearDown();
  }

  // The voice list and the default are set before the object is created, so that the new voice
  // takes this spec. Tests call this repeatedly in loops. The previous voice is released without
  // draining, so its Release must free the strings of events still queued, or the memory check in
  // teardown fails.
  void UseVoice(const vxtest::VoiceSpec& spec) {
    vxtest::SetVoices({spec});
    vxtest::SetDefaultVoice(spec.id);
    if (voice_) voice_->Release();
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    ASSERT_EQ(voice_->SetInterest(kAll, kAll), S_OK);
  }
  Lines Drain() { return streamtest::Drain(voice_); }
  // Call ClearAudioRecords before speaking, or older records are counted too. ASSERT macros cannot
  // be used in a function that returns a value, so a wrong count is reported with EXPECT, and an
  // empty list yields a default record instead of reading past its end.
  vxtest::AudioRecord OnlyRecord() {
    const auto records = vxtest::AudioRecords();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? vxtest::AudioRecord() : records.back();
  }

  ISpVoice* voice_ = nullptr;
  std::string wav_;
};

TEST_F(VoiceOutputTest, MachineLinesReachTheVoicesThroughLoadMachine) {
  // The inner block closes the stream, which flushes the text to disk before LoadMachine opens the
  // file.
  const std::string path = vxtesting::TempDir() + "voice_output_settings.machine";
  {
    std::ofstream out(path);
    out << "voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Lea\nname Lea\n"
           "sample-rate 44100\nleading-silence 100\ndefault-output-delay 75\n";
  }
  std::string error;
  ASSERT_TRUE(vxtest::LoadMachine(path, &error)) << error;
  std::remove(path.c_str());
  const auto voices = vxtest::Voices();
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_EQ(voices[0].sampleRate, 44100u);
  EXPECT_EQ(voices[0].leadingSilenceMs, 100u);
  EXPECT_EQ(voices[0].defaultOutputDelayMs, 75u);
  // And back: SetVoices keeps them.
  vxtest::SetVoices(voices);
  EXPECT_EQ(vxtest::Voices()[0].sampleRate, 44100u);
}

TEST_F(VoiceOutputTest, GetOutputStreamReportsTheVoicesOwnFormatOnTheDefaultOutput) {
  // Baseline for the check in the loop: with the format still held, exactly one more task-memory
  // block may be outstanding, and the caller frees it with CoTaskMemFree.
  const long memory = vxtest::OutstandingTaskMem();
  for (unsigned rate : {22050u, 16000u, 44100u, 8000u}) {
    SCOPED_TRACE(rate);
    UseVoice(Spec("Rated", rate, 0, 0));
    ISpStreamFormat* out = nullptr;
    ASSERT_EQ(voice_->GetOutputStream(&out), S_OK);
    ASSERT_NE(out, nullptr);
    GUID id{};
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(out->GetFormat(&id, &format), S_OK);
    ASSERT_NE(format, nullptr);
    EXPECT_TRUE(id == SPDFID_WaveFormatEx);
    EXPECT_EQ(format->wFormatTag, 1);
    EXPECT_EQ(format->nChannels, 1);
    EXPECT_EQ(format->nSamplesPerSec, rate);
    EXPECT_EQ(format->wBitsPerSample, 16);
    EXPECT_EQ(format->nBlockAlign, 2);
    // One channel of 16 bits makes 2 bytes per sample frame, so 44100 Hz gives 88200 bytes per
    // second.
    EXPECT_EQ(format->nAvgBytesPerSec, 2 * rate);
    EXPECT_EQ(format->cbSize, 0);
    EXPECT_EQ(vxtest::OutstandingTaskMem(), memory + 1);
    CoTaskMemFree(format);
    // It is a stream object.
    void* stream = nullptr;
    ASSERT_EQ(out->QueryInterface(IID_IStream, &stream), S_OK);
    static_cast<IStream*>(stream)->Release();
    out->Release();
  }
  // A voice made from its token has its token's rate.
  vxtest::SetVoices({Spec("A", 16000, 0, 0), Spec("B", 44100, 0, 0)});
  auto* token = Create<ISpObjectToken>(CLSID_SpObjectToken, IID_ISpObjectToken);
  ASSERT_EQ(token->SetId(nullptr, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\B", FALSE), S_OK);
  void* object = nullptr;
  ASSERT_EQ(token->CreateInstance(nullptr, CLSCTX_INPROC_SERVER, IID_ISpVoice, &object), S_OK);
  auto* voice = static_cast<ISpVoice*>(object);
  ISpStreamFormat* out = nullptr;
  ASSERT_EQ(voice->GetOutputStream(&out), S_OK);
  GUID id{};
  WAVEFORMATEX* format = nullptr;
  ASSERT_EQ(out->GetFormat(&id, &format), S_OK);
  EXPECT_EQ(format->nSamplesPerSec, 44100u);
  CoTaskMemFree(format);
  out->Release();
  voice->Release();
  token->Release();
}

// Scripts a failure and then an empty success on GetOutputStream, and a failure on GetFormat,
// checking after each what the out pointer holds.
TEST_F(VoiceOutputTest, GetOutputStreamAndGetFormatAreLoggedFaultPoints) {
  UseVoice(Spec("Anna", 22050, 0, 0));
  const HRESULT kScripted = static_cast<HRESULT>(0x80045555);
  vxtest::ClearSapiLog();
  // Starts as a non-null dummy, so the check for null after the failed call proves that the call
  // itself cleared it.
  ISpStreamFormat* out = reinterpret_cast<ISpStreamFormat*>(1);
  EXPECT_EQ(voice_->GetOutputStream(nullptr), E_POINTER);
  vxtest::FailCall("ISpVoice::GetOutputStream", 1, kScripted);
  EXPECT_EQ(voice_->GetOutputStream(&out), kScripted);
  EXPECT_EQ(out, nullptr);
  // S_OK with a null stream: a caller has to test the pointer as well as the result. The call
  // after this one works normally again.
  vxtest::SucceedEmpty("ISpVoice::GetOutputStream");
  EXPECT_EQ(voice_->GetOutputStream(&out), S_OK);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(voice_->GetOutputStream(&out), S_OK);
  ASSERT_NE(out, nullptr);
  GUID id{};
  WAVEFORMATEX* format = reinterpret_cast<WAVEFORMATEX*>(1);
  vxtest::FailCall("ISpStreamFormat::GetFormat", 1, kScripted);
  EXPECT_EQ(out->GetFormat(&id, &format), kScripted);
  EXPECT_EQ(format, nullptr);
  EXPECT_EQ(out->GetFormat(nullptr, &format), E_POINTER);
  out->Release();
  // Four calls were made but three count: the one with a null argument was refused with E_POINTER
  // before being counted or logged. The GetFormat call with a null id is likewise absent from the
  // log below.
  EXPECT_EQ(vxtest::CallCount("ISpVoice::GetOutputStream"), 3);
  EXPECT_EQ(vxtest::SapiLog(), (Lines{"ISpVoice::GetOutputStream", "ISpVoice::GetOutputStream",
                                      "ISpVoice::GetOutputStream", "ISpStreamFormat::GetFormat"}));
  const auto known = vxtest::KnownFaultPoints();
  EXPECT_NE(std::find(known.begin(), known.end(), "ISpVoice::GetOutputStream"), known.end());
}

TEST_F(VoiceOutputTest, LeadingSilenceCountsInTheDefaultOutputsOffsetsAndRecords) {
  for (unsigned lead : {0u, 100u}) {
    SCOPED_TRACE(lead);
    UseVoice(Spec("Lead", 16000, lead, 0));
    vxtest::ClearAudioRecords();
    const long long before = NowUs();
    ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"0\"/>a<bookmark mark=\"1\"/>", SPF_IS_XML, nullptr), S_OK);
    // Two bytes per ms and per text unit, as every offset on the default
    // output.
    const std::string at = std::to_string(2 * lead + 2);
    EXPECT_EQ(Drain(), (Lines{"start 1 @0", "bookmark 1 m=0 @0", "bookmark 1 m=1 @" + at, "end 1 @" + at}));
    const vxtest::AudioRecord r = OnlyRecord();
    EXPECT_FALSE(r.toStream);
    EXPECT_TRUE(r.ended);
    EXPECT_LE(before, r.speakUs);
    // The modelled device plays the leading silence first, in the voice's
    // own format.
    EXPECT_EQ(r.firstAudibleOffset, 2u * 16 * lead);
    EXPECT_GE(r.firstAudibleUs, r.startUs + 1000LL * lead);
    // Records count real bytes of the voice's format, unlike the event offsets above. With a lead
    // of 100 at 16000 Hz, 1600 silent samples and 160 for the letter make 3520 bytes, where the
    // event says 202.
    EXPECT_EQ(r.endOffset, 2u * (16 * lead + 160));
  }
}

// The delay moves the first audible sample later in time but adds no bytes: 75 ms of delay alone
// leaves its offset at 0. Times are checked as lower bounds, since a busy machine can only make
// them later.
TEST_F(VoiceOutputTest, TheDefaultOutputsDelayHoldsBackEachTextThere) {
  struct Case {
    unsigned delay, lead;
  } cases[] = {{75, 0}, {75, 100}, {0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + " ms delay, " + std::to_string(c.lead) + " ms lead");
    UseVoice(Spec("Delayed", 22050, c.lead, c.delay));
    vxtest::ClearAudioRecords();
    for (int text = 0; text < 2; ++text) {  // each text, not only the first
      // Without SPF_ASYNC, Speak returns when the text is done, so both records are complete when
      // they are read below.
      ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/>a", SPF_IS_XML, nullptr), S_OK);
    }
    const auto records = vxtest::AudioRecords();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      EXPECT_GE(r.firstAudibleUs, r.startUs + 1000LL * (c.delay + c.lead));
      // A lead of 100 ms gives 2 * 22050 * 100 / 1000 = 4410 bytes. Multiplying before dividing
      // keeps the integer result exact.
      EXPECT_EQ(r.firstAudibleOffset, 2u * 22050 * c.lead / 1000);
    }
    // Each text waits its own delay: the second starts once the first's is over.
    EXPECT_GE(records[1].startUs, records[0].startUs + 1000LL * c.delay);
  }
}

TEST_F(VoiceOutputTest, APurgeEndsTheDefaultOutputsDelayAndAStreamHasNone) {
  UseVoice(Spec("Slow", 22050, 0, 10000));
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>", kAsync, nullptr), S_OK);
  // Polls until the start event is queued, so that the purge lands inside the delay and not before
  // the text has begun.
  for (int i = 0; i < 10000 && vxtest::QueuedEventCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(vxtest::QueuedEventCount(), 1) << "started, and waiting out its delay";
  ASSERT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);
  // The limit of 5 seconds is shorter than the voice's 10 second delay, so this passes only if the
  // purge cuts the wait short. The bookmark is then never reached, and the end is reported at
  // offset 0.
  EXPECT_TRUE(vxtest::WaitSpeechIdle(5000)) << "the purge ends the wait";
  EXPECT_EQ(Drain(), (Lines{"start 1 @0", "end 1 @0"}));
  // Into a stream the same voice writes at once: nothing here waits ten
  // seconds.
  vxtest::UseSyntheticSpeech(true);
  streamtest::TestStream stream;
  ASSERT_EQ(voice_->SetOutput(&stream, TRUE), S_OK);
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>", kAsync, nullptr), S_OK);
  EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
  // One letter is 10 ms of sound: 220 whole samples at 22050 Hz, 2 bytes each. The bookmark adds
  // none.
  EXPECT_EQ(stream.ByteCount(), 440u);
  // The stream is a local and voice_ outlives it, so the voice must let go of it before the test
  // returns. The count of 0 below confirms that it did.
  ASSERT_EQ(voice_->SetOutput(nullptr, TRUE), S_OK);
  EXPECT_EQ(stream.refs, 0);
}

TEST_F(VoiceOutputTest, TheDefaultOutputsRecordFollowsItsDeviceWhenNothingRenders) {
  // 40 ms of silence is 882 samples at 22050 Hz, so the letter after it is first heard at byte
  // 1764. Silence alone never becomes audible, and neither does the letter once the threshold is
  // raised from 1000 to 8000.
  struct Case {
    const char16_t* text;
    int threshold;
    long long offset;  // of the first audible sample; -1: none
  } cases[] = {
      {u"a", 1000, 0},
      {u"<silence msec=\"40\"/>a", 1000, 882 * 2},
      {u"<silence msec=\"40\"/>", 1000, -1},
      {u"a", 8000, -1},
  };
  UseVoice(Spec("Plain", 22050, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    vxtest::ClearAudioRecords();
    vxtest::SetAudibleThreshold(c.threshold);
    ASSERT_EQ(voice_->Speak(c.text, SPF_IS_XML, nullptr), S_OK);
    const vxtest::AudioRecord r = OnlyRecord();
    // A negative firstAudibleUs means that nothing audible was played, so the offset is compared
    // only when a sound is expected.
    EXPECT_EQ(r.firstAudibleUs >= 0, c.offset >= 0);
    if (c.offset >= 0) {
      EXPECT_EQ(r.firstAudibleOffset, static_cast<unsigned long long>(c.offset));
      // Turns the byte offset into microseconds: 1764 / 2 = 882 samples, times 1000000 / 22050
      // gives 40000, the 40 ms of silence.
      EXPECT_GE(r.firstAudibleUs, r.startUs + c.offset / 2 * 1000000 / 22050);
    }
  }
}

TEST_F(VoiceOutputTest, SyntheticSpeechAndLeadingSilenceGoIntoARenderedFileToo) {
  // Skipping here leaves voice_ null and wav_ empty, which TearDown allows for.
  if (!vxtest::CanRenderAudio()) GTEST_SKIP() << "built without espeak-ng";
  UseVoice(Spec("Lead", 22050, 100, 0));
  vxtest::UseSyntheticSpeech(true);
  // Set before the output is opened, so TearDown removes the file even if a later assertion ends
  // the test early.
  wav_ = vxtesting::TempDir() + "voice_output_synthetic.wav";
  vxtest::SetAudioOutput(wav_);
  ASSERT_EQ(vxtest::AudioProblem(), "");
  // Unpaced: written at once rather than in real time.
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  // Released in advance and in plenty, because the Speak below blocks this thread and nothing else
  // here could release points while it runs.
  vxtest::ReleasePoints(1 << 20);
  vxtest::ClearAudioRecords();
  ASSERT_EQ(voice_->Speak(u"ab", SPF_IS_XML, nullptr), S_OK);
  std::ifstream in(wav_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 44u);
  std::vector<int16_t> samples;
  // Samples follow the 44-byte WAV header, low byte first. The unsigned casts stop a byte of 0x80
  // or more from being sign-extended into the other half, and at + 1 keeps a stray last byte from
  // being read as a sample.
  for (size_t at = 44; at + 1 < bytes.size(); at += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<unsigned char>(bytes[at]) |
                                           (static_cast<unsigned char>(bytes[at + 1]) << 8)));
  }
  // 100 ms of leading silence at 22050 Hz is 2205 zero samples, followed by the tone for the two
  // letters. The vectors are compared whole, so extra samples at the end of the file would fail
  // too.
  std::vector<int16_t> expected(2205, 0);
  const std::vector<int16_t> tone = Tone(2, 22050, 1);
  expected.insert(expected.end(), tone.begin(), tone.end());
  EXPECT_EQ(samples, expected);
  const vxtest::AudioRecord r = OnlyRecord();
  EXPECT_EQ(r.firstAudibleOffset, 2205u * 2);
  EXPECT_EQ(r.endOffset, 2u * expected.size());
}

}  // namespace
