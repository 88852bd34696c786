#include "sound_harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vxsound {

namespace {

double Frequency() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return frequency;
}

std::string Environment(const char* name) {
  char value[2048];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// A path of the host as Wine's drive Z: shows it.
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

bool ReadWhole(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  text->clear();
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  std::fclose(f);
  return true;
}

}  // namespace

double Now() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / Frequency();
}

WAVEFORMATEX Pcm16(DWORD rate, WORD channels) {
  WAVEFORMATEX f = {};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(channels * 2);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

std::vector<int16_t> Tone(int rate, int ms, double hz, int amplitude) {
  std::vector<int16_t> samples(static_cast<size_t>(rate) * ms / 1000);
  const double step = 2 * 3.14159265358979323846 * hz / rate;
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(step * static_cast<double>(i))));
  return samples;
}

std::vector<int16_t> Silence(int rate, int ms) { return std::vector<int16_t>(static_cast<size_t>(rate) * ms / 1000); }

// ---- Server ---------------------------------------------------------------------

bool Server::Available(std::string* why) {
  const std::string folder = Folder(), script = Environment("VORLIX_SOUND_SCRIPT");
  std::string reason;
  if (folder.empty() || script.empty())
    reason = "no sound server of the test's own (VORLIX_SOUND_FOLDER unset: run through sound-server.sh run)";
  // Wine shows no socket as a file: the server's pid file stands for it.
  else if (GetFileAttributesA(WindowsPath(folder + "/run/pulse/pid").c_str()) == INVALID_FILE_ATTRIBUTES)
    reason = "the sound server of " + folder + " is gone";
  if (why) *why = reason;
  return reason.empty();
}

std::string Server::Folder() { return Environment("VORLIX_SOUND_FOLDER"); }

bool Server::Control(const char* action, std::string* output, std::string* error, int timeoutMs) {
  return Control(action, {}, output, error, timeoutMs);
}

