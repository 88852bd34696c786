// Declarations of the Win32 subset the driver calls, for the native (Linux)
// build. Written from what the driver expects of each call; the behaviour lives
// in the stand-in sources beside this header. Names follow the platform's so
// that the driver's source is the same on both builds.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
#ifndef __stdcall
#define __stdcall
#endif
#ifndef __cdecl
#define __cdecl
#endif

// C linkage keeps the plain names, so a lookup by string can find these calls; it also rules out
// overloads. Default visibility exports them even when the build hides symbols by default.
#define VX_PLATFORM_API extern "C" __attribute__((visibility("default")))

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
// Widths are fixed here because unsigned long has 64 bits on 64-bit Linux, where arithmetic that
// counts on wrapping at 32 bits would change its result.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef uint64_t ULONGLONG;
typedef WORD LANGID;
typedef WORD ATOM;
typedef char CHAR;
// 16 bits, as UTF-16 units need; wchar_t has 32 on Linux. VX_W makes u"" literals to match.
typedef char16_t WCHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef void* LPVOID;
// Wide as a pointer, so that a message can carry an address in either parameter.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
// Signed, because the top bit marks failure: 0x80004005 is negative and so fails, while S_FALSE
// (1) counts as success.
typedef int32_t HRESULT;
typedef uint32_t REGSAM;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef void* HANDLE;
// Pointers to distinct incomplete structs, so the compiler refuses an HKEY where an HWND is
// wanted. HANDLE is a void pointer and accepts them all without a word.
typedef struct HWND__* HWND;
typedef struct HKEY__* HKEY;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
typedef struct HCURSOR__* HCURSOR;
typedef struct HBRUSH__* HBRUSH;
// Carries no real signature: cast it to the function's true type before calling.
typedef intptr_t (*FARPROC)();
typedef struct SECURITY_ATTRIBUTES_* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Waits.
#define INFINITE 0xFFFFFFFFu
// The base to which the index is added: with the third handle signalled the result is 2, and 0x82
// if that handle is an abandoned mutex.
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_TIMEOUT 258u
// The same bits as INFINITE, but this one is a result and the other a timeout. Check for it before
// taking a result as an index.
#define WAIT_FAILED 0xFFFFFFFFu

// Bits of MsgWaitForMultipleObjects's wake mask, joined with OR: posted messages and timers
// together are 0x18.
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u

#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2

// Messages and windows.
#define PM_NOREMOVE 0u
#define PM_REMOVE 1u
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
// Ends a message loop: GetMessageA returns 0 for it, so it does not reach a window procedure
// through the usual loop.
#define WM_QUIT 0x0012u
// Private message numbers start here; lower ones belong to the system.
#define WM_USER 0x0400u
#define CW_USEDEFAULT ((int)0x80000000)

#define MB_OK 0x00000000u
#define MB_ICONHAND 0x00000010u

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
  LONG x;
  LONG y;
};

// A message from PostThreadMessageA has a null hwnd, so DispatchMessageA finds no window procedure
// for it. The loop that takes it out must handle it itself.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

// System information.
#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u

struct OSVERSIONINFOA {
  // The caller sets this to the structure's size before GetVersionExA: five DWORDs and 128
  // characters, 148 bytes.
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

// Registry.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The cast through LONG extends the sign: with 64-bit pointers 0x80000001 becomes
// 0xFFFFFFFF80000001. Dropping that cast would yield a different key value.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define KEY_QUERY_VALUE 0x0001u
// Contains KEY_QUERY_VALUE: the lowest bit of 0x20019 is that right.
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

// The registry calls return these codes themselves; other calls leave them for GetLastError.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_INVALID_FLAGS 1004L

// Code pages.
#define CP_ACP 0u
#define CP_UTF8 65001u
// Makes malformed input fail with ERROR_NO_UNICODE_TRANSLATION instead of being replaced or
// dropped.
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Kernel objects and threads.
VX_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
VX_PLATFORM_API BOOL SetEvent(HANDLE event);
VX_PLATFORM_API BOOL ResetEvent(HANDLE event);
// A timeout of 0 only tests the object and returns at once. A successful wait on an auto-reset
// event also resets it, so testing one consumes its signal.
VX_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Not waiting for all: the signalled object with the lowest index is taken
// and named by the result; waiting for all: every object is taken at once.
VX_PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
VX_PLATFORM_API BOOL CloseHandle(HANDLE handle);
VX_PLATFORM_API void Sleep(DWORD milliseconds);
VX_PLATFORM_API DWORD GetCurrentThreadId(void);
// Milliseconds since the stand-in started; wraps as Windows's does.
VX_PLATFORM_API DWORD GetTickCount(void);
// Kept per thread, and later calls may overwrite it: read it straight after the call that failed.
VX_PLATFORM_API DWORD GetLastError(void);
VX_PLATFORM_API void SetLastError(DWORD error);
VX_PLATFORM_API BOOL SetThreadPriority(HANDLE thread, int priority);
VX_PLATFORM_API int GetThreadPriority(HANDLE thread);
// A thread that returns 259 itself looks as if it still ran; only a wait on its handle tells the
// two apart.
#define STILL_ACTIVE 259u
VX_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

typedef unsigned(__stdcall* _beginthreadex_proc_type)(void*);
// Returns 0 on failure, and otherwise a handle the caller must pass to CloseHandle, which does not
// end the thread.
VX_PLATFORM_API uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start,
                                         void* argument, unsigned initFlag, unsigned* threadId);

