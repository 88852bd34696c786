// COM pieces shared by the stand-in (platform/native/) and the test SAPI
// (tests/windows/testsapi/): a voice's output into a caller's stream object
// (ISpVoice::SetOutput with an ISpStreamFormat) over the shared speech
// model, which stays COM-free. Built against either platform's COM and SAPI
// declarations; each shell keeps its own log, fault points and accounting
// of objects and task memory.
#pragma once

#include <memory>
#include <mutex>

#include "platform.h"
#include "sapi_model/output.h"
#include "sapi_model/voice.h"
#include "write_only_stream.h"

namespace vxsapicom {

// The caller's stream object as the voice writes into it: one reference,
// taken when it became the voice's output and given back when the model lets
// go of it (SetOutput, the voice's release, or the end of the text the
// voice's thread was writing when the output changed).
class CallerStream : public vxsapi::OutputStream {
 public:
  explicit CallerStream(ISpStreamFormat* stream) : stream_(stream) {}  // takes over the reference
  ~CallerStream() override { stream_->Release(); }
  CallerStream(const CallerStream&) = delete;
  CallerStream& operator=(const CallerStream&) = delete;

  bool Write(const void* data, size_t size, size_t* written) override;
  ISpStreamFormat* Stream() const { return stream_; }

 private:
  ISpStreamFormat* const stream_;
};

// The stream's format, from its GetFormat; E_INVALIDARG for one the voice
// does not render in.
HRESULT ReadFormat(ISpStreamFormat* stream, vxsapi::WaveFormat* out);

// `format` as a WAVEFORMATEX in memory from `allocator` (task memory, which
// the caller frees with CoTaskMemFree).
HRESULT CopyFormat(const vxsapi::WaveFormat& format, const vxsapi::Allocator& allocator, GUID* formatId,
                   WAVEFORMATEX** out);

// What a voice object was given by SetOutput: the caller's stream, or an
// object token (an audio device's), held until the next SetOutput or the
// voice's release.
class VoiceOutput {
 public:
  VoiceOutput() = default;
  // Gives back the token; the stream goes with the model's voice, which
  // holds it too.
  ~VoiceOutput();
  VoiceOutput(const VoiceOutput&) = delete;
  VoiceOutput& operator=(const VoiceOutput&) = delete;

  // SetOutput once its call was logged and passed its fault point. A stream
  // object (ISpStreamFormat) becomes what `voice` renders into, in the format
  // its GetFormat reports (allowFormatChanges is ignored, as SAPI documents);
  // an object token is held and the voice speaks on the default output; null
  // is the default output; anything else is E_INVALIDARG. What is given up
  // is released after the lock, unless the voice's thread still writes into
  // it.
  HRESULT Set(vxsapi::Voice& voice, IUnknown* output);

  // The stream object given, with a reference for the caller; null when the
  // voice speaks on its default output.
  ISpStreamFormat* Stream();

 private:
  std::mutex lock_;
  IUnknown* token_ = nullptr;             // an audio device's token given to SetOutput
  std::shared_ptr<CallerStream> stream_;  // the stream object given to SetOutput
};

// SAPI's default audio output as GetOutputStream hands it out: its format is
// the voice's own (16-bit mono at the voice's rate). The voice does not write
// through this object, and its stream methods answer E_NOTIMPL. `Base` is the
// shell's COM object over ISpStreamFormat; the shell adds GetFormat (its log
// and fault point, then Format) and the interfaces it answers for.
template <class Base>
class DefaultOutputBase : public WriteOnlyStream<Base> {
 public:
  DefaultOutputBase(unsigned rate, const vxsapi::Allocator& allocator) : allocator_(allocator) {
    vxsapi::PcmFormat pcm;
    pcm.rate = rate;
    format_ = vxsapi::ToWaveFormat(pcm);
  }

  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

 protected:
  // GetFormat's answer: the format as a task-memory copy.
  HRESULT Format(GUID* formatId, WAVEFORMATEX** format) const {
    return CopyFormat(format_, allocator_, formatId, format);
  }

 private:
  vxsapi::WaveFormat format_;
  const vxsapi::Allocator allocator_;
};

}  // namespace vxsapicom