bool Server::Control(const char* action, const std::vector<std::string>& arguments, std::string* output,
                     std::string* error, int timeoutMs) {
  auto fail = [error](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  const std::string folder = Folder(), script = Environment("VORLIX_SOUND_SCRIPT");
  if (folder.empty() || script.empty()) return fail("no sound server of the test's own");
  static LONG counter = 0;
  char name[64];
  std::snprintf(name, sizeof name, "/control.%lu.%ld", GetCurrentProcessId(), InterlockedIncrement(&counter));
  const std::string result = folder + name;
  // A host program started from Wine: its process handle cannot be waited
  // for, so the script writes its status to a file when it is done.
  std::string command = "/bin/sh \"" + script + "\" control \"" + folder + "\" " + action + " \"" + result + "\"";
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return fail("cannot start " + command + ": error " + std::to_string(GetLastError()));
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  const std::string resultPath = WindowsPath(result);
  const double deadline = Now() + timeoutMs / 1000.0;
  std::string status;
  while (!ReadWhole(resultPath, &status)) {
    if (Now() > deadline) return fail(std::string("sound-server.sh control ") + action + " did not finish");
    Sleep(2);
  }
  std::string text;
  ReadWhole(WindowsPath(result + ".txt"), &text);
  DeleteFileA(resultPath.c_str());
  DeleteFileA(WindowsPath(result + ".txt").c_str());
  if (output) *output = text;
  if (std::atoi(status.c_str()) != 0 || status.empty())
    return fail(std::string("sound-server.sh control ") + action + " ended with status " + status + ": " + text);
  return true;
}

int Server::SinkInputs(std::string* error) {
  std::string text;
  if (!Control("sink-inputs", &text, error)) return -1;
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// ---- Recorder --------------------------------------------------------------------

// The recording itself is made on the host (monitor-recorder.py, parec):
// Wine's own wave-in capture of the monitor repeats or drops whole 10 ms
// periods and shifts its timeline by as much. The host's recorder notes
// each piece's arrival on CLOCK_MONOTONIC_RAW, which is what Wine's
// QueryPerformanceCounter counts (checked at every start).
struct Recorder::Impl {
  std::string name;    // of the recorder in the server's folder
  std::string prefix;  // host path of its files, without the extension
  bool recording = false;
  mutable CRITICAL_SECTION lock;
  // What has been read of its files so far.
  std::vector<int16_t> samples;
  struct Arrival {
    double at;
    size_t count;
  };
  std::vector<Arrival> arrivals;
  long long timesRead = 0;  // bytes of the times file taken (whole lines)
  double rate = 0;

  Impl() { InitializeCriticalSection(&lock); }
  ~Impl() { DeleteCriticalSection(&lock); }

  // Takes what the recorder has written since the last call. Under the lock.
  void Refresh() {
    if (prefix.empty()) return;
    std::string text;
    FILE* f = std::fopen(WindowsPath(prefix + ".times").c_str(), "rb");
    if (!f) return;
    if (std::fseek(f, static_cast<long>(timesRead), SEEK_SET) == 0) {
      char chunk[8192];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    }
    std::fclose(f);
    size_t wanted = samples.size();
    size_t at = 0;
    for (size_t newline; (newline = text.find('\n', at)) != std::string::npos; at = newline + 1) {
      unsigned long long ns = 0, count = 0;
      if (std::sscanf(text.c_str() + at, "%llu %llu", &ns, &count) == 2) {
        arrivals.push_back({static_cast<double>(ns) / 1e9, static_cast<size_t>(count)});
        wanted = std::max(wanted, static_cast<size_t>(count));
      }
    }
    timesRead += static_cast<long long>(at);
    if (wanted <= samples.size()) return;
    // The samples of the lines read are in the file before their line.
    FILE* r = std::fopen(WindowsPath(prefix + ".raw").c_str(), "rb");
    if (!r) return;
    const size_t have = samples.size();
    if (std::fseek(r, static_cast<long>(have * 2), SEEK_SET) == 0) {
      samples.resize(wanted);
      const size_t got = std::fread(samples.data() + have, 2, wanted - have, r);
      samples.resize(have + got);
    }
    std::fclose(r);
  }

  // The mapping from sample index to time, as the lower convex hull of
  // the points (samples before a delivery, its arrival less their
  // duration). The sink hands its monitor one block at a time, when the
  // block's first sample is due to play, so each delivery puts the start of
  // the recording at its point or earlier; the sink's clock runs a little
  // off the nominal rate (200-300 ppm fast here), so the bound is a line,
  // not a constant, and the hull is the tightest bound of that kind. A
  // delivery is the pieces that arrived within 0.5 ms of each other (a
  // block may come in several). Arrivals of the first 100 ms, while the
  // stream settles, count only when there are no others.
  struct Point {
    double x;  // samples before the delivery
    double y;  // seconds: its arrival less their duration
  };
  std::vector<Point> hull;
  size_t hullFrom = 0;  // arrivals the hull was made from

  void MakeHull() {
    if (hullFrom == arrivals.size() && !hull.empty()) return;
    hullFrom = arrivals.size();
    std::vector<Point> points;
    const bool settledOnly = !arrivals.empty() && arrivals.back().at >= arrivals.front().at + 0.2;
    for (size_t k = 0; k < arrivals.size(); ++k) {
      const bool joined = k > 0 && arrivals[k].at - arrivals[k - 1].at < 0.0005;
      if (joined) continue;
      if (settledOnly && arrivals[k].at < arrivals.front().at + 0.1) continue;
      const double before = k == 0 ? 0 : static_cast<double>(arrivals[k - 1].count);
      points.push_back({before, arrivals[k].at - before / rate});
    }
    // Andrew's monotone chain, lower half; x grows with k.
    hull.clear();
    for (const Point& p : points) {
      while (hull.size() >= 2) {
        const Point& a = hull[hull.size() - 2];
        const Point& b = hull.back();
        const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (cross > 0) break;
        hull.pop_back();
      }
      if (!hull.empty() && hull.back().x == p.x) {
        hull.back().y = std::min(hull.back().y, p.y);
        continue;
      }
      hull.push_back(p);
    }
  }

  std::vector<double> Spreads();

  // The offset at sample i: on the hull, its first or last edge carried on
  // beyond its ends. Under the lock.
  double Offset(double i) {
    MakeHull();
    if (hull.empty()) return 0;
    if (hull.size() == 1) return hull.front().y;
    size_t e = 1;
    while (e + 1 < hull.size() && hull[e].x < i) ++e;
    const Point& a = hull[e - 1];
    const Point& b = hull[e];
    return a.y + (b.y - a.y) * (i - a.x) / (b.x - a.x);
  }
};

Recorder::Recorder() : impl_(new Impl) {}

Recorder::~Recorder() {
  Stop();
  delete impl_;
}

bool Recorder::Start(const Options& options, std::string* error) {
  auto fail = [this, error](const std::string& what) {
    if (error) *error = what;
    Stop();
    return false;
  };
  Stop();
  Impl& r = *impl_;
  static LONG counter = 0;
  char name[48];
  std::snprintf(name, sizeof name, "%lu-%ld", GetCurrentProcessId(), InterlockedIncrement(&counter));
  EnterCriticalSection(&r.lock);
  rate_ = options.rate;
  r.rate = options.rate;
  r.name = name;
  r.prefix = Server::Folder() + "/record." + r.name;
  r.samples.clear();
  r.samples.reserve(static_cast<size_t>(options.rate) * 30);
  r.arrivals.clear();
  r.timesRead = 0;
  LeaveCriticalSection(&r.lock);
  const double before = Now();
  std::string problem;
  if (!Server::Control("record-start", {r.name, std::to_string(options.rate), options.source}, nullptr, &problem))
    return fail("the monitor's recorder did not start: " + problem);
  r.recording = true;
  const double after = Now();
  std::string ready;
  if (!ReadWhole(WindowsPath(r.prefix + ".ready"), &ready)) return fail("the recorder left no " + r.prefix + ".ready");
  const double first = static_cast<double>(std::strtoull(ready.c_str(), nullptr, 10)) / 1e9;
  if (first < before - 0.001 || first > after + 0.001) {
    char what[200];
    std::snprintf(what, sizeof what,
                  "the recorder's clock is not QueryPerformanceCounter's: its first piece at %.6f s, between %.6f "
                  "and %.6f s here",
                  first, before, after);
    return fail(what);
  }
  EnterCriticalSection(&r.lock);
  r.Refresh();
  LeaveCriticalSection(&r.lock);
  return true;
}

void Recorder::Stop() {
  Impl& r = *impl_;
  if (!r.recording) return;
  r.recording = false;
  Server::Control("record-stop", {r.name});
  EnterCriticalSection(&r.lock);
  r.Refresh();
  LeaveCriticalSection(&r.lock);
}

bool Recorder::Recording() const { return impl_->recording; }

size_t Recorder::Count() const {
  EnterCriticalSection(&impl_->lock);
  if (impl_->recording) impl_->Refresh();
  const size_t n = impl_->samples.size();
  LeaveCriticalSection(&impl_->lock);
  return n;
}

std::vector<int16_t> Recorder::Samples() const {
  EnterCriticalSection(&impl_->lock);
  if (impl_->recording) impl_->Refresh();
  std::vector<int16_t> copy = impl_->samples;
  LeaveCriticalSection(&impl_->lock);
  return copy;
}

double Recorder::TimeOf(size_t i) const {
  EnterCriticalSection(&impl_->lock);
  if (impl_->recording) impl_->Refresh();
  const double offset = impl_->Offset(static_cast<double>(i));
  LeaveCriticalSection(&impl_->lock);
  return offset + static_cast<double>(i) / rate_;
}

size_t Recorder::SampleAt(double time) const {
  // The mapping is near a line of slope 1/rate: a guess from the start,
  // then steps to the first sample at or after the time.
  const double guess = std::ceil((time - TimeOf(0)) * rate_);
  size_t i = guess <= 0 ? 0 : static_cast<size_t>(guess);
  while (i > 0 && TimeOf(i - 1) >= time) --i;
  while (TimeOf(i) < time) ++i;
  return i;
}

double Recorder::Begin() const { return TimeOf(0); }
double Recorder::End() const { return TimeOf(Count()); }

namespace {
int Magnitude(int16_t s) { return s < 0 ? -static_cast<int>(s) : s; }
}  // namespace

std::optional<double> Recorder::FirstSound(double after, int threshold) const {
  const std::vector<int16_t> s = Samples();
  for (size_t i = SampleAt(after); i < s.size(); ++i)
    if (Magnitude(s[i]) >= threshold) return TimeOf(i);
  return std::nullopt;
}

std::optional<double> Recorder::SoundEnd(double after, int threshold, double quietSeconds) const {
  const std::vector<int16_t> s = Samples();
  const size_t quiet = static_cast<size_t>(std::ceil(quietSeconds * rate_));
  size_t end = SampleAt(after);  // one past the last loud sample so far
  for (size_t i = end; i < s.size(); ++i) {
    if (Magnitude(s[i]) >= threshold)
      end = i + 1;
    else if (i + 1 - end >= quiet)
      return TimeOf(end);
  }
  return std::nullopt;
}

std::vector<double> Recorder::Onsets(double from, double to, int threshold, double gapSeconds) const {
  const std::vector<int16_t> s = Samples();
  const size_t gap = static_cast<size_t>(std::ceil(gapSeconds * rate_));
  const size_t last = std::min(s.size(), SampleAt(to));
  std::vector<double> onsets;
  bool any = false;
  size_t previous = 0;  // the last loud sample
  for (size_t i = SampleAt(from); i < last; ++i) {
    if (Magnitude(s[i]) < threshold) continue;
    if (!any || i - previous > gap) onsets.push_back(TimeOf(i));
    any = true;
    previous = i;
  }
  return onsets;
}

int Recorder::Peak(double from, double to) const {
  const std::vector<int16_t> s = Samples();
  int peak = 0;
  for (size_t i = SampleAt(from), last = std::min(s.size(), SampleAt(to)); i < last; ++i)
    peak = std::max(peak, Magnitude(s[i]));
  return peak;
}

double Recorder::LoudSeconds(double from, double to, int threshold) const {
  const std::vector<int16_t> s = Samples();
  size_t loud = 0;
  for (size_t i = SampleAt(from), last = std::min(s.size(), SampleAt(to)); i < last; ++i)
    if (Magnitude(s[i]) >= threshold) ++loud;
  return static_cast<double>(loud) / rate_;
}

std::optional<double> Recorder::WaitForSound(double after, int threshold, int timeoutMs) const {
  const double deadline = Now() + timeoutMs / 1000.0;
  for (size_t from = SampleAt(after);;) {
    const std::vector<int16_t> s = Samples();
    for (size_t i = from; i < s.size(); ++i)
      if (Magnitude(s[i]) >= threshold) return TimeOf(i);
    from = std::max(from, s.size());
    if (Now() > deadline || !Recording()) return std::nullopt;
    Sleep(2);
  }
}

// Deliveries' distance above the mapping, past the first 100 ms.
std::vector<double> Recorder::Impl::Spreads() {
  std::vector<double> spread;
  for (size_t k = 1; k < arrivals.size(); ++k) {
    if (arrivals[k].at - arrivals[k - 1].at < 0.0005 || arrivals[k].at < arrivals.front().at + 0.1) continue;
    const double before = static_cast<double>(arrivals[k - 1].count);
    spread.push_back(arrivals[k].at - before / rate - Offset(before));
  }
  std::sort(spread.begin(), spread.end());
  return spread;
}

double Recorder::ArrivalSpreadMedian() const {
  EnterCriticalSection(&impl_->lock);
  const std::vector<double> spread = impl_->Spreads();
  LeaveCriticalSection(&impl_->lock);
  return spread.empty() ? 0 : spread[spread.size() / 2];
}

double Recorder::ArrivalSpreadMax() const {
  EnterCriticalSection(&impl_->lock);
  const std::vector<double> spread = impl_->Spreads();
  LeaveCriticalSection(&impl_->lock);
  return spread.empty() ? 0 : spread.back();
}

double Recorder::RateRatio() const {
  EnterCriticalSection(&impl_->lock);
  double ratio = 1;
  const std::vector<Impl::Arrival>& a = impl_->arrivals;
  // From the first arrival past the start to the last: samples against time.
  size_t first = 0;
  while (first < a.size() && a[first].at < a.front().at + 0.1) ++first;
  if (first + 1 < a.size() && a.back().at > a[first].at)
    ratio = static_cast<double>(a.back().count - a[first].count) / impl_->rate / (a.back().at - a[first].at);
  LeaveCriticalSection(&impl_->lock);
  return ratio;
}

// ---- Player ------------------------------------------------------------------------

struct Player::Buffer {
  std::vector<int16_t> samples;
  WAVEHDR header = {};
};

Player::Player() : completions_(new double[kMaxCompletions]) {}

Player::~Player() {
  Close();
  delete[] completions_;
}

void CALLBACK Player::Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  // Only what a wave callback may call: the clock and an interlocked count.
  if (message != WOM_DONE) return;
  Player* self = reinterpret_cast<Player*>(instance);
  const double at = Now();
  const LONG n = InterlockedIncrement(&self->completed_);
  if (n <= kMaxCompletions) self->completions_[n - 1] = at;
}

MMRESULT Player::Open(int rate, UINT device) {
  Close();
  rate_ = rate;
  completed_ = 0;
  const WAVEFORMATEX format = Pcm16(rate);
  const MMRESULT m = waveOutOpen(&handle_, device, &format, reinterpret_cast<DWORD_PTR>(&Callback),
                                 reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  if (m != MMSYSERR_NOERROR) handle_ = nullptr;
  return m;
}

MMRESULT Player::Write(const std::vector<int16_t>& samples, double* writtenAt) {
  if (!handle_) return MMSYSERR_INVALHANDLE;
  Buffer* b = new Buffer;
  b->samples = samples;
  b->header.lpData = reinterpret_cast<LPSTR>(b->samples.data());
  b->header.dwBufferLength = static_cast<DWORD>(b->samples.size() * 2);
  MMRESULT m = waveOutPrepareHeader(handle_, &b->header, sizeof b->header);
  if (m != MMSYSERR_NOERROR) {
    delete b;
    return m;
  }
  buffers_.push_back(b);
  if (writtenAt) *writtenAt = Now();
  m = waveOutWrite(handle_, &b->header, sizeof b->header);
  return m;
}

MMRESULT Player::Reset(double* returnedAt) {
  if (!handle_) return MMSYSERR_INVALHANDLE;
  const MMRESULT m = waveOutReset(handle_);
  if (returnedAt) *returnedAt = Now();
  return m;
}

MMRESULT Player::Close() {
  if (!handle_) return MMSYSERR_NOERROR;
  waveOutReset(handle_);
  for (Buffer* b : buffers_) waveOutUnprepareHeader(handle_, &b->header, sizeof b->header);
  const MMRESULT m = waveOutClose(handle_);
  handle_ = nullptr;
  // Wine keeps the buffers of a device whose server went away queued, but
  // the closed handle no longer reaches them.
  for (Buffer* b : buffers_) delete b;
  buffers_.clear();
  return m;
}

int Player::Written() const { return static_cast<int>(buffers_.size()); }

std::vector<double> Player::Completions() const {
  const LONG count = completed_;
  const LONG n = std::min<LONG>(count, kMaxCompletions);
  return std::vector<double>(completions_, completions_ + n);
}

int Player::Pending() const {
  int pending = 0;
  for (const Buffer* b : buffers_)
    if (!(b->header.dwFlags & WHDR_DONE)) ++pending;
  return pending;
}

bool Player::WaitDone(int timeoutMs) const {
  for (const double deadline = Now() + timeoutMs / 1000.0; Pending() > 0;) {
    if (Now() > deadline) return false;
    Sleep(1);
  }
  return true;
}

}  // namespace vxsound
