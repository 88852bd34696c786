/*
 * Connects a voice's rendering to an object the caller supplies. VoiceOutput::Set asks that object
 * what it is, has ReadFormat check a stream's format, and hands the model a CallerStream, whose
 * Write passes the rendered bytes on. One lock covers the exchange of token and stream, so
 * concurrent calls of Set and Stream do not see it half done.
 */
#include "stream_output.h"

namespace vxsapicom {

bool CallerStream::Write(const void* data, size_t size, size_t* written) {
  ULONG took = 0;
  const HRESULT hr = stream_->Write(data, static_cast<ULONG>(size), &took);
  *written = took;
  return SUCCEEDED(hr);
}

HRESULT ReadFormat(ISpStreamFormat* stream, vxsapi::WaveFormat* out) {
  GUID id{};
  WAVEFORMATEX* format = nullptr;
  HRESULT hr = stream->GetFormat(&id, &format);
  if (FAILED(hr)) {
    if (format) CoTaskMemFree(format);
    return hr;
  }
  if (!format) return E_INVALIDARG;
  out->formatTag = format->wFormatTag;
  out->channels = format->nChannels;
  out->samplesPerSec = format->nSamplesPerSec;
  out->avgBytesPerSec = format->nAvgBytesPerSec;
  out->blockAlign = format->nBlockAlign;
  out->bitsPerSample = format->wBitsPerSample;
  CoTaskMemFree(format);
  vxsapi::PcmFormat pcm;
  // `out` is already filled when a format is refused, so go by the result and not by the fields.
  return IsEqualGUID(id, SPDFID_WaveFormatEx) && vxsapi::ToPcmFormat(*out, &pcm) ? S_OK : E_INVALIDARG;
}

HRESULT CopyFormat(const vxsapi::WaveFormat& w, const vxsapi::Allocator& allocator, GUID* formatId,
                   WAVEFORMATEX** out) {
  auto* copy = static_cast<WAVEFORMATEX*>(allocator.allocate(sizeof(WAVEFORMATEX)));
  if (!copy) return E_OUTOFMEMORY;
  copy->wFormatTag = w.formatTag;
  copy->nChannels = w.channels;
  copy->nSamplesPerSec = w.samplesPerSec;
  copy->nAvgBytesPerSec = w.avgBytesPerSec;
  copy->nBlockAlign = w.blockAlign;
  copy->wBitsPerSample = w.bitsPerSample;
  // No extra bytes follow the structure, which is why its bare size was enough to allocate.
  copy->cbSize = 0;
  *formatId = SPDFID_WaveFormatEx;
  *out = copy;
  return S_OK;
}

VoiceOutput::~VoiceOutput() {
  if (token_) token_->Release();
  stream_.reset();
}

HRESULT VoiceOutput::Set(vxsapi::Voice& voice, IUnknown* output) {
  std::shared_ptr<CallerStream> stream;
  vxsapi::WaveFormat format;
  IUnknown* token = nullptr;
  if (output) {
    void* object = nullptr;
    if (SUCCEEDED(output->QueryInterface(IID_ISpStreamFormat, &object)) && object) {
      stream = std::make_shared<CallerStream>(static_cast<ISpStreamFormat*>(object));
      HRESULT hr = ReadFormat(stream->Stream(), &format);
      // Returning here drops `stream`, whose destructor gives back the reference QueryInterface
      // took.
      if (FAILED(hr)) return hr;
    } else if (SUCCEEDED(output->QueryInterface(IID_ISpObjectToken, &object)) && object) {
      // The pointer is an ISpObjectToken's, so it is cast to that before its base. The reference
      // stays with `token`.
      token = static_cast<IUnknown*>(static_cast<ISpObjectToken*>(object));
    } else {
      return E_INVALIDARG;
    }
  }
  // Released on return, after the lock.
  std::shared_ptr<vxsapi::OutputStream> previousStream;
  std::shared_ptr<CallerStream> previousHeld;
  IUnknown* previousToken = nullptr;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hr = voice.SetOutput(stream, format, &previousStream);
    // On failure the old token and stream stay in place, matching the output the voice still has.
    if (SUCCEEDED(hr)) {
      previousToken = token_;
      token_ = token;
      previousHeld = std::move(stream_);
      stream_ = stream;
    }
  }
  if (FAILED(hr) && token) token->Release();
  if (previousToken) previousToken->Release();
  return hr;
}

ISpStreamFormat* VoiceOutput::Stream() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!stream_) return nullptr;
  // Taken under the lock, so a Set on another thread cannot release the last reference first.
  stream_->Stream()->AddRef();
  return stream_->Stream();
}

}  // namespace vxsapicom