// Critical sections (a recursive lock, as on the platform).
struct CRITICAL_SECTION {
  // Set up by InitializeCriticalSection, so the section must not be entered before that or after
  // its deletion, nor be copied.
  void* Implementation;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
VX_PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
VX_PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section);
VX_PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
VX_PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section);

// A thread can keep its own module loaded while it runs: it takes a reference
// with GetModuleHandleExA(FROM_ADDRESS) and drops it as it ends, with
// FreeLibraryAndExitThread, which never returns into the module. Where
// GetModuleHandleExA is missing (it is looked up in kernel32), the module's
// base comes from VirtualQuery of an address in it (a module handle is the
// base of its image), and LoadLibraryA of its GetModuleFileNameA counts the
// reference.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x1u
// The handle comes without a reference, so it must not be given to FreeLibrary.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2u
// The name argument is then an address inside the module, cast to LPCSTR, and not text.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4u
VX_PLATFORM_API BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleNameOrAddress, HMODULE* module);
// Nothing after this call runs, so locks and objects must be released before it.
VX_PLATFORM_API __attribute__((noreturn)) void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
VX_PLATFORM_API HMODULE GetModuleHandleA(LPCSTR moduleName);
#define MAX_PATH 260
// A result equal to `size` means the path was cut short, so it must not be used to load the
// module.
VX_PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
typedef size_t SIZE_T;
struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  // This, not BaseAddress, is the module's base: BaseAddress only starts the run of like pages
  // around the address queried.
  void* AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;
#define MEM_COMMIT 0x1000u
#define MEM_FREE 0x10000u
#define MEM_PRIVATE 0x20000u
#define MEM_IMAGE 0x1000000u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE_READ 0x20u
VX_PLATFORM_API SIZE_T VirtualQuery(const void* address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);

// Message queues and windows.
VX_PLATFORM_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                                DWORD wakeMask);
VX_PLATFORM_API BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// Has three outcomes despite BOOL: positive for a message, 0 for WM_QUIT, -1 for an error. A loop
// that only tests for nonzero would keep running on an error.
VX_PLATFORM_API BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
VX_PLATFORM_API LRESULT DispatchMessageA(const MSG* msg);
VX_PLATFORM_API BOOL TranslateMessage(const MSG* msg);
VX_PLATFORM_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Fails when the target thread has no message queue yet; a PeekMessageA call on that thread
// creates one.
VX_PLATFORM_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
VX_PLATFORM_API void PostQuitMessage(int exitCode);
VX_PLATFORM_API ATOM RegisterClassA(const WNDCLASSA* windowClass);
VX_PLATFORM_API BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
VX_PLATFORM_API HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
VX_PLATFORM_API BOOL DestroyWindow(HWND window);
VX_PLATFORM_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
VX_PLATFORM_API BOOL IsWindow(HWND window);
VX_PLATFORM_API HWND FindWindowA(LPCSTR className, LPCSTR windowName);
VX_PLATFORM_API BOOL MessageBeep(UINT type);

// System information and libraries.
VX_PLATFORM_API BOOL GetVersionExA(LPOSVERSIONINFOA info);
VX_PLATFORM_API LANGID GetUserDefaultLangID(void);
VX_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);
VX_PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName);
VX_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
VX_PLATFORM_API BOOL FreeLibrary(HMODULE module);

// Registry.
VX_PLATFORM_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, HKEY* result);
// `dataSize` is the buffer's size going in and the data's size coming out, in bytes. A stored
// string may lack its final zero, so terminate it before use.
VX_PLATFORM_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD dataSize);
VX_PLATFORM_API LONG RegCloseKey(HKEY key);

// Text and code pages.
VX_PLATFORM_API UINT GetACP(void);
// With `destUnits` 0 it only returns the units needed. A source length of -1 includes the final
// zero: "ab" then needs 3.
VX_PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes, LPWSTR dest,
                                        int destUnits);
// For CP_UTF8 the last two arguments must be null, or the call fails with ERROR_INVALID_PARAMETER.
VX_PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceUnits, LPSTR dest,
                                        int destBytes, LPCSTR defaultChar, BOOL* usedDefaultChar);
VX_PLATFORM_API int lstrcmpiA(LPCSTR first, LPCSTR second);
// `count` is in bytes, and a source that fills it leaves `dest` without a final zero.
VX_PLATFORM_API unsigned char* _mbsnbcpy(unsigned char* dest, const unsigned char* source, size_t count);
VX_PLATFORM_API int _mbsicmp(const unsigned char* first, const unsigned char* second);
VX_PLATFORM_API int _mbsnbicmp(const unsigned char* first, const unsigned char* second, size_t count);

// Private-profile (INI) files.
VX_PLATFORM_API UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
// Text too long for the buffer is cut and still terminated: with a size of 8, a return of 7 can
// mean a cut value.
VX_PLATFORM_API DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                                               DWORD size, LPCSTR fileName);
